"""Ridges of synchrosqueezed spectra and the components rebuilt along them.

The scene: two linear chirps crossing in the middle of the record and a tone,
each of unit amplitude, plus white noise. Ridges are matched to the true
components column by column (the assignment of the three ridges to the three
components that is closest in that column): where two components cross, a
ridge of this model may go on along either, since both continuations cost the
same jumps, so a ridge need not keep to one component across the crossing.
"""

import itertools
import re

import numpy as np
import pytest

import tavi

FS = 1000.0
N = 4096
WINDOW = 256

SNR_DB = 0.0  # noise power = signal power
SEEDS = range(8)  # noise and phases

# Per transform: the chirps' end frequencies, the tone, the rows searched, and
# the columns left out around the crossing.
#  - fsst: chirps 50 <-> 250 Hz, tone 350 Hz; the columns within one window of
#    the crossing are left out.
#  - wsst: the tone (15 Hz) lies below the chirps (30 <-> 120 Hz); the search
#    skips the lowest rows, where the squeeze gathers every estimate below the
#    axis, and the rows far above the components. The wavelet's band is a
#    fixed share of an octave, not a fixed number of Hz, so the chirps stay
#    mixed far longer than one window around the crossing: left out are the
#    columns where they are less than 20 rows (5/8 octave) apart. Closer, the
#    Morlet wavelet at the higher chirp's scale still answers the lower chirp
#    with more than a tenth of its peak (exp(-(6 (1 - 2^(-5/8)))^2 / 2) = 0.11),
#    and the picture between them is their beating, not two lines.
SCENES = {
    "fsst": dict(chirp=(50.0, 250.0), tone=350.0, freqrange=None, apart=None),
    "wsst": dict(chirp=(30.0, 120.0), tone=15.0, freqrange=(8.0, 250.0), apart=20.0),
}


def phase(frequency):
    return 2.0 * np.pi * np.cumsum(frequency) / FS


def transform(kind, x):
    if kind == "fsst":
        return tavi.fsst(x, FS, tavi.windows.hann(WINDOW))[:2]
    return tavi.wsst(x, FS)[:2]


def mode(kind, spectrum, frequencies, ridge, halfwidth=2):
    if kind == "fsst":
        return tavi.ifsst_mode(spectrum, tavi.windows.hann(WINDOW), ridge, halfwidth)
    return tavi.iwsst_mode(spectrum, frequencies, ridge, halfwidth)


def fractional_rows(kind, frequencies, f):
    axis = np.arange(frequencies.size)
    if kind == "fsst":
        return np.interp(f, frequencies, axis)
    return np.interp(np.log(f), np.log(frequencies), axis)


@pytest.fixture(scope="module", params=[(kind, seed) for kind in SCENES for seed in SEEDS],
                ids=lambda p: f"{p[0]}-seed{p[1]}")
def scene(request):
    kind, seed = request.param
    setup = SCENES[kind]
    rng = np.random.default_rng(seed)
    t = np.arange(N) / FS
    low, high = setup["chirp"]
    rising = low + (high - low) * t / t[-1]
    falling = high + low - rising
    tone_f = np.full(N, setup["tone"])
    parts = [np.cos(phase(f) + rng.uniform(0, 2 * np.pi)) for f in (rising, falling, tone_f)]
    clean = sum(parts)
    noise = rng.standard_normal(N) * np.sqrt(np.mean(clean ** 2)) * 10 ** (-SNR_DB / 20)
    noisy, frequencies = transform(kind, clean + noise)
    truth = np.array([fractional_rows(kind, frequencies, f) for f in (rising, falling, tone_f)])
    columns = np.arange(N)
    keep = (columns >= WINDOW) & (columns < N - WINDOW)
    if setup["apart"] is None:
        keep &= np.abs(columns - N // 2) > WINDOW
    else:
        keep &= np.abs(truth[0] - truth[1]) > setup["apart"]
    return dict(
        kind=kind,
        frequencies=frequencies,
        noisy=noisy,
        clean=transform(kind, clean)[0],
        noise=transform(kind, noise)[0],
        truth=truth,
        tone=parts[2],
        keep=keep,
        freqrange=setup["freqrange"],
    )


def matched(rows, truth):
    """Per column, the ridges assigned to the components (closest assignment):
    (distance in rows of each component's ridge, index of the tone's ridge)."""
    best_error = np.full(truth.shape, np.inf)
    best_perm = np.zeros(truth.shape, dtype=int)
    for perm in itertools.permutations(range(len(truth))):
        error = np.abs(rows[list(perm)] - truth)
        better = (error ** 2).sum(axis=0) < (best_error ** 2).sum(axis=0)
        best_error[:, better] = error[:, better]
        best_perm[:, better] = np.array(perm)[:, None]
    return best_error, best_perm[-1]


def relative_error(estimate, truth, keep):
    return np.linalg.norm(estimate[keep] - truth[keep]) / np.linalg.norm(truth[keep])


@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
def test_ridges_follow_the_components(scene, dtype):
    spectrum = np.asfortranarray(scene["noisy"].astype(dtype))
    rows, freqs = tavi.ridges(spectrum, scene["frequencies"], 3, freqrange=scene["freqrange"])
    assert rows.shape == freqs.shape == (3, N)
    assert rows.dtype == np.int64 and freqs.dtype == np.float64
    np.testing.assert_array_equal(freqs, scene["frequencies"][rows])
    error, _ = matched(rows, scene["truth"])
    rms = np.sqrt(np.mean(error[:, scene["keep"]] ** 2, axis=1))
    assert np.all(rms <= 1.5), rms


@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
def test_tone_rebuilt_along_its_ridge(scene, dtype):
    kind, keep, tone, frequencies = scene["kind"], scene["keep"], scene["tone"], scene["frequencies"]
    cast = lambda s: np.asfortranarray(s.astype(dtype))

    # Without noise: within 1 % of the tone.
    clean = cast(scene["clean"])
    rows, _ = tavi.ridges(clean, frequencies, 3, freqrange=scene["freqrange"])
    _, tone_ridge = matched(rows, scene["truth"])
    ridge = rows[tone_ridge, np.arange(N)]
    assert relative_error(mode(kind, clean, frequencies, ridge), tone, keep) <= 0.01

    # With noise: the noise inside the kept rows bounds the error. Its share
    # is the noise-only spectrum's mode along the same ridge.
    noisy = cast(scene["noisy"])
    rows, _ = tavi.ridges(noisy, frequencies, 3, freqrange=scene["freqrange"])
    _, tone_ridge = matched(rows, scene["truth"])
    ridge = rows[tone_ridge, np.arange(N)]

    def error_and_bound(halfwidth):
        error = relative_error(mode(kind, noisy, frequencies, ridge, halfwidth), tone, keep)
        noise = np.linalg.norm(mode(kind, cast(scene["noise"]), frequencies, ridge, halfwidth)[keep])
        return error, noise / np.linalg.norm(tone[keep])

    error, bound = error_and_bound(2)
    assert error <= 0.35
    if kind == "fsst":
        # The squeeze moves each coefficient within its column only, and a
        # tone's cells barely move under noise, so the noisy mode is the
        # tone's plus the noise's to within a few per cent.
        assert error <= bound + 0.03, (error, bound)
    else:
        # The noise scatters the frequency estimates of the tone's
        # coefficients at the scales where the wavelet answers the tone
        # weakly, by more than two rows of 1/32 octave: five rows keep about
        # three quarters of the tone (the same with the true ridge), and the
        # error is that loss, not the noise in the five rows (bound about
        # 0.05). Half an octave either side holds the scattered estimates,
        # and there the noise in the kept rows accounts for the error.
        error, bound = error_and_bound(16)
        assert error <= bound + 0.03, (error, bound)


# ------------------------------------------------------------ modes as inverses


@pytest.fixture(scope="module")
def spectra():
    x = np.random.default_rng(5).standard_normal(1500)
    fourier = tavi.fsst(x, 200.0, tavi.windows.hann(64))
    wavelet = tavi.wsst(x, 200.0, "bump", 12)
    return fourier, wavelet


@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
@pytest.mark.parametrize("kind", ["fsst", "wsst"])
def test_single_row_modes_add_up_to_the_inverse(spectra, kind, dtype):
    fourier, wavelet = spectra
    window = tavi.windows.hann(64)
    spectrum, frequencies, _ = fourier if kind == "fsst" else wavelet
    spectrum = np.asfortranarray(spectrum.astype(dtype))
    rows, columns = spectrum.shape
    every_row = np.repeat(np.arange(rows)[:, None], columns, axis=1)
    if kind == "fsst":
        parts = tavi.ifsst_mode(spectrum, window, every_row, 0)
        whole = tavi.ifsst(spectrum.astype(np.complex128), window)
        everything = tavi.ifsst_mode(spectrum, window, every_row[0], rows)
    else:
        parts = tavi.iwsst_mode(spectrum, frequencies, every_row, 0, "bump")
        whole = tavi.iwsst(spectrum.astype(np.complex128), frequencies, "bump")
        everything = tavi.iwsst_mode(spectrum, frequencies, every_row[0], rows, "bump")
    assert parts.shape == (rows, columns) and everything.shape == (columns,)
    tolerance = 1e-12 if dtype == np.complex128 else 1e-6
    scale = np.linalg.norm(whole)
    assert np.linalg.norm(parts.sum(axis=0) - whole) <= tolerance * scale
    assert np.linalg.norm(everything - whole) <= tolerance * scale


def test_modes_of_several_ridges_are_the_modes_of_each(spectra):
    (spectrum, _, _), window = spectra[0], tavi.windows.hann(64)
    ridges = np.random.default_rng(2).integers(0, spectrum.shape[0], size=(3, spectrum.shape[1]))
    together = tavi.ifsst_mode(spectrum, window, ridges, 2)
    for i in range(3):
        np.testing.assert_array_equal(together[i], tavi.ifsst_mode(spectrum, window, ridges[i], 2))


@pytest.mark.parametrize("kind,box", [("fsst", (1, 1)), ("wsst", (3, 65))])
def test_default_smoothing_follows_the_axis(spectra, kind, box):
    # The wavelet spectrum has 12 rows per octave: 2 round(12 / 16) + 1 rows.
    spectrum, frequencies, _ = spectra[0] if kind == "fsst" else spectra[1]
    for band in (None, (frequencies[3], frequencies[-4])):
        np.testing.assert_array_equal(
            tavi.ridges(spectrum, frequencies, 2, freqrange=band)[0],
            tavi.ridges(spectrum, frequencies, 2, freqrange=band, smoothing=box)[0])


def test_freqrange_keeps_ridges_in_the_band(spectra):
    spectrum, frequencies, _ = spectra[0]
    rows, freqs = tavi.ridges(spectrum, frequencies, 2, penalty=0.5, exclusion=1,
                              freqrange=(20.0, 60.0))
    assert np.all((freqs >= 20.0) & (freqs <= 60.0))
    assert np.all(frequencies[rows] == freqs)


def test_docstrings_name_the_arguments():
    assert tavi.ridges.__doc__.startswith(
        "ridges(spectrum: numpy.ndarray, frequencies: ")
    assert "n_ridges: typing.SupportsInt = 1, *, penalty: typing.SupportsFloat = 6.0, " \
           "exclusion: typing.SupportsInt = 3, freqrange" in tavi.ridges.__doc__
    for function in (tavi.ridges, tavi.ifsst_mode, tavi.iwsst_mode):
        for section in ("Parameters\n----------", "Returns\n-------", "Raises\n------"):
            assert section in function.__doc__


# ------------------------------------------------------------------ bad input


SPECTRUM = np.asfortranarray(np.ones((5, 8), dtype=np.complex128))
AXIS = np.arange(1.0, 6.0)
WINDOW8 = tavi.windows.hann(8)
RIDGE = np.full(8, 2)

BAD = [
    ("n_ridges 0", lambda: tavi.ridges(SPECTRUM, AXIS, 0), "n_ridges must be between 1 and the 5"),
    ("n_ridges above rows", lambda: tavi.ridges(SPECTRUM, AXIS, 6), "n_ridges must be between"),
    ("n_ridges above band", lambda: tavi.ridges(SPECTRUM, AXIS, 3, freqrange=(1.5, 3.5)),
     "between 1 and the 2 searched rows"),
    ("negative penalty", lambda: tavi.ridges(SPECTRUM, AXIS, penalty=-1.0),
     "penalty must be non-negative, got -1"),
    ("NaN penalty", lambda: tavi.ridges(SPECTRUM, AXIS, penalty=np.nan),
     "penalty must be non-negative, got nan"),
    ("negative exclusion", lambda: tavi.ridges(SPECTRUM, AXIS, exclusion=-2),
     "exclusion must be non-negative, got -2"),
    ("short axis", lambda: tavi.ridges(SPECTRUM, AXIS[:4]), "frequencies has 4 entries but spectrum has 5 rows"),
    ("descending axis", lambda: tavi.ridges(SPECTRUM, AXIS[::-1].copy()), "strictly ascending"),
    ("reversed band", lambda: tavi.ridges(SPECTRUM, AXIS, freqrange=(4.0, 2.0)), "fmin <= fmax"),
    ("empty band", lambda: tavi.ridges(SPECTRUM, AXIS, freqrange=(2.2, 2.8)), "holds no row"),
    ("NaN in spectrum", lambda: tavi.ridges(np.where(np.arange(8) == 3, np.nan, SPECTRUM), AXIS),
     r"^ridges: spectrum must be finite, but spectrum\[0, 3\] = \(nan, 0\)$"),
    ("inf in spectrum", lambda: tavi.ridges(np.where(np.arange(8) == 5, 1j * np.inf, SPECTRUM), AXIS,
                                            smoothing=(3, 3)),
     r"^ridges: spectrum must be finite, but spectrum\[0, 5\] = \(.*, inf\)$"),
    ("even smoothing", lambda: tavi.ridges(SPECTRUM, AXIS, smoothing=(2, 33)),
     r"smoothing must be two odd positive sizes \(rows, columns\), got \(2, 33\)"),
    ("zero smoothing", lambda: tavi.ridges(SPECTRUM, AXIS, smoothing=(3, 0)), "odd positive"),
    ("1-D spectrum", lambda: tavi.ridges(SPECTRUM[0], AXIS),
     r"^ridges: spectrum must be a 2-D array, got 1 dimensions$"),
    ("1-D spectrum of a mode", lambda: tavi.iwsst_mode(SPECTRUM[0], AXIS, RIDGE),
     r"^iwsst_mode: spectrum must be a 2-D array, got 1 dimensions$"),
    ("negative halfwidth", lambda: tavi.ifsst_mode(SPECTRUM, WINDOW8, RIDGE, -1),
     "halfwidth must be non-negative, got -1"),
    ("ridge too short", lambda: tavi.ifsst_mode(SPECTRUM, WINDOW8, RIDGE[:7]),
     "ridge has 7 columns but spectrum has 8"),
    ("ridge row too high", lambda: tavi.ifsst_mode(SPECTRUM, WINDOW8, np.full((2, 8), 5)),
     r"ridge rows must lie in \[0, 4\], but ridge\[0, 0\] = 5"),
    ("ridge row negative", lambda: tavi.iwsst_mode(SPECTRUM, AXIS, np.full(8, -1)),
     r"ridge rows must lie in \[0, 4\]"),
    ("ridge of floats", lambda: tavi.ifsst_mode(SPECTRUM, WINDOW8, RIDGE + 0.5),
     r"^ifsst_mode: ridge must hold integer rows, got dtype float64$"),
    ("ridge 3-D", lambda: tavi.iwsst_mode(SPECTRUM, AXIS, np.zeros((1, 1, 8), dtype=int)),
     r"^iwsst_mode: ridge must be a 1-D \(columns,\) or 2-D \(n, columns\) array, got 3 dimensions$"),
    ("window of other length", lambda: tavi.ifsst_mode(SPECTRUM, tavi.windows.hann(12), RIDGE),
     "spectrum has 5 rows, but a window of 12 samples gives 7"),
    ("wavelet axis short", lambda: tavi.iwsst_mode(SPECTRUM, AXIS[:3], RIDGE),
     "frequencies has 3 entries but spectrum has 5 rows"),
    ("negative halfwidth wavelet", lambda: tavi.iwsst_mode(SPECTRUM, AXIS, RIDGE, -3),
     "halfwidth must be non-negative"),
    ("unknown wavelet", lambda: tavi.iwsst_mode(SPECTRUM, AXIS, RIDGE, 2, "haar"),
     "Unknown wavelet type: haar"),
]


@pytest.mark.parametrize("call,message", [case[1:] for case in BAD], ids=[case[0] for case in BAD])
def test_bad_input_raises_value_error(call, message):
    with pytest.raises(ValueError, match=message) as raised:
        call()
    assert "\n" not in str(raised.value)


# ------------------------------------------------------------ boxes beyond the spectrum


def random_spectrum(rows, columns, seed, dtype=np.complex128):
    rng = np.random.default_rng(seed)
    values = rng.standard_normal((rows, columns)) + 1j * rng.standard_normal((rows, columns))
    return np.asfortranarray(values.astype(dtype))


# A box is clipped to the spectrum, so one wider or taller than it selects
# the same cells as the box that just reaches across it (2 n - 1 for n rows
# or columns).
HUGE_BOXES = [
    ((1, 2**31 + 1), (1, 19)),
    ((2**31 + 1, 1), (11, 1)),
    ((3, 4000001), (3, 19)),
    ((2**63 - 1, 2**63 - 1), (11, 19)),
    ((2**62 + 1, 5), (11, 5)),
]


@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
@pytest.mark.parametrize("huge,reaching", HUGE_BOXES, ids=[str(case[0]) for case in HUGE_BOXES])
def test_box_beyond_the_spectrum_acts_as_one_clipped_to_it(huge, reaching, dtype):
    spectrum = random_spectrum(6, 10, 3, dtype)
    axis = np.arange(1.0, 7.0)
    for n in (1, 2):
        np.testing.assert_array_equal(tavi.ridges(spectrum, axis, n, smoothing=huge)[0],
                                      tavi.ridges(spectrum, axis, n, smoothing=reaching)[0])


def test_box_beyond_a_wavelet_spectrum():
    x = np.cos(2 * np.pi * 100 * np.arange(2000) / 1000.0)
    spectrum, frequencies, _ = tavi.wsst(x, 1000.0)
    rows = spectrum.shape[0]
    np.testing.assert_array_equal(
        tavi.ridges(spectrum, frequencies, smoothing=(1, 4000001))[0],
        tavi.ridges(spectrum, frequencies, smoothing=(1, 2 * spectrum.shape[1] - 1))[0])
    np.testing.assert_array_equal(
        tavi.ridges(spectrum, frequencies, smoothing=(2**40 + 1, 65))[0],
        tavi.ridges(spectrum, frequencies, smoothing=(2 * rows - 1, 65))[0])


# An exclusion of the searched rows' count or more removes every row around
# an earlier ridge, however large it is, also when the box's half height is
# added to it.
LARGE_EXCLUSIONS = [
    ((3, 1), 10**6, 40),
    ((3, 1), 2**62, 40),
    ((3, 1), 2**63 - 1, 40),
    ((2**63 - 1, 1), 2**63 - 1, 40),
    ((2**63 - 1, 1), 5, 5),
    ((1, 1), 2**63 - 1, 40),
]


@pytest.mark.parametrize("box,exclusion,same_as", LARGE_EXCLUSIONS,
                         ids=[f"{case[0]}-{case[1]}" for case in LARGE_EXCLUSIONS])
def test_exclusion_beyond_the_rows_acts_as_the_row_count(box, exclusion, same_as):
    spectrum = np.random.default_rng(1).standard_normal((40, 50)) + 0j
    axis = np.arange(1.0, 41.0)
    reaching = (min(box[0], 79), box[1])
    np.testing.assert_array_equal(
        tavi.ridges(spectrum, axis, 3, smoothing=box, exclusion=exclusion)[0],
        tavi.ridges(spectrum, axis, 3, smoothing=reaching, exclusion=same_as)[0])


# ------------------------------------------------------------ scale


def times_power_of_two(spectrum, k):
    """spectrum 2^k, exact while the parts stay normal numbers."""
    return np.ldexp(spectrum.real, k) + 1j * np.ldexp(spectrum.imag, k)


def normalised(spectrum):
    """The spectrum scaled by a power of two to a largest part in [0.5, 1)."""
    largest = max(np.abs(spectrum.real).max(), np.abs(spectrum.imag).max())
    return times_power_of_two(spectrum, -int(np.frexp(largest)[1]))


@pytest.fixture(scope="module")
def scaled_scenes():
    rng = np.random.default_rng(4)
    tone = np.cos(2 * np.pi * 100 * np.arange(2000) / 1000.0)
    noisy = tone + rng.standard_normal(tone.size)
    window = tavi.windows.hann(64)
    scenes = {}
    for name, x in (("tone", tone), ("noisy", noisy)):
        spectrum, frequencies, _ = tavi.fsst(x, 1000.0, window)
        scenes["fsst-" + name] = (normalised(spectrum), frequencies)
        spectrum, frequencies, _ = tavi.wsst(x, 1000.0)
        scenes["wsst-" + name] = (normalised(spectrum), frequencies)
    return scenes


# Largest part 2^(k - 1) or more: from the subnormals to the top of the
# double range. A tone's strong cells keep their order down to the smallest
# scales, and with them its ridge; a second ridge, and noise, need the weak
# cells, which the subnormals below 2^-1050 no longer hold.
POWERS = [-1070, -1060, -1050, -1020, -1000, -800, -500, -170, -100, 0, 100, 154 * 3, 700, 1000,
          1020, 1024]


@pytest.mark.parametrize("scene_name", ["fsst-tone", "wsst-tone", "fsst-noisy", "wsst-noisy"])
@pytest.mark.parametrize("k", POWERS)
def test_ridges_do_not_depend_on_the_spectrum_scale(scaled_scenes, scene_name, k):
    if scene_name.endswith("noisy") and k < -1050:
        pytest.skip("the weak cells of noise are lost in the subnormals")
    spectrum, frequencies = scaled_scenes[scene_name]
    scaled = times_power_of_two(spectrum, k)
    assert np.all(np.isfinite(scaled))
    for n in (1,) if k < -1050 else (1, 2):
        np.testing.assert_array_equal(tavi.ridges(scaled, frequencies, n)[0],
                                      tavi.ridges(spectrum, frequencies, n)[0])


@pytest.mark.parametrize("k", [-120, -100, -64, 0, 64, 100, 128])
def test_complex64_ridges_do_not_depend_on_the_spectrum_scale(scaled_scenes, k):
    spectrum, frequencies = scaled_scenes["wsst-noisy"]
    single = spectrum.astype(np.complex64)
    scaled = times_power_of_two(single.astype(np.complex128), k).astype(np.complex64)
    assert np.all(np.isfinite(scaled))
    np.testing.assert_array_equal(tavi.ridges(scaled, frequencies, 2)[0],
                                  tavi.ridges(single, frequencies, 2)[0])


# ------------------------------------------------------------ clean tones


TONE_SAMPLES = 2000
TONE_MIDDLE = slice(500, 1500)
TONES = [("wsst", f) for f in np.geomspace(12.0, 450.0, 130)] + \
        [("fsst", f) for f in np.linspace(20.0, 480.0, 130)]


@pytest.mark.parametrize("kind,frequency", TONES, ids=[f"{k}-{f:.2f}Hz" for k, f in TONES])
def test_ridge_of_a_tone_lies_on_its_strongest_cells(kind, frequency):
    # A squeezed clean tone sits in one row (or two) of each column: the
    # ridge must take the strongest, whatever the smoothing box (the
    # wavelet's default spans five rows), and the modes of that row alone and
    # of it with its neighbours must give the tone back.
    x = np.cos(2 * np.pi * frequency * np.arange(TONE_SAMPLES) / FS + 0.3)
    window = tavi.windows.hann(128)
    if kind == "wsst":
        spectrum, frequencies, _ = tavi.wsst(x, FS)
    else:
        spectrum, frequencies, _ = tavi.fsst(x, FS, window)
    rows, freqs = tavi.ridges(spectrum, frequencies)
    strongest = np.argmax(np.abs(spectrum) ** 2, axis=0)
    np.testing.assert_array_equal(rows[0, TONE_MIDDLE], strongest[TONE_MIDDLE])
    np.testing.assert_array_equal(freqs, frequencies[rows])
    for halfwidth in (0, 1):
        if kind == "wsst":
            mode = tavi.iwsst_mode(spectrum, frequencies, rows[0], halfwidth)
        else:
            mode = tavi.ifsst_mode(spectrum, window, rows[0], halfwidth)
        assert relative_error(mode, x, TONE_MIDDLE) <= 0.06, halfwidth


# ------------------------------------------------------------ modes the inverses refuse


@pytest.fixture(scope="module")
def tone_spectra():
    x = np.cos(2 * np.pi * 100 * np.arange(500) / 1000.0)
    fourier, fourier_axis, _ = tavi.fsst(x, 1000.0, tavi.windows.hann(64))
    wavelet, wavelet_axis, _ = tavi.wsst(x, 1000.0)
    return {"fsst": (fourier, fourier_axis), "wsst": (wavelet, wavelet_axis)}


def spoiled(spectrum, rows, value):
    """The spectrum with `value` on the ridge's row in column 100."""
    out = spectrum.copy()
    out[rows[0, 100], 100] = value
    return out


# (transform, how the spectrum is spoiled, the window's centre value or
# None): the mode along the ridge must refuse it as the whole inverse does,
# in its words.
REFUSED_MODES = [
    ("fsst", lambda s, r: s * 5e306, None),
    ("fsst", lambda s, r: spoiled(s, r, np.nan), None),
    ("fsst", lambda s, r: spoiled(s, r, complex(np.inf, 0.0)), None),
    ("fsst", lambda s, r: spoiled(s, r, complex(-np.inf, 1.0)).astype(np.complex64), None),
    ("fsst", lambda s, r: s, 1e-320),
    ("wsst", lambda s, r: s / max(np.abs(s.real).max(), np.abs(s.imag).max()) * 1.5e308, None),
    ("wsst", lambda s, r: spoiled(s, r, np.nan), None),
    ("wsst", lambda s, r: spoiled(s, r, complex(np.inf, 0.0)).astype(np.complex64), None),
]


@pytest.mark.parametrize("kind,spoil,centre", REFUSED_MODES,
                         ids=[f"{case[0]}-{i}" for i, case in enumerate(REFUSED_MODES)])
def test_modes_refuse_what_the_inverses_refuse(tone_spectra, kind, spoil, centre):
    spectrum, frequencies = tone_spectra[kind]
    rows, _ = tavi.ridges(spectrum, frequencies)
    bad = np.asfortranarray(spoil(spectrum, rows))
    window = tavi.windows.hann(64)
    if centre is not None:
        window[32] = centre
    if kind == "fsst":
        whole = lambda: tavi.ifsst(bad.astype(np.complex128), window)
        along = lambda: tavi.ifsst_mode(bad, window, rows, 0)
    else:
        whole = lambda: tavi.iwsst(bad.astype(np.complex128), frequencies)
        along = lambda: tavi.iwsst_mode(bad, frequencies, rows, 0)
    with pytest.raises(ValueError) as inverse:
        whole()
    with pytest.raises(ValueError) as mode:
        along()
    name = "ifsst" if kind == "fsst" else "iwsst"
    expected = str(inverse.value)
    assert expected.startswith(name + ": ")
    # The same words; the column of an overflow is the first among those the
    # mode reads, which need not be the inverse's first.
    def words(message):
        return re.sub(r"(column|sample) [0-9]+", r"\1 N", message)
    assert words(str(mode.value)) == words(name + "_mode: " + expected[len(name) + 2:])


def test_modes_read_only_the_kept_rows(tone_spectra):
    spectrum, frequencies = tone_spectra["fsst"]
    rows, _ = tavi.ridges(spectrum, frequencies)
    away = spectrum.copy()
    away[rows[0, 100] + 5, 100] = np.nan
    mode = tavi.ifsst_mode(away, tavi.windows.hann(64), rows, 2)
    np.testing.assert_array_equal(mode, tavi.ifsst_mode(spectrum, tavi.windows.hann(64), rows, 2))


# ------------------------------------------------------------ arguments that are not arrays


NOT_ARRAYS = [
    ("spectrum None", lambda: tavi.ridges(None, AXIS),
     "ridges: spectrum must be a 2-D array of complex numbers, got NoneType of dtype object"),
    ("spectrum of text", lambda: tavi.ridges([["a"] * 8] * 5, AXIS),
     "ridges: spectrum must be a 2-D array of complex numbers, got list of dtype <U1"),
    ("ragged spectrum", lambda: tavi.ifsst_mode([[1.0, 2.0], [1.0]], WINDOW8, RIDGE),
     "ifsst_mode: spectrum must be a 2-D array of complex numbers, got list that NumPy cannot "
     "read as an array of numbers"),
    ("ridge of text", lambda: tavi.ifsst_mode(SPECTRUM, WINDOW8, ["2"] * 8),
     "ifsst_mode: ridge must be an array of integer rows, got list of dtype <U1"),
    ("ridge None", lambda: tavi.iwsst_mode(SPECTRUM, AXIS, None),
     "iwsst_mode: ridge must be an array of integer rows, got NoneType of dtype object"),
]


@pytest.mark.parametrize("call,message", [case[1:] for case in NOT_ARRAYS],
                         ids=[case[0] for case in NOT_ARRAYS])
def test_arguments_that_are_no_arrays_raise_a_named_type_error(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_sequences_are_read_as_arrays(spectra):
    spectrum, frequencies, _ = spectra[0]
    window = tavi.windows.hann(64)
    rows, freqs = tavi.ridges(spectrum, frequencies, 2)
    listed = tavi.ridges([list(row) for row in spectrum], frequencies, 2)
    np.testing.assert_array_equal(listed[0], rows)
    np.testing.assert_array_equal(tavi.ridges(spectrum.real, frequencies)[0],
                                  tavi.ridges(spectrum.real + 0j, frequencies)[0])
    np.testing.assert_array_equal(tavi.ifsst_mode(list(spectrum), window, rows[0].tolist()),
                                  tavi.ifsst_mode(spectrum, window, rows[0]))
    np.testing.assert_array_equal(tavi.iwsst_mode(spectrum, frequencies + 1.0, rows.tolist(), 1),
                                  tavi.iwsst_mode(spectrum, frequencies + 1.0, rows, 1))
