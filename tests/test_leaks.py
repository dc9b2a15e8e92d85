"""Leak sweep over the public operations of the lite rows and the linked
lists, on their success and failure paths."""

import copy
import pickle

import pytest

from fennic import _chainseq as C
from fennic import mutabletuple, slimrow


class Value:
    """A heap object whose reference count shows whether it leaked."""


VALUE = Value()


def filled(kind):
    lst = kind()
    for item in (VALUE, 1, VALUE):
        lst.append(item)
    return lst


ROW = slimrow(VALUE, 1, VALUE)
MUT = mutabletuple(VALUE, 1, VALUE)


def assign_slice():
    row = mutabletuple(1, 2, 3)
    row[0:2] = [VALUE, VALUE]


def pop_all():
    lst = C.chainseq()
    lst.extend([VALUE, VALUE])
    lst.pop()
    lst.pop()


def iterate_and_pickle_iterator(kind):
    it = iter(filled(kind))
    next(it)
    return pickle.loads(pickle.dumps(it))


def extend_failing_midway():
    def items():
        yield VALUE
        raise KeyError

    C.chainseq().extend(items())


SUCCESS = {
    "row new": lambda: slimrow(VALUE, VALUE),
    "row slice": lambda: ROW[0:3:2],
    "row concat repeat": lambda: (ROW + MUT) * 3,
    "row compare": lambda: (ROW == slimrow(VALUE, 1, VALUE), MUT < mutabletuple(VALUE, 2)),
    "row hash repr": lambda: (hash(ROW), repr(MUT)),
    "row pickle": lambda: pickle.loads(pickle.dumps((ROW, MUT))),
    "row copy": lambda: (copy.copy(MUT), copy.deepcopy(ROW)),
    "row iterator pickle": lambda: pickle.loads(pickle.dumps(iter(ROW))),
    "mutabletuple assign": assign_slice,
    "chainseq fill and release": lambda: filled(C.chainseq),
    "dchainseq fill and release": lambda: filled(C.dchainseq),
    "chainseq pop": pop_all,
    "chainseq pickle": lambda: pickle.loads(pickle.dumps(filled(C.chainseq))),
    "dchainseq pickle": lambda: pickle.loads(pickle.dumps(filled(C.dchainseq))),
    "chainseq copy": lambda: (copy.copy(filled(C.chainseq)), copy.deepcopy(filled(C.dchainseq))),
    "chainseq iterator pickle": lambda: iterate_and_pickle_iterator(C.chainseq),
    "dchainseq iterator pickle": lambda: iterate_and_pickle_iterator(C.dchainseq),
}

FAILURE = {
    "row bad index": (lambda: ROW[VALUE], TypeError),
    "row out of range": (lambda: MUT[7], IndexError),
    "row concat foreign": (lambda: ROW + (VALUE,), TypeError),
    "row unhashable": (lambda: hash(slimrow(VALUE, [])), TypeError),
    "mutabletuple wrong size slice": (lambda: MUT.__setitem__(slice(0, 2), [VALUE]), ValueError),
    "mutabletuple delete": (lambda: MUT.__delitem__(0), TypeError),
    "row repeat overflow": (lambda: ROW * (1 << 62), MemoryError),
    "chainseq pop empty": (lambda: C.chainseq().pop(), TypeError),
    "chainseq extend error": (extend_failing_midway, KeyError),
    "chainseq append arguments": (lambda: C.chainseq().append(VALUE, VALUE), TypeError),
    "chainseq bad state": (lambda: C.chainseq().__setstate__((VALUE, None)), TypeError),
    "node bad state": (lambda: C.linkeditem().__setstate__((VALUE, VALUE)), TypeError),
    "reconstruct bad checksum": (lambda: C.__pyx_unpickle_dchainseq(C.dchainseq, 7, VALUE),
                                 pickle.PickleError),
    "iterator bad start": (lambda: C.iterchainseq(VALUE), TypeError),
}


# Deep copies keep growing the interpreter's caches by a few bytes a call for
# about 10^5 calls before their traced memory levels off (measured: about
# 50 KiB in all, flat from then on), so they warm up for longer.
SETTLES_SLOWLY = {"chainseq copy", "row copy"}


@pytest.mark.parametrize("name", SUCCESS)
def test_operations_leak_nothing(name, assert_no_leak):
    # Unpickling leaves a few kilobytes of allocator slack that settles only
    # after tens of thousands of rounds; 8 KiB over 1000 calls still catches
    # the smallest object leaked per call (16 bytes).
    warmup = 30_000 if name in SETTLES_SLOWLY else 3000
    assert_no_leak(SUCCESS[name], VALUE, n=1000, warmup=warmup, max_bytes=8192)


@pytest.mark.parametrize("operation, error", FAILURE.values(), ids=FAILURE)
def test_failing_operations_leak_nothing(operation, error, assert_no_leak):
    # Building the pickle module's error settles the interpreter's caches only
    # after a few thousand calls when every allocation goes through malloc.
    assert_no_leak(operation, VALUE, n=400, warmup=5000, raises=error)
