"""The `show` figure: the signal on top and its squeezed spectrum below, in dB.

Spectra are reduced for display as soon as they are computed (rows outside the
frequency range dropped, then blocks of cells pooled by their maximum magnitude
down to about the figure's resolution), so a figure with both transforms never
holds two full spectra.
"""

from dataclasses import dataclass

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend must be chosen first)
from matplotlib.ticker import LogLocator, NullFormatter, ScalarFormatter  # noqa: E402
import numpy as np  # noqa: E402

from tavi_cli.analysis import METHOD_NAMES  # noqa: E402

DPI = 100
PANEL_SIZE = (8.0, 6.0)  # inches per transform: 800 x 600 pixels each
MAX_COLUMNS = 1200  # time bins kept for display
MAX_ROWS = 600  # frequency bins kept for display
DYNAMIC_RANGE_DB = 60.0
COLUMNS_PER_BLOCK = 1 << 16  # spectrum columns turned into magnitudes at once


@dataclass
class SpectrumImage:
    """A spectrum reduced for display: magnitudes (rows x time bins) and axis edges."""

    method: str
    title: str
    magnitude: np.ndarray
    frequency_edges: np.ndarray
    time_edges: np.ndarray


def group_bounds(count, groups):
    """Starts of at most `groups` equal runs of `count` items, then `count`; and the run length."""
    step = max(1, -(-count // groups))
    return np.append(np.arange(0, count, step), count), step


def max_pool(values, step, axis):
    """Maximum over consecutive runs of `step` non-negative entries along `axis` (the last may be shorter)."""
    values = np.moveaxis(values, axis, -1)
    pad = -values.shape[-1] % step
    if pad:
        values = np.pad(values, [(0, 0)] * (values.ndim - 1) + [(0, pad)])
    pooled = values.reshape(*values.shape[:-1], -1, step).max(axis=-1)
    return np.moveaxis(pooled, -1, axis)


def pooled_magnitude(spectrum, row_step, column_step):
    """Maximum magnitude over blocks of `row_step` x `column_step` cells.

    The magnitudes are taken a slab of columns at a time, so that no array as
    large as the spectrum is ever made.
    """
    slab = max(column_step, COLUMNS_PER_BLOCK // column_step * column_step)
    pieces = [max_pool(np.abs(spectrum[:, start:start + slab]), column_step, axis=1)
              for start in range(0, spectrum.shape[1], slab)]
    return max_pool(np.concatenate(pieces, axis=1), row_step, axis=0)


def edges(centres, logarithmic):
    """Cell edges around ascending centres: arithmetic or geometric midpoints."""
    values = np.log(centres) if logarithmic else np.asarray(centres, dtype=float)
    if len(values) == 1:
        inner, first, last = np.empty(0), values[0] - 0.5, values[0] + 0.5
    else:
        inner = (values[1:] + values[:-1]) / 2
        first, last = 1.5 * values[0] - 0.5 * values[1], 1.5 * values[-1] - 0.5 * values[-2]
    result = np.concatenate([[first], inner, [last]])
    return np.exp(result) if logarithmic else result


def rows_in_range(frequencies, frequency_range):
    """The slice of ascending `frequencies` inside (low, high); the nearest row if none is."""
    low, high = frequency_range
    first = int(np.searchsorted(frequencies, low, side="left"))
    last = int(np.searchsorted(frequencies, high, side="right"))
    if first >= last:
        nearest = int(np.argmin(np.abs(frequencies - (low + high) / 2)))
        return slice(nearest, nearest + 1)
    return slice(first, last)


def spectrum_image(method, title, spectrum, frequencies, sample_rate, start_time, frequency_range):
    """Reduces a spectrum to a SpectrumImage of the rows inside `frequency_range`."""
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


def decibels(magnitude):
    """Magnitude in dB relative to its maximum, floored at the display's dynamic range."""
    peak = magnitude.max()
    if peak <= 0:
        return np.full(magnitude.shape, -DYNAMIC_RANGE_DB)
    with np.errstate(divide="ignore"):
        level = 20 * np.log10(magnitude / peak)
    return np.maximum(level, -DYNAMIC_RANGE_DB)


def plot_signal(axes, signal, sample_rate, start_time):
    """Draws the waveform (its min/max envelope when it is long) against time in seconds."""
    bounds, step = group_bounds(len(signal), 4 * MAX_COLUMNS)
    times = start_time + bounds[:-1] / sample_rate
    if step == 1:
        axes.plot(times, signal, linewidth=0.6, color="tab:blue")
    else:
        low = np.minimum.reduceat(signal, bounds[:-1])
        high = np.maximum.reduceat(signal, bounds[:-1])
        axes.fill_between(times, low, high, linewidth=0.4, color="tab:blue")
    axes.set_xlim(start_time, start_time + len(signal) / sample_rate)
    axes.set_ylabel("amplitude")
    axes.tick_params(labelbottom=False)


def plot_spectrum(axes, colour_axes, image):
    """Draws a SpectrumImage in dB with its colour bar; the wavelet one on a log frequency axis."""
    mesh = axes.pcolormesh(image.time_edges, image.frequency_edges, decibels(image.magnitude),
                           shading="flat", cmap="magma", vmin=-DYNAMIC_RANGE_DB, vmax=0, rasterized=True)
    if image.method == "wsst":
        axes.set_yscale("log")
        axes.yaxis.set_major_locator(LogLocator(subs=(1.0, 2.0, 5.0)))
        axes.yaxis.set_major_formatter(ScalarFormatter())
        axes.yaxis.set_minor_formatter(NullFormatter())
    axes.set_ylim(image.frequency_edges[0], image.frequency_edges[-1])
    axes.set_xlabel("time (s)")
    axes.set_ylabel("frequency (Hz)")
    axes.figure.colorbar(mesh, cax=colour_axes, label="magnitude (dB)")


def save_figure(stream, title, signal, sample_rate, start_time, images):
    """Writes the PNG: one column per SpectrumImage, the signal above each spectrum."""
    figure = plt.figure(figsize=(PANEL_SIZE[0] * len(images), PANEL_SIZE[1]), dpi=DPI)
    columns = figure.add_gridspec(1, len(images), left=0.1 / len(images), right=1 - 0.1 / len(images),
                                  top=0.9, bottom=0.1, wspace=0.25)
    for column, image in zip(columns, images):
        cells = column.subgridspec(2, 2, height_ratios=(1, 3), width_ratios=(30, 1), hspace=0.08, wspace=0.04)
        signal_axes = figure.add_subplot(cells[0, 0])
        spectrum_axes = figure.add_subplot(cells[1, 0], sharex=signal_axes)
        plot_signal(signal_axes, signal, sample_rate, start_time)
        signal_axes.set_title(image.title, fontsize=10)
        plot_spectrum(spectrum_axes, figure.add_subplot(cells[1, 1]), image)
    figure.suptitle(title)
    figure.savefig(stream, format="png", dpi=DPI)
    plt.close(figure)


def method_title(method, settings):
    """Panel title, e.g. 'Fourier synchrosqueezed (window hann:256)'."""
    return f"{METHOD_NAMES[method].capitalize()} ({settings.describe(method)})"
