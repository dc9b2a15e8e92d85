"""Floor types: minimal extension types the report measures fennic against.

A fennic type pays for what it offers (mutability, re-entrancy guards,
defaults, pickling); a floor type offers only the barest slots of the same
shape, so its column shows how close to the floor of a non-built-in type a
fennic operation comes.  Floor types are built for the benchmark only and
never shipped in the wheel.

Every source file ``NAME.c`` or ``NAME.cpp`` in this folder is one extension
module ``NAME`` (its init function is ``PyInit_NAME``), compiled on demand
with the running interpreter's headers into ``build/`` beside it and loaded
from there: ``load("floorrow")``.  A module is rebuilt when its source, or
any header in this folder, is newer than the built file.  ``python -m
bench.floor`` builds them all.  No network and no build tool beyond the C++
compiler are needed.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import os
import shlex
import subprocess
import sys
import sysconfig
import tempfile
from types import ModuleType

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "build")
SUFFIXES = (".c", ".cpp")

_WARNINGS = ["-Wall", "-Wextra", "-Wno-missing-field-initializers"]
_FLAGS = {
    ".c": ["-std=c11"],
    ".cpp": ["-std=c++20", "-fno-exceptions", "-fno-rtti"],
}


class FloorBuildError(RuntimeError):
    """A floor module failed to compile; the message carries the compiler's output."""


def sources() -> dict[str, str]:
    """Module name -> source path, for every source file in this folder."""
    out = {}
    for entry in sorted(os.listdir(HERE)):
        stem, ext = os.path.splitext(entry)
        if ext in SUFFIXES:
            if stem in out:
                raise FloorBuildError(f"two sources for the floor module {stem!r}")
            out[stem] = os.path.join(HERE, entry)
    return out


def target(name: str) -> str:
    """Where the module ``name`` is built for the running interpreter."""
    return os.path.join(BUILD, name + importlib.machinery.EXTENSION_SUFFIXES[0])


def _compiler(ext: str) -> list[str]:
    var, fallback = ("CXX", "c++") if ext == ".cpp" else ("CC", "cc")
    cmd = os.environ.get(var) or sysconfig.get_config_var(var) or fallback
    return shlex.split(cmd)


def _stale(source: str, built: str) -> bool:
    if not os.path.exists(built):
        return True
    newest = max(os.path.getmtime(source), os.path.getmtime(__file__))  # the flags live here
    for entry in os.listdir(HERE):
        if entry.endswith((".h", ".hpp")):
            newest = max(newest, os.path.getmtime(os.path.join(HERE, entry)))
    return newest > os.path.getmtime(built)


def build(name: str, force: bool = False) -> str:
    """Compile the module ``name`` if needed; return the built file's path."""
    srcs = sources()
    if name not in srcs:
        raise FloorBuildError(f"no floor module {name!r} (sources: {', '.join(srcs)})")
    source, built = srcs[name], target(name)
    if not force and not _stale(source, built):
        return built
    os.makedirs(BUILD, exist_ok=True)
    ext = os.path.splitext(source)[1]
    includes = {sysconfig.get_path("include"), sysconfig.get_path("platinclude")}
    # Built under a temporary name and moved into place, so that two runs
    # building at once never load a half-written file.
    fd, tmp = tempfile.mkstemp(prefix=name + ".", suffix=".tmp", dir=BUILD)
    os.close(fd)
    # NDEBUG as fennic's own release build: a floor running the interpreter
    # headers' assertions would flatter whatever is measured against it.
    cmd = [*_compiler(ext), *_FLAGS[ext], *_WARNINGS, "-O2", "-DNDEBUG", "-fPIC", "-shared",
           "-fvisibility=hidden", *(f"-I{d}" for d in sorted(includes)),
           source, "-o", tmp]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True)
    except OSError as exc:
        os.unlink(tmp)
        raise FloorBuildError(f"cannot run the compiler {cmd[0]!r}: {exc}") from None
    if proc.returncode != 0:
        os.unlink(tmp)
        raise FloorBuildError(f"{name}: compilation failed\n{shlex.join(cmd)}\n{proc.stderr}")
    os.replace(tmp, built)
    return built


def load(name: str) -> ModuleType:
    """The floor module ``name``, built first if needed."""
    key = f"bench.floor.{name}"
    if key in sys.modules:
        return sys.modules[key]
    path = build(name)
    # The module's init function is PyInit_<name>: the loader derives it from
    # the last part of the spec's name.
    spec = importlib.util.spec_from_file_location(key, path)
    if spec is None or spec.loader is None:
        raise FloorBuildError(f"cannot load {path}")
    module = importlib.util.module_from_spec(spec)
    sys.modules[key] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        del sys.modules[key]
        raise
    return module


def build_all(force: bool = False) -> dict[str, str]:
    return {name: build(name, force) for name in sources()}
