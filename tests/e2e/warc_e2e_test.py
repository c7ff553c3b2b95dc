#!/usr/bin/env python3
"""End-to-end tests of `quenlaris extract --warc`: archives written by GNU
wget and by npm's warcio, archives cut short or holding garbage, and the
options of the command.

Usage: warc_e2e_test.py QUENLARIS_BINARY NODE_MODULES [unittest arguments...]

NODE_MODULES is the folder scripts/npm-test-deps.sh installs warcio into.
"""
import base64
import concurrent.futures
import gzip
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import unittest
import urllib.parse
import uuid
import zlib

import cli_run
from cli_run import jsonl, run

BINARY = None
NODE_MODULES = None
HERE = os.path.dirname(os.path.abspath(__file__))
SITE = os.path.join(HERE, "..", "..", "examples", "site")


def without_source(events):
    """The events without what names their source (page and record)."""
    return [{k: v for k, v in e.items() if k not in ("page", "record")}
            for e in events]


def by_record(events):
    """The events of each record in output order, without their source:
    [(record, [events])]."""
    groups = []
    for e in events:
        record = e.get("record")
        if not groups or groups[-1][0] != record:
            groups.append((record, []))
        groups[-1][1].extend(without_source([e]))
    return groups


# --- records made here, for the cases no writer makes on purpose -----------

def warc_record(body, uri="http://e.test/p.html", rtype="response",
                version="WARC/1.1", extra=b""):
    rid = "<urn:uuid:%s>" % uuid.uuid4()
    head = ("%s\r\nWARC-Type: %s\r\nWARC-Record-ID: %s\r\n"
            "WARC-Date: 2024-05-01T12:00:00Z\r\nWARC-Target-URI: %s\r\n"
            "Content-Type: application/http; msgtype=response\r\n"
            "Content-Length: %d\r\n" % (version, rtype, rid, uri, len(body)))
    return head.encode() + extra + b"\r\n" + body + b"\r\n\r\n", rid


def http_response(html, headers=()):
    head = b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
    for name, value in headers:
        head += b"%s: %s\r\n" % (name.encode(), value.encode())
    return head + b"Content-Length: %d\r\n\r\n" % len(html) + html


def gzip_member(data):
    z = zlib.compressobj(6, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    return z.compress(data) + z.flush()


def page(n):
    return (b"<html><body>\n<a href=\"/n%d.html\">n</a>\n"
            b"<img src=\"i%d.png\">\n</body></html>\n" % (n, n))


class ArchiveDir(cli_run.ScratchDirTest):
    def extract_as_file(self, body, url, *options):
        """The events of `body` as a page file with `url`."""
        path = self.write("page-%s.html" % uuid.uuid4().hex, body)
        status, out, err = run("extract", path, "--url", url, *options)
        self.assertEqual(status, 0, err)
        return without_source(jsonl(out))


# --- archives written by GNU wget -------------------------------------------

class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class WgetArchiveTest(ArchiveDir):
    """GNU wget crawls examples/site and writes what it fetched as a WARC;
    every page it saved comes out once with its URL and the links of the
    page file it saved."""

    def crawl(self, *wget_options):
        if shutil.which("wget") is None:
            self.skipTest("GNU wget is not installed (scripts/deps.sh)")
        handler = lambda *a, **k: QuietHandler(*a, directory=SITE, **k)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            base = "http://127.0.0.1:%d/" % server.server_address[1]
            crawl = os.path.join(self.dir, "crawl")
            done = subprocess.run(
                ["wget", "-nv", "-r", "-l", "inf", "--tries=1", "--no-http-keep-alive",
                 "--timeout=10", "-P", crawl,
                 "--warc-file=" + os.path.join(self.dir, "site"),
                 *wget_options, base],
                capture_output=True, timeout=120)
        finally:
            server.shutdown()
            server.server_close()
            thread.join(10)
        # Each saved page: URL:<url> [size] -> "<file>" [1]
        saved = re.findall(r'URL:(\S+) \[[^\]]*\] -> "([^"]+)"',
                           done.stderr.decode("utf-8", "replace"))
        html = [(url, f) for url, f in saved if f.endswith(".html")]
        self.assertGreaterEqual(len(html), 3, done.stderr)
        return base, html

    def check_archive(self, archive, saved):
        status, out, err = run("extract", "--warc", archive,
                               "--spider-ext-domains", "--jobs", "2")
        groups = by_record(jsonl(out))
        pages = {}
        for record, events in groups:
            self.assertIn(events[-1]["event"], ("Done", "Error"))
            if record.get("status") == 200:
                self.assertNotIn(record["uri"], pages, "a page came out twice")
                pages[record["uri"]] = events
        self.assertEqual(status, 0, err)
        for url, path in saved:
            with self.subTest(url=url):
                self.assertIn(url, pages)
                with open(path, "rb") as f:
                    expected = self.extract_as_file(f.read(), url,
                                                    "--spider-ext-domains")
                self.assertEqual(without_source(pages[url]), expected)
        return groups

    def check_offsets(self, archive, groups):
        """Each record's offset is the start of its gzip member."""
        with open(archive, "rb") as f:
            data = f.read()
        for record, _ in groups:
            member = zlib.decompressobj(16 + zlib.MAX_WBITS)
            text = member.decompress(data[record["offset"]:])
            self.assertTrue(member.eof)
            head = text.split(b"\r\n\r\n", 1)[0].decode()
            self.assertIn("WARC-Record-ID: " + record["id"], head)

    def test_compressed_archive(self):
        base, saved = self.crawl()
        archive = os.path.join(self.dir, "site.warc.gz")
        groups = self.check_archive(archive, saved)
        self.check_offsets(archive, groups)
        # The same archive on standard input.
        with open(archive, "rb") as f:
            status, out, _ = run("extract", "--warc", "-",
                                 "--spider-ext-domains", stdin=f.read())
        self.assertEqual(status, 0)
        self.assertEqual(by_record(jsonl(out)), groups)

    def test_uncompressed_archive(self):
        base, saved = self.crawl("--no-warc-compression")
        self.check_archive(os.path.join(self.dir, "site.warc"), saved)


# --- archives written by npm's warcio ---------------------------------------

def b64(data):
    return base64.b64encode(data).decode()


class WarcioRecordTest(ArchiveDir):
    """Records as warcio writes them: each case's page must give the events
    of its decoded body read as a page file."""

    def write_warc(self, name, records):
        if shutil.which("node") is None:
            self.skipTest("Node is not installed (scripts/deps.sh)")
        if not os.path.isdir(os.path.join(NODE_MODULES, "warcio")):
            self.skipTest("warcio is not installed (scripts/npm-test-deps.sh)")
        path = os.path.join(self.dir, name)
        done = subprocess.run(
            ["node", os.path.join(HERE, "warc_write.mjs"), path],
            input=json.dumps(records).encode(), capture_output=True,
            timeout=60, env=dict(os.environ, NODE_PATH=NODE_MODULES))
        self.assertEqual(done.returncode, 0, done.stderr)
        return path

    def test_bodies_are_read_as_a_browser_gets_them(self):
        html = page(1) + b"<a href=\"far.html\">far</a>\n"
        chunked = b"".join(b"%x\r\n%s\r\n" % (len(html[i:i + 20]),
                                              html[i:i + 20])
                           for i in range(0, len(html), 20)) + b"0\r\n\r\n"
        cases = [
            ("plain", [["Content-Type", "text/html"]], html),
            ("chunked as sent",
             [["Content-Type", "text/html"], ["Transfer-Encoding", "chunked"]],
             chunked),
            ("gzip under text/html",
             [["Content-Type", "text/html; charset=utf-8"],
              ["Content-Encoding", "gzip"]], gzip.compress(html)),
            ("deflate",
             [["Content-Type", "text/html"], ["Content-Encoding", "deflate"]],
             zlib.compress(html)),
            # Stored already decoded, the original headers renamed.
            ("renamed headers",
             [["Content-Type", "text/html"],
              ["X-Crawler-Content-Encoding", "gzip"],
              ["X-Crawler-Transfer-Encoding", "chunked"],
              ["X-Crawler-Content-Length", "17"],
              ["Content-Length", str(len(html))]], html),
            ("xhtml", [["Content-Type", "application/xhtml+xml"]], html),
        ]
        expected = self.extract_as_file(html, "http://e.test/d/p.html")
        for version in ("WARC/1.0", "WARC/1.1"):
            for compressed in (False, True):
                records = [{"type": "response", "url": "http://e.test/d/p.html",
                            "version": version, "gzip": compressed,
                            "httpHeaders": headers, "body": b64(body)}
                           for _, headers, body in cases]
                archive = self.write_warc("a.warc", records)
                status, out, err = run("extract", "--warc", archive)
                self.assertEqual(status, 0, err)
                groups = by_record(jsonl(out))
                self.assertEqual(len(groups), len(cases))
                for (why, _, _), (record, events) in zip(cases, groups):
                    with self.subTest(why, version=version,
                                      compressed=compressed):
                        self.assertEqual(without_source(events), expected)
                        self.assertEqual(record["uri"], "http://e.test/d/p.html")
                        self.assertEqual(record["status"], 200)
                        self.assertEqual(record["date"], "2024-05-01T12:00:00Z")
                        self.assertRegex(record["id"], r"^<urn:uuid:[-0-9a-f]+>$")

    def test_records_that_are_no_pages_are_skipped(self):
        html = page(2)
        records = [
            {"type": "response", "url": "http://e.test/a.html",
             "httpHeaders": [["Content-Type", "text/html"]], "body": b64(html)},
            {"type": "revisit", "url": "http://e.test/a.html",
             "httpHeaders": [["Content-Type", "text/html"]]},
            {"type": "request", "url": "http://e.test/a.html",
             "statusline": "GET /a.html HTTP/1.1",
             "httpHeaders": [["Host", "e.test"]]},
            {"type": "response", "url": "http://e.test/i.png",
             "httpHeaders": [["Content-Type", "image/png"]],
             "body": b64(b"\x89PNG\r\n")},
            {"type": "metadata", "url": "http://e.test/a.html",
             "warcHeaders": [["Content-Type", "application/warc-fields"]],
             "body": b64(b"via: x\r\n")},
            {"type": "response", "url": "http://e.test/b.html",
             "httpHeaders": [["Content-Type", "text/html"]], "body": b64(html)},
        ]
        archive = self.write_warc("s.warc.gz",
                                  [dict(r, gzip=True) for r in records])
        status, out, err = run("extract", "--warc", archive)
        self.assertEqual(status, 0, err)
        pages = [r["uri"] for r, _ in by_record(jsonl(out))]
        self.assertEqual(pages, ["http://e.test/a.html", "http://e.test/b.html"])

        status, out, err = run("extract", "--warc", archive, "--explain")
        self.assertEqual(status, 0, err)
        groups = by_record(jsonl(out))
        self.assertEqual(len(groups), len(records))
        for (record, events), spec in zip(groups, records):
            if spec["url"].endswith(".html") and spec["type"] == "response":
                self.assertEqual(events[-1]["event"], "Done")
                continue
            self.assertEqual(len(events), 1, events)
            self.assertEqual(events[0]["event"], "RecordSkipped")
            self.assertTrue(events[0]["reason"])

    def test_redirect_location_is_a_link_with_redirects(self):
        moved = b"<html><body>Moved</body></html>"
        records = [{"type": "response", "url": "http://e.test/old/a.html",
                    "statusline": "HTTP/1.1 301 Moved Permanently",
                    "httpHeaders": [["Location", "../new/a.html"],
                                    ["Content-Type", "text/html"]],
                    "body": b64(moved)}]
        archive = self.write_warc("r.warc", records)
        status, out, err = run("extract", "--warc", archive)
        self.assertEqual(status, 0, err)
        events = jsonl(out)
        self.assertEqual([e["event"] for e in events], ["Done"])
        self.assertEqual(events[0]["record"]["status"], 301)

        status, out, err = run("extract", "--warc", archive, "--redirects")
        self.assertEqual(status, 0, err)
        links = [e for e in jsonl(out) if e["event"] == "AddLinkToQueue"]
        self.assertEqual(len(links), 1, out)
        self.assertEqual(links[0]["sURL"], "http://e.test/new/a.html")
        self.assertEqual(links[0]["kind"], "redirect")
        # The same rules as any link: another site is not queued.
        records[0]["httpHeaders"][0][1] = "http://other.test/"
        archive = self.write_warc("r2.warc", records)
        status, out, err = run("extract", "--warc", archive, "--redirects",
                               "--explain")
        self.assertEqual([e["event"] for e in jsonl(out)],
                         ["LinkRejected", "Done"], out)

    def test_truncated_record_and_bracketed_uri(self):
        html = page(3)
        records = [
            # Cut by the crawler at its size limit: what it kept is read.
            {"type": "response", "url": "http://e.test/t.html",
             "warcHeaders": [["WARC-Truncated", "length"]],
             "httpHeaders": [["Content-Type", "text/html"]],
             "body": b64(html[:60])},
            # As WARC/1.0 writers put it, in angle brackets.
            {"type": "response", "version": "WARC/1.0",
             "warcHeaders": [["WARC-Target-URI", "<http://e.test/u/v.html>"]],
             "httpHeaders": [["Content-Type", "text/html"]], "body": b64(html)},
        ]
        archive = self.write_warc("t.warc", records)
        status, out, err = run("extract", "--warc", archive)
        self.assertEqual(status, 0, err)
        groups = by_record(jsonl(out))
        self.assertEqual(len(groups), 2)
        self.assertEqual(without_source(groups[0][1]),
                         self.extract_as_file(html[:60], "http://e.test/t.html"))
        self.assertEqual(groups[0][0]["truncated"], "length")
        self.assertNotIn("truncated", groups[1][0])
        self.assertEqual(groups[1][0]["uri"], "http://e.test/u/v.html")
        self.assertEqual(without_source(groups[1][1]),
                         self.extract_as_file(html, "http://e.test/u/v.html"))

    def test_http_charset_is_the_transport_layer_encoding(self):
        html = "<a href=\"новости.html\">н</a>\n".encode("windows-1251")
        records = [{"type": "response", "url": "http://e.test/ru/",
                    "httpHeaders": [["Content-Type",
                                     "text/html; charset=windows-1251"]],
                    "body": b64(html)},
                   {"type": "response", "url": "http://e.test/ru/",
                    "httpHeaders": [["Content-Type",
                                     "text/html; charset=windows-1251"]],
                    # A byte-order mark comes before the transport layer.
                    "body": b64(b"\xef\xbb\xbf<a href=\"\xc3\xa9.html\">")}]
        archive = self.write_warc("c.warc", records)
        status, out, err = run("extract", "--warc", archive, "--charset",
                               "auto", "--format", "urls")
        self.assertEqual(status, 0, err)
        self.assertEqual(out.splitlines(), ["http://e.test/ru/новости.html",
                                            "http://e.test/ru/é.html"])


# --- archives cut short, holding garbage, or too large ----------------------

def rss_of(args, timeout=120):
    """Runs the binary; returns (status, stdout, peak resident KiB)."""
    proc = subprocess.Popen([BINARY, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    timer = threading.Timer(timeout, proc.kill)
    timer.start()
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    timer.cancel()
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, out.decode(), usage.ru_maxrss


class HostileArchiveTest(ArchiveDir):
    def small_archive(self):
        """Three page records, one gzip member each; their offsets."""
        members, offsets, at = [], [], 0
        for n in range(3):
            data, _ = warc_record(http_response(page(n)),
                                  "http://e.test/%d.html" % n)
            member = gzip_member(data)
            offsets.append(at)
            members.append(member)
            at += len(member)
        return b"".join(members), offsets

    def test_every_truncation_point_loses_only_the_cut_record(self):
        data, offsets = self.small_archive()
        status, out, err = run("extract", "--warc", self.write("w.warc.gz",
                                                               data))
        self.assertEqual(status, 0, err)
        whole = by_record(jsonl(out))
        self.assertEqual([r["offset"] for r, _ in whole], offsets)

        def cut_at(n):
            path = self.write("cut%d.warc.gz" % n, data[:n])
            try:
                return n, run("extract", "--warc", path, timeout=30)
            finally:
                os.unlink(path)

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(cut_at, range(1, len(data))))
        for n, (status, out, err) in results:
            kept = sum(1 for o in offsets if o < n)
            complete = [o for o in offsets[1:] + [len(data)] if o <= n]
            groups = by_record(jsonl(out))
            with self.subTest(cut=n):
                self.assertEqual(groups[:len(complete)], whole[:len(complete)])
                if n in offsets:  # cut between members: nothing lost
                    self.assertEqual(status, 0)
                    self.assertEqual(len(groups), len(complete))
                    continue
                self.assertEqual(status, 1)
                self.assertEqual(len(groups), kept)
                last = groups[-1][1]
                self.assertEqual([e["event"] for e in last], ["Error"])
                self.assertEqual(groups[-1][0]["offset"], offsets[kept - 1])
                self.assertEqual(last[0]["ErrorNumber"], 75)

    def test_garbage_between_records_is_one_failed_record(self):
        a, _ = warc_record(http_response(page(1)), "http://e.test/a.html")
        b, _ = warc_record(http_response(page(2)), "http://e.test/b.html")
        garbage = b"this is not a record\r\n\r\n\x00\xff junk\r\n"
        for name, data, bad_at in [
                ("plain.warc", a + garbage + b, len(a)),
                ("members.warc.gz",
                 gzip_member(a) + garbage + gzip_member(b),
                 len(gzip_member(a)))]:
            with self.subTest(name):
                status, out, err = run("extract", "--warc",
                                       self.write(name, data))
                self.assertEqual(status, 1)
                groups = by_record(jsonl(out))
                self.assertEqual([g[1][-1]["event"] for g in groups],
                                 ["Done", "Error", "Done"], out)
                self.assertEqual(groups[1][0]["offset"], bad_at)
                self.assertEqual(groups[2][0]["uri"], "http://e.test/b.html")

    def test_bomb_in_a_body_stops_at_the_page_size_limit(self):
        z = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
        zeros = b"\0" * (1 << 20)
        bomb = b"".join(z.compress(zeros) for _ in range(256)) + z.flush()
        a, _ = warc_record(http_response(bomb, [("Content-Encoding", "gzip")]),
                           "http://e.test/bomb.html")
        b, _ = warc_record(http_response(page(1)), "http://e.test/b.html")
        path = self.write("bomb.warc.gz", gzip_member(a) + gzip_member(b))
        status, out, peak_kib = rss_of(["extract", "--warc", path,
                                        "--max-page-size", "1000000"])
        self.assertEqual(status, 1)
        groups = by_record(jsonl(out))
        self.assertEqual(groups[0][1][-1]["event"], "Error")
        self.assertEqual(groups[0][1][-1]["ErrorNumber"], 6)
        self.assertEqual(groups[1][1][-1]["event"], "Done")
        # 256 MiB inflated would show; the limit and the program's own
        # memory stay far below it, even with a sanitizer's shadow memory
        # and quarantine (about 65 MiB here, against a few MiB without).
        self.assertLess(peak_kib, 128 * 1024)

    def test_zero_length_record_is_skipped(self):
        empty = (b"WARC/1.1\r\nWARC-Type: response\r\nWARC-Record-ID: "
                 b"<urn:uuid:0>\r\nWARC-Target-URI: http://e.test/z.html\r\n"
                 b"Content-Length: 0\r\n\r\n\r\n\r\n")
        b, _ = warc_record(http_response(page(1)), "http://e.test/b.html")
        for name, data in [("z.warc", empty + b),
                           ("z.warc.gz", gzip_member(empty) + gzip_member(b))]:
            with self.subTest(name):
                status, out, err = run("extract", "--warc",
                                       self.write(name, data), "--explain")
                self.assertEqual(status, 0, err)
                groups = by_record(jsonl(out))
                self.assertEqual([g[1][-1]["event"] for g in groups],
                                 ["RecordSkipped", "Done"])
                self.assertEqual(groups[0][0]["offset"], 0)

    def test_many_tiny_records(self):
        count = 100000
        parts = []
        body = http_response(b"<a href=x>")
        for n in range(count):
            data, _ = warc_record(body, "http://e.test/%d" % n)
            parts.append(data)
        path = self.write("many.warc", b"".join(parts))
        status, out, err = run("extract", "--warc", path, "--format", "tsv",
                               timeout=240)
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        self.assertEqual(len(lines), count)
        self.assertEqual(lines[-1].split("\t")[2], "http://e.test/x")


# --- the command's options ----------------------------------------------------

class WarcOptionsTest(ArchiveDir):
    def setUp(self):
        super().setUp()
        a, self.a_id = warc_record(http_response(page(1)),
                                   "http://e.test/a.html")
        b, _ = warc_record(http_response(page(2)), "http://e.test/b.html")
        info, _ = warc_record(b"software: x\r\n", "", rtype="warcinfo")
        self.a = self.write("a.warc", info + a)
        self.b_data = gzip_member(b)
        self.b = self.write("b.warc.gz", self.b_data)
        self.a_offset = len(info)

    def test_several_archives_in_order_with_standard_input(self):
        missing = os.path.join(self.dir, "missing.warc")
        status, out, err = run("extract", "--warc", self.a, missing, "-",
                               self.dir, self.b, stdin=self.b_data)
        self.assertEqual(status, 1)
        events = jsonl(out)
        self.assertEqual([(e["page"], e["event"]) for e in events
                          if e["event"] != "AddLinkToQueue"],
                         [(self.a, "Done"), (missing, "Error"), ("-", "Done"),
                          (self.dir, "Error"), (self.b, "Done")])
        # A file that cannot be opened fails as a page file does.
        errors = [e for e in events if e["event"] == "Error"]
        self.assertEqual(errors[0], {"page": missing, "event": "Error",
                                     "ErrorNumber": 53, "ErrorLine": 82,
                                     "message": "File not found"})
        self.assertEqual((errors[1]["ErrorNumber"], errors[1]["ErrorLine"]),
                         (75, 82))
        first = events[0]
        self.assertEqual(first["record"], {
            "offset": self.a_offset, "id": self.a_id,
            "uri": "http://e.test/a.html", "date": "2024-05-01T12:00:00Z",
            "status": 200})
        self.assertEqual(list(first)[:3], ["page", "record", "event"])
        # Domains as for a manifest page of that URL.
        self.assertEqual(
            without_source(by_record(events)[0][1]),
            self.extract_as_file(page(1), "http://e.test/a.html"))

    def test_formats_and_jobs(self):
        status, out, err = run("extract", "--warc", self.a, self.b,
                               "--format", "tsv")
        self.assertEqual(status, 0, err)
        self.assertEqual(out.splitlines()[0].split("\t"),
                         [self.a, str(self.a_offset), "http://e.test/n1.html",
                          "1", "2", "23", "30"])
        self.assertEqual(out.splitlines()[-1].split("\t")[:2], [self.b, "0"])
        status, out, err = run("extract", "--warc", self.a, "--format", "urls")
        self.assertEqual(out.splitlines(), ["http://e.test/n1.html",
                                            "http://e.test/i1.png"])
        many = [self.a, self.b] * 20
        outputs = {run("extract", "--warc", *many, "--jobs", jobs)[1]
                   for jobs in ("1", "3", "8")}
        self.assertEqual(len(outputs), 1)

    def test_archive_that_fails_to_read(self):
        # Reading /proc/self/mem at its start fails (EIO): the archive ends
        # with the error of a file that cannot be read, and the next follows.
        status, out, err = run("extract", "--warc", "/proc/self/mem", self.b)
        self.assertEqual(status, 1)
        events = jsonl(out)
        self.assertEqual({k: events[0][k] for k in
                          ("page", "event", "ErrorNumber", "ErrorLine")},
                         {"page": "/proc/self/mem", "event": "Error",
                          "ErrorNumber": 75, "ErrorLine": 83})
        self.assertEqual(events[-1]["event"], "Done")

    def test_page_without_a_web_url_is_skipped(self):
        # No base to resolve its links against.
        data, _ = warc_record(http_response(page(1)), "urn:example:1")
        path = self.write("urn.warc", data)
        status, out, err = run("extract", "--warc", path, "--explain")
        self.assertEqual(status, 0, err)
        self.assertEqual(without_source(jsonl(out)), [
            {"event": "RecordSkipped",
             "reason": "not an http, https or ftp URL"}])

    def test_failed_record_in_tsv_is_named_on_standard_error(self):
        path = self.write("cut.warc.gz", self.b_data[:-10])
        status, out, err = run("extract", "--warc", path, "--format", "tsv")
        self.assertEqual((status, out), (1, ""))
        self.assertRegex(err, r"^quenlaris: %s: record at offset 0: error 75 "
                              r"at step 83: .+\n$" % re.escape(path))

    def test_usage_errors(self):
        cases = [
            (["--warc", self.a, "--manifest", self.a], "--manifest"),
            (["--warc", self.a, "--url", "http://e.test/"], "--url"),
            (["--url", "http://e.test/", self.a, "--warc", self.a], ""),
            (["--redirects", self.a, "--url", "http://e.test/"],
             "--redirects needs --warc"),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                status, out, err = run("extract", *args)
                self.assertEqual((status, out), (2, ""), err)
                self.assertIn(words, err)


if __name__ == "__main__":
    BINARY = cli_run.BINARY = os.path.abspath(sys.argv[1])
    NODE_MODULES = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=1)
