"""A small program using fennic's public API, checked by mypy in test_api_typing.py.

It runs as well: the test also imports it, so the example stays true.
"""

from __future__ import annotations

import pickle

from fennic import (Factory, asdict, astuple, chainseq, clone, datastruct, dchainseq,
                    make_class, mutabletuple, slimrow, slimvec, slimvec_fromargs, slotbase,
                    update)


class Point(datastruct, hashable=True, iterable=True):
    x: int
    y: int = 0
    tags: list[str] = Factory(list)


class Base(slotbase):
    name: str


class Child(Base, readonly=True):
    size: float = 1.0


def use_records() -> tuple[int, str, float]:
    p = Point(1, y=2)
    p.tags.append("a")
    q = clone(p, x=5)
    update(q, y=7)
    xs: list[int] = [p.x, q.y]
    match p:
        case Point(x, y):
            xs.append(x + y)
    c = Child("leaf", 2.5)
    fields: dict[str, object] = asdict(c)
    values: tuple[object, ...] = astuple(c)
    assert fields and values
    assert pickle.loads(pickle.dumps(p)) == p
    return sum(xs), c.name, c.size


Pair = make_class("Pair", "left right", defaults=(None,))


def use_containers() -> int:
    v = slimvec([1, 2, 3])
    v.append(4)
    v.extend(range(3))
    v.insert(0, v.pop())
    v.sort(key=lambda x: -x, reverse=True)
    v += [5]
    typed: slimvec[int] = v[1:]
    w = slimvec_fromargs("a", "b")
    row = slimrow(1, 2)
    mt = mutabletuple(1, 2)
    mt[0] = 10
    ll: chainseq[int] = chainseq()
    ll.extend([1, 2])
    ll.append(3)
    dl = dchainseq(["x"])
    dl.appendleft("w")
    first = ll.pop()
    assert first.value == 1 and first.next is None
    ll.appendleft(1)
    last: str = dl.pop()
    assert last == "x" and len(dl) == 1 and list(reversed(dl)) == ["w"]
    dl.append(last)
    return len(typed) + len(w) + hash(row) % 2 + len(mt) + sum(ll) + len(list(dl)) + len(Pair(1))
