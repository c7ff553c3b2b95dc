#!/usr/bin/env python3
"""Extracts the links of many web archives on a Dask cluster: one task per
WARC file, each running `quenlaris extract --warc FILE` on a worker, and one
result file per WARC in the output directory (FILE's name with the format's
extension: .jsonl, .tsv or .txt). The result files, concatenated in the order
of the WARC list, are what one `quenlaris extract --warc` over all the files
writes.

Usage: warc_dask.py [--scheduler ADDRESS] --out DIR [options] WARC... [-- EXTRACT OPTIONS]
       warc_dask.py ... --list FILE     (WARC paths one a line; '-': standard input)

Without --scheduler the files are read on a cluster of this machine (a
LocalCluster on 127.0.0.1). Each worker needs `quenlaris` (or --quenlaris),
the WARC files at the same paths (relative paths count from --workdir) and
write access to DIR: a shared file system, as for the crawl itself.

Exit status: 0 when every WARC was read without an error; 1 when a WARC's
extract failed (no result file is written for it) or ended a record or the
file with an Error event (its result file is whole and says which, as one
process would); 2 for a usage error. Each such WARC is reported on standard
error.
"""
import argparse
import os
import subprocess
import sys

FORMAT_EXTENSIONS = {"jsonl": ".jsonl", "tsv": ".tsv", "urls": ".txt"}


def output_format(extract_options):
    """The --format that the extract options ask for (jsonl by default)."""
    found = "jsonl"
    for i, option in enumerate(extract_options):
        if option == "--format" and i + 1 < len(extract_options):
            found = extract_options[i + 1]
        elif option.startswith("--format="):
            found = option.split("=", 1)[1]
    return found


def extract_one(quenlaris, warc, options, result, workdir):
    """Runs on a worker: extracts one WARC into `result`. Returns (exit
    status, the last lines of standard error). The output goes to a
    temporary name first, so a result file is never half written."""
    os.makedirs(os.path.dirname(result), exist_ok=True)
    partial = "%s.part-%d" % (result, os.getpid())
    try:
        with open(partial, "wb") as out:
            done = subprocess.run([quenlaris, "extract", "--warc", warc, *options],
                                  stdout=out, stderr=subprocess.PIPE, cwd=workdir)
    except OSError as error:  # no quenlaris, no such workdir, DIR not writable
        for stale in (partial, result):
            if os.path.exists(stale):
                os.unlink(stale)
        return (127, str(error))
    errors = done.stderr.decode("utf-8", "replace").strip().splitlines()
    # 0: every record read; 1: some records failed, each with its Error
    # event, and the output is whole. Anything else (a usage error, a
    # signal) leaves no usable output.
    if done.returncode in (0, 1):
        os.replace(partial, result)
    else:
        # A result of an earlier run must not pass for this one's.
        os.unlink(partial)
        if os.path.exists(result):
            os.unlink(result)
    return (done.returncode, "\n".join(errors[-5:]))


def parse_arguments(argv):
    extract_options = []
    if "--" in argv:
        at = argv.index("--")
        argv, extract_options = argv[:at], argv[at + 1:]
    parser = argparse.ArgumentParser(
        description="quenlaris extract --warc over WARC files on a Dask cluster, "
                    "one result file per WARC. Options after '--' go to extract.")
    parser.add_argument("warcs", nargs="*", metavar="WARC", help="WARC files, in order")
    parser.add_argument("--list", metavar="FILE",
                        help="a file of WARC paths, one a line ('-': standard input)")
    parser.add_argument("--out", required=True, metavar="DIR",
                        help="the directory of the result files (every worker writes there)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a Dask scheduler, e.g. tcp://10.1.2.3:8786 "
                             "(default: a cluster of this machine on 127.0.0.1)")
    parser.add_argument("--local-workers", type=int, default=2, metavar="N",
                        help="workers of the local cluster, one WARC at a time each "
                             "(default 2; each extract uses every core)")
    parser.add_argument("--quenlaris", default="quenlaris", metavar="PATH",
                        help="the command on the workers (default: quenlaris on their PATH)")
    parser.add_argument("--workdir", default=os.getcwd(), metavar="DIR",
                        help="the directory the workers run in (default: this one)")
    args = parser.parse_args(argv)
    warcs = list(args.warcs)
    if args.list is not None:
        try:
            if args.list == "-":
                lines = sys.stdin.read().split("\n")
            else:
                with open(args.list, encoding="utf-8") as f:
                    lines = f.read().split("\n")
        except OSError as error:
            parser.error("cannot read --list: %s" % error)
        warcs += [line for line in lines if line]  # paths as written, as parallel reads them
    if not warcs:
        parser.error("no WARC files given")
    if "-" in warcs:
        parser.error("'-' (standard input) cannot be read on a cluster's workers")
    if args.local_workers < 1:
        parser.error("--local-workers takes a positive number")
    fmt = output_format(extract_options)
    if fmt not in FORMAT_EXTENSIONS:
        parser.error("unknown --format %s" % fmt)
    # Results are named after their WARC, so two WARCs of the same name in
    # different directories would overwrite each other's result.
    names = {}
    for warc in warcs:
        name = os.path.basename(warc) + FORMAT_EXTENSIONS[fmt]
        if name in names and names[name] != warc:
            parser.error("%s and %s would write the same result file %s"
                         % (names[name], warc, name))
        names[name] = warc
    args.warcs = list(dict.fromkeys(warcs))  # a WARC listed twice is read once
    args.extract_options = extract_options
    args.extension = FORMAT_EXTENSIONS[fmt]
    args.out = os.path.abspath(args.out)
    return args


def main(argv):
    args = parse_arguments(argv)
    try:
        from distributed import Client, LocalCluster, as_completed
    except ImportError:
        sys.exit("warc_dask.py: needs the Python module distributed "
                 "(Debian: python3-distributed, for /usr/bin/python3)")
    os.makedirs(args.out, exist_ok=True)
    if args.scheduler:
        cluster = None
        client = Client(args.scheduler)
    else:
        # Each task waits on its own process, which uses every core: one
        # thread per worker is enough.
        cluster = LocalCluster(host="127.0.0.1", n_workers=args.local_workers,
                               threads_per_worker=1, dashboard_address=None)
        client = Client(cluster)
    try:
        futures = {}
        for warc in args.warcs:
            result = os.path.join(args.out, os.path.basename(warc) + args.extension)
            future = client.submit(extract_one, args.quenlaris, warc, args.extract_options,
                                   result, args.workdir, pure=False)
            futures[future] = warc
        failed = with_failed_records = 0
        for future in as_completed(futures):
            warc = futures[future]
            try:
                status, errors = future.result()
            except Exception as error:  # the task itself died (a lost worker, ...)
                status, errors = -1, "%s: %s" % (type(error).__name__, error)
            if status == 0:
                continue
            if status == 1:
                with_failed_records += 1
                what = "a record or the file could not be read (see the Error events of %s)" % (
                    os.path.join(args.out, os.path.basename(warc) + args.extension))
            else:
                failed += 1
                what = "failed (status %d), no result written" % status
            print("warc_dask.py: %s: %s%s" % (warc, what, ("\n" + errors) if errors else ""),
                  file=sys.stderr)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    if failed or with_failed_records:
        print("warc_dask.py: of %d WARC files, %d failed and %d had errors"
              % (len(args.warcs), failed, with_failed_records), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
