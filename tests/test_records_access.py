import collections.abc
import copy
import gc
import operator
import pickle
import re

import pytest

from fennic import asdict, astuple, clone, datastruct, slotbase
from fennic._slotbase import _datatype_collection_mapping, slotbaseiter

SEQ = {"sequence": True}
MAP = {"mapping": True}
BOTH = {"sequence": True, "mapping": True}


def readonly(options):
    return {**options, "readonly": True}


def outcome(action, expected):
    """Runs action(); `expected` is its result or an exception (type or instance)."""
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected):
            action()
    elif isinstance(expected, Exception):
        with pytest.raises(type(expected), match=re.escape(str(expected))):
            action()
    else:
        assert action() == expected


class Index:
    """Has __index__, but is no int."""

    def __index__(self):
        return 1


def test_length_counts_dict_entries_but_positions_reach_only_fields(record_class):
    P = record_class("x y z", use_dict=True, iterable=True, sequence=True)
    r = P(1, 2, 3)
    r.a = r.b = 0
    assert len(r) == r.__len__() == 5
    assert list(r) == [1, 2, 3]
    for pos in (3, 4):
        with pytest.raises(IndexError, match=f"^index {pos} out of range$"):
            r[pos]


@pytest.mark.parametrize("options, key, expected", [
    (SEQ, 0, 1),
    (SEQ, -1, 3),
    (SEQ, -3, 1),
    (SEQ, True, 2),
    (SEQ, 3, IndexError("index 3 out of range")),
    (SEQ, -4, IndexError("index -1 out of range")),
    (SEQ, -5, IndexError("index -2 out of range")),
    (SEQ, "x", TypeError("object P get item only by index")),
    (SEQ, slice(0, 2), TypeError("object P get item only by index")),
    (SEQ, 2**70, OverflowError),
    (SEQ, Index(), TypeError),
    (MAP, "x", 1),
    (MAP, "nope", AttributeError("nope")),
    (MAP, 0, TypeError("attribute name must be string")),
    (BOTH, 0, 1),
    (BOTH, -1, 3),
    (BOTH, "z", 3),
    (BOTH, 5, IndexError("index 5 out of range")),
    (readonly(SEQ), 2, 3),
    (readonly(MAP), "y", 2),
    ({}, 0, TypeError("not subscriptable")),
])
def test_read_by_key(record_class, options, key, expected):
    r = record_class(**options)(1, 2, 3)
    outcome(lambda: r[key], expected)


# Every key names field y (position 1); a refused assignment changes nothing.
@pytest.mark.parametrize("options, key, error", [
    (SEQ, 1, None),
    (SEQ, -2, None),
    (SEQ, "y", TypeError("object P support only assignment by index")),
    (SEQ, 3, IndexError("index 3 out of range")),
    (SEQ, -4, IndexError("index -1 out of range")),
    (MAP, "y", None),
    (MAP, 1, TypeError("attribute name must be string")),
    (BOTH, 1, None),
    (BOTH, "y", None),
    (readonly(SEQ), 1, TypeError("does not support item assignment")),
    (readonly(MAP), "y", TypeError("does not support item assignment")),
    (readonly(BOTH), 1, TypeError("does not support item assignment")),
])
def test_assign_by_key(record_class, options, key, error):
    r = record_class(**options)(1, 2, 3)
    if error is None:
        r[key] = 9
        assert (r.x, r.y, r.z) == (1, 9, 3)
    else:
        with pytest.raises(type(error), match=re.escape(str(error))):
            r[key] = 9
        assert (r.x, r.y, r.z) == (1, 2, 3)


@pytest.mark.parametrize("options", [SEQ, BOTH])
@pytest.mark.parametrize("pos", [0, -1, 7])
def test_deleting_by_position_is_refused(record_class, options, pos):
    r = record_class(**options)(1, 2, 3)
    with pytest.raises(TypeError, match="doesn't support item deletion"):
        del r[pos]
    assert (r.x, r.y, r.z) == (1, 2, 3)


def test_deleting_by_name_goes_through_the_field_descriptor(record_class):
    r = record_class(**MAP)(1, 2, 3)
    del r["y"]
    with pytest.raises(AttributeError):
        r["y"]
    r["y"] = 5
    assert r.y == 5


def test_sequence_mode_iterates_without_the_iterator_switch(record_class):
    r = record_class(**SEQ)(1, 2, 3)
    assert list(r) == [1, 2, 3]
    assert 3 in r and 4 not in r


def test_sequence_mode_clears_the_sequence_pattern_flag(record_class):
    P = record_class("x y", iterable=True)
    collections.abc.Sequence.register(P)

    def matches_as_sequence(r):
        match r:
            case [_, _]:
                return True
        return False

    assert matches_as_sequence(P(1, 2))
    _datatype_collection_mapping(P, True, False, False)
    assert not matches_as_sequence(P(1, 2))
    assert P(1, 2)[1] == 2


def test_neither_mode_restores_the_base_protocols(record_class):
    P = record_class("x y", base=slotbase, **SEQ)

    class Q(P, sequence=False):
        def __getitem__(self, key):
            return "own"

    assert Q(1, 2)[0] == "own"
    _datatype_collection_mapping(Q, False, False, True)  # readonly has no effect here
    assert Q(1, 2)[0] == 1
    q = Q(1, 2)
    q[0] = 5
    assert q.x == 5


class Truthless:
    def __bool__(self):
        raise ZeroDivisionError


@pytest.mark.parametrize("args, error", [
    ((), TypeError),
    (("P", True, False), TypeError),
    (("P", True, False, False, False), TypeError),
    ((int, True, False, False), TypeError),
    ((datastruct, True, False, False), TypeError),
    (("P", Truthless(), False, False), ZeroDivisionError),
    (("P", True, False, Truthless()), ZeroDivisionError),
])
def test_collection_mapping_refuses_bad_arguments(record_class, args, error):
    P = record_class()
    args = tuple(P if a == "P" else a for a in args)
    with pytest.raises(error):
        _datatype_collection_mapping(*args)
    with pytest.raises(TypeError):
        P(1, 2, 3)[0]  # left unconfigured


def test_iterator_steps_and_hints(record_class):
    it = iter(record_class("x y", iterable=True)(1, 2))
    assert type(it) is slotbaseiter
    assert iter(it) is it
    seen = []
    for _ in range(2):
        seen.append((it.__length_hint__(), next(it)))
    assert seen == [(2, 1), (1, 2)]
    assert it.__length_hint__() == 0
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)


def test_iterator_reads_each_field_when_it_gets_there(record_class):
    r = record_class(iterable=True)(1, 2, 3)
    it = iter(r)
    assert next(it) == 1
    r.y = 20
    assert list(it) == [20, 3]


def test_iterator_keeps_its_record_alive(record_class):
    it = iter(record_class(iterable=True)(1, 2, 3))
    gc.collect()
    assert list(it) == [1, 2, 3]


def test_iterator_type_cannot_be_created_directly():
    with pytest.raises(TypeError):
        slotbaseiter()


# A field deleted through its writable descriptor leaves the slot empty:
# every operation that reaches it raises AttributeError naming the field.
@pytest.mark.parametrize("operation", [
    lambda r: r[0],
    lambda r: r[-3],
    lambda r: next(iter(r)),
    lambda r: list(r),
    hash,
    lambda r: r == type(r)(1, 2, 3),
    lambda r: r < type(r)(1, 2, 3),
    lambda r: type(r)(1, 2, 3) != r,
    repr,
    copy.copy,
    copy.deepcopy,
    clone,
    astuple,
    asdict,
    lambda r: r.__reduce__(),
    pickle.dumps,
], ids=["item", "negative item", "next", "list", "hash", "eq", "lt", "reflected ne", "repr",
        "copy", "deepcopy", "clone", "astuple", "asdict", "reduce", "pickle"])
def test_operations_on_an_unset_field_raise(record_class, operation):
    r = record_class(hashable=True, iterable=True, **SEQ)(1, 2, 3)
    del r.x
    with pytest.raises(AttributeError, match="field 'x' of the 'P' record is not set"):
        operation(r)
    r.x = 1  # the record is whole again
    assert astuple(r) == (1, 2, 3)


def test_unset_field_without_a_name_is_reported_by_position(record_class):
    P = record_class(**SEQ)
    r = P(1, 2, 3)
    del r.y
    del P.__fields__
    with pytest.raises(AttributeError, match="field 1 of the 'P' record is not set"):
        r[1]


@pytest.mark.parametrize("operation, raises", [
    (lambda r, v: r[0], None),
    (lambda r, v: r["y"], None),
    (lambda r, v: operator.setitem(r, 0, v), None),
    (lambda r, v: operator.setitem(r, "y", v), None),
    (lambda r, v: list(r), None),
    (lambda r, v: iter(r).__length_hint__(), None),
    (lambda r, v: r[7], IndexError),
    (lambda r, v: r[v], TypeError),
    (lambda r, v: operator.delitem(r, 0), TypeError),
], ids=["item", "attr", "set item", "set attr", "iterate", "hint", "range", "key", "delete"])
def test_access_leaks_nothing(record_class, assert_no_leak, operation, raises):
    P = record_class(iterable=True, **BOTH)
    value = [1]
    r = P(value, value, value)
    assert_no_leak(lambda: operation(r, value), P, r, value, raises=raises)
