"""slimrow and mutabletuple under hostile input: element hooks that rewrite
the row mid-scan, sizes that overflow, methods applied to foreign objects,
pickles made by hand, rows nested a million deep."""

import gc
import pickle
import subprocess
import sys

import pytest

from fennic import mutabletuple, slimrow, slimvec

ROW_TYPES = (slimrow, mutabletuple)


class Wiper:
    """An element whose hooks overwrite every element of ``row``."""

    def __init__(self, row=None):
        self.row = row

    def wipe(self):
        for i in range(len(self.row)):
            self.row[i] = None
        gc.collect()

    def __eq__(self, other):
        self.wipe()
        return False

    def __hash__(self):
        self.wipe()
        return 1

    def __repr__(self):
        self.wipe()
        return "W"


@pytest.mark.parametrize("operation, result", [
    (repr, "mutabletuple(W, None, None)"),
    (lambda row: row == mutabletuple(1, 2, 3), False),
    (lambda row: 5 in row, False),
])
def test_hooks_that_wipe_the_row_mid_scan(operation, result):
    row = mutabletuple(None, None, None)
    row[0], row[1] = Wiper(row), Wiper(row)
    text = operation(row)
    assert text == result or (isinstance(text, str) and text.endswith("(W, None, None)"))
    assert row[1:] == mutabletuple(None, None)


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


@pytest.mark.parametrize("key, expected", [
    (slice(None, None, -2 ** 70), (9,)),
    (slice(2 ** 70, -2 ** 70), ()),
    (slice(-2 ** 70, 2 ** 70, 2 ** 70), (0,)),
])
def test_slices_with_huge_bounds(key, expected):
    assert tuple(slimrow(*range(10))[key]) == expected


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


def wipe(vec):
    while len(vec):
        del vec[len(vec) - 1]
    gc.collect()


class VecWiper:
    vec = None

    def __eq__(self, other):
        wipe(self.vec)
        return False

    def __repr__(self):
        wipe(self.vec)
        return "W"

    __hash__ = None


@pytest.mark.parametrize("operation, result", [
    (repr, "slimvec([W])"),
    (lambda vec: vec == slimvec(range(4)), False),
    (lambda vec: 5 in vec, False),
])
def test_slimvec_hooks_that_empty_it_mid_scan(operation, result):
    vec = slimvec([VecWiper(), VecWiper(), 1, 2])
    VecWiper.vec = vec
    assert operation(vec) == result
    assert len(vec) == 0


def test_slimvec_remove_with_a_comparison_that_empties_it():
    vec = slimvec([VecWiper(), VecWiper(), 1])
    VecWiper.vec = vec
    with pytest.raises(ValueError, match="not in slimvec"):
        vec.remove(1)
    assert len(vec) == 0


def test_slimvec_extended_by_a_generator_that_empties_it():
    vec = slimvec(range(5))

    def emptying():
        for i in range(3):
            wipe(vec)
            yield i

    vec.extend(emptying())      # the generator ran to its end before the append
    assert list(vec) == [0, 1, 2]
    vec.extend(vec)
    vec[::-1] = vec
    assert list(vec) == [2, 1, 0, 2, 1, 0]
