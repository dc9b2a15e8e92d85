"""Fixed-size tuples without cyclic garbage collection.

`slimrow` is an immutable, hashable row of object references; `mutabletuple`
has the same layout but lets elements be replaced in place.  Both live by
reference counting alone and are smaller than a tuple of the same length.
Pickles refer to both types under this module.
"""

from collections.abc import Sequence as _Sequence

from fennic._slimrow import mutabletuple, slimrow

# Read-only sequences to the rest of Python, as tuple is: neither type can
# grow or shrink, so neither is a MutableSequence.
_Sequence.register(slimrow)
_Sequence.register(mutabletuple)

__all__ = ["mutabletuple", "slimrow"]
