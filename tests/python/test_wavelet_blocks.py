"""Block-wise wsst: blocks of a long record, each transformed with
tavi.wsst_margin samples of context on each side (columns= and
record_length=, as tavi.blocks does), match the whole record's weighted
squeeze in every column at least one margin from the record's ends."""

import numpy as np
import pytest

import tavi

FS = 8000.0
BAND = (50.0, 3500.0)
TOLERANCE = 1e-6


def two_chirps_and_noise(n, seed):
    """Two crossing linear chirps (200 -> 1700 Hz and 3000 -> 1000 Hz) in white
    noise that reaches Nyquist."""
    t = np.arange(n) / FS
    d = n / FS
    x = np.cos(2 * np.pi * (200 * t + 1500 / (2 * d) * t**2))
    x += 0.7 * np.cos(2 * np.pi * (3000 * t - 2000 / (2 * d) * t**2) + 1.0)
    return x + 0.3 * np.random.default_rng(seed).standard_normal(n)


def blockwise(x, wavelet, block, margin, hop):
    n = len(x)
    pieces = []
    for first in range(0, n, block):
        last = min(n, first + block)
        start, stop = max(0, first - margin), min(n, last + margin)
        S, f, _ = tavi.wsst(x[start:stop], FS, wavelet, freqrange=BAND, hop=hop,
                            columns=(first - start, last - start), preserve_inverse=True,
                            record_length=n)
        pieces.append(S)
    return np.concatenate(pieces, axis=1), f


@pytest.mark.parametrize("wavelet, n, block, hop", [
    ("amor", 2**17, 2**14, 4),
    ("bump", 2**17, 2**14, 4),
    ("amor", 50_000, 7_000, 1),
])
def test_blocks_match_the_whole_record(wavelet, n, block, hop):
    """The difference stays within the tolerance of the largest magnitude;
    a cell whose estimate moved to a neighbouring bin (rounding can do that
    to a cell lying on a bin boundary) would show as a pair of neighbouring
    rows with opposite differences: the iwsst-weighted column sums, which
    such a move leaves unchanged, are compared too, and the moves counted."""
    x = two_chirps_and_noise(n, seed=n)
    margin = tavi.wsst_margin(BAND[0], FS, wavelet, TOLERANCE)
    S, f, _ = tavi.wsst(x, FS, wavelet, freqrange=BAND, hop=hop, preserve_inverse=True)
    Sb, fb = blockwise(x, wavelet, block, margin, hop)
    np.testing.assert_array_equal(fb, f)
    columns = np.arange(0, n, hop)
    keep = (columns >= margin) & (columns < n - margin)
    D = (Sb - S)[:, keep]
    largest = np.abs(S).max()
    moved = np.abs(D) > TOLERANCE * largest
    assert moved.sum() <= 1e-6 * D.size, moved.sum()
    q = tavi.iwsst(np.eye(len(f), dtype=complex), f, wavelet)  # iwsst's weight of each row
    np.testing.assert_allclose(q @ D, 0, atol=TOLERANCE * np.abs(q @ S).max())
    np.testing.assert_allclose(D[:, ~moved.any(axis=0)], 0, atol=TOLERANCE * largest)
