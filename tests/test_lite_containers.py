"""What slimvec, slimrow and mutabletuple share, written once and run against
all three: reading, slices, search, concatenation and repetition,
comparison, hashing, representation, copying, pickling, iteration, the
sequence protocol for the rest of Python, and hostile elements."""

import collections.abc
import copy
import gc
import pickle
import sys
import typing

import pytest

from fennic import mutabletuple, slimrow, slimvec
from lite_helpers import (BACKWARDS, KINDS, MUTABLE_KINDS, SLICES, Boom, IndexLike, LiesAboutClass,
                          Raising, Wiper, make, reference_hash, run_child)

NAMES = {slimvec: "slimvec", slimrow: "slimrow", mutabletuple: "mutabletuple"}
PTR = 8  # object reference size on the 64-bit builds we support


@pytest.fixture(params=KINDS, ids=lambda k: k.__name__)
def kind(request):
    return request.param


@pytest.fixture(params=MUTABLE_KINDS, ids=lambda k: k.__name__)
def mutable_kind(request):
    return request.param


def peer(kind):
    """The built-in type each container stands in for."""
    return list if kind is slimvec else tuple


# ---------------------------------------------------------------------------
# Sequence protocol for the rest of Python


def test_sequence_abcs(kind):
    c = make(kind, [1, 2])
    assert isinstance(c, collections.abc.Sequence)
    assert isinstance(c, collections.abc.MutableSequence) == (kind is slimvec)
    assert issubclass(kind, collections.abc.Reversible)


def test_sequence_pattern_matching(kind):
    match make(kind, [1, 2]):
        case [a, b]:
            assert (a, b) == (1, 2)
        case _:
            pytest.fail("not matched as a sequence")
    match make(kind, [1, 2, 3]):
        case [first, *rest]:
            assert first == 1 and rest == [2, 3]


def test_class_getitem_makes_a_generic_alias(kind):
    alias = kind[int]
    assert isinstance(alias, type(list[int]))
    assert typing.get_origin(alias) is kind and typing.get_args(alias) == (int,)
    assert (alias([1]) if kind is slimvec else alias(1)) == make(kind, [1])


# ---------------------------------------------------------------------------
# Reading


@pytest.mark.parametrize("key, expected", [
    (0, 10), (-1, 30), (-3, 10), (True, 20), (False, 10), (IndexLike(1), 20), (IndexLike(-1), 30),
])
def test_item_read(kind, key, expected):
    assert make(kind, [10, 20, 30])[key] == expected


@pytest.mark.parametrize("key, exc, message", [
    (3, IndexError, "index out of range"),
    (-4, IndexError, "index out of range"),
    (IndexLike(5), IndexError, "index out of range"),
    (2**70, IndexError, "cannot fit 'int' into an index-sized integer"),
    ("a", TypeError, "subscript must be integer, slice or string, but not str"),
    (1.0, TypeError, "subscript must be integer, slice or string, but not float"),
    (None, TypeError, "subscript must be integer, slice or string, but not NoneType"),
])
def test_item_read_errors(kind, key, exc, message):
    with pytest.raises(exc) as info:
        make(kind, [10, 20, 30])[key]
    assert str(info.value) == message


@pytest.mark.no_asan(reason="importing numpy leaves interpreter objects that the leak checker "
                             "reports at exit on 3.12; other __index__ keys are checked there")
def test_numpy_integers_are_positions(kind):
    np = pytest.importorskip("numpy")
    c = make(kind, [10, 20, 30])
    assert c[np.int64(1)] == 20 and c[np.uint8(2)] == 30
    assert list(c[np.int32(1):]) == [20, 30]


@pytest.mark.parametrize("key", SLICES, ids=str)
def test_slice_read_matches_the_builtin(kind, key):
    data = [10, 20, 30, 40, 50]
    got = make(kind, data)[key]
    assert type(got) is kind and list(got) == data[key]


def test_contains_count_and_index(kind):
    c = make(kind, [10, 20, 10, None])
    assert 10 in c and None in c and 30 not in c
    assert (c.count(10), c.count(30)) == (2, 0)
    assert (c.index(10), c.index(10, 1), c.index(None), c.index(10, -3, 3)) == (0, 2, 3, 2)
    assert c.index(20, -4 * sys.maxsize, 4 * sys.maxsize) == 1
    assert c.index(20, IndexLike(1), IndexLike(2)) == 1
    nan = float("nan")
    assert nan in make(kind, [nan]) and make(kind, [nan]).count(nan) == 1  # identity first


@pytest.mark.parametrize("args, exc, message", [
    ((30,), ValueError, "{name}.index(x): x not in {name}"),
    ((10, 3), ValueError, "{name}.index(x): x not in {name}"),
    ((20, 0, 1), ValueError, "{name}.index(x): x not in {name}"),
    ((), TypeError, "index expected at least 1 argument, got 0"),
    ((10, 0, 1, 2), TypeError, "index expected at most 3 arguments, got 4"),
    ((10, "a"), TypeError, None),
    ((10, 0, None), TypeError, None),
])
def test_index_errors(kind, args, exc, message):
    with pytest.raises(exc) as info:
        make(kind, [10, 20, 10]).index(*args)
    if message is not None:
        assert str(info.value) == message.format(name=NAMES[kind])


@pytest.mark.parametrize("search", [
    lambda c: 5 in c, lambda c: c.count(5), lambda c: c.index(5), lambda c: c == make(type(c), [0, 1, 2, 3]),
])
def test_search_errors_propagate(kind, search):
    with pytest.raises(Boom):
        search(make(kind, [Raising(), 1, 2, 3]))


@pytest.mark.parametrize("search, result", [
    (lambda c: 5 in c, False),
    (lambda c: c.count(5), 0),
    (lambda c: c == make(type(c), [0, 1, 2, 3]), False),
    (repr, {slimvec: "slimvec([W])", mutabletuple: "mutabletuple(W, None, None, None)"}),
    (lambda c: c.index(5), ValueError),
    (lambda c: c.remove(5) if isinstance(c, slimvec) else c.index(5), ValueError),
])
def test_elements_that_empty_the_container_mid_scan(mutable_kind, search, result):
    # Each hook drops the last reference to the element running it and
    # leaves a container that is empty (slimvec) or all None (mutabletuple).
    c = make(mutable_kind, [None, None, 1, 2])
    c[0], c[1] = Wiper(c), Wiper(c)
    if result is ValueError:
        with pytest.raises(ValueError):
            search(c)
    else:
        assert search(c) == (result[mutable_kind] if isinstance(result, dict) else result)
    assert all(x is None for x in c)


# ---------------------------------------------------------------------------
# Concatenation and repetition


def test_concatenation(kind):
    a, b = make(kind, [1]), make(kind, [2, 3])
    for result in (a + b, a + make(kind)):
        assert type(result) is kind and result is not a
    assert list(a + b) == [1, 2, 3]
    Sub = type("Sub", (kind,), {})
    assert type(make(Sub, [1]) + a) is Sub and type(a + make(Sub, [1])) is kind


@pytest.mark.parametrize("other", [(2,), [2], None, "ab", "impostor"])
def test_concatenation_refuses_other_types(kind, other):
    if other == "impostor":
        other = LiesAboutClass(kind)
    if kind is slimvec and type(other) is list:
        assert list(make(kind, [1]) + other) == [1, 2]  # slimvec + list, as list + list
        return
    with pytest.raises(TypeError) as info:
        make(kind, [1]) + other
    assert str(info.value) == f'can only concatenate tuple (not "{type(other).__name__}") to tuple'


@pytest.mark.parametrize("count, expected", [(-1, []), (0, []), (1, [1, 2]), (3, [1, 2] * 3)])
def test_repetition(kind, count, expected):
    c = make(kind, [1, 2])
    for result in (c * count, count * c):
        assert type(result) is kind and result is not c and list(result) == expected
    assert list(make(kind) * 5) == []


@pytest.mark.parametrize("count", [2**61, 2**62, sys.maxsize, sys.maxsize // 2 + 1])
def test_repetition_too_large(kind, count):
    with pytest.raises(MemoryError):
        make(kind, [1, 2]) * count


# ---------------------------------------------------------------------------
# Comparison and hashing


@pytest.mark.parametrize("a, b", [
    ((), ()), ((1, 2), (1, 2)), ((1, 2), (1, 3)), ((1, 2), (1,)), ((1,), (1, 2)),
    ((2,), (1, 5)), ((1, "a"), (1, "b")),
])
def test_comparisons_match_the_builtin(kind, a, b):
    x, y = make(kind, a), make(kind, b)
    for op in ("__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(x, op)(y) == getattr(list(a), op)(list(b)), op


def test_no_comparison_with_the_builtin_or_impostors(kind):
    c = make(kind, [1, 2])
    assert (c == peer(kind)([1, 2])) is False and (c != peer(kind)([1, 2])) is True
    assert c.__eq__(LiesAboutClass(kind)) is NotImplemented
    with pytest.raises(TypeError, match="not supported"):
        c < peer(kind)([1, 2])


@pytest.mark.parametrize("kind_", [slimvec, slimrow], ids=lambda k: k.__name__)
@pytest.mark.parametrize("items, expected", [((), 3527539), ((1, 2), 3713081631934410656)])
def test_hash_values(kind_, items, expected):
    assert hash(make(kind_, items)) == expected
    assert hash(make(type("Sub", (kind_,), {}), items)) == expected


# Ints hash in place without the interpreter's call, each kind of element on
# its own path: every boundary of that shortcut must give the interpreter's
# hash (-1 hashes as -2; beyond one machine digit the interpreter hashes).
@pytest.mark.parametrize("kind_", [slimvec, slimrow], ids=lambda k: k.__name__)
@pytest.mark.parametrize("items", [
    (-1,), (-2,), (0, -1, 1),
    (2**30 - 1, 2**30, -(2**30) + 1, -(2**30), -(2**30) - 1),
    (2**61 - 2, 2**61 - 1, 2**61, -(2**61) + 1, -(2**61), 10**40, -(10**40)),
    (True, False, 1.0, -1.0, 2.5, "a", b"b", None, -1),
], ids=["minus-one", "minus-two", "small", "one-digit-edges", "modulus-edges", "mixed"])
def test_hash_of_ints_matches_the_interpreter(kind_, items):
    assert hash(make(kind_, items)) == reference_hash(items)


def test_mutabletuple_is_unhashable():
    assert mutabletuple.__hash__ is None
    with pytest.raises(TypeError, match="unhashable type"):
        hash(mutabletuple())


@pytest.mark.parametrize("kind_", [slimvec, slimrow], ids=lambda k: k.__name__)
def test_hash_errors(kind_):
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        hash(make(kind_, [1, []]))
    with pytest.raises(Boom):
        hash(make(kind_, [1, Raising()]))


def test_hash_that_empties_the_slimvec():
    v = slimvec([None, 1, 2])
    v[0] = Wiper(v)
    assert isinstance(hash(v), int) and len(v) == 0


# ---------------------------------------------------------------------------
# Representation


@pytest.mark.parametrize("items, text", [
    ((), "{name}({o}{c})"),
    ((1,), "{name}({o}1{c})"),
    (((1,),), "{name}({o}(1,){c})"),
    ((1, "a"), "{name}({o}1, 'a'{c})"),
])
def test_repr(kind, items, text):
    o, c = ("[", "]") if kind is slimvec else ("", "")
    expected = text.format(name=NAMES[kind], o=o, c=c)
    assert repr(make(kind, items)) == expected
    assert repr(make(type("Sub", (kind,), {}), items)) == expected  # names the fennic type


def test_repr_of_nested_containers():
    assert repr(slimrow(slimrow(1), mutabletuple(), slimvec([2]))) == (
        "slimrow(slimrow(1), mutabletuple(), slimvec([2]))")


@pytest.mark.parametrize("size", [1, 2])
def test_repr_of_self_reference(mutable_kind, size):
    c = make(mutable_kind, [0] * size)
    c[0] = c
    o, cl = ("[", "]") if mutable_kind is slimvec else ("", "")
    name = NAMES[mutable_kind]
    inner = f"{name}({o}...{cl})"
    assert repr(c) == f"{name}({o}{inner}{', 0' if size == 2 else ''}{cl})"
    c[0] = None  # neither type is seen by the collector: break the cycle by hand


def test_repr_errors_propagate(kind):
    for n in (1, 2):
        with pytest.raises(Boom):
            repr(make(kind, [Raising()] * n))


def test_repr_of_deep_nesting_raises_recursion_error(kind):
    c = make(kind)
    for _ in range(100_000):
        c = make(kind, [c])
    with pytest.raises(RecursionError):
        repr(c)


REPR_REPLACES_ITS_ELEMENT = """
from fennic import {kind}
class Element:
    def __init__(self, name):
        self.name = name
    def __repr__(self):
        row[0] = None          # drops the last reference to this element
        row[1] = None
        return "<" + str(len([0] * 1000)) + self.name * 1000 + ">"
for _ in range(200):
    row = {kind}({build})
    text = repr(row)
    assert text.startswith("{kind}(" + "{open}<1000") and text.endswith(", None{close})"), text
print("ok")
"""


@pytest.mark.parametrize("kind_, build, open_, close", [
    ("slimvec", "[Element('a'), Element('b')]", "[", "]"),
    ("mutabletuple", "Element('a'), Element('b')", "", ""),
])
def test_repr_holds_each_element_while_formatting_it(kind_, build, open_, close):
    # The interpreter's list and tuple repr only borrow the elements: an
    # element whose repr dropped itself from the container was formatted
    # after it had been freed (garbage output or a crash).
    code = REPR_REPLACES_ITS_ELEMENT.format(kind=kind_, build=build, open=open_, close=close)
    assert run_child(code).split() == ["ok"]


# ---------------------------------------------------------------------------
# Copy, pickle, size


def test_copy(kind):
    inner = [1]
    c = make(kind, [inner, 2])
    for clone in (copy.copy(c), c.__copy__()):
        assert clone is not c and type(clone) is kind and clone == c and clone[0] is inner
    deep = copy.deepcopy(c)
    assert deep == c and deep[0] is not inner


@pytest.mark.parametrize("items", [(), (1, 2), ("a", None, (3,))])
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip(kind, items, protocol):
    c = make(kind, items)
    loaded = pickle.loads(pickle.dumps(c, protocol))
    assert type(loaded) is kind and loaded == c


def test_pickle_and_copy_do_not_depend_on_a_subclass_iteration(kind):
    Back = BACKWARDS[kind]
    c = make(Back, [1, 2, 3])
    assert list(c) == [3, 2, 1]
    loaded = pickle.loads(pickle.dumps(c))
    assert type(loaded) is Back and loaded == c == copy.copy(c)
    assert list(loaded[:]) == list(c[::-1][::-1])


@pytest.mark.parametrize("n", [0, 1, 5])
def test_sizeof(kind, n):
    c = make(kind, range(n))
    assert c.__sizeof__() == kind.__basicsize__ + PTR * n
    assert sys.getsizeof(c) == sys.getsizeof(peer(kind)(range(n))) - 16 or kind is slimvec
    assert not gc.is_tracked(c)


def test_subclass_operations_keep_the_subclass(kind):
    Sub = type("Sub", (kind,), {})
    s = make(Sub, [3, 1, 2])
    for result in (s[:], s + s, s * 2, copy.copy(s), s[::-1]):
        assert type(result) is Sub


# ---------------------------------------------------------------------------
# Iteration


def test_iteration_and_exhaustion(kind):
    c = make(kind, [1, 2, 3])
    it = iter(c)
    assert iter(it) is it and gc.is_tracked(it)
    assert it.__length_hint__() == 3
    assert next(it) == 1 and it.__length_hint__() == 2
    assert list(it) == [2, 3] and it.__length_hint__() == 0
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    with pytest.raises(TypeError):
        type(it)()


@pytest.mark.parametrize("state, rest", [(-5, [10, 20, 30]), (1, [20, 30]), (3, []), (100, [])])
def test_iterator_setstate(kind, state, rest):
    it = iter(make(kind, [10, 20, 30]))
    assert it.__setstate__(state) is None
    assert list(it) == rest


@pytest.mark.parametrize("state, exc", [("x", TypeError), (None, TypeError), (2**70, OverflowError)])
def test_iterator_setstate_errors(kind, state, exc):
    it = iter(make(kind, [1, 2]))
    with pytest.raises(exc):
        it.__setstate__(state)
    assert list(it) == [1, 2]


@pytest.mark.parametrize("position", range(5))
def test_iterator_pickles_at_every_position(kind, position):
    c = make(kind, [10, 20, 30, 40])
    it = iter(c)
    for _ in range(position):
        next(it, None)
    if position < 4:
        assert it.__reduce__() == (iter, (c,), position)
    rest = pickle.loads(pickle.dumps(it))
    assert list(rest) == [10, 20, 30, 40][position:] == list(it)
    assert it.__reduce__() == (iter, ((),))


@pytest.mark.parametrize("make_iter", [iter, reversed], ids=["iter", "reversed"])
def test_iterator_cycle_through_container_is_not_collected(mutable_kind, make_iter):
    c = make(mutable_kind, [None])
    c[0] = make_iter(c)
    gc.collect()
    assert len(c) == 1 and c[0] is not None  # the cycle survives collection
    c[0] = None  # break it by hand


def test_reversed(kind):
    c = make(kind, [1, 2, 3])
    assert list(reversed(c)) == [3, 2, 1]
    assert list(reversed(make(kind))) == []
