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
from lite_helpers import SLICES, Boom, IndexLike, Raising, Wiper, reference_hash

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
    assert slimvec.__flags__ & (1 << 5)  # a sequence for `match`
    assert not hasattr(sv(), "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(sv())
    for name in ("append", "extend", "remove", "__copy__", "__bool__", "__sizeof__", "__reduce__",
                 "insert", "pop", "clear", "copy", "reverse", "index", "count", "sort",
                 "__reversed__", "__class_getitem__"):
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


def test_construct_with_no_argument_is_empty():
    for v in (slimvec(), slimvec.__new__(slimvec), Sub()):
        assert len(v) == 0 and capacity(v) == 0


@pytest.mark.parametrize("cls, name", [(slimvec, "fennic._slimvec.slimvec"), (Sub, "Sub")])
def test_construct_takes_at_most_one_argument(cls, name):
    with pytest.raises(TypeError) as info:
        cls([1], [2])
    assert str(info.value) == f"{name}.__new__ accept only one argument"


@pytest.mark.parametrize("call", [
    lambda: slimvec([1], key=3), lambda: slimvec(key=3), lambda: Sub([1], key=3),
    lambda: slimvec.__new__(slimvec, [1], key=3), lambda: sv(1).__init__([1], key=3),
])
def test_construct_refuses_keywords(call):
    with pytest.raises(TypeError, match=r"^slimvec\(\) takes no keyword arguments$"):
        call()


def test_init_replaces_the_contents():
    v = sv(1, 2, 3)
    v.__init__([4, 5])
    assert list(v) == [4, 5]
    v.__init__(v)  # collected before anything changes
    assert list(v) == [4, 5]
    v.__init__()
    assert list(v) == []
    with pytest.raises(TypeError):
        v.__init__(5)


class Labelled(slimvec):
    """A subclass whose __init__ takes other arguments, as list's may."""

    def __init__(self, label, items):
        super().__init__(items)
        self.label = label


def test_subclass_is_filled_by_init():
    v = Labelled("x", [1, 2])
    assert list(v) == [1, 2] and v.label == "x"
    assert list(slimvec.__new__(Sub, [1])) == []  # __new__ leaves it to __init__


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


# A new slimvec of up to 16 elements keeps them in its own block; the first
# growth moves them to a separate array.  Every way of making one, on both
# sides of that limit, must survive every way of growing or replacing it.
MAKERS = {
    "fromargs": lambda items: sv(*items),
    "constructor": lambda items: slimvec(items),
    "copy": lambda items: copy.copy(slimvec(items)),
    "slice": lambda items: slimvec(items + items)[: len(items)],
    "concat": lambda items: slimvec(items[:1]) + slimvec(items[1:]),
    "repeat": lambda items: slimvec(items) * 1,
}
GROWERS = {
    "append": lambda c: c.append("x"),
    "extend": lambda c: c.extend(["x", "y"]),
    "insert": lambda c: c.insert(1, "x"),
    "splice": lambda c: c.__setitem__(slice(1, 2), ["x", "y", "z"]),
    "iadd": lambda c: c.__iadd__(c),
    "imul": lambda c: c.__imul__(3),
    "clear": lambda c: c.clear(),
    "init": lambda c: c.__init__(["x"] * 20),
    "sort": lambda c: c.sort(key=str, reverse=True),
    "shrink": lambda c: c.__delitem__(slice(None, None, 2)),
}


@pytest.mark.parametrize("n", [1, 3, 16, 17, 40])
@pytest.mark.parametrize("make", MAKERS.values(), ids=MAKERS)
@pytest.mark.parametrize("grow", GROWERS.values(), ids=GROWERS)
def test_every_storage_survives_growth_and_replacement(n, make, grow):
    items = [object() for _ in range(n)]
    before = refcounts(items)
    v, model = make(items), list(items)
    assert list(v) == model and capacity(v) == n
    for _ in range(3):  # the first round may move inline elements out, later ones find an array
        grow(v)
        grow(model)
        assert list(v) == model and capacity(v) >= len(v)
        assert v.__sizeof__() == BASICSIZE + PTR * len(model)
    v.append("end")
    model.append("end")
    assert list(v) == model
    del v, model
    assert refcounts(items) == before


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
    with pytest.raises(TypeError, match="^'int' object is not iterable$"):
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


@pytest.mark.parametrize("key, message", [
    ("a", "indices must be integers, not str"),
    (1.0, "indices must be integers, not float"),
    (None, "indices must be integers, not NoneType"),
])
def test_refused_assignment_keys(key, message):
    v = sv(10, 20, 30)
    with pytest.raises(TypeError) as info:
        v[key] = 1
    assert str(info.value) == message
    with pytest.raises(TypeError):
        del v[key]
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


@pytest.mark.parametrize("size", [0, 1, 2, 5])
@pytest.mark.parametrize("key", SLICES, ids=str)
def test_slice_assignment_and_deletion_match_list(key, size):
    data = [10, 20, 30, 40, 50]
    values = [f"n{i}" for i in range(size)]
    expected = list(data)
    try:
        expected[key] = values
    except ValueError as exc:
        expected = type(exc)
    v = sv(*data)
    if expected is ValueError:
        with pytest.raises(ValueError, match="^attempt to assign sequence of size .* to extended slice"):
            v[key] = iter(values)  # any iterable
        assert list(v) == data
    else:
        v[key] = iter(values)
        assert list(v) == expected
    expected = list(data)
    del expected[key]
    v = sv(*data)
    del v[key]
    assert list(v) == expected


def test_slice_deletion_keeps_capacity_and_releases_after_the_move():
    v = slimvec(range(10))
    seen = []

    class Watch:
        def __del__(self):
            seen.append((len(v), v[0]))

    v[2] = Watch()
    v[7] = Watch()
    del v[::5]  # removes positions 0 and 5
    del v[1:6:5]  # removes the first Watch
    assert seen == [(7, 1)] and capacity(v) == 10
    v.append(v[0])
    del v[:-1]  # releases the second Watch; it sees only the last element
    assert seen == [(7, 1), (1, 1)] and capacity(v) == 10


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


def test_slice_assign_from_iterable_that_shrinks_the_target():
    v = sv(1, 2, 3, 4)

    def gen():
        del v[0]
        del v[0]
        yield from "abcd"

    # The slice is measured after the value has been collected: 2 elements left.
    v[0:4] = gen()
    assert list(v) == ["a", "b", "c", "d"]
    v[0:4] = sv(1, 2, 3, 4)

    def gen2():
        del v[0]
        yield "z"

    v[0:4] = gen2()
    assert list(v) == ["z"]

    def gen3():
        del v[0]
        yield "y"

    with pytest.raises(ValueError):  # a step: sizes must match once measured
        v[::2] = gen3()
    assert list(v) == []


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
    assert list(v + [1]) == [10, 20, 30, 1]
    assert type(Sub([1]) + [2]) is Sub


@pytest.mark.parametrize("other", [sv(1), [1], (1,), iter([1]), "a", range(1)])
def test_inplace_concat_extends_the_same_object(other):
    v = w = sv(10)
    v += other
    assert v is w and len(v) == 2 and v[0] == 10
    with pytest.raises(TypeError, match="^'int' object is not iterable$"):
        v += 5
    assert len(v) == 2


@pytest.mark.parametrize("n, expected", [(-1, []), (0, []), (1, [1, 2]), (3, [1, 2] * 3)])
def test_inplace_repeat_changes_the_same_object(n, expected):
    v = w = sv(1, 2)
    v *= n
    assert v is w and list(v) == expected
    if expected:
        with pytest.raises(MemoryError):
            w *= sys.maxsize
    assert list(w) == expected


# ---------------------------------------------------------------------------
# Comparison and hashing


def test_comparison_with_a_subclass():
    assert Sub([1, 2]) == sv(1, 2)
    nan = float("nan")
    assert sv(nan) == sv(nan)  # identity first, as for lists


@pytest.mark.parametrize("op", ["__eq__", "__lt__"])
def test_comparison_that_empties_an_operand(op):
    v = sv(None, 1, 2)
    v[0] = Wiper(v)
    result = getattr(v, op)(sv(0, 1, 2))
    assert result in (True, False)
    assert len(v) == 0


# ---------------------------------------------------------------------------
# Representation, copy, size, truth, remove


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
    v[0] = Wiper(v, result=True)
    v.remove(5)
    assert len(v) == 0
    v = sv(1, None)
    v[1] = Wiper(v, result=False)
    with pytest.raises(ValueError):
        v.remove(5)


# ---------------------------------------------------------------------------
# Pickling


def test_reduce_form():
    assert sv(10, 20, 30).__reduce__() == (slimvec, ((10, 20, 30),))


def holding_itself():
    """A slimvec that holds itself directly and through a list."""
    v = sv(1, "a")
    v.append(v)
    v.append([v, 2])
    return v


@pytest.mark.parametrize("duplicate", [
    *(pytest.param(lambda v, p=p: pickle.loads(pickle.dumps(v, p)), id=f"protocol {p}")
      for p in range(pickle.HIGHEST_PROTOCOL + 1)),
    pytest.param(lambda v: pickle._loads(pickle._dumps(v, 0)), id="pure-Python pickler"),
    pytest.param(copy.deepcopy, id="deepcopy"),
])
def test_a_slimvec_holding_itself_pickles_and_deep_copies(duplicate):
    v = holding_itself()
    c = duplicate(v)
    assert type(c) is slimvec and c is not v and len(c) == 4
    assert c[:2] == sv(1, "a") and c[2] is c and c[3][0] is c and c[3][1] == 2
    for x in (v, c):  # break the cycles, which reference counting cannot release
        x.clear()


def test_a_subclass_pickles_by_its_own_reduce():
    class Own(slimvec):
        def __reduce__(self):
            return slimvec, (["own"],)

    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(Own([1]), protocol)) == sv("own")
    assert copy.deepcopy(Own([1])) == sv("own")
    assert Sub([1]).__reduce_ex__(2) == (Sub, ((1,),))


def test_plain_values_keep_the_reduce_form():
    v = sv(1, 2.5, "a", b"b", None, True)
    assert v.__reduce_ex__(2) == v.__reduce__() == (slimvec, ((1, 2.5, "a", b"b", None, True),))
    assert sv([1]).__reduce_ex__(2)[1] == ()  # an element that may hold others


def test_pickles_of_the_earlier_form_still_load():
    class Earlier:
        def __reduce__(self):
            return slimvec, ((10, [20]),)

    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(Earlier(), protocol)) == sv(10, [20])


def test_pickling_saves_the_elements_as_they_were_asked_for():
    class Shrinking:
        def __reduce__(self):
            v.clear()
            return int, (7,)

    v = sv(Shrinking(), 2, 3)
    assert pickle.loads(pickle.dumps(v)) == sv(7, 2, 3)
    with pytest.raises(TypeError):
        v.__reduce_ex__("2")


# ---------------------------------------------------------------------------
# Iterator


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
        (lambda v: sv(v, 1, "x", 2.5), 10**6),
    ],
    ids=["slimvec", "subclass", "through-lists", "through-iterators", "behind-flat-items"],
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
        for bad in (lambda: v.extend(5), lambda: v.__setitem__(slice(0, 3, 2), [1, 2, 3]),
                    lambda: v + (1,), lambda: v.remove(object()), lambda: v["x"]):
            with pytest.raises((TypeError, ValueError)):
                bad()

    for _ in range(3):
        exercise()
    assert refcounts((a, b, c, v)) == before


@pytest.mark.parametrize("make", [
    lambda: slimvec(range(50)),
    lambda: sv(1, 2, 3),
    lambda: Sub(range(50)),
    lambda: Slotted(range(3)),
    lambda: nested(100),
], ids=["slimvec", "inline", "subclass", "slotted", "nested"])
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


# ---------------------------------------------------------------------------
# reversed()


def test_reverse_iterator_steps_and_follows_shrinking():
    v = sv(1, 2, 3)
    it = reversed(v)
    assert type(it).__name__ == "slimvec_reverseiterator" and gc.is_tracked(it)
    assert it.__length_hint__() == 3 and next(it) == 3 and it.__length_hint__() == 2
    del v[1:]
    assert it.__length_hint__() == 0
    with pytest.raises(StopIteration):  # position 1 is gone: the iteration ends
        next(it)
    v.append(5)
    assert list(it) == []  # exhausted for good
    with pytest.raises(TypeError):
        len(reversed(v))


@pytest.mark.parametrize("state, rest", [(-5, []), (-1, []), (0, [10]), (1, [20, 10]), (100, [30, 20, 10])])
def test_reverse_iterator_setstate_clamps(state, rest):
    it = reversed(sv(10, 20, 30))
    assert it.__setstate__(state) is None
    assert list(it) == rest


@pytest.mark.parametrize("taken", range(5))
def test_reverse_iterator_pickles_at_every_position(taken):
    v = sv(10, 20, 30, 40)
    it = reversed(v)
    for _ in range(taken):
        next(it, None)
    if taken < 4:
        assert it.__reduce__() == (reversed, (v,), 3 - taken)
    rest = pickle.loads(pickle.dumps(it))
    assert list(rest) == [40, 30, 20, 10][taken:] == list(it)
    assert it.__reduce__() == (iter, ((),))


def test_list_methods_return_values_and_errors():
    v = sv(1, 2, 3)
    assert v.insert(IndexLike(1), "x") is None and list(v) == [1, "x", 2, 3]
    assert v.pop(IndexLike(1)) == "x" and v.pop() == 3 and v.pop(-2) == 1 and list(v) == [2]
    for call, exc, message in [
        (lambda: v.pop(5), IndexError, "pop index out of range"),
        (lambda: sv().pop(), IndexError, "pop from empty slimvec"),
        (lambda: v.pop(2**70), OverflowError, None),
        (lambda: v.pop("a"), TypeError, None),
        (lambda: v.pop(1, 2), TypeError, "pop expected at most 1 argument, got 2"),
        (lambda: v.insert(0), TypeError, "insert expected 2 arguments, got 1"),
        (lambda: v.insert(1.5, 0), TypeError, None),
        (lambda: v.clear(1), TypeError, None),
        (lambda: v.reverse(1), TypeError, None),
    ]:
        with pytest.raises(exc) as info:
            call()
        if message:
            assert str(info.value) == message
    assert list(v) == [2]
    v.extend([5, 4])
    assert v.reverse() is None and list(v) == [4, 5, 2]
    c = v.copy()
    assert type(c) is slimvec and c == v and c is not v
    assert v.clear() is None and list(v) == [] and list(c) == [4, 5, 2]
