"""Forked processes, interrupts, the threshold warning and argument types.

The fork and interrupt cases run in a child interpreter of their own, with a
timeout: a regression then fails the test instead of hanging the suite, and
no signal reaches the test runner.
"""

import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import tavi

TIMEOUT = int(os.environ.get("TAVI_TEST_TIMEOUT", "120"))  # seconds; the cases take about one


def run_python(code, timeout=TIMEOUT, threads=2):
    """Runs `code` in a fresh interpreter that imports this tavi; returns its stdout."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads),
               PYTHONPATH=os.pathsep.join([os.path.dirname(os.path.dirname(tavi.__file__)),
                                           os.path.dirname(tavi.__file__),
                                           os.environ.get("PYTHONPATH", "")]))
    try:
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                              text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child interpreter did not finish within {timeout} s (a hang)")
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout


SIGNALS = """
import numpy as np
import tavi

def signal(seed, n=3000):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 1000.0
    return (np.sin(2 * np.pi * (50 + 20 * seed) * t + rng.uniform(0, 6.3))
            + 0.3 * rng.standard_normal(n))

WINDOW = tavi.windows.hann(128)

def transforms(x):
    s, f, _ = tavi.fsst(x, 1000.0, WINDOW)
    w, g, _ = tavi.wsst(x, 1000.0, "amor", 16)
    return [s, tavi.ifsst(s, WINDOW), w, tavi.iwsst(w, g)]

def same_bits(a, b):
    return all(p.dtype == q.dtype and p.shape == q.shape and p.tobytes() == q.tobytes()
               for p, q in zip(a, b))
"""


def test_a_forked_child_computes_what_its_parent_does():
    out = run_python(SIGNALS + """
import os
x = signal(0, 20000)
parent = transforms(x)            # the parent's OpenMP workers now exist
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    try:
        os.close(read)
        answer = b"same" if same_bits(transforms(x), parent) else b"different"
        os.write(write, answer)
    finally:
        os._exit(0)
os.close(write)
print(os.read(read, 64).decode())
os.waitpid(pid, 0)
print("again", same_bits(transforms(x), parent))   # the parent keeps its threads
""")
    assert out.split() == ["same", "again", "True"]


def test_multiprocessing_pool_with_fork_maps_the_transforms():
    out = run_python(SIGNALS + """
import multiprocessing

def job(seed):
    return transforms(signal(seed))

if __name__ == "__main__":
    expected = [job(seed) for seed in range(8)]
    with multiprocessing.get_context("fork").Pool(2) as pool:
        results = pool.map_async(job, range(8)).get(timeout=90)
    print(all(same_bits(r, e) for r, e in zip(results, expected)))
""")
    assert out.strip() == "True"


# ------------------------------------------------------------------ interrupts

INTERRUPT = """
import os, signal, threading, time
import numpy as np
import tavi

x = np.random.default_rng(1).standard_normal({n})
sent = []

def interrupt():
    sent.append(time.perf_counter())
    os.kill(os.getpid(), signal.SIGINT)

threading.Timer(0.3, interrupt).start()
try:
    {call}
    print("finished")
except {expected}:
    print("interrupted", time.perf_counter() - sent[0])
# Nothing stays pending: the next calls run and return normally.
s, f, _ = tavi.wsst(x[:500], 100.0)
tavi.fsst(x[:500], 100.0, tavi.windows.hann(16))
print("after", s.shape)
"""

# Calls that take 0.7 s (fsst) and 2 s (wsst) on two cores of the benchmark
# machine unless they are interrupted (and about a gigabyte each); the
# interrupt comes 0.3 s into the call.
LONG_CALLS = {
    "fsst": ("tavi.fsst(x, 100.0, tavi.windows.hann(1024))", 150_000),
    "wsst": ("tavi.wsst(x, 100.0, 'amor', 32)", 150_000),
}


@pytest.mark.parametrize("name", sorted(LONG_CALLS))
def test_ctrl_c_stops_a_long_transform(name):
    call, n = LONG_CALLS[name]
    # Python's own Ctrl-C handler even where this interpreter was started with
    # SIGINT ignored (a job that a non-interactive shell put in the
    # background), which the child would otherwise inherit and keep.
    code = ("import signal\n"
            "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
            + INTERRUPT.format(n=n, call=call, expected="KeyboardInterrupt"))
    out = run_python(code).split()
    assert out[0] == "interrupted", out
    # The interrupt is noticed during the call, not when it returns (a call
    # that finished prints "finished"); the checks run every 100 ms, and the
    # bound leaves room for a busy machine and the sanitizers.
    latency = float(out[1])
    assert latency < 5.0, f"KeyboardInterrupt came {latency:.2f} s after the signal"
    assert out[2] == "after"


def test_the_exception_of_a_signal_handler_is_raised_as_it_is():
    call, n = LONG_CALLS["fsst"]
    code = ("import signal\n"
            "class Stop(Exception): pass\n"
            "def handler(number, frame): raise Stop()\n"
            "signal.signal(signal.SIGINT, handler)\n"
            + INTERRUPT.format(n=n, call=call, expected="Stop"))
    assert run_python(code).split()[0] == "interrupted"


def test_a_signal_handler_that_does_not_raise_lets_the_call_finish():
    code = ("import signal\n"
            "seen = []\n"
            "signal.signal(signal.SIGINT, lambda number, frame: seen.append(number))\n"
            + INTERRUPT.format(n=30_000, call="s = tavi.wsst(x, 100.0, 'amor', 32)[0]",
                               expected="KeyboardInterrupt")
            + "print(len(seen), bool(np.isfinite(s).all()))\n")
    assert run_python(code).split()[:1] == ["finished"]


# ------------------------------------------------------------ threshold warning


def tone(amplitude, n=2000, fs=1000.0):
    return amplitude * np.sin(2 * np.pi * 100.0 * np.arange(n) / fs)


TRANSFORMS = {
    "fsst": lambda x, threshold=1e-6: tavi.fsst(x, 1000.0, tavi.windows.hann(128), threshold),
    "wsst": lambda x, threshold=1e-6: tavi.wsst(x, 1000.0, "amor", 16, threshold),
}


@pytest.mark.parametrize("name", sorted(TRANSFORMS))
def test_a_quiet_signal_erased_by_the_threshold_warns(name):
    with pytest.warns(RuntimeWarning) as caught:
        TRANSFORMS[name](tone(1e-5))
    message = str(caught[0].message)
    assert message.startswith(f"{name}: the threshold dropped ") and "\n" not in message
    assert "1e-6 * np.max(np.abs(signal))" in message and "threshold=0" in message
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            TRANSFORMS[name](tone(1e-5))


@pytest.mark.parametrize("name", sorted(TRANSFORMS))
@pytest.mark.parametrize("amplitude, threshold", [(1.0, 1e-6), (1e-5, 0.0), (1e-5, 1e-12)])
def test_no_warning_when_the_threshold_drops_nothing_that_matters(name, amplitude, threshold):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        TRANSFORMS[name](tone(amplitude), threshold)


# ------------------------------------------------------------ argument types

X = np.sin(np.arange(64) * 0.3)
W = tavi.windows.hann(16)
S = np.ones((9, 64), complex)
F = np.linspace(1.0, 100.0, 9)

# (call, argument named, expected type named, given type named)
BAD_TYPES = [
    (lambda: tavi.fsst(X, True, W), "sample_rate", "real number", "bool"),
    (lambda: tavi.fsst(X, 10.0, W, False), "threshold", "real number", "bool"),
    (lambda: tavi.fsst(X, np.bool_(True), W), "sample_rate", "real number", "numpy.bool"),
    (lambda: tavi.fsst(X, 1 + 2j, W), "sample_rate", "real number", "complex"),
    (lambda: tavi.fsst(X, np.complex64(1), W), "sample_rate", "real number", "numpy.complex64"),
    (lambda: tavi.fsst(X, "fast", W), "sample_rate", "real number", "str"),
    (lambda: tavi.fsst(X + 1j, 10.0, W), "signal", "real numbers", "complex128"),
    (lambda: tavi.fsst(list(X + 0j), 10.0, W), "signal", "real numbers", "complex128"),
    (lambda: tavi.fsst(X, 10.0, W * 1j), "window", "real numbers", "complex128"),
    (lambda: tavi.fsst(np.zeros((2, 5)), 10.0, W), "signal", "1-D array", "shape (2, 5)"),
    (lambda: tavi.fsst(["a", "b"], 10.0, W), "signal", "real numbers", "<U1"),
    (lambda: tavi.fsst([1.0, [2.0]], 10.0, W), "signal", "real numbers", "list"),
    (lambda: tavi.wsst(X, 10.0, num_voices=True), "num_voices", "integer", "bool"),
    (lambda: tavi.wsst(X, 10.0, num_voices=8.0), "num_voices", "integer", "float"),
    (lambda: tavi.wsst(X, 10.0, num_voices=2 ** 31), "num_voices", "integer", "2147483648"),
    (lambda: tavi.wsst(X, 10.0, 5), "wavelet", "str", "int"),
    (lambda: tavi.wsst(X + 1j, 10.0), "signal", "real numbers", "complex128"),
    (lambda: tavi.ifsst(S, W, F, (1.0, True)), "freqrange", "pair of real numbers", "bool"),
    (lambda: tavi.ifsst(S, W, F, (1.0, 2.0, 3.0)), "freqrange", "pair of real numbers", "length 3"),
    (lambda: tavi.ifsst("spectrum", W), "spectrum", "complex numbers", "str"),
    (lambda: tavi.iwsst(S, F, None), "wavelet", "str", "NoneType"),
    (lambda: tavi.iwsst(S, F, (1.0, 2.0j)), "freqrange", "pair of real numbers", "complex"),
    (lambda: tavi.iwsst(S, F + 0j), "frequencies", "real numbers", "complex128"),
    (lambda: tavi.windows.hann(True), "length", "integer", "bool"),
    (lambda: tavi.windows.kaiser(8, True), "beta", "real number", "bool"),
    (lambda: tavi.windows.gaussian(8, "wide"), "sigma", "real number", "str"),
    (lambda: tavi.fsst(X, 10.0), "window", "missing", ""),
    (lambda: tavi.fsst(X, 10.0, W, wndow=W), "wndow", "unexpected keyword", ""),
    (lambda: tavi.ifsst(S), "ifsst(spectrum, window)", "ifsst(spectrum, window, frequencies, freqrange)", ""),
]


@pytest.mark.parametrize("call, argument, expected, given", BAD_TYPES)
def test_a_wrong_type_is_one_short_line_naming_the_argument_and_both_types(call, argument, expected, given):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a ComplexWarning would be a silent cast
        with pytest.raises(TypeError) as info:
            call()
    message = str(info.value)
    assert "\n" not in message and len(message) < 300, message
    assert argument in message and expected in message and given in message, message


def test_a_long_list_is_not_repeated_in_the_message():
    with pytest.raises(TypeError) as info:
        tavi.fsst([0.5] * 1_000_000, "fast", W)
    assert str(info.value) == "fsst: sample_rate must be a real number (float or int), got str"


def test_a_wavelet_name_is_shown_whole():
    with pytest.raises(ValueError) as info:
        tavi.wsst(X, 10.0, "amor\x00x")
    assert str(info.value).startswith("Unknown wavelet type: amor\\x00x. Supported")


def unaligned(values):
    """A view of `values` at an odd byte offset (not aligned for its dtype)."""
    values = np.asarray(values)
    raw = np.zeros(values.nbytes + 1, np.uint8)
    view = raw[1:].view(values.dtype).reshape(values.shape)
    view[...] = values
    assert not view.flags.aligned
    return view


def test_unaligned_arrays_give_the_results_of_aligned_ones():
    x = np.sin(np.arange(300) * 0.2)
    s, f, _ = tavi.fsst(x, 50.0, W)
    for got, want in [
        (tavi.fsst(unaligned(x), 50.0, unaligned(W))[0], s),
        (tavi.ifsst(unaligned(s), unaligned(W)), tavi.ifsst(s, W)),
        (tavi.ifsst(unaligned(s), W, unaligned(f), (5.0, 20.0)), tavi.ifsst(s, W, f, (5.0, 20.0))),
        (tavi.wsst(unaligned(x), 50.0)[0], tavi.wsst(x, 50.0)[0]),
    ]:
        np.testing.assert_array_equal(got, want)
    ws, wf, _ = tavi.wsst(x, 50.0)
    np.testing.assert_array_equal(tavi.iwsst(unaligned(ws), unaligned(wf)), tavi.iwsst(ws, wf))


def test_numbers_that_are_not_bool_or_complex_still_pass():
    x = np.sin(np.arange(200) * 0.2)
    ref = tavi.fsst(x, 50.0, W)[0]
    for rate in (50, np.float32(50.0), np.int64(50), np.float64(50.0)):
        np.testing.assert_array_equal(tavi.fsst(x, rate, W)[0], ref)
    np.testing.assert_array_equal(tavi.fsst(x.astype(np.float32).astype(float), 50.0, W)[0],
                                  tavi.fsst(x.astype(np.float32), 50.0, W)[0])
    np.testing.assert_array_equal(tavi.wsst(x, 50.0, num_voices=np.int32(32))[0], tavi.wsst(x, 50.0)[0])
    assert tavi.windows.hann(np.int64(8)).shape == (8,)
