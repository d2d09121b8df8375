"""Long recordings: block-wise transforms against the in-memory ones, side by side in one run.

Generates a recording (an hour by default) of mono 16-bit WAV at 44.1 kHz in a
temporary folder, written block by block, then measures, each in a fresh
subprocess whose peak resident memory (ru_maxrss, read with os.wait4 for that
one child) is its own:

  - picture: tavi.blocks.fsst of the file reduced by tavi.blocks.picture to
    800 x 600 cells (max |S|): peak RSS (target <= 1 GB) and throughput
    relative to the in-memory tavi.fsst of 2^20 samples with the same options
    (target >= 0.8);
  - extract: tavi.blocks.extract of the band 950-1050 Hz into a WAV file: peak
    RSS (<= 1 GB) and throughput relative to the in-memory fsst of the band
    and its band inverse on 2^20 samples (>= 0.8);
  - wsst (when the extension has tavi.wsst_margin): tavi.blocks.wsst with
    fmin 20 Hz reduced to a picture: peak RSS (<= 2 GB) and throughput
    relative to the in-memory wsst of 2^20 samples with the same options;
    tavi.wsst with freqrange over a quarter of the octaves against the whole
    axis: time and memory added (<= 0.35 each);
  - dtype=complex64 against complex128: result bytes (0.5) and memory added,
    for fsst and (when supported) wsst.
  - the command-line program as a user runs it on the recording (`tavi show
    --method fsst`, `tavi extract --band 950 1050`, `tavi show --method wsst
    --fmin 20`, quiet): peak RSS against the same targets, and throughput
    (the whole process's time, start-up and the reading pass included)
    against the same in-memory references;
  - block-wise wsst with an awkward block (its stretch of block and margins a
    prime) with each stretch widened to a fast FFT length against the same
    blocks at their exact lengths, alternately in one process: the time
    ratio.

Throughput ratios are (in-memory time per sample) / (block-wise time per
sample), in wall-clock time (the target) and, beside it, in processor time
(all threads), which a shared machine disturbs less; memory added is the growth of the high-water mark during the call.
Timings of the in-memory calls are the median of --repeat calls. The machine's
load is printed with the table: ratios taken on a shared machine are noisy.

    .venv/bin/python bench/long_recordings.py                 # the hour (tens of minutes)
    .venv/bin/python bench/long_recordings.py --seconds 120   # a shorter run
    .venv/bin/python bench/long_recordings.py --wav rec.wav   # an existing recording (kept)
    .venv/bin/python bench/long_recordings.py --skip blocks/wsst,cli/wsst   # without the longest
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

GB = 1 << 30
MB = 1 << 20
REFERENCE_SAMPLES = 1 << 20
BAND = (950.0, 1050.0)
WSST_FMIN = 20.0
PICTURE = (800, 600)
CLI_NAMES = {"picture": "show --method fsst", "extract": "extract --band 950 1050",
             "wsst": "show --method wsst --fmin 20"}

THROUGHPUT_TARGET = 0.8
RSS_TARGET = {"picture": 1 * GB, "extract": 1 * GB, "wsst": 2 * GB}
QUARTER_TARGET = 0.35
COMPLEX64_TARGET = 0.5


# ---------------------------------------------------------------- the recording


def write_recording(path, seconds, fs, block=1 << 20):
    """A steady 1 kHz tone, a chirp sweeping 100 Hz - 8 kHz every 10 s, and
    noise, as 16-bit PCM, written block by block."""
    import soundfile

    total = int(round(seconds * fs))
    rng = np.random.default_rng(0)
    with soundfile.SoundFile(path, "w", samplerate=int(fs), channels=1, subtype="PCM_16") as f:
        for start in range(0, total, block):
            t = np.arange(start, min(total, start + block)) / fs
            phase = t % 10.0
            sweep = 2 * np.pi * (100.0 * phase + (8000.0 - 100.0) / 20.0 * phase**2)
            x = 0.2 * np.sin(2 * np.pi * 1000.0 * t) + 0.3 * np.sin(sweep) + 0.01 * rng.standard_normal(t.size)
            f.write(x)
    return total


# ---------------------------------------------------------------- the measurements (in a child)


def maxrss():
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def options(spec):
    out = dict(spec.get("options", {}))
    if out.get("freqrange") is not None:
        out["freqrange"] = tuple(out["freqrange"])
    if "dtype" in out:
        out["dtype"] = np.dtype(out["dtype"]).type
    return out


def task_blocks(spec):
    import tavi
    import tavi.blocks

    path = spec["wav"]
    length, fs = tavi.blocks.signal_info(path)
    opts = options(spec)
    start, cpu = time.perf_counter(), time.process_time()
    if spec["kind"] == "picture":
        window = tavi.windows.hann(spec["window"])
        blocks = tavi.blocks.fsst(path, None, window, spec["threshold"], **opts)
        tavi.blocks.picture(blocks, tavi.blocks.column_count(length, opts.get("hop", 1)), *PICTURE)
    elif spec["kind"] == "extract":
        window = tavi.windows.hann(spec["window"])
        tavi.blocks.extract(path, None, BAND, spec["out"], window=window, threshold=spec["threshold"])
    else:
        blocks = tavi.blocks.wsst(path, None, "amor", spec["voices"], spec["threshold"], **opts)
        tavi.blocks.picture(blocks, tavi.blocks.column_count(length, opts.get("hop", 1)), *PICTURE)
    return {"seconds": time.perf_counter() - start, "cpu": time.process_time() - cpu, "samples": length}


def task_memory(spec):
    """The in-memory transform of the recording's first samples, --repeat times."""
    import soundfile

    import tavi

    x, fs = soundfile.read(spec["wav"], frames=spec["samples"], dtype="float64")
    opts = options(spec)
    before = maxrss()
    runs, cpus, result_bytes, axis = [], [], 0, None
    for _ in range(spec["repeat"]):
        start, cpu = time.perf_counter(), time.process_time()
        if spec["kind"] == "wsst":
            S, f, _ = tavi.wsst(x, fs, "amor", spec["voices"], spec["threshold"], **opts)
        else:
            S, f, _ = tavi.fsst(x, fs, tavi.windows.hann(spec["window"]), spec["threshold"], **opts)
            if spec.get("band_inverse"):
                tavi.ifsst(S, tavi.windows.hann(spec["window"]), f, BAND)
        runs.append(time.perf_counter() - start)
        cpus.append(time.process_time() - cpu)
        result_bytes, axis = S.nbytes, (float(f[0]), float(f[-1]), int(f.size))
        del S
    return {"seconds": statistics.median(runs), "cpu": statistics.median(cpus), "samples": x.shape[0], "result": result_bytes,
            "added": maxrss() - before, "axis": axis}


def task_lengths(spec):
    """tavi.blocks.wsst with each block's stretch widened to a fast FFT length
    against the same blocks transformed at their exact, awkward lengths,
    alternately, on the recording's first samples: (seconds widened, seconds
    exact), medians of --repeat passes each."""
    import soundfile

    import tavi
    import tavi.blocks as tb

    x, fs = soundfile.read(spec["wav"], frames=spec["samples"], dtype="float64")
    opts = options(spec)
    margin = tavi.wsst_margin(opts["freqrange"][0], fs)
    # A block whose stretch (block and two margins) is a prime: the slowest kind of FFT length.
    stretch = next(n for n in range(spec["block"] + 2 * margin, 10 * spec["block"] + 2 * margin) if _is_prime(n))
    block = stretch - 2 * margin
    widened = tb._context

    def exact(first, last, length, before, after, fft_friendly):
        return widened(first, last, length, before, after, False)

    times = {"widened": [], "exact": []}
    for _ in range(spec["repeat"]):
        for name, context in (("widened", widened), ("exact", exact)):
            tb._context = context
            start = time.perf_counter()
            for _block in tb.wsst(x, fs, "amor", spec["voices"], spec["threshold"], block_size=block, **opts):
                pass
            times[name].append(time.perf_counter() - start)
    tb._context = widened
    return {"seconds": statistics.median(times["widened"]), "exact": statistics.median(times["exact"]),
            "samples": x.shape[0], "block": block, "stretch": stretch, "fast": tb._fft_friendly(stretch)}


def _is_prime(n):
    return n > 1 and all(n % d for d in range(2, int(n**0.5) + 1))


def child(spec):
    import warnings

    warnings.simplefilter("ignore", RuntimeWarning)  # the threshold's dropped-energy notes
    tasks = {"memory": task_memory, "blocks": task_blocks, "lengths": task_lengths}
    result = tasks[spec["task"]](spec)
    print(json.dumps(result))


# ---------------------------------------------------------------- running the children


def measure(spec, timeout):
    """Runs one measurement in a fresh interpreter: its result and peak RSS.

    A spec with "command" runs that command line instead (the `tavi` program);
    its time is the whole process's, start-up and reading included.
    """
    command = spec.get("command") or [sys.executable, os.path.abspath(__file__), "--child", json.dumps(spec)]
    started = time.perf_counter()
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        process = subprocess.Popen(command, stdout=out, stderr=err)
        deadline = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(process.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                process.kill()
                pid, status, usage = os.wait4(process.pid, 0)
                return {"failed": f"timed out after {timeout} s"}
            time.sleep(0.2)
        process.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        if process.returncode != 0:
            return {"failed": err.read().strip().splitlines()[-1:] or [f"exit {process.returncode}"]}
        if spec.get("command"):
            result = {"seconds": time.perf_counter() - started, "cpu": usage.ru_utime + usage.ru_stime,
                      "samples": spec["samples"]}
        else:
            result = json.loads(out.read().strip().splitlines()[-1])
    result["rss"] = usage.ru_maxrss * 1024  # kilobytes on Linux
    return result


def per_sample(result, clock="seconds"):
    return result[clock] / result["samples"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=3600.0, help="length of the recording (default 3600)")
    parser.add_argument("--fs", type=float, default=44100.0, help="sample rate in Hz (default 44100)")
    parser.add_argument("--wav", help="use this recording instead of generating one (it is kept)")
    parser.add_argument("--window", type=int, default=256, help="hann window length of fsst (default 256)")
    parser.add_argument("--hop", type=int, default=1, help="hop of the fsst picture (default 1)")
    parser.add_argument("--wsst-hop", type=int, default=16, help="hop of the wsst picture (default 16)")
    parser.add_argument("--voices", type=int, default=32, help="wavelet voices per octave (default 32)")
    parser.add_argument("--wsst-samples", type=int, default=1 << 16,
                        help="samples of the quarter-octave and dtype wsst comparisons (default 65536)")
    parser.add_argument("--repeat", type=int, default=3, help="in-memory calls per timing (default 3)")
    parser.add_argument("--timeout", type=float, default=4 * 3600.0, help="seconds per measurement")
    parser.add_argument("--skip", default="",
                        help="comma-separated measurements to leave out, e.g. blocks/wsst,cli/wsst (the longest)")
    parser.add_argument("--json", help="write the raw measurements here")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(json.loads(args.child))
        return

    import tavi

    wavelet_options = hasattr(tavi, "wsst_margin")
    folder = tempfile.TemporaryDirectory(prefix="tavi-long-")
    wav = args.wav
    if wav is None:
        wav = os.path.join(folder.name, "recording.wav")
        start = time.perf_counter()
        total = write_recording(wav, args.seconds, args.fs)
        print(f"wrote {total} samples ({total / args.fs:.0f} s, {os.path.getsize(wav) / MB:.0f} MB) "
              f"in {time.perf_counter() - start:.0f} s", flush=True)
    load_before = os.getloadavg()
    common = {"wav": wav, "window": args.window, "voices": args.voices, "threshold": 1e-6, "repeat": args.repeat}
    raw = {}

    skipped = set(filter(None, args.skip.split(",")))

    def run(name, **spec):
        if name in skipped:
            return {}
        print(f"  {name} ...", end="", flush=True)
        raw[name] = measure({**common, **spec}, args.timeout)
        shown = raw[name].get("failed") or f"{raw[name]['seconds']:.1f} s, {raw[name]['rss'] / MB:.0f} MB peak"
        print(f" {shown}", flush=True)
        return raw[name]

    import soundfile

    samples = soundfile.info(wav).frames
    # The command-line program on the recording, as a user runs it (quiet:
    # no progress bar); its peak memory is the target.
    tavi_command = [sys.executable, "-m", "tavi_cli"]
    picture_png = os.path.join(folder.name, "picture.png")

    fsst_picture = {"hop": args.hop, "dtype": "complex64"}
    run("blocks/picture", task="blocks", kind="picture", options=fsst_picture)
    run("memory/picture", task="memory", kind="fsst", samples=REFERENCE_SAMPLES, options=fsst_picture)
    run("cli/picture", samples=samples,
        command=tavi_command + ["show", wav, "-o", picture_png, "--method", "fsst", "--window",
                                f"hann:{args.window}", "--hop", str(args.hop), "-q"])
    run("blocks/extract", task="blocks", kind="extract", out=os.path.join(folder.name, "band.wav"))
    # The band's rows and the one below (a lone row of an even window cannot
    # be told apart by the band inverse; tavi.blocks.extract does the same).
    run("memory/extract", task="memory", kind="fsst", samples=REFERENCE_SAMPLES, band_inverse=True,
        options={"freqrange": [max(0.0, BAND[0] - args.fs / args.window), BAND[1]]})
    run("cli/extract", samples=samples,
        command=tavi_command + ["extract", wav, "--band", str(BAND[0]), str(BAND[1]), "-o",
                                os.path.join(folder.name, "band-cli.wav"), "--window", f"hann:{args.window}", "-q"])
    run("memory/fsst/complex128", task="memory", kind="fsst", samples=REFERENCE_SAMPLES, repeat=1)
    run("memory/fsst/complex64", task="memory", kind="fsst", samples=REFERENCE_SAMPLES, repeat=1,
        options={"dtype": "complex64"})
    if wavelet_options:
        full = run("memory/wsst/full", task="memory", kind="wsst", samples=args.wsst_samples)
        if "axis" in full:
            low, high, _ = full["axis"]
            quarter = [high / 2 ** (math.log2(high / low) / 4), high]
            run("memory/wsst/quarter", task="memory", kind="wsst", samples=args.wsst_samples,
                options={"freqrange": quarter})
        run("memory/wsst/complex64", task="memory", kind="wsst", samples=args.wsst_samples,
            options={"dtype": "complex64"})
        wsst_picture = {"freqrange": [WSST_FMIN, args.fs / 2], "hop": args.wsst_hop, "dtype": "complex64"}
        run("memory/wsst", task="memory", kind="wsst", samples=REFERENCE_SAMPLES,
            options={**wsst_picture, "preserve_inverse": True})
        run("blocks/wsst", task="blocks", kind="wsst", options=wsst_picture)
        run("blocks/wsst/lengths", task="lengths", samples=args.wsst_samples * 4, block=1 << 16,
            options=wsst_picture)
        run("cli/wsst", samples=samples,
            command=tavi_command + ["show", wav, "-o", picture_png, "--method", "wsst", "--fmin", str(WSST_FMIN),
                                    "--voices", str(args.voices), "--hop", str(args.wsst_hop), "-q"])

    rows = []

    def row(label, value, target, good, detail):
        rows.append((label, value, target, "ok" if good else "MISSED", detail))

    def ratio_row(label, numerator, denominator, target, at_least, detail):
        a, b = raw.get(numerator, {}), raw.get(denominator, {})
        if not a or not b:
            rows.append((label, "-", target, "skipped", ""))
            return
        if "failed" in a or "failed" in b:
            rows.append((label, "-", target, "failed", str(a.get("failed") or b.get("failed"))))
            return
        value = detail(a, b)
        row(label, f"{value:.2f}", f"{'>=' if at_least else '<='} {target}",
            value >= target if at_least else value <= target, "")

    for name in ("picture", "extract") + (("wsst",) if wavelet_options else ()):
        memory = raw.get(f"memory/{name}") or {"failed": "not measured"}
        for runner in ("blocks", "cli"):
            if f"{runner}/{name}" not in raw:
                continue
            blocks = raw[f"{runner}/{name}"]
            label = f"{'tavi.blocks' if runner == 'blocks' else 'tavi ' + CLI_NAMES[name]} ({name})"
            if "failed" in blocks:
                rows.append((f"{label}: peak RSS", "-", "", "failed", str(blocks["failed"])))
                continue
            limit = RSS_TARGET[name]
            row(f"{label}: peak RSS (GB)", f"{blocks['rss'] / GB:.2f}", f"<= {limit / GB:.0f}",
                blocks["rss"] <= limit, f"{blocks['samples']} samples in {blocks['seconds']:.0f} s")
            if "failed" not in memory:
                value = per_sample(memory) / per_sample(blocks)
                cpu = per_sample(memory, "cpu") / per_sample(blocks, "cpu")
                row(f"{label}: throughput / in-memory", f"{value:.2f}", f">= {THROUGHPUT_TARGET}",
                    value >= THROUGHPUT_TARGET,
                    f"in-memory on {memory['samples']} samples; by processor time {cpu:.2f}")
    lengths = raw.get("blocks/wsst/lengths")
    if lengths and "failed" not in lengths:
        row("tavi.blocks.wsst, awkward block: exact stretch / widened to a fast FFT length (time)",
            f"{lengths['exact'] / lengths['seconds']:.2f}", "> 1", lengths["exact"] > lengths["seconds"],
            f"block {lengths['block']}, stretch {lengths['stretch']} (prime) widened to {lengths['fast']}, "
            f"{lengths['samples']} samples")
    ratio_row("fsst complex64 / complex128: result bytes", "memory/fsst/complex64", "memory/fsst/complex128",
              COMPLEX64_TARGET, False, lambda a, b: a["result"] / b["result"])
    ratio_row("fsst complex64 / complex128: memory added", "memory/fsst/complex64", "memory/fsst/complex128",
              COMPLEX64_TARGET + 0.05, False, lambda a, b: a["added"] / max(b["added"], 1))
    if wavelet_options:
        ratio_row("wsst quarter of the octaves / all: time", "memory/wsst/quarter", "memory/wsst/full",
                  QUARTER_TARGET, False, lambda a, b: a["seconds"] / b["seconds"])
        ratio_row("wsst quarter of the octaves / all: memory added", "memory/wsst/quarter", "memory/wsst/full",
                  QUARTER_TARGET, False, lambda a, b: a["added"] / max(b["added"], 1))
        ratio_row("wsst complex64 / complex128: result bytes", "memory/wsst/complex64", "memory/wsst/full",
                  COMPLEX64_TARGET, False, lambda a, b: a["result"] / b["result"])
    else:
        rows.append(("wsst (block-wise, quarter octaves, complex64)", "-", "", "skipped",
                     "this build has no tavi.wsst_margin"))

    print()
    print(f"processor cores: {os.cpu_count()}; load average before {load_before[0]:.1f}, "
          f"after {os.getloadavg()[0]:.1f} (a shared machine makes the ratios noisy)")
    print(f"recording: {wav}, window hann({args.window}), fsst picture hop {args.hop}, "
          f"wsst picture hop {args.wsst_hop}, {args.voices} voices")
    print()
    print("| measure | value | target | verdict | detail |")
    print("|---|---|---|---|---|")
    for label, value, target, verdict, detail in rows:
        print(f"| {label} | {value} | {target} | {verdict} | {detail} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(raw, f, indent=1)
    folder.cleanup()


if __name__ == "__main__":
    main()
