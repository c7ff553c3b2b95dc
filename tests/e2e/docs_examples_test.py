#!/usr/bin/env python3
"""The examples of the documentation still hold: every command written as
"$ command" in a code block of README.md and docs/*.md is run from the
project's root with the quenlaris binary first on PATH, and its output
(standard output and standard error together) must be the lines that follow
it in the block. The sample Python host prints the links of a UTF-8 page
correctly.

Usage: docs_examples_test.py QUENLARIS_BINARY SOURCE_DIR [unittest arguments...]
"""
import os
import subprocess
import sys
import unittest

BINARY = None
SOURCE_DIR = None
MARK = "@@end-of-example-output@@"


def examples(path):
    """Yields the code blocks of a Markdown file that hold "$ " commands, each
    as a list of (first line number, command, expected output lines)."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        if not lines[i].startswith("```"):
            i += 1
            continue
        i += 1
        block = []
        while i < len(lines) and not lines[i].startswith("```"):
            line = lines[i]
            if line.startswith("$ "):
                number = i + 1
                command = line[2:]
                while command.endswith("\\") and i + 1 < len(lines):
                    i += 1
                    command += "\n" + lines[i]
                block.append((number, command, []))
            elif block:
                block[-1][2].append(line)
            i += 1
        i += 1  # the closing fence
        if block:
            yield block


def run_block(block):
    """Runs the commands of one block in one shell, so that "echo $?" sees the
    status of the command before it; returns the output of each command."""
    script = []
    for _, command, _ in block:
        script.append("{ %s\n} 2>&1; __status=$?; printf '\\n%s\\n'; "
                      "(exit $__status)" % (command, MARK))
    env = dict(os.environ)
    env["PATH"] = os.path.dirname(BINARY) + os.pathsep + env.get("PATH", "")
    env["LC_ALL"] = "C.UTF-8"
    done = subprocess.run(["bash", "-c", "\n".join(script)], cwd=SOURCE_DIR,
                          env=env, capture_output=True, timeout=120)
    outputs = done.stdout.decode("utf-8", "replace").split("\n" + MARK + "\n")
    return outputs[:len(block)]


def normalized(text):
    return "\n".join(line.rstrip() for line in text.rstrip("\n").split("\n"))


class DocsExamplesTest(unittest.TestCase):
    def check_file(self, relative):
        path = os.path.join(SOURCE_DIR, relative)
        blocks = list(examples(path))
        self.assertTrue(blocks, relative + " has no examples")
        for block in blocks:
            outputs = run_block(block)
            self.assertEqual(len(outputs), len(block), block[0][1])
            for (number, command, expected), actual in zip(block, outputs):
                with self.subTest(file=relative, line=number, command=command):
                    self.assertEqual(normalized(actual),
                                     normalized("\n".join(expected)))

    def test_readme(self):
        self.check_file("README.md")

    def test_cli(self):
        self.check_file("docs/cli.md")

    def test_crawl_rules(self):
        self.check_file("docs/crawl-rules.md")

    def test_protocol(self):
        self.check_file("docs/protocol.md")

    def test_scaling(self):
        self.check_file("docs/scaling.md")

    def test_warc(self):
        self.check_file("docs/warc.md")

    def test_python_sample_prints_utf8_pages(self):
        env = dict(os.environ, PYTHONIOENCODING="utf-8")
        done = subprocess.run(
            [sys.executable,
             os.path.join(SOURCE_DIR, "examples/python/serve_client.py"),
             BINARY, os.path.join(SOURCE_DIR, "examples/rules/utf8.html"),
             "http://www.example.test/rules/utf8.html"],
            capture_output=True, timeout=120, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode("utf-8").splitlines()[0],
                         "1 http://www.example.test/rules/café.html")


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main()
