import copy
import pickle

import pytest

from fennic import Factory, datastruct, slotbase

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


# Pickle finds classes by reference: they live at module level.
class Plain(datastruct, hashable=True, iterable=True):
    x: object
    y: object
    z: object


class WithDict(slotbase, use_dict=True, iterable=True):
    x: object
    y: object = Factory(list)


class Collected(datastruct, gc=True, use_dict=True, use_weakref=True):
    x: object
    y: object


def same_record(a, b):
    assert type(a) is type(b) and a is not b
    assert a.__reduce__()[1] == b.__reduce__()[1]
    assert getattr(a, "__dict__", None) == getattr(b, "__dict__", None)


# ---------------------------------------------------------------------------
# Records


def test_reduce_forms():
    assert Plain(1, 2, 3).__reduce__() == (Plain, (1, 2, 3))
    r = WithDict(1, 2)
    assert r.__reduce__() == (WithDict, (1, 2))
    r.__dict__  # creates the (empty) dictionary
    assert r.__reduce__() == (WithDict, (1, 2), {})
    r.z = 3
    assert r.__reduce__() == (WithDict, (1, 2), {"z": 3})


def test_state_is_a_copy():
    r = WithDict(1, 2)
    r.z = 3
    r.__reduce__()[2]["z"] = "changed"
    r.__getstate__()["z"] = "changed"
    assert r.z == 3
    assert WithDict(1, 2).__getstate__() is None
    assert Plain(1, 2, 3).__getstate__() is None


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("make", [
    lambda: Plain(1, "two", [3]),
    lambda: WithDict(1, 2),
    lambda: Collected(None, (1,)),
])
def test_round_trip_every_protocol(protocol, make):
    r = make()
    if hasattr(r, "__dict__"):
        r.extra = {"k": [1]}
    same_record(pickle.loads(pickle.dumps(r, protocol)), r)


def test_round_trip_keeps_shared_and_cyclic_references():
    shared = [1]
    r = Collected(shared, shared)
    r.me = r
    loaded = pickle.loads(pickle.dumps(r))
    assert loaded.x is loaded.y and loaded.me is loaded


def test_copy_and_deepcopy():
    r = WithDict([1], [2])
    r.extra = [3]
    shallow, deep = copy.copy(r), copy.deepcopy(r)
    same_record(shallow, r)
    same_record(deep, r)
    assert shallow.x is r.x and shallow.extra is r.extra
    assert deep.x is not r.x and deep.extra is not r.extra


@pytest.mark.parametrize("before, state, after", [
    (None, {"z": 1}, {"z": 1}),
    ({"a": 1, "z": 0}, {"z": 2}, {"a": 1, "z": 2}),
    ({"a": 1}, {}, {"a": 1}),
    ({"a": 1}, None, {"a": 1}),
])
def test_setstate_merges_into_the_dictionary(before, state, after):
    r = WithDict(1, 2)
    if before is not None:
        r.__dict__.update(before)
    assert r.__setstate__(state) is None
    assert r.__dict__ == after


def test_setstate_never_writes_fields():
    r = WithDict(1, 2)
    r.__setstate__({"x": "state"})
    assert r.x == 1 and r.__dict__ == {"x": "state"}


@pytest.mark.parametrize("record, state, message", [
    (WithDict(1, 2), 5, "dict update failed"),
    (WithDict(1, 2), [("a", 1)], "dict update failed"),
    (Plain(1, 2, 3), {"z": 1}, "object has no __dict__"),
    (Plain(1, 2, 3), 5, "object has no __dict__"),
])
def test_setstate_refuses(record, state, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        record.__setstate__(state)


def test_setstate_of_none_restores_nothing_on_any_class():
    assert Plain(1, 2, 3).__setstate__(None) is None
    r = WithDict(1, 2)
    r.__setstate__(None)
    assert r.__reduce__() == (WithDict, (1, 2))  # no dictionary was created


# ---------------------------------------------------------------------------
# Iterators


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("steps", range(4))
def test_iterator_round_trip_at_every_position(protocol, steps):
    r = Plain(1, 2, 3)
    it = iter(r)
    for _ in range(steps):
        next(it)
    assert it.__reduce__() == (iter, (r,), steps)
    loaded = pickle.loads(pickle.dumps(it, protocol))
    assert list(loaded) == [1, 2, 3][steps:]
    assert list(it) == [1, 2, 3][steps:]


def test_iterator_copies():
    it = iter(WithDict([1], 2))
    next(it)
    assert list(copy.copy(it)) == [2]
    deep = copy.deepcopy(it)
    assert list(it) == [2] and list(deep) == [2]


@pytest.mark.parametrize("state, rest", [
    (-3, [1, 2, 3]),
    (-1, [1, 2, 3]),
    (0, [1, 2, 3]),
    (True, [2, 3]),
    (2, [3]),
    (3, []),
    (100, []),
])
def test_iterator_setstate_clamps(state, rest):
    it = iter(Plain(1, 2, 3))
    next(it)
    assert it.__setstate__(state) is None
    assert it.__length_hint__() == len(rest)
    assert list(it) == rest


@pytest.mark.parametrize("state, error", [("1", TypeError), (1.0, TypeError),
                                          (2**70, OverflowError)])
def test_iterator_setstate_refuses_non_ints(state, error):
    it = iter(Plain(1, 2, 3))
    next(it)
    with pytest.raises(error):
        it.__setstate__(state)
    assert list(it) == [2, 3]


@pytest.mark.parametrize("operation, raises", [
    (lambda r: pickle.loads(pickle.dumps(r)), None),
    (lambda r: r.__getstate__(), None),
    (lambda r: r.__setstate__({"k": r.x}), None),
    (lambda r: r.__setstate__(5), TypeError),
    (lambda r: pickle.loads(pickle.dumps(iter(r))), None),
    (lambda r: iter(r).__setstate__("1"), TypeError),
], ids=["round trip", "getstate", "setstate", "setstate fails", "iterator", "iterator fails"])
def test_pickling_leaks_nothing(assert_no_leak, operation, raises):
    r = WithDict([1], [2])
    r.extra = [3]
    # Unpickling settles the interpreter's caches only after a few thousand
    # rounds when every allocation goes through malloc (sanitizer runs), and
    # keeps a few KiB of cache growth after that; 8 KiB over 1000 calls still
    # catches one small object leaked per call.
    assert_no_leak(lambda: operation(r), WithDict, r, r.x, r.extra, warmup=3000, raises=raises,
                   n=1000, max_bytes=8192)
