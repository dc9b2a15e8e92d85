import re

import pytest

from fennic import Factory, asdict, astuple, clone, datastruct, make, slotbase, update


class Point(datastruct):
    x: object = "default x"
    y: list = Factory(list)


class Base(slotbase, use_dict=True):
    x: object
    y: object


class Frozen(datastruct, readonly=True):
    x: object
    y: object


def fields(r):
    return (r.x, r.y)


# ---------------------------------------------------------------------------
# make


@pytest.mark.parametrize("cls", [Point, Base])
@pytest.mark.parametrize("args, kwargs, expected", [
    (([1, 2],), {}, (1, 2)),
    (((1,),), {"y": 5}, (1, 5)),
    (("ab",), {}, ("a", "b")),
    (((),), {}, (None, None)),
    ((), {}, (None, None)),
    ((), {"y": 3}, (None, 3)),
    (((1, 2),), {"x": 9}, (9, 2)),
])
def test_make_fills_fields_without_defaults(cls, args, kwargs, expected):
    r = make(cls, *args, **kwargs)
    assert type(r) is cls
    assert fields(r) == expected


@pytest.mark.parametrize("args, kwargs, error", [
    ((), {}, TypeError("nargs < 1")),
    ((Point, (), 3), {}, TypeError("nargs > 2")),
    ((Point, (1, 2, 3)), {}, TypeError("number of the arguments greater than the number of fields")),
    ((Point, 5), {}, TypeError("'int' object is not iterable")),
    ((Point, ()), {"z": 1}, TypeError("Invalid kwarg: z not in __fields__ and has not __dict__")),
    ((int, ()), {}, TypeError("make() argument 1 must be a record class, not <class 'int'>")),
    ((Point(),), {}, TypeError("make() argument 1 must be a record class")),
])
def test_make_refuses_bad_arguments(args, kwargs, error):
    with pytest.raises(type(error), match=re.escape(str(error))):
        make(*args, **kwargs)


def test_make_puts_keywords_that_are_no_fields_into_the_dictionary():
    r = make(Base, (1,), z=3)
    assert fields(r) == (1, None) and r.z == 3


# ---------------------------------------------------------------------------
# clone and update


def test_clone_copies_and_changes_only_the_copy():
    r = Base([1], 2)
    r.extra = "e"
    c = clone(r, y=5)
    assert type(c) is Base and c is not r
    assert c.x is r.x and c.y == 5 and c.extra == "e"
    assert r.y == 2
    assert fields(clone(r)) == fields(r)


def test_clone_with_a_keyword_that_is_no_field():
    with pytest.raises(TypeError, match="Invalid kwarg: z not in __fields__ and has not __dict__"):
        clone(Point(), z=1)
    assert clone(Base(1, 2), z=1).z == 1


def test_update_assigns_in_place():
    r = Point(1, 2)
    assert update(r, y=5, x=4) is None
    assert fields(r) == (4, 5)
    assert update(r) is None
    assert fields(r) == (4, 5)


@pytest.mark.parametrize("record, kwargs, error, message", [
    (Point(0, 0), {"x": 1, "nope": 2}, TypeError, "^Invalid kwarg: nope not in __fields__$"),
    (Frozen(0, 0), {"x": 1}, AttributeError,
     r"^update\(\): field 'x' of the read-only record Frozen cannot be changed"),
])
def test_update_reports_the_failing_keyword_and_keeps_earlier_ones(record, kwargs, error, message):
    with pytest.raises(error, match=message):
        update(record, **kwargs)
    assert record.x == (1 if error is TypeError else 0)


class Interrupting(slotbase, use_dict=True):
    x: object

    def __setattr__(self, name, value):
        raise KeyboardInterrupt


@pytest.mark.parametrize("operation", [
    lambda r: update(r, z=1),
    lambda r: clone(r, z=1),
    lambda r: make(Interrupting, (), z=1),
], ids=["update", "clone", "make"])
def test_keyword_assignment_lets_interruptions_through(operation):
    # Only errors become "Invalid kwarg"; Ctrl-C stays Ctrl-C.
    with pytest.raises(KeyboardInterrupt):
        operation(Interrupting(0))


# ---------------------------------------------------------------------------
# asdict and astuple


def test_asdict_takes_fields_in_order_then_dictionary_entries():
    r = Base(1, [2])
    r.extra = 3
    assert list(asdict(r).items()) == [("x", 1), ("y", [2]), ("extra", 3)]
    assert asdict(r)["y"] is r.y
    assert astuple(r) == (1, [2])  # a tuple holds the fields only
    r.__dict__["x"] = "shadowed"   # a dictionary entry never replaces a field
    assert asdict(r)["x"] == 1 and r.x == 1


def test_record_without_fields():
    class Empty(datastruct):
        pass

    assert astuple(Empty()) == () and asdict(Empty()) == {}


@pytest.mark.parametrize("names, expected", [
    (2, TypeError("__fields__ should be a tuple")),
    (("x", "y", "z"), TypeError("__fields__ of P names 3 fields, its records have 2")),
    (("x",), {"x": 1}),
    (("a", "b"), {"a": 1, "b": 2}),
])
def test_asdict_with_replaced_field_names(record_class, names, expected):
    P = record_class("x y")
    r = P(1, 2)
    P.__fields__ = names
    if isinstance(expected, dict):
        assert asdict(r) == expected
    else:
        with pytest.raises(type(expected), match=re.escape(str(expected))):
            asdict(r)


@pytest.mark.parametrize("function", [clone, asdict, astuple, update])
@pytest.mark.parametrize("args, message", [
    ((), "takes exactly one positional argument (0 given)"),
    ((Point(), Point()), "takes exactly one positional argument (2 given)"),
    ((5,), "argument must be a record, not 'int'"),
    ((Point,), "argument must be a record, not 'datatype'"),
])
def test_functions_refuse_anything_but_one_record(function, args, message):
    if function is update and len(args) != 1:
        message = "Only one argument is allowed"
    with pytest.raises(TypeError, match=re.escape(message)):
        function(*args)


@pytest.mark.parametrize("operation, raises", [
    (lambda r, v: make(Base, [v, v], z=v), None),
    (lambda r, v: make(Base, (v, v, v)), TypeError),
    (lambda r, v: make(Point, (v,), z=v), TypeError),
    (lambda r, v: clone(r, y=v, w=v), None),
    (lambda r, v: clone(Point(v), z=v), TypeError),
    (lambda r, v: update(r, x=v, w=v), None),
    (lambda r, v: update(Frozen(v, v), x=v), AttributeError),
    (lambda r, v: asdict(r), None),
    (lambda r, v: astuple(r), None),
    (lambda r, v: asdict(v), TypeError),
], ids=["make", "make fails", "make kwarg fails", "clone", "clone fails", "update",
        "update fails", "asdict", "astuple", "asdict fails"])
def test_functions_leak_nothing(assert_no_leak, operation, raises):
    value = [1]
    r = Base(value, value)
    assert_no_leak(lambda: operation(r, value), Base, r, value, raises=raises)
