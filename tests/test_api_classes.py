"""Record classes as users write them: their own methods, ABCs, misuse errors, make_class."""

import collections.abc as cabc
import pickle
import sys
import types

import pytest

from fennic import Factory, datastruct, datatype, make_class, slotbase


# --- methods written in the class body -----------------------------------------

ALL_PROTOCOLS = dict(hashable=True, iterable=True, sequence=True, mapping=True)


@pytest.mark.parametrize("base", [datastruct, slotbase])
def test_body_methods_win_over_the_options(base):
    class P(base, **ALL_PROTOCOLS):
        x: int
        y: int = 0

        def __repr__(self):
            return "custom repr"

        def __eq__(self, other):
            return "custom eq"

        def __hash__(self):
            return 42

        def __iter__(self):
            return iter("ab")

        def __getitem__(self, key):
            return ("item", key)

        def __len__(self):
            return 99

        @property
        def total(self):
            return self.x + self.y

    p = P(1, 2)
    assert repr(p) == "custom repr"
    assert (p == p) == "custom eq"
    assert hash(p) == 42
    assert list(p) == ["a", "b"]
    assert p[0] == ("item", 0) and p["x"] == ("item", "x")
    assert len(p) == 99
    assert p.total == 3


@pytest.mark.parametrize("hashable", [False, True])
def test_eq_without_hash(hashable):
    # As for any class, __eq__ alone makes records unhashable; hashable=True
    # asks for the field-wise hash instead.
    class P(slotbase, hashable=hashable):
        x: int

        def __eq__(self, other):
            return isinstance(other, P) and self.x == other.x

    if hashable:
        assert hash(P(1)) == hash(P(1))
        assert isinstance(P(1), cabc.Hashable)
    else:
        with pytest.raises(TypeError, match="unhashable"):
            hash(P(1))
        assert not isinstance(P(1), cabc.Hashable)


def test_body_methods_are_inherited_unless_the_subclass_switches_on_its_own():
    class Base(slotbase):
        x: int

        def __iter__(self):
            return iter(["base"])

    class Keeps(Base):
        pass

    class Own(Base, iterable=True):
        pass

    assert list(Keeps(1)) == ["base"]
    assert list(Own(1)) == [1]


@pytest.mark.parametrize("base", [datastruct, slotbase])
def test_constructor_in_the_body_runs(base):
    class P(base):
        x: int
        y: int = 0

        def __init__(self, x, y=0):
            self.x = x * 10
            self.y = y

    assert P.__record_options__["fast_new"] is False
    assert (P(1).x, P(1, 2).y) == (10, 2)


# --- collections.abc ------------------------------------------------------------

ABCS = [cabc.Sized, cabc.Hashable, cabc.Iterable, cabc.Container, cabc.Collection,
        cabc.Reversible, cabc.Sequence, cabc.Mapping, cabc.MutableSequence]


@pytest.mark.parametrize("options, expected", [
    ({}, {cabc.Sized}),                 # field-wise == makes records unhashable
    ({"hashable": True}, {cabc.Sized, cabc.Hashable}),
    ({"readonly": True}, {cabc.Sized, cabc.Hashable}),
    ({"iterable": True}, {cabc.Sized, cabc.Iterable}),
    ({"sequence": True}, {cabc.Sized, cabc.Iterable, cabc.Container,
                          cabc.Collection, cabc.Reversible, cabc.Sequence}),
    # Subscription by name does not make a Mapping: iteration gives values,
    # and there is no keys(), items() or get().
    ({"mapping": True}, {cabc.Sized}),
    ({"mapping": True, "iterable": True}, {cabc.Sized, cabc.Iterable}),
])
def test_abcs_follow_the_options(options, expected):
    class P(slotbase, **options):
        x: int
    record = P(1)
    assert {abc for abc in ABCS if isinstance(record, abc)} == expected
    assert {abc for abc in ABCS if issubclass(P, abc)} == expected
    # What an ABC promises works.
    if cabc.Iterable in expected:
        assert list(record) == [1]
    if cabc.Sequence in expected:
        assert (1 in record, list(reversed(record)), record[-1]) == (True, [1], 1)


def test_abcs_follow_a_subclass_that_switches_off():
    class Base(slotbase, iterable=True, sequence=True):
        x: int

    class Sub(Base, iterable=False, sequence=False):
        pass

    assert isinstance(Base(1), cabc.Sequence)
    assert not isinstance(Sub(1), cabc.Iterable)
    assert not isinstance(Sub(1), cabc.Sequence)


def test_iter_set_to_none_in_the_body_is_not_iterable():
    class P(slotbase, iterable=True):
        x: int
        __iter__ = None

    with pytest.raises(TypeError):
        iter(P(1))
    assert not isinstance(P(1), cabc.Iterable)


def test_abc_registration_does_not_make_records_match_sequence_patterns():
    class P(slotbase, sequence=True):
        x: int
        y: int

    match P(1, 2):
        case [a, b]:
            matched = "sequence"
        case P(a, b):
            matched = "class"
    assert matched == "class"


def test_abc_checks_on_other_classes_are_unaffected():
    assert not isinstance(1, cabc.Iterable)
    assert isinstance([], cabc.Sequence) and not isinstance({}, cabc.Sequence)
    assert not issubclass(datastruct, cabc.Iterable)


# --- misuse at class creation ------------------------------------------------------

class PlainMixin:
    def hello(self):
        return "hello"


class SlotMixin:
    __slots__ = ()

    def hello(self):
        return "hello"


class StateMixin:
    __slots__ = ("state",)


def _slotbase_child():
    class Base(slotbase):
        x: int
    return Base


def _datastruct_child():
    class Final(datastruct):
        x: int
    return Final


def _with_dict():
    class Base(slotbase, use_dict=True):
        x: int
    return Base


@pytest.mark.parametrize("make, message", [
    (lambda: datatype("P", (slotbase,), {}, colour=True), "unknown record class option.*colour"),
    (lambda: datatype("P", (slotbase,), {}, colour=1, size=2), "colour, size"),
    (lambda: datatype("P", (slotbase,), {"__annotations__": {"x": int, "y": int}, "x": 0}),
     "required field 'y' follows field 'x'"),
    (lambda: datatype("P", (_datastruct_child(),), {}), "cannot be subclassed"),
    (lambda: datatype("P", (_datastruct_child(),), {"__annotations__": {"y": int}}),
     "cannot be subclassed"),
    (lambda: datatype("P", (slotbase,), {"__fields__": ("ok", "not ok")}),
     "'not ok' is not a valid identifier"),
    (lambda: datatype("P", (slotbase,), {"__fields__": ("class",)}),
     "'class' is not a valid identifier"),
    (lambda: datatype("P", (slotbase,), {"__fields__": (1,)}), "1 is not a valid identifier"),
    (lambda: datatype("P", (slotbase,), {"__fields__": ("__dict__",)}), "two underscores"),
    (lambda: datatype("P", (slotbase,), {"__fields__": ("a", "a")}), "duplicate field names"),
    (lambda: datatype("P", (slotbase,), {"__slots__": ("a",)}), "not __slots__"),
    (lambda: datatype("P", (object,), {}), "must derive from slotbase or datastruct"),
    (lambda: datatype("P", (SlotMixin, slotbase), {}), "must come first"),
    (lambda: datatype("P", (slotbase, datastruct), {}), "cannot derive from both"),
    (lambda: datatype("P", (slotbase, PlainMixin), {}), "add `__slots__ = \\(\\)`"),
    (lambda: datatype("P", (slotbase, StateMixin), {}), "instance slots of its own"),
    (lambda: datatype("P", (_with_dict(),), {}, use_dict=False), "use_dict=False"),
    (lambda: datatype("P", (slotbase,), {"__annotations__": {"x": int}, "x": property(id)}),
     "both a field and a property"),
    (lambda: datatype("P", (slotbase,), {"__init__": lambda self: None}, fast_new=True),
     "fast_new=True cannot be combined with __init__"),
])
def test_misuse_is_refused_with_a_clear_message(make, message):
    with pytest.raises(TypeError, match=message):
        make()


@pytest.mark.parametrize("mixin, options", [
    (SlotMixin, {}),
    (PlainMixin, {"use_dict": True, "use_weakref": True}),
])
def test_mixins_after_the_record_base(mixin, options):
    P = datatype("P", (slotbase, mixin), {"__annotations__": {"x": int}}, **options)
    assert P(1).hello() == "hello"
    assert P.__basicsize__ == 24 + 8 * len(options)


def test_a_record_base_listed_twice_through_its_subclass_is_accepted():
    Base = _slotbase_child()

    class Sub(Base):
        y: int

    P = datatype("P", (Sub, Base), {})
    assert P.__fields__ == ("x", "y")


# --- make_class ---------------------------------------------------------------------

Pair = make_class("Pair", "left, right", defaults=(None,), hashable=True)


@pytest.mark.parametrize("fields", ["a b c", "a,b,c", "a, b ,c", ("a", "b", "c"), iter("abc")])
def test_make_class_field_spellings(fields):
    P = make_class("P", fields)
    assert P.__fields__ == ("a", "b", "c")
    assert isinstance(P, datatype) and issubclass(P, slotbase)


def test_make_class_defaults_apply_to_the_rightmost_fields():
    P = make_class("P", "a b c", defaults=(2, Factory(list)))
    p, q = P(1), P(1)
    assert (p.a, p.b, p.c) == (1, 2, [])
    assert p.c is not q.c


def test_make_class_options_and_subclassing():
    assert hash(Pair(1, 2)) == hash(Pair(1, 2))
    assert Pair.__record_options__["hashable"]

    class Triple(Pair):
        third: int = 3

    assert Triple.__fields__ == ("left", "right", "third")
    assert Triple(1).third == 3 and hash(Triple(1)) == hash(Triple(1))


def test_make_class_pickles_by_reference():
    assert Pair.__module__ == __name__ and Pair.__qualname__ == "Pair"
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        data = pickle.dumps(Pair(1, [2]), protocol)
        assert pickle.loads(data) == Pair(1, [2])
        assert pickle.loads(pickle.dumps(Pair, protocol)) is Pair


def test_make_class_module_argument(monkeypatch):
    module = types.ModuleType("fennic_test_made_classes")
    monkeypatch.setitem(sys.modules, module.__name__, module)
    module.Item = make_class("Item", "a", module=module.__name__)
    assert module.Item.__module__ == module.__name__
    assert pickle.loads(pickle.dumps(module.Item(5))).a == 5


@pytest.mark.parametrize("args, kwargs, message", [
    (("1bad", "a"), {}, "class name '1bad' is not a valid identifier"),
    (("class", "a"), {}, "class name 'class'"),
    (("P", "a b"), {"defaults": (1, 2, 3)}, "3 defaults for 2 fields"),
    (("P", "a def"), {}, "'def' is not a valid identifier"),
    (("P", "a"), {"colour": True}, "colour"),
])
def test_make_class_misuse(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        make_class(*args, **kwargs)
