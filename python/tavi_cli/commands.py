"""What the subcommands do once their options are checked: show a stretch, extract a component,
list the ridges."""

from __future__ import annotations

import logging
from collections.abc import Sequence
from pathlib import Path

import numpy as np

from tavi_cli.analysis import (COMPLEX_BYTES, PEAK_FACTOR, REAL_BYTES, SINGLE_BYTES, Extraction, RidgeTable,
                               Settings, band_rows, check_memory, extract_band, extract_ridge, holds_a_row,
                               no_row_message, picture_grid, plan_job, ridge_table, survey, wavelet_axis)
from tavi_cli.errors import Failure, UsageError
from tavi_cli.files import OutputSet, Recording, SignalWriter, suffix_of

log = logging.getLogger("tavi_cli")

# One (method, settings) per panel of a figure.
Panel = tuple[str, Settings]


def check_frequency_range(low: float, high: float, sample_rate: float, option: str) -> tuple[float, float]:
    """Refuses a range that is not inside 0..fs/2 with low < high; names the `option` at fault."""
    nyquist = sample_rate / 2
    if not (0 <= low <= nyquist and 0 <= high <= nyquist):
        raise UsageError(f"{option} {low:g} {high:g} Hz is outside 0..{nyquist:g} Hz (half the sample rate)")
    if low >= high:
        raise UsageError(f"{option} {low:g} {high:g} Hz: the lower frequency must be below the upper one")
    return low, high


def stretch(frames: int, sample_rate: float, tmin: float | None, tmax: float | None) -> tuple[int, int]:
    """The samples first..last-1 between `tmin` and `tmax` seconds (either may be None)."""
    duration = frames / sample_rate
    start = 0.0 if tmin is None else tmin
    end = duration if tmax is None else tmax
    if start < 0 or start >= duration:
        raise UsageError(f"--tmin {start:g} s is outside the input, which lasts {duration:g} s")
    if end <= start:
        raise UsageError(f"--tmax {end:g} s must be after --tmin {start:g} s")
    first, last = int(round(start * sample_rate)), min(int(round(end * sample_rate)), frames)
    if last - first < 2:
        raise UsageError(f"--tmin/--tmax select {last - first} samples: too few to analyse")
    return first, last


def check_wavelet_band(samples: int, sample_rate: float, settings: Settings,
                       frequency_range: tuple[float, float]) -> None:
    """Refuses (Failure) a --fmin/--fmax range that holds no row of the wavelet spectrum of `samples` samples."""
    frequencies = wavelet_axis(samples, sample_rate, settings)
    if frequencies is not None and not holds_a_row(frequencies, frequency_range):
        raise Failure(no_row_message("wsst", "--fmin/--fmax", frequency_range, frequencies))


def rows_to_compute(method: str, settings: Settings, sample_rate: float, frequency_range: tuple[float, float],
                    samples: int) -> tuple[float, float]:
    """The range of rows a picture computes: `frequency_range` (Hz), or the nearest Fourier bin if it holds none.

    A range that holds no wavelet row is refused (Failure).
    """
    if method != "fsst":
        check_wavelet_band(samples, sample_rate, settings, frequency_range)
        return frequency_range
    step = sample_rate / settings.window.length
    low, high = frequency_range
    if np.ceil(low / step) <= np.floor(high / step):
        return frequency_range
    nearest = min(round((low + high) / 2 / step), settings.window.length // 2) * step
    return nearest, nearest


def show(recording: Recording, channel: int, first: int, last: int, panels: Sequence[Panel],
         frequency_range: tuple[float, float], hop: int, ridges: int, output: Path, title: str,
         outputs: OutputSet) -> None:
    """Draws a recording's stretch and channel and its spectrum by each panel's method into a PNG in `outputs`.

    Each spectrum is computed block by block and reduced to the picture's grid
    as it goes (columns every `hop` samples, rows inside `frequency_range`);
    with `ridges` > 0 the strongest ridges are searched on the hop-thinned
    spectrum and drawn over it.
    """
    # Matplotlib takes a third of a second to import: only the drawing command pays for it.
    from tavi_cli.plots import method_title, save_figure

    rate = recording.sample_rate
    ranges = [rows_to_compute(method, settings, rate, frequency_range, last - first) for method, settings in panels]
    jobs = [plan_job(method, last - first, rate, settings, rows, hop, SINGLE_BYTES if ridges else 0)
            for (method, settings), rows in zip(panels, ranges)]
    for job, (_, settings) in zip(jobs, panels):
        check_memory([job], settings)
    found = survey(recording, first, last, [channel], waveform=True)
    assert found.waveform is not None
    signal = found.view(recording, 0, channel, first, last)
    images = [picture_grid(job, method_title(job.method, settings), signal, rate, first / rate, settings, rows,
                           found.threshold(0), ridges)
              for job, (_, settings), rows in zip(jobs, panels, ranges)]
    save_figure(outputs.temporary(output), title, found.waveform, images)
    log.info(f"wrote {output}")


def extract(recording: Recording, first: int, last: int, channels: Sequence[int], method: str, settings: Settings,
            band: tuple[float, float] | None, ridge: int | None, halfwidth: int, output: Path,
            outputs: OutputSet) -> Extraction:
    """Writes a component of a recording's stretch and channels to `output` in `outputs`.

    The component is the band (fmin, fmax) Hz, written block by block, or,
    with `ridge` K, the rows within `halfwidth` of the K-th strongest ridge
    (which needs each channel's whole spectrum in memory). Returns the
    energies and the count of samples clipped to an integer format's range
    (reported as a warning).
    """
    rate, samples = recording.sample_rate, last - first
    if ridge is None:
        assert band is not None
        job = plan_job(method, samples, rate, settings, band_rows(method, settings, rate, band))
        # The channels' blocks are transformed side by side; each block's samples and component are small.
        extra = (len(channels) - 1) * int(PEAK_FACTOR * job.block_bytes()) + \
            3 * min(job.block, samples) * len(channels) * REAL_BYTES
    else:
        job = plan_job(method, samples, rate, settings, keep=COMPLEX_BYTES)
        extra = 2 * samples * len(channels) * REAL_BYTES
    hint = None if ridge is None else "the ridge needs the whole spectrum: analyse a shorter stretch with " \
                                      "--tmin/--tmax or extract a band with --band, which runs block by block"
    check_memory([job], settings, extra, hint)
    found = survey(recording, first, last, channels)
    writer = SignalWriter(outputs.temporary(output), output, samples, len(channels), rate, recording.audio_format)
    try:
        if ridge is None:
            assert band is not None
            energies = extract_band(job, recording, first, last, channels, settings, band, found, writer)
        else:
            energies = extract_ridge(job, recording, first, last, channels, settings, ridge, halfwidth, found,
                                     writer)
    finally:
        writer.close()
    if writer.clipped:
        log.warning(f"{writer.clipped} samples were beyond the range of {writer.format.describe()} "
                    f"and were clipped to it in {output}")
    log.info(f"wrote {output}")
    return Extraction(found.total(found.energies), found.total(energies), writer.clipped)


def list_ridges(recording: Recording, channel: int, first: int, last: int, method: str, settings: Settings,
                count: int, frequency_range: tuple[float, float], hop: int, halfwidth: int, output: Path,
                outputs: OutputSet) -> RidgeTable:
    """Writes the `count` strongest ridges of a recording's stretch and channel as a table to `output`.

    One line per output column (every `hop` samples): the time, then the
    frequency and amplitude of each ridge. The ridges are searched on the
    whole hop-thinned spectrum, held in memory in single precision.
    """
    rate = recording.sample_rate
    if method == "wsst":
        check_wavelet_band(last - first, rate, settings, frequency_range)
    job = plan_job(method, last - first, rate, settings, frequency_range if method == "wsst" else None, hop,
                   SINGLE_BYTES)
    check_memory([job], settings)
    found = survey(recording, first, last, [channel])
    table = ridge_table(job, found.view(recording, 0, channel, first, last), rate, first / rate, settings, count,
                        frequency_range, halfwidth, found.threshold(0))
    table.amplitudes = found.unscale(table.amplitudes, 0)
    write_table(outputs.temporary(output), output, table)
    log.info(f"wrote {output}")
    return table


TABLE_LINES = 1 << 16  # lines formatted at once


def write_table(path: Path, destination: Path, table: RidgeTable) -> None:
    """Writes a RidgeTable as text: a header line, then time and each ridge's frequency and amplitude."""
    delimiter = {".csv": ",", ".tsv": "\t"}.get(suffix_of(destination), " ")
    names = ["time_s"] + [name for number in range(1, len(table.frequencies) + 1)
                          for name in (f"frequency_{number}_hz", f"amplitude_{number}")]
    with open(path, "w", encoding="ascii") as stream:
        stream.write(delimiter.join(names) + "\n")
        for start in range(0, len(table.times), TABLE_LINES):
            lines = slice(start, start + TABLE_LINES)
            columns = [table.times[lines]]
            for frequencies, amplitudes in zip(table.frequencies, table.amplitudes):
                columns += [frequencies[lines], amplitudes[lines]]
            np.savetxt(stream, np.column_stack(columns), delimiter=delimiter, fmt="%.12g")
