#!/usr/bin/env python3
"""End-to-end test of what the project installs and packages, the way a user
meets it: `cmake --install` of the build tree into a temporary prefix, the
sample C++ host (examples/host) built against it as an outside project,
through find_package(quenlaris CONFIG), with and without COMPONENTS, and
through pkg-config, what each find_package form loads, a C
program and the C++ layer's example built against the shared library, and the
Python package installed by pip against the prefix; and the three Debian
packages made by CPack (the command, the shared library, the development
files), unpacked with dpkg-deb into a scratch root: their quenlaris command
must extract the sample site exactly as the build tree's does, and the
sample host must build against them.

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


def build_example_host(prefix, build, source="examples/host",
                       program="quenlaris_example_host"):
    """Builds examples/host (or another outside project) that finds the
    component with find_package under `prefix`; returns the program's
    path."""
    configure = [ARGS.cmake, "-S", source, "-B", build,
                 "-G", ARGS.generator,
                 "-DCMAKE_MAKE_PROGRAM=" + ARGS.make_program,
                 "-DCMAKE_CXX_COMPILER=" + ARGS.cxx,
                 "-DCMAKE_PREFIX_PATH=" + prefix]
    if ARGS.launcher:
        configure.append("-DCMAKE_CXX_COMPILER_LAUNCHER=" + ARGS.launcher)
    run(configure)
    run([ARGS.cmake, "--build", build])
    return os.path.join(build, program)


def build_host_with_components(prefix, work):
    """The sample host's source in a project of its own that asks for the
    two components it uses; returns the program's path."""
    source = os.path.join(work, "host-components")
    os.makedirs(source)
    with open(os.path.join(source, "CMakeLists.txt"), "w",
              encoding="utf-8") as f:
        f.write("cmake_minimum_required(VERSION 3.25)\n"
                "project(host LANGUAGES CXX)\n"
                "find_package(quenlaris CONFIG REQUIRED "
                "COMPONENTS linkextract dns)\n"
                "add_executable(host %s)\n"
                "target_link_libraries(host PRIVATE quenlaris::linkextract "
                "quenlaris::dns)\n"
                % os.path.join(ARGS.source_dir, "examples", "host",
                               "ExampleHost.cpp"))
    return build_example_host(prefix, os.path.join(source, "build"), source,
                              "host")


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
                         "include/quenlaris/server/Server.h",
                         "share/icons/hicolor/16x16/apps/quenlaris.png",
                         "share/icons/hicolor/48x48/apps/quenlaris-16colors.png"]:
            self.assertTrue(os.path.isfile(os.path.join(self.prefix, relative)),
                            relative)
        self.assertTrue(glob.glob(os.path.join(
            self.prefix, "lib*", "**", "libquenlaris_linkextract.a"),
            recursive=True))
        # The private headers stay in the source tree.
        for relative in ["include/quenlaris/server/Mutex.h",
                         "include/quenlaris/linkextract/LinkScan.h",
                         "include/quenlaris/cli"]:
            self.assertFalse(os.path.exists(os.path.join(self.prefix, relative)),
                             relative)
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
        host = build_example_host(self.prefix,
                                  os.path.join(self.work.name, "host-cmake"))
        self.assertEqual(run([host, *HOST_ARGS])[1],
                         self.expected_host_output())

    def test_find_package_loads_the_components_asked_for(self):
        # An outside project of its own: which quenlaris:: targets each
        # find_package form defines, with nlohmann-json hidden where the
        # form must not need it. (status, targets defined) per case.
        cases = [
            ("COMPONENTS linkextract dns", True,
             (0, {"linkextract", "dns", "startup", "platform"}, {"server"})),
            ("", True, (0, {"linkextract", "registry", "warc"}, {"server"})),
            ("", False, (0, {"server", "registry"}, set())),
            ("COMPONENTS server", True, (1, set(), set())),
            ("COMPONENTS linkextract nosuch", False, (1, set(), set())),
        ]
        for index, (components, hide_json, (status, present, absent)) in \
                enumerate(cases):
            with self.subTest(components=components, hide_json=hide_json):
                source = os.path.join(self.work.name, "find-%d" % index)
                os.makedirs(source)
                checks = "".join(
                    'if(NOT TARGET quenlaris::%s)\n'
                    '  message(FATAL_ERROR "no quenlaris::%s")\nendif()\n'
                    % (t, t) for t in sorted(present))
                checks += "".join(
                    'if(TARGET quenlaris::%s)\n'
                    '  message(FATAL_ERROR "quenlaris::%s loaded")\nendif()\n'
                    % (t, t) for t in sorted(absent))
                with open(os.path.join(source, "CMakeLists.txt"), "w",
                          encoding="utf-8") as f:
                    f.write("cmake_minimum_required(VERSION 3.25)\n"
                            "project(components LANGUAGES CXX)\n"
                            "find_package(quenlaris CONFIG REQUIRED %s)\n%s"
                            % (components, checks))
                command = [ARGS.cmake, "-S", source,
                           "-B", os.path.join(source, "build"),
                           "-G", ARGS.generator,
                           "-DCMAKE_MAKE_PROGRAM=" + ARGS.make_program,
                           "-DCMAKE_CXX_COMPILER=" + ARGS.cxx,
                           "-DCMAKE_PREFIX_PATH=" + self.prefix]
                if hide_json:
                    command.append("-DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON")
                done, output = run(command, check=False)
                self.assertEqual(done != 0, status != 0, output)

    def test_outside_project_builds_with_components(self):
        host = build_host_with_components(self.prefix, self.work.name)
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
        # One translation unit including each installed header as a
        # consumer does: a header that includes one left out of the install
        # (a private one) fails here.
        include = os.path.join(self.prefix, "include", "quenlaris")
        headers = sorted(os.path.relpath(p, include) for p in glob.glob(
            os.path.join(include, "*", "*.h")))
        self.assertGreater(len(headers), 1)
        source = os.path.join(self.work.name, "all_headers.cpp")
        with open(source, "w", encoding="utf-8") as f:
            f.writelines("#include <quenlaris/%s>\n" % h for h in headers)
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


class DebianPackagesTest(unittest.TestCase):
    """The three packages CPack makes, unpacked together into a scratch root
    as dpkg would install them."""

    PACKAGES = ["quenlaris", "libquenlaris0.1", "libquenlaris-dev"]

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="quenlaris-deb-")
        run([ARGS.cpack, "-G", "DEB", "--config",
             os.path.join(ARGS.build_dir, "CPackConfig.cmake"),
             "-B", cls.work.name], env=clean_env())
        cls.debs = {}
        for deb in glob.glob(os.path.join(cls.work.name, "*.deb")):
            name = run(["dpkg-deb", "-f", deb, "Package"])[1].strip()
            cls.debs[name] = deb
        cls.root = os.path.join(cls.work.name, "root")
        for deb in cls.debs.values():
            run(["dpkg-deb", "-x", deb, cls.root])
        cls.usr = os.path.join(cls.root, "usr")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def field(self, package, name):
        return run(["dpkg-deb", "-f", self.debs[package], name])[1].strip()

    def contents(self, package):
        listing = run(["dpkg-deb", "-c", self.debs[package]])[1]
        return [line.split()[5].lstrip(".") for line in listing.splitlines()]

    def test_split_as_a_library_is_split(self):
        self.assertEqual(sorted(self.debs), sorted(self.PACKAGES))
        command = self.contents("quenlaris")
        self.assertIn("/usr/bin/quenlaris", command)
        self.assertIn("/usr/share/man/man1/quenlaris.1.gz", command)
        self.assertFalse([f for f in command if f.endswith((".a", ".h"))])
        library = self.contents("libquenlaris0.1")
        self.assertTrue([f for f in library if f.endswith("libquenlaris.so.0.1")])
        self.assertFalse([f for f in library
                          if f.endswith((".a", ".h", "libquenlaris.so"))])
        dev = self.contents("libquenlaris-dev")
        for wanted in ["/include/quenlaris/quenlaris.h",
                       "/include/quenlaris/linkextract/CExtractLinks.h",
                       "/libquenlaris_linkextract.a", "/libquenlaris.so",
                       "/quenlarisConfig.cmake", "/quenlaris.pc"]:
            self.assertTrue([f for f in dev if f.endswith(wanted)], wanted)
        # Opened at run time, so named by hand rather than by the scan.
        for package in ["quenlaris", "libquenlaris0.1"]:
            for library in ["zlib1g", "libdeflate0", "libbrotli1",
                            "libc-ares2"]:
                self.assertRegex(self.field(package, "Depends"),
                                 r"\b" + library + r" \(>= ", package)
        self.assertRegex(self.field("quenlaris", "Recommends"), r"\blibcurl4\b")
        self.assertRegex(self.field("libquenlaris-dev", "Depends"),
                         r"\blibquenlaris0\.1 \(= ")

    def test_each_package_carries_copyright_and_changelog(self):
        for package in self.PACKAGES:
            doc = os.path.join(self.usr, "share", "doc", package)
            for name in ["copyright", "changelog.gz"]:
                self.assertTrue(os.path.isfile(os.path.join(doc, name)),
                                package + ": " + name)

    def test_binaries_and_libraries_carry_no_debug_information(self):
        files = [os.path.join(self.usr, "bin", "quenlaris")]
        files += glob.glob(os.path.join(self.usr, "lib*", "**", "*.a"),
                           recursive=True)
        files += glob.glob(os.path.join(self.usr, "lib*", "**", "*.so.*"),
                           recursive=True)
        for path in files:
            sections = run(["readelf", "-S", "-W", path])[1]
            self.assertNotIn(".debug_info", sections, path)

    def test_command_extracts_as_the_build_tree_does(self):
        command = os.path.join(self.usr, "bin", "quenlaris")
        status, output = run([command, *EXTRACT_ARGS], check=False)
        self.assertEqual((status, output),
                         run([ARGS.binary, *EXTRACT_ARGS], check=False))
        self.assertIn('"event":"AddLinkToQueue"', output)
        manual = run(["zcat", os.path.join(
            self.usr, "share", "man", "man1", "quenlaris.1.gz")])[1]
        self.assertIn(".SH NAME", manual)
        self.assertIn("extract", manual)

    def test_outside_project_builds_against_the_packages(self):
        host = build_example_host(self.usr,
                                  os.path.join(self.work.name, "host-cmake"))
        expected = run([ARGS.example_host, *HOST_ARGS])[1]
        self.assertEqual(run([host, *HOST_ARGS])[1], expected)
        host = build_host_with_components(self.usr, self.work.name)
        self.assertEqual(run([host, *HOST_ARGS])[1], expected)
        # The pkg-config file finds its prefix from its own place, so it
        # serves the unpacked tree as well as /usr.
        env = clean_env()
        env["PKG_CONFIG_PATH"] = os.pathsep.join(glob.glob(os.path.join(
            self.usr, "lib*", "**", "pkgconfig"), recursive=True))
        libdir = run(["pkg-config", "--variable=libdir", "quenlaris"],
                     env=env)[1].strip()
        self.assertTrue(os.path.isfile(
            os.path.join(libdir, "libquenlaris_platform.a")), libdir)

    def test_lintian_finds_no_error(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed")
        # Its warnings are listed, with why each stays, in docs/install.md.
        status, output = run(["lintian", "--tag-display-limit", "0",
                              *sorted(self.debs.values())], check=False)
        errors = [line for line in output.splitlines()
                  if line.startswith("E:")]
        self.assertEqual(errors, [], output)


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
