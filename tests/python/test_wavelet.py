"""tavi.wsst and tavi.iwsst: oracles, reconstruction, bindings and argument checks."""

import sys
import threading
import time

import numpy as np
import pytest
from scipy.integrate import quad

import tavi

WAVELETS = ("amor", "bump")
CENTRE = {"amor": 6.0, "morlet": 6.0, "bump": 5.0}
CONSTANT = {"amor": 6.443113462726379, "bump": 9.266047888335999}
SUPPORTED = ". Supported: 'amor', 'morlet', 'bump'"


# ----------------------------------------------------------------- oracles

def mother(wavelet, u):
    """psi(u) of the mother wavelet, without the sqrt(dt s) factor."""
    u = np.asarray(u, dtype=float)
    if wavelet == "bump":
        x = u - 5.0
        inside = np.abs(x) < 1
        out = np.zeros_like(u)
        out[inside] = np.exp(1 - 1 / (1 - x[inside] ** 2))
        return out
    return np.pi ** -0.25 * np.exp(-((u - 6.0) ** 2) / 2)


def model_scales(n, voices, w0):
    s_min = w0 / np.pi
    s_max = w0 * n / (4 * np.pi)
    if not s_min < s_max:
        s_max = 2 * s_min
    count = max(int(np.ceil(voices * np.log2(s_max / s_min))), 2)
    u = np.arange(count) / (count - 1)
    u[-1] = 1.0
    return np.exp(u * (np.log(s_max) - np.log(s_min)) + np.log(s_min))


def model_wsst(x, fs, wavelet, voices, tau):
    """Direct NumPy transform: full-length FFTs, the phase transform and the
    nearest-bin squeeze written out cell by cell."""
    n = len(x)
    w0 = CENTRE[wavelet]
    scales = model_scales(n, voices, w0)
    bins = np.arange(n)
    bins[bins > n // 2] -= n
    omega = 2 * np.pi * bins / n                       # radians per sample
    X = np.fft.fft(x)
    if n % 2 == 0:
        X[n // 2] *= 0.5
    psi = np.sqrt(scales[:, None] / fs) * mother(wavelet, scales[:, None] * omega)
    psi[:, omega <= 0] = 0
    W = np.fft.ifft(X * psi, axis=1)
    D = np.fft.ifft(X * psi * 1j * omega * fs, axis=1)
    A = np.abs(W)
    E = np.maximum(np.imag(np.conj(W) * D) / np.maximum(tau ** 2, A ** 2) / (2 * np.pi), 0)
    freqs = (fs * w0 / (2 * np.pi) / scales)[::-1]
    S = np.zeros((len(scales), n), complex)
    for s, t in zip(*np.nonzero(A > tau)):
        e = E[s, t]
        k = min(np.searchsorted(freqs, e, side="left"), len(freqs) - 1)
        if k > 0 and freqs[k] - e > e - freqs[k - 1]:
            k -= 1
        S[k, t] += W[s, t]
    return S, freqs, np.arange(n) / fs


def model_iwsst(S, f, wavelet):
    """The inverse with the coverage factors integrated by scipy's quad."""
    w0 = CENTRE[wavelet]
    g = np.gradient(f)
    integrand = lambda u: u ** -0.5 * mother(wavelet, np.array([u]))[0]
    lo, hi = (4.0, 6.0) if wavelet == "bump" else (0.0, 60.0)
    whole = quad(integrand, lo, hi, epsabs=1e-14, epsrel=1e-13, limit=200)[0]
    cover = []
    for fk in f:
        a, b = max(lo, w0 * fk / f[-1]), min(hi, w0 * fk / f[0])
        cover.append(quad(integrand, a, b, epsabs=1e-14, epsrel=1e-13, limit=200)[0])
    w = g / np.sqrt(f) * whole / np.array(cover)
    return CONSTANT[wavelet] * (S.real.T @ w)


def mid_error(y, x):
    """Relative error away from the first and last 10% of the signal."""
    m = slice(len(x) // 10, len(x) - len(x) // 10)
    return np.linalg.norm(y[m] - x[m]) / np.linalg.norm(x[m])


def make_signal(n=300, seed=1):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return np.cos(0.7 * t) + 0.5 * np.cos(0.13 * t + 1) + 0.2 * rng.standard_normal(n)


# ------------------------------------------------------------- transforms

@pytest.mark.parametrize("wavelet", WAVELETS)
@pytest.mark.parametrize("n, voices, tau", [(300, 8, 1e-6), (257, 5, 0.05), (64, 16, 0.0)])
def test_wsst_matches_numpy_model(wavelet, n, voices, tau):
    x = make_signal(n)
    S, f, t = tavi.wsst(x, 50.0, wavelet, voices, tau)
    S_ref, f_ref, t_ref = model_wsst(x, 50.0, wavelet, voices, tau)
    np.testing.assert_allclose(f, f_ref, rtol=1e-13)
    np.testing.assert_allclose(t, t_ref, rtol=1e-15, atol=0)
    assert S.shape == S_ref.shape
    np.testing.assert_allclose(S, S_ref, rtol=0, atol=1e-10 * np.abs(S_ref).max())


def test_axes_kept_between_calls_answer_for_their_own_axis():
    # A call reuses what an earlier call built for the same frequency axis
    # (its bin table, the weighted squeeze's factors). Calls that cycle
    # through more axes than are kept, among them axes of one length that
    # differ only by the sample rate (same size, other values), give the bits
    # of their own first call, and the model's values.
    cases = [(300, 50.0), (300, 80.0), (257, 50.0), (64, 50.0), (300, 50.0 * (1 + 2**-40)),
             (500, 1000.0), (128, 7.0)]
    first = {}
    for round_ in range(2):
        for n, fs in cases:
            x = make_signal(n, seed=n)
            for preserve in (False, True):
                S, f, _ = tavi.wsst(x, fs, "amor", 8, preserve_inverse=preserve)
                if round_ == 0:
                    first[n, fs, preserve] = (S, f)
                    if not preserve:
                        S_ref, f_ref, _ = model_wsst(x, fs, "amor", 8, 1e-6)
                        np.testing.assert_allclose(S, S_ref, rtol=0, atol=1e-10 * np.abs(S_ref).max())
                else:
                    np.testing.assert_array_equal(S, first[n, fs, preserve][0])
                    np.testing.assert_array_equal(f, first[n, fs, preserve][1])


@pytest.mark.parametrize("wavelet", WAVELETS)
def test_iwsst_matches_numpy_model(wavelet):
    S, f, _ = tavi.wsst(make_signal(400), 100.0, wavelet, 10)
    x = tavi.iwsst(S, f, wavelet=wavelet)
    ref = model_iwsst(S, f, wavelet)
    np.testing.assert_allclose(x, ref, rtol=0, atol=1e-9 * np.abs(ref).max())


@pytest.mark.parametrize("wavelet", WAVELETS)
@pytest.mark.parametrize("f0, bound", [(0.05, 0.01), (0.1, 0.01), (0.17, 0.01), (0.25, 0.01),
                                       (0.3, 0.03), (0.37, 0.03), (0.45, 0.03)])
def test_round_trip_of_tones(wavelet, f0, bound):
    fs, n = 1000.0, 2048
    x = np.cos(2 * np.pi * f0 * fs * np.arange(n) / fs + 0.3)
    S, f, _ = tavi.wsst(x, fs, wavelet)
    assert mid_error(tavi.iwsst(S, f, wavelet), x) <= bound


@pytest.mark.parametrize("wavelet", WAVELETS)
def test_round_trip_of_chirp(wavelet):
    fs, n = 1000.0, 2048
    t = np.arange(n) / fs
    # instantaneous frequency from 0.05 fs to 0.25 fs
    x = np.cos(2 * np.pi * (50 * t + 200 / (2 * t[-1]) * t ** 2))
    S, f, _ = tavi.wsst(x, fs, wavelet)
    assert mid_error(tavi.iwsst(S, f, wavelet), x) <= 0.01


@pytest.mark.parametrize("wavelet", WAVELETS)
def test_band_inverses_separate_two_tones(wavelet):
    fs, n = 1000.0, 2048
    t = np.arange(n) / fs
    low, high = np.cos(2 * np.pi * 60 * t), 0.7 * np.cos(2 * np.pi * 240 * t + 1)
    S, f, _ = tavi.wsst(low + high, fs, wavelet)
    whole = tavi.iwsst(S, f, wavelet)
    low_band = tavi.iwsst(S, f, (30, 120), wavelet)
    high_band = tavi.iwsst(S, f, (120, 480), wavelet)
    assert mid_error(low_band, low) < 0.02
    assert mid_error(high_band, high) < 0.02
    split = f[len(f) // 2]
    parts = tavi.iwsst(S, f, (0, split), wavelet) + tavi.iwsst(S, f, (np.nextafter(split, 1e9), 1e9), wavelet)
    np.testing.assert_allclose(parts, whole, rtol=0, atol=1e-12 * np.abs(whole).max())
    np.testing.assert_array_equal(tavi.iwsst(S, f, (0, 1e9), wavelet), whole)


def test_wavelets_differ_and_morlet_names_agree():
    x = make_signal(200)
    amor = tavi.wsst(x, 10.0)
    for a, b in zip(amor, tavi.wsst(x, 10.0, "amor", 32, 1e-6)):
        np.testing.assert_array_equal(a, b)
    for a, b in zip(amor, tavi.wsst(x, 10.0, wavelet="morlet")):
        np.testing.assert_array_equal(a, b)
    bump = tavi.wsst(x, 10.0, wavelet="bump")
    assert not np.allclose(bump[0], amor[0])
    # the bump's grid runs from the same Nyquist frequency with its own centre
    assert bump[1][-1] == pytest.approx(5.0)
    assert amor[1][-1] == pytest.approx(5.0)


def test_column_sums_are_the_squeezed_coefficients():
    x = make_signal(128)
    S, f, _ = tavi.wsst(x, 1.0, "amor", 8, 0.0)
    S_ref, _, _ = model_wsst(x, 1.0, "amor", 8, 0.0)
    np.testing.assert_allclose(S.sum(axis=0), S_ref.sum(axis=0), atol=1e-10)


# --------------------------------------------------------------- bindings

ARRAY_F = 'typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]'
ARRAY_C = 'typing.Annotated[numpy.typing.NDArray[numpy.complex128], "[m, n]", "flags.f_contiguous"]'
WSST_DOC = (
    f"wsst(signal: {ARRAY_F}, sample_rate: typing.SupportsFloat, wavelet: str = 'amor', "
    "num_voices: typing.SupportsInt = 32, threshold: typing.SupportsFloat = 1e-06, *, "
    "freqrange: tuple[typing.SupportsFloat, typing.SupportsFloat] | None = None, "
    "hop: typing.SupportsInt = 1, dtype: object = numpy.complex128, "
    "columns: tuple[typing.SupportsInt, typing.SupportsInt] | None = None, "
    "preserve_inverse: bool = False, order: typing.SupportsInt = 1, "
    "record_length: typing.SupportsInt = 0) -> tuple\n\n"
    "Compute the Wavelet Synchrosqueezed Transform\n\nArgs:\n    signal: Input signal (1D array)\n"
    "    sample_rate: Sampling frequency in Hz\n"
    "    wavelet: Wavelet type - 'amor' (analytic Morlet, default), 'bump'\n"
    "    num_voices: Voices per octave (default 32)\n"
    "    threshold: Numerical stability threshold (default 1e-6)\n\n"
    "Returns:\n    Tuple of (spectrum, frequencies, times)\n"
)
IWSST_TEXTS = (
    "Inverse WSST: reconstruct signal from synchrosqueezed spectrum\n\nArgs:\n"
    "    spectrum: Synchrosqueezed spectrum from wsst()\n    frequencies: Frequency axis from wsst()\n"
    "\nReturns:\n    Reconstructed signal",
    "Inverse WSST with frequency range: reconstruct only specified frequency range\n\nArgs:\n"
    "    spectrum: Synchrosqueezed spectrum from wsst()\n    frequencies: Frequency axis from wsst()\n"
    "    freqrange: Tuple (fmin, fmax) in Hz - only reconstruct this range\n"
    "\nReturns:\n    Reconstructed signal containing only the specified frequency range",
)
IWSST_SIGNATURES = (
    f"1. iwsst(spectrum: {ARRAY_C}, frequencies: {ARRAY_F}, wavelet: str = 'amor') -> {ARRAY_F}",
    f"2. iwsst(spectrum: {ARRAY_C}, frequencies: {ARRAY_F}, "
    f"freqrange: tuple[typing.SupportsFloat, typing.SupportsFloat], wavelet: str = 'amor') -> {ARRAY_F}",
)
NUMPY_SECTIONS = ("Parameters\n----------\n", "Returns\n-------\n", "Raises\n------\n")


def test_docstrings():
    # The established texts come first, then the NumPy-style sections, which
    # name every parameter.
    assert tavi.wsst.__doc__.startswith(WSST_DOC + "\nParameters\n----------\n")
    assert "\nKeyword-only options\n" in tavi.wsst.__doc__
    doc = tavi.iwsst.__doc__
    assert doc.startswith("iwsst(*args, **kwargs)\nOverloaded function.\n\n" + IWSST_SIGNATURES[0])
    for signature, text in zip(IWSST_SIGNATURES, IWSST_TEXTS):
        assert f"{signature}\n\n{text}\n\nParameters\n----------\n" in doc
    assert all(doc.count(section) == 2 for section in NUMPY_SECTIONS)
    for function, names in ((tavi.wsst, ("signal", "sample_rate", "wavelet", "num_voices", "threshold",
                                         "preserve_inverse", "freqrange", "hop", "dtype", "columns", "order",
                                         "record_length")),
                            (tavi.wsst_margin, ("lowest_frequency", "sample_rate", "wavelet", "tolerance"))):
        assert all(section in function.__doc__ for section in NUMPY_SECTIONS)
        for name in names:
            assert f"\n{name} : " in function.__doc__, name


@pytest.mark.parametrize("name, shown", [("AMOR", "AMOR"), ("Morlet", "Morlet"), ("amor ", "amor "),
                                         ("", ""), ("sym4", "sym4"), ("bümp", "bümp"),
                                         ("amor\x00x", "amor\\x00x")])
def test_unknown_wavelet_names(name, shown):
    x = np.ones(16)
    with pytest.raises(ValueError) as err:
        tavi.wsst(x, 1.0, name)
    assert str(err.value) == f"Unknown wavelet type: {shown}{SUPPORTED}"
    S, f, _ = tavi.wsst(x, 1.0)
    with pytest.raises(ValueError, match="^Unknown wavelet type: "):
        tavi.iwsst(S, f, wavelet=name)
    with pytest.raises(ValueError, match="^Unknown wavelet type: "):
        tavi.iwsst(S, f, (0.1, 0.2), wavelet=name)


def test_wavelet_names_as_bytes():
    x = make_signal(100)
    bump = tavi.wsst(x, 10.0, "bump")[0]
    np.testing.assert_array_equal(tavi.wsst(x, 10.0, b"bump")[0], bump)
    np.testing.assert_array_equal(tavi.wsst(x, 10.0, bytearray(b"bump"))[0], bump)
    with pytest.raises(ValueError) as err:
        tavi.wsst(x, 10.0, b"\xffbump")
    assert str(err.value) == "Unknown wavelet type: \\xffbump" + SUPPORTED


@pytest.mark.parametrize("kwargs", [dict(num_voices=32.0), dict(num_voices=2 ** 31),
                                    dict(wavelet=5), dict(sample_rate="1"), dict(threshold=None)])
def test_wsst_type_errors(kwargs):
    args = dict(signal=np.ones(16), sample_rate=1.0) | kwargs
    with pytest.raises(TypeError):
        tavi.wsst(**args)


def test_signal_conversions():
    x = make_signal(120)
    ref = tavi.wsst(x, 4.0)[0]
    for other in (list(x), x.reshape(-1, 1), np.repeat(x, 2)[::2], tuple(x)):
        np.testing.assert_array_equal(tavi.wsst(other, 4)[0], ref)
    np.testing.assert_array_equal(tavi.wsst(np.arange(10), 1.0)[0], tavi.wsst(np.arange(10.0), 1.0)[0])
    for bad in (np.ones((2, 5)), np.ones((2, 2, 2)), np.array(1.0)):
        with pytest.raises(TypeError):
            tavi.wsst(bad, 1.0)


def test_results_layout_and_ownership():
    x = make_signal(100)
    S, f, t = tavi.wsst(x, 10.0)
    assert S.dtype == np.complex128 and S.flags.f_contiguous and S.flags.writeable
    assert S.strides == (16, 16 * S.shape[0]) and S.shape == (len(f), 100)
    assert f.dtype == np.float64 and np.all(np.diff(f) > 0) and t.shape == (100,)
    assert not np.shares_memory(S, x)
    y = tavi.iwsst(S, f)
    assert y.shape == (100,) and y.flags.writeable and not np.shares_memory(y, S)
    del S, f
    assert np.isfinite(y).all() and t[-1] == 9.9


def test_iwsst_spectrum_conversions():
    S, f, _ = tavi.wsst(make_signal(150), 10.0)
    ref = tavi.iwsst(S, f)
    np.testing.assert_array_equal(tavi.iwsst(np.ascontiguousarray(S), f), ref)
    np.testing.assert_allclose(tavi.iwsst(S.astype(np.complex64), f),
                               tavi.iwsst(S.astype(np.complex64).astype(complex), f))
    wide = np.zeros((S.shape[0] + 3, S.shape[1]), complex, order="F")
    wide[:S.shape[0]] = S
    np.testing.assert_array_equal(tavi.iwsst(wide[:S.shape[0]], f), ref)
    column = tavi.iwsst(S[:, 7], f)
    assert column.shape == (1,) and column[0] == pytest.approx(ref[7], rel=1e-12)


def test_iwsst_dispatch():
    S, f, _ = tavi.wsst(make_signal(150), 10.0, "bump")
    band = (f[10], f[40])
    ref = tavi.iwsst(S, f, band, "bump")
    for r in (tuple(band), list(band), np.array(band)):
        np.testing.assert_array_equal(tavi.iwsst(S, f, r, wavelet="bump"), ref)
        np.testing.assert_array_equal(tavi.iwsst(spectrum=S, frequencies=f, freqrange=r, wavelet="bump"), ref)
    whole = tavi.iwsst(S, f, "bump")
    np.testing.assert_array_equal(tavi.iwsst(S, f, wavelet=b"bump"), whole)
    assert not np.array_equal(tavi.iwsst(S, f), whole)       # default is the Morlet
    np.testing.assert_array_equal(tavi.iwsst(S, f, "morlet"), tavi.iwsst(S, f))
    for bad in ((1.0,), (1.0, 2.0, 3.0), "ab", None):
        with pytest.raises(TypeError):
            tavi.iwsst(S, f, bad, "bump")
    with pytest.raises(TypeError):
        tavi.iwsst(S, f, (1.0,))


# ------------------------------------------------------------ bad values

@pytest.mark.parametrize("fs", [0.0, -1.0, float("nan"), float("inf")])
def test_bad_sample_rate(fs):
    with pytest.raises(ValueError, match=r"^wsst: sample_rate must be finite and positive, got "):
        tavi.wsst(np.ones(8), fs)


@pytest.mark.parametrize("tau, shown", [(-1e-9, "-1e-09"), (float("nan"), "nan")])
def test_bad_threshold(tau, shown):
    with pytest.raises(ValueError) as err:
        tavi.wsst(np.ones(8), 1.0, threshold=tau)
    assert str(err.value) == f"wsst: threshold must be non-negative, got {shown}"


@pytest.mark.parametrize("freqs, text", [
    (np.array([1.0, 2.0]), "frequencies has 2 entries but spectrum has 3 rows"),
    (np.array([0.0, 1.0, 2.0]), "frequencies[0] = 0"),
    (np.array([1.0, 3.0, 2.0]), "strictly ascending, but frequencies[2] = 2 follows frequencies[1] = 3"),
    (np.array([1.0, 2.0, np.inf]), "frequencies[2] = inf"),
])
def test_bad_frequencies(freqs, text):
    S = np.ones((3, 5), complex)
    for call in (lambda: tavi.iwsst(S, freqs), lambda: tavi.iwsst(S, freqs, (0, 10))):
        with pytest.raises(ValueError) as err:
            call()
        assert text in str(err.value) and str(err.value).startswith("iwsst: ")


def test_empty_signal():
    S, f, t = tavi.wsst(np.zeros(0), 100.0, num_voices=8)
    assert S.shape == (8, 0) and f.shape == (8,) and t.shape == (0,)
    assert tavi.iwsst(S, f).shape == (0,)


def test_voices_at_or_below_zero_give_two_rows():
    for v in (0, -5):
        S, f, _ = tavi.wsst(make_signal(64), 1.0, num_voices=v)
        assert S.shape == (2, 64)


# ---------------------------------------------------------------- threads

def test_two_python_threads_transform_at_once():
    signals = {"amor": make_signal(3000, 3), "bump": make_signal(2200, 4)}
    expected = {w: tavi.wsst(x, 100.0, w) for w, x in signals.items()}
    inverses = {w: tavi.iwsst(*expected[w][:2], w) for w in signals}
    got = {}

    def run(w):
        for _ in range(3):
            S, f, t = tavi.wsst(signals[w], 100.0, w)
            got[w] = (S, f, t, tavi.iwsst(S, f, w))

    threads = [threading.Thread(target=run, args=(w,)) for w in signals]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for w in signals:
        for a, b in zip(got[w], (*expected[w], inverses[w])):
            np.testing.assert_array_equal(a, b)


def test_other_python_threads_run_while_wsst_computes():
    """A thread that counts only while the main thread is inside wsst gets to
    count: the call gives the interpreter lock up while it computes. The
    counter yields the lock at every turn and the switch interval is long, so
    the lock never passes to it in the instants around the call."""
    x = make_signal(2 ** 15, 5)
    state = {"in_call": False, "seen": 0, "stop": False}

    def count():
        while not state["stop"]:
            if state["in_call"]:
                state["seen"] += 1
            time.sleep(0)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(5.0)  # far longer than the call
    counter = threading.Thread(target=count)
    try:
        counter.start()
        state["in_call"] = True
        S, f, _ = tavi.wsst(x, 1000.0, num_voices=16)
        state["in_call"] = False
    finally:
        state["stop"] = True
        counter.join()
        sys.setswitchinterval(interval)
    assert state["seen"] > 0
    assert S.shape == (len(f), len(x))
