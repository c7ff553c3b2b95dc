#!/usr/bin/env python3
"""End-to-end tests of the quenlaris binary: every command, its output formats
and its exit statuses (0 success, 1 a failure reported by the component,
2 a usage error).

Usage: cli_e2e_test.py QUENLARIS_BINARY [unittest arguments...]
"""
import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import cli_run
from cli_run import jsonl, run

BINARY = None
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


def data(name):
    return os.path.join(DATA, name)


class UsageTest(unittest.TestCase):
    def test_usage_errors_exit_2_with_reason_and_help_pointer(self):
        cases = [
            ([], "no command"),
            (["bogus"], "unknown command"),
            (["extract"], "neither PAGE nor --manifest"),
            (["extract", "p.html"], "PAGE without --url"),
            (["extract", "p.html", "--url", "u", "--manifest", "m"],
             "--url with --manifest"),
            (["extract", "--manifest", "/nonexistent/manifest.tsv"],
             "unreadable manifest"),
            (["extract", "p", "--url", "u", "--link", "ahref"], "bad --link"),
            (["extract", "p", "--url", "http://e.test/", "--link",
              "a:href:x"], "--link with two colons"),
            (["extract", "p", "--url", ""], "empty --url"),
            (["extract", "p", "--url", "not a url"], "--url not a URL"),
            (["extract", "p", "--url", "/relative"], "relative --url"),
            (["extract", "p", "--url", "www.example.test/a.html"],
             "--url without a scheme"),
            (["extract", "p", "--url", "http:///a.html"], "--url without host"),
            (["extract", "p", "--url", "mailto:a@e.test"], "--url not http"),
            (["extract", "p", "--url", "http://e.test/", "--domain", ""],
             "empty --domain"),
            (["extract", "--manifest", DATA], "--manifest a directory"),
            (["extract", "p", "--url", "http://e.test/", "--max-page-size",
              "-1"], "negative --max-page-size"),
            (["extract", "p", "--url", "http://e.test/", "--max-page-size",
              "2147483648"], "--max-page-size beyond 32 bits"),
            (["extract", "p", "--url", "u", "--depth", "x"], "depth not a number"),
            (["extract", "p", "--url", "u", "--depth", "99999999999"],
             "depth outside 32 bits"),
            (["extract", "p", "--url", "u", "--charset", "latin1"], "charset"),
            (["extract", "p", "--url", "u", "--format", "xml"], "format"),
            (["extract", "p", "--url", "u", "--jobs", "0"], "jobs"),
            (["extract", "p", "--url", "u", "--no-such-flag"], "unknown option"),
            (["lookup"], "no name"),
            (["lookup", "a", "--file", "f"], "NAME and --file"),
            (["lookup", "--file", DATA], "--file a directory"),
            (["lookup", "--file", "/nonexistent/names"], "unreadable --file"),
            (["lookup", "--deferred", "--file", "-"], "--deferred with --file"),
            (["lookup", "--key", "k", "--concurrency", "2", "a"],
             "--key with --concurrency"),
            (["lookup", "--server", "not-an-address", "a"],
             "a server that is not an address"),
            (["lookup", "--concurrency", "0", "a"], "concurrency 0"),
            (["lookup", "--timeout", "0", "a"], "timeout 0"),
            (["lookup", "--order", "random", "a"], "unknown order"),
            (["resolve", "http://a/"], "no link"),
            (["parse-url"], "no URL"),
            (["decode"], "no text"),
            (["serve", "--listen", "tcp:1"], "listen not unix:"),
            (["describe", "extra"], "describe takes nothing"),
        ]
        for args, why in cases:
            with self.subTest(why=why, args=args):
                status, out, err = run(*args)
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                lines = err.splitlines()
                self.assertEqual(len(lines), 2, err)
                self.assertIn("--help", lines[1])

    def test_extract_help_shows_link_syntax_and_script_rule(self):
        status, out, _ = run("extract", "--help")
        self.assertEqual(status, 0)
        self.assertIn("--link TAG:ATTR", out)
        self.assertNotIn("TEXT:TAG:ATTR", out)
        self.assertIn("script:src finds nothing", " ".join(out.split()))
        self.assertIn("--max-page-size BYTES", out)

    def test_extract_help_ends_its_sentences(self):
        status, out, _ = run("extract", "--help")
        self.assertEqual(status, 0)
        text = " ".join(out.split())
        self.assertIn("source:srcset give each candidate URL of the list as "
                      "a link of its own", text)
        self.assertIn("A gzip page counts its inflated bytes, a UTF-16 page "
                      "the bytes of its UTF-8 form", text)
        self.assertIn("--unique [=run]", text)
        self.assertIn("--manifest-relative", text)

    def test_unknown_option_names_the_nearest(self):
        cases = [
            (["extract", "p", "--url", "http://e.test/", "--jobz", "2"],
             "quenlaris extract: unknown option --jobz; did you mean --jobs?"),
            (["extract", "--jobz=2", "p", "--url", "http://e.test/"],
             "quenlaris extract: unknown option --jobz; did you mean --jobs?"),
            (["extract", "p", "--url", "http://e.test/", "--normalise"],
             "quenlaris extract: unknown option --normalise; did you mean "
             "--normalize?"),
            (["extract", "p", "--url", "http://e.test/", "--xyzzy"],
             "quenlaris extract: unknown option --xyzzy"),
            (["lookup", "--deffered", "a"],
             "quenlaris lookup: unknown option --deffered; did you mean "
             "--deferred?"),
        ]
        for args, first in cases:
            with self.subTest(args=args):
                status, out, err = run(*args)
                self.assertEqual((status, out), (2, ""))
                self.assertEqual(err.splitlines()[0], first)

    def test_help_of_every_command_exits_0(self):
        for command in ["extract", "lookup", "resolve", "parse-url", "decode",
                        "serve", "describe"]:
            with self.subTest(command=command):
                status, out, _ = run(command, "--help")
                self.assertEqual(status, 0)
                self.assertIn("quenlaris " + command, out)

    def test_version(self):
        status, out, _ = run("--version")
        self.assertEqual(status, 0)
        self.assertRegex(out, r"^quenlaris \d+\.\d+\.\d+\n$")


class ExtractTest(unittest.TestCase):
    def test_jsonl_events_in_order_with_byte_positions(self):
        status, out, err = run("extract", data("utf8.html"),
                               "--url", "http://example.test/")
        self.assertEqual(status, 0, err)
        events = jsonl(out)
        page = data("utf8.html")
        raw = open(page, "rb").read()
        self.assertEqual([e["event"] for e in events],
                         ["AddLinkToQueue"] * 3 + ["Done"])
        self.assertEqual(list(events[0].keys()),
                         ["page", "event", "sURL", "nDepth", "sParentURL",
                          "nLinkLine", "nStartPos", "nEndPos", "sOrigValue"])
        self.assertTrue(all(e["page"] == page for e in events))
        self.assertEqual(events[3], {"page": page, "event": "Done",
                                     "IsUnix": True})
        # Positions are 1-based byte offsets even after multi-byte text.
        after = events[2]
        self.assertEqual(after["sOrigValue"], "/after")
        self.assertEqual(after["nStartPos"], raw.index(b"/after") + 1)
        self.assertEqual(after["nEndPos"], raw.index(b"/after") + 6)
        self.assertEqual(after["nLinkLine"], 4)

    def test_line_separators_escaped_in_jsonl(self):
        # A reader that splits lines on U+2028 or U+2029 (as Python's
        # splitlines does) must still see one event a line.
        with tempfile.TemporaryDirectory() as tmp:
            page = os.path.join(tmp, "separators.html")
            with open(page, "w", encoding="utf-8") as f:
                f.write('<a href="/a\u2028b\u2029c">x</a>\n')
            status, out, err = run("extract", page, "--url",
                                   "http://example.test/", "--format", "jsonl")
        self.assertEqual(status, 0, err)
        self.assertNotIn("\u2028", out)
        self.assertNotIn("\u2029", out)
        self.assertIn(r'"sOrigValue":"/a\u2028b\u2029c"', out)
        events = jsonl(out)
        self.assertEqual([e["event"] for e in events],
                         ["AddLinkToQueue", "Done"])
        self.assertEqual(events[0]["sOrigValue"], "/a\u2028b\u2029c")

    def test_a_link_longer_than_a_megabyte_is_written_whole(self):
        # Short lines are written into room kept for them, long ones piece
        # by piece: both must give the same JSON.
        value = "/" + ("q\"\u00e9\u2028&" * 60000)
        for name, href in [("short.html", "/s\"\u00e9"), ("long.html", value)]:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                page = os.path.join(tmp, name)
                with open(page, "w", encoding="utf-8") as f:
                    f.write("<a href='" + href.replace("&", "&amp;") +
                            "'>x</a>\n")
                status, out, err = run("extract", page, "--url",
                                       "http://example.test/", "--format",
                                       "jsonl")
                self.assertEqual(status, 0, err)
                events = jsonl(out)
                self.assertEqual([e["event"] for e in events],
                                 ["AddLinkToQueue", "Done"])
                self.assertEqual(events[0]["sOrigValue"],
                                 href.replace("&", "&amp;"))
                self.assertEqual(events[0]["sURL"],
                                 "http://example.test" + href)

    def test_charsets(self):
        cases = [
            ("utf8.html", "utf-8", "http://example.test/café", "/café",
             "UTF-8 bytes decode to their character"),
            ("utf8.html", "windows-1252", "http://example.test/cafÃ©", "/cafÃ©",
             "each byte is one Windows-1252 character"),
            ("cp1252.html", "windows-1252", "http://example.test/café", "/café",
             "byte E9 is é in Windows-1252"),
            ("cp1252.html", "utf-8", "http://example.test/café", "/café",
             "a byte that is not UTF-8 decodes as Windows-1252"),
        ]
        for page, charset, url, orig, why in cases:
            with self.subTest(why=why):
                status, out, _ = run("extract", data(page), "--url",
                                     "http://example.test/", "--charset", charset)
                self.assertEqual(status, 0)
                first = jsonl(out)[0]
                self.assertEqual(first["sURL"], url)
                self.assertEqual(first["sOrigValue"], orig)
                raw = open(data(page), "rb").read()
                self.assertEqual(first["nStartPos"], raw.index(b'"/caf') + 2)

    def test_character_reference_decoded_in_utf8_mode(self):
        _, out, _ = run("extract", data("utf8.html"), "--url",
                        "http://example.test/")
        self.assertEqual(jsonl(out)[1]["sURL"], "http://example.test/déjà")

    def test_tsv(self):
        status, out, err = run("extract", data("utf8.html"), "--url",
                               "http://example.test/", "--format", "tsv")
        self.assertEqual(status, 0, err)
        page = data("utf8.html")
        self.assertEqual(out, page + "\thttp://example.test/café\t1\t3\t24\t29\n" +
                         page + "\thttp://example.test/déjà\t1\t3\t51\t69\n" +
                         page + "\thttp://example.test/after\t1\t4\t92\t97\n")

    def test_page_with_error_exits_1(self):
        status, out, _ = run("extract", data("badref.html"), "--url",
                             "http://example.test/")
        self.assertEqual(status, 1)
        events = jsonl(out)
        self.assertEqual(events[-1]["event"], "Error")
        self.assertEqual(events[-1]["ErrorNumber"], 5)
        self.assertEqual(events[-1]["message"], "Invalid argument")
        self.assertEqual(list(events[-1].keys())[-1], "message")
        self.assertNotIn("Done", [e["event"] for e in events])

    def test_missing_page_reports_error_53_at_step_82(self):
        with tempfile.TemporaryDirectory() as tmp:
            missing = os.path.join(tmp, "missing.html")
            status, out, _ = run("extract", missing, "--url", "http://x.test/")
            self.assertEqual(status, 1)
            self.assertEqual(jsonl(out), [{"page": missing, "event": "Error",
                                           "ErrorNumber": 53, "ErrorLine": 82,
                                           "message": "File not found"}])
            self.assertFalse(os.path.exists(missing))
            # In tsv the error goes to standard error.
            status, out, err = run("extract", missing, "--url",
                                   "http://x.test/", "--format", "tsv")
            self.assertEqual((status, out), (1, ""))
            self.assertIn("error 53 at step 82: File not found", err)

    def test_rules_flags_and_domain_defaults(self):
        url = "http://example.test:8080/dir/rules.html"
        cases = [
            ([], ["http://example.test:8080/same.html\t1",
                  "http://example.test:8080/port.html\t1",
                  "http://example.test:8080/dir/page.html?x=1#top\t1"],
             "the domain is the URL's host with its port: the portless link "
             "leaves the site, ftp and mailto are dropped"),
            (["--strip-args", "--include-ftp", "--spider-ext-domains",
              "--ext-depth", "3", "--depth", "2", "--limit-depth"],
             ["http://example.test:8080/same.html\t1",
              "http://example.test:8080/port.html\t1",
              "http://example.test/other.html\t3",
              "http://example.test:8080/dir/page.html\t1",
              "ftp://example.test:8080/f.txt\t1"],
             "every flag reaches Extract as True"),
            (["--strip-bookmarks"],
             ["http://example.test:8080/same.html\t1",
              "http://example.test:8080/port.html\t1",
              "http://example.test:8080/dir/page.html?x=1\t1"],
             "bookmarks cut"),
            (["--initial-domain", "start.test", "--depth", "3"],
             ["http://example.test:8080/same.html\t2",
              "http://example.test:8080/port.html\t2",
              "http://example.test/other.html\t2",
              "http://example.test:8080/dir/page.html?x=1#top\t2"],
             "a page off the starting site gives every link depth - 1"),
            (["--domain", "example.test"],
             ["http://example.test/other.html\t1"],
             "an explicit domain without the port"),
            (["--link", "a:href", "--link", "a:href", "--depth", "0"],
             ["http://example.test:8080/same.html\t0",
              "http://example.test:8080/port.html\t0",
              "http://example.test:8080/dir/page.html?x=1#top\t0"] * 2,
             "a link type given twice is scanned twice; depth 0 keeps "
             "same-site links at 0"),
        ]
        for extra, expected, why in cases:
            with self.subTest(why=why):
                status, out, err = run("extract", data("rules.html"), "--url",
                                       url, "--format", "tsv", *extra)
                self.assertEqual(status, 0, err)
                got = ["\t".join(line.split("\t")[1:3])
                       for line in out.splitlines()]
                self.assertEqual(got, expected)


class ManifestTest(unittest.TestCase):
    def make_site(self, tmp, count):
        """Pages of very different sizes, so that with several jobs later
        pages often finish before earlier ones."""
        lines = []
        for i in range(count):
            path = os.path.join(tmp, "p%03d.html" % i)
            links = 400 if i % 5 == 0 else 1
            with open(path, "w") as f:
                for k in range(links):
                    f.write('<a href="p%03d-%d.html">x</a>\n' % (i, k))
            lines.append("%s\thttp://site.test/p%03d.html" % (path, i))
        return lines

    def test_jobs_keep_input_order(self):
        with tempfile.TemporaryDirectory() as tmp:
            lines = self.make_site(tmp, 40)
            manifest = os.path.join(tmp, "manifest.tsv")
            with open(manifest, "w") as f:
                f.write("\n".join(lines) + "\n")
            pages = [line.split("\t")[0] for line in lines]
            outputs = []
            for jobs in ["1", "4"]:
                status, out, err = run("extract", "--manifest", manifest,
                                       "--jobs", jobs)
                self.assertEqual(status, 0, err)
                events = jsonl(out)
                # Each page's events together, pages in manifest order,
                # each page's events in page order ending with Done.
                order = []
                for e in events:
                    if not order or order[-1] != e["page"]:
                        order.append(e["page"])
                self.assertEqual(order, pages)
                dones = [e for e in events if e["event"] == "Done"]
                self.assertEqual(len(dones), 40)
                outputs.append(out)
            self.assertEqual(outputs[0], outputs[1])

    def test_each_page_is_printed_before_the_manifest_ends(self):
        with tempfile.TemporaryDirectory() as tmp:
            lines = self.make_site(tmp, 2)
            proc = subprocess.Popen(
                [BINARY, "extract", "--manifest", "-", "--jobs", "2"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            watchdog = threading.Timer(60, proc.kill)
            watchdog.start()
            try:
                for line in lines:
                    proc.stdin.write((line + "\n").encode())
                    proc.stdin.flush()
                    # The page's Done arrives while standard input is open.
                    while True:
                        event = json.loads(proc.stdout.readline())
                        if event["event"] == "Done":
                            break
                    self.assertEqual(event["page"], line.split("\t")[0])
                proc.stdin.close()
                self.assertEqual(proc.stdout.read(), b"")
                self.assertEqual(proc.wait(), 0)
            finally:
                watchdog.cancel()
                proc.kill()
                proc.wait()
                proc.stdout.close()

    def test_empty_manifest_prints_nothing(self):
        self.assertEqual(run("extract", "--manifest", "-", stdin=b""),
                         (0, "", ""))

    def test_standard_input_progress_and_failures(self):
        with tempfile.TemporaryDirectory() as tmp:
            lines = self.make_site(tmp, 3)
            manifest = "\n".join([
                lines[0],
                "",
                os.path.join(tmp, "missing.html") + "\thttp://site.test/m.html",
                "no tab on this line",
                lines[1] + "\r",
                lines[2],
            ]) + "\n"
            status, out, err = run("extract", "--manifest", "-", "--jobs", "2",
                                   "--progress", stdin=manifest.encode())
            self.assertEqual(status, 1)
            events = jsonl(out)
            self.assertEqual(
                [e["event"] for e in events if e["event"] != "AddLinkToQueue"],
                ["Done", "Error", "Done", "Done"])
            self.assertIn("manifest line 4: expected PAGE<TAB>URL", err)
            self.assertIn("links/s", err)
            self.assertRegex(err, r"\d+ pages +[0-9.]+ MiB +\d+ links/s")

    def test_progress_off_a_terminal_writes_plain_lines(self):
        with tempfile.TemporaryDirectory() as tmp:
            lines = self.make_site(tmp, 3)
            manifest = os.path.join(tmp, "manifest.tsv")
            with open(manifest, "w") as f:
                f.write("file\turl\n" + "\n".join(lines) + "\n")
            quiet = run("extract", "--manifest", manifest)
            for jobs in ["1", "2"]:
                status, out, err = run("extract", "--manifest", manifest,
                                       "--progress", "--jobs", jobs)
                self.assertEqual(status, 0, err)
                self.assertEqual(out, quiet[1])
                self.assertNotIn("\r", err)
                # The last line counts every page of the three, the header
                # not among them, and nothing is left.
                self.assertRegex(
                    err.splitlines()[-1],
                    r"^progress: 3/3 pages  [0-9]+\.[0-9] MiB  [0-9]+ links/s"
                    r"  elapsed [0-9]+:[0-9]{2}  left 0:00$")
                for line in err.splitlines():
                    self.assertRegex(line, r"^progress: \d+/3 pages  .* "
                                     r"elapsed [0-9:]+(  left [0-9:]+)?$")
            # A manifest on standard input has no size known beforehand.
            status, out, err = run("extract", "--manifest", "-", "--progress",
                                   stdin=("\n".join(lines) + "\n").encode())
            self.assertEqual(status, 0, err)
            self.assertRegex(err, r"^progress: 3 pages  [0-9.]+ MiB  [0-9]+ "
                             r"links/s  elapsed [0-9]+:[0-9]{2}\n$")


    def test_manifest_line_rules(self):
        with tempfile.TemporaryDirectory() as tmp:
            lines = self.make_site(tmp, 3)
            manifest = "\n".join([
                "# page\turl\tstatus\tsize",
                lines[0] + "\t200\t1234",
                "",
                "   ",
                os.path.join(tmp, "p009.html") + "\tsite.test/p9.html",
                lines[1] + "\t\textra",
                "p.html\t/relative.html",
                lines[2],
            ]) + "\n"
            status, out, err = run("extract", "--manifest", "-", "--jobs", "2",
                                   stdin=manifest.encode())
            self.assertEqual(status, 1)
            events = jsonl(out)
            # The extra columns are not part of the URL.
            parents = []
            for e in events:
                if e["event"] == "AddLinkToQueue" and \
                        e["sParentURL"] not in parents:
                    parents.append(e["sParentURL"])
            self.assertEqual(parents, ["http://site.test/p000.html",
                                       "http://site.test/p001.html",
                                       "http://site.test/p002.html"])
            self.assertEqual(
                [e["event"] for e in events if e["event"] != "AddLinkToQueue"],
                ["Done"] * 3)
            self.assertEqual(err.splitlines(), [
                "quenlaris: manifest line 5: expected PAGE<TAB>URL with an "
                "absolute URL",
                "quenlaris: manifest line 7: expected PAGE<TAB>URL with an "
                "absolute URL"])

    def test_tsv_names_the_page_in_the_first_column(self):
        with tempfile.TemporaryDirectory() as tmp:
            lines = self.make_site(tmp, 2)
            status, out, err = run("extract", "--manifest", "-", "--format",
                                   "tsv", stdin=("\n".join(lines) + "\n").encode())
            self.assertEqual(status, 0, err)
            pages = [line.split("\t")[0] for line in out.splitlines()]
            self.assertEqual(pages, [lines[0].split("\t")[0]] * 400 +
                             [lines[1].split("\t")[0]])


class ManifestHeaderTest(unittest.TestCase):
    def site(self, tmp):
        os.makedirs(os.path.join(tmp, "pages"))
        for name, body in [("a.html", '<a href="x.html">x</a>'),
                           ("b.html", '<a href="/y.html">y</a> <a '
                                      'href="http://other.test/z">z</a>')]:
            with open(os.path.join(tmp, "pages", name), "w") as f:
                f.write(body)

    def test_header_names_columns_and_per_page_settings(self):
        with tempfile.TemporaryDirectory() as tmp:
            self.site(tmp)
            manifest = os.path.join(tmp, "pages", "manifest.tsv")
            with open(manifest, "w") as f:
                f.write("url\tfile\tdepth\tinitial_domain\tsource\r\n"
                        "http://s.test/a.html\ta.html\t5\t\tcrawl-1\r\n"
                        "http://s.test/b.html\tb.html\t\tother.test\t\r\n")
            # Relative names are opened beside the manifest.
            status, out, err = run("extract", "--manifest", manifest,
                                   "--manifest-relative", "--depth", "2",
                                   "--format", "tsv")
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(out.splitlines(), [
                "a.html\thttp://s.test/x.html\t5\t1\t10\t15",
                # Outside the crawl's starting site every link costs one
                # level, wherever it points.
                "b.html\thttp://s.test/y.html\t1\t1\t10\t16",
                "b.html\thttp://other.test/z\t1\t1\t34\t52"])
            # Without --manifest-relative they are opened where we stand.
            status, out, err = run("extract", "--manifest", manifest)
            self.assertEqual(status, 1)
            self.assertEqual([e["ErrorNumber"] for e in jsonl(out)], [53, 53])
            cwd = os.getcwd()
            try:
                os.chdir(os.path.join(tmp, "pages"))
                self.assertEqual(run("extract", "--manifest", manifest)[0], 0)
            finally:
                os.chdir(cwd)

    def test_header_usage_errors(self):
        cases = [
            ("file\turl\tdepht\n", [],
             "quenlaris extract: manifest header: unknown column 'depht' "
             "(did you mean 'depth'?)"),
            ("file\turl\turl\n", [],
             "quenlaris extract: manifest header: the column 'url' is named "
             "twice"),
            ("file\turl\n", ["--manifest-relative"],
             "quenlaris extract: --manifest-relative needs a manifest file"),
        ]
        for text, extra, first in cases:
            with self.subTest(first=first):
                status, out, err = run("extract", "--manifest", "-", *extra,
                                       stdin=text.encode())
                self.assertEqual((status, out), (2, ""))
                self.assertEqual(err.splitlines()[0], first)

    def test_bad_settings_are_reported_by_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            self.site(tmp)
            page = os.path.join(tmp, "pages", "a.html")
            text = ("file\turl\tcharset\tdepth\n"
                    "%s\thttp://s.test/a.html\tlatin-9\t\n"
                    "%s\thttp://s.test/a.html\t\tdeep\n"
                    "%s\thttp://s.test/a.html\tWINDOWS-1252\t0\n") % (
                        page, page, page)
            status, out, err = run("extract", "--manifest", "-",
                                   stdin=text.encode())
            self.assertEqual(status, 1)
            self.assertEqual(err.splitlines(), [
                "quenlaris: manifest line 2: charset 'latin-9' is not utf-8, "
                "windows-1252 or auto",
                "quenlaris: manifest line 3: depth 'deep' is not a 32-bit "
                "integer"])
            self.assertEqual([(e["event"], e.get("nDepth")) for e in jsonl(out)],
                             [("AddLinkToQueue", 0), ("Done", None)])


class UrlsFormatTest(unittest.TestCase):
    PAGE_A = ('<a href="b.html">1</a><a href="HTTP://S.test/./b.html">2</a>'
              '<a href="mailto:x@s.test">3</a><a href="c.html">4</a>')
    PAGE_B = '<a href="c.html">5</a><a href="d\n.html">6</a>'

    def manifest(self, tmp):
        lines = []
        for name, body in [("a.html", self.PAGE_A), ("b.html", self.PAGE_B)]:
            path = os.path.join(tmp, name)
            with open(path, "w") as f:
                f.write(body)
            lines.append("%s\thttp://s.test/%s" % (path, name))
        return ("\n".join(lines) + "\n").encode()

    def test_one_queued_url_a_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            stdin = self.manifest(tmp)
            cases = [
                ([], ["http://s.test/b.html", "HTTP://S.test/./b.html",
                      "http://s.test/c.html", "http://s.test/c.html",
                      "http://s.test/d.html"], "sURL, each link"),
                (["--normalize"],
                 ["http://s.test/b.html", "http://s.test/b.html",
                  "http://s.test/c.html", "http://s.test/c.html",
                  "http://s.test/d.html"], "url under --normalize"),
                (["--normalize", "--unique"],
                 ["http://s.test/b.html", "http://s.test/c.html",
                  "http://s.test/c.html", "http://s.test/d.html"],
                 "--unique: once per page"),
                (["--normalize", "--unique=run"],
                 ["http://s.test/b.html", "http://s.test/c.html",
                  "http://s.test/d.html"], "--unique=run: once in the run"),
                (["--unique=run", "--explain", "--rel"],
                 ["http://s.test/b.html", "HTTP://S.test/./b.html",
                  "http://s.test/c.html", "http://s.test/d.html"],
                 "nothing but queued URLs"),
            ]
            for extra, urls, why in cases:
                for jobs in ["1", "2"]:
                    with self.subTest(why=why, jobs=jobs):
                        status, out, err = run(
                            "extract", "--manifest", "-", "--format", "urls",
                            "--jobs", jobs, *extra, stdin=stdin)
                        self.assertEqual((status, err), (0, ""))
                        self.assertEqual(out.splitlines(), urls)

    def test_unique_keeps_its_boolean_words(self):
        with tempfile.TemporaryDirectory() as tmp:
            stdin = self.manifest(tmp)
            plain = run("extract", "--manifest", "-", "--unique", stdin=stdin)
            self.assertEqual(plain[0], 0)
            self.assertEqual(run("extract", "--manifest", "-", "--unique=true",
                                 stdin=stdin), plain)
            self.assertEqual(run("extract", "--manifest", "-", "--unique=off",
                                 stdin=stdin),
                             run("extract", "--manifest", "-", stdin=stdin))
            for args, reason in [
                    (["--unique=run"], "--unique=run needs --format urls"),
                    (["--unique=site"],
                     "--unique takes no value or =run, got 'site'")]:
                status, out, err = run("extract", "--manifest", "-", *args,
                                       stdin=stdin)
                self.assertEqual((status, out), (2, ""))
                self.assertEqual(err.splitlines()[0],
                                 "quenlaris extract: " + reason)

    def test_errors_go_to_standard_error(self):
        status, out, err = run("extract", "/nonexistent/p.html", "--url",
                               "http://s.test/", "--format", "urls")
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "quenlaris: /nonexistent/p.html: error 53 at "
                              "step 82: File not found\n")


class NormalizeLibraryTest(unittest.TestCase):
    """A shim given in QUENLARIS_DLOPEN_SHIM refuses to load the library
    named in REFUSE_LIBRARY."""

    def run_refusing(self, library, *args, stdin=None):
        env = dict(os.environ, LD_PRELOAD=os.environ["QUENLARIS_DLOPEN_SHIM"],
                   REFUSE_LIBRARY=library)
        done = subprocess.run([BINARY, *args], input=stdin,
                              capture_output=True, env=env, timeout=120)
        return (done.returncode, done.stdout.decode(), done.stderr.decode())

    def test_a_missing_library_is_named_once(self):
        with tempfile.TemporaryDirectory() as tmp:
            page = os.path.join(tmp, "p.html")
            with open(page, "w") as f:
                f.write('<a href="/x">x</a><a href="HTTP://A.test/y">y</a>'
                        '<a href="http://b.test/./z">z</a>')
            manifest = (("%s\thttp://s.test/\n" % page) * 3).encode()
            for library in ["libidn2.so.0", "libcurl.so.4"]:
                with self.subTest(library=library):
                    status, out, err = self.run_refusing(
                        library, "extract", "--manifest", "-", "--normalize",
                        "--spider-ext-domains", "--jobs", "2", stdin=manifest)
                    self.assertEqual(status, 0)
                    self.assertEqual(
                        err,
                        "quenlaris: warning: %s cannot be loaded: with "
                        "--normalize, links that are not in normal form "
                        "already get no \"url\"\n" % library)
                    # A link in normal form already keeps its url.
                    self.assertEqual(
                        [e.get("url") for e in jsonl(out)
                         if e["event"] == "AddLinkToQueue"],
                        ["http://s.test/x", None, None] * 3)
                    # Only --normalize needs the libraries.
                    self.assertEqual(self.run_refusing(
                        library, "extract", page, "--url",
                        "http://s.test/")[::2], (0, ""))
            status, out, err = run("extract", page, "--url", "http://s.test/",
                                   "--normalize")
            self.assertEqual((status, err), (0, ""))

    def test_libraries_opened_when_first_needed_are_named_when_missing(self):
        with tempfile.TemporaryDirectory() as tmp:
            plain = os.path.join(tmp, "p.html")
            with open(plain, "w") as f:
                f.write('<a href="/x">x</a>')
            gz = os.path.join(tmp, "p.html.gz")
            with gzip.open(gz, "wb") as f:
                f.write(b'<a href="/x">x</a>')
            # A page that needs none of them does not load them.
            for library in ["libz.so.1", "libdeflate.so.0",
                            "libbrotlidec.so.1", "libcares.so.2"]:
                with self.subTest(library=library):
                    status, out, err = self.run_refusing(
                        library, "extract", plain, "--url", "http://s.test/")
                    self.assertEqual((status, err), (0, ""))
            status, out, err = self.run_refusing(
                "libz.so.1", "extract", gz, "--url", "http://s.test/")
            self.assertEqual(status, 1)
            self.assertEqual(
                [(e["event"], e["ErrorNumber"], e["message"])
                 for e in jsonl(out)],
                [("Error", 51, "libz.so.1 cannot be loaded: not found")])
        # A lookup reports the resolver that cannot start, for one name and
        # for many, and the process ends as usual.
        for names in [["one.test"], ["one.test", "two.test"]]:
            with self.subTest(names=names):
                status, out, err = self.run_refusing(
                    "libcares.so.2", "lookup", *names, "--server",
                    "127.0.0.1:9")
                self.assertEqual(status, 1)
                self.assertIn("The resolver cannot start: libcares.so.2 "
                              "cannot be loaded", out + err)

    def test_a_missing_suffix_list_is_named_and_the_last_label_decides(self):
        with tempfile.TemporaryDirectory() as tmp:
            page = os.path.join(tmp, "p.html")
            with open(page, "w") as f:
                f.write('<a href="http://www.shop.example.co.uk/x">x</a>'
                        '<a href="http://other.co.uk/y">y</a>')
            args = ["extract", page, "--url", "http://shop.example.co.uk/",
                    "--site", "registrable", "--format", "tsv"]
            status, out, err = self.run_refusing("libpsl.so.5", *args)
            self.assertEqual(status, 0)
            self.assertEqual(
                err, "quenlaris: warning: the public suffix list "
                "(libpsl.so.5) cannot be loaded: --site takes the last label "
                "of each host as its suffix\n")
            # Every .co.uk host is then one site.
            self.assertEqual(len(out.splitlines()), 2)
            status, out, err = run(*args)
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(len(out.splitlines()), 1)
            # The default rule needs no list.
            self.assertEqual(self.run_refusing(
                "libpsl.so.5", "extract", page, "--url",
                "http://shop.example.co.uk/")[::2], (0, ""))


def make_page(links, target="x"):
    return "".join('<a href="%s%d.html">l</a>\n' % (target, k)
                   for k in range(links)).encode()


def dones_and_links(out):
    events = jsonl(out)
    return ([e["event"] for e in events if e["event"] != "AddLinkToQueue"],
            sum(e["event"] == "AddLinkToQueue" for e in events))


class ScaleOutTest(unittest.TestCase):
    """A manifest cut into blocks of whole lines by GNU parallel, each block
    served by its own `extract --manifest -` (local workers here, where a
    crawl would name machines with --sshlogin), merges to exactly what one
    process writes."""

    def setUp(self):
        if shutil.which("parallel") is None:
            self.fail("GNU parallel is not installed (scripts/deps.sh installs it)")

    def extract(self, manifest, workers, *options):
        """(status, stdout, stderr) of one process, or of `workers` local
        workers over blocks of about 1 kB."""
        command = [os.path.basename(BINARY), "extract", "--manifest", "-", *options]
        if workers:
            command = ["parallel", "--will-cite", "--pipe", "--keep-order",
                       "--block", "1k", "--sshlogin", "%d/:" % workers, *command]
        env = dict(os.environ)
        env["PATH"] = os.path.dirname(BINARY) + os.pathsep + env.get("PATH", "")
        done = subprocess.run(command, input=manifest.encode(), capture_output=True,
                              cwd=self.tmp, env=env, timeout=300)
        return (done.returncode, done.stdout, done.stderr.decode("utf-8"))

    def test_merged_output_equals_one_process(self):
        with tempfile.TemporaryDirectory() as tmp:
            self.tmp = tmp
            # Pages of very different sizes (a block's worker may finish
            # long after the next one), named relative to the workers'
            # directory as a shared crawl would be.
            lines = ["# a crawl, cut anywhere between lines", ""]
            for i in range(150):
                with open(os.path.join(tmp, "p%03d.html" % i), "w") as f:
                    for k in range(300 if i % 7 == 0 else 2):
                        f.write('<a href="p%03d-%d.html">x</a> <img src="i%d.png">\n'
                                % (i, k, k))
                lines.append("p%03d.html\thttp://site.test/d/p%03d.html" % (i, i))
                if i % 50 == 25:
                    lines += ["", "missing-%d.html\thttp://site.test/m.html" % i,
                              "no-url-%d.html" % i]
            manifest = "\n".join(lines) + "\n"
            self.assertGreater(len(manifest), 4 * 1024)  # many blocks
            whole_ok = "".join(line + "\n" for line in lines
                               if line.startswith("p"))
            for workers, options in [(4, ()), (4, ("--format", "tsv")),
                                     (1, ("--depth", "2", "--jobs", "2"))]:
                with self.subTest(workers=workers, options=options):
                    status, one, one_err = self.extract(manifest, 0, *options)
                    self.assertEqual(status, 1, one_err)
                    self.assertGreater(len(one), 100000)
                    merged_status, merged, err = self.extract(manifest, workers, *options)
                    self.assertEqual(merged, one)
                    # Failed blocks are counted; every message is a worker's
                    # (no notice of parallel's own).
                    self.assertGreaterEqual(merged_status, 1)
                    self.assertTrue(err, "no reports")
                    for message in err.splitlines():
                        self.assertTrue(message.startswith("quenlaris: "), message)
            # A manifest without failures exits 0 both ways.
            merged = self.extract(whole_ok, 4)
            self.assertEqual(merged[:2], self.extract(whole_ok, 0)[:2])
            self.assertEqual(merged[0], 0, merged[2])


class PageInputTest(unittest.TestCase):
    """Pages that are not regular files are read to their end."""

    def test_standard_input_pipe_and_process_substitution(self):
        page = make_page(3)
        cases = [
            (["-"], "- is standard input"),
            (["/dev/stdin"], "/dev/stdin"),
        ]
        for args, why in cases:
            with self.subTest(why=why):
                status, out, err = run("extract", *args, "--url",
                                       "http://e.test/", stdin=page)
                self.assertEqual(status, 0, err)
                self.assertEqual(dones_and_links(out), (["Done"], 3))
                self.assertEqual(jsonl(out)[0]["page"], args[0])
        done = subprocess.run(
            ["bash", "-c", '"$0" extract <(printf "%s" "$1") --url '
             'http://e.test/', BINARY, page.decode()],
            capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(dones_and_links(done.stdout.decode()), (["Done"], 3))

    def test_fifo_with_a_writer_and_without_one(self):
        with tempfile.TemporaryDirectory() as tmp:
            fifo = os.path.join(tmp, "page.fifo")
            os.mkfifo(fifo)
            page = make_page(70000)  # more than a pipe holds at once

            def writer():
                with open(fifo, "wb") as f:
                    f.write(page)
            thread = threading.Thread(target=writer)
            thread.start()
            status, out, err = run("extract", fifo, "--url", "http://e.test/",
                                   timeout=60)
            thread.join()
            self.assertEqual(status, 0, err)
            self.assertEqual(dones_and_links(out), (["Done"], 70000))

            # No writer: the page reads as empty, and the manifest goes on.
            good = os.path.join(tmp, "good.html")
            with open(good, "wb") as f:
                f.write(make_page(2))
            manifest = "%s\thttp://e.test/f\n%s\thttp://e.test/g\n" % (
                fifo, good)
            status, out, err = run("extract", "--manifest", "-", "--jobs", "1",
                                   stdin=manifest.encode(), timeout=30)
            self.assertEqual(status, 0, err)
            self.assertEqual(dones_and_links(out), (["Done", "Done"], 2))

    def test_max_page_size(self):
        with tempfile.TemporaryDirectory() as tmp:
            page = os.path.join(tmp, "p.html")
            with open(page, "wb") as f:
                f.write(make_page(100))
            size = os.path.getsize(page)
            over = [{"page": None, "event": "Error", "ErrorNumber": 6,
                     "ErrorLine": 83,
                     "message": "Value out of range (overflow)"}]
            cases = [
                ([page], str(size), None, 100, "a file of exactly the limit"),
                ([page], str(size - 1), None, None, "a file over the limit"),
                (["-"], str(size), make_page(100), 100,
                 "a pipe of exactly the limit"),
                (["-"], str(size - 1), make_page(100), None,
                 "a pipe over the limit"),
                (["/dev/zero"], "100000", None, None,
                 "an endless device ends at the limit"),
            ]
            for args, limit, stdin, links, why in cases:
                with self.subTest(why=why):
                    status, out, err = run("extract", *args, "--url",
                                           "http://e.test/", "--max-page-size",
                                           limit, stdin=stdin, timeout=60)
                    if links is None:
                        self.assertEqual(status, 1)
                        over[0]["page"] = args[0]
                        self.assertEqual(jsonl(out), over)
                    else:
                        self.assertEqual(status, 0, err)
                        self.assertEqual(dones_and_links(out),
                                         (["Done"], links))


class OutputErrorTest(unittest.TestCase):
    def test_full_disk_fails_every_command_with_a_reason(self):
        manifest = "%s\thttp://e.test/\n" % data("utf8.html")
        cases = [
            ["extract", data("utf8.html"), "--url", "http://e.test/"],
            ["extract", data("utf8.html"), "--url", "http://e.test/",
             "--format", "tsv"],
            ["extract", "--manifest", "-"],
            ["describe"],
            ["decode", "a&lt;b"],
            ["resolve", "http://a/", "b"],
            ["parse-url", "http://a/"],
            ["lookup", "10.0.0.1"],
            ["lookup", "10.0.0.1", "10.0.0.2"],
        ]
        for args in cases:
            with self.subTest(args=args):
                with open("/dev/full", "wb") as full:
                    done = subprocess.run([BINARY, *args], stdout=full,
                                          stderr=subprocess.PIPE,
                                          input=manifest.encode(), timeout=60)
                self.assertEqual(done.returncode, 1)
                lines = done.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], r"^quenlaris: cannot write the "
                                           r"output: .+")

    def test_closed_pipe_ends_with_1_and_no_message(self):
        with tempfile.TemporaryDirectory() as tmp:
            page = os.path.join(tmp, "p.html")
            with open(page, "wb") as f:
                f.write(make_page(50000))
            manifest = "".join("%s\thttp://e.test/%d\n" % (page, i)
                               for i in range(50))
            for args in [["extract", page, "--url", "http://e.test/"],
                         ["extract", "--manifest", "-", "--format", "tsv"]]:
                with self.subTest(args=args):
                    proc = subprocess.Popen([BINARY, *args],
                                            stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE)
                    proc.stdin.write(manifest.encode())
                    proc.stdin.close()
                    self.assertTrue(proc.stdout.readline())
                    proc.stdout.close()
                    self.assertEqual(proc.wait(timeout=120), 1)
                    self.assertEqual(proc.stderr.read(), b"")
                    proc.stderr.close()


class FileNameTest(unittest.TestCase):
    def test_name_that_is_not_utf8(self):
        with tempfile.TemporaryDirectory() as tmp:
            name = os.path.join(tmp.encode(), b"lat\xe9.html")
            with open(name, "wb") as f:
                f.write(make_page(2))
            done = subprocess.run([BINARY, "extract", name, "--url",
                                   "http://e.test/"], capture_output=True,
                                  timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            events = jsonl(done.stdout.decode())
            self.assertEqual(dones_and_links(done.stdout.decode()),
                             (["Done"], 2))
            # The stray byte comes back as the escape of its lone surrogate,
            # so the name can be recovered.
            self.assertEqual(events[0]["page"].encode("utf-8",
                                                      "surrogateescape"), name)
            done = subprocess.run([BINARY, "extract", "--manifest", "-",
                                   "--format", "tsv"], capture_output=True,
                                  input=name + b"\thttp://e.test/\n",
                                  timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout.split(b"\n")[0],
                             name + b"\thttp://e.test/x0.html\t1\t1\t10\t16")


class LookupTest(unittest.TestCase):
    def test_events_and_exit_status(self):
        cases = [
            (["10.0.0.1"], 0,
             [{"name": "10.0.0.1", "event": "Finished",
               "sIPAddress": "10.0.0.1"}], "an address literal needs no DNS"),
            ([""], 1,
             [{"name": "", "event": "DnsError", "ErrorNumber": -21001,
               "ErrorString": "No domain name specified."}], "empty name"),
            (["--deferred", "10.0.0.1", ""], 1,
             [{"name": "10.0.0.1", "event": "Finished",
               "sIPAddress": "10.0.0.1"},
              {"name": "", "event": "DnsError", "ErrorNumber": -21001,
               "ErrorString": "No domain name specified."}],
             "deferred lookups report in order; one failure fails all"),
            (["--key", "k7", "10.0.0.1"], 0,
             [{"name": "10.0.0.1", "event": "Notify", "sIPAddress": "10.0.0.1",
               "Key": "k7"},
              {"name": "10.0.0.1", "event": "Notify", "sIPAddress": "",
               "Key": "k7"}],
             "a keyed lookup notifies twice, address first"),
            (["--key", "k7", ""], 1,
             [{"name": "", "event": "DnsError", "ErrorNumber": -21001,
               "ErrorString": "No domain name specified."},
              {"name": "", "event": "Notify", "sIPAddress": "", "Key": "k7"}],
             "a failed keyed lookup: the error, then the empty notification"),
        ]
        for args, status, expected, why in cases:
            with self.subTest(why=why):
                got_status, out, _ = run("lookup", *args)
                self.assertEqual(got_status, status)
                self.assertEqual(jsonl(out), expected)

    def test_names_file_lines(self):
        # Address literals need no DNS server.
        names = ("10.0.0.1\r\n" + "x" * 5000 + "\n\n# a comment\n"
                 "  10.0.0.2\t\n10.0.0.3")
        done = subprocess.run([BINARY, "lookup", "--file", "-"],
                              input=names.encode(), capture_output=True,
                              timeout=60)
        self.assertEqual(done.returncode, 1, "the long line fails the run")
        lines = jsonl(done.stdout.decode())
        self.assertEqual([(line["name"], line["outcome"], line["sIPAddress"])
                          for line in lines],
                         [("10.0.0.1", "literal", "10.0.0.1"),
                          ("10.0.0.2", "literal", "10.0.0.2"),
                          ("10.0.0.3", "literal", "10.0.0.3")])
        self.assertEqual(done.stderr.decode(),
                         "quenlaris lookup: line 2 is longer than 4096 bytes: "
                         "not a host name, skipped\n")

    def test_progress_counts_the_names_of_a_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            names = os.path.join(tmp, "names.txt")
            with open(names, "w") as f:
                f.write("10.0.0.1\n\n10.0.0.2\n")
            status, out, err = run("lookup", "--file", names, "--progress")
        self.assertEqual(status, 0)
        self.assertEqual(len(out.splitlines()), 2)
        self.assertRegex(err, r"^progress: 2/2 names  \d+ lookups/s  0 failed  "
                              r"elapsed 0:00\n$")


class TextCommandsTest(unittest.TestCase):
    def test_resolve(self):
        base = "http://a/b/c/d;p?q#f"
        status, out, _ = run("resolve", base, "g", "../g", "?y", "", "//g")
        self.assertEqual(status, 0)
        self.assertEqual(out.splitlines(), [
            "http://a/b/c/g", "http://a/b/g", "http://a/b/c/d;p?y",
            "http://a/b/c/d;p?q#f", "http://g"])
        status, out, _ = run("resolve", "--json", "http://a/", 'x"y', "é")
        self.assertEqual(jsonl(out), ['http://a/x"y', "http://a/é"])

    def test_parse_url_fields_in_declaration_order(self):
        status, out, _ = run("parse-url", "http://host/dir/page.htm;p?x=1#top",
                             "")
        self.assertEqual(status, 0)
        lines = out.splitlines()
        self.assertEqual(lines[0],
                         '{"sFragment":"top","sScheme":"http","sNetLoc":"host",'
                         '"sQuery":"x=1","sParams":"p","sPath":"/dir/page.htm"}')
        self.assertEqual(json.loads(lines[1]),
                         dict.fromkeys(["sFragment", "sScheme", "sNetLoc",
                                        "sQuery", "sParams", "sPath"], ""))

    def test_decode(self):
        status, out, _ = run("decode", "a &lt; b", "&eacute;t&eacute;",
                             "&#38;lt;")
        self.assertEqual((status, out), (0, "a < b\nété\n&lt;\n"))
        # A lone surrogate survives as a JSON escape.
        status, out, _ = run("decode", "--json", "&#55296;x", 'say &quot;hi')
        self.assertEqual(status, 0)
        self.assertEqual(out, '"\\ud800x"\n"say \\"hi"\n')

    def test_decode_error_exits_1(self):
        for text, number in [("&#1114112;", 5), ("&#3000000000;", 6)]:
            with self.subTest(text=text):
                status, out, err = run("decode", "ok", text, "never")
                self.assertEqual(status, 1)
                self.assertEqual(out, "ok\n")
                self.assertRegex(err, r"^error %d: .+\n$" % number)


class ServeTest(unittest.TestCase):
    def test_describe_prints_the_type_library(self):
        status, out, _ = run("describe")
        self.assertEqual(status, 0)
        self.assertIn("CExtractLinks", json.dumps(json.loads(out)))

    def test_serve_answers_and_exits_0_at_end_of_input(self):
        requests = [
            {"jsonrpc": "2.0", "id": 1, "method": "create",
             "params": {"class": "CAsyncDnsClient"}},
            {"jsonrpc": "2.0", "id": 2, "method": "shutdown", "params": {}},
        ]
        stdin = "".join(json.dumps(r) + "\n" for r in requests)
        status, out, err = run("serve", stdin=stdin.encode())
        self.assertEqual(status, 0)
        self.assertEqual(err, "")
        answers = jsonl(out)
        self.assertEqual([a["id"] for a in answers], [1, 2])
        self.assertIn("$object", answers[0]["result"])


if __name__ == "__main__":
    BINARY = cli_run.BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=1)
