"""fsst/ifsst: extreme amplitudes and sample rates, the threshold warning, and the
keyword options (freqrange, hop, dtype, columns, order)."""

import warnings

import numpy as np
import pytest

import tavi
from fourier_helpers import window


def random_signal(n, seed=0):
    return np.random.default_rng(seed).standard_normal(n)


# ---------------------------------------------------------------- amplitudes


@pytest.mark.parametrize("kind, length", [("hann", 64), ("kaiser", 33), ("gaussian", 50)])
def test_power_of_two_amplitudes_scale_exactly(kind, length):
    x = random_signal(300, seed=length)
    w = window(kind, length)
    base, frequencies, times = tavi.fsst(x, 1000.0, w, 0.0)
    for k in range(-900, 901, 45):
        scaled, f, t = tavi.fsst(np.ldexp(x, k), 1000.0, w, 0.0)
        unscaled = np.ldexp(scaled.real, -k) + 1j * np.ldexp(scaled.imag, -k)
        np.testing.assert_array_equal(unscaled, base, err_msg=f"k = {k}")
        np.testing.assert_array_equal(f, frequencies)
        restored = tavi.ifsst(scaled, w)
        assert np.linalg.norm(np.ldexp(restored, -k) - x) <= 1e-12 * np.linalg.norm(x)


@pytest.mark.parametrize(
    "threshold, freqrange, hop",
    [(0.0, None, 1), (0.4, None, 1), (0.4, (120.0, 380.0), 3), (1e-3, (0.0, 40.0), 2), (2.0, (470.0, 500.0), 1)],
)
def test_thresholds_bands_and_hops_scale_exactly(threshold, freqrange, hop):
    # Columns at ordinary amplitudes are squeezed in one branch-free pass; at
    # 2^+-600 the squared moduli leave the range formed directly and every cell
    # goes through the scaled per-cell path. Both must give the same bits,
    # with cells dropped by the threshold, moved into and out of the DC and
    # Nyquist rows (whose weight differs), and landing outside the band.
    x = random_signal(400, seed=5) + 0.8
    x[150:260] = 0.0  # columns of exact zeros, and columns half in them
    w = tavi.windows.hann(32)
    base, frequencies, times = tavi.fsst(x, 1000.0, w, threshold, freqrange=freqrange, hop=hop)
    assert np.count_nonzero(base) > 0
    for k in (-600, 600):
        scaled, f, t = tavi.fsst(np.ldexp(x, k), 1000.0, w, np.ldexp(threshold, k), freqrange=freqrange, hop=hop)
        np.testing.assert_array_equal(np.ldexp(scaled.real, -k) + 1j * np.ldexp(scaled.imag, -k), base)
        np.testing.assert_array_equal(f, frequencies)
        np.testing.assert_array_equal(t, times)


@pytest.mark.parametrize("value", [1.7e308, -1e308])
def test_transform_overflow_is_an_error(value):
    with pytest.raises(ValueError, match="overflows double precision"):
        tavi.fsst(np.full(64, value), 1000.0, tavi.windows.hann(16))


@pytest.mark.parametrize(
    "fs, axis",
    [(5e-324, "frequencies"), (1e-322, "times"), (1e-310, "times")],
)
def test_sample_rates_giving_unusable_axes_are_refused(fs, axis):
    with pytest.raises(ValueError, match=f"is out of range: the {axis} axis"):
        tavi.fsst(np.ones(64), fs, tavi.windows.hann(16))


@pytest.mark.parametrize("fs", [1e-300, 1e300, 1.7e308])
def test_extreme_but_usable_sample_rates_invert(fs):
    x = random_signal(64)
    w = tavi.windows.hann(16)
    spectrum, frequencies, times = tavi.fsst(x, fs, w, 0.0)
    assert np.all(np.isfinite(frequencies)) and np.all(np.diff(frequencies) > 0)
    assert np.all(np.isfinite(times)) and np.all(np.diff(times) > 0)
    np.testing.assert_allclose(tavi.ifsst(spectrum, w, frequencies, (0, np.inf)), x, atol=1e-12)


# ---------------------------------------------------------------- bad input


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda w: tavi.fsst(np.ones(9), 1.0, np.zeros(8)), "fsst: window must not be all zeros"),
        (lambda w: tavi.ifsst(np.ones((5, 3), complex), np.zeros(8)), "ifsst: window must not be all zeros"),
        (lambda w: tavi.fsst(np.ones(9), 1.0, w, hop=0), "hop must be at least 1, got 0"),
        (lambda w: tavi.fsst(np.ones(9), 1.0, w, order=3), "order must be 1 or 2, got 3"),
        (lambda w: tavi.fsst(np.ones(9), 1.0, w, columns=(3, 2)), "columns must be (first, last)"),
        (lambda w: tavi.fsst(np.ones(9), 1.0, w, columns=(0, 10)), "<= 9 (the signal's length)"),
        (lambda w: tavi.fsst(np.ones(9), 1.0, w, freqrange=(0.3, 0.1)), "fmin <= fmax"),
        (lambda w: tavi.fsst(np.ones(9), 8.0, w, freqrange=(1.1, 1.9)), "holds no row"),
        (lambda w: tavi.fsst(np.ones(9), 1.0, w, dtype=np.float32), "dtype must be numpy.complex128"),
        (lambda w: tavi.ifsst(np.array([[1, np.nan]] * 5).astype(complex), w), "spectrum[0, 1]"),
        (lambda w: tavi.ifsst(np.full((5, 2), 1e308, complex), w), "overflows double precision"),
        # A finite column sum over a subnormal window centre.
        (lambda w: tavi.ifsst(np.full((5, 2), 1e10, complex), np.array([1, 1, 1, 1, 1e-310, 1, 1, 1.0])),
         "the reconstruction overflows double precision"),
        (lambda w: tavi.ifsst(np.ones((5, 2), complex), w, np.array([0.0, 1.0, 1.0, 2.0, 3.0]), (0, 1)),
         "strictly ascending"),
        (lambda w: tavi.ifsst(np.ones((2, 2), complex), w, np.array([0.5, 0.7]), (0, 1)),
         "are not a run of the window's bins"),
    ],
)
def test_bad_arguments(call, message):
    with pytest.raises(ValueError) as info:
        call(tavi.windows.hann(8))
    assert message in str(info.value)


# ---------------------------------------------------------------- the threshold's warning


def _warnings_of(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    return [w for w in caught if issubclass(w.category, RuntimeWarning)]


def _module_warns():
    quiet = 1e-6 * random_signal(256)
    return bool(_warnings_of(lambda: tavi.fsst(quiet, 100.0, tavi.windows.hann(32))))


def test_quiet_signal_warns_that_the_threshold_dropped_energy():
    # Peaking at 1e-6, most of its cells lie below the default absolute threshold.
    x = 1e-6 * np.cos(2 * np.pi * 0.1 * np.arange(2000)) * np.hanning(2000)
    w = tavi.windows.hann(128)
    assert _warnings_of(lambda: tavi.ifsst(tavi.fsst(x, 1.0, w)[0], w))


def test_unit_amplitude_signal_does_not_warn():
    x = np.cos(2 * np.pi * 0.1 * np.arange(2000))
    w = tavi.windows.hann(128)
    assert not _warnings_of(lambda: tavi.ifsst(tavi.fsst(x, 1.0, w)[0], w))


# ---------------------------------------------------------------- options


@pytest.fixture(scope="module")
def chirp():
    fs, n = 1000.0, 1500
    t = np.arange(n) / fs
    x = np.cos(2 * np.pi * (50 * t + 100 * t**2)) + 0.3 * random_signal(n, seed=9)
    return x, fs


# (a hop beyond the signal gives its first column alone, up to 2^63 - 1)
@pytest.mark.parametrize("hop", [1, 2, 7, 64, 10**9, 2**63 - 99, 2**63 - 1])
@pytest.mark.parametrize("order", [1, 2])
def test_hop_gives_every_hopth_column_and_inverts_there(chirp, hop, order):
    x, fs = chirp
    w = tavi.windows.hann(64)
    full, frequencies, times = tavi.fsst(x, fs, w, order=order)
    thin, thin_frequencies, thin_times = tavi.fsst(x, fs, w, hop=hop, order=order)
    np.testing.assert_array_equal(thin, full[:, ::hop])
    np.testing.assert_array_equal(thin_times, times[::hop])
    np.testing.assert_array_equal(thin_frequencies, frequencies)
    np.testing.assert_array_equal(tavi.ifsst(thin, w), tavi.ifsst(full, w)[::hop])


def test_column_blocks_with_context_equal_the_whole_transform():
    rng = np.random.default_rng(5)
    for case in range(12):
        length = int(rng.integers(2, 200))
        n = int(rng.integers(1, 1500))
        hop = int(rng.integers(1, 9))
        order = 1 + case % 2
        x = rng.standard_normal(n)
        w = tavi.windows.kaiser(length)
        whole, _, times = tavi.fsst(x, 8000.0, w, hop=hop, order=order)
        before, after = length // 2, length - 1 - length // 2
        start = 0
        while start < n:
            stop = min(n, start + int(rng.integers(1, 400)) * hop)
            lo, hi = max(0, start - before), min(n, stop + after)
            block, _, _ = tavi.fsst(x[lo:hi], 8000.0, w, hop=hop, order=order,
                                   columns=(start - lo, stop - lo))
            np.testing.assert_array_equal(block, whole[:, start // hop:(stop + hop - 1) // hop])
            start = stop


@pytest.mark.parametrize("threads", [1, 2])
def test_a_result_written_past_the_cache_equals_its_columns_written_through_it(threads):
    # A double result of 64 MiB or more is written with non-temporal stores;
    # the same columns asked for a few at a time (small results) go through
    # the cache. Both must be the same bits, on one thread and on two (whose
    # blocks end at different columns), also where columns between them take
    # the cell-by-cell path (amplitudes of 2^-600, whose squares leave the
    # range formed directly) and write through the cache.
    n = 2**15  # 129 rows x 32768 columns x 16 bytes: 64.5 MiB
    rng = np.random.default_rng(11)
    t = np.arange(n) / n
    x = np.cos(2 * np.pi * (0.05 * n * t + 0.2 * n * t * t)) + 0.1 * rng.standard_normal(n)
    x[20000:21000] *= 2.0**-600
    w = tavi.windows.hann(256)
    previous = tavi.set_num_threads(threads)
    try:
        whole, _, _ = tavi.fsst(x, 1000.0, w)
        assert whole.nbytes >= 64 << 20
        for start, stop in [(0, 700), (9000, 9333), (20100, 20900), (32000, n)]:
            part, _, _ = tavi.fsst(x, 1000.0, w, columns=(start, stop))
            np.testing.assert_array_equal(part, whole[:, start:stop])
    finally:
        tavi.set_num_threads(previous)
    assert np.linalg.norm(tavi.ifsst(whole, w) - x) <= 1e-3 * np.linalg.norm(x)


@pytest.mark.parametrize("band", [(100.0, 180.0), (0.0, 40.0), (420.0, 500.0), (62.5, 62.5)])
@pytest.mark.parametrize("length", [64, 63])
def test_band_limited_result_is_the_band_of_the_whole(chirp, band, length):
    x, fs = chirp
    w = tavi.windows.hann(length)
    full, frequencies, _ = tavi.fsst(x, fs, w)
    rows = (frequencies >= band[0]) & (frequencies <= band[1])
    if not rows.any():
        with pytest.raises(ValueError, match="holds no row"):
            tavi.fsst(x, fs, w, freqrange=band)
        return
    part, part_frequencies, _ = tavi.fsst(x, fs, w, freqrange=band)
    np.testing.assert_array_equal(part_frequencies, frequencies[rows])
    np.testing.assert_array_equal(part, full[rows])
    if rows.sum() == 1 and length % 2 == 0 and frequencies[rows][0] > 0:
        return  # a single row of an even window does not say which bin it is
    np.testing.assert_allclose(tavi.ifsst(part, w, part_frequencies, band),
                               tavi.ifsst(full, w, frequencies, band), rtol=0, atol=1e-13)
    np.testing.assert_allclose(tavi.ifsst(part, w, part_frequencies, (0, fs)),
                               tavi.ifsst(full, w, frequencies, band), rtol=0, atol=1e-13)


@pytest.mark.parametrize("options", [{}, {"hop": 3}, {"freqrange": (100, 300)}, {"order": 2}])
def test_single_precision_is_the_double_result_to_float_rounding(chirp, options):
    # Computed in float: equal to the double result up to float rounding, but
    # a cell near the threshold or a row boundary may move, so most entries
    # (not all) agree closely, and the inverse, which sums each column's rows,
    # agrees throughout.
    x, fs = chirp
    w = tavi.windows.hamming(100)
    double, frequencies, times = tavi.fsst(x, fs, w, **options)
    single, f32, t32 = tavi.fsst(x, fs, w, dtype=np.complex64, **options)
    assert single.dtype == np.complex64 and single.flags.f_contiguous
    assert single.shape == double.shape
    close = np.abs(single - double) <= 1e-5 * np.abs(double).max()
    assert close.mean() > 0.99
    np.testing.assert_array_equal(f32, frequencies)
    np.testing.assert_array_equal(t32, times)
    for dtype in ("complex64", np.dtype(np.complex64)):
        np.testing.assert_array_equal(tavi.fsst(x, fs, w, dtype=dtype, **options)[0], single)
    if "freqrange" not in options:
        np.testing.assert_array_equal(tavi.ifsst(single, w), tavi.ifsst(single.astype(complex), w))
        np.testing.assert_allclose(tavi.ifsst(single, w), tavi.ifsst(double, w), rtol=0,
                                   atol=1e-6 * np.abs(x).max())
    np.testing.assert_array_equal(tavi.ifsst(single, w, f32, (100, 200)),
                                  tavi.ifsst(single.astype(complex), w, f32, (100, 200)))


def test_defaults_are_the_plain_call(chirp):
    x, fs = chirp
    w = tavi.windows.hann(64)
    plain = tavi.fsst(x, fs, w)
    explicit = tavi.fsst(x, fs, w, 1e-6, freqrange=None, hop=1, dtype=np.complex128, columns=None,
                         order=1)
    for a, b in zip(plain, explicit):
        np.testing.assert_array_equal(a, b)
    with pytest.raises(TypeError):
        tavi.fsst(x, fs, w, 1e-6, None)  # options are keyword-only


# ---------------------------------------------------------------- second order


def _chirp_concentration(order, kind):
    fs, n, length = 1000.0, 1024, 256
    t = np.arange(n) / fs
    x = np.cos(2 * np.pi * (30 * t + 200 * t**2))
    spectrum, frequencies, _ = tavi.fsst(x, fs, window(kind, length), order=order)
    middle = slice(length, n - length)
    truth = (30 + 400 * t)[middle]
    near = np.abs(frequencies[:, None] - truth[None, :]) <= fs / length * (1 + 1e-9)
    energy = np.abs(spectrum[:, middle]) ** 2
    return energy[near].sum() / energy.sum()


@pytest.mark.parametrize("kind", ["hann", "gaussian"])
def test_second_order_concentrates_a_fast_chirp_within_one_row(kind):
    assert _chirp_concentration(2, kind) >= 0.95
    assert _chirp_concentration(1, kind) < 0.5


@pytest.mark.parametrize("kind, length", [("hann", 256), ("gaussian", 101), ("kaiser", 64)])
def test_second_order_spectrum_inverts_exactly(chirp, kind, length):
    x, fs = chirp
    w = window(kind, length)
    spectrum, frequencies, _ = tavi.fsst(x, fs, w, 0.0, order=2)
    assert np.linalg.norm(tavi.ifsst(spectrum, w) - x) <= 1e-12 * np.linalg.norm(x)
    low = tavi.ifsst(spectrum, w, frequencies, (0, 200))
    high = tavi.ifsst(spectrum, w, frequencies, (200 + 1e-9, fs))
    np.testing.assert_allclose(low + high, x, atol=1e-12)


@pytest.mark.parametrize("length", [32, 64, 101])
def test_second_order_leaves_tones_where_first_order_puts_them(length):
    # A real tone is two complex ones, at f0 and -f0 (and their aliases): the
    # single-component model holds where the two are a few main lobes apart;
    # where their side lobes meet, a little energy may move.
    n = 8 * length
    rng = np.random.default_rng(length)
    w = tavi.windows.hann(length)
    moved = []
    for f0 in np.linspace(4 / length, 0.5 - 4 / length, 60):
        x = np.cos(2 * np.pi * f0 * np.arange(n) + rng.uniform(0, 2 * np.pi))
        first = tavi.fsst(x, 1.0, w, 1e-3)[0][:, length:-length]
        second = tavi.fsst(x, 1.0, w, 1e-3, order=2)[0][:, length:-length]
        moved.append(np.linalg.norm(second - first) ** 2 / np.linalg.norm(first) ** 2)
    assert max(moved) <= 1e-2
    assert np.median(moved) <= 1e-4
