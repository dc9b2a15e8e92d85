"""fennic's collector-free list and tuple types against ``list`` and ``tuple``.

``slimvec`` is measured against ``list``; ``slimrow`` and ``mutabletuple``
against ``tuple``.  Bulk operations work on 1,000 items and are reported per
item; the others work on a 3-item container, the size of a typical row.

Indexing and iterating exact lists and tuples is specialised inside the
interpreter, which no other type can match; so the rows that a minimal
extension type can perform also show the floor type ``floorrow`` (a fixed
array of references with the barest slots, built from ``bench/floor/`` for
the benchmark only): the "/floor" column is fennic's ratio to that floor.
"""

from __future__ import annotations

import pickle
import random
from typing import Any, Callable

from . import available
from .harness import (Bench, Figure, Settings, bytes_per_instance, describe_error,
                      time_group, traced_bytes)
from .report import Section

SIZE = 1_000
FLOOR = "floor"
Impl = tuple[str, dict[str, Any]]  # name, namespace its statements run in
Op = Callable[[str, dict[str, Any]], Bench | None]


def filled(make_empty: Callable[[], Any], items: Any) -> Any:
    """A container made empty, then given ``items`` one ``append`` at a time."""
    c = make_empty()
    for x in items:
        c.append(x)
    return c


def base_namespace(cls: type) -> dict[str, Any]:
    shuffled = list(range(SIZE))
    random.Random(19).shuffle(shuffled)
    return {"C": cls, "src": list(range(SIZE)), "shuffled": shuffled, "a0": 0, "a1": 1, "a2": 2,
            "dumps": pickle.dumps, "loads": pickle.loads}


def floor_type(sec: Section) -> type | None:
    """The floor row type, or None with a note saying why it is left out."""
    try:
        from .floor import load
        return load("floorrow").floorrow
    except Exception as exc:
        sec.notes.append(available.left_out("the floor type", describe_error(exc)))
        return None


def add_timed_rows(sec: Section, impls: list[Impl], ops: list[tuple[str, Op]],
                   settings: Settings) -> None:
    for label, op in ops:
        sec.add(label, "ns", time_group(
            {name: (None if (b := op(name, ns)) is None else (b, ns)) for name, ns in impls},
            settings))


def add_memory_row(sec: Section, label: str, impls: list[Impl],
                   measure: Callable[[str, dict[str, Any]], float]) -> None:
    figures = {}
    for name, ns in impls:
        try:
            figures[name] = Figure(measure(name, ns))
        except Exception as exc:
            figures[name] = Figure(error=describe_error(exc))
    sec.add(label, "B", figures)


def run_slimvec(settings: Settings) -> Section:
    # E makes an empty container (slimvec_fromargs(), which older builds also have).
    impls: list[Impl] = [("list", {**base_namespace(list), "E": list})]
    sec = Section("slimvec", "slimvec vs list", ["list"], [])
    found, why = available.fennic("slimvec", "slimvec_fromargs")
    if found is None:
        sec.notes.append(available.left_out("fennic slimvec", why))
    else:
        impls.append(("slimvec", {**base_namespace(found["slimvec"]),
                                  "F": found["slimvec_fromargs"], "E": found["slimvec_fromargs"]}))
        sec.fennic.append("slimvec")
    for _, ns in impls:
        ns["v"] = ns["C"](ns["src"])
    # A list cannot be hashed; tuple is the nearest peer for that one row.
    sec.peers.append("tuple")
    timed = [*impls, ("tuple", {"v": tuple(range(SIZE))})]
    floor = floor_type(sec)
    if floor is not None:
        sec.floor = FLOOR
        timed.append((FLOOR, {**base_namespace(floor), "v": floor(*range(SIZE))}))

    def only(*names: str) -> Callable[[Op], Op]:
        return lambda op: lambda n, ns: op(n, ns) if n in names else None

    lists = only("list", "slimvec")
    everyone = only("list", "slimvec", FLOOR)
    ops: list[tuple[str, Op]] = [
        ("create from 3 arguments", everyone(
            lambda n, ns: Bench("[a0, a1, a2]" if n == "list" else
                                "C(a0, a1, a2)" if n == FLOOR else "F(a0, a1, a2)", unroll=10))),
        (f"create from a {SIZE:,}-item list, per item",
         lists(lambda n, ns: Bench("C(src)", per=SIZE))),
        ("append, per item",
         lists(lambda n, ns: Bench("for x in src:\n    _it.append(x)", prepare="E()", per=SIZE))),
        (f"extend by {SIZE:,} items, per item",
         lists(lambda n, ns: Bench("_it.extend(src)", prepare="E()", per=SIZE))),
        ("index v[500]", everyone(lambda n, ns: Bench("v[500]", unroll=20))),
        ("iterate, per item", everyone(lambda n, ns: Bench("for x in v:\n    pass", per=SIZE))),
        ("pickle dumps+loads, per item", lists(lambda n, ns: Bench("loads(dumps(v))", per=SIZE))),
        (f"hash of {SIZE:,} items, per item",
         only("tuple", "slimvec", FLOOR)(lambda n, ns: Bench("hash(v)", per=SIZE))),
        # The list methods slimvec adds, against list's own.
        ("pop(), per item",
         lists(lambda n, ns: Bench("for x in src:\n    _it.pop()", prepare="C(src)", per=SIZE))),
        ("insert(0, x), per item",
         lists(lambda n, ns: Bench("for x in v:\n    _it.insert(0, x)", prepare="E()", per=SIZE))),
        (f"sort {SIZE:,} shuffled ints, per item",
         lists(lambda n, ns: Bench("_it.sort()", prepare="C(shuffled)", per=SIZE))),
        (f"index(x) of the last of {SIZE:,} items, per item",
         lists(lambda n, ns: Bench(f"v.index({SIZE - 1})", per=SIZE))),
        (f"count(x) in {SIZE:,} items, per item",
         lists(lambda n, ns: Bench("v.count(500)", per=SIZE))),
        (f"del v[::2] of {SIZE:,} items, per item",
         lists(lambda n, ns: Bench("del _it[::2]", prepare="C(src)", per=SIZE))),
        (f"del v[100:900] of {SIZE:,} items, per item",
         lists(lambda n, ns: Bench("del _it[100:900]", prepare="C(src)", per=SIZE))),
    ]
    add_timed_rows(sec, timed, ops, settings)

    count = settings.mem_count
    add_memory_row(sec, "bytes per empty container", impls,
                   lambda n, ns: bytes_per_instance(ns["E"], count))

    values = list(range(count))
    add_memory_row(sec, f"bytes per item ({count:,} appended)", impls,
                   lambda n, ns: traced_bytes(lambda: filled(ns["E"], values))[0] / count)
    return sec


def run_slimrow(settings: Settings) -> Section:
    impls: list[Impl] = [("tuple", base_namespace(tuple))]
    sec = Section("slimrow", "slimrow and mutabletuple vs tuple", ["tuple"], [])
    found, why = available.fennic("slimrow", "mutabletuple")
    if found is None:
        sec.notes.append(available.left_out("fennic slimrow and mutabletuple", why))
    else:
        for name in ("slimrow", "mutabletuple"):
            impls.append((name, base_namespace(found[name])))
            sec.fennic.append(name)
    timed = list(impls)
    floor = floor_type(sec)
    if floor is not None:
        sec.floor = FLOOR
        timed.append((FLOOR, base_namespace(floor)))
    for name, ns in timed:
        make = tuple if name == "tuple" else (lambda items, C=ns["C"]: C(*items))
        ns["v"] = make(ns["src"])
        ns["t"], ns["t2"] = make([0, 1, 2]), make([0, 1, 2])

    def per_name(tuple_stmt: str, ours: str, **kw: Any) -> Op:
        return lambda n, ns: Bench(tuple_stmt if n == "tuple" else ours, **kw)

    ops: list[tuple[str, Op]] = [
        ("create from 3 arguments", per_name("(a0, a1, a2)", "C(a0, a1, a2)", unroll=10)),
        # The same call shape for all: the list is unpacked into a tuple
        # first, then the row copies it.
        (f"create from a {SIZE:,}-item list, per item",
         per_name("(*src,)", "C(*src)", per=SIZE)),
        ("index t[1]", per_name("t[1]", "t[1]", unroll=20)),
        ("write t[1] = x",
         lambda n, ns: Bench("t[1] = a1", unroll=20) if n == "mutabletuple" else None),
        ("index(x) of the last of 3 items",
         lambda n, ns: None if n == FLOOR else Bench("t.index(a2)", unroll=10)),
        (f"iterate {SIZE:,} items, per item", per_name("for x in v:\n    pass",
                                                      "for x in v:\n    pass", per=SIZE)),
        ("hash (3 items)",
         lambda n, ns: None if n == "mutabletuple" else Bench("hash(t)", unroll=10)),
        ("== (3 items)", per_name("t == t2", "t == t2", unroll=10)),
        ("pickle dumps+loads (3 items)",
         lambda n, ns: None if n == FLOOR else Bench("loads(dumps(t))")),
    ]
    add_timed_rows(sec, timed, ops, settings)

    count = settings.mem_count

    def maker(n: str, ns: dict[str, Any]) -> Callable[[list], Any]:
        return tuple if n == "tuple" else (lambda items: ns["C"](*items))

    three = [0, 1, 2]
    add_memory_row(sec, "bytes per 3-item container", impls,
                   lambda n, ns: bytes_per_instance(lambda: maker(n, ns)(three), count))
    big = list(range(count))
    add_memory_row(sec, f"bytes per item ({count:,}-item container)", impls,
                   lambda n, ns: traced_bytes(lambda: maker(n, ns)(big))[0] / count)
    return sec
