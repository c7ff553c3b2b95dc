"""A link extractor for Scrapy: quenlaris finds the links, Scrapy's own
rules choose among them.

    from quenlaris.scrapy import LinkExtractor
    rules = [Rule(LinkExtractor(allow_domains=["example.test"]), follow=True)]

extract_links(response) reads response.body, response.url and the
response's encoding and gives scrapy.link.Link objects in page order, with
`nofollow` set from the tag's rel. The arguments that mean the same here as
in Scrapy's own extractor are taken: allow, deny (regular expressions on the
URL), allow_domains, deny_domains, tags, attrs, unique, canonicalize,
deny_extensions, process_value. The anchor text is not collected (Link.text
is ""), and arguments that select parts of the page (restrict_xpaths,
restrict_css, restrict_text) are refused: quenlaris reads the page as a
stream of tags, not as a tree.
"""
import re
from urllib.parse import urlparse

from scrapy.link import Link
from scrapy.linkextractors import IGNORED_EXTENSIONS
from scrapy.utils.url import url_has_any_extension, url_is_from_any_domain
from w3lib.url import canonicalize_url, safe_url_string

from . import Extractor

_SCHEMES = ("http://", "https://", "ftp://", "file://")


def _regexes(value):
    if value is None:
        return []
    if isinstance(value, (str, re.Pattern)):
        value = [value]
    return [re.compile(item) for item in value]


def _names(value):
    if isinstance(value, str):
        return [value]
    return list(value)


class LinkExtractor:
    """Scrapy's link extractor interface over quenlaris.

    `tags` and `attrs` (default a, area and href) make the (tag, attribute)
    pairs looked for. `process_value`, when given, is called with each
    link's absolute URL and returns the URL to keep or None to drop it (in
    Scrapy's own extractor it sees the value as written). Crawl depth and
    the allowed domains of the spider stay Scrapy's business: every link of
    the page is handed over, whatever its site."""

    def __init__(self, allow=(), deny=(), allow_domains=(), deny_domains=(),
                 restrict_xpaths=(), tags=("a", "area"), attrs=("href",),
                 canonicalize=False, unique=True, process_value=None,
                 deny_extensions=None, restrict_css=(), strip=True,
                 restrict_text=None):
        for name, value in (("restrict_xpaths", restrict_xpaths),
                            ("restrict_css", restrict_css),
                            ("restrict_text", restrict_text)):
            if value:
                raise TypeError("%s is not supported: the page is read as a "
                                "stream of tags" % name)
        if not strip:
            raise TypeError("strip=False is not supported: values are "
                            "trimmed as browsers do")
        if process_value is not None and not callable(process_value):
            raise TypeError("process_value must be callable")
        self.allow_res = _regexes(allow)
        self.deny_res = _regexes(deny)
        self.allow_domains = set(_names(allow_domains))
        self.deny_domains = set(_names(deny_domains))
        self.canonicalize = canonicalize
        self.unique = unique
        self.process_value = process_value
        if deny_extensions is None:
            deny_extensions = IGNORED_EXTENSIONS
        self.deny_extensions = {"." + e for e in _names(deny_extensions)}
        # Extensions without an inner dot are a set look-up of the path's
        # last suffix: the same answer as testing the path's end against
        # each of Scrapy's seventy-odd extensions, in one step.
        self._simple_extensions = None
        if all("." not in e[1:] for e in self.deny_extensions):
            self._simple_extensions = {e.lower() for e in self.deny_extensions}
        pairs = [(tag, attr) for tag in _names(tags) for attr in _names(attrs)]
        # Every link of every site is handed over: the site rules of the
        # crawl are the spider's (allowed_domains, DEPTH_LIMIT) and this
        # extractor's allow_domains.
        self._extractor = Extractor(
            links=pairs, spider_ext_domains=True, include_ftp=True,
            document_order=True, rel=True, charset="auto")

    def _allowed(self, url):
        if not url.startswith(_SCHEMES):
            return False
        if self.allow_res and not any(r.search(url) for r in self.allow_res):
            return False
        if self.deny_res and any(r.search(url) for r in self.deny_res):
            return False
        if self.allow_domains and not url_is_from_any_domain(
                url, self.allow_domains):
            return False
        if self.deny_domains and url_is_from_any_domain(url, self.deny_domains):
            return False
        if self.deny_extensions:
            if self._simple_extensions is not None:
                path = urlparse(url).path.lower()
                dot = path.rfind(".")
                if dot >= 0 and path[dot:] in self._simple_extensions:
                    return False
            elif url_has_any_extension(url, self.deny_extensions):
                return False
        return True

    def extract_links(self, response):
        """The links of `response` (anything with body, url and, for text
        responses, encoding) as scrapy.link.Link objects, in page order."""
        encoding = getattr(response, "encoding", None)
        found = self._extractor.extract(response.body, response.url,
                                        transport_charset=encoding)
        links = []
        seen = set()
        # A page repeats links (menus, footers): each URL is prepared once,
        # unless process_value, which may keep state, sees every one.
        prepared = {} if self.process_value is None else None
        for link in found:
            entry = prepared.get(link.url) if prepared is not None else None
            if entry is None:
                entry = self._prepare(link.url, encoding or "utf-8")
                if prepared is not None:
                    prepared[link.url] = entry
            if entry is False:
                continue
            url, key = entry
            if self.unique:
                if key in seen:
                    continue
                seen.add(key)
            nofollow = link.rel is not None and "nofollow" in link.rel.lower().split()
            links.append(Link(url, text="", nofollow=nofollow))
        return links

    def _prepare(self, url, encoding):
        """The URL a link gives and its key for `unique`, or False when it
        is not allowed."""
        if self.process_value is not None:
            url = self.process_value(url)
            if url is None:
                return False
        # As Scrapy requests need them: non-ASCII characters escaped, the
        # path in UTF-8 and the query in the page's encoding.
        url = safe_url_string(url, encoding=encoding)
        if not self._allowed(url):
            return False
        if self.canonicalize:
            url = canonicalize_url(url)
            return url, url
        if not self.unique:
            return url, None
        return url, canonicalize_url(url, keep_fragments=True)
