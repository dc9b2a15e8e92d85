"""What the cyclic collector costs when a program holds many records.

A full ``gc.collect()`` walks every object the collector tracks.  With a
million live records in a list, tracked records make each collection walk a
million objects; collector-free records leave only the list to walk.  The
records are the 3-field classes of the records section (default options).
"""

from __future__ import annotations

import gc
import statistics

from . import available, records
from .harness import Figure, Settings, describe_error, time_once
from .report import Section


_HAVE_GC = 1 << 14  # Py_TPFLAGS_HAVE_GC


def _collect_times(objs: list, repeats: int) -> list[float]:
    gc.collect()  # the first pass moves everything to the oldest generation
    return [time_once(gc.collect) * 1e3 for _ in range(repeats)]


def run(settings: Settings) -> Section:
    n = settings.live_count
    peers, ours, notes = records.make_impls(3)
    found, _ = available.fennic("datastruct")
    if found is not None:
        try:
            gc_cls = records._register(records._new_class(
                "FennicDatastructGC3", (found["datastruct"],), {"gc": True}, 3))
            ours.append(records.RecordImpl("datastruct gc=True", gc_cls, gc_cls))
        except Exception as exc:
            notes.append(available.left_out("fennic datastruct gc=True", describe_error(exc)))

    sec = Section("collector", f"Collector: gc.collect() with {n:,} live 3-field records",
                  [i.name for i in peers], [i.name for i in ours], notes=notes)
    base = _collect_times([], settings.live_repeats)
    sec.notes.append(f"gc.collect() with no records alive takes {statistics.median(base):.2f} ms "
                     "(the interpreter's own objects): the floor of every figure.")

    figures: dict[str, Figure] = {}
    for impl in peers + ours:
        try:
            make = records.make_instance_maker(impl, 3)
            gc.disable()
            try:
                objs = [make() for _ in range(n)]
            finally:
                gc.enable()
            tracked_new = gc.is_tracked(objs[0])
            samples = _collect_times(objs, settings.live_repeats)
            fig = Figure(statistics.median(samples), samples)
            if type(objs[0]).__flags__ & _HAVE_GC and not gc.is_tracked(objs[0]):
                fig.note = ("collector-aware type, but "
                            + ("the collector untracked these on its first pass"
                               if tracked_new else "created untracked")
                            + ": they hold only untracked values")
            figures[impl.name] = fig
            del objs
        except Exception as exc:
            figures[impl.name] = Figure(error=describe_error(exc))
        gc.collect()
    sec.add("gc.collect()", "ms", figures)
    return sec
