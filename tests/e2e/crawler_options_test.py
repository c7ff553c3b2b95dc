#!/usr/bin/env python3
"""End-to-end tests of the crawler options of extract (--explain,
--normalize, --unique, --order, --rel, --skip-nofollow, --site), of the site
command, and of the same options as settings over serve. Each option is checked on a small fixture
page with a table of cases, and each is checked to add or change nothing
beyond what it promises.

Usage: crawler_options_test.py QUENLARIS_BINARY [unittest arguments...]
"""
import json
import os
import sys
import tempfile
import unittest

import cli_run
from cli_run import jsonl, run

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data",
                    "options")
URL = "http://e.test/dir/p.html"
SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                    "examples", "site")


def extract(page, *options, fmt="jsonl"):
    """The events of one fixture page (jsonl: parsed; tsv: split lines)."""
    status, out, err = run("extract", os.path.join(DATA, page), "--url", URL,
                           "--format", fmt, *options)
    assert status == 0, (status, err)
    if fmt == "tsv":
        return [line.split("\t") for line in out.splitlines()]
    return jsonl(out)


def queued(events):
    return [e for e in events if e["event"] == "AddLinkToQueue"]


def rejected(events):
    return [e for e in events if e["event"] == "LinkRejected"]


def by_value(events):
    return {e["sOrigValue"]: e for e in events if "sOrigValue" in e}


class ExplainTest(unittest.TestCase):
    def test_each_rejected_value_has_the_filters_reason(self):
        events = by_value(rejected(extract("explain.html", "--explain",
                                           "--strip-bookmarks")))
        cases = [
            ("mailto:a@e.test", "mailto", None, "mail links are not crawled"),
            ("javascript:go()", "javascript", None, "script links"),
            ("news:comp.lang", "news", None, "news links"),
            ("tel:+1", "scheme", None, "any other scheme"),
            ("data:text/plain,x", "scheme", None, "data: URLs"),
            ("ftp://e.test/f", "ftp", "ftp://e.test/f", "ftp without --include-ftp"),
            ("http://other.test/x", "domain", "http://other.test/x",
             "another site without --spider-ext-domains"),
            ("#top", "empty", None, "nothing left after --strip-bookmarks"),
        ]
        for value, reason, url, why in cases:
            with self.subTest(why=why):
                self.assertIn(value, events)
                self.assertEqual(events[value]["reason"], reason)
                self.assertEqual(events[value].get("sURL"), url)
        self.assertEqual(len(events), len(cases))

    def test_depth_reason(self):
        events = rejected(extract("explain.html", "--explain", "--depth", "0",
                                  "--limit-depth"))
        self.assertEqual(by_value(events)["ok.html"]["reason"], "depth")
        self.assertEqual(by_value(events)["ok.html"]["sURL"],
                         "http://e.test/dir/ok.html")

    def test_rejections_stand_in_their_place_with_positions(self):
        events = extract("explain.html", "--explain")
        # One link type: the events follow the page, Done last.
        values = [e.get("sOrigValue") for e in events]
        with open(os.path.join(DATA, "explain.html"), "rb") as f:
            page = f.read()
        starts = [e["nStartPos"] for e in events[:-1]]
        self.assertEqual(starts, sorted(starts))
        self.assertEqual(values[-1], None)
        self.assertEqual(events[-1]["event"], "Done")
        for e in events[:-1]:
            found = page[e["nStartPos"] - 1:e["nEndPos"]].decode("utf-8")
            self.assertEqual(found, e["sOrigValue"])
            self.assertEqual(page[:e["nStartPos"]].count(b"\n") + 1,
                             e["nLinkLine"])

    def test_off_adds_nothing_and_on_removes_nothing(self):
        plain = extract("explain.html")
        explained = extract("explain.html", "--explain")
        self.assertEqual(rejected(plain), [])
        self.assertEqual(queued(explained), plain[:-1])
        self.assertEqual(explained[-1], plain[-1])


class NormalizeTest(unittest.TestCase):
    def test_url_is_the_normal_form(self):
        events = by_value(queued(extract("normalize.html", "--normalize",
                                         "--spider-ext-domains",
                                         "--ext-depth", "1")))
        idn = "http://xn--bcher-kva.test/a"
        cases = [
            ("http://bücher.test/a", idn, "IDN host in punycode"),
            ("http://BÜCHER.TEST/a", idn, "upper-case IDN host"),
            ("http://XN--BCHER-KVA.TEST/a", idn, "punycode in upper case"),
            ("café.html", "http://e.test/dir/caf%C3%A9.html",
             "non-ASCII as UTF-8, upper-case hex"),
            ("has space.html", "http://e.test/dir/has%20space.html",
             "space in the path"),
            ("/x/./y/../z", "http://e.test/x/z", "dot segments removed"),
            ("HTTP://E.TEST:80/p", "http://e.test/p",
             "scheme and host lower case, default port dropped"),
            ("https://e.test:443", "https://e.test/",
             "https default port dropped, empty path is /"),
            ("http://e.test:8080", "http://e.test:8080/", "other ports kept"),
            ("http://e.test/%7e%2f", "http://e.test/%7E%2F",
             "escapes in upper case"),
            ("?q=a b", "http://e.test/dir/p.html?q=a%20b",
             "space in the query is %20, not +"),
            ("#frag x", "http://e.test/dir/p.html#frag%20x",
             "space in the fragment"),
        ]
        for value, url, why in cases:
            with self.subTest(why=why):
                self.assertEqual(events[value]["url"], url)

    def test_refused_link_keeps_surl_and_gets_a_note_only_with_explain(self):
        plain = by_value(queued(extract("normalize.html",
                                        "--spider-ext-domains",
                                        "--ext-depth", "1")))
        for options in (["--normalize"], ["--normalize", "--explain"]):
            events = by_value(queued(extract("normalize.html",
                                             "--spider-ext-domains",
                                             "--ext-depth", "1", *options)))
            for value in ("http://bad host/", "http://e.test:99999/"):
                with self.subTest(value=value, options=options):
                    self.assertNotIn("url", events[value])
                    self.assertEqual(events[value]["sURL"],
                                     plain[value]["sURL"])
                    if "--explain" in options:
                        self.assertRegex(events[value]["note"],
                                         r"^(url|host): .")
                    else:
                        self.assertNotIn("note", events[value])
            # sURL and everything else is as without the option.
            for value, event in events.items():
                rest = {k: v for k, v in event.items()
                        if k not in ("url", "note")}
                self.assertEqual(rest, plain[value])


class UniqueTest(unittest.TestCase):
    def test_duplicates_per_page(self):
        a = "http://e.test/dir/a.html"
        cases = [
            ([], ["a.html", "a.html", "./a.html", "A.html",
                  "http://E.TEST/dir/a.html", "a.html"], "off: every link"),
            (["--unique"], ["a.html", "A.html", "http://E.TEST/dir/a.html"],
             "by sURL: the host's case differs"),
            (["--unique", "--normalize"], ["a.html", "A.html"],
             "by url: the host's case does not count, the path's does"),
        ]
        for options, expected, why in cases:
            with self.subTest(why=why):
                events = extract("unique.html", "--explain", *options)
                self.assertEqual([e["sOrigValue"] for e in queued(events)],
                                 expected)
                duplicates = [e for e in rejected(events)
                              if e["reason"] == "duplicate"]
                self.assertEqual(len(duplicates), 6 - len(expected))
                for e in duplicates:
                    self.assertIn(e["sURL"].lower(), (a.lower(),))

    def test_each_page_of_a_manifest_starts_afresh(self):
        with tempfile.NamedTemporaryFile("w", suffix=".tsv") as manifest:
            page = os.path.join(DATA, "unique.html")
            manifest.write("%s\t%s\n%s\t%s\n" % (page, URL, page, URL))
            manifest.flush()
            for jobs in ("1", "2"):
                status, out, _ = run("extract", "--manifest", manifest.name,
                                     "--unique", "--jobs", jobs)
                self.assertEqual(status, 0)
                links = [json.loads(l) for l in out.splitlines()]
                self.assertEqual(len(queued(links)), 6)


class OrderTest(unittest.TestCase):
    def test_document_order(self):
        cases = [
            ([], ["later.html", "3.html", "5.html", "4.html", "2.png",
                  "6.png", "1.css"], "grouped by link type"),
            (["--order", "type"], ["later.html", "3.html", "5.html", "4.html",
                                   "2.png", "6.png", "1.css"], "the default"),
            (["--order", "document"], ["later.html", "1.css", "2.png",
                                       "3.html", "4.html", "5.html", "6.png"],
             "page order, the refresh target first"),
        ]
        for options, expected, why in cases:
            with self.subTest(why=why):
                events = extract("order.html", *options)
                self.assertEqual([e["sOrigValue"] for e in events[:-1]],
                                 expected)
                self.assertEqual(events[-1]["event"], "Done")

    def test_same_events_in_another_order(self):
        for page in ("order.html", "rel.html", "explain.html"):
            with self.subTest(page=page):
                plain = extract(page, "--explain")
                ordered = extract(page, "--explain", "--order", "document")
                key = lambda e: json.dumps(e, sort_keys=True)
                self.assertEqual(sorted(map(key, plain)),
                                 sorted(map(key, ordered)))

    def test_bad_order_is_a_usage_error(self):
        status, _, err = run("extract", "p", "--url", URL, "--order", "page")
        self.assertEqual(status, 2)
        self.assertIn("--help", err)


class RelTest(unittest.TestCase):
    def test_rel_and_nofollow(self):
        cases = [
            ("n1.html", "nofollow", True, "nofollow"),
            ("n2.html", "noopener NOFOLLOW", True, "one word of several, any case"),
            ("n3.html", "nofollowing", False, "a longer word is not nofollow"),
            ("plain.html", "", False, "an empty rel after the link"),
            ("t.html", "author", False, "single quotes, '>' in a quoted value"),
            ("p.html", None, False, "no rel attribute"),
            ("s.css", "stylesheet", False, "unquoted, on link"),
        ]
        events = by_value(extract("rel.html", "--rel", "--skip-nofollow",
                                  "--explain"))
        for value, rel, dropped, why in cases:
            with self.subTest(why=why):
                event = events[value]
                self.assertEqual(event.get("rel"), rel)
                self.assertEqual(event["event"],
                                 "LinkRejected" if dropped else "AddLinkToQueue")
                if dropped:
                    self.assertEqual(event["reason"], "nofollow")

    def test_skip_nofollow_alone_drops_without_reporting_rel(self):
        events = extract("rel.html", "--skip-nofollow")
        values = [e.get("sOrigValue") for e in events]
        self.assertNotIn("n1.html", values)
        self.assertNotIn("n2.html", values)
        self.assertIn("n3.html", values)
        self.assertFalse(any("rel" in e or "robots" in e for e in events))

    def test_robots_on_done(self):
        cases = [
            ("rel.html", "noindex,none", "two tags, any case, no repeats"),
            ("order.html", None, "a page without a robots meta tag"),
        ]
        for page, robots, why in cases:
            with self.subTest(why=why):
                done = extract(page, "--rel")[-1]
                self.assertEqual(done["event"], "Done")
                self.assertEqual(done.get("robots"), robots)
                self.assertNotIn("robots", extract(page)[-1])


class TsvTest(unittest.TestCase):
    def test_extra_columns_at_the_end_in_order(self):
        lines = extract("rel.html", "--explain", "--normalize", "--rel",
                        "--skip-nofollow", fmt="tsv")
        page = os.path.join(DATA, "rel.html")
        rows = {line[1]: line for line in lines}
        self.assertTrue(all(len(line) == 9 for line in lines), lines)
        self.assertEqual(rows["http://e.test/dir/s.css"],
                         [page, "http://e.test/dir/s.css", "1", "4", "122",
                          "126", "", "http://e.test/dir/s.css", "stylesheet"])
        dropped = rows["http://e.test/dir/n1.html"]
        self.assertEqual(dropped[2], "")  # not queued: no depth
        self.assertEqual(dropped[6:], ["nofollow", "", "nofollow"])
        plain = extract("rel.html", fmt="tsv")
        self.assertTrue(all(len(line) == 6 for line in plain))


class ServeOptionsTest(unittest.TestCase):
    def test_settings_events_and_description(self):
        page = os.path.join(DATA, "explain.html")
        requests = [
            ("create", {"class": "CExtractLinks"}),
            ("create", {"class": "Collection"}),
            ("create", {"class": "LinkTypes"}),
            ("set", {"object": {"$object": 3}, "name": "sTag", "value": "a"}),
            ("set", {"object": {"$object": 3}, "name": "sAttribute",
                     "value": "href"}),
            ("call", {"object": {"$object": 2}, "name": "Add",
                      "args": [{"$object": 3}]}),
            ("set", {"object": {"$object": 1}, "name": "Explain",
                     "value": True}),
            ("set", {"object": {"$object": 1}, "name": "Normalize",
                     "value": True}),
            ("get", {"object": {"$object": 1}, "name": "Explain"}),
            ("get", {"object": {"$object": 1}, "name": "Unique"}),
            ("advise", {"object": {"$object": 1}, "mode": "async"}),
            ("call", {"object": {"$object": 1}, "name": "Extract",
                      "args": [page, URL, {"$object": 2}, False, False, False,
                               1, 0, "e.test", "e.test", False, False,
                               False]}),
            ("describe", {}),
            ("shutdown", {}),
        ]
        stdin = "".join(json.dumps({"jsonrpc": "2.0", "id": i + 1,
                                    "method": m, "params": p}) + "\n"
                        for i, (m, p) in enumerate(requests))
        status, out, err = run("serve", stdin=stdin.encode())
        self.assertEqual((status, err), (0, ""))
        messages = jsonl(out)
        answers = {m["id"]: m for m in messages if "id" in m}
        self.assertTrue(all("result" in a for a in answers.values()), answers)
        self.assertEqual(answers[9]["result"], True)
        self.assertEqual(answers[10]["result"], False)
        events = [m["params"] for m in messages if m.get("method") == "event"]
        names = [e["name"] for e in events]
        self.assertEqual(names[0], "AddLinkToQueue")
        self.assertEqual(names[-1], "Done")
        self.assertEqual(names.count("LinkRejected"), 7)
        self.assertEqual(events[0]["args"]["url"], "http://e.test/dir/ok.html")
        self.assertNotIn("rel", events[0]["args"])
        mail = events[1]["args"]
        self.assertEqual(mail["reason"], "mailto")
        self.assertEqual(set(mail), {"reason", "sOrigValue", "nLinkLine",
                                     "nStartPos", "nEndPos"})
        self.assertEqual(set(events[-1]["args"]), {"Links", "IsUnix"})
        library = json.dumps(answers[13]["result"])
        for name in ("LinkRejected", "Explain", "Normalize", "Unique",
                     "DocumentOrder", "ReportRel", "SkipNofollow"):
            self.assertIn('"%s"' % name, library)


class SiteRuleTest(unittest.TestCase):
    """The shop of the sample site is on a sub-domain, shop.example.test."""
    SHOP = os.path.join(SITE, "shop", "index.html")
    SHOP_URL = "http://shop.example.test/index.html"

    def shop(self, *options, fmt="jsonl"):
        status, out, err = run("extract", self.SHOP, "--url", self.SHOP_URL,
                               "--format", fmt, *options)
        self.assertEqual((status, err), (0, ""))
        if fmt == "tsv":
            return [line.split("\t") for line in out.splitlines()]
        return jsonl(out)

    def test_links_each_rule_keeps(self):
        own = ["http://shop.example.test/bread.html",
               "http://shop.example.test/cakes/"]
        bakery = ["http://www.example.test/about.html",
                  "http://example.test:80/news/",
                  "https://static.example.test/catalogue.pdf"]
        others = ["http://www.example.test:8080/orders/",
                  "https://bakery.github.io/recipes/",
                  "http://mill.example.co.uk/"]
        cases = [
            ([], own, "host", "the host rule by default"),
            (["--site", "host"], own, "host", "the host rule by name"),
            (["--site", "registrable"], own + bakery, "site",
             "the bakery's domain, any sub-domain, the default port"),
            (["--site", "registrable-private"], own + bakery, "site",
             "the private section changes nothing for example.test"),
        ]
        for options, kept, rule, why in cases:
            with self.subTest(why=why):
                events = self.shop("--explain", *options)
                self.assertEqual([e["sURL"] for e in queued(events)], kept)
                refused = rejected(events)
                self.assertEqual([e["sURL"] for e in refused],
                                 [u for u in bakery + others if u not in kept])
                for e in refused:
                    self.assertEqual((e["reason"], e["rule"]), ("domain", rule))

    def test_starting_site_and_depth_follow_the_site(self):
        options = ["--depth", "2", "--initial-domain", "www.example.test"]
        # Under the host rule the shop is off the starting site: every link
        # costs a level, wherever it points.
        host = queued(self.shop(*options))
        self.assertEqual({e["nDepth"] for e in host}, {1})
        self.assertEqual(len(host), 8)
        # Under the registrable rule it is on it: the site's links keep the
        # depth, the others are dropped or go to --ext-depth.
        site = queued(self.shop(*options, "--site", "registrable",
                                "--spider-ext-domains", "--ext-depth", "5"))
        self.assertEqual([e["nDepth"] for e in site], [2] * 5 + [5] * 3)

    def test_private_section_separates_users_of_a_shared_domain(self):
        status, out, err = run(
            "extract", self.SHOP, "--url", "https://bakery.github.io/shop/",
            "--site", "registrable-private", "--explain")
        self.assertEqual((status, err), (0, ""))
        events = jsonl(out)
        self.assertIn("https://bakery.github.io/recipes/",
                      [e["sURL"] for e in queued(events)])
        status, out, err = run(
            "extract", self.SHOP, "--url", "https://alice.github.io/shop/",
            "--site", "registrable-private")
        self.assertNotIn("https://bakery.github.io/recipes/", out)
        status, out, err = run(
            "extract", self.SHOP, "--url", "https://alice.github.io/shop/",
            "--site", "registrable")
        self.assertIn("https://bakery.github.io/recipes/", out)

    def test_manifest_jobs_and_tsv_agree_with_single_pages(self):
        manifest = "".join("%s\t%s\n" % (self.SHOP, url) for url in
                           [self.SHOP_URL, "http://www.example.test/shop/",
                            "http://bakery.github.io/"] * 3)
        singles = ""
        for line in manifest.splitlines()[:3]:
            page, url = line.split("\t")
            singles += run("extract", page, "--url", url, "--site",
                           "registrable", "--format", "tsv")[1]
        status, out, err = run("extract", "--manifest", "-", "--jobs", "3",
                               "--site", "registrable", "--format", "tsv",
                               stdin=manifest.encode())
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, singles * 3)

    def test_host_rule_output_is_unchanged(self):
        manifest = os.path.join(SITE, "manifest.tsv")
        plain = run("extract", "--manifest", manifest)
        named = run("extract", "--manifest", manifest, "--site", "host")
        self.assertEqual(plain, named)

    def test_bad_rule_is_a_usage_error(self):
        status, out, err = run("extract", self.SHOP, "--url", self.SHOP_URL,
                               "--site", "domain")
        self.assertEqual((status, out), (2, ""))
        self.assertIn("--site", err)

    def test_site_command(self):
        cases = [
            ("www.example.co.uk", "example.co.uk", "example.co.uk",
             "an ICANN suffix of two labels"),
            ("alice.github.io", "github.io", "alice.github.io",
             "a private suffix"),
            ("WWW.City.Kawasaki.JP.", "city.kawasaki.jp", "city.kawasaki.jp",
             "an exception to a wildcard, upper case, trailing dot"),
            ("bücher.example.de", "example.de", "example.de", "an IDN label"),
            ("www.example.test:80", "example.test", "example.test",
             "a bare host is read with http's default port"),
            ("https://www.example.test:443/x", "example.test", "example.test",
             "a URL's own scheme decides the default port"),
            ("www.example.test:8080", "example.test:8080", "example.test:8080",
             "another port stays"),
            ("10.1.2.3", "10.1.2.3", "10.1.2.3", "an IPv4 address"),
            ("[::1]", "[::1]", "[::1]", "an IPv6 address"),
            ("localhost", "localhost", "localhost", "a single label"),
            ("co.uk", "co.uk", "co.uk", "a public suffix"),
        ]
        status, out, err = run("site", *[c[0] for c in cases])
        self.assertEqual((status, err), (0, ""))
        lines = jsonl(out)
        self.assertEqual(len(lines), len(cases))
        for line, (host, icann, both, why) in zip(lines, cases):
            with self.subTest(why=why):
                self.assertEqual(line, {"host": host, "registrable": icann,
                                        "registrable-private": both})
        self.assertEqual(run("site")[0], 2)

    def test_serve_setting(self):
        requests = [
            ("create", {"class": "CExtractLinks"}),
            ("get", {"object": {"$object": 1}, "name": "SiteRule"}),
            ("set", {"object": {"$object": 1}, "name": "SiteRule",
                     "value": "registrable-private"}),
            ("get", {"object": {"$object": 1}, "name": "SiteRule"}),
            ("set", {"object": {"$object": 1}, "name": "SiteRule",
                     "value": "subdomains"}),
            ("get", {"object": {"$object": 1}, "name": "SiteRule"}),
            ("describe", {}),
        ]
        stdin = "".join(json.dumps({"jsonrpc": "2.0", "id": i + 1,
                                    "method": m, "params": p}) + "\n"
                        for i, (m, p) in enumerate(requests))
        status, out, err = run("serve", stdin=stdin.encode())
        self.assertEqual((status, err), (0, ""))
        answers = {m["id"]: m for m in map(json.loads, out.splitlines())}
        self.assertEqual(answers[2]["result"], "host")
        self.assertEqual(answers[4]["result"], "registrable-private")
        self.assertEqual(answers[5]["error"]["code"], -32000)
        self.assertEqual(answers[5]["error"]["data"], {"number": 5})
        self.assertEqual(answers[6]["result"], "registrable-private")
        extractor = [c for c in answers[7]["result"]["classes"]
                     if c["name"] == "CExtractLinks"][0]
        self.assertIn("SiteRule", [s["name"] for s in extractor["settings"]])


if __name__ == "__main__":
    cli_run.BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=1)
