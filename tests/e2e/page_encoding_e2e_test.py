#!/usr/bin/env python3
"""End-to-end tests of pages as crawlers store them: in legacy character
sets (`--charset auto`, `PageCodePage` 0) and gzip-compressed. The pages are
made by the tests.

Usage: page_encoding_e2e_test.py QUENLARIS_BINARY [unittest arguments...]
"""
import gzip
import json
import os
import resource
import sys
import unittest
import zlib

import cli_run
from cli_run import jsonl, run

BINARY = None
URL = "http://e.test/dir/p.html"


def links(out):
    return [(e["sOrigValue"], e["nStartPos"], e["nEndPos"], e["nLinkLine"])
            for e in jsonl(out) if e["event"] == "AddLinkToQueue"]


def byte_span(page, value):
    """1-based first and last byte of `value` (bytes) in `page`."""
    at = page.index(value)
    return at + 1, at + len(value)


class PageDir(cli_run.ScratchDirTest):
    def extract(self, path, *options, stdin=None):
        return run("extract", path, "--url", URL, *options, stdin=stdin)


class CharsetAutoTest(PageDir):
    def test_legacy_pages_give_readable_utf8_values(self):
        cases = [
            ("shift_jis", '<meta charset="Shift_JIS">', "日本語/ページ.html"),
            ("gb2312", '<meta http-equiv="Content-Type" '
             'content="text/html; charset=gb2312">', "中文/网页.html"),
            ("euc_jp", "<meta charset=euc-jp>", "日本語.html"),
            ("big5", "<meta charset=big5>", "中文網頁.html"),
            ("euc_kr", "<meta charset=euc-kr>", "한국어.html"),
            ("koi8_r", "<meta charset=koi8-r>", "страница.html"),
            ("cp1251", "<meta charset=windows-1251>", "страница.html"),
            ("iso8859_2", "<meta charset=iso-8859-2>", "łódź.html"),
            ("cp1252", "<meta charset=iso-8859-1>", "café.html"),
        ]
        for codec, meta, value in cases:
            with self.subTest(codec=codec):
                text = ("<html><head>%s</head>\n<body>\n"
                        '<a href="%s">x</a></body>' % (meta, value))
                page = text.encode(codec)
                path = self.write(codec + ".html", page)
                status, out, err = self.extract(path, "--charset", "auto")
                self.assertEqual(status, 0, err)
                events = jsonl(out)
                self.assertEqual(events[0]["sOrigValue"], value)
                self.assertEqual(events[0]["sURL"], "http://e.test/dir/" + value)
                start, end = byte_span(page, value.encode(codec))
                self.assertEqual(links(out), [(value, start, end, 3)],
                                 "positions count bytes of the file")
                # Without the option the same page reads as UTF-8: other
                # values, the same positions.
                status, plain, _ = self.extract(path)
                self.assertEqual(status, 0)
                self.assertEqual([l[1:] for l in links(plain)],
                                 [(start, end, 3)])
                if codec != "cp1252":  # UTF-8 reads stray bytes as 1252
                    self.assertNotEqual(links(plain)[0][0], value)

    def test_byte_order_marks(self):
        link = '<a href="café.html">x</a>\n'
        meta = "<meta charset=shift_jis>\n"
        utf8 = self.write("bom8.html", b"\xef\xbb\xbf" + (meta + link).encode())
        status, out, err = self.extract(utf8, "--charset", "auto")
        self.assertEqual(status, 0, err)
        value = "café.html".encode()
        start, end = byte_span((b"\xef\xbb\xbf" + (meta + link).encode()),
                               value)
        self.assertEqual(links(out), [("café.html", start, end, 2)],
                         "the UTF-8 mark outranks the meta charset")
        # A UTF-16 page is read in its UTF-8 form (tags are not bytes
        # there): positions count in that form, without the mark.
        for name, mark, codec in [("le", b"\xff\xfe", "utf-16-le"),
                                  ("be", b"\xfe\xff", "utf-16-be")]:
            with self.subTest(utf16=name):
                path = self.write(name + ".html",
                                  mark + (meta + link).encode(codec))
                status, out, err = self.extract(path, "--charset", "auto")
                self.assertEqual(status, 0, err)
                start, end = byte_span((meta + link).encode(), value)
                self.assertEqual(links(out), [("café.html", start, end, 2)])

    def test_meta_after_the_first_1024_bytes_is_ignored(self):
        value = "日本.html"
        for pad, declared in [(1100, False), (900, True)]:
            with self.subTest(pad=pad):
                page = (b"<!--" + b"x" * (pad - 7) + b"-->\n" +
                        b"<meta charset=shift_jis>\n" +
                        ('<a href="%s">x</a>\n' % value).encode("shift_jis"))
                path = self.write("late.html", page)
                status, out, err = self.extract(path, "--charset", "auto")
                self.assertEqual(status, 0, err)
                _, plain, _ = self.extract(path, "--charset", "utf-8")
                if declared:
                    self.assertEqual(links(out)[0][0], value)
                else:
                    self.assertEqual(out, plain, "read as UTF-8")

    def test_undeclared_unknown_or_unconvertible_reads_as_utf8(self):
        body = '<a href="café.html">x</a>\n'
        for head in ["", "<meta charset=no-such-charset>",
                     "<meta charset=replacement>", "<meta charset=utf-8>",
                     '<meta charset="utf-16">']:
            with self.subTest(head=head):
                path = self.write("p.html", (head + body).encode())
                status, out, err = self.extract(path, "--charset", "auto")
                self.assertEqual(status, 0, err)
                _, plain, _ = self.extract(path, "--charset", "utf-8")
                self.assertEqual(out, plain)
                self.assertEqual(links(out)[0][0], "café.html")

    def test_stateful_decoders_keep_the_last_character(self):
        for codec, value in [("cp1258", "abc.html"), ("cp1258", "dà.html"),
                             ("cp1255", "/שלום"), ("cp1258", "q")]:
            with self.subTest(codec=codec, value=value):
                page = ('<meta charset=%s><a href="%s">x</a>\n'
                        '<a href="next.html">y</a>' % (codec, value)
                        ).encode(codec)
                path = self.write("p.html", page)
                status, out, err = self.extract(path, "--charset", "auto")
                self.assertEqual(status, 0, err)
                start, end = byte_span(page, value.encode(codec))
                self.assertEqual(links(out), [
                    (value, start, end, 1),
                    ("next.html", *byte_span(page, b"next.html"), 2)])

    def test_encodings_that_hide_ascii_are_converted_before_the_scan(self):
        # "、" is the bytes 21 22 ('!"') in JIS: read as bytes, its quote
        # ended the value and the next link was lost.
        for codec, label in [("iso2022_jp", "iso-2022-jp"),
                             ("iso2022_kr", "iso-2022-kr"),
                             ("hz", "hz-gb-2312"), ("utf_7", "utf-7")]:
            value = "/、x.html" if codec != "iso2022_kr" else "/한.html"
            with self.subTest(codec=codec):
                text = ('<meta charset=%s>\n<a href="%s">a</a>\n'
                        '<a href="b.html">b</a>\n' % (label, value))
                path = self.write("p.html", text.encode(codec))
                status, out, err = self.extract(path, "--charset", "auto")
                self.assertEqual(status, 0, err)
                # Positions and lines count in the page's UTF-8 form, as for
                # UTF-16 pages.
                utf8 = text.encode()
                self.assertEqual(links(out), [
                    (value, *byte_span(utf8, value.encode()), 2),
                    ("b.html", *byte_span(utf8, b"b.html"), 3)])

    def test_hostile_meta_never_crashes(self):
        pages = [
            b"<meta" * 400,
            b"<meta charset='" + b"\xff" * 2000,
            b"<meta " + b"a=" * 600 + b">",
            b"<meta http-equiv=content-type content='" + b"charset" * 200,
            b"<!--" * 300,
            b"<meta charset=\x00\x00shift_jis>" + b"\x81" * 100,
            b"<meta charset=shift_jis>" + b"<a href='\x81'>x</a>" * 50,
        ]
        for k, page in enumerate(pages):
            with self.subTest(page=k):
                path = self.write("h.html", page)
                status, out, err = self.extract(path, "--charset", "auto")
                self.assertIn(status, (0, 1), err)
                self.assertEqual(jsonl(out)[-1]["event"], "Done")

    def test_manifest_jobs_and_tsv(self):
        sjis = self.write("s.html", '<meta charset=sjis><a href="日本.html">'
                          .encode("shift_jis"))
        gb = self.write("g.html", '<meta charset=gbk><a href="中文.html">'
                        .encode("gbk"))
        manifest = "%s\t%s\n%s\t%s\n" % (sjis, URL, gb, URL)
        status, out, err = run("extract", "--manifest", "-", "--jobs", "2",
                               "--charset", "AUTO", "--format", "tsv",
                               stdin=manifest.encode())
        self.assertEqual(status, 0, err)
        self.assertEqual([line.split("\t")[1] for line in out.splitlines()],
                         ["http://e.test/dir/日本.html",
                          "http://e.test/dir/中文.html"])


def gzip_bomb(inflated, chunk=1 << 20):
    """A gzip member of `inflated` zero bytes, made in chunks."""
    z = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    parts = []
    zeros = bytes(chunk)
    for _ in range(inflated // chunk):
        parts.append(z.compress(zeros))
    parts.append(z.flush())
    return b"".join(parts)


class GzipPageTest(PageDir):
    def test_gzip_page_gives_the_events_of_the_plain_page(self):
        page = ('<html>\n<a href="a.html">a</a>\n<img src="i.png">\n'
                '<a href="b.html">b</a>\n').encode()
        plain = self.write("p.html", page)
        packed = self.write("p.html.gz", gzip.compress(page))
        status, expected, _ = self.extract(plain)
        self.assertEqual(status, 0)
        for options in [[], ["--format", "tsv"]]:
            with self.subTest(options=options):
                status, out, err = self.extract(packed, *options)
                self.assertEqual(status, 0, err)
                _, want, _ = self.extract(plain, *options)
                self.assertEqual(out.replace(packed, plain), want)
        status, out, err = self.extract("-", stdin=gzip.compress(page))
        self.assertEqual(status, 0, err)
        self.assertEqual(links(out), links(expected), "from a pipe")
        members = gzip.compress(page[:20]) + gzip.compress(page[20:])
        status, out, _ = self.extract(self.write("m.gz", members))
        self.assertEqual(links(out), links(expected), "two members")

    def test_gzip_page_in_a_legacy_charset(self):
        page = '<meta charset=shift_jis><a href="日本.html">'.encode(
            "shift_jis")
        path = self.write("s.html.gz", gzip.compress(page))
        status, out, err = self.extract(path, "--charset", "auto")
        self.assertEqual(status, 0, err)
        start, end = byte_span(page, "日本.html".encode("shift_jis"))
        self.assertEqual(links(out), [("日本.html", start, end, 1)])

    def test_max_page_size_counts_inflated_bytes(self):
        page = b'<a href="a.html">a</a>\n' * 100
        path = self.write("p.gz", gzip.compress(page))
        over = [{"page": path, "event": "Error", "ErrorNumber": 6,
                 "ErrorLine": 83, "message": "Value out of range (overflow)"}]
        status, out, _ = self.extract(path, "--max-page-size", str(len(page)))
        self.assertEqual(status, 0)
        status, out, _ = self.extract(path, "--max-page-size",
                                      str(len(page) - 1))
        self.assertEqual((status, jsonl(out)), (1, over))

    def test_limit_counts_the_inflated_page_not_the_file(self):
        # Bytes that do not compress: the file is longer than its page.
        page = b'<a href="a.html">a</a><!--' + bytes(
            b if b not in b"->" else 32 for b in os.urandom(5000)) + b"-->"
        packed = gzip.compress(page)
        self.assertGreater(len(packed), len(page))
        path = self.write("p.gz", packed)
        for how, stdin in [("file", None), ("pipe", packed)]:
            with self.subTest(how=how):
                source = path if stdin is None else "-"
                status, out, err = self.extract(
                    source, "--max-page-size", str(len(page)), stdin=stdin)
                self.assertEqual(status, 0, err)
                self.assertEqual(links(out), [("a.html", 10, 15, 1)])
                status, out, _ = self.extract(
                    source, "--max-page-size", str(len(page) - 1),
                    stdin=stdin)
                self.assertEqual((status, jsonl(out)), (1, [
                    {"page": source, "event": "Error", "ErrorNumber": 6,
                     "ErrorLine": 83,
                     "message": "Value out of range (overflow)"}]))

    def test_bomb_ends_with_the_over_limit_error(self):
        # 1 GiB of zeros in about 1 MiB: the run stops after inflating the
        # limit, far from holding the whole page.
        bomb = gzip_bomb(1 << 30)
        self.assertLess(len(bomb), 2 << 20)
        path = self.write("bomb.html.gz", bomb)
        limit = 4 << 20
        status, out, _ = self.extract(path, "--max-page-size", str(limit))
        self.assertEqual(status, 1)
        self.assertEqual(jsonl(out), [{"page": path, "event": "Error",
                                       "ErrorNumber": 6, "ErrorLine": 83,
                                       "message": "Value out of range "
                                                  "(overflow)"}])
        peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        self.assertLess(peak_kib, 256 * 1024, "never near the inflated size")

    def test_truncated_or_corrupt_gzip_is_error_75(self):
        good = gzip.compress(b'<a href="a.html">a</a>\n' * 20)
        bad_crc = bytearray(good)
        bad_crc[-8] ^= 0xFF
        cases = [
            (good[:len(good) // 2], "cut in the data"),
            (good[:-3], "cut in the trailer"),
            (b"\x1f\x8b", "the magic bytes alone"),
            (bytes(bad_crc), "wrong checksum"),
            (good + b"<html>", "bytes after the data"),
            (b"\x1f\x8b" + os.urandom(200), "random bytes after the magic"),
        ]
        for data, why in cases:
            with self.subTest(why=why):
                path = self.write("bad.gz", data)
                status, out, err = self.extract(path)
                self.assertEqual(status, 1)
                events = jsonl(out)
                message = events[0].pop("message")
                # The page's own failure, not the bare number's words.
                self.assertIn("gzip data", message)
                self.assertEqual(events, [{"page": path, "event": "Error",
                                           "ErrorNumber": 75,
                                           "ErrorLine": 83}])
                status, out, err = self.extract(path, "--format", "tsv")
                self.assertEqual((status, out), (1, ""))
                # Both formats say what happened in the same words.
                self.assertEqual(err, "quenlaris: %s: error 75 at step 83: "
                                      "%s\n" % (path, message))


class ServeEncodingTest(PageDir):
    def serve(self, requests):
        stdin = "".join(json.dumps(dict(r, jsonrpc="2.0")) + "\n"
                        for r in requests)
        status, out, err = run("serve", stdin=stdin.encode())
        self.assertEqual(status, 0, err)
        return jsonl(out)

    def test_page_code_page_auto_and_gzip(self):
        page = ('<meta http-equiv=Content-Type content="text/html; '
                'charset=gb2312">\n<a href="中文.html">x</a>').encode("gb2312")
        path = self.write("g.html.gz", gzip.compress(page))
        obj = {"$object": 1}
        answers = self.serve([
            {"id": 1, "method": "create", "params": {"class": "CExtractLinks"}},
            {"id": 2, "method": "create", "params": {"class": "Collection"}},
            {"id": 3, "method": "create", "params": {"class": "LinkTypes"}},
            {"id": 4, "method": "set", "params": {
                "object": {"$object": 3}, "name": "sTag", "value": "a"}},
            {"id": 5, "method": "set", "params": {
                "object": {"$object": 3}, "name": "sAttribute",
                "value": "href"}},
            {"id": 6, "method": "call", "params": {
                "object": {"$object": 2}, "name": "Add",
                "args": [{"$object": 3}]}},
            {"id": 7, "method": "set", "params": {
                "object": obj, "name": "PageCodePage", "value": 932}},
            {"id": 8, "method": "set", "params": {
                "object": obj, "name": "PageCodePage", "value": 0}},
            {"id": 9, "method": "get", "params": {
                "object": obj, "name": "PageCodePage"}},
            {"id": 10, "method": "advise", "params": {
                "object": obj, "mode": "async"}},
            {"id": 11, "method": "call", "params": {
                "object": obj, "name": "Extract",
                "args": [path, URL, {"$object": 2}, False, False, False, 1, 0,
                         "e.test", "e.test", False, False, False]}},
        ])
        by_id = {a["id"]: a for a in answers if "id" in a}
        self.assertEqual(by_id[7]["error"]["code"], -32000)
        self.assertEqual(by_id[7]["error"]["data"], {"number": 5})
        self.assertEqual(by_id[9]["result"], 0)
        events = [a["params"] for a in answers if a.get("method") == "event"]
        self.assertEqual([e["name"] for e in events],
                         ["AddLinkToQueue", "Done"])
        args = events[0]["args"]
        start, end = byte_span(page, "中文.html".encode("gb2312"))
        self.assertEqual((args["sOrigValue"], args["nStartPos"],
                          args["nEndPos"], args["nLinkLine"]),
                         ("中文.html", start, end, 2))


if __name__ == "__main__":
    BINARY = cli_run.BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=1)
