"""An order system with deliberate mistakes, checked by mypy --strict and pyright.

Never imported: test_api_typing.py runs each checker once over this file and
the typed example (mypy with fennic's plugin), and compares the lines each
reports with the lines marked `# error: CHECKERS` here.  Every other line is
correct code and must check clean: a report there is a false positive.
Mistakes marked for mypy alone depend on a class's options, which only the
plugin reads.
"""

from __future__ import annotations

from collections.abc import Iterator
from itertools import islice
from typing import TYPE_CHECKING, ClassVar, SupportsIndex

from fennic import (Factory, asdict, chainseq, clone, datastruct, dchainseq, make, make_class,
                    mutabletuple, slimrow, slimvec, slotbase, update)


class Money(datastruct, frozen=True, sequence=True):
    amount: int
    currency: str = "EUR"
    if TYPE_CHECKING:  # sequence=True, read-only: for checkers without fennic's plugin
        def __iter__(self) -> Iterator[int | str]: ...
        def __getitem__(self, key: SupportsIndex | str, /) -> int | str: ...


class Item(slotbase):
    TAX: ClassVar[float] = 0.2
    sku: str
    price: Money
    tags: list[str] = Factory(list)


class Named(slotbase):
    name: str

    def __init__(self, name: str) -> None:
        super().__init__(name.strip())


class Customer(Named):
    email: str = ""


class Line(slotbase, iterable=True):
    sku: str
    qty: int = 1
    if TYPE_CHECKING:  # iterable=True
        def __iter__(self) -> Iterator[str | int]: ...


class Note(slotbase, use_dict=True):
    sku: str
    if TYPE_CHECKING:  # use_dict: attributes beyond the fields
        def __getattr__(self, name: str) -> object: ...
        def __setattr__(self, name: str, value: object) -> None: ...


class Key(slotbase, unsafe_hash=True):
    sku: str


class Stock(slotbase, sequence=True):
    sku: str
    count: int = 0
    if TYPE_CHECKING:  # sequence=True
        def __getitem__(self, key: SupportsIndex | str, /) -> str | int: ...
        def __setitem__(self, key: SupportsIndex | str, value: str | int, /) -> None: ...


class Sealed(slotbase, readonly=True):
    sku: str


class Tagged(Line, readonly=True):  # read-only below a mutable record class
    note: str = ""


class Walk(slotbase):
    sku: str

    def __iter__(self) -> Iterator[str]:
        return iter(self.sku)


Pair = make_class("Pair", "left right")


class MyChain(chainseq[int]):  # error: mypy pyright
    pass


def correct() -> None:
    m = Money(5)
    prices: set[Money] = {m, Money(6)}
    keys = {Key("a"): 1}
    item = Item("a", m)
    item.tags.append("x")
    changed: Money = clone(m, amount=7)
    update(item, sku="b")
    made: Item = make(Item, sku="c", price=m)
    first: int | str = m[0]
    names = [f.upper() for f in Money.__fields__]
    quantities = [q for q in Line("a", 2)]
    match m:
        case Money(amount, currency):
            print(amount + 1, currency.upper())
    vec = slimvec([1, 2])
    top: int = vec[0]
    row: slimrow[int] = slimrow(1, 2)
    mt = mutabletuple(1, 2)
    mt[0] = 3
    chain = chainseq([1])
    head: list[int] = list(islice(iter(chain), 1))
    both: dchainseq[str] = dchainseq(["a"])
    last: str = both.pop()
    note = Note("a")
    note.colour = "red"
    stock = Stock("a")
    stock[1] = 5
    stock["count"] = 6
    letters = list(Walk("ab")) + [Tagged("a", 2, "n").note]
    update(Sealed("a"))
    print(prices, keys, changed, made, first, names, quantities, top, row, head, last,
          asdict(note), Customer("c"), Pair(1, 2), letters)


def mistakes() -> None:
    m = Money(5)
    Money("5")  # error: mypy pyright
    Item("a")  # error: mypy pyright
    Line(sku="a", qtty=2)  # error: mypy pyright
    m.amount = 6  # error: mypy pyright
    item = Item("a", m)
    item.sku = 5  # error: mypy pyright
    clone(m, amout=1)  # error: mypy pyright
    clone(m, amount="1")  # error: mypy pyright
    update(item, skuu="b")  # error: mypy pyright
    update(item, sku=1)  # error: mypy pyright
    make(Item, skk="a")  # error: mypy pyright
    item.TAX = 0.3  # error: mypy pyright
    print({item})  # error: pyright
    match m:
        case Money(_, _, _):  # error: mypy pyright
            pass
    Customer(1)  # error: mypy pyright
    slimvec([1]).append("a")  # error: mypy pyright
    chainseq([1]).append("a")  # error: mypy pyright
    text: str = slimrow(1, 2)[0]  # error: mypy pyright
    dchainseq([1]).appendleft("a")  # error: mypy pyright
    pair: Pair = Pair(1, 2)  # error: mypy pyright
    m[0] = 6  # error: mypy pyright
    del m[1]  # error: mypy pyright
    for _ in item:  # error: mypy pyright
        pass
    print(item["sku"])  # error: mypy pyright
    update(m, amount=1)  # error: mypy
    Sealed("a").sku = "b"  # error: mypy
    Tagged("a").note = "b"  # error: mypy
    print(text, pair)
