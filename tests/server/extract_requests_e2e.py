#!/usr/bin/env python3
"""End-to-end: two `Extract` calls on one extractor, written in one go, give
one run per call, each with its own page and URL.

Usage: extract_requests_e2e.py QUENLARIS DATA_DIR
"""
import json
import os
import sys
import tempfile

import protocol_e2e as e2e


def main():
    with tempfile.TemporaryDirectory() as tmp:
        pages = []
        for name in ("first", "second"):
            path = os.path.join(tmp, name + ".html")
            with open(path, "w") as f:
                f.write('<a href="%s.html">\n' % name)
            pages.append(path)

        host = e2e.Host.spawn()
        extractor = host.call("create", {"class": "CExtractLinks"})
        links = e2e.new_link_types(host, [("a", "href")])
        host.call("advise", {"object": extractor, "mode": "async"})
        calls = []
        for n, (page, site) in enumerate(zip(pages, ("one.test", "two.test"))):
            url = "http://%s/dir/page.html" % site
            calls.append({"jsonrpc": "2.0", "id": 100 + n, "method": "call",
                          "params": {"object": extractor, "name": "Extract",
                                     "args": [page, url, links, False, False,
                                              False, 1, 0, site, site, False,
                                              False, False]}})
        host.send_raw(b"".join(json.dumps(c).encode() + b"\n" for c in calls))
        for c in calls:
            answer = host.response(c["id"])
            e2e.check(answer.get("result", "missing") is None, repr(answer))
        events = []
        while sum(1 for e in events if e["name"] in ("Done", "Error")) < 2:
            message = host.next()
            if message.get("method") == "event":
                events.append(message["params"])
        e2e.check(host.finish() == [], "unexpected messages at the end")

    seen = [(e["name"], e["args"].get("sURL"), e["args"].get("sParentURL"))
            for e in events]
    first = [("AddLinkToQueue", "http://one.test/dir/first.html",
              "http://one.test/dir/page.html"), ("Done", None, None)]
    second = [("AddLinkToQueue", "http://two.test/dir/second.html",
               "http://two.test/dir/page.html"), ("Done", None, None)]
    # Each call runs its own page with its own URL. When the second call is
    # read only after the first run has begun, the second run starts at the
    # first run's yield and reports before it: both orders are one run per
    # call; two runs of one page (the fault) are neither.
    e2e.check(seen in (first + second, second + first), "events %r" % seen)


if __name__ == "__main__":
    main()
    print("ok")
