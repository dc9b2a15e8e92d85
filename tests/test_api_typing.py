"""Type checking: the stubs, mypy over a typed example program, and the errors mypy must report."""

import ast
import importlib
import os
import pathlib
import re
import subprocess
import sys

import pytest

import fennic

HERE = pathlib.Path(__file__).parent
PACKAGE = pathlib.Path(fennic.__file__).parent
EXAMPLE = HERE / "typing_example.py"

# Code mypy must refuse, one case per line after a shared preamble, with a
# part of the error it must report on that line.
PREAMBLE = """\
from fennic import Factory, datastruct, make_class, slimrow, slimvec

class Point(datastruct):
    x: int
    y: int = 0
    tags: list[str] = Factory(list)

"""
MUST_FAIL = [
    ('Point("one")', 'Argument 1 to "Point" has incompatible type "str"; expected "int"'),
    ("Point(1, y=2.5)", 'Argument "y" to "Point" has incompatible type "float"'),
    ("Point(1, z=2)", 'Unexpected keyword argument "z"'),
    ("Point(1, 2, [], 4)", 'Too many arguments for "Point"'),
    ('Point(1).x.upper()', '"int" has no attribute "upper"'),
    ("class Bad(datastruct):\n    tags: list[str] = Factory(dict)",
     'Argument 1 to "Factory" has incompatible type'),
    ("slimvec(1)", 'Argument 1 to "slimvec" has incompatible type "int"'),
    ("slimrow(1).append(2)", '"slimrow[int]" has no attribute "append"'),
    ("slimvec([1]).pop().upper()", '"int" has no attribute "upper"'),
    ("slimvec([1]).insert(0, 'a')", 'Argument 2 to "insert" of "slimvec" has incompatible type "str"'),
    ('make_class("P", "a", defaults=1)', 'Argument "defaults" to "make_class"'),
]


def _runtime_public_names(module):
    return {name for name in vars(module)
            if not name.startswith("_") and not name.startswith("__pyx_")}


def _stub_names(path):
    """Top-level names a stub defines (classes, functions, assignments, re-exports)."""
    names = set()
    for node in ast.parse(path.read_text()).body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.ImportFrom):
            names.update(a.asname for a in node.names if a.asname == a.name)
    return names


@pytest.mark.parametrize("module, stub", [
    ("fennic", "__init__.pyi"),
    ("fennic._slotbase", "_slotbase.pyi"),
    ("fennic._slimvec", "_slimvec.pyi"),
    ("fennic._slimrow", "_slimrow.pyi"),
    ("fennic.slimrow", "slimrow.pyi"),
    ("fennic._chainseq", "_chainseq.pyi"),
])
def test_stubs_describe_every_public_name(module, stub):
    runtime = importlib.import_module(module)
    public = set(getattr(runtime, "__all__", None) or _runtime_public_names(runtime))
    assert public <= _stub_names(PACKAGE / stub)


def test_package_is_marked_typed():
    assert (PACKAGE / "py.typed").is_file()


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """One mypy run over the example and the must-fail cases: {(file, line): [messages]}."""
    tmp = tmp_path_factory.mktemp("mypy")
    bad = tmp / "must_fail.py"
    lines, source = {}, PREAMBLE
    for code, message in MUST_FAIL:
        lines[source.count("\n") + 1 + code.count("\n")] = message
        source += code + "\n"
    bad.write_text(source)
    env = dict(os.environ, MYPYPATH=str(PACKAGE.parent))
    env.pop("LD_PRELOAD", None)
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
         "--no-color-output", "--cache-dir", str(tmp / "cache"), str(EXAMPLE), str(bad)],
        capture_output=True, text=True, env=env, cwd=tmp)
    assert out.returncode in (0, 1), out.stderr + out.stdout
    errors = {}
    for match in re.finditer(r"^(.*?):(\d+): error: (.*)$", out.stdout, re.M):
        path, line, message = match.groups()
        errors.setdefault((pathlib.Path(path).name, int(line)), []).append(message)
    return errors, lines


@pytest.mark.no_asan(reason="mypy is a large compiled program with its own allocations; "
                            "it checks types, not the extensions")
def test_mypy_accepts_the_typed_example(mypy_errors):
    errors, _ = mypy_errors
    assert {k: v for k, v in errors.items() if k[0] == EXAMPLE.name} == {}
    # Errors inside the stubs would show up under their own file names.
    assert {k: v for k, v in errors.items() if k[0].endswith(".pyi")} == {}


@pytest.mark.no_asan(reason="mypy is a large compiled program with its own allocations; "
                            "it checks types, not the extensions")
def test_mypy_reports_each_misuse_on_its_line(mypy_errors):
    errors, expected = mypy_errors
    reported = {line: msgs for (name, line), msgs in errors.items() if name == "must_fail.py"}
    assert set(reported) == set(expected), reported
    for line, message in expected.items():
        assert any(message in m for m in reported[line]), (line, reported[line])


def test_the_typed_example_runs():
    sys.path.insert(0, str(HERE))
    try:
        example = importlib.import_module("typing_example")
    finally:
        sys.path.remove(str(HERE))
    assert example.use_records() == (11, "leaf", 2.5)
    assert example.use_containers() == 21
