"""A deleted result's spectrum is kept for the next transform of its size.

Large spectra (32 MiB and more) go back to the transforms when their array is
deleted, so that the next result of the same size is written into memory
already in place. A reused spectrum must be written whole (whatever its last
owner left in it), and memory that an array or a view still uses must never be
handed out.
"""

import os
import subprocess
import sys

import numpy as np
import pytest

import tavi
import tavi.windows

MIB = 1 << 20
FS = 1000.0


def signal(n):
    t = np.arange(n) / FS
    rng = np.random.default_rng(3)
    return np.cos(2 * np.pi * (40 * t + 3 * t * t)) + 0.01 * rng.standard_normal(n)


# Each call's spectrum is over 32 MiB.
CALLS = {
    "fsst": lambda x: tavi.fsst(x, FS, tavi.windows.hann(256)),
    "fsst_complex64_hop": lambda x: tavi.fsst(np.tile(x, 2), FS, tavi.windows.hann(256), hop=2,
                                              dtype=np.complex64),
    "wsst": lambda x: tavi.wsst(x[:16500], FS, "amor", 32),
    "wsst_bump_weighted": lambda x: tavi.wsst(x[:16500], FS, "bump", 32, preserve_inverse=True),
    "wsst_complex64_order2": lambda x: tavi.wsst(x[:16500], FS, "amor", 32, dtype=np.complex64, order=2),
}


@pytest.fixture(autouse=True)
def nothing_kept():
    tavi._release_spectra()
    yield
    tavi._release_spectra()


@pytest.mark.parametrize("name", CALLS)
def test_a_spoiled_spectrum_given_back_is_rewritten_whole(name):
    x = signal(40000)
    spectrum = CALLS[name](x)[0]
    assert spectrum.nbytes >= 32 * MIB
    expected = spectrum.copy()
    spectrum[...] = np.nan
    del spectrum
    assert tavi._spectra_kept() >= 32 * MIB
    again = CALLS[name](x)[0]
    assert tavi._spectra_kept() == 0  # taken by the second call
    np.testing.assert_array_equal(again, expected)


def test_memory_still_in_use_by_a_view_is_not_handed_out():
    x = signal(40000)
    spectrum = CALLS["fsst"](x)[0]
    view = spectrum[5:9, 100:200]
    values = view.copy()
    del spectrum
    assert tavi._spectra_kept() == 0  # the view keeps the whole spectrum alive
    other = CALLS["fsst"](2 * x)[0]
    np.testing.assert_array_equal(view, values)
    assert not np.shares_memory(other, view)
    del view
    assert tavi._spectra_kept() >= 32 * MIB


def test_a_spectrum_of_another_size_gets_new_memory():
    big = CALLS["fsst"](signal(40000))[0]
    del big
    kept = tavi._spectra_kept()
    assert kept >= 32 * MIB
    small = tavi.fsst(signal(40001), FS, tavi.windows.hann(256))[0]
    assert small.shape == (129, 40001)
    assert tavi._spectra_kept() == kept


def test_small_spectra_are_left_to_the_allocator():
    spectrum = tavi.wsst(signal(2048), FS, "amor", 32)[0]
    assert spectrum.nbytes < 32 * MIB
    del spectrum
    assert tavi._spectra_kept() == 0


def test_the_switch_keeps_nothing():
    code = ("import numpy as np, tavi, tavi.windows\n"
            "s = tavi.fsst(np.ones(40000), 1000.0, tavi.windows.hann(256))[0]\n"
            "del s\n"
            "print(tavi._spectra_kept())\n")
    for value, kept in (("0", False), ("1", True)):
        env = dict(os.environ, TAVI_KEEP_SPECTRA=value)
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
        assert (int(out.stdout) > 0) == kept, out.stdout


LAZY_FREE = """
import os, time
import numpy as np, tavi, tavi.windows

def lazy_kib():
    with open("/proc/self/smaps_rollup") as f:
        for line in f:
            if line.startswith("LazyFree:"):
                return int(line.split()[1])

def spectrum():
    return tavi.fsst(np.ones(40000), 1000.0, tavi.windows.hann(256))[0]

def marked_within(before, kib, start, seconds):
    # whether LazyFree grows by 90 % of kib within `seconds` of start
    while time.monotonic() - start < seconds:
        if lazy_kib() - before >= kib * 9 // 10:
            return True
        time.sleep(0.05)
    return lazy_kib() - before >= kib * 9 // 10

def at_once(before, kib, start):
    # marked already, if asked within half the grace (else unknown: False)
    return lazy_kib() - before >= kib // 2 if time.monotonic() - start < 0.5 else False

s = spectrum()
kib = s.nbytes // 1024
before = lazy_kib()
start = time.monotonic()
del s
print("parent-at-once", at_once(before, kib, start))
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    try:
        words = ["child-inherits", str(tavi._spectra_kept())]
        s = spectrum()
        child_before = lazy_kib()
        child_start = time.monotonic()
        del s
        words += ["child-at-once", str(at_once(child_before, kib, child_start)),
                  "child-later", str(marked_within(child_before, kib, child_start, 12))]
        os.write(write, " ".join(words).encode())
    finally:
        os._exit(0)
os.close(write)
print(os.read(read, 256).decode())
os.waitpid(pid, 0)
print("parent-later", marked_within(before, kib, start, 12), time.monotonic() - start >= 1.0)
"""


def lazy_free_reported():
    try:
        with open("/proc/self/smaps_rollup") as f:
            return any(line.startswith("LazyFree:") for line in f)
    except OSError:
        return False


@pytest.mark.skipif(not lazy_free_reported(), reason="the kernel does not report LazyFree")
def test_kept_pages_are_marked_free_after_a_grace_in_a_parent_and_in_a_forked_child():
    # Back-to-back calls keep their pages; a program that stops calling gives
    # them up within a second. A forked child gives up the kept spectra it
    # inherited (their pages are the parent's too) and marks its own like
    # the parent, with a thread of its own.
    out = subprocess.run([sys.executable, "-c", LAZY_FREE], capture_output=True, text=True, check=True,
                         timeout=120)
    assert out.stdout.split() == ["parent-at-once", "False", "child-inherits", "0", "child-at-once", "False",
                                  "child-later", "True", "parent-later", "True", "True"], out.stdout + out.stderr
