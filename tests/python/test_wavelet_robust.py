"""wsst and iwsst on hostile input: non-finite samples and spectra, extreme
amplitudes, sample rates whose axes would not be usable, and quiet signals
that an absolute threshold erases."""

import re
import warnings

import numpy as np
import pytest

import tavi

FS = 1000.0


def noisy_tone(n=512):
    rng = np.random.default_rng(4)
    t = np.arange(n) / FS
    return np.cos(2 * np.pi * 100 * t) + 0.3 * rng.standard_normal(n)


@pytest.mark.parametrize("bad, shown", [(np.nan, "nan"), (np.inf, "inf"), (-np.inf, "-inf")])
def test_non_finite_samples_are_refused(bad, shown):
    x = noisy_tone(64)
    x[5] = bad
    with pytest.raises(ValueError) as err:
        tavi.wsst(x, FS)
    assert str(err.value) == f"wsst: signal must be finite, but signal[5] = {shown}"


@pytest.mark.parametrize("band", [None, (50.0, 200.0)])
def test_non_finite_spectrum_entries_are_refused_where_summed(band):
    S, f, _ = tavi.wsst(noisy_tone(64), FS)
    args = () if band is None else (band,)
    row = int(np.searchsorted(f, 100.0))
    S[row, 7] = complex(np.nan, 0.0)
    with pytest.raises(ValueError, match=rf"^iwsst: spectrum must be finite, but spectrum\[{row}, 7\] = nan$"):
        tavi.iwsst(S, f, *args)
    # an entry outside the band's rows is not read
    S[row, 7] = 0
    S[len(f) - 1, 3] = complex(np.inf, 0.0)
    if band is not None:
        assert np.isfinite(tavi.iwsst(S, f, band)).all()


@pytest.mark.parametrize("preserve_inverse", [False, True])
@pytest.mark.parametrize("wavelet", ["amor", "bump"])
def test_amplitudes_from_2_to_the_minus_900_to_2_to_the_900(wavelet, preserve_inverse):
    """Scaling by a power of two is exact, so the transform and its inverse
    scale with the signal at any amplitude whose transform is finite."""
    x = noisy_tone()
    S, f, _ = tavi.wsst(x, FS, wavelet, threshold=0.0, preserve_inverse=preserve_inverse)
    y = tavi.iwsst(S, f, wavelet)
    peak = np.abs(S).max()
    for k in range(-900, 901, 45):
        a = 2.0 ** k
        Sa, fa, _ = tavi.wsst(a * x, FS, wavelet, threshold=0.0, preserve_inverse=preserve_inverse)
        np.testing.assert_array_equal(fa, f)
        np.testing.assert_allclose(Sa / a, S, rtol=0, atol=1e-12 * peak, err_msg=f"2^{k}")
        np.testing.assert_allclose(tavi.iwsst(Sa, fa, wavelet) / a, y, rtol=0,
                                   atol=1e-12 * np.abs(y).max(), err_msg=f"2^{k}")


def test_a_transform_that_overflows_is_an_error():
    with pytest.raises(ValueError, match="^wsst: the wavelet transform of the signal overflows"):
        tavi.wsst(np.full(256, 1.7e308), FS)


@pytest.mark.parametrize("fs, shown", [(1e308, "1e+308"), (5e-324, "5e-324")])
def test_sample_rates_whose_axes_are_unusable(fs, shown):
    text = (f"wsst: sample_rate = {shown} is out of range: the frequencies axis it gives is not "
            "finite and strictly ascending")
    with pytest.raises(ValueError, match="^" + re.escape(text)):
        tavi.wsst(noisy_tone(64), fs)


def quiet_warnings(x):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tavi.wsst(x, FS)
    return [w for w in caught if issubclass(w.category, RuntimeWarning)]


def test_a_quiet_tone_warns_that_the_threshold_drops_it():
    t = np.arange(2048) / FS
    tone = np.cos(2 * np.pi * 100 * t)
    loud = quiet_warnings(tone)
    quiet = quiet_warnings(1e-5 * tone)
    assert quiet and not loud
    assert "threshold" in str(quiet[0].message)
