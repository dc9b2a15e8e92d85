"""fennic's performance goals, checked against the figures of one run.

A missed goal is reported with the margin it was missed by: that is a
finding for the report, not an error.
"""

from __future__ import annotations

from typing import Any, Callable

from .linked import LINKED_BYTES, LINKED_OPS
from .report import Section
from .workload import BUILD, PEAK


def _value(sections: dict[str, Section], key: str, row: str, impl: str) -> float | None:
    sec = sections.get(key)
    r = sec.row(row) if sec else None
    return r.value(impl) if r else None


def check(section_list: list[Section]) -> list[dict[str, Any]]:
    secs = {s.key: s for s in section_list}
    out: list[dict[str, Any]] = []

    def goal(text: str, measured: float | None, met: Callable[[float], bool],
             shown: Callable[[float], str]) -> None:
        entry: dict[str, Any] = {"goal": text, "measured": measured, "met": None}
        if measured is not None:
            entry.update(met=met(measured), shown=shown(measured))
        out.append(entry)

    def ratio(key: str, row: str, mine: str, theirs: str) -> float | None:
        a, b = _value(secs, key, row, mine), _value(secs, key, row, theirs)
        return a / b if a is not None and b else None

    def at_most(text: str, r: float | None, limit: float) -> None:
        goal(text, r, lambda v: v <= limit, lambda v: f"{v:.2f}x (goal <= {limit:.2f}x)")

    def at_least(text: str, r: float | None, limit: float) -> None:
        goal(text, r, lambda v: v >= limit, lambda v: f"{v:.1f}x (goal >= {limit:.0f}x)")

    for n in (3, 10):
        key = f"records{n}"
        for base in ("datastruct", "slotbase"):
            size = _value(secs, key, "bytes per instance", base)
            want = 16 + 8 * n
            goal(f"{base}, {n} fields: bytes per instance = 16 + 8 x {n} = {want}",
                 size, lambda v: abs(v - want) < 0.01, lambda v: f"{v:.2f} B")
            for peer, fewer in (("dataclass", 16), ("__slots__", 16), ("tuple", 24)):
                theirs = _value(secs, key, "bytes per instance", peer)
                goal(f"{base}, {n} fields: {fewer} bytes fewer than {peer}",
                     None if size is None or theirs is None else theirs - size,
                     lambda v: v >= fewer - 0.01, lambda v: f"{v:.0f} B fewer")
        at_most(f"{n} fields: create by position no slower than msgspec "
                "(datastruct / msgspec)",
                ratio(key, "create by position", "datastruct", "msgspec"), 1.0)
        at_least(f"{n} fields: create by position at least 2x faster than dataclass "
                 "(dataclass / datastruct)",
                 ratio(key, "create by position", "dataclass", "datastruct"), 2.0)
        for base in ("datastruct", "slotbase"):
            at_most(f"{n} fields: {base} field read within 1.05x of __slots__",
                    ratio(key, "read a field", base, "__slots__"), 1.05)
        at_most(f"{n} fields: create by keyword no slower than msgspec gc=False "
                "(datastruct / msgspec gc=False)",
                ratio(key, "create by keyword", "datastruct", "msgspec gc=False"), 1.0)
        at_most(f"{n} fields: create by position within 1.15x of the floor type",
                ratio(key, "create by position", "datastruct", "floor"), 1.15)
        at_most(f"{n} fields: create by position within 1.15x of the floor type, "
                "class with immutable_type=True",
                ratio(key, "create by position, fixed class", "datastruct", "floor"), 1.15)
        for op in ("==", "<", "hash"):
            at_most(f"{n} fields: datastruct {op} no slower than tuple",
                    ratio(key, op, "datastruct", "tuple"), 1.0)
            at_most(f"{n} fields: datastruct {op} within 1.10x of the floor type",
                    ratio(key, op, "datastruct", "floor"), 1.10)
    at_most("workload: build no slower than msgspec gc=False (datastruct / msgspec gc=False)",
            ratio("workload", BUILD, "datastruct", "msgspec gc=False"), 1.0)
    peak = secs["workload"].row(PEAK) if "workload" in secs else None
    goal("workload: the lowest peak memory of all peers, to 0.5 % (datastruct / lowest peer)",
         peak.ratio("datastruct", secs["workload"].peers) if peak else None,
         lambda v: v <= 1.005, lambda v: f"{v:.3f}x (goal <= 1.005x)")
    for lst, node_bytes, peer in (("chainseq", 32, "llist.sllist"),
                                  ("dchainseq", 40, "llist.dllist")):
        for op in LINKED_OPS:
            at_most(f"{lst} {op} within 1.10x of the floor type",
                    ratio("linked", op, lst, "floor"), 1.10)
            at_most(f"{lst} {op} faster than {peer}", ratio("linked", op, lst, peer), 1.0)
        size = _value(secs, "linked", LINKED_BYTES, lst)
        goal(f"{lst}: at most {node_bytes} bytes per element", size,
             lambda v, most=node_bytes: v <= most + 0.5, lambda v: f"{v:.2f} B")
    for n in (3, 10):
        key = f"pickles{n}"
        for base in ("datastruct", "slotbase"):
            at_most(f"list of {n}-field records: {base} pickle bytes per record no larger than "
                    "namedtuple's", ratio(key, "bytes per record", base, "namedtuple"), 1.0)
            for row in ("dumps per record", "loads per record"):
                at_most(f"list of {n}-field records: {base} {row.split()[0]} no slower than "
                        "dataclass", ratio(key, row, base, "dataclass"), 1.0)
    for holder in ("list", "slimvec"):
        at_least(f"gc.collect() with 10^6 default records in a {holder} at least 20x faster "
                 "than with dataclass (dataclass / datastruct)",
                 ratio("collector", f"gc.collect(), records in a {holder}",
                       "dataclass", "datastruct"), 20.0)
    containers(secs, at_most, ratio)
    return out


# The list methods slimvec adds, each within 1.10x of list's own.
NEW_METHOD_ROWS = ("pop(), per item", "insert(0, x), per item", "sort 1,000 shuffled ints, per item",
                   "index(x) of the last of 1,000 items, per item", "count(x) in 1,000 items, per item",
                   "del v[::2] of 1,000 items, per item", "del v[100:900] of 1,000 items, per item")


def containers(secs: dict[str, Section], at_most: Callable[..., None],
               ratio: Callable[..., float | None]) -> None:
    """Every container row that the floor type also performs within 1.05x of
    it; slimvec's list methods within 1.10x of list's."""
    for key in ("slimvec", "slimrow"):
        sec = secs.get(key)
        if sec is None or not sec.floor:
            continue
        floor = sec.floor
        for row in sec.rows:
            if row.value(floor) is None:
                continue
            for name in sec.fennic:
                if row.value(name) is not None:
                    at_most(f"{name} {row.label} within 1.05x of the floor type",
                            ratio(key, row.label, name, floor), 1.05)
    for label in NEW_METHOD_ROWS:
        at_most(f"slimvec {label} within 1.10x of list", ratio("slimvec", label, "slimvec", "list"), 1.10)


def render(goals: list[dict[str, Any]]) -> str:
    lines = ["Goals", "====="]
    for g in goals:
        if g["met"] is not None:
            status = "[met]   " if g["met"] else "[MISSED]"
            lines.append(f"{status} {g['goal']}: {g['shown']}")
    missing = sum(g["met"] is None for g in goals)
    if missing:
        lines.append(f"{missing} of {len(goals)} goals not measured in this run "
                     "(section not run, or fennic's part left out: see above)")
    return "\n".join(lines)
