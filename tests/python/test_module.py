"""The extension module itself: import, version guard, docstrings, submodule."""

import glob
import importlib
import os
import platform
import re
import shutil
import subprocess
import sys

import pytest

import tavi
import tavi.windows


def other_interpreters():
    """CPython interpreters on this machine whose version is not 3.13."""
    names = ["python3.12", "python3.11", "python3.14", "/usr/bin/python3"]
    names += glob.glob(os.path.expanduser("~/.pyenv/versions/3.1[0-24]*/bin/python3"))
    found = {}
    for name in names:
        path = shutil.which(name) or (name if os.path.isfile(name) else None)
        if not path:
            continue
        try:
            version = subprocess.run(
                [path, "-c", "import sys; print(sys.version)"],
                capture_output=True, text=True, timeout=30, env={"PATH": os.environ["PATH"]},
            ).stdout.strip()
        except (OSError, subprocess.TimeoutExpired):
            continue
        if version and not version.startswith("3.13"):
            found[os.path.realpath(path)] = version
    return sorted(found.items())


def test_docstring():
    assert tavi.__doc__ == "Synchrosqueezed Transform implementations (FSST and WSST)"


def test_reimport_returns_the_same_populated_module():
    first, windows = tavi, tavi.windows
    del sys.modules["tavi"]
    try:
        again = importlib.import_module("tavi")
    finally:
        sys.modules["tavi"] = first
    assert again is first
    assert again.windows is windows
    assert again.windows.hann(3).tolist() == [0.0, 1.0, 0.0]


@pytest.mark.parametrize("interpreter,version", other_interpreters() or [pytest.param(None, None, marks=pytest.mark.skip("no other Python on this machine"))])
def test_version_guard_refuses_other_interpreters(interpreter, version):
    code = (
        "import importlib.util, os, sys\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        f"spec = importlib.util.spec_from_file_location('tavi', {tavi.__file__!r})\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([interpreter, "-c", code], capture_output=True, text=True, timeout=60)
    expected = (
        "Python version mismatch: module was compiled for Python 3.13, but the interpreter "
        f"version is incompatible: {version}."
    )
    assert out.stdout.strip() == expected


def test_submodule_windows():
    w = tavi.windows
    assert w.__name__ == "tavi.windows"
    assert w.__doc__ == "Window functions for FSST"
    assert sys.modules["tavi.windows"] is w
    assert w.__file__ == tavi.__file__
    assert [name for name in vars(w) if not name.startswith("__")] == [
        "kaiser", "hamming", "hann", "gaussian"]


def test_module_definition_order():
    # The companions (tavi.blocks, tavi.dask) join the namespace when imported.
    public = [name for name in vars(tavi) if not name.startswith("_") and name not in ("blocks", "dask")]
    order = ["fsst", "ifsst", "wsst", "iwsst", "wsst_margin", "windows", "ridges", "ifsst_mode",
             "iwsst_mode", "set_num_threads"]
    expected = [name for name in order if hasattr(tavi, name)]
    assert public == expected


@pytest.mark.skipif(platform.machine() not in ("x86_64", "AMD64"), reason="x86-64 instructions")
def test_module_holds_no_fused_multiply_add():
    """The vectorised bodies for AVX2 and AVX-512 must round as the portable one does.

    The library is built without contracting products and sums into fused
    multiply-adds; a compiler pattern that forms them anyway (as GCC's
    vectoriser does for complex products in AVX-512 code) would make results
    differ in the last bit between processors.
    """
    objdump = shutil.which("objdump")
    if objdump is None:
        pytest.skip("objdump is not installed")
    listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", tavi.__file__],
                             capture_output=True, text=True, check=True, timeout=300).stdout
    fused = re.findall(r"^\s*[0-9a-f]+:\s+(vfn?m(?:add|sub)\w*)", listing, flags=re.MULTILINE)
    assert not fused, f"fused multiply-adds in {tavi.__file__}: {sorted(set(fused))}"


@pytest.mark.parametrize("count", [0, -1, 100000, 2**31 - 1])
def test_set_num_threads_refuses_counts_outside_its_range_and_keeps_the_setting(count):
    previous = tavi.set_num_threads(2)
    try:
        with pytest.raises(ValueError, match=r"set_num_threads: count must be 1 to \d+, got " + str(count)):
            tavi.set_num_threads(count)
        assert tavi.set_num_threads(1) == 2
        assert tavi.set_num_threads(1024) == 1  # the top of the range on every machine
    finally:
        tavi.set_num_threads(previous)
