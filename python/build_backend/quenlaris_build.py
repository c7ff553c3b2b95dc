"""The package's build backend: makes the wheel of the pure-Python package
`quenlaris` with the standard library alone.

Written here rather than taken from setuptools because setuptools of the
versions in use (Debian 12's, and the default Python's) build wheels only
with the separate `wheel` package, which the default Python lacks, and
`pip install --no-index` cannot fetch it. A wheel of pure Python is a zip
of the files and three small metadata files, which this writes.

At build time it copies quenlaris.h into the package (the declarations the
package loads the library with) and records where the library was found,
from, in order: the config setting `prefix` or the QUENLARIS_PREFIX
environment variable (an install prefix); the config setting `build-dir` or
QUENLARIS_BUILD_DIR (a build tree); else the repository's build/release
when it holds the library. Without any, the package relies on
QUENLARIS_LIBRARY, the loader's path and pkg-config at run time.
"""
import base64
import glob
import hashlib
import io
import os
import zipfile

NAME = "quenlaris"
VERSION = "0.1.0"
SONAME = "libquenlaris.so.0.1"
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)  # python/
REPOSITORY = os.path.dirname(SOURCE)
PACKAGE_FILES = ["__init__.py", "_native.py", "scrapy.py"]

METADATA = """Metadata-Version: 2.1
Name: {name}
Version: {version}
Summary: Links of saved HTML pages under crawl rules, and IPv4 lookups, through the quenlaris C library
License: MIT
Requires-Python: >=3.8
Requires-Dist: cffi>=1.15
Provides-Extra: scrapy
Requires-Dist: scrapy>=2.8; extra == "scrapy"

See docs/python.md of the quenlaris sources.
"""
WHEEL = """Wheel-Version: 1.0
Generator: quenlaris_build
Root-Is-Purelib: true
Tag: py3-none-any
"""


def _setting(config_settings, key, variable):
    value = (config_settings or {}).get(key) or os.environ.get(variable)
    return os.path.abspath(value) if value else None


def _locate(config_settings):
    """The header to ship and the directories to record."""
    prefix = _setting(config_settings, "prefix", "QUENLARIS_PREFIX")
    if prefix:
        header = os.path.join(prefix, "include", "quenlaris", "quenlaris.h")
        dirs = sorted({os.path.dirname(path) for path in glob.glob(
            os.path.join(prefix, "lib*", "**", SONAME), recursive=True)})
        if not os.path.isfile(header) or not dirs:
            raise RuntimeError("%s holds no quenlaris.h or no %s: is it the "
                               "prefix quenlaris was installed into?"
                               % (prefix, SONAME))
        return header, dirs
    header = os.path.join(REPOSITORY, "include", "quenlaris", "quenlaris.h")
    if not os.path.isfile(header):
        raise RuntimeError("quenlaris.h not found at %s: give the install "
                           "prefix (QUENLARIS_PREFIX)" % header)
    build = _setting(config_settings, "build-dir", "QUENLARIS_BUILD_DIR")
    if build:
        directory = os.path.join(build, "src", "capi")
        if not os.path.isfile(os.path.join(directory, SONAME)):
            raise RuntimeError("%s holds no %s: build the quenlaris_c target "
                               "first" % (directory, SONAME))
        return header, [directory]
    default = os.path.join(REPOSITORY, "build", "release", "src", "capi")
    if os.path.isfile(os.path.join(default, SONAME)):
        return header, [default]
    return header, []


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest())
    return "%s,sha256=%s,%d" % (path, digest.rstrip(b"=").decode("ascii"),
                                len(data))


def _files(config_settings):
    header, dirs = _locate(config_settings)
    files = {}
    for name in PACKAGE_FILES:
        with open(os.path.join(SOURCE, NAME, name), "rb") as f:
            files["%s/%s" % (NAME, name)] = f.read()
    with open(header, "rb") as f:
        files["%s/quenlaris.h" % NAME] = f.read()
    files["%s/_paths.py" % NAME] = (
        "# Where the library was found when this package was built.\n"
        "LIBRARY_DIRS = %r\n" % (dirs,)).encode("utf-8")
    info = "%s-%s.dist-info" % (NAME, VERSION)
    files[info + "/METADATA"] = METADATA.format(
        name=NAME, version=VERSION).encode("utf-8")
    files[info + "/WHEEL"] = WHEEL.encode("utf-8")
    files[info + "/top_level.txt"] = (NAME + "\n").encode("utf-8")
    return files, info


def get_requires_for_build_wheel(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None,
                metadata_directory=None):
    files, info = _files(config_settings)
    record = [_record_line(path, data) for path, data in files.items()]
    record.append(info + "/RECORD,,")
    files[info + "/RECORD"] = ("\n".join(record) + "\n").encode("utf-8")
    name = "%s-%s-py3-none-any.whl" % (NAME, VERSION)
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files.items():
            entry = zipfile.ZipInfo(path, date_time=(1980, 1, 1, 0, 0, 0))
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    with open(os.path.join(wheel_directory, name), "wb") as f:
        f.write(buffer.getvalue())
    return name
