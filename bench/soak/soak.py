#!/usr/bin/env python3
"""Soak run of the component process: many extractions through ONE
`quenlaris serve`, each on a fresh object (create, advise, Extract, release),
a few in flight at once. Reports the process's resident memory (VmRSS) after
the warm-up and at the end, and the pages per second.

Usage: soak.py QUENLARIS [--pages DIR] [--count N] [--warmup N]
               [--in-flight N] [--prefix CMD...]
DIR holds the pages and a manifest.tsv (file<TAB>url per line, a header line
starting with "file" is skipped). With --prefix the server runs under that
command (for example valgrind); VmRSS is then that of the whole process.
Exits 1 when a run fails, the process does not exit 0, or the resident
memory at the end is more than 10% above the figure after the warm-up.
"""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_PAGES = os.path.join(HERE, "..", "..", "..", "shared", "corpus", "pages")
LINK_TYPES = [("a", "href"), ("area", "href"), ("frame", "src"),
              ("iframe", "src"), ("img", "src"), ("link", "href")]


def read_manifest(directory):
    pages = []
    with open(os.path.join(directory, "manifest.tsv"), encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 2 or fields[0] == "file":
                continue
            pages.append((os.path.abspath(os.path.join(directory, fields[0])),
                          fields[1]))
    if not pages:
        sys.exit("no pages in %s" % directory)
    return pages


def vm_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Server:
    """The host side of one `quenlaris serve` on standard input/output."""

    def __init__(self, command):
        # Fixed allocator thresholds: with glibc's adaptive ones, what the
        # idle process keeps resident depends on the sizes of the last pages
        # read (a few megabytes either way), which would drown the figure
        # that matters here: what the process holds on to over time.
        env = dict(os.environ)
        env.setdefault("MALLOC_MMAP_THRESHOLD_", "131072")
        env.setdefault("MALLOC_TRIM_THRESHOLD_", "131072")
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, bufsize=0, env=env)
        self.buffer = b""
        self.next_id = 1

    def send(self, method, params):
        request_id = self.next_id
        self.next_id += 1
        self.proc.stdin.write(json.dumps(
            {"jsonrpc": "2.0", "id": request_id, "method": method,
             "params": params}, separators=(",", ":")).encode() + b"\n")
        return request_id

    def lines(self):
        """The next batch of complete lines the server wrote."""
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 1 << 20)
            if not chunk:
                raise RuntimeError("the server ended its output early")
            self.buffer += chunk
            if b"\n" in self.buffer:
                *complete, self.buffer = self.buffer.split(b"\n")
                return complete

    def call(self, method, params):
        request_id = self.send(method, params)
        while True:
            for line in self.lines():
                message = json.loads(line)
                if message.get("id") == request_id and "method" not in message:
                    if "error" in message:
                        raise RuntimeError("%s failed: %r" % (method, message))
                    return message["result"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("quenlaris")
    parser.add_argument("--pages", default=DEFAULT_PAGES)
    parser.add_argument("--count", type=int, default=100000)
    parser.add_argument("--warmup", type=int, default=None,
                        help="extractions before the first memory figure "
                             "(default: a tenth of --count, at most 5000)")
    parser.add_argument("--in-flight", type=int, default=8)
    parser.add_argument("--prefix", nargs=argparse.REMAINDER, default=[])
    args = parser.parse_args()
    warmup = args.warmup if args.warmup is not None else min(5000, args.count // 10)
    pages = read_manifest(args.pages)

    server = Server(args.prefix + [args.quenlaris, "serve"])
    links = server.call("create", {"class": "Collection"})
    for tag, attribute in LINK_TYPES:
        lt = server.call("create", {"class": "LinkTypes"})
        server.call("set", {"object": lt, "name": "sTag", "value": tag})
        server.call("set", {"object": lt, "name": "sAttribute", "value": attribute})
        server.call("call", {"object": links, "name": "Add", "args": [lt]})
        server.call("release", {"object": lt})

    # Objects are numbered in the order they are created, so the host can
    # send a whole extraction without waiting for the number of its object.
    next_number = server.call("create", {"class": "Collection"})["$object"] + 1
    started = finished = links_seen = 0
    in_flight = set()
    rss_warm = None
    t_warm = t_start = time.monotonic()

    def start_one():
        nonlocal started, next_number
        page, url = pages[started % len(pages)]
        number = next_number
        next_number += 1
        ref = {"$object": number}
        server.send("create", {"class": "CExtractLinks"})
        server.send("advise", {"object": ref, "mode": "async"})
        server.send("call", {"object": ref, "name": "Extract", "args": [
            page, url, links, False, False, False, 1, 0, "example.test",
            "example.test", False, False, False]})
        server.send("release", {"object": ref})
        in_flight.add(number)
        started += 1

    while finished < args.count:
        # The memory figures are taken with nothing in flight, so that the
        # pages being read at that moment do not count.
        limit = warmup if rss_warm is None and warmup else args.count
        if finished == limit == warmup and rss_warm is None:
            rss_warm = vm_rss_kib(server.proc.pid)
            t_warm = time.monotonic()
            continue
        while started < limit and len(in_flight) < args.in_flight:
            start_one()
        for line in server.lines():
            if b'"method":"event"' not in line:
                if b'"error"' in line:
                    raise RuntimeError("request failed: %r" % line[:300])
                continue
            if b'"name":"AddLinkToQueue"' in line:
                links_seen += 1
                continue
            message = json.loads(line)
            name = message["params"]["name"]
            if name == "Error":
                # Whether Done still follows depends on the step that failed;
                # a soak over known-good pages treats any Error as a failure.
                raise RuntimeError("a run reported Error: %r" % line[:300])
            if name != "Done":
                continue
            in_flight.discard(message["params"]["object"]["$object"])
            finished += 1
    rss_end = vm_rss_kib(server.proc.pid)
    t_end = time.monotonic()
    server.proc.stdin.close()
    status = server.proc.wait()

    measured = args.count - warmup
    rate = measured / (t_end - t_warm) if measured and t_end > t_warm else 0.0
    if rss_warm is None:
        rss_warm = rss_end
    growth = (rss_end - rss_warm) / rss_warm * 100 if rss_warm else 0.0
    print("extractions: %d (warm-up %d), links reported: %d"
          % (args.count, warmup, links_seen))
    print("VmRSS after warm-up: %d KiB, at the end: %d KiB (%+.1f%%)"
          % (rss_warm, rss_end, growth))
    print("pages/s after warm-up: %.0f; total time %.1f s"
          % (rate, t_end - t_start))
    print("server exit status: %d" % status)
    ok = status == 0 and growth <= 10.0
    print("soak: %s" % ("ok" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
