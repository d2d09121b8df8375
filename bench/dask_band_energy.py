"""Band energies per second of a long signal: tavi.dask on a LocalCluster against tavi.blocks in process.

A signal of 10^8 samples at 1 kHz (a sweep between 40 and 360 Hz, an
amplitude-modulated 120 Hz tone and white noise; about 28 hours) is generated
lazily, chunk by chunk, by a deterministic generator (the noise of a chunk is
seeded by its index), so neither path ever holds the whole signal. Both paths
take its Fourier synchrosqueezed transform (``hann(256)``, band 20-400 Hz,
complex64) and reduce every chunk's spectrum at once to the energy
(sum of |S|^2) of three bands in each second, never holding more than a chunk
of the spectrum:

- dask: ``tavi.dask.fsst`` of a ``da.map_blocks`` of the generator, reduced
  by ``map_blocks``, on a ``LocalCluster`` of 2 worker processes x 1 thread,
  1 OpenMP thread per task;
- blocks: ``tavi.blocks.fsst`` over an array-like that generates the same
  samples, reduced block by block in this process, with as many OpenMP threads
  as cores.

The two paths run side by side (alternating when --rounds > 1), after a
warm-up of each; they must give the same energies. Targets: the cluster's
throughput at least 0.8 of the in-process path's, and the peak resident
memory of every worker process (its high-water mark, read in the worker) at
most 1 GB.

    .venv/bin/python bench/dask_band_energy.py [--samples 100000000] [--chunk 200000] [--rounds 1]

A smoke run: --samples 10000000. Needs ``pip install "tavi[dask]"``.
"""

from __future__ import annotations

import argparse
import functools
import os
import resource
import statistics
import time

import numpy as np

import tavi
import tavi.blocks

FS = 1000.0
WINDOW_LENGTH = 256
BANDS = ((20.0, 80.0), (80.0, 200.0), (200.0, 400.0))
SWEEP_PERIOD = 600.0  # s
OPTIONS = {"freqrange": (BANDS[0][0], BANDS[-1][1]), "dtype": np.complex64}


def generate(index: int, chunk: int, samples: int) -> np.ndarray:
    """Samples [index * chunk, min((index + 1) * chunk, samples)) of the signal."""
    start = index * chunk
    t = (start + np.arange(min(chunk, samples - start))) / FS
    # Instantaneous frequency 200 + 160 sin(2 pi t / period): the phase is its integral.
    phase = 2 * np.pi * (200.0 * t - 160.0 * SWEEP_PERIOD / (2 * np.pi) * np.cos(2 * np.pi * t / SWEEP_PERIOD))
    tone = 0.5 * (1 + 0.5 * np.sin(2 * np.pi * t / 37.0)) * np.cos(2 * np.pi * 120.0 * t)
    noise = 0.3 * np.random.default_rng(index).standard_normal(t.shape[0])
    return np.cos(phase) + tone + noise


class GeneratedSignal:
    """The generated signal as a sliceable 1-D array-like (what tavi.blocks reads)."""

    def __init__(self, samples: int, chunk: int) -> None:
        self.shape = (samples,)
        self.dtype = np.dtype(np.float64)
        self._chunk = chunk
        # Reads with context touch a chunk's neighbours: keep the last few chunks.
        self._generate = functools.lru_cache(maxsize=4)(lambda i: generate(i, chunk, samples))

    def __getitem__(self, index: slice) -> np.ndarray:
        start, stop, _ = index.indices(self.shape[0])
        if stop <= start:
            return np.zeros(0)
        first, last = start // self._chunk, (stop - 1) // self._chunk
        pieces = np.concatenate([self._generate(i) for i in range(first, last + 1)])
        offset = first * self._chunk
        return pieces[start - offset:stop - offset]


def band_rows(frequencies: np.ndarray) -> np.ndarray:
    """Row where each band starts (reduceat boundaries), bands taken as [fmin, fmax)."""
    return np.searchsorted(frequencies, [low for low, _ in BANDS])


def band_energy(spectrum: np.ndarray, starts: np.ndarray) -> np.ndarray:
    """(bands, seconds): sum of |S|^2 over each band's rows and each second's columns."""
    power = np.square(spectrum.real, dtype=np.float64) + np.square(spectrum.imag, dtype=np.float64)
    per_column = np.add.reduceat(power, starts, axis=0)
    seconds = -(-per_column.shape[1] // int(FS))
    padded = np.zeros((per_column.shape[0], seconds * int(FS)))
    padded[:, :per_column.shape[1]] = per_column
    return padded.reshape(per_column.shape[0], seconds, int(FS)).sum(axis=2)


def blocks_path(samples: int, chunk: int, window: np.ndarray) -> np.ndarray:
    source = GeneratedSignal(samples, chunk)
    energies = []
    starts = None
    for block in tavi.blocks.fsst(source, FS, window, block_size=chunk, **OPTIONS):
        if starts is None:
            starts = band_rows(block.frequencies)
        energies.append(band_energy(block.spectrum, starts))
    return np.concatenate(energies, axis=1)


def dask_graph(samples: int, chunk: int, window: np.ndarray):
    import dask.array as da

    import tavi.dask

    chunks = ((chunk,) * (samples // chunk) + ((samples % chunk,) if samples % chunk else ()),)
    signal = da.map_blocks(lambda block_id: generate(block_id[0], chunk, samples), chunks=chunks,
                           dtype=np.float64, meta=np.empty(0))
    spectrum, frequencies, _ = tavi.dask.fsst(signal, FS, window, threads=1, **OPTIONS)
    starts = band_rows(frequencies)
    seconds = tuple(-(-c // int(FS)) for c in spectrum.chunks[1])
    return spectrum.map_blocks(band_energy, starts, dtype=np.float64, chunks=((len(BANDS),), seconds),
                               meta=np.empty((0, 0)))


def peak_memory() -> int:
    """This process's peak resident memory in bytes (Linux reports kB)."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=float, default=1e8, help="signal length (default 1e8)")
    parser.add_argument("--chunk", type=int, default=200_000, help="samples per chunk, a multiple of 1000")
    parser.add_argument("--rounds", type=int, default=1, help="timed runs of each path, alternating")
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()
    samples, chunk = int(args.samples), args.chunk
    if chunk % int(FS) or chunk < WINDOW_LENGTH:
        parser.error(f"--chunk must be a multiple of {int(FS)} samples (whole seconds) and hold a window")
    if samples < chunk:
        parser.error("--samples must hold at least one chunk")

    from distributed import Client, LocalCluster

    window = tavi.windows.hann(WINDOW_LENGTH)
    cores = os.cpu_count() or 1
    tavi.set_num_threads(cores)
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        # Warm-up: imports, FFTW plans, the cluster's first tasks.
        blocks_path(2 * chunk, chunk, window)
        dask_graph(2 * chunk, chunk, window).compute()
        client.run(lambda: None)

        times = {"blocks": [], "dask": []}
        results = {}
        for _ in range(args.rounds):
            start = time.perf_counter()
            results["blocks"] = blocks_path(samples, chunk, window)
            times["blocks"].append(time.perf_counter() - start)
            start = time.perf_counter()
            results["dask"] = dask_graph(samples, chunk, window).compute()
            times["dask"].append(time.perf_counter() - start)
        worker_peaks = client.run(peak_memory)

    blocks_time, dask_time = statistics.median(times["blocks"]), statistics.median(times["dask"])
    ratio = blocks_time / dask_time  # throughput of dask / throughput of blocks
    largest_peak = max(worker_peaks.values())
    agreement = np.max(np.abs(results["dask"] - results["blocks"])) / np.max(np.abs(results["blocks"]))
    print(f"band energies per second: {samples:.3g} samples at {FS:g} Hz, chunks of {chunk}, "
          f"hann({WINDOW_LENGTH}), band {BANDS[0][0]:g}-{BANDS[-1][1]:g} Hz complex64, "
          f"{len(BANDS)} bands x {results['dask'].shape[1]} seconds")
    print(f"machine: {cores} cores, load average {os.getloadavg()[0]:.2f} (shared: times are noisy; "
          f"compare the ratio, both paths ran side by side), median of {args.rounds} round(s)")
    print("| path | workers x threads | samples/s |")
    print("| --- | --- | --- |")
    print(f"| tavi.blocks in process | 1 x {cores} | {samples / blocks_time:.3g} |")
    print(f"| tavi.dask on LocalCluster | {args.workers} x 1 | {samples / dask_time:.3g} |")
    print(f"throughput dask / blocks: {ratio:.2f} (target >= 0.8): {'met' if ratio >= 0.8 else 'NOT met'}")
    peaks = ", ".join(f"{peak / 1e6:.0f} MB" for peak in worker_peaks.values())
    print(f"peak memory per worker: {peaks} (target <= 1000 MB): "
          f"{'met' if largest_peak <= 1e9 else 'NOT met'}")
    print(f"largest difference of the energies, relative to the largest: {agreement:.2g}")


if __name__ == "__main__":
    main()
