"""Releasing a chain of a million nested records.

``head = R(head, i)`` a million times makes each record hold the previous
one; dropping ``head`` then releases the whole chain.  A release that
recursed once per level would overflow the C stack, so each chain is built
and released in a child process: a crash there is reported, not suffered.
The time is that of dropping the last reference, with the collector off.

Run as ``python -m bench.release KIND LENGTH REPEATS CLOCK`` it is that child.
"""

from __future__ import annotations

import dataclasses
import gc
import json
import os
import signal
import statistics
import subprocess
import sys
from typing import Any, Callable

from . import available
from .harness import Figure, Settings, clock_name, time_once, use_clock
from .report import Section

PEERS = ["tuple", "dataclass", "__slots__", "msgspec"]
OURS = ["datastruct", "datastruct gc=True"]


def chain_link(kind: str) -> Callable[[Any, int], Any]:
    """A callable that makes one link of the chain: ``link(next, value)``."""
    if kind == "tuple":
        return lambda nxt, i: (nxt, i)
    if kind == "dataclass":
        @dataclasses.dataclass(slots=True)
        class DataLink:
            next: Any
            value: int
        return DataLink
    if kind == "__slots__":
        class SlotsLink:
            __slots__ = ("next", "value")

            def __init__(self, next, value):
                self.next = next
                self.value = value
        return SlotsLink
    if kind == "msgspec":
        import msgspec

        class StructLink(msgspec.Struct):
            next: Any
            value: int
        return StructLink
    if kind in ("datastruct", "datastruct gc=True"):
        from fennic import datastruct

        class FennicLink(datastruct, gc=kind.endswith("gc=True")):
            next: Any
            value: int
        return FennicLink
    raise ValueError(f"unknown kind {kind!r}")


def child(kind: str, length: int, repeats: int) -> None:
    link = chain_link(kind)
    gc.disable()
    samples = []
    for _ in range(repeats):
        holder = [None]
        for i in range(length):
            holder[0] = link(holder[0], i)
        samples.append(time_once(holder.clear) * 1e3)
    print(json.dumps(samples))


def _signal_name(code: int) -> str:
    try:
        return signal.Signals(-code).name
    except ValueError:
        return f"signal {-code}"


def measure(kind: str, length: int, repeats: int) -> Figure:
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        proc = subprocess.run(
            [sys.executable, "-m", "bench.release", kind, str(length), str(repeats),
             clock_name()],
            cwd=root, capture_output=True, text=True, timeout=600)
    except subprocess.TimeoutExpired:
        return Figure(error="did not finish within 10 minutes")
    if proc.returncode < 0:
        return Figure(error=f"crashed ({_signal_name(proc.returncode)})")
    if proc.returncode != 0:
        last = (proc.stderr.strip().splitlines() or ["exit status %d" % proc.returncode])[-1]
        return Figure(error=last[:100])
    samples = json.loads(proc.stdout)
    return Figure(statistics.median(samples), samples)


def run(settings: Settings) -> Section:
    length = settings.live_count
    sec = Section("release", f"Release of a chain of {length:,} nested records",
                  [], [])
    for kind in PEERS:
        if kind == "msgspec" and (why := available.optional("msgspec")[1]):
            sec.notes.append(available.left_out("msgspec", why))
            continue
        sec.peers.append(kind)
    found, why = available.fennic("datastruct")
    if found is None:
        sec.notes.append(available.left_out("fennic records", why))
    else:
        sec.fennic += OURS
    figures = {kind: measure(kind, length, settings.live_repeats) for kind in sec.columns}
    sec.add("release", "ms", figures)
    done = [k for k, f in figures.items() if f.error is None]
    if done:
        sec.notes.append("completed without error: " + ", ".join(done))
    return sec


if __name__ == "__main__":
    use_clock(sys.argv[4])
    child(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
