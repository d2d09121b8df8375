"""The type stubs: mypy --strict accepts a program using the public API and
catches misuse, and the stubs list the extension's functions with its
parameters."""

import ast
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import tavi

ROOT = Path(__file__).resolve().parents[2]
STUBS = ROOT / "python" / "tavi"
EXAMPLE = ROOT / "tests" / "typing" / "example.py"

# Lines that mypy must refuse, with the start of its message for each.
MISUSE = '''\
import numpy as np
import numpy.typing as npt
import tavi
import tavi.blocks
x = np.zeros(100)
w = tavi.windows.hann(16)
tavi.fsst(x, 1000.0, w, hop="2")
narrow: npt.NDArray[np.complex64] = tavi.fsst(x, 1000.0, w)[0]
tavi.fsst(x, 1000.0, w, 1e-6, (10.0, 20.0))
tavi.ifsst(x, w, (10.0, 20.0))
tavi.windows.hann(16.5)
tavi.blocks.extract(x, 1000.0, (1.0, 2.0), window=w).decode()
tavi.wsst_margin("20", 1000.0)
tavi.fsst(x, 1000.0, w, dtype=np.float64)
'''
MISUSE_ERRORS = {
    7: "Argument \"hop\" to \"fsst\"",
    8: "Incompatible types in assignment",
    9: "Too many positional arguments",
    10: "No overload variant",
    11: "Argument 1 to \"hann\"",
    12: "\"ndarray[",
    13: "Argument 1 to \"wsst_margin\"",
    14: "Value of type variable",
}


def test_mypy_strict_accepts_the_example_and_refuses_misuse(tmp_path):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed (it is pinned in requirements.txt)")
    misuse = tmp_path / "misuse.py"
    misuse.write_text(MISUSE)
    environment = dict(os.environ, MYPYPATH=str(ROOT / "python"))
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--hide-error-context",
         "--cache-dir", str(tmp_path / "cache"), str(EXAMPLE), misuse.name],
        capture_output=True, text=True, env=environment, cwd=tmp_path, timeout=600)
    errors = [line for line in run.stdout.splitlines() if ": error: " in line]
    assert run.returncode in (0, 1) and run.stderr == "", run.stderr
    assert not [line for line in errors if not line.startswith(f"{misuse.name}:")], run.stdout
    found = {}
    for line in errors:
        number = int(line.split(":")[1])
        found.setdefault(number, []).append(line.split(": error: ", 1)[1])
    assert sorted(found) == sorted(MISUSE_ERRORS), run.stdout
    for number, start in MISUSE_ERRORS.items():
        assert any(message.startswith(start) for message in found[number]), (number, found[number])


# ------------------------------------------------------------------ stubs against the extension


def split_parameters(text):
    """The pieces of a parameter list, split at the commas outside brackets and quotes."""
    pieces, depth, quote, piece = [], 0, None, ""
    for c in text:
        if quote:
            quote = None if c == quote else quote
        elif c in "'\"":
            quote = c
        elif c in "[({":
            depth += 1
        elif c in "])}":
            depth -= 1
        elif c == "," and depth == 0:
            pieces.append(piece.strip())
            piece = ""
            continue
        piece += c
    if piece.strip():
        pieces.append(piece.strip())
    return pieces


def runtime_signatures(function):
    """The distinct parameter lists, (name, kind, has a default) each, from the
    signature lines the binding library writes in docstrings."""
    name = function.__name__
    lines = [line for line in function.__doc__.splitlines()
             if re.match(rf"^(\d+\. )?{name}\(", line) and "*args, **kwargs" not in line]
    signatures = []
    for line in lines:
        inside = line[line.index("(") + 1:line.rindex(") ->")]
        parameters, keyword_only = [], False
        for piece in split_parameters(inside):
            if piece == "*":
                keyword_only = True
                continue
            parameters.append((piece.split(":")[0], "keyword" if keyword_only else "positional", " = " in piece))
        signatures.append(parameters)
    return {tuple(parameters) for parameters in signatures}


def stub_signatures(tree, name):
    signatures = []
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and node.name == name:
            a = node.args
            positional = a.posonlyargs + a.args
            defaults = [False] * (len(positional) - len(a.defaults)) + [True] * len(a.defaults)
            parameters = [(p.arg, "positional", d) for p, d in zip(positional, defaults)]
            parameters += [(p.arg, "keyword", d is not None) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
            signatures.append(parameters)
    return {tuple(parameters) for parameters in signatures}


WAVELET_FUNCTIONS = {"wsst", "iwsst", "wsst_margin", "iwsst_mode"}


@pytest.mark.parametrize("module, stub", [(tavi, "__init__.pyi"), (tavi.windows, "windows.pyi")])
def test_stubs_list_the_functions_of_the_extension_with_their_parameters(module, stub):
    tree = ast.parse((STUBS / stub).read_text())
    stubbed = {node.name for node in tree.body if isinstance(node, ast.FunctionDef)}
    functions = {name for name, value in vars(module).items()
                 if callable(value) and not isinstance(value, type) and not name.startswith("__")}
    if not hasattr(tavi, "wsst_margin"):
        # The wavelet options are stubbed as they are agreed; this build has
        # the wavelet transforms without them.
        stubbed -= WAVELET_FUNCTIONS
        functions -= WAVELET_FUNCTIONS
    assert functions == stubbed
    for name in sorted(functions):
        assert stub_signatures(tree, name) == runtime_signatures(getattr(module, name)), name
