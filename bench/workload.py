"""A workload: building many rows with the collector on, as programs do.

The timed operations of the records section run with the collector off, and
the collector section times ``gc.collect()`` alone; a program meets the
collector while it builds its data.  Here every implementation builds the
same two million three-field rows in a loop, ``P(i, "row", [i])`` (one field
a small list, as real rows carry), with the collector on, then runs one full
collection; the figures are the time to build (collections triggered on the
way included), the time of that collection, and the peak resident memory of
the process.

Each build runs in a child process of its own, so that the peak memory is
that build's and one implementation's garbage cannot slow another's
collections; the children of all implementations run in turn, round after
round, and each figure is the median over the rounds.

Run as ``python -m bench.workload NAME COUNT CLOCK`` it is that child.
"""

from __future__ import annotations

import gc
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from typing import Any

from . import records
from .harness import Figure, Settings, clock_name, describe_error, use_clock
from .report import Section

COUNT = 2_000_000
ROW = "i, s, [i]"  # the values of row i, by position


def _build_loop(impl: records.RecordImpl) -> Any:
    """``build(P, n)``: a list of n rows made as in the workload."""
    src = (
        "def build(P, n, s):\n"
        "    rows = []\n"
        "    append = rows.append\n"
        "    for i in range(n):\n"
        f"        append({impl.new.format(args=ROW)})\n"
        "    return rows\n"
    )
    scope: dict[str, Any] = {}
    exec(compile(src, f"<workload {impl.name}>", "exec"), scope)
    return scope["build"]


def impls() -> tuple[list[records.RecordImpl], list[records.RecordImpl], list[str]]:
    peers, ours, notes = records.make_impls(3)
    return peers, [i for i in ours if i.name == "datastruct"], notes


def _peak_kib() -> float:
    """This process's peak resident memory, in KiB.

    Linux keeps the getrusage maximum across exec, so a child started from a
    large parent would report the parent's size; the high-water mark in
    /proc/self/status belongs to the memory of this program alone.
    """
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return float(line.split()[1])  # "VmHWM:  123456 kB"
    except OSError:
        pass
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak / 1024 if sys.platform == "darwin" else peak  # bytes there, KiB elsewhere


def child(name: str, count: int) -> dict[str, float]:
    peers, ours, _ = impls()
    impl = next(i for i in peers + ours if i.name == name)
    build = _build_loop(impl)
    clock = time.thread_time if clock_name() == "cpu" else time.perf_counter
    gc.collect()
    gc.enable()
    t0 = clock()
    rows = build(impl.P, count, "row")
    t1 = clock()
    gc.collect()
    t2 = clock()
    peak_kib = _peak_kib()
    del rows
    return {"build": (t1 - t0) * 1e3, "collect": (t2 - t1) * 1e3, "peak": peak_kib / 1024}


def _run_child(name: str, count: int) -> dict[str, float] | str:
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        proc = subprocess.run(
            [sys.executable, "-m", "bench.workload", name, str(count), clock_name()],
            cwd=root, capture_output=True, text=True, timeout=600)
    except subprocess.TimeoutExpired:
        return "did not finish within 10 minutes"
    if proc.returncode != 0:
        last = (proc.stderr.strip().splitlines() or [f"exit status {proc.returncode}"])[-1]
        return last[:100]
    return json.loads(proc.stdout)


BUILD = "build, collector on"
COLLECT = "gc.collect() after building"
PEAK = "peak memory of the process"
ROWS = [("build", "ms", BUILD), ("collect", "ms", COLLECT), ("peak", "MiB", PEAK)]


def run(settings: Settings) -> Section:
    count = COUNT
    rounds = 1 if settings.quick else 3
    peers, ours, notes = impls()
    sec = Section("workload",
                  f"Workload: build {count:,} rows P(i, \"row\", [i]) with the collector on",
                  [i.name for i in peers], [i.name for i in ours], notes=notes)
    samples: dict[str, dict[str, list[float]]] = {}
    errors: dict[str, str] = {}
    for _ in range(rounds):
        for name in sec.columns:
            if name in errors:
                continue
            try:
                got = _run_child(name, count)
            except Exception as exc:
                got = describe_error(exc)
            if isinstance(got, str):
                errors[name] = got
                continue
            for key, value in got.items():
                samples.setdefault(name, {}).setdefault(key, []).append(value)
    for key, unit, label in ROWS:
        figures = {}
        for name in sec.columns:
            if name in errors:
                figures[name] = Figure(error=errors[name])
            elif name in samples:
                values = samples[name][key]
                figures[name] = Figure(statistics.median(values), values)
        sec.add(label, unit, figures)
    sec.notes.append("peak memory: the child process's maximum resident set size, "
                     "the interpreter and the imported peers included (the same for all)")
    return sec


if __name__ == "__main__":
    use_clock(sys.argv[3])
    print(json.dumps(child(sys.argv[1], int(sys.argv[2]))))
