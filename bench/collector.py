"""What the cyclic collector costs when a program holds many records.

A full ``gc.collect()`` walks every object the collector tracks.  With a
million live records in a list, tracked records make each collection walk a
million objects; collector-free records leave only the list to walk.  The
records are the 3-field classes of the records section (default options).
"""

from __future__ import annotations

import gc
import statistics
from typing import Any, Callable

from . import available, records
from .harness import Figure, Settings, describe_error, time_once
from .report import Section


_HAVE_GC = 1 << 14  # Py_TPFLAGS_HAVE_GC


def _collect_times(repeats: int) -> list[float]:
    gc.collect()  # the first pass moves everything to the oldest generation
    return [time_once(gc.collect) * 1e3 for _ in range(repeats)]


def _build(make: Callable[[], Any], n: int) -> list[Any]:
    gc.disable()  # building is not measured; spare it the collections
    try:
        return [make() for _ in range(n)]
    finally:
        gc.enable()


def _figure(samples: list[float], sample: Any, tracked_new: bool) -> Figure:
    fig = Figure(statistics.median(samples), samples)
    if type(sample).__flags__ & _HAVE_GC and not gc.is_tracked(sample):
        fig.note = ("collector-aware type, but "
                    + ("the collector untracked these on its first pass"
                       if tracked_new else "created untracked")
                    + ": they hold only untracked values")
    return fig


def run(settings: Settings) -> Section:
    n = settings.live_count
    repeats = settings.live_repeats
    peers, ours, notes = records.make_impls(3)
    found, _ = available.fennic("datastruct")
    if found is not None:
        try:
            gc_cls = records.register(records.new_class(
                "FennicDatastructGC3", (found["datastruct"],), {"gc": True}, 3))
            ours.append(records.RecordImpl("datastruct gc=True", gc_cls, gc_cls))
        except Exception as exc:
            notes.append(available.left_out("fennic datastruct gc=True", describe_error(exc)))
    vec, why = available.fennic("slimvec")
    if vec is None:
        notes.append(available.left_out("records held in a slimvec", why))

    sec = Section("collector", f"Collector: gc.collect() with {n:,} live 3-field records",
                  [i.name for i in peers], [i.name for i in ours], notes=notes)
    floor = statistics.median(_collect_times(repeats))
    in_list: dict[str, Figure] = {}
    in_vec: dict[str, Figure] = {}
    for impl in peers + ours:
        try:
            objs = _build(records.make_instance_maker(impl, 3), n)
            first = objs[0]
            tracked_new = gc.is_tracked(first)
            in_list[impl.name] = _figure(_collect_times(repeats), first, tracked_new)
            if vec is not None:
                objs = vec["slimvec"](objs)
                in_vec[impl.name] = _figure(_collect_times(repeats), first, tracked_new)
            del objs, first
        except Exception as exc:
            in_list[impl.name] = Figure(error=describe_error(exc))
        gc.collect()
    sec.add("gc.collect(), records in a list", "ms", in_list)
    if vec is not None:
        sec.add("gc.collect(), records in a slimvec", "ms", in_vec)

    plain = _build(object, n)
    walk = statistics.median(_collect_times(repeats)) - floor
    del plain
    sec.notes.append(
        f"gc.collect() with no records alive takes {floor:.2f} ms (the interpreter's own "
        f"objects); walking a list of {n:,} plain object() instances (collector-free, "
        f"16 bytes each) adds {walk:.2f} ms: no list of as many records costs less.")
    return sec
