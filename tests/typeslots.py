"""Reads slots of type objects, so tests can check how a class is configured.

Offsets are those of PyTypeObject on 64-bit CPython 3.12.
"""

import ctypes

_OFFSETS = {
    "tp_basicsize": 32, "tp_itemsize": 40, "tp_dealloc": 48, "tp_hash": 120,
    "tp_flags": 168, "tp_traverse": 184, "tp_clear": 192, "tp_weaklistoffset": 208,
    "tp_iter": 216, "tp_dictoffset": 288, "tp_init": 296, "tp_alloc": 304,
    "tp_new": 312, "tp_free": 320, "tp_is_gc": 328, "tp_finalize": 392,
    "tp_vectorcall": 400,
}


def slot(cls, name):
    """The value of slot `name` of the type object `cls` (an int; 0 when empty)."""
    assert isinstance(cls, type)
    return ctypes.c_ssize_t.from_address(id(cls) + _OFFSETS[name]).value


def flags(cls):
    return slot(cls, "tp_flags")


HEAPTYPE = 1 << 9
BASETYPE = 1 << 10
READY = 1 << 12
HAVE_GC = 1 << 14
IMMUTABLETYPE = 1 << 8
MANAGED_DICT = 1 << 4
MANAGED_WEAKREF = 1 << 3
