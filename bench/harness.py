"""Timing and memory measurement shared by every section of the report.

Timing: each benchmark is a statement compiled into a function of its own,
with every name it uses passed in as a local variable, so that all
implementations pay the same (fast) name look-up.  The loop count is
calibrated until one sample lasts at least ``min_time``; then every
implementation of an operation is sampled ``repeats`` times, round robin
(A, B, C, A, B, C, ...), so that a burst of noise from other processes falls
on all of them alike instead of on whichever ran during the burst.  A figure
is the median of the samples; the spread is the interquartile range divided
by the median.

Time is the CPU time of the measuring thread (``time.thread_time``), not the
wall clock: on a machine shared with other work, the time a sample spends
descheduled would otherwise be charged to whichever implementation was
running.  ``use_clock("wall")`` switches to ``time.perf_counter``.

The cyclic collector is switched off while a sample runs (as ``timeit``
does): an operation is timed, not whichever collection it happens to
trigger.  What the collector costs is measured on its own (``collector``).

Memory: ``tracemalloc`` counts every byte requested from the allocators,
including the collector header in front of collector-tracked objects, so
bytes per instance are exact and do not depend on allocator rounding.
"""

from __future__ import annotations

import gc
import statistics
import time
import tracemalloc
from dataclasses import dataclass, field
from typing import Any, Callable


CLOCKS = {"cpu": time.thread_time, "wall": time.perf_counter}
_clock = {"name": "cpu", "func": time.thread_time}


def use_clock(name: str) -> None:
    _clock.update(name=name, func=CLOCKS[name])


def clock_name() -> str:
    return _clock["name"]


@dataclass(frozen=True)
class Settings:
    """How hard to measure; ``QUICK`` is for a first look in under a minute."""

    min_time: float  # seconds one timed sample lasts at least
    repeats: int  # timed samples per implementation and operation
    mem_count: int  # instances per memory measurement
    live_count: int  # live objects for the collector and release sections
    live_repeats: int  # timed samples in those sections
    quick: bool


FULL = Settings(min_time=0.02, repeats=11, mem_count=100_000,
                live_count=1_000_000, live_repeats=5, quick=False)
QUICK = Settings(min_time=0.003, repeats=5, mem_count=100_000,
                 live_count=1_000_000, live_repeats=3, quick=True)


@dataclass
class Figure:
    """One measured value: the median of ``samples`` (or an error text)."""

    value: float | None = None
    samples: list[float] = field(default_factory=list)
    error: str | None = None
    note: str | None = None

    @property
    def spread(self) -> float | None:
        """Interquartile range relative to the median (0.03 means 3 %)."""
        if len(self.samples) < 4 or not self.value:
            return None
        q = statistics.quantiles(self.samples, n=4)
        return (q[2] - q[0]) / self.value

    def as_json(self) -> dict[str, Any]:
        out: dict[str, Any] = {"value": self.value}
        if self.samples:
            out["samples"] = self.samples
            out["spread"] = self.spread
        if self.error:
            out["error"] = self.error
        if self.note:
            out["note"] = self.note
        return out


def describe_error(exc: BaseException) -> str:
    text = f"{type(exc).__name__}: {exc}"
    return text if len(text) <= 100 else text[:97] + "..."


# ---------------------------------------------------------------------------
# Timing

_TEMPLATE = """\
def _bench(_loops, {args}):
    _t0 = _clock()
    for _it in range(_loops):
{body}
    return _clock() - _t0
"""

# With ``prepare``, the prepared values are made and dropped in batches of at
# most ``_batch`` loops, and only the statements are timed.  A sample then
# holds a bounded amount of memory, so what it times is the operation, not
# the first touch of memory that grows with the calibrated loop count: made
# all at once, the lists a sample of "extend by 1,000 items" filled held a
# million items, and first touching their memory took 40 to 60 % of its time.
_PREPARED_TEMPLATE = """\
def _bench(_loops, {args}):
    _elapsed = 0
    while _loops > 0:
        _items = [{prepare} for _ in range(min(_loops, _batch))]
        _loops -= _batch
        _t0 = _clock()
        for _it in _items:
{body}
        _elapsed += _clock() - _t0
        _it = _items = None
    return _elapsed
"""

PREPARED_OPS = 32_768  # operations per batch of prepared values


@dataclass(frozen=True)
class Bench:
    """A statement to time.

    ``stmt`` may span lines and may refer to the names in the namespace it
    is compiled with, and to ``_it``: the value ``prepare`` returned for the
    current loop (``prepare`` runs outside the clock, once per loop, in
    batches of loops that together perform about ``PREPARED_OPS``
    operations; without it ``_it`` is just the loop counter).  ``per`` is the
    number of operations one execution of ``stmt`` performs; the figure is the
    time per operation.  Short statements are repeated ``unroll`` times per loop so
    that the loop itself weighs little.
    """

    stmt: str
    prepare: str | None = None
    per: int = 1
    unroll: int = 1


def compile_bench(bench: Bench, namespace: dict[str, Any]) -> Callable[[int], float]:
    names = sorted(namespace)
    indent = " " * (12 if bench.prepare else 8)
    body = "\n".join(
        indent + line for _ in range(bench.unroll) for line in bench.stmt.splitlines()
    )
    args = ", ".join(names) or "_unused=None"
    if bench.prepare:
        src = _PREPARED_TEMPLATE.format(args=args, prepare=bench.prepare, body=body)
    else:
        src = _TEMPLATE.format(args=args, body=body)
    scope: dict[str, Any] = {
        "_clock": _clock["func"],
        "_batch": max(1, PREPARED_OPS // (bench.per * bench.unroll)),
    }
    exec(compile(src, f"<bench {bench.stmt[:40]!r}>", "exec"), scope)
    func = scope["_bench"]
    values = [namespace[n] for n in names]
    return lambda loops: func(loops, *values)


class _Timed:
    """One implementation of one operation, calibrated and sampled."""

    def __init__(self, run: Callable[[int], float], ops_per_loop: int):
        self.run = run
        self.ops_per_loop = ops_per_loop
        self.loops = 1
        self.samples: list[float] = []

    def calibrate(self, min_time: float) -> None:
        # Doubling until a sample is long enough also warms up the
        # interpreter's specialised instructions before anything counts.
        while True:
            elapsed = self.run(self.loops)
            if elapsed >= min_time:
                return
            if elapsed <= 0:
                self.loops *= 10
            else:
                # Aim a little past min_time, at least doubling.
                factor = max(2.0, min(10.0, 1.2 * min_time / elapsed))
                self.loops = int(self.loops * factor) + 1

    def sample(self) -> None:
        elapsed = self.run(self.loops)
        self.samples.append(elapsed / (self.loops * self.ops_per_loop) * 1e9)


def time_group(candidates: dict[str, tuple[Bench, dict[str, Any]] | None],
               settings: Settings) -> dict[str, Figure]:
    """Time several implementations of one operation side by side.

    ``candidates`` maps an implementation name to its benchmark and
    namespace, or to None where the implementation has no such operation.
    Figures are nanoseconds per operation.
    """
    figures: dict[str, Figure] = {}
    timed: dict[str, _Timed] = {}
    was_enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        for name, cand in candidates.items():
            if cand is None:
                continue
            bench, namespace = cand
            try:
                t = _Timed(compile_bench(bench, namespace), bench.per * bench.unroll)
                t.calibrate(settings.min_time)
            except Exception as exc:  # a missing feature is a finding, not a crash
                figures[name] = Figure(error=describe_error(exc))
                continue
            timed[name] = t
        for _ in range(settings.repeats):
            for name, t in list(timed.items()):
                try:
                    t.sample()
                except Exception as exc:  # failed on a later run: no figure
                    figures[name] = Figure(error=describe_error(exc))
                    del timed[name]
    finally:
        if was_enabled:
            gc.enable()
    for name, t in timed.items():
        figures[name] = Figure(statistics.median(t.samples), t.samples)
    return figures


def time_once(func: Callable[[], Any]) -> float:
    """Seconds one call of ``func`` takes (for operations too long to loop)."""
    clock = _clock["func"]
    t0 = clock()
    func()
    return clock() - t0


# ---------------------------------------------------------------------------
# Memory

def traced_bytes(build: Callable[[], Any]) -> tuple[int, Any]:
    """Bytes allocated by ``build()`` and still held by what it returned.

    The result is returned too, so that it stays alive until the count is
    taken; the caller releases it.
    """
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        result = build()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    return after - before, result


DRAIN = 4096  # more than any free list of the interpreter or of fennic holds


def bytes_per_instance(make: Callable[[], Any], count: int) -> float:
    """Average bytes of ``count`` objects made by ``make()``.

    The list that holds them is sized before counting starts, so only the
    objects themselves are counted.
    """
    # Hold a few thousand first: a type's free list (tuples and lists keep
    # one, fennic's records and list nodes too) would otherwise serve some
    # instances without an allocation.
    drain = [make() for _ in range(DRAIN)]
    holder: list[Any] = [None] * count

    def build() -> None:
        for i in range(count):
            holder[i] = make()

    def baseline() -> None:  # the same loop storing nothing new
        for i in range(count):
            holder[i] = None

    loop, _ = traced_bytes(baseline)
    size, _ = traced_bytes(build)
    holder.clear()
    drain.clear()
    return (size - loop) / count
