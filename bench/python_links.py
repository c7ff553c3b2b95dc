#!/usr/bin/python3
"""Link extraction in one Python process, side by side: the quenlaris
package (python/) against lxml's iterlinks with urljoin and against Scrapy's
own LinkExtractor on HtmlResponse objects, over the same pages read into
memory first, with the seven tag/attribute pairs of bench/compare.sh where
the peer allows.

  quenlaris.extract        the module function, one call per page
  quenlaris Extractor      one Extractor, reused; also from two threads
                           that live as long as the run, each taking half
                           of the pages (beside them, sha256 from one and
                           two threads: what the machine allows threads)
  lxml iterlinks+urljoin   lxml.html.document_fromstring, iterlinks() kept
                           to the seven pairs, each value resolved with
                           urllib.parse.urljoin against the page URL, or the
                           page's first <base href> resolved against it
  Scrapy LinkExtractor     scrapy.linkextractors.LinkExtractor(tags=...,
                           attrs=..., deny_extensions=[], unique=False,
                           canonicalize=False) on a fresh HtmlResponse per
                           page; Scrapy takes tags and attributes as two
                           lists, so it also reads img:href, a:src and the
                           like (rare in pages); its responses are made
                           before the timed pass (their parse is not)

Each figure is the median of --runs passes over all pages; the tools
alternate within a run. The speeds compare CPU time (the process's, all
threads), which other work on the machine disturbs less than wall time;
two threads against one compares wall time, which is what threads save.
Run with Debian's python3 (/usr/bin/python3), which has python3-lxml and
python3-scrapy; the package is imported from python/ of this tree and the
library from build/release unless QUENLARIS_LIBRARY names another.

Usage: python_links.py [--runs N] [--limit N] [--base DIR] [--no-peers]
                       [MANIFEST]
  MANIFEST  default: manifest.tsv of $QUENLARIS_CORPUS_DIR, else of
            ../shared/corpus/pages from the repository
  --base    the directory the manifest's relative files are in (default:
            the manifest's own)
  --limit   only the first N pages (a quick run)
  --no-peers  quenlaris alone (no lxml, no Scrapy)
"""
import argparse
import os
import statistics
import sys
import threading
import time

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
PAIRS = (("a", "href"), ("img", "src"), ("link", "href"), ("script", "src"),
         ("frame", "src"), ("iframe", "src"), ("area", "href"))


def import_package():
    sys.path.insert(0, os.path.join(REPO, "python"))
    if "QUENLARIS_LIBRARY" not in os.environ:
        built = os.path.join(REPO, "build", "release", "src", "capi",
                             "libquenlaris.so.0.1")
        if os.path.exists(built):
            os.environ["QUENLARIS_LIBRARY"] = built
    import quenlaris  # noqa: E402
    return quenlaris


def read_pages(manifest, limit, base):
    """(file, url, bytes) of each page; relative files in `base`; a header
    line naming "file" and "url" is followed."""
    with open(manifest, "rb") as f:
        lines = f.read().splitlines()
    file_column, url_column = 0, 1
    names = lines[0].split(b"\t") if lines else []
    if b"file" in names and b"url" in names:
        file_column, url_column = names.index(b"file"), names.index(b"url")
        lines = lines[1:]
    pages = []
    for line in lines:
        if not line or line.startswith(b"#"):
            continue
        columns = line.split(b"\t")
        path = os.path.join(os.fsencode(base), columns[file_column])
        with open(path, "rb") as page:
            pages.append((columns[file_column].decode("utf-8", "replace"),
                          columns[url_column].decode("utf-8"), page.read()))
        if limit and len(pages) == limit:
            break
    return pages


def quenlaris_function(quenlaris):
    def run(pages):
        extract = quenlaris.extract
        count = 0
        for _, url, body in pages:
            count += len(extract(body, url, links=PAIRS,
                                 spider_ext_domains=True))
        return count
    return run


def quenlaris_extractor(quenlaris):
    extractor = quenlaris.Extractor(links=PAIRS, spider_ext_domains=True)

    def run(pages):
        count = 0
        for _, url, body in pages:
            count += len(extractor.extract(body, url))
        return count
    return run, extractor


class Workers:
    """`count` threads that live as long as the benchmark, as a crawler's
    do, so that a pass times the work and not the making of threads (nor of
    each thread's native extractor, made on its first page). run(work,
    pages) deals the pages out, one share a thread, and gives the sum of
    what `work` returns for each share."""

    def __init__(self, count):
        import queue
        self.count = count
        self.jobs = [queue.Queue() for _ in range(count)]
        self.done = queue.Queue()
        for jobs in self.jobs:
            threading.Thread(target=self._serve, args=(jobs,), daemon=True).start()

    def _serve(self, jobs):
        while True:
            work, share = jobs.get()
            self.done.put(work(share))

    def run(self, work, pages):
        for i, jobs in enumerate(self.jobs):
            jobs.put((work, pages[i::self.count]))
        return sum(self.done.get() for _ in self.jobs)


def quenlaris_threads(extractor, workers):
    """The pages dealt out to the workers, each extracting its share with
    the one Extractor (a native extractor per thread)."""
    def work(share):
        count = 0
        for _, url, body in share:
            count += len(extractor.extract(body, url))
        return count
    return lambda pages: workers.run(work, pages)


def sha256_threads(workers):
    """Work that is all outside the GIL (hashlib over a large buffer), dealt
    out to the workers: timed beside the package's rows, it shows what the
    machine allows two threads at that moment (another process's load takes
    it down)."""
    import hashlib
    data = b"\0" * (8 << 20)

    def work(share):
        for _ in share:
            hashlib.sha256(data).digest()
        return 0
    return lambda _: workers.run(work, list(range(8)))


def lxml_links():
    import lxml.html
    from urllib.parse import urljoin
    wanted = set(PAIRS)

    def run(pages):
        count = 0
        for _, url, body in pages:
            if not body.strip():
                continue
            try:
                doc = lxml.html.document_fromstring(body)
            except Exception:  # an empty or unparsable document: no links
                continue
            base = url
            for element in doc.iter("base"):
                href = element.get("href")
                if href:
                    base = urljoin(url, href.strip())
                    break
            for element, attribute, link, _ in doc.iterlinks():
                if (element.tag, attribute) in wanted:
                    urljoin(base, link)
                    count += 1
        return count
    return run


def scrapy_links():
    from scrapy.http import HtmlResponse
    from scrapy.linkextractors import LinkExtractor
    extractor = LinkExtractor(
        tags=sorted({tag for tag, _ in PAIRS}),
        attrs=sorted({attribute for _, attribute in PAIRS}),
        deny_extensions=[], unique=False, canonicalize=False)

    def prepare(pages):
        return [HtmlResponse(url=url, body=body) for _, url, body in pages]

    def run(responses):
        return sum(len(extractor.extract_links(r)) for r in responses)
    return prepare, run


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    corpus = os.environ.get("QUENLARIS_CORPUS_DIR") or os.path.join(
        REPO, "..", "shared", "corpus", "pages")
    parser.add_argument("manifest", nargs="?",
                        default=os.path.join(corpus, "manifest.tsv"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--limit", type=int, default=0)
    parser.add_argument("--base")
    parser.add_argument("--no-peers", action="store_true")
    args = parser.parse_args()
    manifest = os.path.abspath(args.manifest)
    if not os.path.isfile(manifest):
        parser.error("no manifest %s" % manifest)
    quenlaris = import_package()
    pages = read_pages(manifest, args.limit,
                       args.base or os.path.dirname(manifest))
    size = sum(len(body) for _, _, body in pages)

    one_thread, extractor = quenlaris_extractor(quenlaris)
    # name, prepare (untimed, per run) or None, run
    tools = [("quenlaris Extractor", None, one_thread),
             ("quenlaris.extract", None, quenlaris_function(quenlaris)),
             ("quenlaris Extractor, 2 threads", None,
              quenlaris_threads(extractor, Workers(2)))]
    if not args.no_peers:
        tools.append(("lxml iterlinks + urljoin", None, lxml_links()))
        prepare, run = scrapy_links()
        tools.append(("Scrapy LinkExtractor", prepare, run))

    # One untimed pass of each first: libraries loaded, caches warm.
    for _, prepare, run in tools:
        run(prepare(pages) if prepare else pages)
    links = [None] * len(tools)
    walls = [[] for _ in tools]
    cpus = [[] for _ in tools]
    ceiling = [sha256_threads(Workers(1)), sha256_threads(Workers(2))]
    ceiling_walls = [[], []]
    for _ in range(max(1, args.runs)):
        for i, (_, prepare, run) in enumerate(tools):
            given = prepare(pages) if prepare else pages
            start_cpu = time.process_time()
            start = time.perf_counter()
            links[i] = run(given)
            walls[i].append(time.perf_counter() - start)
            cpus[i].append(time.process_time() - start_cpu)
            if i == 2:  # right after the package's two-thread row
                for k, run_ceiling in enumerate(ceiling):
                    start = time.perf_counter()
                    run_ceiling(None)
                    ceiling_walls[k].append(time.perf_counter() - start)

    print("%d pages, %.1f MB, in memory; median of %d runs; %s; Python %s; "
          "load average %.1f on %d CPUs\n" % (
              len(pages), size / 1e6, max(1, args.runs), quenlaris.LIBRARY,
              sys.version.split()[0], os.getloadavg()[0], os.cpu_count()))
    print("| tool | wall s | CPU s | pages/s (CPU) | MB/s (CPU) | links | "
          "CPU s vs quenlaris Extractor |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    base_cpu = max(statistics.median(cpus[0]), 1e-9)
    for i, (name, _, _) in enumerate(tools):
        wall = statistics.median(walls[i])
        cpu = max(statistics.median(cpus[i]), 1e-9)
        print("| %s | %.3f | %.3f | %.0f | %.1f | %d | %.2fx |" % (
            name, wall, cpu, len(pages) / cpu, size / 1e6 / cpu, links[i],
            cpu / base_cpu))
    base = statistics.median(walls[0])
    two = max(statistics.median(walls[2]), 1e-9)
    print("\ntwo threads against one, wall time: %.2fx the pages per second "
          "(the machine allows %.2fx: sha256 outside the GIL, two threads "
          "against one, in this run)" % (base / two,
                                         statistics.median(ceiling_walls[0]) /
                                         max(statistics.median(ceiling_walls[1]),
                                             1e-9)))
    if links[0] != links[1] or links[0] != links[2]:
        print("python_links.py: the quenlaris rows disagree on the links",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
