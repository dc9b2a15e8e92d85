"""slimrow and mutabletuple: construction, sequence protocols, hashing, pickling."""

import copy
import gc
import pickle
import sys

import pytest
from hypothesis import given, strategies as st

import fennic
from fennic import _slimrow
from fennic.slimrow import mutabletuple, slimrow
from lite_helpers import IndexLike, Released

ROW_TYPES = [slimrow, mutabletuple]
PTR = 8  # object reference size on the 64-bit builds we support
BASICSIZE = slimrow.__basicsize__


@pytest.fixture(params=ROW_TYPES, ids=lambda t: t.__name__)
def row_type(request):
    return request.param


class Sub(slimrow):
    pass


class MutSub(mutabletuple):
    pass


# ---------------------------------------------------------------------------
# Module and types
# ---------------------------------------------------------------------------


def test_module_exports():
    assert _slimrow.slimrow is slimrow is fennic.slimrow
    assert _slimrow.mutabletuple is mutabletuple is fennic.mutabletuple
    assert _slimrow.__doc__.startswith("Slimrow module provide mutable and immutable tuple types")
    assert slimrow.__module__ == mutabletuple.__module__ == "fennic.slimrow"
    assert slimrow.__doc__ == mutabletuple.__doc__ == "slimrow([...]) --> slimrow\n\n"


def test_layout_is_collector_free_tuple_layout(row_type):
    assert row_type.__basicsize__ == 24 and row_type.__itemsize__ == PTR
    assert not row_type.__flags__ & (1 << 14)  # no collector support
    for n in (0, 1, 3, 10):
        row = row_type(*range(n))
        assert not gc.is_tracked(row)
        assert row.__sizeof__() == BASICSIZE + PTR * n
        # The collector header is the whole difference to a tuple.
        assert sys.getsizeof(tuple(range(n))) - sys.getsizeof(row) == 16


def test_type_attributes_cannot_be_set(row_type):
    with pytest.raises(TypeError):
        row_type.extra = 1


# ---------------------------------------------------------------------------
# Construction and release
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, ()),
        ((1, 2, 3), {}, (1, 2, 3)),
        (([1, 2],), {}, ([1, 2],)),
        (tuple("ab"), {}, ("a", "b")),
        ((1,), {"key": 2}, (1,)),
    ],
)
def test_construction_takes_positional_arguments_as_elements(row_type, args, kwargs, expected):
    for row in (row_type(*args, **kwargs), row_type.__new__(row_type, *args, **kwargs)):
        assert type(row) is row_type
        assert len(row) == len(expected)
        assert all(row[i] == expected[i] for i in range(len(expected)))


def test_every_construction_makes_a_new_object(row_type):
    assert row_type() is not row_type()
    assert len(row_type()) == 0


def test_instances_are_not_callable(row_type):
    with pytest.raises(TypeError, match="not callable"):
        row_type(1, 2)()


def test_construction_and_release_balance_references(row_type):
    item = object()
    before = sys.getrefcount(item)
    rows = [row_type(item, item), row_type.__new__(row_type, item), Sub(item), MutSub(item, item)]
    assert sys.getrefcount(item) == before + 6
    del rows
    assert sys.getrefcount(item) == before


def test_release_drops_elements_last_to_first(row_type):
    Released.log.clear()
    row = row_type(Released("a"), Released("b"), Released("c"))
    del row
    assert Released.log == ["c", "b", "a"]


@pytest.mark.parametrize("base", ROW_TYPES)
def test_deep_nesting_is_released_without_recursion(base):
    head = Released("tail")
    Released.log.clear()
    for _ in range(1_000_000):
        head = base(head, None)
    del head
    assert Released.log == ["tail"]


def test_mixed_nesting_through_subclasses_is_released():
    head = None
    for i in range(200_000):
        head = (Sub, MutSub, slimrow)[i % 3](head)
    del head


# ---------------------------------------------------------------------------
# Subclasses
# ---------------------------------------------------------------------------


class Point(slimrow):
    def __init__(self, x, y):
        self.label = f"{x},{y}"


def test_subclass_is_built_through_new_and_init():
    p = Point(1, 2)
    assert type(p) is Point and len(p) == 2 and p.label == "1,2"
    assert gc.is_tracked(p)  # the interpreter made the subclass collectable


@pytest.mark.parametrize("cls", [Sub, MutSub])
def test_subclass_operations_keep_the_subclass(cls):
    row = cls(1, 2)
    for result in (row + slimrow(3), row * 2, row[0:1], copy.copy(row)):
        assert type(result) is cls
    assert type(slimrow(1) + row) is slimrow


def test_subclass_attributes_survive_copy_and_pickle():
    p = Point(1, 2)
    p.extra = [3]
    for clone in (copy.copy(p), pickle.loads(pickle.dumps(p))):
        assert type(clone) is Point and clone == p
        assert clone.__dict__ == {"label": "1,2", "extra": [3]}
    assert copy.copy(p).extra is p.extra


class Bare(mutabletuple):
    __slots__ = ()


def test_subclass_without_dict():
    row = Bare(1, 2)
    with pytest.raises(AttributeError):
        row.x = 1
    assert pickle.loads(pickle.dumps(row)) == row and copy.copy(row) == row


def test_subclass_instance_releases_its_dict_and_elements():
    Released.log.clear()
    p = Sub(Released("element"))
    p.attr = Released("attr")
    del p
    assert sorted(Released.log) == ["attr", "element"]


def test_subclass_in_reference_cycle_through_dict_is_collected():
    Released.log.clear()
    p = Sub(Released("element"))
    p.me = p
    del p
    gc.collect()
    assert Released.log == ["element"]


# ---------------------------------------------------------------------------
# Reading
# ---------------------------------------------------------------------------


def test_truth_and_nonzero(row_type):
    assert not row_type() and row_type(0)
    assert row_type().__nonzero__() is False
    assert row_type(None).__nonzero__() is True


# ---------------------------------------------------------------------------
# Writing (mutabletuple only)
# ---------------------------------------------------------------------------


@pytest.fixture
def mt():
    return mutabletuple(10, 20, 30)


@pytest.mark.parametrize(
    "key, value, expected",
    [
        (0, 1, (1, 20, 30)),
        (-1, 1, (10, 20, 1)),
        (True, 1, (10, 1, 30)),
        (IndexLike(-1), 1, (10, 20, 1)),
        (slice(0, 2), (1, 2), (1, 2, 30)),
        (slice(0, 2), [1, 2], (1, 2, 30)),
        (slice(1, None), iter("ab"), (10, "a", "b")),
        (slice(1, 1), [], (10, 20, 30)),
        (slice(2, 1), [], (10, 20, 30)),
        (slice(-100, 100), range(3), (0, 1, 2)),
        (slice(None, None, 2), "ab", ("a", 20, "b")),
        (slice(None, None, -1), (1, 2, 3), (3, 2, 1)),
    ],
)
def test_mutabletuple_assignment(mt, key, value, expected):
    mt[key] = value
    assert tuple(mt) == expected
    assert len(mt) == 3


def test_mutabletuple_slice_assignment_from_itself(mt):
    mt[0:3] = mt
    assert tuple(mt) == (10, 20, 30)
    mt[0:2] = mt[1:3]
    assert tuple(mt) == (20, 30, 30)


@pytest.mark.parametrize(
    "key, value, exc, message",
    [
        (3, 1, IndexError, "assignment index out of range"),
        (-4, 1, IndexError, "assignment index out of range"),
        ("a", 1, TypeError, "indices must be integers, not str"),
        (1.5, 1, TypeError, "indices must be integers, not float"),
        (2**70, 1, IndexError, "cannot fit 'int' into an index-sized integer"),
        (slice(0, 2), 5, TypeError, "can only assign an iterable"),
        (slice(0, 2), [1], ValueError, None),
        (slice(0, 2), [1, 2, 3], ValueError, None),
        (slice(2, 1), [1], ValueError, None),
        (slice(None, None, 2), [1], ValueError,
         "attempt to assign sequence of size 1 to extended slice of size 2"),
        (slice(0, 2), [1], ValueError, "attempt to assign sequence of size 1 to slice of size 2"),
        (slice(0, 1, 0), [1], ValueError, "slice step cannot be zero"),
    ],
)
def test_mutabletuple_failed_assignment_changes_nothing(mt, key, value, exc, message):
    with pytest.raises(exc) as info:
        mt[key] = value
    if message is not None:
        assert str(info.value) == message
    assert tuple(mt) == (10, 20, 30)


@pytest.mark.parametrize(
    "key, kind",
    [(0, "item"), (-1, "item"), (slice(0, 1), "slice"), (slice(None), "slice"), (slice(1, 1), "slice")],
)
def test_mutabletuple_refuses_deletion(mt, key, kind):
    with pytest.raises(TypeError) as info:
        del mt[key]
    assert str(info.value) == f"'mutabletuple' object does not support {kind} deletion"
    assert tuple(mt) == (10, 20, 30)


def test_mutabletuple_deletion_out_of_range_reports_the_position(mt):
    with pytest.raises(IndexError, match="assignment index out of range"):
        del mt[5]


def test_mutabletuple_assignment_failing_midway_through_iteration(mt):
    def items():
        yield 1
        raise KeyError("boom")

    with pytest.raises(KeyError):
        mt[0:2] = items()
    assert tuple(mt) == (10, 20, 30)


@pytest.mark.parametrize("key", [0, slice(0, 1)])
def test_slimrow_refuses_item_assignment_and_deletion(key):
    row = slimrow(10, 20)
    with pytest.raises(TypeError, match="does not support item assignment"):
        row[key] = (1,)
    with pytest.raises(TypeError, match="support item deletion"):
        del row[key]
    assert tuple(row) == (10, 20)


@pytest.mark.parametrize("key", [0, slice(0, 1)])
def test_released_element_sees_the_new_value(mt, key):
    seen = []

    class Watcher:
        def __del__(self):
            seen.append(mt[0])

    mt[0] = Watcher()
    mt[key] = "new" if isinstance(key, int) else ["new"]
    assert seen == ["new"]


def test_assignment_releases_the_replaced_element(mt):
    Released.log.clear()
    mt[0] = Released("old")
    mt[0] = 1
    assert Released.log == ["old"]
    mt[1:3] = (Released("a"), Released("b"))
    mt[1:3] = (0, 0)
    assert sorted(Released.log) == ["a", "b", "old"]


# ---------------------------------------------------------------------------
# Concatenation and repetition
# ---------------------------------------------------------------------------


def test_augmented_operations_rebind(row_type):
    row = original = row_type(1)
    row += row_type(2)
    row *= 2
    assert tuple(row) == (1, 2, 1, 2) and tuple(original) == (1,)


# ---------------------------------------------------------------------------
# Comparison
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ((1, 2), (1, 2), {"==": True, "!=": False, "<": False, "<=": True}),
        ((1, 2), (1, 2, 0), {"==": False, "!=": True, "<": True, "<=": True, ">": False}),
        ((1, 3), (1, 2, 0), {"==": False, "<": False, ">": True, ">=": True}),
        ((), (), {"==": True, "<": False, ">=": True}),
        (("a",), ("b",), {"<": True, ">": False}),
    ],
)
@pytest.mark.parametrize("left", ROW_TYPES)
@pytest.mark.parametrize("right", ROW_TYPES)
def test_comparison_across_types(left, right, a, b, expected):
    x, y = left(*a), right(*b)
    ops = {
        "==": lambda: x == y,
        "!=": lambda: x != y,
        "<": lambda: x < y,
        "<=": lambda: x <= y,
        ">": lambda: x > y,
        ">=": lambda: x >= y,
    }
    for op, want in expected.items():
        assert ops[op]() is want, op


def test_comparison_survives_elements_replaced_mid_scan():
    left = mutabletuple(None, 2)

    class Replacer:
        def __eq__(self, other):
            left[0] = 0  # drops the last reference to this very object
            left[1] = 0
            return True

        def __lt__(self, other):
            return NotImplemented

    left[0] = Replacer()
    assert (left == mutabletuple(1, 2)) is False
    left[0] = Replacer()
    assert (left < mutabletuple(1, 5)) is True


# ---------------------------------------------------------------------------
# Hashing
# ---------------------------------------------------------------------------


def test_row_hash_follows_equality():
    assert hash(slimrow(1, "a", (2,))) == hash(slimrow(1, "a", (2,)))
    assert hash(slimrow(1, 2)) != hash(slimrow(2, 1))
    assert len({slimrow(1), slimrow(1), slimrow(2)}) == 2


def test_row_hash_never_minus_one():
    class MinusOne:
        def __init__(self, value):
            self.value = value

        def __hash__(self):
            return self.value

    # Search for an element hash that makes the mix come out at -1.
    x0, mult = 3430008, 1000003
    target = (-1 - 97531) % 2**64
    y = (x0 ^ (target * pow(mult, -1, 2**64))) % 2**64
    y = y - 2**64 if y >= 2**63 else y
    assert hash(slimrow(MinusOne(y))) == -2


# ---------------------------------------------------------------------------
# Representation
# ---------------------------------------------------------------------------


# ---------------------------------------------------------------------------
# Copying and pickling
# ---------------------------------------------------------------------------


def test_reduce_and_getnewargs(row_type):
    row = row_type(10, 20)
    assert row.__reduce__() == (row_type, (10, 20))
    assert row.__getnewargs__() == (10, 20)
    assert type(row.__getnewargs__()) is tuple


# ---------------------------------------------------------------------------
# Iterator
# ---------------------------------------------------------------------------


def test_iterator_type():
    it = iter(slimrow(1))
    assert type(it) is _slimrow.slimrowiter is type(iter(mutabletuple()))
    assert _slimrow.slimrowiter.__name__ == "slimrow_iterator"
    assert _slimrow.slimrowiter.__module__ == "fennic.slimrow"
    assert gc.is_tracked(it)
    with pytest.raises(TypeError):
        type(it)()


def test_iterator_sees_replaced_elements():
    m = mutabletuple(1, 2, 3)
    it = iter(m)
    next(it)
    m[1] = "x"
    assert list(it) == ["x", 3]


# ---------------------------------------------------------------------------
# Differential tests against tuple and list
# ---------------------------------------------------------------------------

elements = st.lists(st.integers(-5, 5) | st.text(max_size=2), max_size=8)
indices = st.integers(-10, 10)
steps = st.none() | st.integers(-3, 3).filter(bool)
slices = st.builds(slice, st.none() | indices, st.none() | indices, steps)


@given(elements, elements, indices, slices, st.integers(-2, 3))
def test_slimrow_reads_like_tuple(a, b, i, s, n):
    ra, rb, ta, tb = slimrow(*a), slimrow(*b), tuple(a), tuple(b)
    assert len(ra) == len(ta) and list(ra) == list(ta)
    assert tuple(ra[s]) == ta[s]
    if -len(ta) <= i < len(ta):
        assert ra[i] == ta[i]
    else:
        with pytest.raises(IndexError):
            ra[i]
    assert tuple(ra + rb) == ta + tb
    assert tuple(ra * n) == ta * n
    if all(isinstance(x, int) for x in a + b) or all(isinstance(x, str) for x in a + b):
        for op in ("__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__"):
            assert getattr(ra, op)(rb) == getattr(ta, op)(tb), op
    if ra == rb:
        assert hash(ra) == hash(rb)


@given(elements, st.lists(st.tuples(slices | indices, elements), max_size=6))
def test_mutabletuple_writes_like_fixed_length_list(items, writes):
    m, ref = mutabletuple(*items), list(items)
    for key, value in writes:
        if isinstance(key, int):
            if -len(ref) <= key < len(ref):
                m[key] = value
                ref[key] = value
            else:
                with pytest.raises(IndexError):
                    m[key] = value
            continue
        length = len(range(*key.indices(len(ref))))
        if length == len(value):
            m[key] = value
            ref[key] = value
        else:
            with pytest.raises(ValueError):
                m[key] = value
        assert len(m) == len(items)
    assert list(m) == ref
