#!/usr/bin/python3
"""Compares the links of quenlaris.scrapy.LinkExtractor with those of
Scrapy's own LinkExtractor (both with their default arguments) on a folder
of saved pages, and counts each difference by its cause.

Usage: scrapy_links_compare.py [--corpus DIR] [--examples N]
  DIR holds the pages and a manifest.tsv (file, url); default
  ../shared/corpus/pages beside the repository. Needs Debian's python3
  (Scrapy) and the package importable (PYTHONPATH=python, QUENLARIS_LIBRARY
  or an installed package).

Each page is an HtmlResponse with no headers, as a crawl's stored page
would be. A link found by one extractor only is explained, in this order:
  crawl rules: <reason>  quenlaris's rules refuse the value (the reason of
                         its explain mode: schemes, mailto, javascript, ...)
  empty value            href="" (Scrapy: the page itself; quenlaris: no link)
  BASE                   the two resolved the value against different bases
                         (Scrapy reads <base> only in the page's first 4 KiB)
  fragments / canonicalization / percent-encoding
                         the other extractor has the same link written
                         another way
  markup                 the value sits where the two read the markup
                         differently (comments, scripts, noscript, broken
                         tags): found by one parser, not the other
  other                  none of the above (listed with --examples)
"""
import argparse
import collections
import html
import os
import re
import sys
import time
from urllib.parse import unquote, urljoin, urlsplit, urlunsplit

from scrapy.http import HtmlResponse
from scrapy.linkextractors import LinkExtractor as ScrapyLinkExtractor
from scrapy.utils.response import get_base_url
from w3lib.url import canonicalize_url, safe_url_string

import quenlaris
from quenlaris.scrapy import LinkExtractor

HERE = os.path.dirname(os.path.abspath(__file__))
BASE_TAG = re.compile(rb"<base\s[^>]*href\s*=\s*[\"']?([^\"'>\s]+)", re.I)
HTML_SPACE = " \t\n\r\f"


def without_fragment(url):
    return urlunsplit(urlsplit(url)._replace(fragment=""))


def page_base(body, url, encoding):
    """The base the page's first <base href> gives, wherever it is."""
    match = BASE_TAG.search(body)
    if not match:
        return url
    return urljoin(url, html.unescape(match.group(1).decode(encoding, "replace")))


class Page:
    def __init__(self, path, url, ours, theirs, raw):
        with open(path, "rb") as f:
            body = f.read()
        # A response each, so that each extractor pays for what it reads of
        # it (Scrapy's decodes the body, quenlaris's finds its encoding).
        start = time.perf_counter()
        self.theirs = {l.url for l in theirs.extract_links(
            HtmlResponse(url=url, body=body))}
        middle = time.perf_counter()
        self.response = HtmlResponse(url=url, body=body)
        self.ours = {l.url for l in ours.extract_links(self.response)}
        self.seconds = (middle - start, time.perf_counter() - middle)
        self.encoding = self.response.encoding
        self.scrapy_base = get_base_url(self.response)
        self.full_base = page_base(body, self.response.url, self.encoding)
        # Every value quenlaris saw, with what became of it, and the URL
        # each base would give it.
        self.values = raw.extract(body, url, transport_charset=self.encoding)

    def safe(self, url):
        return safe_url_string(url, encoding=self.encoding)

    def joined(self, value, base):
        return self.safe(urljoin(base, html.unescape(value).strip(HTML_SPACE)))


def explain(page, url, only_theirs, only_ours):
    """The cause of one link found by one extractor only."""
    other = only_ours if only_theirs else only_theirs
    mine = url in page.theirs
    for value in page.values:
        if mine and value.reason and url in (
                page.joined(value.original, page.scrapy_base),
                page.joined(value.original, page.full_base)):
            return "crawl rules: " + value.reason
    if mine and url == page.safe(page.response.url) and re.search(
            rb"href\s*=\s*(\"\"|'')", page.response.body):
        return "empty value"
    if page.scrapy_base != page.full_base:
        for value in page.values:
            pair = {page.joined(value.original, page.scrapy_base),
                    page.joined(value.original, page.full_base)}
            if url in pair and len(pair) == 2:
                return "BASE"
    if without_fragment(url) in {without_fragment(u) for u in other}:
        return "fragments"
    if canonicalize_url(url) in {canonicalize_url(u) for u in other}:
        return "canonicalization"
    if unquote(url) in {unquote(u) for u in other}:
        return "percent-encoding"
    # A link of one side that no value of quenlaris's accounts for: the
    # two read that part of the markup differently.
    if not mine or not any(url in (page.joined(v.original, page.scrapy_base),
                                   page.joined(v.original, page.full_base))
                           for v in page.values):
        return "markup"
    return "other"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corpus", default=os.path.join(
        HERE, os.pardir, os.pardir, "shared", "corpus", "pages"))
    parser.add_argument("--examples", type=int, default=0,
                        help="print N links of each cause")
    args = parser.parse_args()
    with open(os.path.join(args.corpus, "manifest.tsv"), encoding="utf-8") as f:
        rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    if rows[0][:2] == ["file", "url"]:
        rows = rows[1:]

    ours, theirs = LinkExtractor(), ScrapyLinkExtractor()
    raw = quenlaris.Extractor(links=[("a", "href"), ("area", "href")],
                              spider_ext_domains=True, include_ftp=True,
                              charset="auto", explain=True)
    counts = collections.defaultdict(lambda: [0, 0, set()])
    examples = collections.defaultdict(list)
    both = only = 0
    seconds = [0.0, 0.0]
    for file, url, *_ in rows:
        page = Page(os.path.join(args.corpus, file), url, ours, theirs, raw)
        only_ours, only_theirs = page.ours - page.theirs, page.theirs - page.ours
        both += len(page.ours & page.theirs)
        seconds = [a + b for a, b in zip(seconds, page.seconds)]
        for found, side in ((only_ours, 0), (only_theirs, 1)):
            for link in sorted(found):
                only += 1
                cause = explain(page, link, only_theirs, only_ours)
                counts[cause][side] += 1
                counts[cause][2].add(file)
                examples[cause].append((file, "quenlaris" if side == 0
                                        else "Scrapy", link))
    print("pages: %d; links found by both: %d; by one only: %d"
          % (len(rows), both, only))
    print("extract_links over the pages: Scrapy's %.2f s, quenlaris's %.2f s\n"
          % tuple(seconds))
    print("| cause | only quenlaris | only Scrapy | pages |")
    print("|---|---:|---:|---:|")
    for cause, (mine, scrapy, pages) in sorted(
            counts.items(), key=lambda item: -(item[1][0] + item[1][1])):
        print("| %s | %d | %d | %d |" % (cause, mine, scrapy, len(pages)))
    for cause, found in sorted(examples.items()):
        for file, side, link in found[:args.examples]:
            print("%s\t%s\t%s\t%s" % (cause, file, side, link), file=sys.stderr)


if __name__ == "__main__":
    main()
