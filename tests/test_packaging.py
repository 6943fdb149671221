"""What the installed distribution is: its version, and what the compiled
extension needs of the system it is loaded on.

On a debug interpreter the extension is built with that interpreter's own
configuration, so that its reference changes count in
``sys.gettotalrefcount()`` as the interpreter's do.

The binary wheels are tagged manylinux (glibc 2.28 or older): the extension
may ask glibc for no symbol version newer than 2.28, and needs no C++ runtime.
Every build is held to that, so that a new call into glibc shows here, in the
interpreter's own test run, and not only when the wheels are made. The
extension's file is read with binutils' readelf.
"""

import importlib.metadata
import os
import platform
import re
import shutil
import subprocess
import sys

import pytest

import zel_sdk
import zel_sdk.native as native

from helpers import missing

# The libraries of the C library itself; the loader is named for its machine.
C_LIBRARY = {"libc.so.6", "libm.so.6", "libpthread.so.0", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}
# The sanitizer run's build also needs the sanitizer runtimes, and they the
# C++ runtime.
SANITIZER_LIBRARIES = re.compile(r"lib(asan|ubsan|stdc\+\+|gcc_s)\.so\.\d+$")
NEWEST_GLIBC = (2, 28)


def test_version_is_the_distributions():
    assert zel_sdk.__version__ == importlib.metadata.version("zel_sdk")


def readelf(*options):
    binary = shutil.which("readelf")
    if binary is None:
        missing("readelf (binutils) is not installed")
    return subprocess.run(
        [binary, "--wide", *options, native.__file__], check=True, stdout=subprocess.PIPE, universal_newlines=True
    ).stdout


@pytest.fixture(scope="module")
def glibc_build():
    if platform.system() != "Linux" or platform.libc_ver()[0] != "glibc":
        pytest.skip("not linked against glibc")
    if platform.machine() not in ("x86_64", "aarch64"):
        pytest.skip("older glibc versions are bound on x86_64 and aarch64 only")


def version_needs():
    """``{library: {version name}}`` that the extension's symbols ask for."""
    needs = {}
    library = None
    for line in readelf("--version-info").partition("'.gnu.version_r'")[2].splitlines():
        found = re.search(r"File: (\S+)", line)
        if found:
            library = found.group(1)
            needs[library] = set()
        found = re.search(r"Name: (\S+)", line)
        if found and library is not None:
            needs[library].add(found.group(1))
    return needs


def test_extension_asks_for_no_glibc_newer_than_manylinux(glibc_build):
    glibc = {name for names in version_needs().values() for name in names if name.startswith("GLIBC_2.")}
    assert glibc, "no glibc version read from the extension"
    newer = sorted(name for name in glibc if tuple(int(part) for part in name[6:].split(".")[:2]) > NEWEST_GLIBC)
    if newer:
        symbols = sorted(set(re.findall(r"(\S+@(?:%s))\b" % "|".join(map(re.escape, newer)), readelf("--dyn-syms"))))
        pytest.fail("the extension asks for %s, through %s" % (", ".join(newer), ", ".join(symbols)))


def test_extension_needs_only_the_c_library(glibc_build):
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf("--dynamic")))
    assert "libc.so.6" in needed
    # Nothing asked of a C++ or GCC runtime either (CXXABI_*, GLIBCXX_*, GCC_*).
    versioned = set(version_needs())
    if os.environ.get("ZEL_SANITIZER"):
        needed = {name for name in needed if not SANITIZER_LIBRARIES.match(name)}
        versioned = {name for name in versioned if not SANITIZER_LIBRARIES.match(name)}
    assert needed <= C_LIBRARY, "needs %s" % ", ".join(sorted(needed - C_LIBRARY))
    assert versioned <= C_LIBRARY, "asks for versions of %s" % ", ".join(sorted(versioned - C_LIBRARY))


def _hand_out_swapped_dictionaries(n):
    # The extension takes a reference for each dictionary it returns; the
    # interpreter releases it.
    for _ in range(n):
        native.get_and_swap_aggregations()


def _free_monitors(n):
    # The interpreter takes a reference to the type for each monitor made;
    # the extension releases it when the monitor goes.
    for _ in range(n):
        native.Monitor("packaging.count")


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug build of the interpreter")
@pytest.mark.parametrize("action", [_hand_out_swapped_dictionaries, _free_monitors])
def test_references_the_extension_takes_and_releases_count_in_the_total(action):
    action(100)
    before = sys.gettotalrefcount()
    action(1000)
    # Built with another configuration than the interpreter's (a release
    # pyconfig.h), the total moved by one for each of the 1000 rounds.
    assert abs(sys.gettotalrefcount() - before) < 100
