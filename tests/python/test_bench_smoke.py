"""The benchmark harness runs end to end on tiny sizes (no peers, no timing checks)."""

import json
import os
import subprocess
import sys

import pytest

BENCH = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "run.py")


@pytest.fixture(scope="module")
def quick_run(tmp_path_factory):
    raw = tmp_path_factory.mktemp("bench") / "raw.json"
    out = subprocess.run([sys.executable, BENCH, "--quick", "--no-peers", "--json", str(raw)],
                         capture_output=True, text=True, timeout=120)
    return out, json.loads(raw.read_text()) if raw.exists() else None


def test_quick_run_prints_a_table_of_ratios(quick_run):
    out, _ = quick_run
    assert out.returncode == 0, out.stderr
    text = out.stdout
    for needle in ("processor:", "load average", "| comparison | threads | ratio |",
                   "fsst: 1 thread / 2 threads", "wsst: 1 thread / 2 threads",
                   "tavi.fsst: memory added / result", "first call at a new length"):
        assert needle in text, needle
    assert "failed" not in text and "timed out" not in text


@pytest.mark.parametrize("threads", ["1", "2"])
@pytest.mark.parametrize("case", ["fsst", "wsst"])
def test_quick_run_measures_each_call(quick_run, threads, case):
    _, raw = quick_run
    m = raw[threads]["tavi/" + case + "/complex128"]
    assert len(m["runs"]) == 3
    assert all(t > 0 for t in m["runs"]) and m["first"] > 0
    assert m["result"] > 0 and m["added"] >= 0
    floor = raw[threads].get("floor")
    if floor is not None:  # built beside the module (with the tests) or in build/
        assert "skipped" not in floor, floor
        assert floor["threads"] == int(threads)
        assert floor[case]["median"] > 0
