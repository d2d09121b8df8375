"""A small program using tavi's public API, checked with mypy --strict against
the package's stubs (tests/python/test_typing.py)."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

import tavi
import tavi.blocks
import tavi.windows


def fourier(x: npt.NDArray[np.float64], fs: float) -> npt.NDArray[np.float64]:
    w = tavi.windows.hann(256)
    spectrum, frequencies, times = tavi.fsst(x, fs, w, 1e-6, freqrange=(100.0, 2000.0), hop=4, order=2)
    single: npt.NDArray[np.complex64] = tavi.fsst(x, fs, w, dtype=np.complex64)[0]
    full: npt.NDArray[np.complex128] = tavi.fsst(x, fs, tavi.windows.kaiser(255, beta=6.0))[0]
    block = tavi.fsst(x, fs, w, columns=(1000, 2000))[0]
    rows, freqs = tavi.ridges(full, frequencies, 2, penalty=1.0, freqrange=(100.0, 2000.0))
    modes = tavi.ifsst_mode(full, w, rows, halfwidth=3)
    band = tavi.ifsst(spectrum, w, frequencies, (300.0, 600.0))
    whole = tavi.ifsst(single, w)
    print(times[-1], block.shape, freqs.dtype, modes.shape, band.shape, whole.shape)
    return band


def wavelet(x: npt.NDArray[np.float64], fs: float) -> npt.NDArray[np.float64]:
    spectrum, frequencies, _ = tavi.wsst(x, fs, "bump", 16, freqrange=(50.0, 500.0), preserve_inverse=True,
                                         dtype=np.complex64)
    narrow: npt.NDArray[np.complex64] = spectrum
    margin: int = tavi.wsst_margin(50.0, fs, "amor", tolerance=1e-6)
    previous: int = tavi.set_num_threads(2)
    print(narrow.shape, margin, previous)
    return tavi.iwsst(spectrum, frequencies, (50.0, 500.0), "bump")


def long_recording(path: str) -> tavi.blocks.Picture:
    length, fs = tavi.blocks.signal_info(path)
    w = tavi.windows.hann(512)
    spectra = tavi.blocks.fsst(path, None, w, hop=16, freqrange=(0.0, fs / 4), block_size=1 << 16)
    picture = tavi.blocks.picture(spectra, tavi.blocks.column_count(length, 16), 800, 600, scale="db")
    component: npt.NDArray[np.float64] = tavi.blocks.extract(path, None, (950.0, 1050.0), window=w)
    written: str = tavi.blocks.extract(path, None, (950.0, 1050.0), "band.flac", window=w)
    for block in tavi.blocks.wsst(path, None, freqrange=(20.0, fs / 2), dtype=np.complex64):
        first: int = block.first_column
        print(first, block.spectrum.shape, block.times[0])
    print(component.shape, written)
    return picture
