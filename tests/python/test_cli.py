"""The `tavi` command, run as a subprocess on small generated files."""

import os
import subprocess
import sys
import warnings
import wave
from pathlib import Path

import numpy as np
import pytest
import soundfile
from scipy.io import wavfile

RATE = 2000
SECONDS = 1.0
LOW_TONE, HIGH_TONE = 100.0, 400.0
BAND = ("30", "250")
FAST = ["--window", "hann:64", "--voices", "8"]
PANEL = (800, 600)


SOURCE = Path(__file__).resolve().parents[2] / "python"


def run_tavi(*args, cwd=None, **options):
    """Runs `python -m tavi_cli ARGS` on this source tree's package; returns the completed process (text).

    The source folder goes after any PYTHONPATH given (which may name a build of
    the extension) and before the installed packages.
    """
    command = [sys.executable, "-m", "tavi_cli", *map(str, args)]
    paths = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p] + [str(SOURCE)]
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(paths)}
    return subprocess.run(command, capture_output=True, text=True, cwd=cwd, timeout=300, env=environment, **options)


def tones():
    """The low tone alone and the two-tone test signal (low tone + half-amplitude high tone)."""
    times = np.arange(int(RATE * SECONDS)) / RATE
    low = 0.6 * np.cos(2 * np.pi * LOW_TONE * times)
    return low, low + 0.3 * np.cos(2 * np.pi * HIGH_TONE * times)


def write_pcm24(path, samples):
    """Writes 24-bit PCM with the standard library (scipy writes none)."""
    values = np.round(samples * 2**23).astype("<i4")
    with wave.open(str(path), "wb") as writer:
        writer.setnchannels(1 if samples.ndim == 1 else samples.shape[1])
        writer.setsampwidth(3)
        writer.setframerate(RATE)
        writer.writeframes(values.view(np.uint8).reshape(-1, 4)[:, :3].tobytes())


def write_input(directory, kind, samples):
    """Writes `samples` as an input file of `kind`; returns its path and the options it needs."""
    if kind == "wav24":
        path = directory / "in.wav"
        write_pcm24(path, samples)
        return path, []
    if kind in ("flac", "ogg"):
        path = directory / f"in.{kind}"
        soundfile.write(path, samples, RATE, subtype="PCM_24" if kind == "flac" else "VORBIS")
        return path, []
    if kind.startswith("wav"):
        dtype = {"wav16": np.int16, "wav32": np.int32, "wavfloat": np.float32}[kind]
        scale = 1 if dtype == np.float32 else np.iinfo(dtype).max
        path = directory / "in.wav"
        wavfile.write(path, RATE, (samples * scale).astype(dtype))
        return path, []
    if kind == "npy":
        path = directory / "in.npy"
        np.save(path, samples)
        return path, ["--fs", RATE]
    path = directory / "in.csv"
    columns = np.column_stack([np.arange(len(samples)) / RATE, samples])
    np.savetxt(path, columns, delimiter=",", header="time,value", comments="")
    return path, ["--fs", RATE, "--column", 1]


def read_output(path):
    """Reads a written signal back as (samples x channels, sample rate or None)."""
    if path.suffix == ".wav":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", wavfile.WavFileWarning)  # a float WAV's PEAK chunk
            rate, data = wavfile.read(path)
        scale = 1.0 if data.dtype.kind == "f" else float(np.iinfo(data.dtype).max)
        data = data / scale
        return data.reshape(len(data), -1), rate
    if path.suffix in (".flac", ".ogg"):
        data, rate = soundfile.read(path, always_2d=True)
        return data, rate
    if path.suffix == ".npy":
        return np.load(path).reshape(-1, 1), None
    return np.loadtxt(path, delimiter=",", ndmin=2), None


def png_size(path):
    """(width, height) from a PNG's IHDR chunk, after checking the signature."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    assert data[12:16] == b"IHDR"
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def relative_error(estimate, reference):
    """Relative L2 error away from the first and last tenth."""
    trim = len(reference) // 10
    inner = slice(trim, len(reference) - trim)
    return np.linalg.norm(estimate[inner] - reference[inner]) / np.linalg.norm(reference[inner])


FORMATS = ["wav16", "wav24", "wav32", "wavfloat", "flac", "ogg", "npy", "csv"]


@pytest.mark.parametrize("kind", FORMATS)
def test_show_writes_png_from_every_format(tmp_path, kind):
    path, options = write_input(tmp_path, kind, tones()[1])
    result = run_tavi("show", path, "-o", tmp_path / "out.png", "--method", "fsst", *options, *FAST)
    assert result.returncode == 0, result.stderr
    assert png_size(tmp_path / "out.png") == PANEL
    assert f"{RATE} Hz" in result.stdout


@pytest.mark.parametrize("method, panels", [("fsst", 1), ("wsst", 1), ("both", 2)])
def test_show_has_one_panel_per_transform(tmp_path, method, panels):
    path, options = write_input(tmp_path, "npy", tones()[1])
    result = run_tavi("show", path, "-o", tmp_path / "out.png", "--method", method, "--fmin", 20,
                      "--tmin", 0.1, "--tmax", 0.9, *options, *FAST)
    assert result.returncode == 0, result.stderr
    assert png_size(tmp_path / "out.png") == (PANEL[0] * panels, PANEL[1])
    assert "took" in result.stdout and "at peak" in result.stdout


@pytest.mark.parametrize("kind", FORMATS)
@pytest.mark.parametrize("method", ["fsst", "wsst"])
def test_extract_returns_the_low_tone(tmp_path, kind, method):
    low, signal = tones()
    path, options = write_input(tmp_path, kind, signal)
    output = tmp_path / f"low{path.suffix}"
    result = run_tavi("extract", path, "--band", *BAND, "-o", output, "--method", method, *options, *FAST)
    assert result.returncode == 0, result.stderr
    component, rate = read_output(output)
    assert component.shape == (len(signal), 1)
    assert rate in (None, RATE)
    assert relative_error(component[:, 0], low) < 0.05
    assert "% of the signal's energy" in result.stdout


def test_extract_keeps_24_bit_wav_format(tmp_path):
    path, _ = write_input(tmp_path, "wav24", tones()[1])
    assert run_tavi("extract", path, "--band", *BAND, "-o", tmp_path / "low.wav", *FAST).returncode == 0
    with wave.open(str(tmp_path / "low.wav")) as reader:
        assert (reader.getsampwidth(), reader.getframerate(), reader.getnchannels()) == (3, RATE, 1)


def test_extract_keeps_channel_layout_or_picks_a_channel(tmp_path):
    low, signal = tones()
    stereo = np.column_stack([signal, 0.5 * signal])
    wavfile.write(tmp_path / "in.wav", RATE, stereo.astype(np.float32))
    both = run_tavi("extract", tmp_path / "in.wav", "--band", *BAND, "-o", tmp_path / "both.wav", *FAST)
    picked = run_tavi("extract", tmp_path / "in.wav", "--band", *BAND, "-o", tmp_path / "one.npy",
                      "--channel", 1, *FAST)
    assert both.returncode == picked.returncode == 0
    component, rate = read_output(tmp_path / "both.wav")
    assert component.shape == (len(signal), 2) and rate == RATE
    assert relative_error(component[:, 1], 0.5 * low) < 0.05
    assert relative_error(read_output(tmp_path / "one.npy")[0][:, 0], 0.5 * low) < 0.05


def test_show_analyses_first_channel_and_says_so(tmp_path):
    wavfile.write(tmp_path / "in.wav", RATE, np.zeros((RATE, 2), np.int16))
    result = run_tavi("show", tmp_path / "in.wav", "-o", tmp_path / "out.png", *FAST)
    assert result.returncode == 0, result.stderr
    assert "analysing channel 0" in result.stdout


def test_extract_of_a_time_stretch(tmp_path):
    path, options = write_input(tmp_path, "npy", tones()[1])
    result = run_tavi("extract", path, "--band", *BAND, "-o", tmp_path / "low.csv", "--tmin", 0.25,
                      "--tmax", 0.75, *options, *FAST)
    assert result.returncode == 0, result.stderr
    assert read_output(tmp_path / "low.csv")[0].shape == (RATE // 2, 1)


def huge_input(directory):
    """A 2^19-sample signal whose transform with a 2^20-sample window cannot fit in memory."""
    path = directory / "long.npy"
    np.save(path, np.zeros(2**19, np.float32))
    return [path, "--fs", RATE, "--window", f"hann:{2**20}"]


def npy_input(directory):
    """The two-tone signal as .npy, without its sample rate."""
    return [write_input(directory, "npy", tones()[1])[0]]


def wav_input(directory):
    """The two-tone signal as 16-bit WAV."""
    return [write_input(directory, "wav16", tones()[1])[0]]


def two_column_csv(directory):
    """A two-column CSV (time, value) with its rate but no --column."""
    path, _ = write_input(directory, "csv", tones()[1])
    return [path, "--fs", RATE]


def unknown_format(directory):
    """A file whose extension names no supported format."""
    (directory / "in.xyz").write_text("1\n2\n3\n")
    return [directory / "in.xyz", "--fs", RATE]


def same_file_output(directory):
    """The two-tone .npy, to be written over by its own extraction."""
    return [write_input(directory, "npy", tones()[1])[0], "--fs", RATE]


def corrupt_npy(directory):
    """A .npy whose header announces 10^12 float64 values in a file of a few bytes."""
    path = directory / "corrupt.npy"
    header = "{'descr': '<f8', 'fortran_order': False, 'shape': (1000000000000,), }"
    header += " " * (-(len(header) + 11) % 64) + "\n"
    path.write_bytes(b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header.encode() + bytes(16))
    return [path, "--fs", RATE]


USAGE, FAILURE = 2, 1
ERRORS = [
    ("missing file", lambda d: [d / "absent.wav"], "show", "input file not found", FAILURE),
    ("unknown format", unknown_format, "show", "unknown input format", FAILURE),
    ("no sample rate", npy_input, "show", "no sample rate", USAGE),
    ("band above fs/2", wav_input, "extract --band 100 1500", "outside 0..1000 Hz", USAGE),
    ("band reversed", wav_input, "extract --band 300 200", "lower frequency must be below", USAGE),
    ("show range above fs/2", wav_input, "show --fmax 5000", "outside 0..1000 Hz", USAGE),
    ("unwritable output", wav_input, "show -o {d}/no/such/dir/out.png", "does not exist", FAILURE),
    ("unknown output format", wav_input, "extract --band 50 150 -o {d}/out.xyz", "unknown output format", USAGE),
    ("bad window length", wav_input, "show --window hann:abc", "cannot parse window", USAGE),
    ("unknown window", wav_input, "show --window triangle:64", "cannot parse window", USAGE),
    ("window parameter", wav_input, "show --window hann:64:3", "cannot parse window", USAGE),
    ("vanishing gaussian", wav_input, "show --window gaussian:512:1e-300", "zero everywhere", USAGE),
    ("vanishing kaiser", wav_input, "show --window kaiser:512:1e300", "zero everywhere", USAGE),
    ("too little memory", huge_input, "show --method fsst", "--tmin/--tmax", FAILURE),
    ("ambiguous csv", two_column_csv, "show", "choose one with --column", USAGE),
    ("channel out of range", wav_input, "show --channel 3", "--channel 3 is out of range", USAGE),
    ("start after the end", wav_input, "show --tmin 5", "--tmin 5 s is outside the input", USAGE),
    ("missing band", wav_input, "extract", "--band", USAGE),
    ("bad sample rate", npy_input, "show --fs -5", "--fs", USAGE),
    ("denormal sample rate", npy_input, "show --fs 1e-320", "--fs", USAGE),
    ("huge sample rate", npy_input, "show --fs 1e308", "--fs", USAGE),
    ("fractional rate to audio", npy_input, "extract --fs 2000.5 --band 50 150", "whole sample rate", USAGE),
    ("output is the input", same_file_output, "extract --band 50 150 -o {d}/in.npy", "is the input", USAGE),
    ("corrupt npy header", corrupt_npy, "extract --band 50 150", "corrupt", FAILURE),
]


@pytest.mark.parametrize("make_input, command, message, status", [e[1:] for e in ERRORS],
                         ids=[e[0] for e in ERRORS])
def test_mistakes_and_failures_say_why_in_one_line_and_write_nothing(tmp_path, make_input, command, message,
                                                                     status):
    inputs = make_input(tmp_path)
    (tmp_path / "out.png").write_bytes(b"old picture")
    (tmp_path / "out.wav").write_bytes(b"old sound")
    before = {path.name: path.read_bytes() for path in tmp_path.iterdir()}
    subcommand, *options = command.format(d=tmp_path).split()
    default_output = ["-o", tmp_path / ("out.png" if subcommand == "show" else "out.wav")]
    result = run_tavi(subcommand, *inputs, *(options if "-o" in options else options + default_output))
    assert result.returncode == status, result.stderr
    lines = result.stderr.splitlines()
    if status == USAGE:  # argparse's one-line usage of the subcommand, then the error
        assert len(lines) == 2 and lines[0].startswith(f"usage: tavi {subcommand}")
        assert lines[1].startswith(f"tavi {subcommand}: error:")
    else:
        assert len(lines) == 1 and lines[0].startswith("tavi: error:")
    assert message in lines[-1]
    assert "Traceback" not in result.stderr
    assert {path.name: path.read_bytes() for path in tmp_path.iterdir()} == before


def test_demo_writes_its_files_and_prints_round_trip_errors(tmp_path):
    directory = tmp_path / "new" / "demo-output"
    result = run_tavi("demo", "-o", directory)
    assert result.returncode == 0, result.stderr
    # Fourier first order, Fourier second order, wavelet.
    assert png_size(directory / "demo.png") == (3 * PANEL[0], PANEL[1])
    assert wavfile.read(directory / "tone.wav")[0] == wavfile.read(directory / "signal.wav")[0]
    assert wavfile.read(directory / "chirp.wav")[0] == wavfile.read(directory / "signal.wav")[0]
    chirp_line = next(line for line in result.stdout.splitlines() if "chirp.wav" in line)
    assert float(chirp_line.split("true chirp")[1].split()[0]) < 0.05
    errors = {line.split(":")[0].strip(): float(line.split(":")[1].split("/")[0])
              for line in result.stdout.splitlines() if line.strip().startswith(("ifsst:", "iwsst:"))}
    assert errors["ifsst"] < 1e-8
    assert errors["iwsst"] < 0.1


def test_help_lists_the_subcommands_and_version_answers():
    result = run_tavi("--help")
    assert result.returncode == 0
    assert all(name in result.stdout for name in ("show", "extract", "demo", "--version"))
    version = run_tavi("--version")
    assert version.returncode == 0 and version.stdout.startswith("tavi ")


@pytest.mark.parametrize("talk, progress_lines", [("-q", False), (None, True), ("-v", True)])
def test_quiet_and_verbose(tmp_path, talk, progress_lines):
    path, options = write_input(tmp_path, "npy", tones()[1])
    result = run_tavi("show", path, "-o", tmp_path / "out.png", "--method", "fsst", *options, *FAST,
                      *([talk] if talk else []))
    assert result.returncode == 0, result.stderr
    assert ("took" in result.stdout) == progress_lines
    assert ("threshold" in result.stdout) == (talk == "-v")
    assert result.stderr == ""  # no progress bar when stderr is not a terminal
