#!/usr/bin/env python3
"""End-to-end test of what the project installs and packages, the way a user
meets it: `cmake --install` of the build tree into a temporary prefix, the
sample C++ host (examples/host) built against it as an outside project, once
through find_package(quenlaris CONFIG) and once through pkg-config, a C
program and the C++ layer's example built against the shared library, and the
Python package installed by pip against the prefix, and the
Debian package made by CPack, unpacked with dpkg-deb, whose quenlaris
command must extract the sample site exactly as the build tree's does.

Usage: install_e2e_test.py --build-dir DIR --source-dir DIR --cmake CMAKE
         --cpack CPACK --generator GENERATOR --make-program PROGRAM --cxx CXX [--cc CC] [--launcher LAUNCHER]
         --binary QUENLARIS --example-host HOST [unittest arguments...]
"""
import argparse
import glob
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
# The sample host on the bundled site, with an address literal so that no
# DNS is needed.
HOST_ARGS = ["examples/site/index.html", "http://www.example.test/index.html",
             "10.0.0.1"]
EXTRACT_ARGS = ["extract", "--manifest", "examples/site/manifest.tsv",
                "--spider-ext-domains"]


def run(command, cwd=None, env=None, check=True):
    """Runs a command from the source directory (by default); returns its
    status and standard output, and fails the test with its output when it
    fails and check is set."""
    done = subprocess.run(command, cwd=cwd or ARGS.source_dir, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=600)
    output = done.stdout.decode("utf-8", "replace")
    if check and done.returncode != 0:
        raise AssertionError("%s exited %d:\n%s" % (
            shlex.join(command), done.returncode, output))
    return done.returncode, output


def clean_env():
    """The environment without a DESTDIR, which would redirect an install."""
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    return env


class InstallTreeTest(unittest.TestCase):
    """One install into a temporary prefix, shared by the tests below."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="quenlaris-install-")
        cls.prefix = os.path.join(cls.work.name, "prefix")
        run([ARGS.cmake, "--install", ARGS.build_dir, "--prefix", cls.prefix],
            env=clean_env())
        cls.pkgconfig_dir = glob.glob(
            os.path.join(cls.prefix, "lib*", "**", "pkgconfig"),
            recursive=True)[0]

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def expected_host_output(self):
        return run([ARGS.example_host, *HOST_ARGS])[1]

    def test_tree_holds_command_libraries_headers_icons_and_packages(self):
        for relative in ["bin/quenlaris",
                         "include/quenlaris/linkextract/CExtractLinks.h",
                         "include/quenlaris/platform/Object.h",
                         "share/icons/hicolor/16x16/apps/quenlaris.png",
                         "share/icons/hicolor/48x48/apps/quenlaris-16colors.png"]:
            self.assertTrue(os.path.isfile(os.path.join(self.prefix, relative)),
                            relative)
        self.assertTrue(glob.glob(os.path.join(
            self.prefix, "lib*", "**", "libquenlaris_linkextract.a"),
            recursive=True))
        self.assertTrue(glob.glob(os.path.join(
            self.prefix, "lib*", "**", "cmake", "quenlaris",
            "quenlarisConfigVersion.cmake"), recursive=True))
        status, output = run([os.path.join(self.prefix, "bin", "quenlaris"),
                              *EXTRACT_ARGS])
        self.assertEqual(output, run([ARGS.binary, *EXTRACT_ARGS])[1])

    def test_packages_name_neither_the_build_tree_nor_its_flags(self):
        # A consumer gets the install tree's paths only, and none of the
        # project's warning or sanitizer flags.
        files = glob.glob(os.path.join(self.prefix, "lib*", "**", "*.cmake"),
                          recursive=True)
        files += glob.glob(os.path.join(self.pkgconfig_dir, "*.pc"))
        self.assertTrue(files)
        for path in files:
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for word in [os.path.realpath(ARGS.source_dir),
                         os.path.realpath(ARGS.build_dir), "-Wall", "-Werror",
                         "-fsanitize", "quenlaris::options"]:
                with self.subTest(file=os.path.basename(path), word=word):
                    self.assertNotIn(word, text)

    def test_outside_project_builds_host_with_find_package(self):
        build = os.path.join(self.work.name, "host-cmake")
        configure = [ARGS.cmake, "-S", "examples/host", "-B", build,
                     "-G", ARGS.generator,
                     "-DCMAKE_MAKE_PROGRAM=" + ARGS.make_program,
                     "-DCMAKE_CXX_COMPILER=" + ARGS.cxx,
                     "-DCMAKE_PREFIX_PATH=" + self.prefix]
        if ARGS.launcher:
            configure.append("-DCMAKE_CXX_COMPILER_LAUNCHER=" + ARGS.launcher)
        run(configure)
        run([ARGS.cmake, "--build", build])
        host = os.path.join(build, "quenlaris_example_host")
        self.assertEqual(run([host, *HOST_ARGS])[1],
                         self.expected_host_output())

    def pkg_config(self, *args):
        env = clean_env()
        env["PKG_CONFIG_PATH"] = self.pkgconfig_dir
        return shlex.split(run(["pkg-config", *args, "quenlaris"],
                               env=env)[1])

    def test_pkg_config_compiles_and_links_host(self):
        host = os.path.join(self.work.name, "host-pkg-config")
        compiler = ([ARGS.launcher] if ARGS.launcher else []) + [ARGS.cxx]
        run([*compiler, "-std=c++20", *self.pkg_config("--cflags"),
             "examples/host/ExampleHost.cpp", "-o", host,
             *self.pkg_config("--libs")])
        self.assertEqual(run([host, *HOST_ARGS])[1],
                         self.expected_host_output())

    def test_every_installed_header_compiles_on_its_own_include_path(self):
        # One translation unit including each installed header: a header
        # that includes one left out of the install fails here.
        include = os.path.join(self.prefix, "include", "quenlaris")
        headers = sorted(os.path.relpath(p, include) for p in glob.glob(
            os.path.join(include, "*", "*.h")))
        self.assertGreater(len(headers), 1)
        source = os.path.join(self.work.name, "all_headers.cpp")
        with open(source, "w", encoding="utf-8") as f:
            f.writelines('#include "%s"\n' % h for h in headers)
        run([ARGS.cxx, "-std=c++20", "-fsyntax-only",
             *self.pkg_config("--cflags"), source])

    def c_interface_flags(self, *args):
        env = clean_env()
        env["PKG_CONFIG_PATH"] = self.pkgconfig_dir
        return shlex.split(run(["pkg-config", *args, "quenlaris-c"],
                               env=env)[1])

    def test_c_and_cpp_programs_build_against_the_shared_library(self):
        # The C test program, compiled as C, and the C++ layer's example,
        # each linked with the installed libquenlaris.so alone.
        libdir = self.c_interface_flags("--variable=libdir")[0]
        self.assertTrue(os.path.islink(os.path.join(libdir, "libquenlaris.so")))
        rpath = "-Wl,-rpath," + libdir
        c_program = os.path.join(self.work.name, "capi-c")
        run([ARGS.cc, "-std=c99", "-Wall", "-Werror",
             *self.c_interface_flags("--cflags"),
             "tests/capi/capi_c_test.c", "-o", c_program,
             *self.c_interface_flags("--libs"), rpath])
        output = run([c_program, "examples/site"])[1]
        self.assertTrue(output.startswith("ok: "), output)

        cpp_program = os.path.join(self.work.name, "capi-cpp")
        run([ARGS.cxx, "-std=c++17", "-Wall", "-Werror",
             *self.c_interface_flags("--cflags"),
             "examples/capi/FirstLinks.cpp", "-o", cpp_program,
             *self.c_interface_flags("--libs"), rpath])
        output = run([cpp_program, "examples/site/index.html",
                      "http://www.example.test/index.html"])[1]
        self.assertIn("http://www.example.test/about.html", output)


    def test_python_package_installs_against_the_prefix(self):
        # pip builds the package with the prefix's header and records the
        # prefix's library; in a virtual environment that sees this
        # interpreter's packages (cffi), with no package index.
        try:
            import cffi  # noqa: F401
        except ImportError:
            self.skipTest("%s has no cffi" % sys.executable)
        env = {k: v for k, v in clean_env().items()
               if not k.startswith(("QUENLARIS_", "PYTHON", "PIP_"))}
        venv = os.path.join(self.work.name, "venv")
        run([sys.executable, "-m", "venv", "--without-pip",
             "--system-site-packages", venv], env=env)
        python = os.path.join(venv, "bin", "python")
        run([python, "-m", "pip", "install", "--no-build-isolation",
             "--no-index", "--disable-pip-version-check", "./python"],
            env=dict(env, QUENLARIS_PREFIX=self.prefix))
        output = run([python, "-c",
                      "import quenlaris, sys\n"
                      "print(quenlaris.LIBRARY)\n"
                      "for link in quenlaris.extract(sys.argv[1], "
                      "'http://www.example.test/index.html'):\n"
                      "    print(link.url)\n",
                      os.path.join(ARGS.source_dir, "examples", "site",
                                   "index.html")],
                     cwd=self.work.name, env=env)[1]
        library, *urls = output.splitlines()
        self.assertTrue(library.startswith(self.prefix), library)
        self.assertIn("http://www.example.test/about.html", urls)


class DebianPackageTest(unittest.TestCase):
    def test_package_installs_a_working_command(self):
        with tempfile.TemporaryDirectory(prefix="quenlaris-deb-") as work:
            run([ARGS.cpack, "-G", "DEB", "--config",
                 os.path.join(ARGS.build_dir, "CPackConfig.cmake"),
                 "-B", work], env=clean_env())
            debs = glob.glob(os.path.join(work, "*.deb"))
            self.assertEqual(len(debs), 1, os.listdir(work))
            fields = run(["dpkg-deb", "-f", debs[0], "Package", "Depends",
                          "Recommends"])[1]
            self.assertIn("Package: quenlaris\n", fields)
            self.assertRegex(fields, r"Depends: .*\blibstdc\+\+6\b")
            self.assertRegex(fields, r"Depends: .*\bzlib1g\b")
            self.assertRegex(fields, r"Recommends: .*\blibcurl4\b")

            root = os.path.join(work, "root")
            run(["dpkg-deb", "-x", debs[0], root])
            command = os.path.join(root, "usr", "bin", "quenlaris")
            self.assertTrue(os.path.isfile(
                os.path.join(root, "usr", "include", "quenlaris", "linkextract",
                             "CExtractLinks.h")))
            self.assertTrue(os.path.isfile(os.path.join(
                root, "usr", "share", "icons", "hicolor", "32x32", "apps",
                "quenlaris.png")))
            self.assertTrue(os.path.isfile(os.path.join(
                root, "usr", "include", "quenlaris", "quenlaris.h")))
            self.assertTrue(glob.glob(os.path.join(
                root, "usr", "lib*", "**", "libquenlaris.so.*"),
                recursive=True))
            status, output = run([command, *EXTRACT_ARGS], check=False)
            expected_status, expected = run([ARGS.binary, *EXTRACT_ARGS],
                                            check=False)
            self.assertEqual((status, output), (expected_status, expected))
            self.assertIn('"event":"AddLinkToQueue"', output)

            # The pkg-config file finds its prefix from its own place, so it
            # serves the unpacked tree as well as /usr.
            env = clean_env()
            env["PKG_CONFIG_PATH"] = os.pathsep.join(glob.glob(os.path.join(
                root, "usr", "lib*", "**", "pkgconfig"), recursive=True))
            libdir = run(["pkg-config", "--variable=libdir", "quenlaris"],
                         env=env)[1].strip()
            self.assertTrue(os.path.isfile(
                os.path.join(libdir, "libquenlaris_platform.a")), libdir)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for name in ["--build-dir", "--source-dir", "--cmake", "--cpack",
                 "--generator", "--make-program", "--cxx", "--binary",
                 "--example-host"]:
        parser.add_argument(name, required=True)
    parser.add_argument("--launcher", default="")
    parser.add_argument("--cc", default="cc")
    ARGS, rest = parser.parse_known_args()
    for name in ["build_dir", "source_dir", "binary", "example_host"]:
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    if shutil.which("dpkg-deb") is None:
        sys.exit("dpkg-deb is needed")
    unittest.main(argv=[sys.argv[0], *rest])
