"""Properties over generated, often hostile, arguments.

Every call either returns finite arrays of the documented shapes or raises
ValueError, TypeError or MemoryError with a one-line message; the transforms
commute with scaling by powers of two; ifsst inverts fsst (threshold 0) for
any window and sample rate. The examples are derived from a fixed seed, so a
run is reproducible.
"""

import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import tavi

SETTINGS = dict(deadline=None, derandomize=True, database=None,
                suppress_health_check=list(HealthCheck))

# ------------------------------------------------------------------ strategies

ANY_FLOAT = st.floats(allow_nan=True, allow_infinity=True) | st.sampled_from(
    [0.0, -0.0, 5e-324, 2.2e-308, 1e-300, 1e300, 1.7e308, -1.0])
JUNK = st.sampled_from([None, "x", b"amor", True, np.True_, 1j, np.complex64(2), [1.0, [2.0]],
                        np.ones((2, 3)), np.ones(5) + 1j, object(), (), {}])


@st.composite
def signals(draw, max_length=256):
    """Mostly well-formed signals at any amplitude, sometimes hostile arrays."""
    n = draw(st.integers(0, max_length))
    kind = draw(st.sampled_from(["noise", "noise", "noise", "hostile", "junk", "list"]))
    if kind == "junk":
        return draw(JUNK)
    if kind == "hostile":
        return draw(hnp.arrays(np.float64, n, elements=ANY_FLOAT))
    seed = draw(st.integers(0, 2 ** 32 - 1))
    x = np.random.default_rng(seed).standard_normal(n) * 2.0 ** draw(st.integers(-60, 60))
    return x.tolist() if kind == "list" else x


WINDOW_MAKERS = [tavi.windows.hann, tavi.windows.hamming, tavi.windows.kaiser, tavi.windows.gaussian]


@st.composite
def windows(draw):
    kind = draw(st.sampled_from(["made", "made", "random", "hostile", "junk"]))
    if kind == "junk":
        return draw(JUNK)
    length = draw(st.integers(0, 64))
    if kind == "made":
        return draw(st.sampled_from(WINDOW_MAKERS))(max(length, 3))
    if kind == "random":
        return np.random.default_rng(draw(st.integers(0, 2 ** 32 - 1))).uniform(0.0, 1.0, length)
    return draw(hnp.arrays(np.float64, length, elements=ANY_FLOAT))


SAMPLE_RATES = (st.floats(1e-3, 1e6) | ANY_FLOAT | st.integers(-3, 10 ** 6) | JUNK)
THRESHOLDS = (st.just(0.0) | st.floats(0.0, 1.0) | ANY_FLOAT | JUNK)
NUM_VOICES = (st.integers(-2, 48) | JUNK | st.just(2 ** 31))
WAVELETS = st.sampled_from(["amor", "morlet", "bump", "", "Morlet", "amor\x00x", b"\xff", 5, None])


@st.composite
def spectra(draw, rows=None):
    if draw(st.integers(0, 5)) == 0:
        return draw(JUNK)
    rows = draw(st.integers(0, 40)) if rows is None else rows
    cols = draw(st.integers(0, 40))
    values = st.complex_numbers(allow_nan=True, allow_infinity=True, max_magnitude=None)
    if draw(st.booleans()):
        rng = np.random.default_rng(draw(st.integers(0, 2 ** 32 - 1)))
        return rng.standard_normal((rows, cols)) + 1j * rng.standard_normal((rows, cols))
    return draw(hnp.arrays(np.complex128, (rows, cols), elements=values))


# ------------------------------------------------------------------ the contract


def outcome(call):
    """The call's result, or None after an allowed exception with a one-line message."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a dropped share is not a failure
        try:
            return call()
        except (ValueError, TypeError, MemoryError) as error:
            message = str(error)
            assert message and "\n" not in message and len(message) < 500, repr(message[:1000])
            return None


def assert_finite(*arrays):
    for a in arrays:
        assert isinstance(a, np.ndarray) and np.isfinite(a).all()


def assert_axes(frequencies, times, columns):
    assert_finite(frequencies, times)
    assert frequencies.ndim == 1 and times.shape == (columns,)
    assert (np.diff(frequencies) > 0).all() and (np.diff(times) > 0).all()


def length_of(x):
    return np.asarray(x).reshape(-1).size


def shape_of(value):
    """NumPy's shape of `value`, () for what NumPy cannot read as an array."""
    try:
        return np.shape(value)
    except ValueError:
        return ()



@settings(max_examples=500, **SETTINGS)
@given(x=signals(), fs=SAMPLE_RATES, w=windows(), threshold=THRESHOLDS)
def test_fsst_contract(x, fs, w, threshold):
    result = outcome(lambda: tavi.fsst(x, fs, w, threshold))
    if result is not None:
        s, f, t = result
        assert_finite(s)
        assert s.shape == (len(w) // 2 + 1, length_of(x)) and f.shape == (s.shape[0],)
        assert_axes(f, t, s.shape[1])


@settings(max_examples=400, **SETTINGS)
@given(x=signals(), fs=SAMPLE_RATES, wavelet=WAVELETS, voices=NUM_VOICES, threshold=THRESHOLDS)
def test_wsst_contract(x, fs, wavelet, voices, threshold):
    result = outcome(lambda: tavi.wsst(x, fs, wavelet, voices, threshold))
    if result is not None:
        s, f, t = result
        assert_finite(s)
        assert s.shape == (f.size, length_of(x))
        assert_axes(f, t, s.shape[1])


@settings(max_examples=500, **SETTINGS)
@given(s=spectra(), w=windows(), band=st.tuples(ANY_FLOAT, ANY_FLOAT) | JUNK, data=st.data())
def test_ifsst_contract(s, w, band, data):
    whole = outcome(lambda: tavi.ifsst(s, w))
    if whole is not None:
        assert_finite(whole)
        assert whole.shape == (shape_of(s)[1] if len(shape_of(s)) == 2 else 1,)
    rows = shape_of(s)[0] if shape_of(s) else 0
    f = data.draw(st.sampled_from([np.arange(rows) * 1.5, np.ones(3)]))
    part = outcome(lambda: tavi.ifsst(s, w, f, band))
    if part is not None:
        assert_finite(part)


@settings(max_examples=400, **SETTINGS)
@given(s=spectra(), band=st.tuples(ANY_FLOAT, ANY_FLOAT) | JUNK, wavelet=WAVELETS, data=st.data())
def test_iwsst_contract(s, band, wavelet, data):
    rows = shape_of(s)[0] if shape_of(s) else 0
    f = data.draw(st.sampled_from([np.geomspace(0.1, 40.0, max(rows, 1))[:rows],
                                   np.zeros(rows), -np.arange(float(rows)), np.ones(2)]))
    whole = outcome(lambda: tavi.iwsst(s, f, wavelet))
    if whole is not None:
        assert_finite(whole)
    part = outcome(lambda: tavi.iwsst(s, f, band, wavelet))
    if part is not None:
        assert_finite(part)


LENGTHS = st.integers(-5, 5000) | st.sampled_from([2 ** 62, -(2 ** 63), 2 ** 63]) | JUNK


@settings(max_examples=800, **SETTINGS)
@given(name=st.sampled_from(["hann", "hamming", "kaiser", "gaussian"]), length=LENGTHS,
       parameter=st.none() | ANY_FLOAT | st.floats(0.0, 100.0) | JUNK)
def test_windows_contract(name, length, parameter):
    make = getattr(tavi.windows, name)
    if parameter is None or name in ("hann", "hamming"):
        w = outcome(lambda: make(length))
    else:
        w = outcome(lambda: make(length, parameter))
    if w is not None:
        assert_finite(w)
        assert w.shape == (max(length, 0),)


# ------------------------------------------------------------ scale covariance

POWERS = st.integers(-900, 900)


def scaled_close(got, want):
    scale = np.max(np.abs(want)) if want.size else 0.0
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 * scale)


@settings(max_examples=100, **SETTINGS)
@given(k=POWERS, seed=st.integers(0, 2 ** 32 - 1))
def test_fsst_commutes_with_scaling(k, seed):
    x = np.random.default_rng(seed).standard_normal(200)
    w = tavi.windows.hann(32)
    a = 2.0 ** k
    s = tavi.fsst(x, 100.0, w, 0.0)[0]
    scaled_close(tavi.fsst(a * x, 100.0, w, 0.0)[0] / a, s)
    scaled_close(tavi.ifsst(tavi.fsst(a * x, 100.0, w, 0.0)[0], w) / a, tavi.ifsst(s, w))


@settings(max_examples=100, **SETTINGS)
@given(k=POWERS, seed=st.integers(0, 2 ** 32 - 1))
def test_wsst_commutes_with_scaling(k, seed):
    x = np.random.default_rng(seed).standard_normal(200)
    a = 2.0 ** k
    s, f, _ = tavi.wsst(x, 100.0, "amor", 16, 0.0)
    scaled = tavi.wsst(a * x, 100.0, "amor", 16, 0.0)[0]
    scaled_close(scaled / a, s)
    scaled_close(tavi.iwsst(scaled, f) / a, tavi.iwsst(s, f))


# ------------------------------------------------------------ round trips


@settings(max_examples=300, **SETTINGS)
@given(seed=st.integers(0, 2 ** 32 - 1), n=st.integers(1, 300), length=st.integers(2, 64),
       maker=st.sampled_from(WINDOW_MAKERS + [None]), fs=st.floats(1e-3, 1e6),
       k=st.integers(-40, 40))
def test_ifsst_inverts_fsst_for_any_window_and_rate(seed, n, length, maker, fs, k):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(n) * 2.0 ** k
    if maker is None:
        w = rng.uniform(0.05, 1.0, length)  # any window whose centre is not zero
    else:
        w = maker(max(length, 3))
    s = tavi.fsst(x, fs, w, 0.0)[0]
    np.testing.assert_allclose(tavi.ifsst(s, w), x, rtol=0, atol=1e-12 * np.max(np.abs(x)) * len(w))
