"""slimvec: the collector-free list of fennic._slimvec."""

import copy
import ctypes
import gc
import pickle
import sys
import weakref

import pytest
from hypothesis import settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

import fennic
from fennic import _slimvec
from fennic._slimvec import slimvec, slimvec_fromargs, slimveciter

PTR = ctypes.sizeof(ctypes.c_void_p)
BASICSIZE = slimvec.__basicsize__


def capacity(v):
    """The `allocated` field, which follows ob_size and ob_item."""
    return ctypes.c_ssize_t.from_address(id(v) + BASICSIZE - PTR).value


sv = slimvec_fromargs


class Sub(slimvec):
    pass


class Slotted(slimvec):
    __slots__ = ("a", "b")


class Boom(Exception):
    pass


class Raising:
    """An element whose comparisons, hash and repr raise."""

    def __eq__(self, other):
        raise Boom

    __lt__ = __eq__

    def __hash__(self):
        raise Boom

    def __repr__(self):
        raise Boom


class Emptier:
    """An element whose comparisons, hash and repr empty the slimvec it sits in."""

    def __init__(self, target=None, result=False):
        self.target = target
        self.result = result

    def _empty(self):
        while len(self.target):
            del self.target[0]

    def __eq__(self, other):
        self._empty()
        return self.result

    def __lt__(self, other):
        self._empty()
        return True

    def __hash__(self):
        self._empty()
        return 7

    def __repr__(self):
        self._empty()
        return "E"


# ---------------------------------------------------------------------------
# Module and type


def test_module_contents():
    assert _slimvec.__doc__ == (
        "Slimvec module provide lite list type without cyclic garbage collection "
        "(reference count only)."
    )
    assert _slimvec.slimvec is slimvec and _slimvec.slimveciter is slimveciter
    assert fennic.slimvec is slimvec and fennic.slimvec_fromargs is slimvec_fromargs
    assert slimvec.__name__ == "slimvec" and slimvec.__module__ == "fennic._slimvec"
    assert slimvec.__doc__ == "slimvec([...]) --> slimvec\n\n"
    assert slimvec_fromargs.__doc__ == "Create new slimvec from args"
    assert slimveciter.__name__ == "slimvec_iterator"
    assert slimveciter.__module__ == "fennic.slimvec"
    assert type(iter(sv())) is slimveciter


def test_type_layout_and_flags():
    assert BASICSIZE == list.__basicsize__ and slimvec.__itemsize__ == 0
    assert not slimvec.__flags__ & (1 << 14)  # no collector support
    assert not slimvec.__flags__ & (1 << 5)  # not a sequence for `match`
    assert not hasattr(sv(), "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(sv())
    for name in ("append", "extend", "remove", "__copy__", "__bool__", "__sizeof__", "__reduce__"):
        assert name in slimvec.__dict__


def test_instances_are_not_tracked_and_smaller_than_lists():
    v = sv(1, 2, 3)
    assert not gc.is_tracked(v) and not gc.is_tracked(sv())
    assert gc.is_tracked(iter(v))
    # No collector header: 16 bytes less than a list of the same length.
    assert sys.getsizeof(sv()) == sys.getsizeof([]) - 16 == 40
    assert sys.getsizeof(v) == 40 + 3 * PTR


def test_init_entry_returns_the_loaded_module():
    lib = ctypes.PyDLL(_slimvec.__file__)
    lib.PyInit__slimvec.restype = ctypes.py_object
    assert lib.PyInit__slimvec() is _slimvec


def test_sequence_pattern_does_not_match():
    match sv(1, 2):
        case [a, b]:
            matched = True
        case _:
            matched = False
    assert not matched


# ---------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize(
    "source, expected",
    [
        ([], []),
        ((), []),
        ([1, "a", None], [1, "a", None]),
        ((1, 2), [1, 2]),
        ("ab", ["a", "b"]),
        (range(4), [0, 1, 2, 3]),
        ((x * 2 for x in range(3)), [0, 2, 4]),
        ({"k": 1}, ["k"]),
        (sv(5, 6), [5, 6]),
        (type("L", (list,), {})([7, 8]), [7, 8]),
        (type("T", (tuple,), {})((9,)), [9]),
    ],
)
def test_construct_from_iterable(source, expected):
    v = slimvec(source)
    assert type(v) is slimvec and list(v) == expected
    assert capacity(v) == len(expected)


def test_construct_ignores_keywords():
    assert list(slimvec([1, 2], key=3)) == [1, 2]
    assert list(Sub([1], key=3)) == [1]


@pytest.mark.parametrize("cls, name", [(slimvec, "fennic._slimvec.slimvec"), (Sub, "Sub")])
@pytest.mark.parametrize("args", [(), ([1], [2])])
def test_construct_needs_exactly_one_argument(cls, name, args):
    with pytest.raises(TypeError) as info:
        cls(*args)
    assert str(info.value) == f"{name}.__new__ accept only one argument"


def test_construct_from_non_iterable_or_failing_iterable():
    with pytest.raises(TypeError, match="not iterable"):
        slimvec(5)

    def failing():
        yield 1
        raise Boom

    with pytest.raises(Boom):
        slimvec(failing())


def test_fromargs():
    assert list(slimvec_fromargs()) == []
    v = slimvec_fromargs([1, 2])
    assert len(v) == 1 and v[0] == [1, 2]
    assert type(slimvec_fromargs(1, 2, 3)) is slimvec and list(slimvec_fromargs(1, 2, 3)) == [1, 2, 3]
    with pytest.raises(TypeError):
        slimvec_fromargs(x=1)


# ---------------------------------------------------------------------------
# Growth: append and extend


def test_append_growth_sequence():
    v = sv()
    seen = []
    for i in range(106):
        v.append(i)
        if capacity(v) not in seen:
            seen.append(capacity(v))
    assert seen == [4, 8, 16, 25, 35, 46, 58, 72, 88, 106]
    assert list(v) == list(range(106))


def test_first_append_and_extend_capacities():
    v = sv(1, 2, 3)
    v.append(4)
    assert capacity(v) == 7
    e = sv()
    e.extend([1, 2, 3])
    assert capacity(e) == 7 and list(e) == [1, 2, 3]
    e.extend([])
    assert capacity(e) == 7


def test_deletion_keeps_capacity_for_later_appends():
    v = slimvec(range(10))
    cap = capacity(v)
    for _ in range(4):
        del v[0]
    assert capacity(v) == cap
    for i in range(4):
        v.append(i)
    assert capacity(v) == cap and list(v) == [4, 5, 6, 7, 8, 9, 0, 1, 2, 3]


@pytest.mark.parametrize(
    "arg, added",
    [([1, 2], [1, 2]), ((3,), [3]), ("xy", ["x", "y"]), (range(2), [0, 1]), (sv(8, 9), [8, 9])],
)
def test_extend(arg, added):
    v = sv(0)
    assert v.extend(arg) is None
    assert list(v) == [0] + added


def test_extend_by_itself_appends_a_copy():
    v = sv(1, 2, 3)
    v.extend(v)
    assert list(v) == [1, 2, 3, 1, 2, 3]


def test_extend_refuses_non_iterables_and_keeps_contents():
    v = sv(1)
    with pytest.raises(TypeError, match="^argument must be iterable$"):
        v.extend(7)

    def failing():
        yield 2
        raise Boom

    with pytest.raises(Boom):
        v.extend(failing())
    assert list(v) == [1] and capacity(v) == 1


def test_extend_with_generator_that_changes_the_target():
    v = sv(1, 2, 3)

    def gen():
        del v[0]
        del v[0]
        yield "x"

    v.extend(gen())
    assert list(v) == [3, "x"]


# ---------------------------------------------------------------------------
# Element access


def test_item_read():
    v = sv(10, 20, 30)
    assert (v[0], v[-1], v[True], v[-3]) == (10, 30, 20, 10)
    for i in (3, -4, 2**40):
        with pytest.raises(IndexError, match="^index out of range$"):
            v[i]


@pytest.mark.parametrize(
    "key, read_msg, write_msg",
    [
        ("a", "subscript must be integer, slice or string, but not str",
         "indices must be integers, not str"),
        (1.0, "subscript must be integer, slice or string, but not float",
         "indices must be integers, not float"),
        (None, "subscript must be integer, slice or string, but not NoneType",
         "indices must be integers, not NoneType"),
    ],
)
def test_refused_keys(key, read_msg, write_msg):
    v = sv(10, 20, 30)
    with pytest.raises(TypeError) as info:
        v[key]
    assert str(info.value) == read_msg
    with pytest.raises(TypeError) as info:
        v[key] = 1
    assert str(info.value) == write_msg
    assert list(v) == [10, 20, 30]


class IndexLike:
    def __index__(self):
        return 1


def test_index_capable_keys_need_real_ints():
    v = sv(10, 20, 30)
    with pytest.raises(TypeError):
        v[IndexLike()]
    with pytest.raises(TypeError):
        v[IndexLike()] = 0
    with pytest.raises(OverflowError):
        v[2**70]
    with pytest.raises(OverflowError):
        v[2**70] = 0
    assert list(v) == [10, 20, 30]


def test_item_write_and_delete():
    v = sv(10, 20, 30)
    v[0] = 1
    v[-1] = 3
    assert list(v) == [1, 20, 3]
    for i in (3, -4):
        with pytest.raises(IndexError, match="^assignment index out of range$"):
            v[i] = 0
        with pytest.raises(IndexError, match="^assignment index out of range$"):
            del v[i]
    del v[1]
    assert list(v) == [1, 3] and capacity(v) == 3
    del v[-1]
    del v[0]
    assert list(v) == [] and not v


def test_write_releases_old_value_after_storing_new_one():
    v = sv(None)
    seen = []

    class Watch:
        def __del__(self):
            seen.append(v[0])

    v[0] = Watch()
    v[0] = "new"
    assert seen == ["new"]


# ---------------------------------------------------------------------------
# Slices

SLICES = [
    slice(None), slice(1, None), slice(None, 2), slice(5, 9), slice(2, 1), slice(-2, None),
    slice(None, None, 2), slice(None, None, -1), slice(4, 0, -2), slice(-10, 10, 3),
    slice(1, 1), slice(None, None, -3),
]


@pytest.mark.parametrize("key", SLICES, ids=str)
def test_slice_read_matches_list(key):
    data = [10, 20, 30, 40, 50]
    got = sv(*data)[key]
    assert type(got) is slimvec and list(got) == data[key]
    assert capacity(got) == len(got)
    assert type(Sub(data)[key]) is Sub


@pytest.mark.parametrize("key", SLICES, ids=str)
def test_slice_assign_of_same_length_matches_list(key):
    data = [10, 20, 30, 40, 50]
    expected = list(data)
    values = [f"n{i}" for i in range(len(expected[key]))]
    expected[key] = values
    v = sv(*data)
    v[key] = iter(values)  # any iterable
    assert list(v) == expected


@pytest.mark.parametrize(
    "key, value", [(slice(0, 2), [1]), (slice(0, 2), [1, 2, 3]), (slice(1, 1), [1]),
                   (slice(None, None, 2), [1]), (slice(3, 1), [9])],
    ids=str,
)
def test_slice_assign_of_other_length_changes_nothing(key, value):
    v = sv(10, 20, 30)
    with pytest.raises(ValueError, match="^attempt to assign sequence of size"):
        v[key] = value
    assert list(v) == [10, 20, 30]


def test_slice_assign_special_values():
    v = sv(10, 20, 30)
    v[1:1] = []
    v[5:9] = ()
    assert list(v) == [10, 20, 30]
    v[0:3] = v
    assert list(v) == [10, 20, 30]
    v[::-1] = v
    assert list(v) == [30, 20, 10]
    v[:2] = sv("a", "b")
    assert list(v) == ["a", "b", 10]
    with pytest.raises(TypeError, match="^can only assign an iterable$"):
        v[0:2] = 5
    assert list(v) == ["a", "b", 10]


@pytest.mark.parametrize("key", [slice(0, 1), slice(1, 1), slice(None), slice(None, None, 2)], ids=str)
def test_slice_deletion_is_refused(key):
    v = sv(10, 20, 30)
    with pytest.raises(TypeError, match="^'slimvec' object does not support slice deletion$"):
        del v[key]
    assert list(v) == [10, 20, 30]


def test_slice_assign_from_iterable_that_shrinks_the_target():
    v = sv(1, 2, 3, 4)

    def gen():
        del v[0]
        del v[0]
        yield from "abcd"

    # The slice is measured after the value has been collected: 2 elements left.
    with pytest.raises(ValueError):
        v[0:4] = gen()
    assert list(v) == [3, 4]

    def gen2():
        del v[0]
        yield "z"

    v[0:4] = gen2()
    assert list(v) == ["z"]


def test_slice_assign_releases_old_values_after_storing_all():
    v = sv(None, None)
    seen = []

    class Watch:
        def __del__(self):
            seen.append(list(v))

    v[:] = [Watch(), Watch()]
    v[:] = ["x", "y"]
    assert seen == [["x", "y"], ["x", "y"]]


# ---------------------------------------------------------------------------
# Concatenation and repetition


def test_concat():
    v = sv(10, 20, 30)
    assert list(v + v) == [10, 20, 30] * 2
    assert list(v + sv()) == [10, 20, 30] and (v + sv()) is not v
    assert type(Sub([1]) + v) is Sub and type(v + Sub([1])) is slimvec
    w = v
    w += sv(1)
    assert list(v) == [10, 20, 30] and list(w) == [10, 20, 30, 1]


class LiesAboutClass:
    @property
    def __class__(self):
        return slimvec


@pytest.mark.parametrize("other, name", [([1], "list"), ((1,), "tuple"), (LiesAboutClass(), "LiesAboutClass")])
def test_concat_refuses_other_types(other, name):
    with pytest.raises(TypeError) as info:
        sv(1) + other
    assert str(info.value) == f'can only concatenate tuple (not "{name}") to tuple'


@pytest.mark.parametrize("n, expected", [(-1, []), (0, []), (1, [1, 2]), (3, [1, 2] * 3)])
def test_repeat(n, expected):
    v = sv(1, 2)
    r = v * n
    assert list(r) == expected and r is not v and list(n * v) == expected
    assert capacity(r) == len(expected)
    assert type(Sub([1, 2]) * n) is Sub
    assert list(sv() * 5) == []


@pytest.mark.parametrize("op", [lambda v: v * 2**62, lambda v: v * sys.maxsize])
def test_oversized_repeat_raises_memory_error(op):
    with pytest.raises(MemoryError):
        op(sv(1, 2))


# ---------------------------------------------------------------------------
# Comparison and hashing


@pytest.mark.parametrize(
    "a, b",
    [((), ()), ((1, 2), (1, 2)), ((1, 2), (1, 3)), ((1, 2), (1,)), ((1,), (1, 2)),
     ((2,), (1, 5)), ((1, "a"), (1, "b")), ((float("nan"),), (float("nan"),))],
)
def test_comparisons_match_lists(a, b):
    x, y = sv(*a), sv(*b)
    for op in ("__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(x, op)(y) == getattr(list(a), op)(list(b)), op


def test_comparison_with_other_types():
    assert (sv(1) == [1]) is False and (sv(1) != (1,)) is True
    assert sv(1).__eq__(LiesAboutClass()) is NotImplemented
    with pytest.raises(TypeError):
        sv(1) < [1]
    assert Sub([1, 2]) == sv(1, 2)
    nan = float("nan")
    assert sv(nan) == sv(nan)  # identity first, as for lists


def test_comparison_errors_propagate():
    with pytest.raises(Boom):
        sv(Raising()) == sv(1)
    with pytest.raises(Boom):
        sv(1, Raising()) < sv(1, 2)


@pytest.mark.parametrize("op", ["__eq__", "__lt__"])
def test_comparison_that_empties_an_operand(op):
    v = sv(None, 1, 2)
    v[0] = Emptier(v)
    result = getattr(v, op)(sv(0, 1, 2))
    assert result in (True, False)
    assert len(v) == 0


def test_hash_values():
    assert hash(sv()) == 3527539
    assert hash(sv(1, 2)) == 3713081631934410656
    assert hash(Sub([1, 2])) == 3713081631934410656
    v = sv(1)
    h = hash(v)
    v.append(1)
    assert hash(v) != h
    assert hash(sv(1, (2, 3))) == hash(sv(1, (2, 3)))


def test_hash_errors():
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        hash(sv([]))
    with pytest.raises(Boom):
        hash(sv(1, Raising()))


def test_hash_that_empties_the_slimvec():
    v = sv(None, 1, 2)
    v[0] = Emptier(v)
    assert isinstance(hash(v), int)
    assert len(v) == 0


# ---------------------------------------------------------------------------
# Representation, copy, size, truth, remove


@pytest.mark.parametrize(
    "v, text",
    [(sv(), "slimvec([])"), (sv(1, "a"), "slimvec([1, 'a'])"), (sv(sv()), "slimvec([slimvec([])])"),
     (Sub([1]), "slimvec([1])")],
)
def test_repr(v, text):
    assert repr(v) == text


def test_repr_of_self_reference_and_errors():
    v = sv()
    v.append(v)
    assert repr(v) == "slimvec([slimvec([...])])"
    v[0] = None  # break the cycle
    with pytest.raises(Boom):
        repr(sv(1, Raising()))
    v = sv(None, 1, 2)
    v[0] = Emptier(v)
    assert repr(v) == "slimvec([E])"


def test_copy():
    inner = [1]
    v = sv(inner, 2)
    for c in (v.__copy__(), copy.copy(v)):
        assert c == v and c is not v and c[0] is inner and capacity(c) == 2
    d = copy.deepcopy(v)
    assert d == v and d[0] is not inner


@pytest.mark.parametrize("n", [0, 1, 5])
def test_sizeof_counts_length_not_capacity(n):
    v = slimvec(range(n))
    v.append(0)
    del v[-1]
    assert v.__sizeof__() == BASICSIZE + PTR * n


def test_truth():
    assert not sv() and sv(0)
    assert sv().__bool__() is False and sv(0).__bool__() is True


def test_remove():
    v = sv(10, 20, 30, 20)
    assert v.remove(20) is None
    assert list(v) == [10, 30, 20]
    with pytest.raises(ValueError, match=r"^slimvec.remove\(x\): x not in slimvec$"):
        v.remove(99)
    assert list(v) == [10, 30, 20]
    nan = float("nan")
    w = sv(nan)
    w.remove(nan)  # identity matches
    assert len(w) == 0
    with pytest.raises(Boom):
        sv(Raising()).remove(1)


def test_remove_where_the_comparison_empties_the_slimvec():
    v = sv(None, 1)
    v[0] = Emptier(v, result=True)
    v.remove(5)
    assert len(v) == 0
    v = sv(1, None)
    v[1] = Emptier(v, result=False)
    with pytest.raises(ValueError):
        v.remove(5)


# ---------------------------------------------------------------------------
# Pickling


def test_reduce_form():
    assert sv(10, 20, 30).__reduce__() == (slimvec, ((10, 20, 30),))


@pytest.mark.parametrize("proto", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("v", [sv(), sv(1, 2), sv("a", (1, 2), sv(3))], ids=repr)
def test_pickle_round_trip(v, proto):
    loaded = pickle.loads(pickle.dumps(v, proto))
    assert type(loaded) is slimvec and loaded == v


# ---------------------------------------------------------------------------
# Iterator


def test_iteration_and_exhaustion():
    v = sv(1, 2, 3)
    it = iter(v)
    assert iter(it) is it
    assert list(it) == [1, 2, 3]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    v.append(4)
    with pytest.raises(StopIteration):
        next(it)
    assert 2 in v and 9 not in v


def test_iterator_follows_growth_and_shrinking():
    v = sv(1)
    out = []
    for x in v:
        out.append(x)
        if x < 4:
            v.append(x + 1)
    assert out == [1, 2, 3, 4]
    v = sv(1, 2, 3)
    it = iter(v)
    next(it)
    assert it.__length_hint__() == 2
    del v[0], v[0], v[0]
    assert it.__length_hint__() == 0
    with pytest.raises(StopIteration):
        next(it)
    assert it.__length_hint__() == 0


@pytest.mark.parametrize("state, expected", [(-5, [1, 2, 3]), (1, [2, 3]), (3, []), (100, [])])
def test_iterator_setstate_clamps(state, expected):
    it = iter(sv(1, 2, 3))
    assert it.__setstate__(state) is None
    assert list(it) == expected


def test_iterator_setstate_errors_and_exhausted():
    it = iter(sv(1, 2, 3))
    with pytest.raises(TypeError):
        it.__setstate__("x")
    with pytest.raises(OverflowError):
        it.__setstate__(2**70)
    assert next(it) == 1
    list(it)
    it.__setstate__(0)
    assert list(it) == []


def test_iterator_reduce_forms():
    v = sv(10, 20, 30)
    it = iter(v)
    next(it)
    assert it.__reduce__() == (iter, (v,), 1)
    list(it)
    assert it.__reduce__() == (iter, ((),))


@pytest.mark.parametrize("position", range(5))
def test_iterator_pickles_at_every_position(position):
    v = sv(10, 20, 30, 40)
    it = iter(v)
    for _ in range(position):
        next(it, None)
    rest = pickle.loads(pickle.dumps(it))
    assert list(rest) == [10, 20, 30, 40][position:]
    assert list(it) == [10, 20, 30, 40][position:]


def test_iterator_type_cannot_be_instantiated():
    with pytest.raises(TypeError):
        type(iter(sv()))()
    with pytest.raises(TypeError):
        class X(slimveciter):
            pass


def test_iterator_cycle_through_container_is_not_collected():
    v = sv()
    v.append(iter(v))
    gc.collect()
    assert len(v) == 1 and type(v[0]) is slimveciter  # the cycle survives collection
    v[0] = None  # break it by hand


# ---------------------------------------------------------------------------
# Subclasses defined in Python


def test_subclass_instances_get_dict_and_collector_support():
    s = Sub([1, 2])
    s.note = "x"
    assert s.note == "x" and gc.is_tracked(s)
    r = weakref.ref(s)
    del s
    assert r() is None


def test_subclass_with_slots():
    s = Slotted([1])
    s.a = [5]
    assert s.a == [5] and not hasattr(s, "b") and not hasattr(s, "__dict__")
    with pytest.raises(AttributeError):
        s.c = 1


def test_subclass_release_runs_finalizer_and_releases_everything():
    released = []

    class Finalized(slimvec):
        def __del__(self):
            released.append(len(self))

    class Marker:
        pass

    m = Marker()
    r = weakref.ref(m)
    f = Finalized([1, m])
    f.attr = Marker()
    ra = weakref.ref(f.attr)
    del f, m
    assert released == [2]
    assert r() is None and ra() is None


@pytest.mark.parametrize("cls", [Sub, Slotted])
def test_subclass_copy_and_pickle_keep_attributes(cls):
    s = cls([1, 2])
    s.a = "kept"
    for c in (copy.copy(s), pickle.loads(pickle.dumps(s))):
        assert type(c) is cls and list(c) == [1, 2] and c.a == "kept"
    plain = cls([3])
    assert plain.__reduce__() == (cls, ((3,),))


class Backwards(slimvec):
    def __iter__(self):
        return iter([self[i] for i in range(len(self) - 1, -1, -1)])


def test_pickle_does_not_depend_on_a_subclass_iteration():
    v = Backwards([1, 2, 3])
    assert list(v) == [3, 2, 1]
    assert v.__reduce__() == (Backwards, ((1, 2, 3),))
    loaded = pickle.loads(pickle.dumps(v))
    assert type(loaded) is Backwards and loaded == v == copy.copy(v)


def test_subclass_operations_return_subclass():
    s = Sub([3, 1, 2])
    for result in (s[:], s + s, s * 2, copy.copy(s)):
        assert type(result) is Sub


# ---------------------------------------------------------------------------
# Deep nesting


def nested(depth, make=slimvec_fromargs, seed=None):
    v = sv() if seed is None else seed
    for _ in range(depth):
        v = make(v)
    return v


@pytest.mark.parametrize(
    "make, depth",
    [
        (slimvec_fromargs, 10**6),
        (lambda v: Sub([v]), 2 * 10**5),
        (lambda v: sv([v]), 2 * 10**5),
        (lambda v: sv(iter(sv(v))), 2 * 10**5),
    ],
    ids=["slimvec", "subclass", "through-lists", "through-iterators"],
)
def test_release_of_deep_nesting(make, depth):
    seed = Sub([])
    probe = weakref.ref(seed)
    v = nested(depth, make, seed)
    del seed
    del v
    assert probe() is None


def test_release_of_deep_nesting_runs_every_finalizer():
    count = 0

    class Counted:
        def __del__(self):
            nonlocal count
            count += 1

    v = sv()
    for _ in range(200_000):
        v = slimvec_fromargs(v, Counted())
    del v
    assert count == 200_000


def test_deep_nesting_hash_and_repr_raise_recursion_error():
    v = nested(100_000)
    with pytest.raises(RecursionError):
        hash(v)
    with pytest.raises(RecursionError):
        repr(v)
    with pytest.raises(RecursionError):
        v == nested(100_000)


# ---------------------------------------------------------------------------
# References


def refcounts(objs):
    return [sys.getrefcount(o) for o in objs]


def test_operations_leak_no_references():
    a, b, c = object(), object(), object()
    v = sv(a, b, c)
    before = refcounts((a, b, c, v))

    def exercise():
        v[0:3] = (a, b, c)
        v[1] = b
        _ = v[::-1], v + v, v * 3, copy.copy(v), list(iter(v)), hash(sv(1)), repr(v)
        _ = pickle.loads(pickle.dumps(v))
        w = slimvec(v)
        w.extend(v)
        w.append(a)
        w.remove(a)
        del w[0]
        for bad in (lambda: v.extend(5), lambda: v.__setitem__(slice(0, 1), [1, 2]),
                    lambda: v + [1], lambda: v.remove(object()), lambda: v["x"]):
            with pytest.raises((TypeError, ValueError)):
                bad()

    for _ in range(3):
        exercise()
    assert refcounts((a, b, c, v)) == before



@pytest.mark.parametrize("make", [
    lambda: slimvec(range(50)),
    lambda: Sub(range(50)),
    lambda: Slotted(range(3)),
    lambda: nested(100),
], ids=["slimvec", "subclass", "slotted", "nested"])
def test_release_frees_all_memory(make):
    import tracemalloc

    def churn():
        for _ in range(200):
            v = make()
            if hasattr(v, "__dict__"):
                v.attr = [1, 2]
            v.append(0)
            del v

    churn()  # warm caches and free lists
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        churn()
        assert tracemalloc.get_traced_memory()[0] - base < 1024
    finally:
        tracemalloc.stop()

# ---------------------------------------------------------------------------
# Differential: a slimvec and a list driven by the same random operations

ELEMENTS = st.one_of(st.integers(-3, 3), st.sampled_from(["a", "b", None]))
POSITIONS = st.integers(-8, 8)
SLICE_KEYS = st.builds(
    slice,
    st.none() | st.integers(-8, 8),
    st.none() | st.integers(-8, 8),
    st.none() | st.integers(-3, 3).filter(bool),
)


def reference_hash(items):
    mask = (1 << 64) - 1
    x, mult, n = 0x345678, 1000003, len(items)
    for k, item in enumerate(items):
        x = ((x ^ (hash(item) & mask)) * mult) & mask
        mult = (mult + 82520 + 2 * (n - 1 - k)) & mask
    x = (x + 97531) & mask
    if x == mask:
        x -= 1
    return x - (1 << 64) if x >> 63 else x


def same_outcome(action_v, action_l):
    """Runs both actions; they must return equal values or raise the same type."""
    try:
        expected = action_l()
    except Exception as exc:  # noqa: BLE001
        with pytest.raises(type(exc)):
            action_v()
        return None
    got = action_v()
    assert (list(got) if isinstance(got, slimvec) else got) == expected
    return got


class SlimvecAgainstList(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.v = slimvec([])
        self.model = []

    @rule(x=ELEMENTS)
    def append(self, x):
        self.v.append(x)
        self.model.append(x)

    @rule(xs=st.lists(ELEMENTS, max_size=5), kind=st.sampled_from([list, tuple, iter, slimvec]))
    def extend(self, xs, kind):
        self.v.extend(kind(xs))
        self.model.extend(xs)

    @rule()
    @precondition(lambda self: len(self.model) < 32)  # doubling must not run away
    def extend_by_self(self):
        self.v.extend(self.v)
        self.model.extend(self.model)

    @rule(i=POSITIONS)
    def read(self, i):
        same_outcome(lambda: self.v[i], lambda: self.model[i])

    @rule(i=POSITIONS, x=ELEMENTS)
    def write(self, i, x):
        same_outcome(lambda: self.v.__setitem__(i, x), lambda: self.model.__setitem__(i, x))

    @rule(i=POSITIONS)
    def delete(self, i):
        same_outcome(lambda: self.v.__delitem__(i), lambda: self.model.__delitem__(i))

    @rule(x=ELEMENTS)
    def remove(self, x):
        same_outcome(lambda: self.v.remove(x), lambda: self.model.remove(x))

    @rule(key=SLICE_KEYS)
    def read_slice(self, key):
        same_outcome(lambda: self.v[key], lambda: self.model[key])

    @rule(key=SLICE_KEYS, data=st.data())
    def assign_slice(self, key, data):
        values = data.draw(st.lists(ELEMENTS, min_size=len(self.model[key]), max_size=len(self.model[key])))
        self.v[key] = values
        self.model[key] = values

    @rule(xs=st.lists(ELEMENTS, max_size=4))
    def concat(self, xs):
        same_outcome(lambda: self.v + slimvec(xs), lambda: self.model + xs)

    @rule(n=st.integers(-1, 3))
    def repeat(self, n):
        same_outcome(lambda: self.v * n, lambda: self.model * n)

    @rule(xs=st.lists(ELEMENTS.filter(lambda e: isinstance(e, int)), max_size=4))
    @precondition(lambda self: all(isinstance(e, int) for e in self.model))
    def compare(self, xs):
        other, model = slimvec(xs), self.model
        for op in ("__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__"):
            assert getattr(self.v, op)(other) == getattr(model, op)(xs)

    @rule(x=ELEMENTS)
    def contains(self, x):
        assert (x in self.v) == (x in self.model)

    @rule()
    def copies(self):
        for c in (copy.copy(self.v), pickle.loads(pickle.dumps(self.v)), self.v[:]):
            assert type(c) is slimvec and list(c) == self.model

    @rule(steps=st.integers(0, 6))
    def iterate_partly_and_pickle(self, steps):
        it = iter(self.v)
        taken = [x for _, x in zip(range(steps), it)]
        assert taken == self.model[:steps]
        assert list(pickle.loads(pickle.dumps(it))) == self.model[steps:]

    @invariant()
    def agree(self):
        assert list(self.v) == self.model
        assert len(self.v) == len(self.model) and bool(self.v) == bool(self.model)
        assert self.v == slimvec(self.model)
        assert hash(self.v) == reference_hash(self.model)
        assert self.v.__sizeof__() == BASICSIZE + PTR * len(self.model)
        assert capacity(self.v) >= len(self.v)


SlimvecAgainstList.TestCase.settings = settings(max_examples=150, stateful_step_count=40, deadline=None)
test_slimvec_against_list = SlimvecAgainstList.TestCase
