"""Record classes side by side: fennic's two bases against the usual peers.

Every implementation gets two classes per field count, both registered in
this module so that pickle finds them: ``P``, the class as a user would
declare it for everyday use (creation, field access, pickling, copying), and
``H``, the variant configured for ordering and hashing where the
implementation needs an option for that (``hashable=True`` for fennic,
``frozen=True`` for msgspec).  fennic's classes get a third, ``F``: ``P``
declared with ``immutable_type=True``, whose own attributes are fixed after
the class statement; the interpreter specialises calls of such a class as it
does calls of a built-in type, which the row "create by position, fixed
class" shows.  ``tuple`` and the floor type are fixed types already, so that
row repeats their creation; the other peers have no such option.

Peers are set up at their best: ``order`` and hashing switched on, attrs
without its default weak-reference slot.

Field values are small integers shared by every instance, so memory figures
count the records alone.

Field names are taken from ``"abcdefghij"`` at run time, so they are not the
interned strings that compiled code passes as keyword names: the keyword
rows show a class made by a function (``types.new_class``, ``make_class``),
not only one written as a ``class`` statement.  fennic interns field names
when it makes a class, so for it the two cost the same.
"""

from __future__ import annotations

import collections
import copy
import dataclasses
import pickle
import sys
import types
from dataclasses import dataclass
from typing import Any, Callable

from . import available
from .harness import Bench, Figure, Settings, bytes_per_instance, describe_error, time_group
from .report import Section

FIELD_NAMES = "abcdefghij"
_MODULE = sys.modules[__name__]


@dataclass
class RecordImpl:
    """One implementation: its two classes and its statement templates.

    ``{args}`` stands for the field values by position, ``{kwargs}`` by
    keyword; ``o`` is an instance of ``P``.  None marks an operation the
    implementation does not have.
    """

    name: str
    P: type
    H: type
    new: str = "P({args})"  # creation by position
    new_kw: str | None = "P({kwargs})"
    read: str = "o.b"
    write: str | None = "o.b = a1"
    pickled: str | None = "loads(dumps(o))"
    copied: str | None = "copy(o)"
    build: Callable[[type, tuple], Any] = lambda cls, values: cls(*values)
    F: type | None = None  # P with fixed class attributes, where there is one
    new_fixed: str | None = None  # creation by position from F, or from a fixed type


def register(cls: type) -> type:
    """Make ``cls`` reachable for pickle as ``bench.records.<name>``."""
    cls.__module__ = __name__
    setattr(_MODULE, cls.__qualname__, cls)
    return cls


def new_class(name: str, bases: tuple, kwds: dict[str, Any], nfields: int) -> type:
    """A class declared by annotations, as ``class name(*bases, **kwds)``."""
    def body(ns: dict[str, Any]) -> None:
        ns["__module__"] = __name__
        ns["__qualname__"] = name
        ns["__annotations__"] = {f: int for f in FIELD_NAMES[:nfields]}
    return types.new_class(name, bases, kwds, body)


def _slots_class(name: str, nfields: int) -> type:
    """A hand-written ``__slots__`` class with tuple-like ==, < and hash."""
    fields = FIELD_NAMES[:nfields]
    mine = ", ".join(f"self.{f}" for f in fields)
    theirs = ", ".join(f"other.{f}" for f in fields)
    src = f"""
class {name}:
    __slots__ = {tuple(fields)!r}

    def __init__(self, {", ".join(fields)}):
{chr(10).join(f"        self.{f} = {f}" for f in fields)}

    def __eq__(self, other):
        if other.__class__ is not self.__class__:
            return NotImplemented
        return ({mine},) == ({theirs},)

    def __lt__(self, other):
        if other.__class__ is not self.__class__:
            return NotImplemented
        return ({mine},) < ({theirs},)

    def __hash__(self):
        return hash(({mine},))
"""
    ns: dict[str, Any] = {"__name__": __name__}
    exec(src, ns)
    cls = ns[name]
    cls.__qualname__ = name
    return cls


def make_impls(nfields: int) -> tuple[list[RecordImpl], list[RecordImpl], list[str]]:
    """Peers and fennic implementations for ``nfields`` fields, plus notes."""
    n = nfields
    fields = FIELD_NAMES[:n]
    peers: list[RecordImpl] = []
    notes: list[str] = []

    peers.append(RecordImpl(
        "tuple", tuple, tuple, new="({args},)", new_kw=None, read="o[1]", write=None,
        build=lambda cls, values: tuple(list(values)), new_fixed="({args},)"))
    nt = register(collections.namedtuple(f"NamedTuple{n}", list(fields), module=__name__))
    peers.append(RecordImpl("namedtuple", nt, nt, write=None))

    dc = dataclasses.dataclass(slots=True, order=True, unsafe_hash=True)
    dcls = register(dc(new_class(f"Dataclass{n}", (), {}, n)))
    peers.append(RecordImpl("dataclass", dcls, dcls))

    scls = register(_slots_class(f"Slots{n}", n))
    peers.append(RecordImpl("__slots__", scls, scls))

    attrs, why = available.optional("attrs")
    if attrs is not None:
        define = attrs.define(slots=True, order=True, unsafe_hash=True, weakref_slot=False)
        acls = register(define(new_class(f"Attrs{n}", (), {}, n)))
        peers.append(RecordImpl("attrs", acls, acls))
    else:
        notes.append(available.left_out("attrs", why))

    msgspec, why = available.optional("msgspec")
    if msgspec is not None:
        for label, extra in (("msgspec", {}), ("msgspec gc=False", {"gc": False})):
            tag = "" if not extra else "NoGC"
            P = register(new_class(f"Msgspec{tag}{n}", (msgspec.Struct,),
                                   {"order": True, **extra}, n))
            H = register(new_class(f"MsgspecFrozen{tag}{n}", (msgspec.Struct,),
                                   {"order": True, "frozen": True, **extra}, n))
            peers.append(RecordImpl(label, P, H))
    else:
        notes.append(available.left_out("msgspec", why))

    ours: list[RecordImpl] = []
    found, why = available.fennic("datastruct", "slotbase")
    if found is None:
        notes.append(available.left_out("fennic records", why))
    else:
        for base_name, opts in (("datastruct", {"fast_new": True}), ("slotbase", {})):
            base = found[base_name]
            try:
                title = base_name.capitalize()
                P = register(new_class(f"Fennic{title}{n}", (base,), opts, n))
                H = register(new_class(f"Fennic{title}Hash{n}", (base,),
                                       {**opts, "hashable": True}, n))
                F = register(new_class(f"Fennic{title}Fixed{n}", (base,),
                                       {**opts, "immutable_type": True}, n))
            except Exception as exc:
                notes.append(available.left_out(f"fennic {base_name}", describe_error(exc)))
                continue
            ours.append(RecordImpl(base_name, P, H, F=F, new_fixed="F({args})"))
    return peers, ours, notes


def floor_impls(notes: list[str]) -> list[RecordImpl]:
    """The floor type: a bare fixed row of references (``bench/floor/``)."""
    try:
        from . import floor
        row = floor.load("floorrow").floorrow
    except Exception as exc:
        notes.append(available.left_out("the floor type", describe_error(exc)))
        return []
    return [RecordImpl("floor", row, row, new_kw=None, read="o[1]", write=None,
                       pickled=None, copied=None, new_fixed="P({args})")]


def namespace(impl: RecordImpl, nfields: int) -> dict[str, Any]:
    values = tuple(range(nfields))
    greater = values[:-1] + (values[-1] + 1,)
    ns: dict[str, Any] = {f"a{i}": v for i, v in enumerate(values)}
    ns.update(
        P=impl.P, H=impl.H, F=impl.F,
        o=impl.build(impl.P, values),
        h=impl.build(impl.H, values),
        h2=impl.build(impl.H, values),
        h3=impl.build(impl.H, greater),
        dumps=pickle.dumps, loads=pickle.loads, copy=copy.copy,
    )
    return ns


def _expr(template: str, nfields: int) -> str:
    return template.format(
        args=", ".join(f"a{i}" for i in range(nfields)),
        kwargs=", ".join(f"{f}=a{i}" for i, f in enumerate(FIELD_NAMES[:nfields])),
    )


# Operation label -> how to get its statement from an implementation, unroll.
OPERATIONS: list[tuple[str, Callable[[RecordImpl], str | None], int]] = [
    ("create by position", lambda i: i.new, 10),
    ("create by position, fixed class", lambda i: i.new_fixed, 10),
    ("create by keyword", lambda i: i.new_kw, 10),
    ("read a field", lambda i: i.read, 20),
    ("write a field", lambda i: i.write, 20),
    ("==", lambda i: "h == h2", 10),
    ("<", lambda i: "h < h3", 10),
    ("hash", lambda i: "hash(h)", 10),
    ("pickle dumps+loads", lambda i: i.pickled, 1),
    ("copy.copy", lambda i: i.copied, 5),
]


def make_instance_maker(impl: RecordImpl, nfields: int,
                        ns: dict[str, Any] | None = None) -> Callable[[], Any]:
    """A function making one instance the way "create by position" does."""
    return eval("lambda: " + _expr(impl.new, nfields), ns or namespace(impl, nfields))


def run(nfields: int, settings: Settings) -> Section:
    peers, ours, notes = make_impls(nfields)
    floors = floor_impls(notes)
    sec = Section(f"records{nfields}",
                  f"Records with {nfields} fields",
                  [i.name for i in peers], [i.name for i in ours], notes=notes,
                  floor=floors[0].name if floors else None)
    impls: list[tuple[RecordImpl, dict[str, Any]]] = []
    for impl in peers + floors + ours:
        try:
            impls.append((impl, namespace(impl, nfields)))
        except Exception as exc:  # a class that cannot make instances yet
            sec.notes.append(f"not measured: {impl.name} ({describe_error(exc)})")

    mem: dict[str, Figure] = {}
    for impl, ns in impls:
        try:
            make = make_instance_maker(impl, nfields, ns)
            mem[impl.name] = Figure(bytes_per_instance(make, settings.mem_count))
        except Exception as exc:
            mem[impl.name] = Figure(error=describe_error(exc))
    sec.add("bytes per instance", "B", mem)

    for label, stmt_of, unroll in OPERATIONS:
        cands = {}
        for impl, ns in impls:
            stmt = stmt_of(impl)
            cands[impl.name] = None if stmt is None else (
                Bench(_expr(stmt, nfields), unroll=unroll), ns)
        figures = time_group(cands, settings)
        if label == "copy.copy":
            for impl, ns in impls:
                fig = figures.get(impl.name)
                if fig is not None and fig.error is None and copy.copy(ns["o"]) is ns["o"]:
                    fig.note = "returns the same object: nothing is copied"
        sec.add(label, "ns", figures)
    return sec
