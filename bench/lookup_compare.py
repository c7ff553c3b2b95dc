#!/usr/bin/env python3
"""Whole-process host lookups, as users run them, side by side with peers:
  quenlaris lookup --file (the non-blocking resolver, --concurrency 256)
  quenlaris lookup --file --resolver system (the C library, one at a time)
  getaddrinfo in 64 threads (C, bench/peers/getaddrinfo_threads.c)
  Node's dns.promises.resolve4, 256 at once (bench/peers/resolve4.js)
against dnsmasq in a network namespace of the benchmark's own (nothing
leaves the machine, and the machine's resolver configuration is not
touched), then the same through a relay that hands every answer back 20 ms
late (bench/peers/dns_delay_relay.py; the kernel here has no netem), and
quenlaris's resident memory for 100,000 names. Every tool reads the same
names file and writes one line per name to /dev/null; one untimed run each
counts the names resolved to the right address. Runs alternate between the
tools; each figure is the median of --runs runs.

Usage (as root): bench/lookup_compare.py [options]
  --runs N           timed runs per tool and case (default 3)
  --names N          names of the local case (default 10000)
  --relay-names N    names of the 20 ms case (default 1000)
  --memory-names N   names of the memory case (default 100000)
  --delay MS         the relay's delay (default 20)
  --quenlaris PATH   the binary to measure (default: build/release's)
  --work DIR         the peers and the names files (default: build/bench-lookup)
"""
import argparse
import collections
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
from dns_namespace import (PYTHON, DnsNamespace, Unavailable,  # noqa: E402
                           bulk_address, bulk_name)

RELAY = os.path.join(REPO, "bench", "peers", "dns_delay_relay.py")


def die(message):
    print("lookup_compare.py: " + message, file=sys.stderr)
    sys.exit(2)


def build_peers(work):
    os.makedirs(work, exist_ok=True)
    source = os.path.join(REPO, "bench", "peers", "getaddrinfo_threads.c")
    binary = os.path.join(work, "getaddrinfo_threads")
    if not os.path.exists(binary) or os.path.getmtime(source) > os.path.getmtime(binary):
        subprocess.run(["cc", "-O2", "-pthread", "-o", binary, source], check=True)
    for tool, package in [("node", "nodejs"), ("/usr/bin/time", "time")]:
        if shutil.which(tool) is None:
            die("%s is not installed (apt-get install %s)" % (tool, package))
    return binary


def names_file(work, count):
    path = os.path.join(work, "names-%d.txt" % count)
    if not os.path.exists(path):
        with open(path + ".tmp", "w") as f:
            for i in range(count):
                f.write(bulk_name(i) + "\n")
        os.replace(path + ".tmp", path)
    return path


def resolved(output, tool):
    """Names answered with their own address, from either output form:
    quenlaris's JSON lines or the peers' NAME<TAB>ADDRESS. The outcomes of
    quenlaris's other names go to standard error."""
    good = 0
    failed = collections.Counter()
    for line in output.splitlines():
        if line.startswith("{") and '"outcome":"address"' not in line:
            failed[line.split('"outcome":"', 1)[1].split('"', 1)[0]] += 1
        if line.startswith("{"):
            # Cheaper than json.loads for 100,000 lines, and exact for
            # the names and addresses of this benchmark.
            name = line.split('"name":"', 1)[1].split('"', 1)[0]
            address = line.split('"sIPAddress":"', 1)[1].split('"', 1)[0] \
                if '"sIPAddress":"' in line else "-"
        else:
            name, _, address = line.partition("\t")
        if name.startswith("n") and name.endswith(".bulk.test"):
            if address == bulk_address(int(name[1:7])):
                good += 1
    if failed:
        print("lookup_compare.py: %s: %s" % (tool, dict(failed)), file=sys.stderr)
    return good


def run_once(ns, command, rss_file, capture=False):
    """(wall seconds, CPU seconds, max RSS in MB, output or None)."""
    # /usr/bin/time forks the tool, so the peak it reports is the tool's own
    # (the peak of a process survives exec, and `ip netns exec` has one).
    timed = ["/usr/bin/time", "-f", "%M", "-o", rss_file, *command]
    start = time.monotonic()
    process = subprocess.Popen(ns.command(timed), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    output = process.stdout.read().decode("utf-8", "replace") if capture else None
    _, _, usage = os.wait4(process.pid, 0)
    process.returncode = 0
    wall = time.monotonic() - start
    with open(rss_file) as f:
        rss = int(f.read().split()[-1]) / 1024.0
    return wall, usage.ru_utime + usage.ru_stime, rss, output


def run_case(title, ns, tools, count, runs, base_name):
    rss_file = os.path.join(ns.workdir, "rss")
    checks = {}
    for name, command in tools:
        *_, output = run_once(ns, command, rss_file, capture=True)
        checks[name] = resolved(output, name)
    samples = {name: [] for name, _ in tools}
    for _ in range(runs):
        for name, command in tools:
            samples[name].append(run_once(ns, command, rss_file)[:3])
    print()
    print("### %s: %d names, median of %d runs" % (title, count, runs))
    print()
    print("| tool | wall s | CPU s | lookups/s | max RSS MB | resolved | speed vs %s |"
          % base_name)
    print("|---|---:|---:|---:|---:|---:|---:|")
    base_wall = statistics.median(s[0] for s in samples[base_name])
    for name, _ in tools:
        wall = statistics.median(s[0] for s in samples[name])
        cpu = statistics.median(s[1] for s in samples[name])
        rss = statistics.median(s[2] for s in samples[name])
        print("| %s | %.3f | %.2f | %.0f | %.1f | %d | %.2fx |" % (
            name, wall, cpu, count / wall, rss, checks[name], base_wall / wall))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(add_help=True, usage=__doc__)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--names", type=int, default=10000)
    parser.add_argument("--relay-names", type=int, default=1000)
    parser.add_argument("--memory-names", type=int, default=100000)
    parser.add_argument("--delay", type=int, default=20)
    parser.add_argument("--quenlaris",
                        default=os.path.join(REPO, "build", "release", "src", "cli", "quenlaris"))
    parser.add_argument("--work", default=os.path.join(REPO, "build", "bench-lookup"))
    args = parser.parse_args()
    if args.runs < 1:
        die("--runs takes a positive number")
    if max(args.names, args.relay_names, args.memory_names) > 131072:
        die("at most 131072 names")
    quenlaris = os.path.abspath(args.quenlaris)
    if not os.access(quenlaris, os.X_OK):
        die("no executable %s (build it: cmake --build build/release --target quenlaris)"
            % quenlaris)
    work = os.path.abspath(args.work)
    gai = build_peers(work)
    resolve4 = os.path.join(REPO, "bench", "peers", "resolve4.js")
    version = subprocess.run([quenlaris, "--version"], capture_output=True,
                             text=True).stdout.strip()
    print("## bench/lookup_compare.py on %s, %d cores; %s"
          % (platform.machine(), os.cpu_count(), version))
    print("dnsmasq on the namespace's loopback, names from its hosts file; "
          "one line per name to /dev/null")

    def tools(names, include_system=True):
        rows = [("quenlaris --concurrency 256",
                 [quenlaris, "lookup", "--file", names, "--concurrency", "256"])]
        if include_system:
            rows.append(("quenlaris --resolver system",
                         [quenlaris, "lookup", "--file", names, "--resolver", "system"]))
        rows.append(("getaddrinfo, 64 threads (C)", [gai, names, "64"]))
        rows.append(("Node resolve4, 256 at once", ["node", resolve4, names, "256"]))
        return rows

    try:
        bulk = max(args.names, args.memory_names)
        with DnsNamespace(bulk=bulk, log_queries=False) as ns:
            local = names_file(work, args.names)
            run_case("Local dnsmasq", ns, tools(local), args.names, args.runs,
                     "quenlaris --concurrency 256")
            many = names_file(work, args.memory_names)
            run_case("Memory: local dnsmasq", ns,
                     [("quenlaris --concurrency 256",
                       [quenlaris, "lookup", "--file", many, "--concurrency", "256"]),
                      ("Node resolve4, 256 at once", ["node", resolve4, many, "256"])],
                     args.memory_names, 1, "quenlaris --concurrency 256")
        # The relay stands where resolv.conf points, in front of dnsmasq.
        with DnsNamespace(bulk=args.relay_names, log_queries=False,
                          address="127.0.0.5") as ns:
            ns.spawn([PYTHON, RELAY, "127.0.0.1", "53", "127.0.0.5", "53",
                      str(args.delay)])
            ns.wait_listening("127.0.0.1", 53)
            relay = names_file(work, args.relay_names)
            rows = tools(relay)
            rows.insert(0, rows.pop(1))  # the serial resolver first: the base
            run_case("Through a relay %d ms late" % args.delay, ns, rows,
                     args.relay_names, args.runs, "quenlaris --resolver system")
    except Unavailable as why:
        die(str(why))


if __name__ == "__main__":
    main()
