"""Runs the quenlaris binary for the end-to-end tests.

A test sets BINARY from its command line before the tests start; the test
scripts import this module from their own folder.
"""
import json
import os
import subprocess
import tempfile
import unittest

BINARY = None


def run(*args, stdin=None, timeout=120):
    """Runs the binary; returns (exit status, stdout text, stderr text)."""
    done = subprocess.run([BINARY, *args], input=stdin, capture_output=True,
                          timeout=timeout)
    return (done.returncode, done.stdout.decode("utf-8"),
            done.stderr.decode("utf-8"))


def jsonl(text):
    """The JSON values of a text of one value a line."""
    return [json.loads(line) for line in text.splitlines()]


class ScratchDirTest(unittest.TestCase):
    """A test case with a fresh temporary folder, self.dir, per test."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def write(self, name, data):
        """Writes the bytes `data` to `name` in self.dir; returns its path."""
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path
