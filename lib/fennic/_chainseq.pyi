"""Singly and doubly linked lists of object references, with their nodes."""

from collections.abc import Iterable, Iterator
from typing import Any

class _pickled:
    """The pickle methods all six types share (stub-only name)."""

    def __reduce__(self) -> Any: ...
    def __reduce_cython__(self) -> Any: ...
    def __setstate__(self, __pyx_state: Any) -> None: ...
    def __setstate_cython__(self, __pyx_state: Any) -> None: ...

class linkeditem(_pickled):
    """A node of a `chainseq`; its fields are reachable only through the list."""

    def __init__(self, *args: Any, **kwargs: Any) -> None: ...

class dlinkeditem(_pickled):
    """A node of a `dchainseq`; its fields are reachable only through the list."""

    def __init__(self, *args: Any, **kwargs: Any) -> None: ...

class chainseq(_pickled):
    """Singly linked list: `append` and `extend` at the end, `pop` at the front.

    The constructor ignores its arguments and gives an empty list.
    """

    start: linkeditem | None
    end: linkeditem | None
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    def append(self, val: Any) -> None: ...
    def extend(self, vals: Iterable[Any]) -> None: ...
    def pop(self) -> linkeditem: ...
    # The iterator supports next() only; typed as an Iterator so that
    # list(ll), sum(ll) and friends check.
    def __iter__(self) -> Iterator[Any]: ...

class dchainseq(_pickled):
    """Doubly linked list: `append` at the end.

    The constructor ignores its arguments and gives an empty list.
    """

    start: dlinkeditem | None
    end: dlinkeditem | None
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    def append(self, val: Any) -> None: ...
    def __iter__(self) -> Iterator[Any]: ...

class iterchainseq(_pickled):
    """Walks a `chainseq` from its first node: `iterchainseq(ll)`."""

    def __init__(self, ll: chainseq | None) -> None: ...
    def __next__(self) -> Any: ...

class iterdchainseq(_pickled):
    """Walks forward from a `dlinkeditem`: `iterdchainseq(node)`."""

    def __init__(self, node: dlinkeditem | None) -> None: ...
    def __next__(self) -> Any: ...
