#!/usr/bin/env python3
"""The C interface from a C program (bench/capi_links.c) against the command
line, over the same manifest, with the same pairs and options:

  quenlaris extract --manifest FILE --jobs 1 --format jsonl
    --spider-ext-domains --link a:href --link img:src --link link:href
    --link script:src --link frame:src --link iframe:src --link area:href

Both write their JSON lines to /dev/null; the runs alternate, and each
figure is the median of --runs runs of the CPU time (user + system) and the
wall time of the whole process. One untimed run of each first checks that
the two outputs are the same bytes.

Usage: capi_compare.py [--runs N] [--repeat K] [--check] [--build DIR]
                       [MANIFEST]
  MANIFEST  default: manifest.tsv of $QUENLARIS_CORPUS_DIR, else of
            ../shared/corpus/pages from the repository
  --build   the build tree holding src/cli/quenlaris and bench/capi_links
            (default build/release)
  --repeat  read the manifest's pages K times in each run (default 5), so
            that a run lasts long enough to time
  --check   compare the outputs only (no timing, the pages once); exit 1
            when they differ
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
PAIRS = ["a:href", "img:src", "link:href", "script:src", "frame:src",
         "iframe:src", "area:href"]


def commands(build, manifest):
    quenlaris = [os.path.join(build, "src", "cli", "quenlaris"), "extract",
                 "--manifest", manifest, "--jobs", "1", "--format", "jsonl",
                 "--spider-ext-domains"]
    for pair in PAIRS:
        quenlaris += ["--link", pair]
    c_program = [os.path.join(build, "bench", "capi_links"), manifest]
    return [("quenlaris extract --jobs 1", quenlaris),
            ("C program over libquenlaris", c_program)]


def command_manifest(command):
    return command[command.index("--manifest") + 1] if "--manifest" in command \
        else command[-1]


def run_once(command, out):
    """Wall seconds and CPU seconds (user + system) of one run."""
    start = time.monotonic()
    # Both open the manifest's files as written: from its directory.
    process = subprocess.Popen(command, stdout=out, stderr=subprocess.DEVNULL,
                               cwd=os.path.dirname(command_manifest(command)))
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - start
    if process.returncode != 0:
        sys.exit(f"capi_compare.py: {command[0]} failed ({process.returncode})")
    return wall, usage.ru_utime + usage.ru_stime


def same_output(tools):
    outputs = []
    with tempfile.TemporaryDirectory() as work:
        for i, (_, command) in enumerate(tools):
            path = os.path.join(work, str(i))
            with open(path, "wb") as out:
                run_once(command, out)
            with open(path, "rb") as f:
                outputs.append(f.read())
    return outputs[0] == outputs[1], outputs[0].count(b'"AddLinkToQueue"')


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    corpus = os.environ.get("QUENLARIS_CORPUS_DIR") or os.path.join(
        REPO, "..", "shared", "corpus", "pages")
    parser.add_argument("manifest", nargs="?",
                        default=os.path.join(corpus, "manifest.tsv"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--build", default=os.path.join(REPO, "build", "release"))
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    manifest = os.path.abspath(args.manifest)
    if not os.path.isfile(manifest):
        parser.error(f"no manifest {manifest}")
    build = os.path.abspath(args.build)
    same, links = same_output(commands(build, manifest))
    if not same:
        print("capi_compare.py: the C program's output differs from the "
              "command's", file=sys.stderr)
        return 1
    if args.check:
        print(f"same output: {links} links")
        return 0

    with tempfile.TemporaryDirectory() as work:
        return timed(build, manifest, work, args.runs, max(1, args.repeat))


def repeated(manifest, work, repeat):
    """The manifest's lines `repeat` times over, in a manifest of `work`
    (the files made absolute, with the header line kept once)."""
    base = os.path.dirname(manifest)
    with open(manifest, "rb") as f:
        lines = f.read().splitlines()
    header = []
    file_column = 0
    names = lines[0].split(b"\t") if lines else []
    if b"file" in names and b"url" in names:
        header = [lines.pop(0)]
        file_column = names.index(b"file")
    pages = []
    for line in lines:
        if not line or line.startswith(b"#"):
            continue
        columns = line.split(b"\t")
        columns[file_column] = os.path.join(os.fsencode(base),
                                            columns[file_column])
        pages.append(b"\t".join(columns))
    path = os.path.join(work, "manifest.tsv")
    with open(path, "wb") as out:
        out.write(b"\n".join(header + pages * repeat) + b"\n")
    return path, len(pages) * repeat


def timed(build, manifest, work, runs, repeat):
    big, pages = repeated(manifest, work, repeat)
    tools = commands(build, big)
    walls = [[] for _ in tools]
    cpus = [[] for _ in tools]
    with open(os.devnull, "wb") as null:
        for _ in range(runs):
            for i, (_, command) in enumerate(tools):
                wall, cpu = run_once(command, null)
                walls[i].append(wall)
                cpus[i].append(cpu)
    print(f"{manifest}, read {repeat} times: {pages} pages, median of {runs} "
          "runs\n")
    print("| tool | wall s | CPU s | CPU vs quenlaris --jobs 1 |")
    print("|---|---:|---:|---:|")
    base = statistics.median(cpus[0])
    for i, (name, _) in enumerate(tools):
        cpu = statistics.median(cpus[i])
        print(f"| {name} | {statistics.median(walls[i]):.3f} | {cpu:.3f} | "
              f"{cpu / base:.2f}x |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
