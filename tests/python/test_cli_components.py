"""The command on long inputs and on components: block-wise show and extract, ridges, second order.

The command runs in this process (its `main`), on small generated signals; the
block size is made small so that a short signal is walked in many blocks.
"""

import numpy as np
import pytest
import soundfile
import tavi
import tavi.windows

from test_cli import RATE, png_size
from test_cli_files import source_module

WINDOW = 64
FAST = ["--window", f"hann:{WINDOW}", "--voices", "8"]
SAMPLES = 3000
# Two tones well apart, the first the stronger; amplitudes in the signal's units.
TONES = [(120.0, 0.6), (430.0, 0.25)]


@pytest.fixture
def cli(monkeypatch):
    """The command's modules from this source tree, with blocks of about a kilobyte of spectrum."""
    analysis = source_module("tavi_cli.analysis")
    monkeypatch.setattr(analysis, "BLOCK_BYTES", 1 << 10)
    main = source_module("tavi_cli.main")
    return main, analysis


def run(cli, *args):
    """Runs the command in this process; returns its exit status."""
    return cli[0].main([str(a) for a in args])


def two_tones(samples=SAMPLES, seed=0):
    """The two-tone signal (random phases) and each tone alone, (samples,) float64."""
    phases = np.random.default_rng(seed).uniform(0, 2 * np.pi, len(TONES))
    times = np.arange(samples) / RATE
    parts = [amplitude * np.cos(2 * np.pi * frequency * times + phase)
             for (frequency, amplitude), phase in zip(TONES, phases)]
    return sum(parts), parts


def save(directory, signal, kind="npy"):
    """Writes `signal` (samples,) or (samples, channels) as .npy or float WAV; returns (path, options)."""
    if kind == "npy":
        np.save(directory / "in.npy", signal)
        return directory / "in.npy", ["--fs", RATE]
    soundfile.write(directory / "in.wav", signal, RATE, subtype="DOUBLE")
    return directory / "in.wav", []


def threshold(signal):
    """The command's squeeze threshold for `signal`."""
    return 1e-6 * np.max(np.abs(signal))


def inner(values, trim=WINDOW):
    """`values` without `trim` samples at each end (along the last axis)."""
    return values[..., trim:values.shape[-1] - trim]


def relative(estimate, reference):
    return np.linalg.norm(estimate - reference) / np.linalg.norm(reference)


@pytest.mark.parametrize("block_bytes", [1 << 10, 1 << 14, 1 << 30])
@pytest.mark.parametrize("band, order", [((90.0, 150.0), 1), ((400.0, 460.0), 2), ((120.0, 125.0), 1),
                                         ((0.0, 1000.0), 1)])
@pytest.mark.parametrize("channels", [1, 2])
def test_block_wise_band_equals_the_in_memory_band_inverse(cli, monkeypatch, tmp_path, block_bytes, band, order,
                                                           channels):
    monkeypatch.setattr(cli[1], "BLOCK_BYTES", block_bytes)
    signal, _ = two_tones()
    signals = np.column_stack([signal, signal[::-1]])[:, :channels]
    path, options = save(tmp_path, signals, "wav")
    assert run(cli, "extract", path, "--band", *band, "--order", order, "-o", tmp_path / "out.npy", *options,
               *FAST) == 0
    written = np.load(tmp_path / "out.npy").reshape(SAMPLES, -1)
    window = tavi.windows.hann(WINDOW)
    for channel in range(channels):
        x = signals[:, channel]
        spectrum, frequencies, _ = tavi.fsst(x, RATE, window, threshold(x), order=order)
        expected = tavi.ifsst(spectrum, window, frequencies, band)
        assert np.max(np.abs(written[:, channel] - expected)) <= 1e-12 * max(np.max(np.abs(expected)), 1e-300)


@pytest.mark.parametrize("method, limit", [("fsst", 0.01), ("wsst", 0.05)])
def test_band_of_each_method_is_its_tone(cli, tmp_path, method, limit):
    signal, parts = two_tones()
    path, options = save(tmp_path, signal)
    assert run(cli, "extract", path, "--band", 90, 150, "--method", method, "-o", tmp_path / "out.npy", *options,
               *FAST) == 0
    assert relative(inner(np.load(tmp_path / "out.npy"), 4 * WINDOW), inner(parts[0], 4 * WINDOW)) < limit


def draw(cli, tmp_path, *options):
    """The SpectrumImage `show` would draw for the two tones with `options`, and the PNG's size."""
    images = []
    plots = source_module("tavi_cli.plots")
    original = plots.save_figure

    def keep(path, title, waveform, shown):
        images.extend(shown)
        original(path, title, waveform, shown)

    plots.save_figure = keep
    try:
        path, inputs = save(tmp_path, two_tones()[0])
        assert run(cli, "show", path, "-o", tmp_path / "out.png", *inputs, *FAST, *options) == 0
    finally:
        plots.save_figure = original
    return images, png_size(tmp_path / "out.png")


@pytest.mark.parametrize("hop", [3, 5, 64])  # at most 1200 columns: one per cell
@pytest.mark.parametrize("fmin, fmax", [(0, 1000), (100, 300), (400, 1000)])
def test_picture_is_the_largest_magnitude_of_the_rows_and_columns_asked_for(cli, monkeypatch, tmp_path, hop, fmin,
                                                                              fmax):
    images, _ = draw(cli, tmp_path, "--method", "fsst", "--hop", hop, "--fmin", fmin, "--fmax", fmax)
    signal = two_tones()[0]
    # Pictures are computed in single precision.
    spectrum, frequencies, _ = tavi.fsst(signal, RATE, tavi.windows.hann(WINDOW), threshold(signal),
                                         dtype=np.complex64)
    rows = (frequencies >= fmin) & (frequencies <= fmax)
    magnitude = np.abs(spectrum[rows, ::hop])
    image = images[0]
    assert image.magnitude.shape == (rows.sum(), min(magnitude.shape[1], 1200))
    # Cells of one column each: the image is the thinned spectrum's magnitude, every block alike.
    assert np.allclose(image.magnitude, magnitude, rtol=0, atol=1e-6 * magnitude.max())
    assert image.frequency_edges[0] < frequencies[rows][0] < frequencies[rows][-1] < image.frequency_edges[-1]


def test_picture_does_not_depend_on_the_block_size(cli, monkeypatch, tmp_path):
    pictures = []
    for block_bytes in (1 << 10, 1 << 30):
        monkeypatch.setattr(cli[1], "BLOCK_BYTES", block_bytes)
        pictures.append(draw(cli, tmp_path, "--method", "both", "--hop", 5)[0])
    for small, large in zip(*pictures):
        assert np.array_equal(small.magnitude, large.magnitude)
        assert np.array_equal(small.time_edges, large.time_edges)


@pytest.mark.parametrize("method", ["fsst", "wsst", "both"])
@pytest.mark.parametrize("count", [1, 2])
def test_show_draws_the_ridges_on_the_tones(cli, tmp_path, method, count):
    images, size = draw(cli, tmp_path, "--method", method, "--ridges", count, "--hop", 2)
    assert size == (800 * len(images), 600)
    for image in images:
        assert image.ridge_frequencies.shape == (count, len(image.ridge_times))
        for ridge, (frequency, _) in zip(image.ridge_frequencies, TONES):
            assert np.median(np.abs(ridge - frequency)) < 0.05 * frequency


def read_table(path):
    """A ridge table: header names and values (lines x columns)."""
    with open(path) as stream:
        names = stream.readline().strip().split(",")
    return names, np.loadtxt(path, delimiter=",", skiprows=1, ndmin=2)


@pytest.mark.parametrize("method, frequency_error, amplitude_error", [("fsst", RATE / WINDOW, 0.02),
                                                                      ("wsst", 0.06, 0.05)])
@pytest.mark.parametrize("hop", [1, 7])
@pytest.mark.parametrize("tmin", [None, 0.25])
@pytest.mark.parametrize("order", [1, 2])
def test_ridge_table_gives_each_tone_its_frequency_and_amplitude(cli, tmp_path, method, frequency_error,
                                                                   amplitude_error, hop, tmin, order):
    signal, _ = two_tones()
    path, options = save(tmp_path, signal)
    stretch = ["--tmin", tmin] if tmin else []
    status = run(cli, "ridges", path, "-n", 2, "--method", method, "--hop", hop, "--order", order,
                 "-o", tmp_path / "ridges.csv", *stretch, *options, *FAST)
    if method == "wsst" and order == 2 and status == 1:
        pytest.skip("this tavi's wavelet transform has no second order")
    assert status == 0
    names, table = read_table(tmp_path / "ridges.csv")
    assert names == ["time_s", "frequency_1_hz", "amplitude_1", "frequency_2_hz", "amplitude_2"]
    first = int(round((tmin or 0) * RATE))
    assert np.allclose(table[:, 0], (first + hop * np.arange(-(-(SAMPLES - first) // hop))) / RATE, atol=1e-9)
    away = slice(4 * WINDOW // hop, -4 * WINDOW // hop)
    for number, (frequency, amplitude) in enumerate(TONES):
        found, amplitudes = table[away, 1 + 2 * number], table[away, 2 + 2 * number]
        tolerance = frequency_error if method == "fsst" else frequency_error * frequency
        assert np.max(np.abs(found - frequency)) <= tolerance
        assert abs(np.median(amplitudes) - amplitude) < amplitude_error * amplitude


@pytest.mark.parametrize("method, limit", [("fsst", 0.01), ("wsst", 0.05)])
@pytest.mark.parametrize("ridge", [1, 2])
def test_extract_along_a_ridge_gives_its_tone(cli, tmp_path, method, limit, ridge):
    signal, parts = two_tones()
    path, options = save(tmp_path, signal)
    assert run(cli, "extract", path, "--ridge", ridge, "--halfwidth", 2, "--method", method,
               "-o", tmp_path / "out.npy", *options, *FAST) == 0
    assert relative(inner(np.load(tmp_path / "out.npy"), 4 * WINDOW), inner(parts[ridge - 1], 4 * WINDOW)) < limit


def test_extract_along_a_ridge_is_the_library_mode(cli, tmp_path):
    signal, _ = two_tones()
    path, options = save(tmp_path, signal)
    assert run(cli, "extract", path, "--ridge", 2, "--halfwidth", 3, "-o", tmp_path / "out.npy", *options,
               *FAST) == 0
    window = tavi.windows.hann(WINDOW)
    spectrum, frequencies, _ = tavi.fsst(signal, RATE, window, threshold(signal))
    rows, _ = tavi.ridges(spectrum, frequencies, 2)
    assert np.array_equal(np.load(tmp_path / "out.npy"), tavi.ifsst_mode(spectrum, window, rows[1], 3))


def test_wavelet_second_order_runs_or_says_why_in_one_line(cli, tmp_path, capsys):
    path, options = save(tmp_path, two_tones()[0])
    status = run(cli, "show", path, "--method", "wsst", "--order", 2, "-o", tmp_path / "out.png", *options, *FAST)
    errors = capsys.readouterr().err.splitlines()
    assert status == 0 or (status == 1 and len(errors) == 1 and "order" in errors[0])
    assert (tmp_path / "out.png").exists() == (status == 0)


FAKE_MEMORY = 100 * 10**6
MEMORY_CASES = [
    # (command, options, refused): blocks fit, a whole spectrum of 513 x 2^15 cells does not.
    ("show", ["--method", "fsst"], False),
    ("extract", ["--band", 100, 200], False),
    ("show", ["--method", "fsst", "--ridges", 1], True),
    ("ridges", ["-n", 1], True),
    ("extract", ["--ridge", 1], True),
    ("ridges", ["-n", 1, "--hop", 16], False),
]


@pytest.mark.parametrize("command, options, refused", MEMORY_CASES)
def test_memory_check_refuses_only_what_needs_a_whole_spectrum(cli, monkeypatch, tmp_path, capsys, command, options,
                                                              refused):
    monkeypatch.setattr(cli[1], "available_memory", lambda: FAKE_MEMORY)
    monkeypatch.setattr(cli[1], "PEAK_OVERHEAD", 0)
    path, inputs = save(tmp_path, np.random.default_rng(1).standard_normal(1 << 15))
    output = tmp_path / {"show": "out.png", "extract": "out.npy", "ridges": "out.csv"}[command]
    status = run(cli, command, path, *inputs, "--window", "hann:1024", "-o", output, *options)
    errors = capsys.readouterr().err.splitlines()
    assert status == (1 if refused else 0), errors
    if refused:
        assert len(errors) == 1 and errors[0].startswith("tavi: error:") and "available" in errors[0]
        assert ("--hop" in errors[0]) == (command != "extract")
    assert output.exists() != refused


BAD_RIDGES = [
    ("too many ridges", ["ridges", "-n", 40], "refused"),
    ("no ridges", ["ridges", "-n", 0], "-n"),
    ("ridge zero", ["extract", "--ridge", 0], "--ridge"),
    ("band and ridge", ["extract", "--ridge", 1, "--band", 1, 2], "not allowed with"),
    ("order three", ["show", "--order", 3], "--order"),
    ("hop zero", ["show", "--hop", 0], "--hop"),
    ("table as audio", ["ridges", "-o", "{d}/out.wav"], "unknown output format"),
]


@pytest.mark.parametrize("arguments, words", [case[1:] for case in BAD_RIDGES], ids=[case[0] for case in BAD_RIDGES])
def test_bad_component_options_say_why_in_one_line(cli, tmp_path, capsys, arguments, words):
    path, inputs = save(tmp_path, two_tones()[0])
    command, *options = [str(a).format(d=tmp_path) for a in arguments]
    output = [] if "-o" in options else ["-o", tmp_path / {"show": "o.png", "extract": "o.npy"}.get(command, "o.csv")]
    status = run(cli, command, path, *inputs, *FAST, *options, *output)
    errors = capsys.readouterr().err.splitlines()
    assert status in (1, 2)
    assert words in errors[-1]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.npy"]


@pytest.mark.parametrize("method, hop, voices, box", [
    ("fsst", 4, 32, None),         # the library's default: the cells' own energies
    ("wsst", 1, 32, None),         # the library's default box, (5, 65)
    ("wsst", 4, 32, (5, 17)),      # 65 samples of columns: 16 columns, made odd
    ("wsst", 2, 48, (7, 33)),
    ("wsst", 100, 32, (5, 1)),
])
def test_ridge_box_spans_the_same_time_on_thinned_spectra(cli, method, hop, voices, box):
    analysis = cli[1]
    job = analysis.Job(method, 1000, 100, hop, 1000, False)
    settings = analysis.Settings(window=analysis.WindowSpec("hann", 256), voices=voices)
    assert analysis.ridge_smoothing(job, settings) == box


# Each subcommand with each of its methods: (name, arguments, output file).
EVERY_ANALYSIS = [
    ("show fsst", ["show", "--method", "fsst"], "out.png"),
    ("show wsst", ["show", "--method", "wsst"], "out.png"),
    ("show both", ["show", "--method", "both"], "out.png"),
    ("band fsst", ["extract", "--band", 0, 900, "--method", "fsst"], "out.npy"),
    ("band wsst", ["extract", "--band", 0, 900, "--method", "wsst"], "out.npy"),
    ("ridge fsst", ["extract", "--ridge", 1, "--method", "fsst"], "out.npy"),
    ("ridge wsst", ["extract", "--ridge", 1, "--method", "wsst"], "out.npy"),
    ("ridges fsst", ["ridges", "-n", 1, "--method", "fsst"], "out.csv"),
    ("ridges wsst", ["ridges", "-n", 1, "--method", "wsst"], "out.csv"),
]


def run_analysis(cli, tmp_path, capsys, signal, arguments, output, *extra):
    """Runs one of EVERY_ANALYSIS on `signal` (.npy); returns its status and stderr lines."""
    path, inputs = save(tmp_path, signal)
    command, *options = arguments
    status = run(cli, command, path, *inputs, *FAST, *options, *extra, "-o", tmp_path / output)
    return status, capsys.readouterr().err.splitlines()


@pytest.mark.parametrize("samples", [0, 1, 2, 3, 4, 5])
@pytest.mark.parametrize("arguments, output", [case[1:] for case in EVERY_ANALYSIS],
                         ids=[case[0] for case in EVERY_ANALYSIS])
def test_a_few_samples_are_analysed_by_every_method_or_refused_alike(cli, tmp_path, capsys, samples, arguments,
                                                                     output):
    signal = np.array([0.1, -0.2, 0.3, 0.05, -0.15])[:samples]
    status, errors = run_analysis(cli, tmp_path, capsys, signal, arguments, output)
    if samples < 2:
        assert status == 1 and len(errors) == 1 and "too short to analyse" in errors[0]
        assert not (tmp_path / output).exists()
    else:
        assert status == 0, errors
        assert (tmp_path / output).stat().st_size > 0


def wsst_with_empty_bands(refuse):
    """tavi.wsst, giving for a freqrange that holds no row an empty spectrum or (`refuse`) a ValueError."""
    original = tavi.wsst

    def wsst(*args, freqrange=None, **options):
        if freqrange is not None:
            spectrum, frequencies, times = original(*args, **options)
            if not np.any((frequencies >= freqrange[0]) & (frequencies <= freqrange[1])):
                if refuse:
                    raise ValueError(f"wsst: freqrange ({freqrange[0]:g}, {freqrange[1]:g}) holds no row of the "
                                     f"frequency axis")
                return spectrum[:0], frequencies[:0], times
        return original(*args, freqrange=freqrange, **options)

    return wsst


LIBRARY_BEHAVIOURS = {"empty spectrum": False, "refusal": True}
# (name, arguments, output, words of the one-line error or None for a zero component)
EMPTY_BANDS = [
    ("show wsst below the rows", ["show", "--method", "wsst", "--fmax", 1e-9], "out.png", "0 1e-09 Hz"),
    ("show both below the rows", ["show", "--method", "both", "--fmax", 1e-9], "out.png", "0 1e-09 Hz"),
    ("show wsst between rows", ["show", "--method", "wsst", "--fmin", 121, "--fmax", 121.01], "out.png",
     "121 121.01 Hz"),
    ("show wsst ridges between rows", ["show", "--method", "wsst", "--ridges", 1, "--fmin", 121, "--fmax", 121.01],
     "out.png", "121 121.01 Hz"),
    ("ridges wsst between rows", ["ridges", "-n", 1, "--method", "wsst", "--fmin", 121, "--fmax", 121.01],
     "out.csv", "121 121.01 Hz"),
    ("ridges fsst between bins", ["ridges", "-n", 1, "--method", "fsst", "--fmin", 121, "--fmax", 121.01],
     "out.csv", "(121, 121.01)"),
    ("band wsst between rows", ["extract", "--band", 121, 121.01, "--method", "wsst"], "out.npy", None),
    ("band wsst below the rows", ["extract", "--band", 0, 1e-9, "--method", "wsst"], "out.npy", None),
    ("band fsst between bins", ["extract", "--band", 121, 121.01, "--method", "fsst"], "out.npy", None),
]


@pytest.mark.parametrize("refuse", LIBRARY_BEHAVIOURS.values(), ids=LIBRARY_BEHAVIOURS.keys())
@pytest.mark.parametrize("arguments, output, words", [case[1:] for case in EMPTY_BANDS],
                         ids=[case[0] for case in EMPTY_BANDS])
def test_a_band_holding_no_row_is_refused_in_one_line_or_has_a_zero_component(cli, monkeypatch, tmp_path, capsys,
                                                                             refuse, arguments, output, words):
    monkeypatch.setattr(tavi, "wsst", wsst_with_empty_bands(refuse))
    status, errors = run_analysis(cli, tmp_path, capsys, two_tones()[0], arguments, output)
    if words is None:
        assert status == 0, errors
        assert not np.any(np.load(tmp_path / output))
    else:
        assert status == 1 and len(errors) == 1 and errors[0].startswith("tavi: error:"), errors
        assert words in errors[0]
        assert not (tmp_path / output).exists()


@pytest.mark.parametrize("refuse", LIBRARY_BEHAVIOURS.values(), ids=LIBRARY_BEHAVIOURS.keys())
def test_a_picture_of_no_row_is_refused_in_one_line_by_the_transform_too(cli, monkeypatch, tmp_path, capsys, refuse):
    """Without the check beforehand, an empty spectrum and the transform's refusal both end in one line."""
    monkeypatch.setattr(tavi, "wsst", wsst_with_empty_bands(refuse))
    monkeypatch.setattr(source_module("tavi_cli.commands"), "wavelet_axis", lambda *arguments: None)
    status, errors = run_analysis(cli, tmp_path, capsys, two_tones()[0], ["show", "--method", "wsst"], "out.png",
                                  "--fmin", 121, "--fmax", 121.01)
    assert status == 1 and len(errors) == 1 and errors[0].startswith("tavi: error:"), errors
    assert "(121, 121.01)" in errors[0] if refuse else "121 121.01 Hz" in errors[0]
    assert not (tmp_path / "out.png").exists()


def transforms_checking_the_hop(monkeypatch, largest):
    """Makes tavi.fsst and tavi.wsst refuse (AssertionError) a hop above `largest`."""
    for name in ("fsst", "wsst"):
        def checked(*args, original=getattr(tavi, name), **options):
            assert options.get("hop", 1) <= largest, f"hop {options['hop']} handed to the transform"
            return original(*args, **options)

        monkeypatch.setattr(tavi, name, checked)


@pytest.mark.parametrize("method", ["fsst", "wsst"])
@pytest.mark.parametrize("hop", [SAMPLES + 1, 2**40, 2**63 - 1])
def test_a_hop_beyond_the_signal_gives_its_first_column(cli, monkeypatch, tmp_path, capsys, method, hop):
    transforms_checking_the_hop(monkeypatch, SAMPLES)
    arguments = ["ridges", "-n", 2, "--method", method]
    tables = []
    for step in (SAMPLES, hop):
        status, errors = run_analysis(cli, tmp_path, capsys, two_tones()[0], arguments, "out.csv", "--hop", step)
        assert status == 0, errors
        tables.append(read_table(tmp_path / "out.csv")[1])
    assert tables[1].shape == (1, 5) and tables[1][0, 0] == 0
    assert np.array_equal(tables[1], tables[0])
    status, errors = run_analysis(cli, tmp_path, capsys, two_tones()[0], ["show", "--method", method, "--ridges", 1],
                                  "out.png", "--hop", hop)
    assert status == 0, errors
    assert png_size(tmp_path / "out.png") == (800, 600)
