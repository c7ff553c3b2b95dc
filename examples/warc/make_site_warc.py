#!/usr/bin/env python3
"""Writes examples/warc/site.warc.gz: pages of examples/site as a crawler
stores them, written by npm's warcio (one gzip member per record), with fixed
record ids and dates so that the file is the same each time.

Usage: make_site_warc.py NODE_MODULES   (scripts/npm-test-deps.sh installs
warcio into NODE_MODULES/..)
"""
import base64
import gzip
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
SITE = "http://www.example.test/"


def body(name):
    with open(os.path.join(ROOT, "examples", "site", name), "rb") as f:
        return f.read()


def record(n, rtype, url, **fields):
    spec = {"type": rtype, "url": url, "gzip": True,
            "date": "2024-05-01T12:00:%02dZ" % n,
            "warcHeaders": [["WARC-Record-ID",
                             "<urn:uuid:00000000-0000-4000-8000-%012d>" % n]]}
    if "body" in fields:
        fields["body"] = base64.b64encode(fields["body"]).decode()
    spec.update(fields)
    return spec


def main():
    html = [["Content-Type", "text/html; charset=utf-8"]]
    records = [
        record(1, "request", SITE, statusline="GET / HTTP/1.1",
               httpHeaders=[["Host", "www.example.test"]]),
        record(2, "response", SITE, httpHeaders=html, body=body("index.html")),
        record(3, "response", SITE + "about.html",
               httpHeaders=html + [["Content-Encoding", "gzip"]],
               body=gzip.compress(body("about.html"), mtime=0)),
        record(4, "response", SITE + "menu.html",
               statusline="HTTP/1.1 301 Moved Permanently",
               httpHeaders=html + [["Location", "/news/"]],
               body=b"<html><body>Moved to <a href=\"/news/\">news</a>"
                    b"</body></html>\n"),
        record(5, "response", SITE + "images/bread.jpg",
               httpHeaders=[["Content-Type", "image/jpeg"]],
               body=b"\xff\xd8\xff\xe0 not really a picture"),
        record(6, "response", SITE + "news/", httpHeaders=html,
               body=body("news/index.html")),
    ]
    out = os.path.join(HERE, "site.warc.gz")
    done = subprocess.run(
        ["node", os.path.join(ROOT, "tests", "e2e", "warc_write.mjs"), out],
        input=json.dumps(records).encode(),
        env=dict(os.environ, NODE_PATH=os.path.abspath(sys.argv[1])))
    sys.exit(done.returncode)


if __name__ == "__main__":
    main()
