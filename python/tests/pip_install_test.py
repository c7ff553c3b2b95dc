"""pip installs the package with no package index and no build isolation
into a virtual environment of the running interpreter (which sees that
interpreter's own packages, cffi among them), recording the build tree's
library; the installed package then extracts a page from another folder,
with no help from the environment.

Usage: pip_install_test.py BUILD_DIR SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = SOURCE_DIR = None


def run(command, **kwargs):
    done = subprocess.run(command, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=240, **kwargs)
    output = done.stdout.decode("utf-8", "replace")
    if done.returncode != 0:
        raise AssertionError("%s exited %d:\n%s" % (command, done.returncode,
                                                    output))
    return output


class PipInstallTest(unittest.TestCase):
    def test_installed_package_finds_the_build_trees_library(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("QUENLARIS_", "PYTHON", "PIP_"))}
        env["QUENLARIS_BUILD_DIR"] = BUILD_DIR
        with tempfile.TemporaryDirectory(prefix="quenlaris-pip-") as work:
            venv = os.path.join(work, "venv")
            # Debian's python3 has no ensurepip without python3-venv's
            # wheels; the environment uses the interpreter's own pip.
            run([sys.executable, "-m", "venv", "--without-pip",
                 "--system-site-packages", venv], env=env)
            python = os.path.join(venv, "bin", "python")
            run([python, "-m", "pip", "install", "--no-build-isolation",
                 "--no-index", "--disable-pip-version-check",
                 os.path.join(SOURCE_DIR, "python")], env=env)
            del env["QUENLARIS_BUILD_DIR"]
            page = os.path.join(SOURCE_DIR, "examples", "site", "index.html")
            output = run([python, "-c",
                          "import quenlaris, sys\n"
                          "print(quenlaris.LIBRARY)\n"
                          "print(quenlaris._native.HEADER)\n"
                          "for link in quenlaris.extract(sys.argv[1], "
                          "'http://www.example.test/index.html'):\n"
                          "    print(link.url)\n", page],
                         env=env, cwd=work)
        library, header, *urls = output.splitlines()
        self.assertTrue(os.path.realpath(library).startswith(
            os.path.realpath(BUILD_DIR)), library)
        self.assertTrue(header.startswith(venv), header)
        self.assertIn("http://www.example.test/about.html", urls)


if __name__ == "__main__":
    BUILD_DIR, SOURCE_DIR = (os.path.abspath(p) for p in sys.argv[1:3])
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]])
