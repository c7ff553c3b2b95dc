#!/usr/bin/env python3
"""Runs commands in turn, RUNS rounds, and prints each one's CPU and wall time.

usage: bench/alternate_cpu.py RUNS LABEL 'COMMAND' [LABEL 'COMMAND']...

Each round runs every command once, in the order given, with its standard
output and error to /dev/null, so that a shared machine's load falls on all
of them alike. CPU time is user + system of the command and its children
(getrusage); the figures are the median and the least of the rounds. On a
loaded machine the CPU times, and their ratios, say more than wall times.
Standard library only.
"""

import os
import resource
import statistics
import subprocess
import sys
import time


def main():
    if len(sys.argv) < 4 or len(sys.argv) % 2 != 0:
        sys.exit(__doc__.strip().split("\n\n")[1])
    runs = int(sys.argv[1])
    pairs = list(zip(sys.argv[2::2], sys.argv[3::2]))
    cpu = {label: [] for label, _ in pairs}
    wall = {label: [] for label, _ in pairs}
    with open(os.devnull, "w") as devnull:
        for _ in range(runs):
            for label, command in pairs:
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                start = time.perf_counter()
                subprocess.run(command, shell=True, stdout=devnull,
                               stderr=devnull, check=False)
                wall[label].append(time.perf_counter() - start)
                after = resource.getrusage(resource.RUSAGE_CHILDREN)
                cpu[label].append(after.ru_utime - before.ru_utime +
                                  after.ru_stime - before.ru_stime)
    print("| command | CPU ms, median | CPU ms, least | wall ms, median |")
    print("|---|---:|---:|---:|")
    for label, _ in pairs:
        print(f"| {label} | {statistics.median(cpu[label]) * 1e3:.1f} | "
              f"{min(cpu[label]) * 1e3:.1f} | "
              f"{statistics.median(wall[label]) * 1e3:.1f} |")


if __name__ == "__main__":
    main()
