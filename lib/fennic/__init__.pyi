"""fennic: memory-compact records and collector-free containers."""

from collections.abc import Iterable
from typing import Any, TypedDict, Unpack, _ProtocolMeta, dataclass_transform

from fennic._chainseq import chainseq as chainseq, dchainseq as dchainseq
from fennic._slimvec import slimvec as slimvec, slimvec_fromargs as slimvec_fromargs
from fennic._slotbase import (
    Factory as Factory,
    asdict as asdict,
    astuple as astuple,
    clone as clone,
    datastruct as datastruct,
    make as make,
    slotbase as slotbase,
    slotbaseproperty as slotbaseproperty,
    update as update,
)
from fennic.slimrow import mutabletuple as mutabletuple, slimrow as slimrow

class RecordOptions(TypedDict, total=False):
    """The class keywords of a record class (stub-only name)."""

    readonly: bool
    hashable: bool
    # The same two options under the names type checkers read from a class
    # statement (dataclass_transform): frozen fields, and a hash for records
    # that are not frozen.
    frozen: bool
    unsafe_hash: bool
    iterable: bool
    sequence: bool
    mapping: bool
    gc: bool
    deep_dealloc: bool
    fast_new: bool
    copy_default: bool
    use_dict: bool
    use_weakref: bool
    immutable_type: bool

# Derived from the protocols' metaclass (an ABCMeta), as at run time, so that
# ABCs and protocols mix into record classes.
@dataclass_transform()
class datatype(_ProtocolMeta):
    """Metaclass of all record classes; options are class keywords."""

    def __new__(
        mcls,
        name: str,
        bases: tuple[type, ...],
        namespace: dict[str, Any],
        /,
        **options: Unpack[RecordOptions],
    ) -> datatype: ...

def make_class(
    name: str,
    fields: str | Iterable[str],
    *,
    defaults: Iterable[Any] | None = None,
    module: str | None = None,
    **options: Unpack[RecordOptions],
) -> type[Any]: ...

__all__ = [
    "datatype",
    "slotbase",
    "datastruct",
    "slotbaseproperty",
    "Factory",
    "make_class",
    "make",
    "clone",
    "update",
    "asdict",
    "astuple",
    "slimvec",
    "slimvec_fromargs",
    "slimrow",
    "mutabletuple",
    "chainseq",
    "dchainseq",
]
