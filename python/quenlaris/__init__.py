"""Links of saved HTML pages under crawl rules, and IPv4 host lookups, in
this process: the quenlaris C library through cffi.

    import quenlaris
    for link in quenlaris.extract(page_bytes, "http://example.test/"):
        print(link.url, link.line)

The C library runs with the GIL released, so threads extract in parallel.
A native extractor belongs to the thread that made it: an Extractor keeps
one per thread that uses it, made on first use and freed on that thread.
"""
import os
import struct
import threading

from ._native import ffi, lib, LIBRARY

__all__ = ["extract", "Extractor", "Link", "ExtractError", "QuenlarisError",
           "resolve", "Resolution", "version", "LIBRARY"]


def version():
    """The C library's version, "major.minor.patch"."""
    return ffi.string(lib.quenlaris_version()).decode("ascii")


class QuenlarisError(Exception):
    """A failure of the C library other than a bad argument: `status` is
    its quenlaris_status, the message its text."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class ExtractError(QuenlarisError):
    """The page's run reported an error: `number`, `step` (the step that
    failed) and `text`; `links` holds the links found before it."""

    def __init__(self, number, step, text, links):
        super().__init__(lib.QUENLARIS_PAGE_ERROR,
                         "error %d at step %d: %s" % (number, step, text))
        self.number = number
        self.step = step
        self.text = text
        self.links = links


class Link:
    """One link of a page. `url` is resolved against the page (None for a
    rejected value that was not resolved); `original` is the value as
    written; `depth`, `line`, `start`, `end` (1-based byte positions in the
    page). `rel` (with rel=True), `kind` (with resources=True),
    `normalized` and `note` (with normalize=True), `reason` and `rule` (of a
    rejected link, with explain=True) are None where the options or the
    page give none."""

    __slots__ = ("url", "depth", "line", "start", "end", "original", "kind",
                 "rel", "reason", "normalized", "note", "rule")

    def __init__(self, url, depth, line, start, end, original, kind=None,
                 rel=None, reason=None, normalized=None, note=None,
                 rule=None):
        self.url = url
        self.depth = depth
        self.line = line
        self.start = start
        self.end = end
        self.original = original
        self.kind = kind
        self.rel = rel
        self.reason = reason
        self.normalized = normalized
        self.note = note
        self.rule = rule

    def __getattr__(self, name):
        # Only reached for a field never set: the extractor sets the
        # optional ones only where the page gives them.
        if name in _OPTIONAL_FIELDS:
            return None
        raise AttributeError(name)

    @property
    def rejected(self):
        """True for a value the crawler would not follow (explain=True)."""
        return self.reason is not None

    def _astuple(self):
        return tuple(getattr(self, name) for name in self.__slots__)

    def __eq__(self, other):
        if not isinstance(other, Link):
            return NotImplemented
        return self._astuple() == other._astuple()

    def __hash__(self):
        return hash(self._astuple())

    def __repr__(self):
        fields = ", ".join("%s=%r" % (name, getattr(self, name))
                           for name in self.__slots__
                           if getattr(self, name) is not None)
        return "Link(%s)" % fields


_OPTIONAL_FIELDS = frozenset(Link.__slots__[6:])


def _bare_link(url, depth, line, start, end, original, _new=object.__new__):
    """A Link with its six fields that every link has; the others read as
    None until set. Half the work of Link() for each of a page's links."""
    link = _new(Link)
    link.url = url
    link.depth = depth
    link.line = line
    link.start = start
    link.end = end
    link.original = original
    return link


_SITE_RULES = {
    "host": lib.QUENLARIS_SITE_HOST,
    "registrable": lib.QUENLARIS_SITE_REGISTRABLE,
    "registrable-private": lib.QUENLARIS_SITE_REGISTRABLE_PRIVATE,
}
_CHARSETS = {
    None: lib.QUENLARIS_CHARSET_UTF8,
    "utf-8": lib.QUENLARIS_CHARSET_UTF8,
    "windows-1252": lib.QUENLARIS_CHARSET_WINDOWS_1252,
    "auto": lib.QUENLARIS_CHARSET_AUTO,
}
_FLAGS = ("ignore_domain_prefix", "spider_ext_domains", "limit_depth",
          "strip_bookmarks", "strip_args", "include_ftp", "explain",
          "normalize", "unique", "document_order", "rel", "skip_nofollow",
          "resources")
DEFAULT_LINKS = (("a", "href"), ("img", "src"))


def _last_error():
    return ffi.string(lib.quenlaris_last_error()).decode("utf-8", "replace")


def _raise_for(status):
    message = _last_error()
    if status == lib.QUENLARIS_INVALID_ARGUMENT:
        raise ValueError(message)
    if status == lib.QUENLARIS_OUT_OF_MEMORY:
        raise MemoryError(message)
    raise QuenlarisError(status, message)


def _text(value, name):
    """UTF-8 bytes of a str option, refusing what C cannot carry."""
    if not isinstance(value, str):
        raise TypeError("%s must be a str, not %s" % (name, type(value).__name__))
    if "\0" in value:
        raise ValueError("%s holds a NUL character" % name)
    return value.encode("utf-8")


def _int32(value, name):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
    if not -2**31 <= value < 2**31:
        raise ValueError("%s is out of range: %d" % (name, value))
    return value


class _Options:
    """The options checked and held as C values, with the memory they point
    into; shared by the native extractors of every thread."""

    def __init__(self, links=DEFAULT_LINKS, depth=1, ext_depth=0,
                 domain=None, initial_domain=None, site="host", charset=None,
                 **flags):
        for name, value in flags.items():
            if name not in _FLAGS:
                raise TypeError("unexpected keyword argument %r" % name)
            if not isinstance(value, bool):
                raise TypeError("%s must be a bool, not %s" % (
                    name, type(value).__name__))
        self.flags = {name: flags.get(name, False) for name in _FLAGS}
        self.c = ffi.new("quenlaris_options*")
        lib.quenlaris_options_init(self.c)
        if isinstance(links, (str, bytes)):
            raise TypeError("links must be a sequence of (tag, attribute) pairs")
        pairs = []
        for pair in links:
            if isinstance(pair, str) or len(pair) != 2:
                raise TypeError("each of links must be a (tag, attribute) pair, "
                                "not %r" % (pair,))
            pairs.append((_text(pair[0], "link tag"),
                          _text(pair[1], "link attribute")))
        # The C strings live as long as these options do.
        self._keep = [ffi.new("char[]", text) for pair in pairs for text in pair]
        self._types = ffi.new("quenlaris_link_type[]", max(len(pairs), 1))
        for i in range(len(pairs)):
            self._types[i].tag = self._keep[2 * i]
            self._types[i].attribute = self._keep[2 * i + 1]
        # No links at all is a valid request for nothing; NULL would mean
        # the library's default set instead.
        self.c.link_types = self._types
        self.c.link_type_count = len(pairs)
        self.c.depth = _int32(depth, "depth")
        self.c.ext_depth = _int32(ext_depth, "ext_depth")
        for name, value in (("domain", domain), ("initial_domain", initial_domain)):
            if value is not None:
                text = ffi.new("char[]", _text(value, name))
                self._keep.append(text)
                setattr(self.c, name, text)
        if site not in _SITE_RULES:
            raise ValueError("site must be one of %s, not %r" % (
                ", ".join(_SITE_RULES), site))
        self.c.site_rule = _SITE_RULES[site]
        key = charset.lower() if isinstance(charset, str) else charset
        if key not in _CHARSETS:
            raise ValueError("charset must be None, 'utf-8', 'windows-1252' or "
                             "'auto', not %r" % (charset,))
        self.c.charset = _CHARSETS[key]
        for name, value in self.flags.items():
            setattr(self.c, name, value)


class _ThreadState:
    """This thread's natives that other threads dropped: freed by this
    thread on its next call, or when it ends."""

    def __init__(self):
        self.dropped = []

    def free_dropped(self):
        while self.dropped:
            lib.quenlaris_extractor_free(self.dropped.pop())

    def __del__(self):
        # Runs on the ending thread as its thread-local data is cleared.
        self.free_dropped()


_tls = threading.local()


def _thread_state():
    state = getattr(_tls, "state", None)
    if state is None:
        state = _tls.state = _ThreadState()
    elif state.dropped:
        state.free_dropped()
    return state


class _Native:
    """One native extractor and the thread that owns it."""

    __slots__ = ("handle", "owner")

    def __init__(self, options):
        self.owner = _thread_state()
        self.handle = ffi.NULL
        out = ffi.new("quenlaris_extractor**")
        status = lib.quenlaris_extractor_new(options.c, out)
        if status != lib.QUENLARIS_OK:
            _raise_for(status)
        self.handle = out[0]

    def __del__(self):
        handle, self.handle = self.handle, ffi.NULL
        if handle == ffi.NULL:
            return
        if getattr(_tls, "state", None) is self.owner:
            lib.quenlaris_extractor_free(handle)
        else:
            # Only its own thread may free it.
            self.owner.dropped.append(handle)


def _decode(string):
    return ffi.unpack(string.data, string.size).decode("utf-8", "surrogateescape")


def _numbers_layout():
    """A struct reading (event, depth, line, start, end) of every link out of
    the result array's bytes in one pass, from the offsets the compiler gave
    the C struct; None when the library has no text block to go with it."""
    try:
        lib.quenlaris_result_text
    except AttributeError:
        return None
    size = ffi.sizeof("quenlaris_link")
    fmt, at = "=", 0
    fields = ("event", "depth", "line", "start", "end")
    for offset in sorted(ffi.offsetof("quenlaris_link", f) for f in fields):
        fmt += "%dxi" % (offset - at)
        at = offset + 4
    fmt += "%dx" % (size - at)
    order = sorted(fields, key=lambda f: ffi.offsetof("quenlaris_link", f))
    if order != list(fields):
        return None
    return struct.Struct(fmt)


_NUMBERS = _numbers_layout()


def _optional(string):
    if string.size == 0:
        return None
    return ffi.unpack(string.data, string.size).decode("utf-8", "surrogateescape")


def _page(page, url, transport_charset, keep):
    """A quenlaris_page for bytes in memory or a path; `keep` holds what it
    points into."""
    c = ffi.new("quenlaris_page*")
    if isinstance(page, (bytes, bytearray, memoryview)):
        if len(page):
            try:
                buffer = ffi.from_buffer(page)
            except BufferError as error:
                raise TypeError("page must be contiguous bytes: %s" % error) from None
            keep.append(buffer)
            c.bytes = buffer
            c.size = len(buffer)
    elif isinstance(page, (str, os.PathLike)):
        path = os.fsencode(page)
        if b"\0" in path:
            raise ValueError("page path holds a NUL character")
        if not path:
            raise ValueError("page path is empty")
        text = ffi.new("char[]", path)
        keep.append(text)
        c.path = text
    else:
        raise TypeError("page must be bytes, bytearray or memoryview (the "
                        "page) or str or os.PathLike (its path), not %s"
                        % type(page).__name__)
    url_bytes = _text(url, "url")
    keep.append(url_bytes)
    c.url = ffi.from_buffer(url_bytes)
    c.url_size = len(url_bytes)
    if transport_charset is not None:
        text = ffi.new("char[]", _text(transport_charset, "transport_charset"))
        keep.append(text)
        c.transport_charset = text
    return c


class Extractor:
    """Extracts any number of pages with one set of options.

    Options (all keywords): links, a sequence of (tag, attribute) pairs
    (default a:href and img:src); depth (1) and ext_depth (0); domain and
    initial_domain (None: each page's host); the flags ignore_domain_prefix,
    spider_ext_domains, limit_depth, strip_bookmarks, strip_args,
    include_ftp, explain, normalize, unique, document_order, rel,
    skip_nofollow, resources (all False); site ("host", "registrable",
    "registrable-private"); charset (None or "utf-8", "windows-1252",
    "auto"). A bad option is a TypeError or ValueError.

    Any thread may use it: each thread gets its own native extractor."""

    def __init__(self, **options):
        self._options = _Options(**options)
        flags = self._options.flags
        self._explain = flags["explain"]
        self._normalize = flags["normalize"]
        self._rel = flags["rel"]
        self._resources = flags["resources"]
        self._local = threading.local()
        # Made now, so that options the library refuses fail here.
        self._local.native = _Native(self._options)

    def _native(self):
        native = getattr(self._local, "native", None)
        if native is None:
            native = self._local.native = _Native(self._options)
        elif native.owner.dropped:
            native.owner.free_dropped()
        return native

    def extract(self, page, url, *, transport_charset=None):
        """The links of `page` (bytes, bytearray or memoryview: the page
        itself; str or os.PathLike: its path), whose URL is `url`, in the
        order the page reports them. `transport_charset` is the charset the
        response was sent with (used with charset="auto").

        Raises ExtractError when the page's run reports an error (a missing
        file, ...), ValueError for a URL that is not absolute http, https
        or ftp."""
        native = self._native()
        keep = []
        c_page = _page(page, url, transport_charset, keep)
        out = ffi.new("quenlaris_result**")
        # The GIL is released for the call: other threads run meanwhile.
        status = lib.quenlaris_extract(native.handle, c_page, out)
        result = out[0]
        if result == ffi.NULL:
            _raise_for(status)
        try:
            links = self._links(result)
            if status == lib.QUENLARIS_PAGE_ERROR:
                outcome = lib.quenlaris_result_outcome(result)
                raise ExtractError(outcome.error_number, outcome.error_step,
                                   _decode(outcome.error_text), links)
            return links
        finally:
            lib.quenlaris_result_free(result)

    def _links(self, result):
        count = ffi.new("size_t*")
        array = lib.quenlaris_result_links(result, count)
        n = count[0]
        if not n:
            return []
        if _NUMBERS is not None:
            # The Python side of a page holds the GIL: reading every string
            # with one decode and every number with one unpack, instead of
            # a dozen cffi reads per link, keeps that part small.
            size = ffi.new("size_t*")
            text = lib.quenlaris_result_text(result, size)
            parts = ffi.unpack(text, size[0]).decode(
                "utf-8", "surrogateescape").split("\0")
            # A value holding a NUL of its own splits in two: then read
            # link by link.
            if len(parts) == 8 * n + 1:
                return self._links_from_block(
                    _NUMBERS.iter_unpack(ffi.buffer(array, n * _NUMBERS.size)),
                    parts)
        return self._links_one_by_one(array, n)

    def _links_from_block(self, numbers, parts):
        links = []
        append = links.append
        explain = self._explain
        extras = explain or self._normalize or self._rel or self._resources
        rejected = lib.QUENLARIS_LINK_REJECTED
        at = 0
        for event, depth, line, start, end in numbers:
            link = _bare_link(parts[at] or None, depth, line, start, end,
                              parts[at + 1])
            if extras:
                if self._resources:
                    link.kind = parts[at + 4] or None
                if self._rel:
                    link.rel = parts[at + 3] or None
                if self._normalize:
                    link.normalized = parts[at + 2] or None
                    link.note = parts[at + 6] or None
                if explain and event == rejected:
                    link.reason = parts[at + 5] or None
                    link.rule = parts[at + 7] or None
            at += 8
            append(link)
        return links

    def _links_one_by_one(self, array, count):
        unpack = ffi.unpack
        links = []
        append = links.append
        extras = self._explain or self._normalize or self._rel or self._resources
        for c in unpack(array, count):
            url = c.url
            original = c.original
            link = Link(
                unpack(url.data, url.size).decode("utf-8", "surrogateescape")
                if url.size else None,
                c.depth, c.line, c.start, c.end,
                unpack(original.data, original.size).decode(
                    "utf-8", "surrogateescape"))
            if extras:
                if self._resources:
                    link.kind = _optional(c.kind)
                if self._rel:
                    link.rel = _optional(c.rel)
                if self._normalize:
                    link.normalized = _optional(c.normalized)
                    link.note = _optional(c.note)
                if self._explain and c.event == lib.QUENLARIS_LINK_REJECTED:
                    link.reason = _optional(c.reason)
                    link.rule = _optional(c.rule)
            append(link)
        return links


def _options_key(options):
    """A hashable form of extract()'s options, or None when one cannot be
    hashed (then no cached extractor is used)."""
    items = []
    for name, value in sorted(options.items()):
        if name == "links" and not isinstance(value, (str, bytes)):
            try:
                value = tuple(tuple(pair) for pair in value)
            except TypeError:
                return None
        items.append((name, type(value), value))
    key = tuple(items)
    try:
        hash(key)
    except TypeError:
        return None
    return key


_CACHE_SIZE = 16


def extract(page, url, *, transport_charset=None, **options):
    """The links of one page: Extractor(**options).extract(page, url), with
    the extractor kept per thread for equal options, so that calling this
    for every page costs no set-up."""
    key = _options_key(options)
    if key is None:
        return Extractor(**options).extract(
            page, url, transport_charset=transport_charset)
    cache = getattr(_tls, "extractors", None)
    if cache is None:
        cache = _tls.extractors = {}
    extractor = cache.get(key)
    if extractor is None:
        extractor = Extractor(**options)
        if len(cache) >= _CACHE_SIZE:
            del cache[next(iter(cache))]
        cache[key] = extractor
    return extractor.extract(page, url, transport_charset=transport_charset)


class Resolution:
    """The lookup of one name: `address` (dotted IPv4) or None, and the
    lookup's `error_number` (0 on success, 11001: not found) and
    `error_text`."""

    __slots__ = ("name", "address", "error_number", "error_text")

    def __init__(self, name, address, error_number, error_text):
        self.name = name
        self.address = address
        self.error_number = error_number
        self.error_text = error_text

    def __iter__(self):
        return iter((self.name, self.address, self.error_number,
                     self.error_text))

    def __eq__(self, other):
        if not isinstance(other, Resolution):
            return NotImplemented
        return tuple(self) == tuple(other)

    def __hash__(self):
        return hash(tuple(self))

    def __repr__(self):
        return "Resolution(name=%r, address=%r, error_number=%r, error_text=%r)" % (
            tuple(self))


def _resolution(name, c):
    address = ffi.string(c.address).decode("ascii", "replace")
    return Resolution(name, address or None, c.error_number,
                      ffi.string(c.error_text).decode("utf-8", "replace"))


def resolve(names, concurrency=256, timeout=None, tries=None, servers=None):
    """Looks every name up and gives one Resolution per name, in order.
    `concurrency` lookups are out at once; `timeout` (seconds) is how long
    one query waits for one server, `tries` the rounds over the servers;
    `servers` a list of "ip" or "ip:port" (None: the system's). None keeps
    the library's default. A failed lookup is a Resolution with no address,
    not an exception."""
    names = list(names)
    encoded = [_text(name, "name") for name in names]
    if not names:
        return []
    many = getattr(lib, "quenlaris_lookup_many", None) if hasattr(
        lib, "quenlaris_lookup_options_init") else None
    results = ffi.new("quenlaris_lookup_result[]", len(names))
    if many is not None:
        options = ffi.new("quenlaris_lookup_options*")
        lib.quenlaris_lookup_options_init(options)
        options.concurrency = _int32(concurrency, "concurrency")
        if timeout is not None:
            options.timeout_ms = _int32(int(round(timeout * 1000)), "timeout")
        if tries is not None:
            options.tries = _int32(tries, "tries")
        keep = []
        if servers is not None:
            text = ffi.new("char[]", _text(",".join(servers), "servers"))
            keep.append(text)
            options.servers = text
        c_names = [ffi.new("char[]", name) for name in encoded]
        array = ffi.new("const char*[]", c_names)
        status = many(array, len(names), options, results)
        if status not in (lib.QUENLARIS_OK, lib.QUENLARIS_LOOKUP_FAILED):
            _raise_for(status)
    else:
        # A library without the many-at-once lookup: one name at a time.
        _int32(concurrency, "concurrency")
        if servers is not None or timeout is not None or tries is not None:
            raise ValueError("this quenlaris library looks names up one at a "
                             "time with the system's settings: timeout, "
                             "tries and servers need a newer one")
        for i, name in enumerate(encoded):
            status = lib.quenlaris_lookup(name, results + i)
            if status not in (lib.QUENLARIS_OK, lib.QUENLARIS_LOOKUP_FAILED):
                _raise_for(status)
    return [_resolution(name, results[i]) for i, name in enumerate(names)]
