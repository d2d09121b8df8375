"""The FFT plan cache seen from Python: plan reuse, bounded memory, planners, wisdom on disk."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tavi


def run_python(code, tmp_path, **env):
    """Runs `code` in a fresh interpreter that imports this tavi; returns (stdout, stderr).

    The user's cache directory is tmp_path/cache unless `env` says otherwise,
    and the home directory tmp_path/home.
    """
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(tavi.__file__), environment.get("PYTHONPATH", "")])
    environment["XDG_CACHE_HOME"] = str(tmp_path / "cache")
    (tmp_path / "home").mkdir(exist_ok=True)
    environment["HOME"] = str(tmp_path / "home")
    environment.pop("TAVI_FFTW_PLANNER", None)
    environment.pop("TAVI_FFTW_WISDOM", None)
    environment.update(env)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, timeout=300, env=environment)
    assert out.returncode == 0, out.stderr
    return out.stdout, out.stderr


def smooth_lengths(low, high, count):
    """`count` lengths in [low, high) whose only prime factors are 2, 3, 5 and 7."""
    def smooth(n):
        for p in (2, 3, 5, 7):
            while n % p == 0:
                n //= p
        return n == 1
    lengths = [n for n in range(low, high) if smooth(n)]
    assert len(lengths) >= count
    return lengths[:count]


@pytest.mark.parametrize("transform", ["fsst", "ifsst", "wsst"])
def test_repeated_lengths_reuse_their_plans(transform):
    rng = np.random.default_rng(1)
    x = rng.standard_normal(3 * 1013)  # a length no other test uses
    window = tavi.windows.hann(509)
    spectrum = tavi.fsst(x, 100.0, window)[0] if transform == "ifsst" else None
    call = {
        "fsst": lambda: tavi.fsst(x, 100.0, window),
        "ifsst": lambda: tavi.ifsst(spectrum, window),
        "wsst": lambda: tavi.wsst(x, 100.0, num_voices=4),
    }[transform]
    first = call()
    made = tavi._fft_plans_made()
    again = call()
    assert tavi._fft_plans_made() == made
    # One plan per length: the repeated call is bit for bit the first.
    first, again = (first, again) if transform == "ifsst" else (first[0], again[0])
    assert np.array_equal(first, again)


# Window lengths fix fsst's FFT length whatever the signal's: a two-sample
# signal makes every call cheap while each new window length makes a new plan.
MEMORY_CODE = """
    import json, numpy as np, tavi
    lengths = {lengths}
    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096
    x = np.array([0.5, -1.0])
    made = tavi._fft_plans_made()
    for i, n in enumerate(lengths):
        tavi.fsst(x, 1000.0, tavi.windows.hann(n))
        if i == 0:
            first = resident()
    print(json.dumps({{"growth": resident() - first, "plans": tavi._fft_plans_made() - made}}))
"""


@pytest.mark.parametrize("low,high,count", [
    (200_000, 330_000, 100),     # plans of about 3 MB each: 300 MB if none were freed
    (900_000, 1_100_000, 30),    # about 12 MB each: 360 MB
])
def test_memory_stays_bounded_over_distinct_lengths(tmp_path, low, high, count):
    lengths = smooth_lengths(low, high, count)
    stdout, _ = run_python(MEMORY_CODE.format(lengths=lengths), tmp_path,
                           TAVI_FFTW_PLANNER="estimate", TAVI_FFTW_WISDOM="0")
    result = json.loads(stdout)
    assert result["plans"] == count
    # The plan cache's 64 MB, the scratch pool's 32 MB (the transforms'
    # working blocks kept between calls) and the allocator's own slack
    # (96-164 MB were seen on one machine).
    assert result["growth"] < 192 << 20, result


PLANNER_CODE = """
    import hashlib, numpy as np, tavi
    x = np.sin(0.01 * np.arange(4000) ** 1.3)
    s = tavi.fsst(x, 1000.0, tavi.windows.hann(256))[0]
    w = tavi.wsst(x, 1000.0, num_voices=8)[0]
    print(hashlib.sha256(s.tobytes() + w.tobytes()).hexdigest())
    np.save({path!r}, np.concatenate([s.ravel(), w.ravel()]))
"""


def test_estimate_planner_is_reproducible_and_measured_plans_agree_to_rounding(tmp_path):
    digests = []
    for run in range(2):
        stdout, _ = run_python(PLANNER_CODE.format(path=str(tmp_path / f"estimate{run}.npy")),
                               tmp_path, TAVI_FFTW_PLANNER="estimate")
        digests.append(stdout.strip())
    assert digests[0] == digests[1]
    assert not (tmp_path / "cache").exists()  # estimate reads and writes no wisdom
    run_python(PLANNER_CODE.format(path=str(tmp_path / "measure.npy")), tmp_path,
               TAVI_FFTW_PLANNER="measure")
    cheap = np.load(tmp_path / "estimate0.npy")
    measured = np.load(tmp_path / "measure.npy")
    assert np.max(np.abs(cheap - measured)) <= 1e-13 * np.max(np.abs(cheap))


WISDOM_CODE = """
    import numpy as np, tavi
    x = np.cos(0.3 * np.arange(777))
    s = tavi.fsst(x, 10.0, tavi.windows.hann(96), 0.0)[0]
    r = tavi.ifsst(s, tavi.windows.hann(96))
    assert np.max(np.abs(r - x)) < 1e-12, np.max(np.abs(r - x))
"""


def wisdom_files(tmp_path):
    return sorted((tmp_path / "cache" / "tavi").glob("fftw-wisdom-*"))


def test_wisdom_is_kept_in_the_cache_directory_unless_switched_off(tmp_path):
    run_python(WISDOM_CODE, tmp_path, TAVI_FFTW_WISDOM="0")
    assert wisdom_files(tmp_path) == []
    run_python(WISDOM_CODE, tmp_path)
    files = wisdom_files(tmp_path)
    assert len(files) == 1
    assert files[0].read_text().startswith("(fftw-3")
    # No temporary file is left beside it.
    assert [p.name for p in (tmp_path / "cache" / "tavi").iterdir()] == [files[0].name]


@pytest.mark.parametrize("damage", ["garbage", "truncated", "empty", "directory"])
def test_a_damaged_wisdom_file_never_fails_a_transform(tmp_path, damage):
    run_python(WISDOM_CODE, tmp_path)
    [path] = wisdom_files(tmp_path)
    text = path.read_bytes()
    path.unlink()
    if damage == "garbage":
        path.write_bytes(bytes(np.random.default_rng(3).integers(0, 256, 5000, dtype=np.uint8)))
    elif damage == "truncated":
        path.write_bytes(text[: len(text) // 2])
    elif damage == "empty":
        path.write_bytes(b"")
    else:
        path.mkdir()
    run_python(WISDOM_CODE, tmp_path)


def test_an_unwritable_cache_directory_never_fails_a_transform(tmp_path):
    (tmp_path / "cache").write_text("a file where the cache directory should be")
    run_python(WISDOM_CODE, tmp_path)
    # A relative cache directory is ignored for the one under the home directory.
    run_python(WISDOM_CODE, tmp_path, XDG_CACHE_HOME="relative")
    assert len(list((tmp_path / "home" / ".cache" / "tavi").glob("fftw-wisdom-*"))) == 1


def test_an_unknown_planner_is_reported_and_the_default_used(tmp_path):
    _, stderr = run_python(WISDOM_CODE, tmp_path, TAVI_FFTW_PLANNER="fastest")
    assert "TAVI_FFTW_PLANNER=fastest" in stderr and "measure" in stderr
    assert len(wisdom_files(tmp_path)) == 1


BACKGROUND_CODE = """
    import json, time, numpy as np, tavi
    x = np.sin(0.01 * np.arange(12288) ** 1.3)   # FFTs of 12288 points: measured in the background
    first = tavi.wsst(x, 1000.0, num_voices=8)[0]
    made = tavi._fft_plans_made()
    tavi._finish_fft_plans()
    measured = tavi._fft_plans_made() - made
    again = tavi.wsst(x, 1000.0, num_voices=8)[0]
    print(json.dumps({{"measured": measured,
                       "difference": float(np.max(np.abs(first - again)) / np.max(np.abs(first)))}}))
"""


def test_long_lengths_are_measured_in_the_background_and_kept_as_wisdom(tmp_path):
    runs = [json.loads(run_python(BACKGROUND_CODE.format(), tmp_path)[0]) for _ in range(2)]
    # The first run measures its long plans after its first call; they then
    # give the same transform to rounding.
    assert runs[0]["measured"] >= 1, runs
    assert runs[0]["difference"] <= 1e-13, runs
    # The second run finds them in the wisdom file and measures nothing.
    assert runs[1]["measured"] == 0 and runs[1]["difference"] == 0.0, runs
    assert len(wisdom_files(tmp_path)) == 1


# fsst times its frames' plan against a rival in the first calls of a process
# that measured the plan (the winner goes into the wisdom): the spectra still
# come from the one plan, call after call.
CONTEST_CODE = """
    import json, numpy as np, tavi
    x = np.random.default_rng(2).standard_normal(16384)   # more frames than one contest times
    window = tavi.windows.hann(256)
    same = {}
    for dtype in (np.complex128, np.complex64):
        first = tavi.fsst(x, 1000.0, window, dtype=dtype)[0]
        again = tavi.fsst(x, 1000.0, window, dtype=dtype)[0]
        same[np.dtype(dtype).name] = bool(np.array_equal(first, again))
    print(json.dumps(same))
"""


def test_fsst_keeps_its_frames_plan_within_a_process_while_a_rival_is_timed(tmp_path):
    for _ in range(2):  # fresh wisdom (the contest), then the wisdom's winner
        same = json.loads(run_python(CONTEST_CODE, tmp_path)[0])
        assert all(same.values()), same
