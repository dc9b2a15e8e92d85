"""Field descriptors: slotbaseproperty, member_new, _is_readonly_member, the readonly option."""

import contextlib
import ctypes
import sys
import types

import pytest

from fennic import _slotbase, datastruct, make_class, slotbase, slotbaseproperty
from test_records_construct import Value, record_class

member_new = _slotbase.member_new
is_readonly_member = _slotbase._is_readonly_member
MemberDescriptor = types.MemberDescriptorType


class MemberDef(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("type", ctypes.c_int),
                ("offset", ctypes.c_ssize_t), ("flags", ctypes.c_int), ("doc", ctypes.c_char_p)]


def member_def(descr):
    """The member definition behind an interpreter member descriptor (it follows the
    object header and the descriptor's type, name and qualified name)."""
    assert type(descr) is MemberDescriptor
    address = ctypes.c_void_p.from_address(id(descr) + 5 * ctypes.sizeof(ctypes.c_void_p)).value
    return MemberDef.from_address(address)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError


@pytest.fixture
def P():
    return record_class(fields=("x", "y"))


# --- slotbaseproperty --------------------------------------------------------------------------


@pytest.mark.parametrize("args, index, readonly", [
    ((2,), 2, False),
    ((True,), 1, False),
    ((Index(4),), 4, False),
    ((-1,), -1, False),             # stored unchanged, refused at use
    ((0, [1]), 0, True),
    ((0, 0), 0, False),
    ((3, "yes"), 3, True),
])
def test_property_construction(args, index, readonly):
    d = slotbaseproperty(*args)
    assert (d.index, d.readonly) == (index, readonly)
    assert type(d.readonly) is bool


@pytest.mark.parametrize("args, error, message", [
    ((), TypeError, "^number of args is 1 or 2$"),
    ((0, True, 1), TypeError, "^number of args is 1 or 2$"),
    ((1.5,), TypeError, None),
    (("1",), TypeError, None),
    ((2**100,), IndexError, None),
    ((0, BadBool()), ZeroDivisionError, None),
])
def test_property_construction_errors(args, error, message):
    with pytest.raises(error, match=message):
        slotbaseproperty(*args)


def test_property_ignores_keywords_and_has_readonly_attributes():
    d = slotbaseproperty(1, unused=2)
    for name in ("index", "readonly"):
        with pytest.raises(AttributeError):
            setattr(d, name, 0)


def test_property_read_write(P):
    P.a = slotbaseproperty(0)
    old, new = Value(), Value()
    r = P(old, 2)
    assert P.a is P.__dict__["a"] and P.a.__get__(None, P) is P.a
    before = sys.getrefcount(old)
    r.a = new
    assert r.a is new and r.x is new
    assert sys.getrefcount(old) == before - 1


def test_property_set_on_none_changes_nothing(P):
    d = slotbaseproperty(0)
    assert d.__set__(None, 5) is None


@pytest.mark.parametrize("readonly", [False, True])
def test_property_refuses_deletion_first(P, readonly):
    P.a = slotbaseproperty(0, readonly)
    r = P(1, 2)
    with pytest.raises(AttributeError, match="^The field and it's value can't be deleted$"):
        del r.a
    assert r.x == 1


def test_property_readonly(P):
    P.a = slotbaseproperty(1, True)
    r = P(1, 2)
    assert r.a == 2
    with pytest.raises(AttributeError, match="^the field is readonly$"):
        r.a = 3
    assert r.y == 2


@pytest.mark.parametrize("obj", [5, object(), Value(), slotbase, None.__class__])
def test_property_refuses_objects_that_are_not_records(obj):
    d = slotbaseproperty(0)
    with pytest.raises(TypeError, match="needs a record"):
        d.__get__(obj, type(obj))
    with pytest.raises(TypeError, match="needs a record"):
        d.__set__(obj, 1)


@pytest.mark.parametrize("index", [-1, 2, 100, -(2**62)])
def test_property_refuses_positions_outside_the_record(P, index):
    d = slotbaseproperty(index)
    r = P(1, 2)
    with pytest.raises(TypeError, match="does not fit"):
        d.__get__(r, P)
    with pytest.raises(TypeError, match="does not fit"):
        d.__set__(r, 1)
    assert (r.x, r.y) == (1, 2)


def test_property_reports_an_empty_field(P):
    r = P(1, 2)
    del r.y
    with pytest.raises(AttributeError, match="^field 'y' of the 'P' record is not set$"):
        slotbaseproperty(1).__get__(r, P)
    slotbaseproperty(1).__set__(r, 5)
    assert r.y == 5


def test_property_works_on_datastruct_records_and_subclass_records(P):
    D = record_class(datastruct, fields=("a",))
    assert slotbaseproperty(0).__get__(D(7), D) == 7
    Sub = record_class(P, fields=("x", "y", "z"), name="Sub")
    assert slotbaseproperty(2).__get__(Sub(1, 2, 3), Sub) == 3


class PropertySub(slotbaseproperty):
    pass


def test_property_subclass_lifetime(P):
    before = sys.getrefcount(PropertySub)
    for _ in range(200):
        d = PropertySub(0, True)
        d.note = "instance dict"
        assert d.__get__(P(4, 5), P) == 4
    del d
    assert sys.getrefcount(PropertySub) == before


def test_property_leaks_nothing(P, assert_no_leak):
    P.a = slotbaseproperty(0)
    P.b = slotbaseproperty(1, True)
    v = Value()
    r = P(v, v)

    def run():
        r.a = v
        assert r.a is v
        for action in (lambda: setattr(r, "b", v), lambda: delattr(r, "a"),
                       lambda: slotbaseproperty(5).__get__(r, P)):
            with contextlib.suppress(AttributeError, TypeError):
                action()
        slotbaseproperty(v.__hash__() & 1, v)

    assert_no_leak(run, v, r, P)


# --- member_new -----------------------------------------------------------------------------


@pytest.mark.parametrize("args", [(), (1, 2, 3), (1, 2, 3, 4, 5)])
def test_member_new_argument_count(args):
    with pytest.raises(ValueError, match=r"^n_args != 4$"):
        member_new(*args)


@pytest.mark.parametrize("name", [5, b"x", "bad\udc80name"])
def test_member_new_name_without_utf8(P, name):
    with pytest.raises(ValueError, match=r"^Can not convert unicode string to char\*$"):
        member_new(P, name, 0, 0)


@pytest.mark.parametrize("index, readonly", [(1.0, 0), (Index(0), 0), (0, 0.0), (0, "1"),
                                             (2**70, 0)])
def test_member_new_needs_int_arguments(P, index, readonly):
    with pytest.raises((TypeError, OverflowError)):
        member_new(P, "x", index, readonly)


@pytest.mark.parametrize("cls", [int, Value, slotbase, datastruct, 5])
def test_member_new_needs_a_record_class(cls):
    with pytest.raises(TypeError, match="must be a record class"):
        member_new(cls, "x", 0, 0)


@pytest.mark.parametrize("index", [-1, 2, 1000])
def test_member_new_refuses_positions_outside_the_fields(P, index):
    with pytest.raises(ValueError, match="out of range"):
        member_new(P, "x", index, 0)


@pytest.mark.parametrize("index, readonly, flags", [(0, 0, 0), (1, 7, 1), (1, True, 1),
                                                    (0, -1, 1)])
def test_member_new_definition(P, index, readonly, flags):
    name = "".join(["fi", "eld"])  # not interned yet
    d = member_new(P, name, index, readonly)
    assert type(d) is MemberDescriptor
    assert d.__name__ == "field" and d.__name__ is sys.intern("field")
    assert d.__objclass__ is P and d.__qualname__ == "P.field"
    definition = member_def(d)
    assert (definition.name, definition.type, definition.offset, definition.flags) == (
        b"field", 16, 16 + 8 * index, flags)
    assert definition.doc is None and d.__doc__ is None
    assert is_readonly_member(d) is bool(flags)


def test_member_definition_lives_and_dies_with_its_descriptor(P, assert_no_leak):
    d = member_new(P, "x", 1, 0)
    # The definition sits in the descriptor's own memory, right behind it.
    address = ctypes.c_void_p.from_address(id(d) + 5 * ctypes.sizeof(ctypes.c_void_p)).value
    assert address == id(d) + type(d).__basicsize__
    assert_no_leak(lambda: member_new(P, "x", 1, 0), P)


def test_making_classes_in_a_loop_reaches_a_steady_memory(assert_no_leak):
    # Every class gets one member descriptor per field; nothing of them stays.
    # (The interpreter's caches keep growing, ever more slowly, over the
    # first few thousand classes: the warm-up lets them settle.)
    assert_no_leak(lambda: make_class("P", "a b c d e f g h"), n=1000, warmup=5000)


def test_member_writable_field(P):
    r = P(1, 2)
    old = Value()
    r.y = old
    before = sys.getrefcount(old)
    r.y = 3
    assert r.y == 3 and sys.getrefcount(old) == before - 1
    del r.y
    with pytest.raises(AttributeError):
        r.y
    with pytest.raises(AttributeError):
        del r.y
    r.y = 4
    assert r.y == 4


def test_member_readonly_field():
    R = record_class(fields=("x",), readonly=True)
    r = R(1)
    for action in (lambda: setattr(r, "x", 2), lambda: delattr(r, "x")):
        with pytest.raises(AttributeError, match="readonly attribute"):
            action()
    assert r.x == 1


def test_member_refuses_other_classes(P):
    Q = record_class(fields=("x", "y"), name="Q")
    with pytest.raises(TypeError, match="doesn't apply to a 'Q' object"):
        P.__dict__["x"].__get__(Q(1, 2), Q)
    with pytest.raises(TypeError, match="doesn't apply to a 'int' object"):
        P.__dict__["x"].__set__(5, 1)


# --- _is_readonly_member ---------------------------------------------------------------------


def builtin_member_with_extra_flags():
    """A member descriptor of the interpreter whose flags are read-only plus more bits."""
    for tp in vars(types).values():
        if isinstance(tp, type):
            for d in vars(tp).values():
                if type(d) is MemberDescriptor and member_def(d).flags & 1 and \
                        member_def(d).flags != 1:
                    return d
    pytest.skip("no such member descriptor in this interpreter")


def test_is_readonly_member_table(P):
    assert is_readonly_member(member_new(P, "x", 0, 1)) is True
    assert is_readonly_member(member_new(P, "x", 0, 0)) is False
    assert is_readonly_member(slotbaseproperty(0, True)) is True
    assert is_readonly_member(slotbaseproperty(0)) is False
    assert is_readonly_member(builtin_member_with_extra_flags()) is False


@pytest.mark.parametrize("args", [(), (slotbaseproperty(0), slotbaseproperty(1))])
def test_is_readonly_member_argument_count(args):
    with pytest.raises(TypeError, match="exactly one argument"):
        is_readonly_member(*args)


@pytest.mark.parametrize("obj", [PropertySub(0, True), property(), 5, None])
def test_is_readonly_member_refuses_other_objects(obj):
    with pytest.raises(TypeError, match="must be a member descriptor or a slotbaseproperty"):
        is_readonly_member(obj)


# --- the package's field descriptors ------------------------------------------------------


def test_every_field_gets_a_member_descriptor():
    class Base(slotbase, readonly=True):
        x: int
        y: int = 0

    class Sub(Base, readonly=False):
        z: int = 1

    assert Sub.__fields__ == ("x", "y", "z") and Sub.__match_args__ == ("x", "y", "z")
    for cls, readonly in ((Base, True), (Sub, False)):
        for index, name in enumerate(cls.__fields__):
            d = cls.__dict__[name]
            assert type(d) is MemberDescriptor and d.__objclass__ is cls
            assert member_def(d).offset == 16 + 8 * index
            assert is_readonly_member(d) is readonly
    s = Sub(1)
    s.x = 5
    assert (s.x, s.y, s.z) == (5, 0, 1)
    match s:
        case Sub(a, b, c):
            assert (a, b, c) == (5, 0, 1)


def test_readonly_option_is_inherited():
    class Base(datastruct, readonly=True):
        x: int

    class Sub(record_class(fields=("x",), readonly=True)):
        y: int

    assert is_readonly_member(Sub.__dict__["y"]) and is_readonly_member(Sub.__dict__["x"])
    with pytest.raises(AttributeError):
        Base(1).x = 2
