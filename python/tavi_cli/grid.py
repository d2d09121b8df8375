"""What a figure draws, reduced to its resolution: the spectrum's grid, the waveform's envelope.

The spectrum is reduced block by block as it is computed (tavi.blocks.picture:
the largest magnitude of each cell of a grid of at most MAX_ROWS x
MAX_COLUMNS), and the waveform to the minimum and maximum of each run of
samples, so that a figure of an hour's recording holds no more than one of a
second's.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass, field

import numpy as np

MAX_COLUMNS = 1200  # time bins kept for display
MAX_ROWS = 600  # frequency bins kept for display


@dataclass
class SpectrumImage:
    """A spectrum reduced for display: magnitudes (rows x time bins), axis edges, and any ridges.

    `ridge_frequencies` (Hz, (ridges, points)) at `ridge_times` (s, (points,)).
    """

    method: str
    title: str
    magnitude: np.ndarray
    frequency_edges: np.ndarray
    time_edges: np.ndarray
    ridge_times: np.ndarray = field(default_factory=lambda: np.empty(0))
    ridge_frequencies: np.ndarray = field(default_factory=lambda: np.empty((0, 0)))


@dataclass
class Waveform:
    """A signal reduced for display: at `times` (s) the `low` and `high` of each run of samples.

    With `reduced` False every run is one sample (low and high are the signal).
    """

    times: np.ndarray
    low: np.ndarray
    high: np.ndarray
    start_time: float
    end_time: float
    reduced: bool


def group_bounds(count: int, groups: int) -> tuple[np.ndarray, int]:
    """Starts of at most `groups` equal runs of `count` items, then `count`; and the run length."""
    step = max(1, -(-count // groups))
    return np.append(np.arange(0, count, step), count), step


def envelope(samples: np.ndarray, step: int, reduce: Callable[..., np.ndarray]) -> np.ndarray:
    """`reduce` (np.minimum or np.maximum) over consecutive runs of `step` samples (the last may be shorter)."""
    result: np.ndarray = reduce.reduceat(samples, np.arange(0, len(samples), step))  # type: ignore[attr-defined]
    return result


def edges(centres: np.ndarray, logarithmic: bool) -> np.ndarray:
    """Cell edges around ascending centres: arithmetic or geometric midpoints."""
    values = np.log(centres) if logarithmic else np.asarray(centres, dtype=float)
    if len(values) == 1:
        inner, first, last = np.empty(0), values[0] - 0.5, values[0] + 0.5
    else:
        inner = (values[1:] + values[:-1]) / 2
        first, last = 1.5 * values[0] - 0.5 * values[1], 1.5 * values[-1] - 0.5 * values[-2]
    result = np.concatenate([[first], inner, [last]])
    return np.exp(result) if logarithmic else result


def rows_in_range(frequencies: np.ndarray, frequency_range: tuple[float, float]) -> slice:
    """The slice of ascending `frequencies` inside (low, high); the nearest row if none is."""
    low, high = frequency_range
    first = int(np.searchsorted(frequencies, low, side="left"))
    last = int(np.searchsorted(frequencies, high, side="right"))
    if first >= last:
        nearest = int(np.argmin(np.abs(frequencies - (low + high) / 2)))
        return slice(nearest, nearest + 1)
    return slice(first, last)
