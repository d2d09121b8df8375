"""The `tavi` command's files: damaged audio, integer clipping, other audio formats, outputs that
appear together or not at all, and pictures and components independent of the recording's units."""

import io
import os
import resource
import struct
import warnings

import numpy as np
import pytest
import soundfile

from test_cli import FAST, RATE, SOURCE, run_tavi, tones

BAND = ("30", "250")


def riff(channels=1, bits=16, rate=RATE, data=None, riff_size=None, chunks=b"", data_size=None, data_chunk=True):
    """A WAV file's bytes built field by field, so that any field can be wrong."""
    if data is None:
        data = (np.round(tones()[1] * 2**14)).astype("<i2").tobytes()
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", 1, channels, rate, (rate * block) % 2**32, block % 2**16, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + chunks
    if data_chunk:
        body += b"data" + struct.pack("<I", len(data) if data_size is None else data_size) + data
    return b"RIFF" + struct.pack("<I", len(body) if riff_size is None else riff_size) + body


MALFORMED = {
    "truncated header": riff()[:30],
    "no data chunk": riff(data_chunk=False),
    "RIFF size too small": riff(riff_size=10),
    "RIFF size too large": riff(riff_size=2**31),
    "huge LIST chunk": riff(chunks=b"LIST" + struct.pack("<I", 2**32 - 2) + b"INFOjunk"),
    "0-byte data chunk": riff(data=b""),
    "data chunk beyond the file": riff(data_size=10**6),
    "channels = 0": riff(channels=0),
    "bits = 0": riff(bits=0),
    "65535 channels": riff(channels=65535),
    "64-bit PCM": riff(bits=64, data=np.array([2**63 - 1, -2**63] * 100, "<i8").tobytes()),
    "empty file": b"",
}


def test_the_well_formed_builder_reads():
    """The table's files differ from a readable one only in the field named."""
    data, rate = soundfile.read(io.BytesIO(riff()))
    assert rate == RATE and len(data) == RATE


@pytest.mark.parametrize("name", MALFORMED)
@pytest.mark.parametrize("command", ["show", "extract"])
def test_malformed_audio_is_one_line_exit_1_and_writes_nothing(tmp_path, name, command):
    path = tmp_path / "bad.wav"
    path.write_bytes(MALFORMED[name])
    output = tmp_path / ("out.png" if command == "show" else "out.wav")
    extra = ["--band", *BAND] if command == "extract" else []
    result = run_tavi(command, path, "-o", output, *extra, *FAST)
    assert result.returncode == 1, (result.stdout, result.stderr)
    assert len(result.stderr.splitlines()) == 1 and result.stderr.startswith("tavi: error:")
    assert str(path) in result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.wav"]


def test_odd_length_8_bit_wav_is_read(tmp_path):
    """An 8-bit data chunk of odd length (with its pad byte) is well formed, whatever the log says."""
    import wave

    samples = np.round(tones()[1][:RATE - 1] * 100 + 128).astype(np.uint8)
    with wave.open(str(tmp_path / "in.wav"), "wb") as writer:
        writer.setnchannels(1)
        writer.setsampwidth(1)
        writer.setframerate(RATE)
        writer.writeframes(samples.tobytes())
    result = run_tavi("extract", tmp_path / "in.wav", "--band", 0, RATE / 2, "-o", tmp_path / "out.npy", *FAST)
    assert result.returncode == 0, result.stderr
    restored = np.load(tmp_path / "out.npy")
    np.testing.assert_allclose(restored, (samples - 128.0) / 128, atol=1e-9)


def square_wave(bits):
    """A 50 Hz square wave at the format's full scale: the positive half is the largest integer."""
    scale = 2.0 ** (bits - 1)
    times = np.arange(RATE) / RATE
    return np.where(np.sin(2 * np.pi * 50 * times) >= 0, (scale - 1) / scale, -1.0)


@pytest.mark.parametrize("container, subtype, bits", [
    ("WAV", "PCM_U8", 8), ("WAV", "PCM_16", 16), ("WAV", "PCM_24", 24), ("WAV", "PCM_32", 32),
    ("FLAC", "PCM_16", 16), ("AIFF", "PCM_24", 24)])
def test_integer_output_clips_overshoot_instead_of_wrapping(tmp_path, container, subtype, bits):
    suffix = {"WAV": ".wav", "FLAC": ".flac", "AIFF": ".aiff"}[container]
    source = tmp_path / f"in{suffix}"
    soundfile.write(source, square_wave(bits), RATE, subtype=subtype, format=container)
    clipped_run = run_tavi("extract", source, "--band", 0, 400, "-o", tmp_path / f"out{suffix}", *FAST)
    float_run = run_tavi("extract", source, "--band", 0, 400, "-o", tmp_path / "out.npy", *FAST)
    assert clipped_run.returncode == float_run.returncode == 0, clipped_run.stderr + float_run.stderr
    assert soundfile.info(tmp_path / f"out{suffix}").subtype == subtype  # the input's sample format kept
    component = np.load(tmp_path / "out.npy")
    scale = 2.0 ** (bits - 1)
    expected = np.clip(np.round(component * scale), -scale, scale - 1)
    beyond = np.count_nonzero(np.round(component * scale) != expected)
    assert beyond > 0  # the band-limited square wave overshoots full scale (Gibbs)
    written = soundfile.read(tmp_path / f"out{suffix}", dtype="float64")[0] * scale
    np.testing.assert_array_equal(written, expected)
    assert f"{beyond} samples were beyond the range" in clipped_run.stderr


@pytest.mark.parametrize("suffix, subtype", [(".flac", "PCM_24"), (".ogg", "VORBIS"), (".aiff", "FLOAT"),
                                             (".wav", "FLOAT")])
def test_float_input_to_each_audio_format(tmp_path, suffix, subtype):
    low, signal = tones()
    np.save(tmp_path / "in.npy", signal)
    result = run_tavi("extract", tmp_path / "in.npy", "--fs", RATE, "--band", *BAND, "-o", tmp_path / f"low{suffix}",
                      *FAST)
    assert result.returncode == 0, result.stderr
    assert soundfile.info(tmp_path / f"low{suffix}").subtype == subtype
    component, rate = soundfile.read(tmp_path / f"low{suffix}")
    assert rate == RATE
    inner = slice(RATE // 10, -RATE // 10)
    error = np.linalg.norm(component[inner] - low[inner]) / np.linalg.norm(low[inner])
    assert error < (0.1 if subtype == "VORBIS" else 0.05)


@pytest.mark.parametrize("method", ["fsst", "wsst"])
def test_components_do_not_depend_on_the_recordings_units(tmp_path, method):
    _, signal = tones()
    for name, scale in (("unit", 1.0), ("tiny", 2.0**-30), ("huge", 2.0**30)):
        np.save(tmp_path / f"{name}.npy", scale * signal)
        result = run_tavi("extract", tmp_path / f"{name}.npy", "--fs", RATE, "--band", *BAND, "--method", method,
                          "-o", tmp_path / f"{name}-out.npy", *FAST)
        assert result.returncode == 0 and result.stderr == "", result.stderr
    reference = np.load(tmp_path / "unit-out.npy")
    for name, scale in (("tiny", 2.0**-30), ("huge", 2.0**30)):
        np.testing.assert_allclose(np.load(tmp_path / f"{name}-out.npy") / scale, reference, rtol=0,
                                   atol=1e-12 * np.max(np.abs(reference)))


def limit_file_size():
    """In the child: files may not grow beyond 3 kB (writes past it fail with EFBIG, as on a full disk)."""
    resource.setrlimit(resource.RLIMIT_FSIZE, (3_000, 3_000))


@pytest.mark.parametrize("command", ["demo", "show", "extract .wav", "extract .flac", "extract .npy",
                                     "extract .csv"])
def test_a_full_disk_leaves_nothing_behind(tmp_path, command):
    directory = tmp_path / "out"
    directory.mkdir()
    np.save(tmp_path / "in.npy", tones()[1])
    subcommand, *suffix = command.split()
    arguments = {"demo": ["-o", directory],
                 "show": [tmp_path / "in.npy", "--fs", RATE, "-o", directory / "out.png", *FAST]}.get(
        subcommand, [tmp_path / "in.npy", "--fs", RATE, "--band", *BAND, "-o", directory / f"out{''.join(suffix)}",
                     *FAST])
    result = run_tavi(subcommand, *arguments, preexec_fn=limit_file_size)
    assert result.returncode == 1, result.stderr
    assert len(result.stderr.splitlines()) == 1 and result.stderr.startswith("tavi: error: cannot write")
    assert list(directory.iterdir()) == []


def test_outputs_get_the_permissions_of_a_new_file(tmp_path):
    np.save(tmp_path / "in.npy", tones()[1])
    result = run_tavi("extract", tmp_path / "in.npy", "--fs", RATE, "--band", *BAND, "-o", tmp_path / "out.npy",
                      *FAST, preexec_fn=lambda: os.umask(0o027))
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "out.npy").stat().st_mode & 0o777 == 0o640


PEAK_OF_FSST = """
import resource, sys, numpy as np, tavi, tavi.blocks, tavi.windows
window = tavi.windows.hann(int(sys.argv[1]))
signal = np.random.default_rng(0).standard_normal(int(sys.argv[2]))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for block in tavi.blocks.fsst(signal, 1000.0, window, block_size=int(sys.argv[3])):
    np.abs(block.spectrum)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024)
"""


@pytest.mark.parametrize("length, samples", [(1 << 21, 2), (1 << 16, 4096), (256, 1 << 21)])
def test_memory_estimate_covers_the_measured_peak(length, samples):
    """The estimate holds a block's spectrum, its magnitudes and the frame buffers that grow with the window."""
    import subprocess
    import sys

    analysis = source_module("tavi_cli.analysis")
    settings = analysis.Settings(analysis.parse_window(f"hann:{length}"))
    job = analysis.plan_job("fsst", samples, 1000.0, settings)
    measured = int(subprocess.run([sys.executable, "-c", PEAK_OF_FSST, str(length), str(samples), str(job.block)],
                                  capture_output=True, text=True, check=True, timeout=300).stdout)
    assert measured <= job.peak_bytes(settings)


def source_module(name):
    """Imports a module of this source tree's tavi_cli."""
    import importlib
    import sys

    sys.path.insert(0, str(SOURCE))
    try:
        return importlib.import_module(name)
    finally:
        sys.path.remove(str(SOURCE))


def dropping_transform():
    """Stands for a transform that warns it dropped energy."""
    import warnings

    warnings.warn("dropped 1e-3 of the energy", RuntimeWarning)
    return 7


@pytest.mark.parametrize("raised, words", [(ValueError("bad\nsignal"), "refused the input: bad signal"),
                                           (TypeError("no"), "refused the input: no"),
                                           (MemoryError(), "out of memory")])
def test_library_refusals_become_one_line_failures(raised, words):
    analysis = source_module("tavi_cli.analysis")
    errors = source_module("tavi_cli.errors")

    def refuse():
        raise raised

    with pytest.raises(errors.Failure, match=words):
        analysis.library_call("fsst", refuse)


def test_library_warnings_become_log_warnings(caplog):
    analysis = source_module("tavi_cli.analysis")
    with caplog.at_level("WARNING", logger="tavi_cli"):
        assert analysis.library_call("wsst", dropping_transform) == 7
    assert [r.getMessage() for r in caplog.records] == ["wsst: dropped 1e-3 of the energy"]


class Terminal(io.StringIO):
    """A captured stream that says it is a terminal."""

    def isatty(self):
        return True


@pytest.mark.parametrize("stream, quiet, shown", [(Terminal, False, True), (Terminal, True, False),
                                                  (io.StringIO, False, False)])
def test_progress_bar_only_on_a_terminal_and_not_quiet(monkeypatch, stream, quiet, shown):
    import sys

    progress = source_module("tavi_cli.progress")
    captured = stream()
    monkeypatch.setattr(sys, "stderr", captured)
    monkeypatch.setattr(progress, "DELAY_SECONDS", 0.0)
    progress.enable_progress(not quiet)
    with progress.progress_bar(100, "work") as advance:
        advance(100)
    # The bar names the work, its share done and the time left ("<?" until a rate is known).
    assert ("work:   0%" in captured.getvalue() and "<?" in captured.getvalue()) == shown


# Powers of two across float64's range: each scales the recording exactly.
UNIT_SCALES = [2.0**-1000, 2.0**-30, 2.0**30, 2.0**1023]
# (name, arguments, output): each output is in the signal's units, or (a picture) in dB of its peak.
UNIT_CASES = [
    ("band fsst", ["extract", "--band", *BAND, "--method", "fsst"], "out.npy"),
    ("band wsst", ["extract", "--band", *BAND, "--method", "wsst"], "out.npy"),
    ("ridge fsst", ["extract", "--ridge", 1, "--method", "fsst"], "out.npy"),
    ("ridge wsst", ["extract", "--ridge", 1, "--method", "wsst"], "out.npy"),
    ("ridges fsst", ["ridges", "-n", 2, "--method", "fsst", "--hop", 8], "out.csv"),
    ("ridges wsst", ["ridges", "-n", 2, "--method", "wsst", "--hop", 8], "out.csv"),
    ("show both", ["show", "--method", "both", "--ridges", 1, "--hop", 4], "out.png"),
]


def results_at_scale(monkeypatch, capsys, directory, scale, arguments, output):
    """Runs the command quietly in this process on the two-tone signal times `scale` (.npy).

    Returns its printed lines, each as (text, its amplitude divided by `scale`
    or None), and its output in the signal's units: the component, the ridge
    table with its amplitudes divided by `scale`, or the pictures' magnitudes
    in dB.
    """
    directory.mkdir()
    np.save(directory / "in.npy", scale * tones()[1])
    pictures = []
    plots = source_module("tavi_cli.plots")
    monkeypatch.setattr(plots, "save_figure", lambda path, title, waveform, images: pictures.extend(images))
    command, *options = arguments
    status = source_module("tavi_cli.main").main(
        [str(a) for a in (command, directory / "in.npy", "--fs", RATE, *FAST, *options, "-q", "-o",
                          directory / output)])
    printed = capsys.readouterr()
    assert status == 0 and printed.err == "", printed.err
    lines = []
    for line in printed.out.splitlines():
        head, amplitude = line.split("mean amplitude ") if "mean amplitude" in line else (line, None)
        lines.append((head, None if amplitude is None else float(amplitude) / scale))
    if output.endswith(".npy"):
        return lines, [np.load(directory / output) / scale]
    if output.endswith(".csv"):
        table = np.loadtxt(directory / output, delimiter=",", skiprows=1)
        table[:, 2::2] /= scale
        return lines, [table]
    return lines, [plots.decibels(image.magnitude) for image in pictures]


@pytest.mark.parametrize("scale", UNIT_SCALES, ids=[f"2^{int(np.log2(s))}" for s in UNIT_SCALES])
@pytest.mark.parametrize("arguments, output", [case[1:] for case in UNIT_CASES], ids=[case[0] for case in UNIT_CASES])
def test_results_do_not_depend_on_the_recordings_scale_across_the_float_range(monkeypatch, capsys, tmp_path, scale,
                                                                              arguments, output):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # numpy's overflow and underflow warnings among them
        reference_lines, reference = results_at_scale(monkeypatch, capsys, tmp_path / "unit", 1.0, arguments, output)
        lines, results = results_at_scale(monkeypatch, capsys, tmp_path / "scaled", scale, arguments, output)
    assert [text for text, _ in lines] == [text for text, _ in reference_lines]
    for (_, amplitude), (_, expected) in zip(lines, reference_lines):
        assert amplitude == expected or amplitude == pytest.approx(expected, rel=5e-3)  # printed to 3 digits
    assert len(results) == len(reference) > 0
    for result, expected in zip(results, reference):
        np.testing.assert_allclose(result, expected, rtol=0, atol=1e-12 * np.max(np.abs(expected)))


@pytest.mark.parametrize("peak", [5e-324, 1e-300, 1e-30, 0.8, 1e30, 1e300, 1.7e308])
def test_waveform_fills_its_axis_at_any_scale(peak):
    from matplotlib.figure import Figure

    plots = source_module("tavi_cli.plots")
    grid = source_module("tavi_cli.grid")
    times = np.arange(200) / RATE
    samples = peak * np.cos(2 * np.pi * 50 * times)
    axes = Figure().add_subplot()
    plots.plot_signal(axes, grid.Waveform(times, samples, samples, 0.0, times[-1], False))
    axes.get_figure().canvas.draw()  # lays out the ticks
    drawn = axes.get_lines()[0].get_ydata()
    low, high = axes.get_ylim()
    assert low < np.min(drawn) < np.max(drawn) < high
    assert np.ptp(drawn) > 0.5 * (high - low)
    assert ("1e" in axes.get_ylabel()) == (not 1e-200 <= peak <= 1e200)


@pytest.mark.parametrize("scale", [2.0**-1000, 2.0**1000])
def test_energy_share_of_a_scaled_channel_beside_a_silent_one(tmp_path, scale):
    signal = tones()[1]
    shares = []
    for name, samples in (("mono", signal), ("stereo", np.column_stack([scale * signal, 0 * signal]))):
        soundfile.write(tmp_path / f"{name}.wav", samples, RATE, subtype="DOUBLE")
        result = run_tavi("extract", tmp_path / f"{name}.wav", "--band", *BAND, "-o", tmp_path / f"{name}-out.npy",
                          "-q", *FAST)
        assert result.returncode == 0 and result.stderr == "", result.stderr
        shares.append(result.stdout)
    assert shares[0] == shares[1] and "nan" not in shares[0]
