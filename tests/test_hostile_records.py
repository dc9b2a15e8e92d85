"""Records under hostile input: deep nestings, crafted pickles, class entries
replaced behind the constructor's back.  Each case ends in a clean exception
or a correct result, never a crash or a leak."""

import gc
import pickle
import subprocess
import sys
import textwrap

import pytest

from fennic import Factory, _slotbase, datastruct, slotbase


def run_isolated(code):
    """Runs ``code`` in a fresh interpreter, so that a crash fails one test
    instead of taking pytest down; returns its standard output."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return proc.stdout.split()


# --- a million records deep -------------------------------------------------

DEEP = """
    import copy, gc, pickle
    from fennic import datastruct
    class R(datastruct, hashable=True, iterable=True, {options}):
        n: object
    x = None
    for _ in range(10 ** 6):
        x = R(x)
    for op in (hash, repr, pickle.dumps, copy.deepcopy, lambda r: r == R(R(x.n.n))):
        try:
            print(op(x) is True)
        except RecursionError:
            print("RecursionError")
    del x
    gc.collect()
    print("released")
"""


@pytest.mark.no_asan(reason="a million records and five deep walks over them take minutes")
@pytest.mark.parametrize("options", ["gc=True", "deep_dealloc=True"])
def test_million_deep_nesting_raises_recursion_error_and_releases(options):
    assert run_isolated(DEEP.format(options=options)) == [
        "RecursionError", "RecursionError", "RecursionError", "RecursionError", "True", "released"]


def test_deep_hash_recursion_error_leaves_no_guard_behind():
    # 3.12 bounds C recursion by sys.getrecursionlimit(); 3.13 by a fixed C
    # limit (10,000 levels in a release build) whatever the Python limit is.
    class R(datastruct, hashable=True, deep_dealloc=True):
        n: object
    x = None
    for _ in range(max(sys.getrecursionlimit() * 2, 20_000)):
        x = R(x)
    with pytest.raises(RecursionError, match="hashing a record"):
        hash(x)
    # The recursion depth came back to where it was: a shallow hash works.
    assert hash(R(R(None))) == hash(R(R(None)))


# --- class entries replaced while records are built -------------------------

class Point(datastruct, hashable=True):
    x: object
    y: object = 0


@pytest.fixture
def rebuilt():
    """A fresh record class whose class entries a test may replace."""
    class F(slotbase, use_dict=True):
        a: object = None
        b: object = None
    return F


def test_factory_that_replaces_the_defaults_mid_construction(rebuilt):
    def factory():
        rebuilt.__default_vals__ = ()
        gc.collect()
        return 7

    rebuilt.__default_vals__ = (Factory(factory), [1, 2])
    record = rebuilt()
    assert (record.a, record.b) == (7, [1, 2])
    with pytest.raises(TypeError, match="has 0 entries"):
        rebuilt()


def test_default_whose_finalizer_constructs_while_the_defaults_are_replaced(rebuilt):
    # Replacing the defaults drops the old tuple; the finalizer of a value in
    # it makes a record of the same class before, or after, the class has
    # told its caches that its namespace changed (3.12 and 3.13 differ).
    seen = []

    class MakesARecord:
        def __del__(self):
            seen.append(rebuilt(a=1).b)

    rebuilt(a=0)
    rebuilt.__default_vals__ = (None, MakesARecord())
    assert rebuilt(a=0).b is not None
    rebuilt.__default_vals__ = (None, 5)
    gc.collect()
    assert (seen, rebuilt(a=2).b) == ([5], 5)


def test_copied_default_that_replaces_the_defaults_mid_copy():
    class C(slotbase, copy_default=True):
        a: object = None
        b: object = None

    class Evil:
        def __copy__(self):
            C.__default_vals__ = None
            return "copied"

    C.__default_vals__ = (Evil(), Evil())
    record = C()
    assert (record.a, record.b) == ("copied", "copied")


class NameThatEmptiesFields(str):
    """A field name whose comparison replaces the class's field names."""
    owner = None

    def __eq__(self, other):
        type(self).owner.__fields__ = ()
        gc.collect()
        return False

    __hash__ = str.__hash__


@pytest.mark.parametrize("call", [
    lambda cls: cls(b=1),
    lambda cls: _slotbase.update(cls(1), b=2),
    lambda cls: _slotbase.make(cls, b=1),
])
def test_field_name_comparison_that_replaces_the_field_names(rebuilt, call):
    NameThatEmptiesFields.owner = rebuilt
    rebuilt.__fields__ = (NameThatEmptiesFields("a"), "b")
    try:
        call(rebuilt)
    except TypeError as exc:
        assert "b" in str(exc)


@pytest.mark.parametrize("fields", [("a", 1, None), (1, 2), "ab", 5])
def test_field_names_of_the_wrong_kind(rebuilt, fields):
    rebuilt.__fields__ = fields
    record = rebuilt(3)
    assert record.a == 3
    for call in (lambda: rebuilt(zz=1), lambda: repr(record), lambda: _slotbase.asdict(record)):
        try:
            call()
        except (TypeError, ValueError):
            pass


# --- pickles and states crafted by hand -------------------------------------

def opcodes(*parts):
    return b"\x80\x04" + b"".join(parts) + b"."


def global_ref(obj):
    return b"\x8c" + bytes([len(obj.__module__)]) + obj.__module__.encode() \
        + b"\x8c" + bytes([len(obj.__qualname__)]) + obj.__qualname__.encode() + b"\x93"


GLOBAL_POINT = global_ref(Point)


@pytest.mark.parametrize("data, result", [
    (opcodes(GLOBAL_POINT, b")\x81"), Point(None, 0)),                       # NEWOBJ, no args
    (opcodes(GLOBAL_POINT, b"K\x01K\x02\x86R"), Point(1, 2)),                  # REDUCE
    (opcodes(GLOBAL_POINT, b"K\x01\x85\x81Nb"), Point(1, 0)),                  # BUILD None
])
def test_hand_made_pickles_that_are_sound(data, result):
    assert pickle.loads(data) == result


@pytest.mark.parametrize("data, error", [
    (opcodes(GLOBAL_POINT, b"K\x01K\x02K\x03\x87R"), TypeError),             # three args, two fields
    (opcodes(GLOBAL_POINT, b")\x81}\x8c\x01z\x94K\x01sb"), TypeError),          # BUILD a dict, no __dict__
    (opcodes(GLOBAL_POINT, b")\x81K\x05b"), TypeError),                          # BUILD an int
    (opcodes(global_ref(_slotbase.make), b")R"), TypeError),                     # make() of nothing
])
def test_hand_made_pickles_that_are_refused(data, error):
    with pytest.raises(error):
        pickle.loads(data)


class Holder(slotbase, use_dict=True, gc=True):
    a: object
    b: object


@pytest.mark.parametrize("state, error", [
    ({1: 2, "x": 3}, None),                  # non-string keys are merged like any dict update
    ([("a", 1)], TypeError),
    ((None, None, None), TypeError),
    ("state", TypeError),
])
def test_setstate_with_crafted_states(state, error):
    record = Holder(1, 2)
    if error is None:
        record.__setstate__(state)
        assert (record.a, record.b) == (1, 2)
    else:
        with pytest.raises(error):
            record.__setstate__(state)
        assert record.__dict__ == {}


def test_setstate_with_a_loop_through_the_dictionary_round_trips():
    record = Holder(1, 2)
    record.__setstate__({"me": record})
    copy = pickle.loads(pickle.dumps(record))
    assert copy.__dict__["me"] is copy


@pytest.mark.parametrize("state", [2 ** 100, -(2 ** 100), "1", None])
def test_iterator_setstate_with_crafted_positions(state):
    it = iter(type("I", (datastruct,), {"__annotations__": {"a": int}}, iterable=True)(1))
    with pytest.raises((TypeError, OverflowError)):
        it.__setstate__(state)
    assert list(it) == [1]


# --- foreign objects and wrong argument kinds -------------------------------

@pytest.mark.parametrize("call", [
    lambda: datastruct.__reduce__(1),
    lambda: slotbase.__copy__(object()),
    lambda: slotbase.__setstate__(None, {}),
    lambda: datastruct.__sizeof__(3),
    lambda: slotbase.__new__(int),
    lambda: slotbase.__new__(Point),
    lambda: datastruct.__new__(Holder, 1, 2),
    lambda: Point.__dict__["x"].__get__(Holder(1, 2)),
    lambda: Point.__dict__["x"].__set__(Holder(1, 2), 1),
    lambda: Point.__dict__["x"].__get__(3),
    lambda: _slotbase.slotbaseproperty(5).__get__(Point(1), Point),
    lambda: _slotbase.slotbaseproperty(5).__set__(Point(1), 1),
    lambda: _slotbase.make(Point, 1, 2),
    lambda: _slotbase.make(int, 1),
    lambda: _slotbase.update(Point, x=1),
    lambda: Point(1, 2)[2 ** 70],
    lambda: Point(1, 2)[1.5],
])
def test_foreign_objects_and_wrong_kinds_are_refused(call, assert_no_leak):
    assert_no_leak(call, Point, Holder, n=200, raises=(TypeError, OverflowError, AttributeError))


def test_bare_base_records_work_without_fields():
    assert _slotbase.astuple(_slotbase.clone(datastruct())) == ()
    # The bare base has no field names to pair with its (no) values.
    with pytest.raises(AttributeError, match="__fields__"):
        _slotbase.asdict(_slotbase.make(slotbase))
