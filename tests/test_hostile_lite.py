"""slimrow and mutabletuple under hostile input: element hooks that rewrite
the row mid-scan, sizes that overflow, methods applied to foreign objects,
pickles made by hand, rows nested a million deep."""

import gc
import pickle
import subprocess
import sys

import pytest

from fennic import mutabletuple, slimrow, slimvec
from lite_helpers import Boom, IndexLike, Raising, Wiper, empty_out

ROW_TYPES = (slimrow, mutabletuple)


def test_slice_assignment_from_an_iterator_that_rewrites_the_target():
    row = mutabletuple(1, 2, 3)

    def rewriting():
        for i in range(3):
            row[:] = [9, 9, 9]
            gc.collect()
            yield i

    row[0:3] = rewriting()
    assert list(row) == [0, 1, 2]
    row[::-1] = row
    assert list(row) == [2, 1, 0]


@pytest.mark.parametrize("row_type", ROW_TYPES)
@pytest.mark.parametrize("count", [2 ** 62, sys.maxsize, sys.maxsize // 2 + 1])
def test_repetition_that_overflows_raises_memory_error(row_type, count, assert_no_leak):
    row = row_type(1, 2, 3)
    assert_no_leak(lambda: row * count, row, n=200, raises=MemoryError)


FOREIGN = (1, (1, 2), [1], None)


@pytest.mark.parametrize("row_type", ROW_TYPES)
def test_methods_applied_to_foreign_objects_are_refused(row_type):
    for name, method in vars(row_type).items():
        if not callable(getattr(method, "__get__", None)) or name in ("__new__", "__class_getitem__"):
            continue
        for obj in FOREIGN + (slimrow(1) if row_type is mutabletuple else mutabletuple(1),):
            if isinstance(obj, row_type):
                continue
            for args in ((), (0,), (0, 1)):
                try:
                    method(obj, *args)
                except TypeError:
                    pass
                else:
                    assert name in ("__init__", "__subclasshook__", "__init_subclass__",
                                    "__getattribute__", "__format__", "__dir__"), name


def opcodes(name, body):
    module = b"fennic.slimrow"
    return (b"\x80\x04\x8c" + bytes([len(module)]) + module + b"\x8c" + bytes([len(name)])
            + name + b"\x93" + body + b".")


@pytest.mark.parametrize("data, outcome", [
    (opcodes(b"slimrow", b"K\x01K\x02\x86\x81"), slimrow(1, 2)),
    (opcodes(b"mutabletuple", b")\x81"), mutabletuple()),
    (opcodes(b"slimrow", b"K\x01\x85\x81K\x05b"), pickle.UnpicklingError),
    (opcodes(b"mutabletuple", b"K\x01\x85\x81}\x8c\x01aK\x01sb"), AttributeError),
    (opcodes(b"slimrow", b"K\x01\x85R"), slimrow(1)),
])
def test_hand_made_pickles(data, outcome):
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            pickle.loads(data)
    else:
        assert pickle.loads(data) == outcome


@pytest.mark.parametrize("state", [2 ** 100, -(2 ** 100), None, "0"])
def test_iterator_setstate_with_crafted_positions(state):
    it = iter(slimrow(1, 2))
    with pytest.raises((TypeError, OverflowError)):
        it.__setstate__(state)
    assert list(it) == [1, 2]


DEEP = """
import pickle
from fennic import {kind}
def wrap(item):
    return {kind}({wrap})
x = None
for _ in range(10 ** 6):
    x = wrap(x)
for op in (hash, repr, pickle.dumps, lambda r: r == wrap(wrap(x[0][0]))):
    try:
        print(op(x) is True)
    except (RecursionError, TypeError) as exc:
        print(type(exc).__name__)
del x
print("released")
"""


@pytest.mark.no_asan(reason="a million nested rows and four walks over them take minutes")
@pytest.mark.parametrize("kind, wrap, hashed", [
    ("slimrow", "item", "RecursionError"),
    ("mutabletuple", "item", "TypeError"),
    ("slimvec", "[item]", "RecursionError"),
])
def test_containers_nested_a_million_deep(kind, wrap, hashed):
    proc = subprocess.run([sys.executable, "-c", DEEP.format(kind=kind, wrap=wrap)],
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == [hashed, "RecursionError", "RecursionError", "True", "released"]


def test_slimvec_remove_with_a_comparison_that_empties_it():
    vec = slimvec([None, None, 1])
    vec[0], vec[1] = Wiper(vec), Wiper(vec)
    with pytest.raises(ValueError, match="not in slimvec"):
        vec.remove(1)
    assert len(vec) == 0


def test_slimvec_extended_by_a_generator_that_empties_it():
    vec = slimvec(range(5))

    def emptying():
        for i in range(3):
            empty_out(vec)
            gc.collect()
            yield i

    vec.extend(emptying())      # the generator ran to its end before the append
    assert list(vec) == [0, 1, 2]
    vec.extend(vec)
    vec[::-1] = vec
    assert list(vec) == [2, 1, 0, 2, 1, 0]


# ---------------------------------------------------------------------------
# Extended slices at the limits of Py_ssize_t: the position is never stepped
# past the last one (that step would overflow).

HUGE_STEPS = [sys.maxsize, -sys.maxsize, -sys.maxsize - 1, 2 ** 70, -2 ** 70]


@pytest.mark.parametrize("step", HUGE_STEPS)
@pytest.mark.parametrize("start", [None, 0, 1, 3, -1])
def test_extended_slices_with_huge_steps(step, start):
    data = [0, 1, 2, 3, 4]
    key = slice(start, None, step)
    picked = data[key]
    for kind in (slimvec, slimrow, mutabletuple):
        row = slimvec(data) if kind is slimvec else kind(*data)
        assert list(row[key]) == picked
    for kind in (slimvec, mutabletuple):
        row = slimvec(data) if kind is slimvec else kind(*data)
        expected = list(data)
        expected[key] = ["x"] * len(picked)
        row[key] = ["x"] * len(picked)
        assert list(row) == expected
    v, expected = slimvec(data), list(data)
    del v[key]
    del expected[key]
    assert list(v) == expected


# ---------------------------------------------------------------------------
# slimvec's list methods against code that changes it meanwhile


def test_sort_with_a_key_that_changes_the_slimvec():
    v = slimvec([3, 1, 2])

    def key(x):
        v.append(x)  # v is empty while it sorts; what is added is dropped
        return x

    with pytest.raises(ValueError, match="^slimvec modified during sort$"):
        v.sort(key=key)
    assert list(v) == [1, 2, 3]

    def clearing(x):
        v.clear()
        return x

    v.sort(key=clearing, reverse=True)  # nothing to clear: v looks empty
    assert list(v) == [3, 2, 1]


@pytest.mark.parametrize("key, exc", [
    (lambda x: x.missing, AttributeError),
    (lambda x: Raising(), Boom),
    (lambda x: None if x == 2 else x, TypeError),
])
def test_sort_errors_keep_every_element(key, exc):
    items = [object(), object(), object()]
    values = [3, 1, 2]
    v = slimvec(values)
    with pytest.raises(exc):
        v.sort(key=key)
    assert sorted(v) == [1, 2, 3]
    w = slimvec(items)
    before = [sys.getrefcount(x) for x in items]
    with pytest.raises(TypeError):
        w.sort()  # objects do not order
    assert sorted(map(id, w)) == sorted(map(id, items))
    assert [sys.getrefcount(x) for x in items] == before


@pytest.mark.parametrize("call, message", [
    (lambda v: v.sort(None), "sort() takes no positional arguments"),
    (lambda v: v.sort(cmp=None), None),
    (lambda v: v.sort(key=None, reverse=False, extra=1), None),
])
def test_sort_refuses_what_list_sort_refuses(call, message):
    v = slimvec([2, 1])
    with pytest.raises(TypeError) as info:
        call(v)
    if message:
        assert str(info.value) == message
    assert list(v) == [2, 1]


def test_sort_is_stable_and_drops_the_last_reference_safely():
    v = slimvec([(1, "b"), (0, "z"), (1, "a"), (0, "y")])
    v.sort(key=lambda pair: pair[0])
    assert list(v) == [(0, "z"), (0, "y"), (1, "b"), (1, "a")]


class Clearing:
    """An index whose __index__ empties a slimvec before it answers."""

    def __init__(self, vec, value):
        self.vec, self.value = vec, value

    def __index__(self):
        self.vec.clear()
        return self.value


@pytest.mark.parametrize("call, outcome", [
    (lambda v: v.insert(Clearing(v, 5), "x"), ["x"]),
    (lambda v: v.pop(Clearing(v, 0)), IndexError),
    (lambda v: v.index(1, Clearing(v, 0)), ValueError),
    (lambda v: v.__setitem__(slice(Clearing(v, 0), 3), ["a"]), ["a"]),
    (lambda v: v.__delitem__(slice(Clearing(v, 0), None, 2)), []),
    (lambda v: v.__setitem__(Clearing(v, 0), "a"), IndexError),
])
def test_methods_whose_arguments_empty_the_slimvec(call, outcome):
    v = slimvec(range(10))
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            call(v)
    else:
        call(v)
        assert list(v) == outcome


def test_init_from_an_iterator_that_changes_the_slimvec():
    v = slimvec([1, 2, 3])

    def items():
        v.append(4)
        yield "a"
        raise Boom

    with pytest.raises(Boom):
        v.__init__(items())
    assert list(v) == [1, 2, 3, 4]  # nothing replaced


def test_pop_and_insert_keep_references_balanced(assert_no_leak):
    x = object()
    v = slimvec([x] * 3)

    def churn():
        v.insert(1, x)
        v.pop(1)
        v.insert(-100, x)
        v.pop(0)

    assert_no_leak(churn, x, v, n=500)
    assert_no_leak(lambda: v.pop(7), x, v, n=200, raises=IndexError)
