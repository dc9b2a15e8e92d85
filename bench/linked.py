"""fennic's linked lists against ``collections.deque`` and llist's lists.

Per-item figures come from runs over 1,000 items; each run gets a fresh
container, made outside the clock (see harness.py).  Two rows time a
million items: growing one new container to that size by append, and
dropping its last reference.  The floor type
``floorchain`` (``bench/floor/``) is the barest list with one node object per
item: fennic's lists are measured against it as well as against the peers.
"""

from __future__ import annotations

import collections
import gc
import statistics
from typing import Any

from . import available
from .containers import SIZE, Impl, Op, add_memory_row, add_timed_rows, filled
from .harness import DRAIN, Bench, Figure, Settings, describe_error, time_once, traced_bytes
from .report import Section

# The method that removes the first item: popleft, which returns its value,
# or for a chainseq without it (earlier versions) pop, which returns its node.
POP_FRONT = ("popleft", "pop")
# Row labels the goals refer to.
APPEND, POP, EXTEND, ITERATE = ("append, per item", "pop front, per item",
                                f"extend by {SIZE:,} items, per item", "iterate, per item")
LINKED_OPS = [APPEND, POP, EXTEND, ITERATE]
LINKED_BYTES = "bytes per item"


def run(settings: Settings) -> Section:
    types: list[tuple[str, type]] = [("deque", collections.deque)]
    sec = Section("linked", "chainseq and dchainseq vs deque and llist", ["deque"], [])
    llist, why = available.optional("llist")
    if llist is not None:
        types += [("llist.sllist", llist.sllist), ("llist.dllist", llist.dllist)]
        sec.peers += ["llist.sllist", "llist.dllist"]
    else:
        sec.notes.append(available.left_out("llist", why))
    found, why = available.fennic("chainseq", "dchainseq")
    if found is None:
        sec.notes.append(available.left_out("fennic chainseq and dchainseq", why))
    else:
        types += [(name, found[name]) for name in ("chainseq", "dchainseq")]
        sec.fennic += ["chainseq", "dchainseq"]
    try:
        from . import floor
        types.append(("floor", floor.load("floorchain").floorchain))
        sec.floor = "floor"
    except Exception as exc:
        sec.notes.append(available.left_out("the floor type", describe_error(exc)))
    sec.notes.append("deque keeps its items in blocks of 64, not one node per item; "
                     "llist's lists are the node-per-item peers.")
    sec.notes.append("the floor's nodes are singly linked, 32 bytes like chainseq's; a "
                     "dchainseq node needs a third link, 40 bytes, which the interpreter's "
                     "allocator rounds up to 48 on 64-bit builds: its rows touch 1.5x the "
                     "memory of the floor's.")

    impls: list[Impl] = []
    for name, cls in types:
        src = list(range(SIZE))
        impls.append((name, {"C": cls, "src": src, "filled": filled, "v": filled(cls, src)}))

    def method(meths: str | tuple[str, ...], stmt: str, **kw: Any) -> Op:
        # The first of the methods the type has; None where it has none.
        def op(n: str, ns: dict[str, Any]) -> Bench | None:
            names = (meths,) if isinstance(meths, str) else meths
            meth = next((m for m in names if hasattr(ns["C"], m)), None)
            if n == "dchainseq" and meth == "pop":
                return None  # from the end
            return Bench(stmt.format(meth=meth), **kw) if meth else None
        return op

    ops: list[tuple[str, Op]] = [
        (APPEND, method("append", "for x in src:\n    _it.append(x)", prepare="C()", per=SIZE)),
        (POP, method(POP_FRONT, "for x in src:\n    _it.{meth}()", prepare="filled(C, src)",
                     per=SIZE)),
        (EXTEND, method("extend", "_it.extend(src)", prepare="C()", per=SIZE)),
        (ITERATE, lambda n, ns: Bench("for x in v:\n    pass", per=SIZE)),
    ]
    add_timed_rows(sec, impls, ops, settings)

    count = settings.mem_count
    values = list(range(count))
    sec.notes.append(f"bytes per item: {count:,} items appended, the container included.")

    def bytes_per_item(n: str, ns: dict[str, Any]) -> float:
        # Hold a few thousand items first: fennic keeps the memory of released
        # nodes, which would otherwise serve some of the counted ones.
        drain = filled(ns["C"], range(DRAIN))
        size = traced_bytes(lambda: filled(ns["C"], values))[0] / count
        del drain
        return size

    add_memory_row(sec, LINKED_BYTES, impls, bytes_per_item)

    # One list grown to `live` items by append, then released.  Unlike the
    # per-item rows, growing it takes memory the process never had: its
    # first touch is part of the figure, as in a program that builds a large
    # list, and grows with the size of a node.
    live = settings.live_count
    grown: dict[str, Figure] = {}
    released: dict[str, Figure] = {}
    values = list(range(live))
    for name, cls in types:
        try:
            grow, release = [], []
            for _ in range(settings.live_repeats):
                gc.disable()  # spare the filling the collections of other objects
                try:
                    holder: list[Any] = []
                    grow.append(time_once(lambda: holder.append(filled(cls, values))) * 1e3)
                    release.append(time_once(holder.clear) * 1e3)
                finally:
                    gc.enable()
            grown[name] = Figure(statistics.median(grow), grow)
            released[name] = Figure(statistics.median(release), release)
        except Exception as exc:
            grown[name] = released[name] = Figure(error=describe_error(exc))
        gc.collect()
    sec.add(f"grow a new list to {live:,} items by append", "ms", grown)
    sec.add(f"release of {live:,} items", "ms", released)
    return sec
