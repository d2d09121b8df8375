"""The `show` figure: the signal on top and its squeezed spectrum below, in dB.

The figure is a matplotlib.figure.Figure of its own (no pyplot state), drawn
from spectra already reduced to the picture's grid (tavi_cli.grid).
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from pathlib import Path

import numpy as np
from matplotlib.axes import Axes
from matplotlib.figure import Figure
from matplotlib.ticker import LogLocator, NullFormatter, ScalarFormatter

from tavi_cli.analysis import METHOD_NAMES, Settings
from tavi_cli.grid import SpectrumImage, Waveform

DPI = 100
PANEL_SIZE = (8.0, 6.0)  # inches per transform: 800 x 600 pixels each
DYNAMIC_RANGE_DB = 60.0
RIDGE_COLOURS = ("cyan", "lime", "white", "deepskyblue", "yellowgreen")
# Matplotlib lays out no axis over values near the ends of float64's range (it
# takes a span below about 1e-287 for none, and its ticks overflow near 1e308):
# a waveform whose peak lies outside this range is drawn in a power of ten of
# its units, which the axis label names.
DRAWN_RANGE = (1e-200, 1e200)


def decibels(magnitude: np.ndarray) -> np.ndarray:
    """Magnitude in dB relative to its maximum, floored at the display's dynamic range."""
    peak = np.nanmax(magnitude) if magnitude.size else 0.0
    if peak <= 0:
        return np.full(magnitude.shape, -DYNAMIC_RANGE_DB)
    with np.errstate(divide="ignore"):
        level: np.ndarray = np.maximum(20 * np.log10(magnitude / peak), -DYNAMIC_RANGE_DB)
    return level


def display_power(peak: float) -> int:
    """The power of ten of the units a waveform of largest magnitude `peak` is drawn in (0 within DRAWN_RANGE)."""
    if peak == 0 or DRAWN_RANGE[0] <= peak <= DRAWN_RANGE[1]:
        return 0
    return math.floor(math.log10(peak))


def in_power_of_ten(values: np.ndarray, power: int) -> np.ndarray:
    """`values` in units of 10^`power` (the factor taken in two halves, each within float64's range)."""
    half = -power // 2
    scaled: np.ndarray = values * 10.0**half * 10.0 ** (-power - half)
    return scaled


def plot_signal(axes: Axes, waveform: Waveform) -> None:
    """Draws the waveform (its min/max envelope when it is long) against time in seconds."""
    peak = float(max(np.max(np.abs(waveform.low)), np.max(np.abs(waveform.high))))
    power = display_power(peak)
    low, high = in_power_of_ten(waveform.low, power), in_power_of_ten(waveform.high, power)
    if waveform.reduced:
        axes.fill_between(waveform.times, low, high, linewidth=0.4, color="tab:blue")
    else:
        axes.plot(waveform.times, low, linewidth=0.6, color="tab:blue")
    axes.set_xlim(waveform.start_time, waveform.end_time)
    axes.set_ylabel(f"amplitude (\u00d71e{power})" if power else "amplitude")
    axes.tick_params(labelbottom=False)


def plot_spectrum(axes: Axes, colour_axes: Axes, image: SpectrumImage) -> None:
    """Draws a SpectrumImage in dB with its colour bar; the wavelet one on a log frequency axis."""
    mesh = axes.pcolormesh(image.time_edges, image.frequency_edges, decibels(image.magnitude),
                           shading="flat", cmap="magma", vmin=-DYNAMIC_RANGE_DB, vmax=0, rasterized=True)
    if image.method == "wsst":
        axes.set_yscale("log")
        axes.yaxis.set_major_locator(LogLocator(subs=(1.0, 2.0, 5.0)))
        axes.yaxis.set_major_formatter(ScalarFormatter())
        axes.yaxis.set_minor_formatter(NullFormatter())
    for number, line in enumerate(image.ridge_frequencies, start=1):
        axes.plot(image.ridge_times, line, linewidth=0.8, color=RIDGE_COLOURS[(number - 1) % len(RIDGE_COLOURS)],
                  label=f"ridge {number}")
    if len(image.ridge_frequencies):
        axes.legend(loc="upper right", fontsize=8, framealpha=0.6)
    axes.set_ylim(image.frequency_edges[0], image.frequency_edges[-1])
    axes.set_xlabel("time (s)")
    axes.set_ylabel("frequency (Hz)")
    figure = axes.get_figure()
    assert figure is not None
    figure.colorbar(mesh, cax=colour_axes, label="magnitude (dB)")


def save_figure(path: Path, title: str, waveform: Waveform, images: Sequence[SpectrumImage]) -> None:
    """Writes the PNG to `path`: one column per SpectrumImage, the signal above each spectrum."""
    figure = Figure(figsize=(PANEL_SIZE[0] * len(images), PANEL_SIZE[1]), dpi=DPI)
    columns = figure.add_gridspec(1, len(images), left=0.1 / len(images), right=1 - 0.1 / len(images),
                                  top=0.9, bottom=0.1, wspace=0.25)
    for index, image in enumerate(images):
        column = columns[0, index]
        cells = column.subgridspec(2, 2, height_ratios=(1, 3), width_ratios=(30, 1), hspace=0.08, wspace=0.04)
        signal_axes = figure.add_subplot(cells[0, 0])
        spectrum_axes = figure.add_subplot(cells[1, 0], sharex=signal_axes)
        plot_signal(signal_axes, waveform)
        signal_axes.set_title(image.title, fontsize=10)
        plot_spectrum(spectrum_axes, figure.add_subplot(cells[1, 1]), image)
    figure.suptitle(title)
    figure.savefig(path, format="png", dpi=DPI)


def method_title(method: str, settings: Settings) -> str:
    """Panel title, e.g. 'Fourier synchrosqueezed (window hann:256)'."""
    return f"{METHOD_NAMES[method].capitalize()} ({settings.describe(method)})"
