"""NumPy/SciPy model of the Fourier synchrosqueezed transform, used as an oracle.

The STFT comes from scipy.signal.ShortTimeFFT, whose phase is referred to the
window's middle sample floor(L/2): that is the centred STFT the squeezing adds up.
"""

import numpy as np
from scipy.signal import ShortTimeFFT

import tavi

WINDOW_KINDS = ("hann", "hamming", "kaiser", "gaussian")


def window(kind, length):
    return getattr(tavi.windows, kind)(length)


def window_derivative(w):
    padded = np.pad(np.asarray(w, dtype=float), 1)
    return (padded[2:] - padded[:-2]) * 0.5


def row_weights(n_fft):
    c = np.full(n_fft // 2 + 1, 2.0)
    c[0] = 1.0
    if n_fft % 2 == 0:
        c[-1] = 1.0
    return c


def centred_stft(x, w):
    """One-sided STFT, hop 1, FFT length len(w), phase referred to sample floor(L/2)."""
    sft = ShortTimeFFT(np.asarray(w, dtype=float), hop=1, fs=1.0, fft_mode="onesided", mfft=len(w))
    return sft.stft(np.asarray(x, dtype=float), p0=0, p1=len(x))


def reference_fsst(x, fs, w, threshold):
    """Returns (spectrum, frequencies, centred STFT)."""
    w = np.asarray(w, dtype=float)
    length = len(w)
    rows = length // 2 + 1
    xc = centred_stft(x, w)
    yc = centred_stft(x, window_derivative(w))
    frequencies = np.arange(rows) * fs / length
    if length % 2 == 0:
        frequencies[-1] = fs / 2
    keep = np.abs(xc) ** 2 > threshold**2
    with np.errstate(all="ignore"):
        q = np.imag(yc / xc)
    omega = np.clip(frequencies[:, None] - fs * q / (2 * np.pi), 0, fs / 2)
    spacing = (frequencies[-1] - frequencies[0]) / (rows - 1)
    target = np.clip(np.floor(omega / spacing + 0.5), 0, rows - 1).astype(int)
    c = row_weights(length)
    columns = np.broadcast_to(np.arange(xc.shape[1]), xc.shape)
    sources = np.broadcast_to(np.arange(rows)[:, None], xc.shape)
    spectrum = np.zeros_like(xc)
    np.add.at(
        spectrum,
        (target[keep], columns[keep]),
        xc[keep] * c[sources[keep]] / c[target[keep]],
    )
    return spectrum, frequencies, xc
