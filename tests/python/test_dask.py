"""tavi.dask: lazy transforms of Dask arrays against the in-memory ones, on three schedulers."""

import os
import subprocess
import sys

import numpy as np
import pytest

import tavi

da = pytest.importorskip("dask.array")

import tavi.blocks  # noqa: E402
import tavi.dask as td  # noqa: E402

FS = 200.0
WINDOW = tavi.windows.hann(128)
SCHEDULERS = ("sync", "threads")


def chirp_signal(n, seed=0):
    """A chirp, a tone of random phase and a little noise, of unit scale."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / FS
    return (np.cos(2 * np.pi * (5 * t + 0.4 * t**2) + rng.uniform(0, 2 * np.pi))
            + 0.5 * np.sin(2 * np.pi * 61.3 * t + rng.uniform(0, 2 * np.pi))
            + 0.05 * rng.standard_normal(n))


@pytest.fixture(scope="module")
def signal():
    return chirp_signal(6001)


@pytest.fixture(scope="module")
def batch():
    return np.stack([chirp_signal(4000, seed) for seed in range(3)])


def compute(array, scheduler):
    return array.compute(scheduler=scheduler)


def test_import_tavi_leaves_dask_alone():
    code = "import sys, tavi, tavi.blocks; print(sorted(m for m in sys.modules if m.split('.')[0] == 'dask'))"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ.copy(),
                            check=True)
    assert result.stdout.strip() == "[]"


# ---------------------------------------------------------------------------
# fsst: every chunk is the same columns of the in-memory transform, bit for bit

FSST_CASES = [
    pytest.param({}, 1000, id="plain"),
    pytest.param({"freqrange": (20.0, 70.0)}, 1500, id="band"),
    pytest.param({"hop": 3}, 1000, id="hop-rechunked"),
    pytest.param({"hop": 4, "freqrange": (0.0, 30.0)}, 1200, id="hop-band"),
    pytest.param({"dtype": np.complex64}, 1000, id="complex64"),
    pytest.param({"order": 2, "threshold": 0.0}, 2000, id="order2"),
    pytest.param({}, (3000, 10, 2991), id="chunk-shorter-than-context"),
    pytest.param({}, 6001, id="one-chunk"),
]


@pytest.mark.parametrize("scheduler", SCHEDULERS)
@pytest.mark.parametrize("options, chunks", FSST_CASES)
def test_fsst_chunks_equal_the_in_memory_transform(signal, options, chunks, scheduler):
    expected, frequencies, times = tavi.fsst(signal, FS, WINDOW, **options)
    x = da.from_array(signal, chunks=chunks)
    spectrum, f, t = td.fsst(x, FS, WINDOW, **options)
    assert spectrum.dtype == expected.dtype and spectrum.shape == expected.shape
    np.testing.assert_array_equal(f, frequencies)
    np.testing.assert_array_equal(t, times)
    hop = options.get("hop", 1)
    for size in spectrum.chunks[1][:-1]:  # whole hops, each at least half a window of samples
        assert size * hop >= len(WINDOW) // 2
    np.testing.assert_array_equal(compute(spectrum, scheduler), expected)


def test_fsst_keeps_a_chunking_that_needs_no_change(signal):
    x = da.from_array(signal[:6000], chunks=1000)
    spectrum, _, _ = td.fsst(x, FS, WINDOW)
    assert spectrum.chunks[1] == x.chunks[0]
    assert spectrum.numblocks == (1, x.numblocks[0])


@pytest.mark.parametrize("chunks", [(1, 1000), (2, 1500), (3, 4000)], ids=["one-recording-per-task", "pairs", "whole"])
def test_fsst_of_a_batch_is_the_stack_of_the_recordings(batch, chunks):
    x = da.from_array(batch, chunks=chunks)
    spectrum, f, t = td.fsst(x, FS, WINDOW, freqrange=(10.0, 80.0), hop=2)
    result = compute(spectrum, "threads")
    assert spectrum.chunks[0] == x.chunks[0]
    for recording, s in zip(batch, result, strict=True):
        expected, frequencies, times = tavi.fsst(recording, FS, WINDOW, freqrange=(10.0, 80.0), hop=2)
        np.testing.assert_array_equal(s, expected)
    np.testing.assert_array_equal(f, frequencies)
    np.testing.assert_array_equal(t, times)


def test_window_given_as_a_dask_array_is_computed(signal):
    expected = tavi.fsst(signal, FS, WINDOW)[0]
    spectrum = td.fsst(da.from_array(signal, chunks=2000), FS, da.from_array(WINDOW, chunks=50))[0]
    np.testing.assert_array_equal(compute(spectrum, "sync"), expected)


# ---------------------------------------------------------------------------
# ifsst: chunk by chunk, equal to the in-memory inverse to rounding

IFSST_CASES = [
    pytest.param({}, None, id="whole"),
    pytest.param({"dtype": np.complex64}, None, id="complex64"),
    pytest.param({"freqrange": (20.0, 70.0)}, (20.0, 70.0), id="band"),
    pytest.param({"hop": 5}, None, id="hop"),
]


@pytest.mark.parametrize("scheduler", SCHEDULERS)
@pytest.mark.parametrize("options, band", IFSST_CASES)
def test_ifsst_equals_the_in_memory_inverse(signal, options, band, scheduler):
    expected_spectrum, frequencies, _ = tavi.fsst(signal, FS, WINDOW, **options)
    spectrum, f, _ = td.fsst(da.from_array(signal, chunks=1500), FS, WINDOW, **options)
    if band is None:
        expected = tavi.ifsst(expected_spectrum, WINDOW)
        result = compute(td.ifsst(spectrum, WINDOW), scheduler)
    else:
        expected = tavi.ifsst(expected_spectrum, WINDOW, frequencies, band)
        result = compute(td.ifsst(spectrum, WINDOW, f, band), scheduler)
    assert result.shape == expected.shape
    np.testing.assert_allclose(result, expected, rtol=0, atol=1e-12 * np.max(np.abs(expected)))


def test_ifsst_rejoins_rows_split_across_chunks_and_inverts_a_batch(batch):
    spectrum, _, _ = td.fsst(da.from_array(batch, chunks=(1, 1000)), FS, WINDOW)
    split = spectrum.rechunk({1: 10})
    result = compute(td.ifsst(split, WINDOW), "threads")
    for recording, row in zip(batch, result, strict=True):
        expected = tavi.ifsst(tavi.fsst(recording, FS, WINDOW)[0], WINDOW)
        np.testing.assert_allclose(row, expected, rtol=0, atol=1e-12 * np.max(np.abs(expected)))
        np.testing.assert_allclose(row, recording, rtol=0, atol=1e-6)


# ---------------------------------------------------------------------------
# Threads: each task sets its own, the caller's setting stays


@pytest.mark.parametrize("scheduler", SCHEDULERS)
def test_tasks_use_their_threads_and_leave_the_callers_setting(signal, scheduler, monkeypatch):
    seen = []
    real_fsst = tavi.fsst

    def recording_fsst(*args, **kwargs):
        current = tavi.set_num_threads(1)  # returns this thread's setting
        tavi.set_num_threads(current)
        seen.append(current)
        return real_fsst(*args, **kwargs)

    previous = tavi.set_num_threads(3)
    try:
        spectrum = td.fsst(da.from_array(signal, chunks=1000), FS, WINDOW, threads=2)[0]
        monkeypatch.setattr(tavi, "fsst", recording_fsst)
        spectrum.compute(scheduler=scheduler)
        assert tavi.set_num_threads(previous) == 3
    finally:
        tavi.set_num_threads(previous)
    assert seen == [2] * spectrum.numblocks[1]


# ---------------------------------------------------------------------------
# Bad input

numpy_signal = np.zeros(100)


@pytest.mark.parametrize("call, error, message", [
    (lambda: td.fsst(numpy_signal, FS, WINDOW), TypeError, "dask.array.Array"),
    (lambda: td.fsst(da.zeros((2, 2, 100)), FS, WINDOW), ValueError, "1-D"),
    (lambda: td.fsst(da.zeros(100, dtype=complex), FS, WINDOW), TypeError, "real"),
    (lambda: td.fsst(da.zeros(100, dtype=bool), FS, WINDOW), TypeError, "real"),
    (lambda: td.fsst(da.zeros(100), FS, np.ones((2, 64))), ValueError, "window must be 1-D"),
    (lambda: td.fsst(da.zeros(100), FS, WINDOW, hop=0), ValueError, "hop"),
    (lambda: td.fsst(da.zeros(100), FS, WINDOW, threads=0), ValueError, "threads"),
    (lambda: td.fsst(da.zeros(100), -1.0, WINDOW), ValueError, "sample_rate"),
    (lambda: td.fsst(da.zeros(100), FS, WINDOW, freqrange=(50.0, 10.0)), ValueError, "freqrange"),
    (lambda: td.fsst(da.zeros(100)[da.zeros(100) > 0], FS, WINDOW), ValueError, "unknown chunk sizes"),
    (lambda: td.ifsst(np.zeros((65, 10), complex), WINDOW), TypeError, "dask.array.Array"),
    (lambda: td.ifsst(da.zeros((65, 10)), WINDOW), TypeError, "complex"),
    (lambda: td.ifsst(da.zeros(10, dtype=complex), WINDOW), ValueError, "2-D"),
    (lambda: td.ifsst(da.zeros((65, 10), dtype=complex), WINDOW, np.arange(65.0)), TypeError, "together"),
    (lambda: td.wsst(numpy_signal, FS), TypeError, "dask.array.Array"),
    (lambda: td.wsst(da.zeros(100, dtype=complex), FS), TypeError, "real"),
    (lambda: td.iwsst(da.zeros((65, 10)), np.arange(65.0)), TypeError, "complex"),
    (lambda: td.iwsst(da.zeros((65, 10), dtype=complex), np.ones((65, 1))), ValueError, "frequencies must be 1-D"),
], ids=["numpy", "3-D", "complex", "bool", "2-D window", "hop", "threads", "sample rate", "band",
        "unknown chunks", "ifsst numpy", "ifsst real", "ifsst 1-D", "ifsst half band", "wsst numpy",
        "wsst complex", "iwsst real", "iwsst 2-D frequencies"])
def test_bad_input_is_refused_with_a_clear_message(call, error, message):
    with pytest.raises(error, match=message):
        call()


# ---------------------------------------------------------------------------
# wsst: the block-wise transform, chunk by chunk; near the in-memory one away from the ends

needs_wavelet_columns = pytest.mark.skipif(not hasattr(tavi, "wsst_margin"),
                                           reason="needs the wavelet column range")
WSST_BAND = (20.0, 80.0)

WSST_OPTIONS = pytest.mark.parametrize("options", [{}, {"hop": 2}, {"dtype": np.complex64}],
                                       ids=["plain", "hop", "complex64"])


def blockwise_wsst(signal, chunk, **options):
    """tavi.blocks.wsst of the same blocks, joined: the same calls as the lazy transform's."""
    blocks = tavi.blocks.wsst(signal, FS, freqrange=WSST_BAND, block_size=chunk, **options)
    return np.concatenate([block.spectrum for block in blocks], axis=1)


@needs_wavelet_columns
@pytest.mark.parametrize("scheduler", SCHEDULERS)
@WSST_OPTIONS
def test_wsst_chunks_equal_the_blockwise_transform(signal, options, scheduler):
    x = signal[:6000]  # whole chunks: the blocks and the chunks are the same
    expected = blockwise_wsst(x, 1000, **options)
    spectrum, f, t = td.wsst(da.from_array(x, chunks=1000), FS, freqrange=WSST_BAND, **options)
    _, frequencies, times = tavi.wsst(x, FS, "amor", 32, freqrange=WSST_BAND, preserve_inverse=True, **options)
    np.testing.assert_array_equal(f, frequencies)
    np.testing.assert_array_equal(t, times)
    np.testing.assert_array_equal(compute(spectrum, scheduler), expected)


@needs_wavelet_columns
def test_wsst_of_a_batch_is_the_stack_of_the_recordings(batch):
    spectrum, _, _ = td.wsst(da.from_array(batch, chunks=(2, 1000)), FS, freqrange=WSST_BAND, hop=2)
    result = compute(spectrum, "threads")
    for recording, s in zip(batch, result, strict=True):
        np.testing.assert_array_equal(s, blockwise_wsst(recording, 1000, hop=2))


@needs_wavelet_columns
@WSST_OPTIONS
def test_wsst_chunks_match_the_in_memory_transform_away_from_the_ends(signal, options):
    expected, frequencies, times = tavi.wsst(signal, FS, "amor", 32, freqrange=WSST_BAND, preserve_inverse=True,
                                             **options)
    spectrum, f, t = td.wsst(da.from_array(signal, chunks=1000), FS, freqrange=WSST_BAND, **options)
    np.testing.assert_array_equal(f, frequencies)
    np.testing.assert_array_equal(t, times)
    result = compute(spectrum, "sync")
    assert result.shape == expected.shape and result.dtype == expected.dtype
    hop = options.get("hop", 1)
    margin = -(-tavi.wsst_margin(WSST_BAND[0], FS, "amor", 1e-6) // hop)
    inner = slice(margin, expected.shape[1] - margin)
    assert inner.stop - inner.start > expected.shape[1] // 4, "the signal must outlast its margins"
    if options.get("dtype") is np.complex64:
        # Transforms in float: a cell whose estimate lies within float
        # rounding of a bin boundary may take the neighbouring bin.
        error = np.abs(result[:, inner] - expected[:, inner])
        assert np.mean(error <= 1e-6 * np.max(np.abs(expected))) >= 0.999
    else:
        np.testing.assert_allclose(result[:, inner], expected[:, inner], rtol=0,
                                   atol=1e-6 * np.max(np.abs(expected)))


@pytest.mark.parametrize("band", [None, (25.0, 40.0)], ids=["whole", "band"])
def test_iwsst_inverts_chunk_by_chunk(batch, band):
    spectra = [tavi.wsst(recording, FS, "amor", 16) for recording in batch]
    f = spectra[0][1]
    stacked = da.from_array(np.stack([s for s, _, _ in spectra]), chunks=(1, 25, 700))  # rows split too
    result = compute(td.iwsst(stacked, f, band), "threads")
    for (s, _, _), row in zip(spectra, result, strict=True):
        expected = tavi.iwsst(s, f) if band is None else tavi.iwsst(s, f, band)
        np.testing.assert_allclose(row, expected, rtol=0, atol=1e-12 * np.max(np.abs(expected)))


# ---------------------------------------------------------------------------
# A real cluster: two worker processes on the loopback interface


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as client:
        yield client


def test_cluster_fsst_and_ifsst_equal_the_in_memory_results(client, signal):
    options = {"freqrange": (10.0, 90.0), "hop": 2}
    expected, _, _ = tavi.fsst(signal, FS, WINDOW, **options)
    spectrum, f, _ = td.fsst(da.from_array(signal, chunks=1000), FS, WINDOW, **options)
    inverse = td.ifsst(spectrum, WINDOW, f, options["freqrange"])
    result, back = client.compute([spectrum, inverse], sync=True)
    np.testing.assert_array_equal(result, expected)
    expected_back = tavi.ifsst(expected, WINDOW, f, options["freqrange"])
    np.testing.assert_allclose(back, expected_back, rtol=0, atol=1e-12 * np.max(np.abs(expected_back)))
    assert len(client.scheduler_info()["workers"]) == 2


def test_cluster_batch_runs_one_recording_per_task(client, batch):
    spectrum, _, _ = td.fsst(da.from_array(batch, chunks=(1, -1)), FS, WINDOW, dtype=np.complex64)
    result = client.compute(spectrum, sync=True)
    for recording, s in zip(batch, result, strict=True):
        np.testing.assert_array_equal(s, tavi.fsst(recording, FS, WINDOW, dtype=np.complex64)[0])


@needs_wavelet_columns
def test_cluster_wsst_equals_the_blockwise_transform(client, signal):
    spectrum, _, _ = td.wsst(da.from_array(signal[:6000], chunks=1500), FS, freqrange=WSST_BAND)
    np.testing.assert_array_equal(client.compute(spectrum, sync=True), blockwise_wsst(signal[:6000], 1500))
