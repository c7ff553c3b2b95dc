#!/usr/bin/env python3
"""End-to-end tests of the resources of a page (`extract --resources`, the
`Resources` setting over `serve`) and of srcset link types.

Usage: resources_e2e_test.py QUENLARIS_BINARY [unittest arguments...]
"""
import json
import os
import sys
import tempfile
import unittest

import cli_run
from cli_run import jsonl, run


PAGE = b"""<html><head>
<script src="app.js">document.write('<a href="fake.html">')</script>
<style>@import "print.css"; body { background: url('bg.png') }</style>
</head><body style="background:url(s.png)">
<img src="i.png" srcset="i1.png 1x, i,2.png 2x">
<a href="next.html">next</a>
</body>
"""


class ResourcesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.page = os.path.join(self.dir.name, "p.html")
        with open(self.page, "wb") as f:
            f.write(PAGE)

    def tearDown(self):
        self.dir.cleanup()

    def extract(self, *options):
        status, out, err = run("extract", self.page, "--url",
                               "http://example.test/p.html", *options)
        self.assertEqual(status, 0, err)
        return out

    def test_kinds_positions_and_lines(self):
        events = jsonl(self.extract("--resources"))
        links = [e for e in events if e["event"] == "AddLinkToQueue"]
        self.assertEqual(
            [(e["sOrigValue"], e.get("kind")) for e in links],
            [("next.html", None), ("i.png", None), ("app.js", "script"),
             ("print.css", "css"), ("bg.png", "css"),
             ("s.png", "style-attribute"), ("i1.png", "srcset"),
             ("i,2.png", "srcset")])
        for e in links:
            value = e["sOrigValue"].encode()
            self.assertEqual(PAGE[e["nStartPos"] - 1:e["nEndPos"]], value)
            self.assertEqual(e["nLinkLine"],
                             PAGE[:e["nStartPos"]].count(b"\n") + 1)
        self.assertEqual(links[2]["sURL"], "http://example.test/app.js")
        self.assertEqual(events[-1]["event"], "Done")

    def test_without_the_option_nothing_changes(self):
        plain = self.extract()
        self.assertNotIn("kind", plain)
        self.assertNotIn("app.js", plain)
        # The script text stays blanked with the option.
        self.assertNotIn("fake.html", self.extract("--resources"))
        self.assertEqual(plain.count("\n"), 3)

    def test_a_link_type_keeps_what_it_names(self):
        events = jsonl(self.extract("--resources", "--link", "script:src",
                                    "--link", "img:srcset"))
        links = [(e["sOrigValue"], e.get("kind")) for e in events
                 if e["event"] == "AddLinkToQueue"]
        self.assertEqual(links, [("app.js", None), ("i1.png", None),
                                 ("i,2.png", None), ("print.css", "css"),
                                 ("bg.png", "css"), ("s.png", "style-attribute")])

    def test_tsv_has_the_kind_last(self):
        lines = self.extract("--resources", "--format", "tsv").splitlines()
        self.assertEqual(lines[0].split("\t")[1:],
                         ["http://example.test/next.html", "1", "6", "256", "264",
                          ""])
        self.assertEqual(lines[2].split("\t")[-1], "script")
        self.assertTrue(all(len(l.split("\t")) == 7 for l in lines))
        self.assertTrue(all(len(l.split("\t")) == 6
                            for l in self.extract("--format", "tsv").splitlines()))

    def test_srcset_link_type(self):
        # In document order too, the candidates are links of their own.
        for order in ("type", "document"):
            events = jsonl(self.extract("--link", "img:srcset", "--order", order))
            self.assertEqual([e.get("sURL") for e in events],
                             ["http://example.test/i1.png",
                              "http://example.test/i,2.png", None], order)

    def test_with_the_crawler_options(self):
        # Resources go through the same link filter and options as links: a
        # scheme, a duplicate and a value stripped to nothing are reported
        # with their kind; url comes before kind.
        page = (b"<html><head>\n"
                b"<script src=\"app.js\"></script>\n"
                b"<style>p { background: url('Bg.png') } q { background: url(bg.png) }</style>\n"
                b"</head><body style=\"background:url(mailto:x@example.test)\">\n"
                b"<a href=\"next.html\">n</a>\n"
                b"<img src=\"i.png\" srcset=\"i.png 1x, ?only 2x\">\n"
                b"<object data=\"app.js\"></object>\n"
                b"</body>\n")
        with open(self.page, "wb") as f:
            f.write(page)
        options = ("--resources", "--explain", "--normalize", "--unique",
                   "--strip-args")

        def summary(events):
            return [(e["event"][0], e["sOrigValue"], e.get("reason"),
                     e.get("kind"), e.get("url")) for e in events
                    if e["event"] != "Done"]

        base = "http://example.test/"
        by_type = [
            ("A", "next.html", None, None, base + "next.html"),
            ("A", "i.png", None, None, base + "i.png"),
            ("A", "app.js", None, "script", base + "app.js"),
            ("A", "Bg.png", None, "css", base + "Bg.png"),
            ("A", "bg.png", None, "css", base + "bg.png"),
            ("L", "mailto:x@example.test", "mailto", "style-attribute", None),
            ("L", "i.png", "duplicate", "srcset", base + "i.png"),
            ("L", "?only", "empty", "srcset", None),
            ("L", "app.js", "duplicate", "object", base + "app.js"),
        ]
        events = jsonl(self.extract(*options))
        self.assertEqual(summary(events), by_type)
        self.assertEqual(events[-1]["event"], "Done")
        for e in events[:-1]:
            self.assertEqual(page[e["nStartPos"] - 1:e["nEndPos"]],
                             e["sOrigValue"].encode())
        # A queued resource's line: the crawler options' url, then the kind.
        line = self.extract(*options).splitlines()[2]
        self.assertTrue(line.endswith(
            '"sOrigValue":"app.js","url":"http://example.test/app.js",'
            '"kind":"script"}'), line)

        # In document order the resources stand among the links, and the
        # first of two equal links is the one queued.
        by_page = jsonl(self.extract(*options, "--order", "document"))
        self.assertEqual(
            [(e[1], e[2], e[3]) for e in summary(by_page)],
            [("app.js", None, "script"), ("Bg.png", None, "css"),
             ("bg.png", None, "css"),
             ("mailto:x@example.test", "mailto", "style-attribute"),
             ("next.html", None, None), ("i.png", None, None),
             ("i.png", "duplicate", "srcset"), ("?only", "empty", "srcset"),
             ("app.js", "duplicate", "object")])
        starts = [e["nStartPos"] for e in by_page[:-1]]
        self.assertEqual(starts, sorted(starts))

        # tsv: reason, url, rel, then kind.
        lines = [l.split("\t") for l in self.extract(
            *options, "--rel", "--format", "tsv").splitlines()]
        self.assertTrue(all(len(l) == 10 for l in lines), lines)
        self.assertEqual(lines[0][6:], ["", base + "next.html", "", ""])
        self.assertEqual(lines[2][6:], ["", base + "app.js", "", "script"])
        self.assertEqual(lines[6][6:], ["duplicate", base + "i.png", "",
                                        "srcset"])

    def test_serve_setting_event_argument_and_describe(self):
        requests = [
            ("create", {"class": "CExtractLinks"}),
            ("create", {"class": "Collection"}),
            ("set", {"object": {"$object": 1}, "name": "Resources", "value": True}),
            ("get", {"object": {"$object": 1}, "name": "resources"}),
            ("advise", {"object": {"$object": 1}, "mode": "async"}),
            ("call", {"object": {"$object": 1}, "name": "Extract",
                      "args": [self.page, "http://example.test/p.html",
                               {"$object": 2}, False, False, False, 1, 0,
                               "example.test", "example.test", False, False,
                               False]}),
        ]
        stdin = "".join(json.dumps({"jsonrpc": "2.0", "id": i + 1,
                                    "method": m, "params": p}) + "\n"
                        for i, (m, p) in enumerate(requests))
        status, out, err = run("serve", stdin=stdin.encode())
        self.assertEqual(status, 0, err)
        lines = jsonl(out)
        self.assertEqual(lines[3]["result"], True)
        events = [l["params"] for l in lines if l.get("method") == "event"]
        adds = [e["args"] for e in events if e["name"] == "AddLinkToQueue"]
        # Only kind of the optional arguments, after the seven.
        self.assertEqual(list(adds[0])[7:], ["kind"])
        self.assertEqual(adds[0]["kind"], "script")
        self.assertEqual(adds[0]["sOrigValue"], "app.js")
        self.assertEqual(len(adds), 6)

        status, out, _ = run("describe")
        library = json.loads(out)
        extractor = next(c for c in library["classes"]
                         if c["name"] == "CExtractLinks")
        self.assertIn("Resources", [s["name"] for s in extractor["settings"]])
        events = next(i for i in library["interfaces"]
                      if i["name"] == "__CExtractLinks")["events"]
        kind = {"name": "kind", "type": "String", "passing": "byref",
                "optional": True}
        # The kind comes after the crawler options' url, rel and note.
        add = next(e for e in events if e["name"] == "AddLinkToQueue")
        self.assertEqual([p["name"] for p in add["params"][7:]],
                         ["url", "rel", "note", "kind"])
        self.assertEqual(add["params"][10], kind)
        rejected = next(e for e in events if e["name"] == "LinkRejected")
        self.assertEqual(rejected["params"][9], kind)


if __name__ == "__main__":
    cli_run.BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=1)
