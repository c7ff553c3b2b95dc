#!/usr/bin/python3
"""Crawls a directory served by http.server on 127.0.0.1 with a Scrapy
CrawlSpider whose rule uses one link extractor, and prints the URLs of every
response (whatever its status) as a JSON list, sorted.

Usage: crawl_site.py quenlaris|scrapy SITE_DIR
"""
import functools
import http.server
import json
import sys
import threading

import scrapy
from scrapy.crawler import CrawlerProcess
from scrapy.spiders import CrawlSpider, Rule


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    which, site = sys.argv[1], sys.argv[2]
    if which == "quenlaris":
        from quenlaris.scrapy import LinkExtractor
    else:
        from scrapy.linkextractors import LinkExtractor
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(QuietHandler, directory=site))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    seen = set()

    class SiteSpider(CrawlSpider):
        name = "site"
        # The spider's own offsite rule compares host names without the
        # port, so the served site stays in and the others stay out.
        allowed_domains = ["127.0.0.1"]
        start_urls = ["http://127.0.0.1:%d/index.html" % port]
        rules = [Rule(LinkExtractor(), follow=True)]

    def received(response, request, spider):
        seen.add(response.url)

    process = CrawlerProcess(settings={
        "LOG_LEVEL": "ERROR",
        "ROBOTSTXT_OBEY": False,
        "TELNETCONSOLE_ENABLED": False,
        "CLOSESPIDER_TIMEOUT": 60,
        "DOWNLOAD_TIMEOUT": 10,
        "RETRY_ENABLED": False,
        "REQUEST_FINGERPRINTER_IMPLEMENTATION": "2.7",
    })
    crawler = process.create_crawler(SiteSpider)
    crawler.signals.connect(received, signal=scrapy.signals.response_downloaded)
    process.crawl(crawler)
    process.start()
    server.shutdown()
    prefix = "http://127.0.0.1:%d" % port
    print(json.dumps(sorted(url.replace(prefix, "") for url in seen)))


if __name__ == "__main__":
    main()
