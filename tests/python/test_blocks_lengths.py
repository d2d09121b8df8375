"""Block-wise wsst reads stretches whose length FFTW transforms fast (products
of 2, 3, 5 and 7) and still matches the whole record's transform."""

import numpy as np
import pytest

import tavi
import tavi.blocks as tb

FS = 8000.0


def is_7_smooth(n):
    for p in (2, 3, 5, 7):
        while n % p == 0:
            n //= p
    return n == 1


@pytest.mark.parametrize("n, expected", [
    (1, 1), (2, 2), (11, 12), (13, 14), (17, 18), (23, 24), (97, 98), (101, 105), (211, 216),
    (1021, 1024), (1025, 1029), (4097, 4116), (65537, 65610), (65535, 65536), (99991, 100000),
    (1000003, 1000188), (6561 * 7 + 1, 46080), (2 ** 20 + 1, 1049760), (159_000_001, 159_252_480),
])
def test_fft_friendly_is_the_next_7_smooth_length(n, expected):
    assert tb._fft_friendly(n) == expected
    assert is_7_smooth(expected)


def test_fft_friendly_over_every_small_length():
    smooth = np.array([is_7_smooth(k) for k in range(1, 12001)])
    # the next smooth length at or after each n, by a backward scan
    following = np.empty(smooth.size, dtype=np.int64)
    nxt = 12005  # 12005 = 5 * 7^4, the first smooth length past the table
    for i in range(smooth.size - 1, -1, -1):
        if smooth[i]:
            nxt = i + 1
        following[i] = nxt
    assert [tb._fft_friendly(n) for n in range(1, 12001)] == following.tolist()


@pytest.mark.parametrize("first, last, length, context", [
    (0, 1000, 100_000, 313),          # at the record's start: widened to the right
    (99_000, 100_000, 100_000, 313),  # at its end: widened to the left
    (50_000, 51_009, 100_000, 313),   # inside: widened on both sides
    (40_000, 40_001, 100_000, 1),
    (0, 997, 997, 50),                # the whole record (a prime length) stays as it is
    (0, 500, 1009, 600),              # the whole record again, through the context
    (10, 20, 41, 3),                  # a short record: the next smooth length fits
])
def test_context_widens_to_a_fast_length_within_the_record(first, last, length, context):
    start, stop = tb._context(first, last, length, context, context, fft_friendly=True)
    need_start, need_stop = max(0, first - context), min(length, last + context)
    assert 0 <= start <= need_start and need_stop <= stop <= length
    target = tb._fft_friendly(need_stop - need_start)
    if target <= length:
        assert stop - start == target
        # half of the extra on each side where the record allows it
        extra = target - (need_stop - need_start)
        if need_start >= extra // 2 and length - need_stop >= extra - extra // 2:
            assert need_start - start == extra // 2
    else:
        assert (start, stop) == (need_start, need_stop)
    assert tb._context(first, last, length, context, context, fft_friendly=False) == (need_start, need_stop)


class LengthRecorder:
    """Records the signal length of every tavi.wsst call made by tavi.blocks."""

    def __init__(self, monkeypatch):
        self.lengths = []
        wsst = tavi.wsst

        def recording(signal, *args, **kwargs):
            if kwargs.get("columns") != (0, 0):  # not the axis probe
                self.lengths.append(len(signal))
            return wsst(signal, *args, **kwargs)

        monkeypatch.setattr(tb._tavi, "wsst", recording)


@pytest.mark.skipif(not hasattr(tavi, "wsst_margin"), reason="needs the wavelet column range")
@pytest.mark.parametrize("extra, block_margins, hop, band", [
    (3001, 1.3, 1, (50.0, 4000.0)),   # awkward record and block lengths
    (4999, 0.77, 3, (200.0, 3000.0)),
    (1, 1.1, 2, (120.0, 1500.0)),
])
def test_wsst_blocks_of_awkward_lengths_transform_fast_lengths_and_match(monkeypatch, extra, block_margins, hop,
                                                                         band):
    margin = tavi.wsst_margin(band[0], FS, "amor", 1e-6)
    n = 4 * margin + extra
    rng = np.random.default_rng(extra)
    t = np.arange(n) / FS
    x = 0.2 * rng.standard_normal(n) + np.sin(2 * np.pi * (300 * t + 300 * t * t))
    expected, frequencies, _ = tavi.wsst(x, FS, "amor", 16, 1e-6, freqrange=band, hop=hop, preserve_inverse=True)
    block = int(block_margins * margin) | 1  # odd
    recorder = LengthRecorder(monkeypatch)
    blocks = list(tb.wsst(x, FS, "amor", 16, freqrange=band, hop=hop, block_size=block))
    assert len(recorder.lengths) == len(blocks) > 2
    assert all(is_7_smooth(length) for length in recorder.lengths), recorder.lengths
    spectrum = np.concatenate([b.spectrum for b in blocks], axis=1)
    np.testing.assert_array_equal(blocks[0].frequencies, frequencies)
    inner = slice(-(-margin // hop), (n - margin) // hop)
    error = np.max(np.abs(spectrum[:, inner] - expected[:, inner]))
    assert error <= 1e-6 * np.max(np.abs(expected))
