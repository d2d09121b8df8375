"""A squeezed spectrum reduced to a picture's grid.

Spectra are reduced as soon as they are computed (rows outside the frequency
range dropped, then blocks of cells pooled by their maximum magnitude down to
about the figure's resolution), so a figure with both transforms never holds
two full spectra.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

MAX_COLUMNS = 1200  # time bins kept for display
MAX_ROWS = 600  # frequency bins kept for display
COLUMNS_PER_BLOCK = 1 << 16  # spectrum columns turned into magnitudes at once


@dataclass
class SpectrumImage:
    """A spectrum reduced for display: magnitudes (rows x time bins) and axis edges."""

    method: str
    title: str
    magnitude: np.ndarray
    frequency_edges: np.ndarray
    time_edges: np.ndarray


def group_bounds(count: int, groups: int) -> tuple[np.ndarray, int]:
    """Starts of at most `groups` equal runs of `count` items, then `count`; and the run length."""
    step = max(1, -(-count // groups))
    return np.append(np.arange(0, count, step), count), step


def max_pool(values: np.ndarray, step: int, axis: int) -> np.ndarray:
    """Maximum over consecutive runs of `step` non-negative entries along `axis` (the last may be shorter)."""
    values = np.moveaxis(values, axis, -1)
    pad = -values.shape[-1] % step
    if pad:
        values = np.pad(values, [(0, 0)] * (values.ndim - 1) + [(0, pad)])
    pooled = values.reshape(*values.shape[:-1], -1, step).max(axis=-1)
    return np.moveaxis(pooled, -1, axis)


def pooled_magnitude(spectrum: np.ndarray, row_step: int, column_step: int) -> np.ndarray:
    """Maximum magnitude over blocks of `row_step` x `column_step` cells.

    The magnitudes are taken a slab of columns at a time, so that no array as
    large as the spectrum is ever made.
    """
    slab = max(column_step, COLUMNS_PER_BLOCK // column_step * column_step)
    pieces = [max_pool(np.abs(spectrum[:, start:start + slab]), column_step, axis=1)
              for start in range(0, spectrum.shape[1], slab)]
    return max_pool(np.concatenate(pieces, axis=1), row_step, axis=0)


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


def spectrum_image(method: str, title: str, spectrum: np.ndarray, frequencies: np.ndarray, sample_rate: float,
                   start_time: float, frequency_range: tuple[float, float]) -> SpectrumImage:
    """Reduces a spectrum (rows x samples) to a SpectrumImage of the rows inside `frequency_range` (Hz)."""
    rows = rows_in_range(frequencies, frequency_range)
    row_bounds, row_step = group_bounds(rows.stop - rows.start, MAX_ROWS)
    column_bounds, column_step = group_bounds(spectrum.shape[1], MAX_COLUMNS)
    frequency_edges = edges(frequencies[rows], logarithmic=(method == "wsst"))
    return SpectrumImage(
        method=method,
        title=title,
        magnitude=pooled_magnitude(spectrum[rows], row_step, column_step),
        frequency_edges=frequency_edges[row_bounds],
        time_edges=start_time + (column_bounds - 0.5) / sample_rate,
    )
