#!/usr/bin/env python3
"""What `quenlaris extract --manifest M --jobs N` would give on N cores.

A discrete-event simulation of the command's threads over the pages of a
manifest, from per-page costs measured on one core:

- each page costs FIXED seconds plus PER_BYTE seconds per byte of its file
  on its thread (fitted from two runs: many small pages and the corpus);
- every thread beyond the first makes each page cost EXTRA times more (its
  own buffers and caches, the hand-over), as measured with --jobs 2;
- pages are handed out in manifest order to the next free thread, and at
  most 4 N pages are taken and not yet written (the command's window;
  --window changes the 4);
- the thread that ends the page whose turn it is writes it, and the ready
  pages after it: WRITE seconds per output byte, one writer at a time, and
  the writing thread takes no page meanwhile;
- the machine caps the rate: BANDWIDTH bytes/s of memory traffic, TRAFFIC
  bytes of it per page byte (the kernel's copy out of the page cache, the
  buffer it lands in, the output), and the file system's FS bytes/s for
  pages that are not in the page cache (0: all cached).

Prints, for each N, the time, the speed-up over one thread and what bounds
it. Standard library only.
"""

import argparse
import heapq
import os


def page_sizes(manifest):
    base = os.path.dirname(os.path.abspath(manifest))
    sizes = []
    with open(manifest, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            cells = line.rstrip("\r\n").split("\t")
            if len(cells) < 2 or not cells[0] or cells[0].startswith("#"):
                continue
            if cells[0].lower() == "file":
                continue
            path = os.path.join(base, cells[0])
            try:
                sizes.append(os.path.getsize(path))
            except OSError:
                continue
    return sizes


def simulate(sizes, jobs, args):
    """Seconds of wall time on `jobs` threads, with no cap of the machine."""
    factor = 1.0 + args.extra if jobs > 1 else 1.0
    cost = [(args.fixed + args.per_byte * s) * factor for s in sizes]
    out = [s * args.output_ratio * args.write for s in sizes]
    window = args.window * jobs
    free_at = [0.0] * jobs  # when each thread may take a page
    busy = [False] * jobs  # a page of the thread's is running
    ended = set()  # pages ended and not yet written
    written = 0
    writer_free = 0.0  # the end of the writes so far
    writer = -1  # the thread writing until writer_free
    taken = 0
    running = []  # (when the page ends, page, thread)
    clock = 0.0
    while written < len(sizes):
        for t in sorted(range(jobs), key=lambda k: free_at[k]):
            if taken >= len(sizes) or taken - written >= window:
                break
            if busy[t] or free_at[t] > clock:
                continue
            busy[t] = True
            heapq.heappush(running, (clock + cost[taken], taken, t))
            taken += 1
        idle = [free_at[t] for t in range(jobs)
                if not busy[t] and free_at[t] > clock]
        if running and (not idle or running[0][0] <= min(idle)):
            clock, page, t = heapq.heappop(running)
            busy[t] = False
            free_at[t] = clock
            ended.add(page)
            # The thread that ends the head page writes the pages that are
            # ready from there on; while another thread writes, it does.
            if written in ended:
                w = writer if writer_free > clock else t
                while written in ended:
                    ended.discard(written)
                    writer_free = max(writer_free, clock) + out[written]
                    written += 1
                writer = w
                free_at[w] = max(free_at[w], writer_free)
        elif idle:
            clock = min(idle)
        else:
            break
    wall = max([writer_free] + free_at)
    # What bounds the run: the single writer when it is busy nearly all the
    # time; threads that idle, the window full behind a large page at its
    # head (or at the end of a short run, the last large pages); else the
    # cores themselves.
    if sum(out) >= 0.9 * wall:
        bound = "the output writer"
    elif wall > 1.25 * sum(cost) / jobs:
        bound = "the window behind large pages"
    else:
        bound = "the cores"
    return wall, bound


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("manifest")
    parser.add_argument("--fixed", type=float, default=20e-6,
                        help="seconds per page (default: 20 us)")
    parser.add_argument("--per-byte", type=float, default=2.3e-9,
                        help="seconds per page byte (default: 2.3 ns)")
    parser.add_argument("--extra", type=float, default=0.05,
                        help="extra cost per page with a second thread")
    parser.add_argument("--output-ratio", type=float, default=0.33,
                        help="output bytes per page byte")
    parser.add_argument("--write", type=float, default=0.21e-9,
                        help="seconds per output byte for the writer")
    parser.add_argument("--bandwidth", type=float, default=100e9,
                        help="memory bytes/s of the machine")
    parser.add_argument("--traffic", type=float, default=3.0,
                        help="memory bytes moved per page byte")
    parser.add_argument("--fs", type=float, default=0.0,
                        help="file system bytes/s for uncached pages (0: cached)")
    parser.add_argument("--window", type=int, default=4,
                        help="pages taken ahead of the output, per thread")
    parser.add_argument("--repeat", type=int, default=1,
                        help="the manifest this many times over (a longer crawl)")
    parser.add_argument("--cores", default="1,2,8,32,64")
    args = parser.parse_args()

    sizes = page_sizes(args.manifest) * args.repeat
    total = sum(sizes)
    one, _ = simulate(sizes, 1, args)
    print(f"{len(sizes)} pages, {total / 1e6:.1f} MB; one thread {one:.3f} s "
          f"({total / one / 1e6:.0f} MB/s)")
    print("| cores | s | MB/s | speed-up | bound by |")
    print("|---:|---:|---:|---:|---|")
    for jobs in (int(n) for n in args.cores.split(",")):
        cpu, cpu_bound = simulate(sizes, jobs, args)
        limits = {cpu_bound: cpu,
                  "memory bandwidth": total * args.traffic / args.bandwidth}
        if args.fs > 0:
            limits["the file system"] = total / args.fs
        bound = max(limits, key=limits.get)
        seconds = limits[bound]
        print(f"| {jobs} | {seconds:.4f} | {total / seconds / 1e6:.0f} | "
              f"{one / seconds:.1f}x | {bound} |")


if __name__ == "__main__":
    main()
