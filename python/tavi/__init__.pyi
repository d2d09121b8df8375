"""Synchrosqueezed Transform implementations (FSST and WSST)"""

from typing import SupportsFloat, SupportsIndex, TypeAlias, TypeVar, overload

import numpy as np
import numpy.typing as npt

from . import windows as windows

# What the functions accept as numbers: the extension takes anything with
# __float__ or __index__ for a real and anything with __index__ for an integer
# (bool is refused at run time).
_Real: TypeAlias = SupportsFloat | SupportsIndex
_Int: TypeAlias = SupportsIndex
_Band: TypeAlias = tuple[_Real, _Real]
_Columns: TypeAlias = tuple[_Int, _Int]

_Float64Array: TypeAlias = npt.NDArray[np.float64]

# The precision a forward transform stores its spectrum in: numpy.complex128
# (the default) or numpy.complex64, given as the type or its dtype. (The
# extension also takes their names; the stubs ask for the types.)
_Complex = TypeVar("_Complex", np.complex128, np.complex64, default=np.complex128)

# ------------------------------------------------------------------ Fourier

def fsst(
    signal: npt.ArrayLike,
    sample_rate: _Real,
    window: npt.ArrayLike,
    threshold: _Real = 1e-6,
    *,
    freqrange: _Band | None = None,
    hop: _Int = 1,
    dtype: type[_Complex] | np.dtype[_Complex] = ...,
    columns: _Columns | None = None,
    order: _Int = 1,
) -> tuple[npt.NDArray[_Complex], _Float64Array, _Float64Array]: ...
@overload
def ifsst(spectrum: npt.ArrayLike, window: npt.ArrayLike) -> _Float64Array: ...
@overload
def ifsst(
    spectrum: npt.ArrayLike, window: npt.ArrayLike, frequencies: npt.ArrayLike, freqrange: _Band
) -> _Float64Array: ...

# ------------------------------------------------------------------ wavelets

def wsst(
    signal: npt.ArrayLike,
    sample_rate: _Real,
    wavelet: str = "amor",
    num_voices: _Int = 32,
    threshold: _Real = 1e-6,
    *,
    freqrange: _Band | None = None,
    hop: _Int = 1,
    dtype: type[_Complex] | np.dtype[_Complex] = ...,
    columns: _Columns | None = None,
    preserve_inverse: bool = False,
    order: _Int = 1,
    record_length: _Int | None = None,
) -> tuple[npt.NDArray[_Complex], _Float64Array, _Float64Array]: ...
@overload
def iwsst(spectrum: npt.ArrayLike, frequencies: npt.ArrayLike, wavelet: str = "amor") -> _Float64Array: ...
@overload
def iwsst(
    spectrum: npt.ArrayLike, frequencies: npt.ArrayLike, freqrange: _Band, wavelet: str = "amor"
) -> _Float64Array: ...
def wsst_margin(lowest_frequency: _Real, sample_rate: _Real, wavelet: str = "amor", tolerance: _Real = 1e-6) -> int: ...

# ------------------------------------------------------------------ ridges and modes

def ridges(
    spectrum: npt.ArrayLike,
    frequencies: npt.ArrayLike,
    n_ridges: _Int = 1,
    *,
    penalty: _Real = 6.0,
    exclusion: _Int = 3,
    freqrange: _Band | None = None,
    smoothing: tuple[_Int, _Int] | None = None,
) -> tuple[npt.NDArray[np.int64], _Float64Array]: ...
def ifsst_mode(
    spectrum: npt.ArrayLike, window: npt.ArrayLike, ridge: npt.ArrayLike, halfwidth: _Int = 2
) -> _Float64Array: ...
def iwsst_mode(
    spectrum: npt.ArrayLike,
    frequencies: npt.ArrayLike,
    ridge: npt.ArrayLike,
    halfwidth: _Int = 2,
    wavelet: str = "amor",
) -> _Float64Array: ...

# ------------------------------------------------------------------ threads

def set_num_threads(count: _Int) -> int: ...
def _fft_plans_made() -> int: ...
def _finish_fft_plans() -> None: ...
def _spectra_kept() -> int: ...
def _release_spectra() -> None: ...
