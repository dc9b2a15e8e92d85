"""Pickling many records at once: a list of 10^5 records, protocol 5.

The records section pickles one record per call, which mostly measures the
cost of a call to the pickler.  Moving data to other processes pickles long
lists of records; this section measures that: bytes per record in the
pickle (what one more record adds to it), and time per record to dump and to
load the list.  Peers use the
classes of the records section (namedtuple, dataclass(slots=True), attrs,
msgspec.Struct), plus plain tuples and msgspec's own MessagePack encoding of
the same Structs (as users declare them: encoded as maps with field names).

Field values differ from record to record (small and larger integers), so
that the pickler cannot share them and every record pays for its values.
"""

from __future__ import annotations

import pickle
from typing import Any

from . import available, records
from .harness import Bench, Figure, Settings, describe_error, time_group
from .report import Section

COUNT = 100_000
PEERS = ("tuple", "namedtuple", "dataclass", "attrs", "msgspec")
MSGPACK = "msgspec msgpack"


def _values(i: int, nfields: int) -> tuple:
    return tuple(i * 7 + j for j in range(nfields))


def _candidates(nfields: int) -> tuple[list[str], list[str], dict[str, dict[str, Any]], list[str]]:
    """Per implementation: its namespace with `data` (the list) and its codec."""
    peers, ours, notes = records.make_impls(nfields)
    spaces: dict[str, dict[str, Any]] = {}
    for impl in peers + ours:
        if impl.name not in PEERS and impl not in ours:
            continue
        try:
            data = [impl.build(impl.P, _values(i, nfields)) for i in range(COUNT)]
        except Exception as exc:
            notes.append(f"not measured: {impl.name} ({describe_error(exc)})")
            continue
        spaces[impl.name] = {"data": data, "dumps": lambda d: pickle.dumps(d, 5),
                             "loads": pickle.loads}
    msgspec, why = available.optional("msgspec")
    struct = next((i for i in peers if i.name == "msgspec"), None)
    if msgspec is not None and struct is not None and "msgspec" in spaces:
        decoder = msgspec.msgpack.Decoder(list[struct.P])
        spaces[MSGPACK] = {"data": spaces["msgspec"]["data"],
                           "dumps": msgspec.msgpack.encode, "loads": decoder.decode}
    elif msgspec is None:
        notes.append(available.left_out(MSGPACK, why or "msgspec missing"))
    peer_names = [n for n in (*PEERS, MSGPACK) if n in spaces]
    our_names = [i.name for i in ours if i.name in spaces]
    return peer_names, our_names, spaces, notes


def run(nfields: int, settings: Settings) -> Section:
    peer_names, our_names, spaces, notes = _candidates(nfields)
    sec = Section(f"pickles{nfields}",
                  f"A list of {COUNT:,} records with {nfields} fields, pickle protocol 5",
                  peer_names, our_names, notes=notes)
    size: dict[str, Figure] = {}
    for name, ns in spaces.items():
        try:
            ns["blob"] = ns["dumps"](ns["data"])
            back = ns["loads"](ns["blob"])
            if back != ns["data"]:
                raise AssertionError("the loaded list differs from the original")
            # What one more record adds: the class reference and the stream's
            # header, written once per pickle, are left out.
            once = len(ns["dumps"](ns["data"][:1]))
            size[name] = Figure((len(ns["blob"]) - once) / (COUNT - 1))
        except Exception as exc:
            size[name] = Figure(error=describe_error(exc))
    sec.add("bytes per record", "B", size)
    ok = {name: ns for name, ns in spaces.items() if size[name].error is None}
    for label, stmt in (("dumps per record", "dumps(data)"), ("loads per record", "loads(blob)")):
        sec.add(label, "ns", time_group(
            {name: (Bench(stmt, per=COUNT), ns) for name, ns in ok.items()}, settings))
    if MSGPACK in ok and our_names:
        mine = sec.row("bytes per record").value(our_names[0])
        theirs = sec.row("bytes per record").value(MSGPACK)
        sec.notes.append(
            f"{MSGPACK}: {theirs:.1f} B per record against {mine:.1f} B for {our_names[0]}'s "
            f"pickle ({theirs / mine:.2f}x); it stores field names and no class (the decoder "
            "is given the type), and is no pickle: process pools and distributed engines pickle.")
    return sec
