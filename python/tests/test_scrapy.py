"""Tests of quenlaris.scrapy.LinkExtractor against Scrapy's own extractor:
on small pages, argument by argument, and in a real crawl of the sample
site.

Environment: as test_quenlaris.py (QUENLARIS_LIBRARY, QUENLARIS_SOURCE_DIR).
"""
import json
import os
import pathlib
import subprocess
import sys
import unittest

from scrapy.http import HtmlResponse
from scrapy.linkextractors import LinkExtractor as ScrapyLinkExtractor

from quenlaris.scrapy import LinkExtractor

SOURCE = pathlib.Path(os.environ.get(
    "QUENLARIS_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
HERE = pathlib.Path(__file__).resolve().parent

PAGE = """<html><head><base href="http://www.example.test/shop/">
<link rel="stylesheet" href="site.css"></head><body>
<a href="bread.html">bread</a>
<a href="bread.html#top">bread again</a>
<a href="bread.html">bread once more</a>
<a href="cakes.html" rel="nofollow noopener">cakes</a>
<a href="/price list.pdf">prices</a>
<a href="photo.JPG">photo</a>
<a href="files/all.tar.gz">archive</a>
<a href="http://mill.example.org/flour.html?b=2&amp;a=1">mill</a>
<a href="http://sub.mill.example.org/">sub</a>
<a href="mailto:shop@example.test">mail</a>
<a href="javascript:void(0)">js</a>
<area href="map.html">
<img src="image.png">
<a href="caf\u00e9.html?q=\u00e9">caf\u00e9</a>
<!-- <a href="commented.html"> -->
<script>document.write('<a href="scripted.html">')</script>
</body></html>"""


def response(text=PAGE, encoding="utf-8", url="http://www.example.test/shop/index.html"):
    return HtmlResponse(url=url, body=text.encode(encoding), encoding=encoding)


def view(links):
    return [(link.url, link.nofollow) for link in links]


class SameAsScrapyTest(unittest.TestCase):
    def test_arguments_select_the_same_links(self):
        cases = [
            {},
            dict(unique=False),
            dict(canonicalize=True),
            dict(canonicalize=True, unique=False),
            dict(allow_domains=["mill.example.org"]),
            dict(deny_domains=["example.org"]),
            dict(allow=[r"bread"], deny=[r"#"]),
            dict(deny_extensions=[]),
            dict(deny_extensions=["html"]),
            dict(deny_extensions=["tar.gz", "JPG"]),
            dict(tags=["img", "link"], attrs=["src", "href"], deny_extensions=[]),
            dict(tags="area"),
            dict(process_value=lambda url: None if "cakes" in url else url),
        ]
        for arguments in cases:
            with self.subTest(arguments=arguments):
                ours = view(LinkExtractor(**arguments).extract_links(response()))
                theirs = view(ScrapyLinkExtractor(**arguments).extract_links(
                    response()))
                self.assertTrue(theirs or arguments.get("deny_extensions") == ["html"])
                self.assertEqual(ours, theirs)

    def test_the_page_encoding_is_the_responses(self):
        for encoding in ["utf-8", "cp1252", "iso-8859-1"]:
            with self.subTest(encoding=encoding):
                page = response(PAGE, encoding)
                self.assertEqual(view(LinkExtractor().extract_links(page)),
                                 view(ScrapyLinkExtractor().extract_links(page)))

    def test_nofollow_comes_from_rel(self):
        links = LinkExtractor().extract_links(response())
        self.assertEqual([l.url for l in links if l.nofollow],
                         ["http://www.example.test/shop/cakes.html"])

    def test_arguments_without_a_meaning_here_are_refused(self):
        for arguments in [dict(restrict_xpaths="//div"), dict(restrict_css="div"),
                          dict(restrict_text="x"), dict(strip=False),
                          dict(process_value="lower")]:
            with self.subTest(arguments=arguments):
                with self.assertRaises(TypeError):
                    LinkExtractor(**arguments)


class CrawlTest(unittest.TestCase):
    def crawl(self, which):
        done = subprocess.run(
            [sys.executable, str(HERE / "crawl_site.py"), which,
             str(SOURCE / "examples" / "site")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=240)
        self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
        return json.loads(done.stdout)

    def test_crawl_visits_the_pages_scrapys_extractor_visits(self):
        theirs = self.crawl("scrapy")
        self.assertIn("/about.html", theirs)
        self.assertGreater(len(theirs), 3)
        self.assertEqual(self.crawl("quenlaris"), theirs)


if __name__ == "__main__":
    unittest.main()
