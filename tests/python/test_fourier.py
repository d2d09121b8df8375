import os
import sys
import threading

import numpy as np
import pytest

import tavi
from fourier_helpers import WINDOW_KINDS, centred_stft, reference_fsst, row_weights, window

VECTOR = 'typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]'
SPECTRUM = 'typing.Annotated[numpy.typing.NDArray[numpy.complex128], "[m, n]", "flags.f_contiguous"]'


def random_signal(n, seed=0):
    return np.random.default_rng(seed).standard_normal(n)


def relative_error(a, b):
    return np.linalg.norm(a - b) / np.linalg.norm(b)


# ---------------------------------------------------------------- documentation


def test_fsst_signature_and_doc():
    assert tavi.fsst.__doc__.startswith(
        f"fsst(signal: {VECTOR}, sample_rate: typing.SupportsFloat, window: {VECTOR}, "
        "threshold: typing.SupportsFloat = 1e-06, *, freqrange: tuple[typing.SupportsFloat, "
        "typing.SupportsFloat] | None = None, hop: typing.SupportsInt = 1, dtype: object = "
        "numpy.complex128, columns: tuple[typing.SupportsInt, typing.SupportsInt] | None = None, "
        "order: typing.SupportsInt = 1) -> tuple\n\n"
        "Compute the Fourier Synchrosqueezed Transform\n\nParameters\n"
    )


def test_ifsst_overloads_doc():
    # The complex64 overloads follow the two complex128 ones.
    assert tavi.ifsst.__doc__.startswith(
        "ifsst(*args, **kwargs)\nOverloaded function.\n\n"
        f"1. ifsst(spectrum: {SPECTRUM}, window: {VECTOR}) -> {VECTOR}\n\n"
        "Inverse FSST: reconstruct signal from synchrosqueezed spectrum\n\nArgs:\n"
        "    spectrum: Synchrosqueezed spectrum from fsst()\n"
        "    window: Analysis window used in forward transform\n\nReturns:\n"
        "    Reconstructed signal\n\nParameters\n----------\n"
    )
    assert (
        f"2. ifsst(spectrum: {SPECTRUM}, window: {VECTOR}, frequencies: {VECTOR}, "
        "freqrange: tuple[typing.SupportsFloat, typing.SupportsFloat]) -> "
        f"{VECTOR}\n\n"
        "Inverse FSST with frequency range: reconstruct only specified frequency range\n\nArgs:\n"
        "    spectrum: Synchrosqueezed spectrum from fsst()\n"
        "    window: Analysis window used in forward transform\n"
        "    frequencies: Frequency axis from fsst()\n"
        "    freqrange: Tuple (fmin, fmax) in Hz - only reconstruct this range\n\nReturns:\n"
        "    Reconstructed signal containing only the specified frequency range\n\nParameters\n----------\n"
    ) in tavi.ifsst.__doc__
    assert (
        "\n\n3. ifsst(spectrum: "
        f"{SPECTRUM.replace('complex128', 'complex64')}, window: {VECTOR}) -> {VECTOR}"
    ) in tavi.ifsst.__doc__


# ---------------------------------------------------------------- results


@pytest.mark.parametrize("length, n", [(16, 100), (17, 100), (64, 10), (2, 5), (8, 0)])
def test_fsst_result_tuple(length, n):
    result = tavi.fsst(random_signal(n), 250.0, tavi.windows.hamming(length))
    assert isinstance(result, tuple) and len(result) == 3
    spectrum, frequencies, times = result
    rows = length // 2 + 1
    assert spectrum.shape == (rows, n) and spectrum.dtype == np.complex128
    assert spectrum.flags.f_contiguous
    assert spectrum.strides == (16, 16 * rows)
    assert frequencies.shape == (rows,) and frequencies.dtype == np.float64
    assert times.shape == (n,) and times.dtype == np.float64
    np.testing.assert_allclose(frequencies, np.arange(rows) * 250.0 / length, rtol=1e-15)
    assert frequencies[-1] == (125.0 if length % 2 == 0 else (rows - 1) * 250.0 / length)
    np.testing.assert_allclose(times, np.arange(n) / 250.0, rtol=1e-15)
    assert all(a.flags.writeable for a in result)


@pytest.mark.parametrize("kind", WINDOW_KINDS)
@pytest.mark.parametrize("length", [3, 8, 33])
@pytest.mark.parametrize("fs, threshold", [(1.0, 0.0), (1000.0, 1e-6), (44100.0, 0.5)])
def test_fsst_matches_scipy_model(kind, length, fs, threshold):
    x = random_signal(150, seed=length)
    w = window(kind, length)
    spectrum, frequencies, _ = tavi.fsst(x, fs, w, threshold)
    expected, expected_frequencies, _ = reference_fsst(x, fs, w, threshold)
    np.testing.assert_allclose(frequencies, expected_frequencies, rtol=1e-14)
    assert relative_error(spectrum, expected) < 1e-12


def test_two_tones_at_1000_hz_move_and_still_invert():
    n = np.arange(160)
    x = np.cos(2 * np.pi * 123.4 * n / 1000) + 0.5 * np.cos(2 * np.pi * 310 * n / 1000)
    w = tavi.windows.hann(32)
    spectrum, _, _ = tavi.fsst(x, 1000.0, w)
    stft = centred_stft(x, w)
    stft[np.abs(stft) <= 1e-6] = 0
    assert np.abs(spectrum - stft).max() > 1.0  # coefficients have left their rows
    np.testing.assert_allclose(tavi.ifsst(spectrum, w), x, atol=1e-9)


# ---------------------------------------------------------------- inverse


@pytest.mark.parametrize("kind", WINDOW_KINDS)
@pytest.mark.parametrize("length", [3, 4, 7, 16, 45, 128, 257, 512, 513])
@pytest.mark.parametrize("fs", [1.0, 1000.0, 44100.0])
def test_round_trip_with_threshold_zero(kind, length, fs):
    x = random_signal(200, seed=length)
    w = window(kind, length)
    spectrum, _, _ = tavi.fsst(x, fs, w, 0.0)
    assert relative_error(tavi.ifsst(spectrum, w), x) < 1e-12


@pytest.mark.parametrize("threshold", [1e-6, 1e-3, 0.1])
def test_round_trip_error_bounded_by_dropped_cells(threshold):
    # Quiet stretches make the threshold drop cells. Each dropped cell of row k
    # carries at most c_k * threshold, and sum_k c_k = L, so no sample moves by
    # more than threshold / w[L/2].
    x = random_signal(300, seed=3) * np.repeat([1.0, 1e-4, 1.0, 0.0, 1e-7], 60)
    w = tavi.windows.hamming(24)
    spectrum, _, _ = tavi.fsst(x, 50.0, w, threshold)
    error = np.abs(tavi.ifsst(spectrum, w) - x)
    assert error.max() <= threshold / w[12] * (1 + 1e-9) + 1e-12
    stft = centred_stft(x, w)
    dropped = np.where(np.abs(stft) <= threshold, row_weights(24)[:, None] * stft.real, 0)
    np.testing.assert_allclose(tavi.ifsst(spectrum, w) - x, -dropped.sum(axis=0) / (24 * w[12]), atol=1e-12)


def test_band_inverse_separates_two_tones():
    fs, n = 1000.0, 1200
    t = np.arange(n) / fs
    low, high = 1.3 * np.cos(2 * np.pi * 92.7 * t), 0.8 * np.sin(2 * np.pi * 301.2 * t)
    w = tavi.windows.hann(128)
    spectrum, frequencies, _ = tavi.fsst(low + high, fs, w)
    band_low = tavi.ifsst(spectrum, w, frequencies, (0.0, 200.0))  # 200 Hz lies between two rows
    band_high = tavi.ifsst(spectrum, w, frequencies, (200.0, fs / 2))
    middle = slice(128, n - 128)
    assert np.abs(band_low - low)[middle].max() < 1e-3 * 1.3
    assert np.abs(band_high - high)[middle].max() < 1e-3 * 0.8
    np.testing.assert_allclose(band_low + band_high, tavi.ifsst(spectrum, w), atol=1e-12)


# ---------------------------------------------------------------- squeezing


@pytest.mark.parametrize("fs", [1.0, 1000.0, 44100.0])
@pytest.mark.parametrize("offset", [0.25, 0.5, 0.8])
def test_tone_between_bins_is_concentrated(fs, offset):
    length, n, bin_ = 64, 600, 9
    f0 = (bin_ + offset) * fs / length
    x = np.cos(2 * np.pi * f0 * np.arange(n) / fs + 0.3)
    w = tavi.windows.hann(length)
    spectrum, _, _ = tavi.fsst(x, fs, w)
    middle = slice(length, n - length)
    nearest = [bin_, bin_ + 1]
    energy = np.abs(spectrum[:, middle]) ** 2
    assert (energy[nearest].sum(axis=0) / energy.sum(axis=0)).min() >= 0.99
    stft_energy = np.abs(centred_stft(x, w)[:, middle]) ** 2
    assert (stft_energy[nearest].sum(axis=0) / stft_energy.sum(axis=0)).max() < 0.97


@pytest.mark.parametrize("fs", [1.0, 8000.0])
def test_chirp_ridge_follows_instantaneous_frequency(fs):
    length, n = 128, 2000
    f_start, f_end = 0.05 * fs, 0.35 * fs
    t = np.arange(n) / fs
    duration = n / fs
    x = np.cos(2 * np.pi * (f_start * t + (f_end - f_start) * t**2 / (2 * duration)))
    spectrum, frequencies, _ = tavi.fsst(x, fs, tavi.windows.hann(length))
    instantaneous = f_start + (f_end - f_start) * t / duration
    ridge = frequencies[np.argmax(np.abs(spectrum), axis=0)]
    middle = slice(length, n - length)
    assert np.abs(ridge - instantaneous)[middle].max() <= fs / length


# ---------------------------------------------------------------- argument conversion


def test_fsst_defaults_keywords_and_conversions():
    x = random_signal(64)
    w = tavi.windows.kaiser(16)
    base = tavi.fsst(x, 100.0, w)
    variants = [
        tavi.fsst(x, 100.0, w, 1e-6),
        tavi.fsst(signal=x, sample_rate=100.0, window=w, threshold=1e-6),
        tavi.fsst(x.tolist(), 100, w.reshape(-1, 1)),
        tavi.fsst(np.repeat(x, 2)[::2], np.float64(100.0), list(w)),
    ]
    for variant in variants:
        for a, b in zip(variant, base):
            np.testing.assert_array_equal(a, b)
    ints = np.arange(40) % 7 - 3
    np.testing.assert_array_equal(tavi.fsst(ints, 10.0, w)[0], tavi.fsst(ints.astype(float), 10.0, w)[0])


def test_results_are_fresh_writeable_arrays():
    x = random_signal(50)
    w = tavi.windows.hann(10)
    first = tavi.fsst(x, 10.0, w)
    second = tavi.fsst(x, 10.0, w)
    for a, b in zip(first, second):
        assert not np.shares_memory(a, b)
        a[...] = 0
    restored = tavi.ifsst(second[0], w)
    assert not np.shares_memory(restored, second[0]) and not np.shares_memory(restored, x)
    del first, x, w
    np.testing.assert_allclose(restored, random_signal(50), atol=1e-12)


def test_ifsst_dispatch_and_spectrum_layouts():
    x = random_signal(80)
    w = tavi.windows.hamming(20)
    spectrum, frequencies, _ = tavi.fsst(x, 200.0, w)
    whole = tavi.ifsst(spectrum, w)
    assert whole.shape == (80,) and whole.dtype == np.float64
    for same in (
        tavi.ifsst(spectrum=spectrum, window=w),
        tavi.ifsst(np.ascontiguousarray(spectrum), w),
        tavi.ifsst(spectrum, w, frequencies, (0.0, 100.0)),
        tavi.ifsst(spectrum=spectrum, window=w, frequencies=frequencies, freqrange=[0, 100]),
        tavi.ifsst(spectrum, w, frequencies, np.array([-1.0, 1e9])),
    ):
        np.testing.assert_allclose(same, whole, rtol=0, atol=1e-15)
    single = tavi.ifsst(spectrum.astype(np.complex64), w)
    np.testing.assert_allclose(single, tavi.ifsst(spectrum.astype(np.complex64).astype(complex), w))
    column = tavi.ifsst(np.ascontiguousarray(spectrum[:, 5]), w)
    assert column.shape == (1,)
    np.testing.assert_allclose(column, whole[5:6], atol=1e-15)
    wide = tavi.fsst(x, 200.0, tavi.windows.hann(10))[0][:, ::3]  # strided columns
    np.testing.assert_allclose(tavi.ifsst(wide, tavi.windows.hann(10)),
                               tavi.ifsst(np.asfortranarray(wide), tavi.windows.hann(10)))


@pytest.mark.parametrize(
    "call",
    [
        lambda s, w, f: tavi.ifsst(s, w, f),
        lambda s, w, f: tavi.ifsst(s, w, f, (0.0, 1.0, 2.0)),
        lambda s, w, f: tavi.ifsst(s, w, f, "ab"),
        lambda s, w, f: tavi.ifsst(s[None], w),
        lambda s, w, f: tavi.ifsst(s, w.reshape(1, -1)),
        lambda s, w, f: tavi.fsst(np.zeros((1, 5)), 1.0, w),
        lambda s, w, f: tavi.fsst(np.float64(1.0).reshape(()), 1.0, w),
        lambda s, w, f: tavi.fsst(np.zeros((2, 2, 2)), 1.0, w),
        lambda s, w, f: tavi.fsst(np.zeros(5), "fast", w),
        lambda s, w, f: tavi.fsst(np.zeros(5), 1.0, w, None),
    ],
    ids=["three-args", "freqrange-3", "freqrange-str", "spectrum-3d", "window-row",
         "signal-row", "signal-0d", "signal-3d", "rate-str", "threshold-none"],
)
def test_type_errors(call):
    w = tavi.windows.hann(8)
    s, f, _ = tavi.fsst(np.ones(20), 10.0, w)
    with pytest.raises(TypeError):
        call(s, w, f)


def test_ifsst_type_error_lists_both_signatures():
    with pytest.raises(TypeError) as info:
        tavi.ifsst(np.zeros((5, 3), complex))
    message = str(info.value)
    assert "\n" not in message and "ifsst(spectrum, window)" in message
    assert "ifsst(spectrum, window, frequencies, freqrange)" in message


SMALL = np.ones((3, 4), complex)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: tavi.fsst(np.ones(9), 1.0, np.ones(1)), "window must have at least 2 samples, got 1"),
        (lambda: tavi.fsst(np.ones(9), 1.0, np.ones(0)), "window must have at least 2 samples, got 0"),
        (lambda: tavi.fsst(np.ones(9), 0.0, np.ones(4)), "sample_rate must be finite and positive, got 0"),
        (lambda: tavi.fsst(np.ones(9), float("nan"), np.ones(4)), "got nan"),
        (lambda: tavi.fsst(np.ones(9), -3, np.ones(4)), "got -3"),
        (lambda: tavi.fsst(np.ones(9), 1.0, np.ones(4), -1e-3), "threshold must be non-negative, got -0.001"),
        (lambda: tavi.fsst(np.ones(9), 1.0, np.ones(4), float("nan")), "threshold must be non-negative"),
        (lambda: tavi.fsst(np.array([0, 1, np.inf]), 1.0, np.ones(4)), "signal[2] = inf"),
        (lambda: tavi.ifsst(np.ones((5, 4), complex), np.ones(10)), "spectrum has 5 rows, but a window of 10"),
        (lambda: tavi.ifsst(SMALL, np.array([1.0, 1.0, 0.0, 1.0])), "window[2] must be finite and non-zero"),
        (lambda: tavi.ifsst(SMALL, np.ones(4), np.arange(2.0), (0, 1)), "frequencies has 2 entries, fewer"),
        (lambda: tavi.ifsst(SMALL, np.ones(4), np.array([0.0, 2.0, 1.0]), (0, 1)), "must be strictly ascending"),
        (lambda: tavi.ifsst(SMALL, np.ones(4), np.arange(3.0), (float("nan"), 1)), "freqrange must hold"),
    ],
)
def test_value_errors_name_the_argument(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert message in str(info.value)


# ---------------------------------------------------------------- threads


def test_two_threads_at_once_both_get_correct_results():
    w = tavi.windows.hann(64)
    signals = [random_signal(20000, seed=s) for s in (1, 2)]
    expected = [tavi.fsst(x, 1000.0, w)[0] for x in signals]
    results = [None, None]
    barrier = threading.Barrier(2)

    def run(i):
        barrier.wait()
        for _ in range(3):
            spectrum = tavi.fsst(signals[i], 1000.0, w)[0]
            results[i] = (np.array_equal(spectrum, expected[i]),
                          np.allclose(tavi.ifsst(spectrum, w), signals[i], atol=1e-9))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [(True, True), (True, True)]


def test_other_python_threads_run_during_fsst():
    x = random_signal(2**17)
    w = tavi.windows.hann(256)
    ticks = [0]
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks[0] += 1
            os.sched_yield()  # gives up the interpreter lock on every round

    # Without forced switches the counter runs only while the main thread gives
    # the lock up itself: reading it before and after the call leaves no other
    # opening than fsst's own native work.
    saved = sys.getswitchinterval()
    sys.setswitchinterval(5.0)  # far longer than the call
    counter = threading.Thread(target=count)
    try:
        counter.start()
        before = ticks[0]
        spectrum = tavi.fsst(x, 1.0, w)[0]
        after = ticks[0]
    finally:
        done.set()
        counter.join()
        sys.setswitchinterval(saved)
    assert spectrum.shape == (129, 2**17)
    assert after > before
