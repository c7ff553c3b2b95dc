#!/usr/bin/python3
"""Web archives read on several workers: examples/warc_dask.py on a Dask
cluster of this machine, and the GNU parallel recipe of docs/scaling.md on
`:`, each give per WARC file what one `quenlaris extract --warc` over all the
files gives. The archives are GNU wget's, crawling examples/site from
Python's http.server on 127.0.0.1.

Usage: warc_scale_out_test.py QUENLARIS_BINARY [unittest arguments...]
(run with /usr/bin/python3, the Python that sees Debian's python3-distributed)
"""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BINARY = None
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SITE = os.path.join(ROOT, "examples", "site")
SCRIPT = os.path.join(ROOT, "examples", "warc_dask.py")
# Three archives of the site's pages; the last one uncompressed.
ARCHIVES = [("a.warc.gz", ["index.html", "about.html"]),
            ("b.warc.gz", ["news/", "old.html", "index.html"]),
            ("c.warc", ["shop/"])]


def serve_and_capture(directory, into):
    """Serves `directory` on 127.0.0.1 and has wget write ARCHIVES into
    `into`; the server is stopped whatever happens."""
    server = subprocess.Popen(
        [sys.executable, "-u", "-m", "http.server", "--bind", "127.0.0.1", "0"],
        cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = server.stdout.readline()  # "Serving HTTP on 127.0.0.1 port N ..."
        port = int(line.split(" port ")[1].split()[0])
        for name, paths in ARCHIVES:
            with open(os.path.join(into, name + ".urls"), "w") as f:
                f.writelines("http://127.0.0.1:%d/%s\n" % (port, path) for path in paths)
            base = name[:-len(".warc.gz")] if name.endswith(".gz") else name[:-len(".warc")]
            # Without keep-alive: http.server closes each connection after
            # its answer, and a request sent on a closing one gets nothing.
            command = ["wget", "--quiet", "--no-http-keep-alive", "--tries=1",
                       "--timeout=30", "--no-proxy",
                       "--input-file=" + name + ".urls", "--output-document=/dev/null",
                       "--warc-file=" + base]
            if not name.endswith(".gz"):
                command.append("--no-warc-compression")
            subprocess.run(command, cwd=into, check=True, timeout=60)
    finally:
        server.kill()
        server.wait(timeout=30)
        server.stdout.close()


class Archives(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("wget", "parallel"):
            if shutil.which(tool) is None:
                raise AssertionError(
                    "%s is not installed (scripts/deps.sh installs it)" % tool)
        cls.tmp = tempfile.mkdtemp(prefix="warc-scale-out-")
        serve_and_capture(SITE, cls.tmp)
        cls.warcs = [name for name, _ in ARCHIVES]
        cls.env = dict(os.environ)
        cls.env["PATH"] = os.path.dirname(BINARY) + os.pathsep + cls.env.get("PATH", "")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def one_process(self, warcs, *options):
        done = subprocess.run([BINARY, "extract", "--warc", *warcs, *options],
                              cwd=self.tmp, capture_output=True, timeout=120)
        return done.returncode, done.stdout

    def run_tool(self, command):
        done = subprocess.run(command, cwd=self.tmp, env=self.env, capture_output=True,
                              timeout=240)
        return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


class DaskTest(Archives):
    """examples/warc_dask.py on a LocalCluster of this machine."""

    def dask(self, out, warcs, *options, listed=False):
        """Runs the script; with `listed`, the WARC paths come in a --list file."""
        if listed:
            with open(os.path.join(self.tmp, out + ".list"), "w") as f:
                f.writelines(warc + "\n" for warc in warcs)
            warcs = ["--list", out + ".list"]
        return self.run_tool([sys.executable, SCRIPT, "--quenlaris", BINARY, "--out", out,
                              *warcs, "--", *options])

    def results(self, out, warcs, extension):
        merged = b""
        for warc in warcs:
            with open(os.path.join(self.tmp, out, warc + extension), "rb") as f:
                merged += f.read()
        return merged

    def test_results_merge_to_one_process(self):
        try:
            import distributed  # noqa: F401
        except ImportError:
            self.fail("python3-distributed is not installed (scripts/deps.sh installs it)")
        for options, extension, listed in [((), ".jsonl", False),
                                           (("--format", "tsv", "--depth", "2"), ".tsv", True)]:
            with self.subTest(options=options):
                out = "out" + extension
                status, stdout, err = self.dask(out, self.warcs, *options, listed=listed)
                self.assertEqual(status, 0, err)
                one_status, one = self.one_process(self.warcs, *options)
                self.assertEqual(one_status, 0)
                self.assertIn(b"127.0.0.1", one)
                self.assertEqual(self.results(out, self.warcs, extension), one)
                self.assertEqual(stdout, b"")

    def test_each_failure_is_reported_with_its_file(self):
        # A truncated archive and a missing one end with their Error events,
        # as in one process; the others' results are whole.
        with open(os.path.join(self.tmp, "a.warc.gz"), "rb") as f:
            whole = f.read()
        self.assertGreater(len(gzip.decompress(whole)), 1000)
        with open(os.path.join(self.tmp, "cut.warc.gz"), "wb") as f:
            f.write(whole[:len(whole) * 2 // 3])
        warcs = ["cut.warc.gz", "missing.warc.gz", "c.warc"]
        status, _, err = self.dask("failing", warcs)
        self.assertEqual(status, 1, err)
        for warc in ("cut.warc.gz", "missing.warc.gz"):
            self.assertIn("warc_dask.py: %s: " % warc, err)
        self.assertNotIn("c.warc:", err)
        one_status, one = self.one_process(warcs)
        self.assertEqual(one_status, 1)
        self.assertEqual(self.results("failing", warcs, ".jsonl"), one)
        # An extract that cannot run leaves no result file, not even an
        # earlier run's.
        status, _, err = self.dask("failing", ["c.warc"], "--depth", "not-a-number")
        self.assertEqual(status, 1, err)
        self.assertIn("c.warc: failed (status 2)", err)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "failing", "c.warc.jsonl")))

    def test_usage_errors(self):
        for arguments, reason in [
                (["--out", "x"], "no WARC files given"),
                (["--out", "x", "-"], "standard input"),
                (["--out", "x", "a/w.warc", "b/w.warc"], "same result file"),
                (["--out", "x", "a.warc", "--", "--format", "xml"], "unknown --format")]:
            with self.subTest(arguments=arguments):
                status, _, err = self.run_tool([sys.executable, SCRIPT, *arguments])
                self.assertEqual(status, 2)
                self.assertIn(reason, err)


class ParallelTest(Archives):
    """The GNU parallel recipe of docs/scaling.md, on this machine (`:`)."""

    def test_merged_output_and_per_file_results_equal_one_process(self):
        command = ["parallel", "--will-cite", "--keep-order", "--sshlogin", "2/:",
                   "quenlaris", "extract", "--warc", "{}", ":::", *self.warcs]
        status, merged, err = self.run_tool(command)
        self.assertEqual(status, 0, err)
        self.assertEqual(merged, self.one_process(self.warcs)[1])
        # One result file per WARC, and a job log with each file's status.
        os.makedirs(os.path.join(self.tmp, "per-file"), exist_ok=True)
        warcs = self.warcs + ["missing.warc.gz"]
        status, _, err = self.run_tool(
            ["parallel", "--will-cite", "--sshlogin", "2/:", "--joblog", "jobs.tsv",
             "quenlaris extract --warc {} > per-file/{/}.jsonl", ":::", *warcs])
        self.assertEqual(status, 1, err)  # one failed job
        for warc in warcs:
            with open(os.path.join(self.tmp, "per-file", warc + ".jsonl"), "rb") as f:
                self.assertEqual(f.read(), self.one_process([warc])[1])
        with open(os.path.join(self.tmp, "jobs.tsv")) as f:
            log = [line.rstrip("\n").split("\t") for line in f]
        exit_column = log[0].index("Exitval")
        statuses = {row[-1].split()[-3]: row[exit_column] for row in log[1:]}
        self.assertEqual(statuses, {"a.warc.gz": "0", "b.warc.gz": "0", "c.warc": "0",
                                    "missing.warc.gz": "1"})


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
