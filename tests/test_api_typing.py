"""Type checking: the stubs, mypy over a typed example program, and the errors mypy must report."""

import ast
import importlib
import json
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
    nodes = list(ast.parse(path.read_text()).body)
    for node in nodes:
        if isinstance(node, ast.If):  # `if sys.version_info >= ...:` blocks
            nodes += node.body + node.orelse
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


# The type checkers read the programs as Python 3.13 code on every
# interpreter: from 3.13 on they give each record class a typed __replace__,
# against which the stubs check clone, update and make.
CHECKED_VERSION = "3.13"
MISTAKES = HERE / "typing_mistakes.py"
CHECKERS = ("mypy", "pyright")
NO_ASAN = pytest.mark.no_asan(reason="the type checkers are large programs with their own "
                                     "allocations; they check types, not the extensions")


def _checker_env():
    # PYRIGHT_PYTHON_IGNORE_WARNINGS: pyright's wrapper does not look for newer versions.
    env = dict(os.environ, MYPYPATH=str(PACKAGE.parent), PYRIGHT_PYTHON_IGNORE_WARNINGS="1")
    env.pop("LD_PRELOAD", None)
    return env


def _marked_lines(path):
    """{checker: lines marked `# error: CHECKER ...`} of a program."""
    marked = {checker: set() for checker in CHECKERS}
    for number, line in enumerate(path.read_text().splitlines(), 1):
        match = re.search(r"#\s*error:\s*([\w ]+)$", line)
        for checker in match.group(1).split() if match else ():
            marked[checker].add(number)
    return marked


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """One mypy run (with fennic's plugin) over both programs and the must-fail cases:
    {(file, line): [messages]}."""
    tmp = tmp_path_factory.mktemp("mypy")
    bad = tmp / "must_fail.py"
    lines, source = {}, PREAMBLE
    for code, message in MUST_FAIL:
        lines[source.count("\n") + 1 + code.count("\n")] = message
        source += code + "\n"
    bad.write_text(source)
    config = tmp / "mypy.ini"
    config.write_text("[mypy]\nplugins = fennic.mypy_plugin\n")
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(config),
         "--strict", "--no-error-summary", "--show-error-codes",
         "--no-color-output", "--python-version", CHECKED_VERSION,
         "--cache-dir", str(tmp / "cache"), str(EXAMPLE), str(MISTAKES), str(bad),
         str(PACKAGE / "mypy_plugin.py")],
        capture_output=True, text=True, env=_checker_env(), cwd=tmp)
    assert out.returncode in (0, 1), out.stderr + out.stdout
    errors = {}
    for match in re.finditer(r"^(.*?):(\d+): error: (.*)$", out.stdout, re.M):
        path, line, message = match.groups()
        errors.setdefault((pathlib.Path(path).name, int(line)), []).append(message)
    return errors, lines


@pytest.fixture(scope="module")
def pyright_errors(tmp_path_factory):
    """One pyright run over both programs: {(file, line): [messages]} of errors and warnings."""
    tmp = tmp_path_factory.mktemp("pyright")
    (tmp / "pyrightconfig.json").write_text(json.dumps({
        "pythonVersion": CHECKED_VERSION,
        "extraPaths": [str(PACKAGE.parent)],
        # The editable install keeps the built modules outside the source
        # folder whose stubs pyright reads.
        "reportMissingModuleSource": False,
    }))
    pyright = pathlib.Path(sys.executable).parent / "pyright"
    out = subprocess.run([str(pyright), "--outputjson", str(EXAMPLE), str(MISTAKES)],
                         capture_output=True, text=True, env=_checker_env(), cwd=tmp, timeout=600)
    report = json.loads(out.stdout)
    errors = {}
    for diagnostic in report["generalDiagnostics"]:
        if diagnostic["severity"] in ("error", "warning"):
            key = (pathlib.Path(diagnostic["file"]).name, diagnostic["range"]["start"]["line"] + 1)
            errors.setdefault(key, []).append(diagnostic["message"])
    return errors


@NO_ASAN
def test_mypy_accepts_the_typed_example(mypy_errors):
    errors, _ = mypy_errors
    assert {k: v for k, v in errors.items() if k[0] == EXAMPLE.name} == {}
    # Errors inside the stubs and the plugin show up under their own file names.
    assert {k: v for k, v in errors.items()
            if k[0].endswith(".pyi") or k[0] == "mypy_plugin.py"} == {}


@NO_ASAN
def test_mypy_reports_each_misuse_on_its_line(mypy_errors):
    errors, expected = mypy_errors
    reported = {line: msgs for (name, line), msgs in errors.items() if name == "must_fail.py"}
    assert set(reported) == set(expected), reported
    for line, message in expected.items():
        assert any(message in m for m in reported[line]), (line, reported[line])


# Before Python 3.13 checkers make no __replace__, and the stubs take any
# keyword; fennic's plugin checks the keywords for mypy.  (code, error or None)
PLUGIN_BEFORE_313 = [
    ("clone(Point(1), y=2)", None),
    ("update(Point(1), tags=[])", None),
    ("make(Point, x=1)", None),
    ("make(Point, [1], y=2)", None),
    ("clone(Point(1), z=2)", 'Unexpected keyword argument "z": record class "Point" has no such field'),
    ('clone(Point(1), y="2")', 'Argument "y" has incompatible type "str"; expected "int"'),
    ("update(Point(1), z=2)", 'Unexpected keyword argument "z"'),
    ('make(Point, x="1")', 'Argument "x" has incompatible type "str"; expected "int"'),
    ("update(Money(1), cents=2)", 'Record class "Money" is read-only: update() cannot assign'),
]


def _check_cases_with_plugin(tmp_path, preamble, cases, python_version):
    """Runs mypy with fennic's plugin over `preamble` then one line per case
    (code, part of the error it must report or None) and checks that exactly
    the cases with an error are reported, each with its error."""
    first = preamble.count("\n") + 1
    (tmp_path / "cases.py").write_text(preamble + "".join(code + "\n" for code, _ in cases))
    (tmp_path / "mypy.ini").write_text("[mypy]\nplugins = fennic.mypy_plugin\n")
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--strict",
         "--no-error-summary", "--python-version", python_version, "cases.py"],
        capture_output=True, text=True, env=_checker_env(), cwd=tmp_path)
    reported = {}
    for match in re.finditer(r"^cases.py:(\d+): error: (.*)$", out.stdout, re.M):
        reported.setdefault(int(match.group(1)) - first, []).append(match.group(2))
    expected = {n: error for n, (_, error) in enumerate(cases) if error}
    assert set(reported) == set(expected), out.stdout
    for n, error in expected.items():
        assert any(error in m for m in reported[n]), (cases[n], reported[n])


@NO_ASAN
def test_mypy_plugin_checks_keywords_before_python_3_13(tmp_path):
    source = PREAMBLE.replace("from fennic import", "from fennic import clone, make, update,")
    source += "class Money(datastruct, readonly=True):\n    cents: int\n\n"
    _check_cases_with_plugin(tmp_path, source, PLUGIN_BEFORE_313, "3.12")


# Classes whose options give element access and iteration, declared by class
# keywords alone: the plugin gives each the methods it has at run time.
PROTOCOL_CLASSES = """\
from fennic import datastruct, slotbase

class Seq(datastruct, sequence=True):
    a: int
    b: str = ""

class Frozen(datastruct, sequence=True, readonly=True):
    a: int

class Named(slotbase, mapping=True):
    a: int

class Walk(slotbase, iterable=True):
    a: int

class WalkOn(Walk):
    b: int = 0

"""
PLUGIN_PROTOCOLS = [
    ('print(Seq(1)[0], Seq(1)["b"], list(Seq(1)))', None),
    ("Seq(1)[0] = 2", None),
    ("del Seq(1)[1]", None),
    ("print(Frozen(1)[0], list(Frozen(1)))", None),
    ("Frozen(1)[0] = 3", 'Unsupported target for indexed assignment ("Frozen")'),
    ("del Frozen(1)[0]", '"Frozen" has no attribute "__delitem__"'),
    ('Named(1)["a"] = 2', None),
    ("Named(1)[0]", 'Invalid index type "int" for "Named"; expected type "str"'),
    ("list(Named(1))", 'No overload variant of "list" matches argument type "Named"'),
    ("print(list(WalkOn(1)))", None),
    ("WalkOn(1)[0]", 'Value of type "WalkOn" is not indexable'),
]


@NO_ASAN
def test_mypy_plugin_gives_classes_the_methods_their_options_give(tmp_path):
    _check_cases_with_plugin(tmp_path, PROTOCOL_CLASSES, PLUGIN_PROTOCOLS, CHECKED_VERSION)


@NO_ASAN
@pytest.mark.parametrize("checker", CHECKERS)
def test_checker_reports_exactly_the_marked_mistakes(checker, request):
    """Each marked line of the order program is reported, and no other line of
    either program: what a checker misses, and every false positive, fails."""
    errors = request.getfixturevalue(f"{checker}_errors")
    errors = errors[0] if checker == "mypy" else errors
    reported = {}
    for (name, line), messages in errors.items():
        if name in (EXAMPLE.name, MISTAKES.name):
            reported.setdefault(name, {})[line] = messages
    assert reported.get(EXAMPLE.name, {}) == {}
    mistakes = reported.get(MISTAKES.name, {})
    expected = _marked_lines(MISTAKES)[checker]
    assert {n: mistakes[n] for n in set(mistakes) - expected} == {}, "false positives"
    assert sorted(expected - set(mistakes)) == [], "missed mistakes"


def test_the_typed_example_runs():
    sys.path.insert(0, str(HERE))
    try:
        example = importlib.import_module("typing_example")
    finally:
        sys.path.remove(str(HERE))
    assert example.use_records() == (11, "leaf", 2.5)
    assert example.use_containers() == 21
