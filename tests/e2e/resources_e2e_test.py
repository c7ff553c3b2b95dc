#!/usr/bin/env python3
"""End-to-end tests of the resources of a page (`extract --resources`, the
`Resources` setting over `serve`) and of srcset link types.

Usage: resources_e2e_test.py QUENLARIS_BINARY [unittest arguments...]
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

BINARY = None

PAGE = b"""<html><head>
<script src="app.js">document.write('<a href="fake.html">')</script>
<style>@import "print.css"; body { background: url('bg.png') }</style>
</head><body style="background:url(s.png)">
<img src="i.png" srcset="i1.png 1x, i,2.png 2x">
<a href="next.html">next</a>
</body>
"""


def run(*args, stdin=None):
    done = subprocess.run([BINARY, *args], input=stdin, capture_output=True,
                          timeout=120)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def jsonl(text):
    return [json.loads(line) for line in text.splitlines()]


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
        events = jsonl(self.extract("--link", "img:srcset"))
        self.assertEqual([e.get("sURL") for e in events],
                         ["http://example.test/i1.png",
                          "http://example.test/i,2.png", None])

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
        add = next(e for e in events if e["name"] == "AddLinkToQueue")
        self.assertEqual(add["params"][-1],
                         {"name": "kind", "type": "String", "passing": "byref",
                          "optional": True})


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=1)
