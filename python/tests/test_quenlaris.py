"""Tests of the quenlaris package over the built C library.

Environment: QUENLARIS_LIBRARY (the library to load), QUENLARIS_CLI (the
quenlaris command, the reference the links are compared with),
QUENLARIS_SOURCE_DIR (the repository), QUENLARIS_CORPUS (optional: a folder
of saved pages with a manifest.tsv).
"""
import gc
import json
import os
import pathlib
import subprocess
import tempfile
import threading
import unittest

import quenlaris

SOURCE = pathlib.Path(os.environ.get(
    "QUENLARIS_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
SITE = SOURCE / "examples" / "site"
INDEX_URL = "http://www.example.test/index.html"
CLI_LINKS = [("a", "href"), ("area", "href"), ("frame", "src"),
             ("iframe", "src"), ("img", "src"), ("link", "href")]


def cli_links(manifest, folder, *options):
    """Per page file, the links the command reports, as Link objects (the
    pages of the manifest are relative to `folder`)."""
    done = subprocess.run(
        [os.environ["QUENLARIS_CLI"], "extract", "--manifest", str(manifest),
         "--jobs", "2", *options],
        cwd=folder, stdout=subprocess.PIPE, check=False, timeout=300)
    pages = {}
    for line in done.stdout.decode("utf-8").splitlines():
        event = json.loads(line)
        links = pages.setdefault(event["page"], [])
        if event["event"] not in ("AddLinkToQueue", "LinkRejected"):
            continue
        links.append(quenlaris.Link(
            event.get("sURL") or None, event.get("nDepth", 0),
            event["nLinkLine"], event["nStartPos"], event["nEndPos"],
            event["sOrigValue"], kind=event.get("kind") or None,
            rel=event.get("rel") or None, reason=event.get("reason"),
            normalized=event.get("url") or None,
            note=event.get("note") or None, rule=event.get("rule") or None))
    return pages


def manifest_rows(manifest):
    with open(manifest, encoding="utf-8") as f:
        rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    if rows and rows[0][:2] == ["file", "url"]:
        rows = rows[1:]
    return [(row[0], row[1]) for row in rows]


class SameAsCommandTest(unittest.TestCase):
    """The package gives exactly the command's links, every field."""

    def check(self, manifest, folder, options, cli_options):
        expected = cli_links(manifest, folder, *cli_options)
        self.assertTrue(any(expected.values()))
        extractor = quenlaris.Extractor(links=CLI_LINKS, **options)
        for file, url in manifest_rows(manifest):
            with self.subTest(page=file):
                path = pathlib.Path(folder) / file
                try:
                    got = extractor.extract(path.read_bytes(), url)
                except quenlaris.ExtractError as error:
                    got = error.links
                self.assertEqual(got, expected.get(file, []))

    def test_sample_site_with_every_crawler_option(self):
        self.check(SITE / "manifest.tsv", SOURCE,
                   dict(explain=True, normalize=True, rel=True, resources=True,
                        spider_ext_domains=True, include_ftp=True),
                   ["--explain", "--normalize", "--rel", "--resources",
                    "--spider-ext-domains", "--include-ftp"])

    def test_corpus(self):
        corpus = os.environ.get("QUENLARIS_CORPUS")
        if not corpus or not os.path.isfile(os.path.join(corpus, "manifest.tsv")):
            self.skipTest("no corpus of saved pages")
        self.check(os.path.join(corpus, "manifest.tsv"), corpus,
                   dict(explain=True, normalize=True, rel=True,
                        resources=True, charset="auto"),
                   ["--explain", "--normalize", "--rel", "--resources",
                    "--charset", "auto"])


class PageInputTest(unittest.TestCase):
    def test_every_form_of_a_page_gives_the_same_links(self):
        path = SITE / "index.html"
        data = path.read_bytes()
        expected = quenlaris.extract(data, INDEX_URL)
        self.assertEqual([link.url for link in expected[:2]], [
            "http://www.example.test/about.html",
            "http://www.example.test/news/"])
        for page in [bytearray(data), memoryview(data), str(path), path,
                     os.fsencode(str(path)).decode("utf-8")]:
            with self.subTest(page=type(page).__name__):
                self.assertEqual(quenlaris.extract(page, INDEX_URL), expected)

    def test_empty_page_has_no_links(self):
        self.assertEqual(quenlaris.extract(b"", INDEX_URL), [])

    def test_a_value_holding_a_nul_keeps_it_and_its_neighbours(self):
        # The links' strings come back as one NUL-separated block; a NUL of
        # the page's own must not shift the links after it.
        links = quenlaris.extract(
            b'<a href="c\x00d.html" rel=x>n</a><a href="e.html">', INDEX_URL,
            explain=True, rel=True, normalize=True)
        self.assertEqual([l.original for l in links], ["c\x00d.html", "e.html"])
        self.assertEqual(links[1].url, "http://www.example.test/e.html")
        self.assertEqual(links[0].rel, "x")
        self.assertIsNone(links[1].rel)

    def test_a_page_error_carries_number_step_text(self):
        with self.assertRaises(quenlaris.ExtractError) as caught:
            quenlaris.extract(str(SITE / "no-such-page.html"), INDEX_URL)
        error = caught.exception
        self.assertEqual((error.number, error.step, error.links), (53, 82, []))
        self.assertTrue(error.text)

    def test_bad_pages_and_urls_are_refused(self):
        cases = [
            (object(), INDEX_URL, TypeError),
            (memoryview(b"<a href=x><a href=y>")[::2], INDEX_URL, TypeError),
            (b"<a href=x>", "relative/url", ValueError),
            (b"<a href=x>", "mailto:a@example.test", ValueError),
            (b"<a href=x>", b"http://www.example.test/", TypeError),
            (b"<a href=x>", "http://www.example.test/\0x", ValueError),
            ("a\0b.html", INDEX_URL, ValueError),
            ("", INDEX_URL, ValueError),
        ]
        for page, url, error in cases:
            with self.subTest(page=page, url=url):
                with self.assertRaises(error):
                    quenlaris.extract(page, url)

    def test_fields_the_options_do_not_give_are_none(self):
        page = b'<a href="x" rel="nofollow">x</a><a href="mailto:a@b.test">m</a>'
        plain = quenlaris.extract(page, "http://a.test/", explain=True)
        self.assertEqual(len(plain), 2)
        self.assertEqual(
            [(l.rel, l.kind, l.normalized, l.reason) for l in plain],
            [(None, None, None, None), (None, None, None, "mailto")])
        self.assertIsNone(plain[1].url)
        self.assertTrue(plain[1].rejected)
        rich = quenlaris.extract(page, "http://a.test/", rel=True,
                                 normalize=True)
        self.assertEqual([(l.url, l.rel, l.normalized) for l in rich],
                         [("http://a.test/x", "nofollow", "http://a.test/x")])

    def test_windows_1252_values_come_back_as_text(self):
        converted = quenlaris.extract(b'<a href="caf\xe9.html">',
                                      "http://a.test/", links=[("a", "href")],
                                      charset="windows-1252")
        self.assertEqual(converted[0].original, "caf\u00e9.html")

    def test_transport_charset_decides_with_auto(self):
        page = '<a href="caf\u00e9.html">'.encode("cp1252")
        links = quenlaris.extract(page, "http://a.test/", charset="auto",
                                  transport_charset="windows-1252")
        self.assertEqual(links[0].original, "caf\u00e9.html")


class OptionsTest(unittest.TestCase):
    def test_bad_options_are_refused_with_a_message(self):
        cases = [
            (dict(links=[("", "href")]), ValueError, r"link_types\[0\]"),
            (dict(links=[("a",)]), TypeError, "pair"),
            (dict(links="a:href"), TypeError, "pairs"),
            (dict(links=[("a", 1)]), TypeError, "link attribute"),
            (dict(depth="1"), TypeError, "depth"),
            (dict(depth=2**31), ValueError, "depth"),
            (dict(domain=""), ValueError, "domain"),
            (dict(site="planet"), ValueError, "site"),
            (dict(charset="koi8-r"), ValueError, "charset"),
            (dict(explain=1), TypeError, "explain"),
            (dict(no_such_option=True), TypeError, "no_such_option"),
        ]
        for options, error, words in cases:
            with self.subTest(options=options):
                with self.assertRaisesRegex(error, words):
                    quenlaris.Extractor(**options)
                with self.assertRaisesRegex(error, words):
                    quenlaris.extract(b"", INDEX_URL, **options)

    def test_options_change_the_links(self):
        page = (b'<a href="/a#x">a</a><img src="i.png"><a href="/a#x">again</a>'
                b'<link rel="stylesheet" href="s.css">')
        url = "http://a.test/p/q.html"
        cases = [
            (dict(), ["http://a.test/a#x", "http://a.test/a#x",
                      "http://a.test/p/i.png"]),
            (dict(document_order=True), ["http://a.test/a#x",
                                         "http://a.test/p/i.png",
                                         "http://a.test/a#x"]),
            (dict(unique=True), ["http://a.test/a#x", "http://a.test/p/i.png"]),
            (dict(strip_bookmarks=True), ["http://a.test/a", "http://a.test/a",
                                          "http://a.test/p/i.png"]),
            (dict(links=[("link", "href")]), ["http://a.test/p/s.css"]),
            (dict(links=[]), []),
        ]
        for options, urls in cases:
            with self.subTest(options=options):
                self.assertEqual(
                    [l.url for l in quenlaris.extract(page, url, **options)],
                    urls)

    def test_equal_options_share_one_extractor_per_thread(self):
        quenlaris.extract(b"", INDEX_URL, links=[("a", "href")], depth=2)
        quenlaris.extract(b"", INDEX_URL, depth=2, links=(("a", "href"),))
        cache = quenlaris._tls.extractors
        keys = [k for k in cache if dict((n, v) for n, _, v in k).get("depth") == 2]
        self.assertEqual(len(keys), 1)


class ThreadsTest(unittest.TestCase):
    def pages(self):
        return [(p.read_bytes(), "http://www.example.test/%s" % p.relative_to(SITE))
                for p in sorted(SITE.rglob("*.html"))]

    def test_threads_sharing_an_extractor_get_one_threads_links(self):
        pages = self.pages() * 20
        extractor = quenlaris.Extractor(explain=True, normalize=True)
        expected = [extractor.extract(page, url) for page, url in pages]
        results = {}

        def work(name, use_module):
            if use_module:
                results[name] = [quenlaris.extract(page, url, explain=True,
                                                   normalize=True)
                                 for page, url in pages]
            else:
                results[name] = [extractor.extract(page, url)
                                 for page, url in pages]

        threads = [threading.Thread(target=work, args=(i, i % 2 == 1))
                   for i in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
            self.assertFalse(thread.is_alive())
        self.assertEqual(sorted(results), [0, 1, 2, 3])
        for name, got in results.items():
            with self.subTest(thread=name):
                self.assertEqual(got, expected)

    def test_natives_dropped_elsewhere_are_freed_on_their_thread(self):
        # An extractor used on a worker thread and dropped by the main
        # thread: the worker's native goes to the worker's list and is
        # freed on its next call, not on the wrong thread.
        extractor = quenlaris.Extractor()
        go_on = threading.Event()
        dropped = threading.Event()
        seen = {}

        def work():
            extractor.extract(b"<a href=x>", INDEX_URL)
            seen["state"] = quenlaris._tls.state
            go_on.set()
            dropped.wait(60)
            seen["before"] = len(quenlaris._tls.state.dropped)
            quenlaris.extract(b"", INDEX_URL)
            seen["after"] = len(quenlaris._tls.state.dropped)

        thread = threading.Thread(target=work)
        thread.start()
        go_on.wait(60)
        del extractor
        gc.collect()
        dropped.set()
        thread.join(60)
        self.assertEqual((seen["before"], seen["after"]), (1, 0))


class ResolveTest(unittest.TestCase):
    def test_names_give_addresses_or_errors_in_order(self):
        results = quenlaris.resolve(["127.0.0.1", "localhost",
                                     "name.invalid"])
        self.assertEqual([r.name for r in results],
                         ["127.0.0.1", "localhost", "name.invalid"])
        self.assertEqual(tuple(results[0]), ("127.0.0.1", "127.0.0.1", 0, ""))
        self.assertEqual(results[1].address, "127.0.0.1")
        self.assertIsNone(results[2].address)
        self.assertNotEqual(results[2].error_number, 0)
        self.assertTrue(results[2].error_text)

    def test_a_server_that_does_not_answer_fails_each_name_in_time(self):
        # Port 9 of the loopback discards (or refuses) every query: each
        # name fails with its own error; an address literal needs no query.
        results = quenlaris.resolve(["www.example.test", "10.0.0.1",
                                     "mail.example.test"],
                                    servers=["127.0.0.1:9"], timeout=0.2,
                                    tries=1, concurrency=2)
        self.assertEqual([r.address for r in results], [None, "10.0.0.1", None])
        self.assertTrue(all(r.error_number and r.error_text
                            for r in (results[0], results[2])))

    def test_bad_options_are_refused(self):
        for options in [dict(concurrency=0), dict(concurrency=10**6),
                        dict(timeout=0), dict(tries=0),
                        dict(servers=["not an address"])]:
            with self.subTest(options=options):
                with self.assertRaises(ValueError):
                    quenlaris.resolve(["localhost"], **options)

    def test_bad_names_are_refused(self):
        self.assertEqual(quenlaris.resolve([]), [])
        with self.assertRaises(ValueError):
            quenlaris.resolve(["a\0b"])
        with self.assertRaises(TypeError):
            quenlaris.resolve([b"localhost"])


class DocsExamplesTest(unittest.TestCase):
    def test_python_examples_of_the_docs_run(self):
        # Each Python block of the README and docs/python.md that uses the
        # package alone, run from the repository's root.
        for doc in ["README.md", "docs/python.md"]:
            text = (SOURCE / doc).read_text(encoding="utf-8")
            blocks = [b.split("```")[0] for b in text.split("```python\n")[1:]]
            blocks = [b for b in blocks if b.startswith("import quenlaris")]
            self.assertTrue(blocks, doc)
            for block in blocks:
                with self.subTest(doc=doc, block=block.splitlines()[0]):
                    done = subprocess.run(
                        [os.sys.executable, "-c", block], cwd=SOURCE,
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                        timeout=60)
                    output = done.stdout.decode("utf-8", "replace")
                    self.assertEqual(done.returncode, 0, output)
                    self.assertIn("http://www.example.test/about.html", output)


class LoaderTest(unittest.TestCase):
    def test_a_missing_library_is_a_clear_import_error(self):
        env = dict(os.environ, QUENLARIS_LIBRARY="/nonexistent/libquenlaris.so.0.1",
                   PKG_CONFIG_PATH="/nonexistent", LD_LIBRARY_PATH="")
        with tempfile.TemporaryDirectory() as empty:
            env["PKG_CONFIG_LIBDIR"] = empty
            done = subprocess.run(
                [os.sys.executable, "-c", "import quenlaris"], env=env,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        if done.returncode == 0:
            self.skipTest("a quenlaris library is installed system-wide")
        self.assertIn(b"QUENLARIS_LIBRARY", done.stderr)
        self.assertIn(b"/nonexistent/libquenlaris.so.0.1", done.stderr)


if __name__ == "__main__":
    unittest.main()
