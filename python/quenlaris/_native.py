"""The C library, loaded with cffi in ABI mode: nothing is compiled when the
package is installed, so it installs with no compiler and no package index.

The declarations are read from quenlaris.h itself (the copy installed with
the package, else the source tree's), so they cannot drift from the header
the library was built with. The library is looked for, in order, in:

1. the file named by the QUENLARIS_LIBRARY environment variable;
2. the package's own directory (a copy placed there by whoever packages it);
3. the directories recorded when the package was installed (the build tree
   or install prefix given then, see setup.py);
4. the system's loader path (ldconfig, LD_LIBRARY_PATH);
5. the libdir of pkg-config's quenlaris-c.
"""
import os
import re
import subprocess

import cffi

# The soname carries the minor version: a library of another minor version
# may have another interface, so only this one is loaded.
SONAME = "libquenlaris.so.0.1"

_HERE = os.path.dirname(os.path.abspath(__file__))


def _header_path():
    for path in (os.path.join(_HERE, "quenlaris.h"),
                 os.path.join(_HERE, os.pardir, os.pardir, "include",
                              "quenlaris", "quenlaris.h")):
        if os.path.isfile(path):
            return os.path.normpath(path)
    raise ImportError("quenlaris.h is neither in the package (%s) nor in the "
                      "source tree" % _HERE)


def declarations(header_text):
    """The C declarations of the header as cffi's cdef takes them: without
    the preprocessor lines, the C++ guard and the visibility macro."""
    lines = []
    skipping = 0
    for line in header_text.splitlines():
        stripped = line.strip()
        if stripped.startswith("#"):
            directive = stripped[1:].strip()
            if directive.startswith("ifdef __cplusplus"):
                skipping += 1
            elif skipping and directive.startswith(("if", "ifdef", "ifndef")):
                skipping += 1
            elif skipping and directive.startswith("endif"):
                skipping -= 1
            continue
        if not skipping:
            lines.append(line)
    text = "\n".join(lines)
    return re.sub(r"\bQUENLARIS_API\b", "", text)


def _recorded_dirs():
    try:
        from . import _paths  # written by setup.py at install time
    except ImportError:
        return []
    return list(getattr(_paths, "LIBRARY_DIRS", []))


def _pkg_config_libdir():
    try:
        done = subprocess.run(
            ["pkg-config", "--variable=libdir", "quenlaris-c"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30,
            check=False)
    except (OSError, subprocess.SubprocessError):
        return None
    libdir = done.stdout.decode("utf-8", "replace").strip()
    return libdir if done.returncode == 0 and libdir else None


def candidates():
    """The places tried, in order (a path, or the bare soname for the
    system's loader)."""
    found = []
    named = os.environ.get("QUENLARIS_LIBRARY")
    if named:
        found.append(named)
    for directory in [_HERE, *_recorded_dirs()]:
        found.append(os.path.join(directory, SONAME))
    found.append(SONAME)
    return found


def _load(ffi):
    tried = []
    for candidate in candidates():
        if os.sep in candidate and not os.path.exists(candidate):
            tried.append("%s (no such file)" % candidate)
            continue
        try:
            return ffi.dlopen(candidate), candidate
        except OSError as error:
            tried.append("%s (%s)" % (candidate, error))
    libdir = _pkg_config_libdir()
    if libdir:
        candidate = os.path.join(libdir, SONAME)
        try:
            return ffi.dlopen(candidate), candidate
        except OSError as error:
            tried.append("%s (%s)" % (candidate, error))
    raise ImportError(
        "the quenlaris C library (%s) was not found; set QUENLARIS_LIBRARY "
        "to its path. Tried: %s" % (SONAME, "; ".join(tried)))


ffi = cffi.FFI()
HEADER = _header_path()
with open(HEADER, encoding="utf-8") as _f:
    ffi.cdef(declarations(_f.read()))
lib, LIBRARY = _load(ffi)
