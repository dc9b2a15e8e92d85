"""Construction of records: positional and keyword arguments, defaults, Factory."""

import gc
import re
import sys
import weakref

import pytest
from hypothesis import given
from hypothesis import strategies as st

import fennic
from fennic import Factory, datastruct, slotbase

TOO_MANY = "number of the arguments greater than the number of fields"
TOO_MANY_FAST = "the number of the arguments greater than the number of fields"


def record_class(base=slotbase, fields=("x", "y", "z"), defaults=None, name="P", ns=None,
                 **options):
    """A record class made by the package's metaclass; `defaults` maps field -> value."""
    body = {"__annotations__": {f: object for f in fields}, "__qualname__": name}
    body.update(defaults or {})
    body.update(ns or {})
    return fennic.datatype(name, (base,), body, **options)


# Construction styles: which constructor and which call path a class uses.
STYLES = {
    "slotbase": dict(base=slotbase, fast_new=False),        # slotbase_new + slotbase_init
    "slotbase-fast": dict(base=slotbase),                   # vectorcall (the default)
    "datastruct": dict(base=datastruct),                    # vectorcall
    "datastruct-new": dict(base=datastruct, fast_new=False),  # datastruct_new, no vectorcall
    "copy": dict(base=slotbase, copy_default=True),         # slotbase_new_copy_default
    "datastruct-copy": dict(base=datastruct, copy_default=True),
}
FAST_STYLES = {"slotbase-fast", "datastruct"}


@pytest.fixture(params=sorted(STYLES))
def style(request):
    return request.param


def styled(style, **kw):
    return record_class(**STYLES[style], **kw)


def fields_of(rec):
    return tuple(getattr(rec, f) for f in type(rec).__fields__)


def counting_factory():
    calls = []

    def make():
        calls.append(1)
        return []
    return make, calls


# --- positional, keyword, defaults --------------------------------------------------------


def test_defaults_fill_fields_after_positional(style):
    make, calls = counting_factory()
    P = styled(style, defaults={"y": 2, "z": Factory(make)})
    a, b = P(1), P(1)
    assert fields_of(a)[:2] == (1, 2) and a.z == []
    assert a.z is not b.z and len(calls) == 2
    assert fields_of(P(1, 5, "z")) == (1, 5, "z") and len(calls) == 2  # no default needed


# (args, kwargs, fields given or the error): x and y are required, z defaults to 3.
REQUIRED_CASES = [
    ((1, 2), {}, (1, 2, 3)),
    ((1,), {"y": 2}, (1, 2, 3)),
    ((), {"y": 2, "x": 1}, (1, 2, 3)),
    ((), {"x": None, "y": None}, (None, None, 3)),      # None is a value like any other
    ((1,), {"y": 2, "z": 4}, (1, 2, 4)),                # keywords in field order replace a default
    ((), {"x": 1}, "P.__init__() missing 1 required positional argument: 'y'"),
    ((), {"x": 1, "z": 0}, "P.__init__() missing 1 required positional argument: 'y'"),
    ((), {}, "P.__init__() missing 2 required positional arguments: 'x' and 'y'"),
    ((1,), {}, "P.__init__() missing 1 required positional argument: 'y'"),
    ((), {"y": 2, "z": 0}, "P.__init__() missing 1 required positional argument: 'x'"),
    ((1, 2), {"x": 5}, "P.__init__() got multiple values for argument 'x'"),
    ((1,), {"x": 5, "y": 2}, "P.__init__() got multiple values for argument 'x'"),
    ((1, 2, 3), {"z": 4}, "P.__init__() got multiple values for argument 'z'"),
]


@pytest.mark.parametrize("args, kwargs, expected", REQUIRED_CASES)
def test_required_fields_and_repeated_arguments(style, args, kwargs, expected):
    P = styled(style, defaults={"z": 3})
    # The vectorcall and tp_new/tp_init, each twice: a second call runs with
    # what the first kept at hand about the class.
    for call in (P, lambda *a, **k: type.__call__(P, *a, **k)) * 2:
        if isinstance(expected, str):
            with pytest.raises(TypeError, match=f"^{re.escape(expected)}$"):
                call(*args, **kwargs)
        else:
            assert fields_of(call(*args, **kwargs)) == expected


def test_missing_fields_are_all_named_in_order(style):
    P = styled(style, fields=("a", "b", "c", "d"), defaults={"d": 0})
    message = "P.__init__() missing 3 required positional arguments: 'a', 'b', and 'c'"
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        P()
    Q = styled(style, fields=("a", "b"), defaults={"a": 0, "b": 1})
    assert fields_of(Q()) == (0, 1)


def test_required_fields_of_a_nested_class_are_named_by_qualname():
    class Outer:
        class Item(datastruct):
            sku: str
            qty: int = 1
    with pytest.raises(TypeError, match=r"<locals>\.Outer\.Item\.__init__\(\) missing 1 required"):
        Outer.Item()
    assert Outer.Item(sku="a").qty == 1


def test_new_alone_and_make_fill_required_fields_with_none(style):
    P = styled(style, defaults={"z": 3})
    assert fields_of(P.__new__(P)) == (None, None, 3)
    assert fields_of(fennic.make(P)) == (None, None, None)
    assert fields_of(fennic.make(P, (1, 2), x=5)) == (5, 2, None)  # make lets keywords override


def test_factory_runs_before_a_keyword_replaces_its_value(style):
    make, calls = counting_factory()
    P = styled(style, defaults={"y": 2, "z": Factory(make)})
    marker = []
    r = P(1, z=marker)
    assert r.x == 1 and r.y == 2 and r.z is marker
    assert len(calls) == 1
    # Keywords in field order as well, to the last field or not.
    assert fields_of(P(1, 2, z=marker)) == (1, 2, marker) and len(calls) == 2
    assert fields_of(P(x=1, y=3)) == (1, 3, []) and len(calls) == 3
    # And in a class that gets its factory after its first calls.
    Q = styled(style, defaults={"y": 2, "z": 0})
    assert fields_of(Q(1, 2, z=marker)) == (1, 2, marker)
    Q.__default_vals__ = (Q.__default_vals__[0], 2, Factory(make))  # x stays required
    assert fields_of(Q(1, 2, z=marker)) == (1, 2, marker) and len(calls) == 4


def test_keywords_only(style):
    P = styled(style, defaults={"z": 3})
    assert fields_of(P(y=2, x=1)) == (1, 2, 3)


@pytest.mark.parametrize("nargs", [4, 10])
def test_too_many_positional(style, nargs):
    P = styled(style)
    message = TOO_MANY_FAST if style in FAST_STYLES else TOO_MANY
    with pytest.raises(TypeError, match=f"^{message}$"):
        P(*range(nargs))
    # The tuple-and-dict path (tp_new) has the message without "the".
    with pytest.raises(TypeError, match=f"^{TOO_MANY}$"):
        type.__call__(P, *range(nargs))


def test_init_refuses_too_many_and_assigns_in_place():
    P = styled("slotbase", defaults={"z": 3})
    r = P(1, 2)
    with pytest.raises(TypeError, match=f"^{TOO_MANY}$"):
        r.__init__(1, 2, 3, 4)
    r.__init__(7, 8, z=9)
    assert fields_of(r) == (7, 8, 9)


def test_new_alone_leaves_positional_fields_none():
    P = styled("slotbase", defaults={"z": 3})
    assert fields_of(P.__new__(P, 1, 2)) == (None, None, 3)


def test_exact_field_count_does_not_look_up_defaults(style):
    # A broken defaults entry is only read when some field needs a default.
    P = styled(style, ns={"__default_vals__": "not a tuple"})
    assert fields_of(P(1, 2, 3)) == (1, 2, 3)
    with pytest.raises(TypeError, match="__default_vals__ must be a tuple"):
        P(1, 2)


@pytest.mark.parametrize("defaults, args, expected", [
    ((), (1, 2, 3), (1, 2, 3)),
    ((0, 0, 0, 0), (1,), (1, 0, 0)),   # a longer tuple: extra entries unused
    ((7, 8), (1, 2, 3), (1, 2, 3)),
])
def test_defaults_tuple_of_other_length(style, defaults, args, expected):
    P = styled(style, ns={"__default_vals__": defaults})
    assert fields_of(P(*args)) == expected


@pytest.mark.parametrize("defaults", [(), (7, 8)])
def test_short_defaults_tuple_is_refused_not_read_past(style, defaults):
    P = styled(style, ns={"__default_vals__": defaults})
    with pytest.raises(TypeError, match=r"__default_vals__ has \d entries"):
        P(1)


def test_defaults_are_read_from_the_class_itself_not_its_bases():
    Base = styled("slotbase", fields=("x", "y"), defaults={"y": 5})
    Sub = fennic.datatype("Sub", (Base,), {"__annotations__": {"z": int}, "z": 9}, fast_new=False)
    assert fields_of(Sub(1)) == (1, 5, 9)
    del Sub.__default_vals__
    assert fields_of(Sub(1)) == (1, None, None)


def test_class_entries_assigned_later_show_in_the_next_call(style):
    # Constructors keep each class's own __fields__ and __default_vals__ at
    # hand between calls: an assignment must show in the very next call, with
    # many classes in use (more than are kept at hand) and classes dying and
    # being made again in between.
    def slots(rec):
        return rec.x, rec.y, rec.z

    classes = [styled(style, defaults={"y": i, "z": -i}) for i in range(300)]
    for i, P in enumerate(classes):
        assert slots(P(z=0, x=1)) == (1, i, 0)
    for i, P in enumerate(classes):
        P.__default_vals__ = (None, 2 * i, 0)
        P.__fields__ = ("x", "z", "y")  # keywords now name other slots
    for i, P in enumerate(classes):
        assert slots(P(1)) == (1, 2 * i, 0)
        assert slots(P(x=1, y=5)) == (1, 2 * i, 5)
    del classes
    for i in range(300):
        P = styled(style, defaults={"y": i, "z": i})
        assert slots(P(x=0)) == (0, i, i)


def test_shared_plain_default():
    default = ("shared",)
    P = styled("slotbase", defaults={"z": default})
    assert P(1, 2).z is default and P(3, 4).z is default


# --- copying defaults ---------------------------------------------------------------------


class Copyable:
    def __init__(self, copies=None):
        self.copies = copies if copies is not None else []

    def __copy__(self):
        self.copies.append(1)
        return Copyable(self.copies)


class ListSub(list):
    pass


class FactorySub(Factory):
    pass


@pytest.mark.parametrize("value, copied", [
    ([1, [2]], True),
    ({1, 2}, True),
    ({"a": [1]}, True),
    (Copyable, True),
    (ListSub([1]), False),        # no __copy__: shared
    ((1, [2]), False),
    ("text", False),
    (FactorySub(list), False),    # only an exact Factory is called
    (None, False),
])
@pytest.mark.parametrize("style", ["copy", "datastruct-copy"])
def test_copy_default(style, value, copied):
    if value is Copyable:
        value = Copyable()
    P = styled(style, defaults={"z": value})
    a, b = P(1, 2), P(3, 4)
    assert (a.x, a.y, b.x) == (1, 2, 3)  # positional values are kept
    if copied:
        assert a.z is not value and b.z is not a.z and type(a.z) is type(value)
        if isinstance(value, Copyable):
            assert len(value.copies) == 2
        else:
            assert a.z == value
    else:
        assert a.z is value and b.z is value


def test_copy_default_keywords_and_factory():
    make, calls = counting_factory()
    P = styled("datastruct-copy", defaults={"y": [], "z": Factory(make)})
    r = P(1, y="kw")
    assert (r.x, r.y, r.z) == (1, "kw", []) and calls == [1]


@pytest.mark.parametrize("error", [ValueError, ZeroDivisionError])
def test_copy_error_propagates(error):
    class Bad:
        def __copy__(self):
            raise error("no copy")

    P = styled("copy", defaults={"z": Bad()})
    with pytest.raises(error, match="no copy"):
        P()


def test_copy_lookup_error_other_than_attribute_error_propagates():
    class Odd:
        def __getattr__(self, name):
            raise RuntimeError(name)

    P = styled("copy", defaults={"z": Odd()})
    with pytest.raises(RuntimeError, match="__copy__"):
        P()


# --- Factory ------------------------------------------------------------------------------


def failing():
    raise ValueError("boom")


def test_factory_failure_is_replaced_without_chaining(style):
    P = styled(style, defaults={"z": Factory(failing)})
    with pytest.raises(TypeError, match=f"^Bad call of the factory: {failing}$") as info:
        P(1, 2)
    assert info.value.__cause__ is None and info.value.__context__ is None


@pytest.mark.parametrize("factory, text", [
    (42, "42"),                         # not callable: fails at construction only
    (lambda x: x, "<function"),         # wrong signature
])
def test_factory_bad_callable(factory, text):
    P = styled("datastruct", defaults={"z": Factory(factory)})
    with pytest.raises(TypeError, match=f"^Bad call of the factory: {text}"):
        P()


def test_factory_interruption_passes_through():
    def interrupted():
        raise KeyboardInterrupt

    P = styled("datastruct", defaults={"z": Factory(interrupted)})
    with pytest.raises(KeyboardInterrupt):
        P()


@pytest.mark.parametrize("args", [(), (list, dict)])
def test_factory_argument_count(args):
    with pytest.raises(TypeError, match=r"^number of arguments != 1$"):
        Factory(*args)


def test_factory_exposes_nothing():
    f = Factory(list, key=1)  # keywords are ignored
    assert not callable(f)
    assert not any(getattr(f, name, None) is list for name in dir(f))


def test_factory_subclass_lifetime():
    before = sys.getrefcount(FactorySub)
    for _ in range(100):
        f = FactorySub(list)
        f.note = "dict"
    del f
    gc.collect()
    assert sys.getrefcount(FactorySub) == before


# --- keyword assignment -----------------------------------------------------------------


@pytest.mark.parametrize("call, message", [
    (lambda P: P(1, w=0), "Invalid kwarg: w not in __fields__"),
    (lambda P: type.__call__(P, 1, w=0), "Invalid kwarg: w not in __fields__ and has not __dict__"),
])
def test_unknown_keyword_without_dict(call, message):
    P = styled("datastruct")
    with pytest.raises(TypeError, match=f"^{message}$"):
        call(P)


def test_unknown_keyword_message_slotbase_style():
    P = styled("slotbase")
    with pytest.raises(TypeError, match="^Invalid kwarg: w not in __fields__ and has not __dict__$"):
        P(1, w=0)


def test_unknown_keyword_lands_in_instance_dict(style):
    P = styled(style, use_dict=True, defaults={"z": None})
    r = P(1, w=0, y=2)
    assert r.w == 0 and fields_of(r) == (1, 2, None)


def test_failing_attribute_assignment_is_reported_as_invalid_kwarg(style):
    P = styled(style, use_dict=True, ns={"w": property(lambda self: 0)})
    with pytest.raises(TypeError, match="^Invalid kwarg: w not in __fields__$"):
        P(1, w=1)


@pytest.mark.parametrize("cls", [slotbase, datastruct])
def test_keywords_on_a_class_without_field_names(cls):
    assert len(cls.__dict__.get("__fields__", ())) == 0
    cls()
    with pytest.raises(TypeError, match="^Invalid kwarg: x not in __fields__"):
        cls(x=1)


@pytest.mark.parametrize("style", ["slotbase", "datastruct", "datastruct-new"])
def test_keywords_on_a_class_with_a_field_count(style):
    P = record_class(**STYLES[style], fields=(), ns={"__fields__": 2})
    with pytest.raises(TypeError, match="^Invalid kwarg: x not in __fields__"):
        P(x=1)
    Q = record_class(**STYLES[style], fields=(), ns={"__fields__": 2}, use_dict=True)
    assert Q(x=1).x == 1


@pytest.mark.parametrize("style", ["slotbase", "datastruct"])
def test_field_names_replaced_by_a_longer_tuple_stay_inside_the_record(style):
    P = styled(style)
    P.__fields__ = ("x", "y", "z", "w", "v")
    assert P(1, 2, z=3).z == 3
    with pytest.raises(IndexError, match="^index 4 out of range$"):
        P(v=1)


@pytest.mark.parametrize("make", [
    lambda names: fennic.make_class("Made", " ".join(names)),
    lambda names: fennic.datatype("Typed", (datastruct,),
                                  {"__annotations__": {n: int for n in names}}),
    lambda names: fennic.datatype("Listed", (slotbase,), {"__fields__": tuple(names)}),
])
def test_field_names_are_interned_however_the_class_is_built(make):
    # Names built at run time are not the strings compiled code passes as
    # keywords; the class keeps the interned ones, which keyword lookup
    # finds by identity.
    names = ["".join([c, "_field"]) for c in "abc"]
    P = make(names)
    assert all(f is sys.intern(f) for f in P.__fields__)
    assert fields_of(P(a_field=1, b_field=2, c_field=3)) == (1, 2, 3)


def test_keyword_equal_to_field_name_but_not_identical():
    P = styled("slotbase")
    key = "".join(["y"])
    assert P(1, z=0, **{key: 5}).y == 5


def bind(names, defaults, args, kwargs):
    """The field values a function `def f(<names>, <defaults>)` would bind, or
    TypeError: what every constructor must agree with."""
    if len(args) > len(names):
        return TypeError
    values = dict(zip(names, args))
    for key, value in kwargs.items():
        if key not in names or key in values:
            return TypeError
        values[key] = value
    if any(n not in values and n not in defaults for n in names):
        return TypeError
    return tuple(values[n] if n in values else defaults[n] for n in names)


@st.composite
def calls(draw):
    """A class shape and a call of it: positional values, then keywords in
    any order, some of them names no field has, some of them strings equal
    to a field name but not the interned one."""
    n = draw(st.integers(1, 6))
    names = [f"f{i}" for i in range(n)]
    with_default = draw(st.integers(0, n))
    defaults = {name: -i for i, name in enumerate(names) if i >= n - with_default}
    k = draw(st.integers(0, n + 1))
    args = tuple(range(100, 100 + k))
    keys = draw(st.lists(st.sampled_from(names + ["nofield"]), unique=True))
    keys = [sys.intern(key) if draw(st.booleans()) else "".join(key) for key in keys]
    kwargs = {key: 200 + i for i, key in enumerate(keys)}
    return names, defaults, args, kwargs


@pytest.mark.parametrize("style", sorted(STYLES))
@given(call=calls())
def test_arguments_bind_as_in_a_function_call(style, call):
    # The vectorcall (which fills keywords in field order by position) and
    # the two-step construction alike.
    names, defaults, args, kwargs = call
    P = styled(style, fields=tuple(names), defaults=defaults)
    expected = bind(names, defaults, args, kwargs)
    for make in (P, lambda *a, **k: type.__call__(P, *a, **k)) * 2:
        if expected is TypeError:
            with pytest.raises(TypeError):
                make(*args, **kwargs)
        else:
            assert fields_of(make(*args, **kwargs)) == expected


# --- allocation ---------------------------------------------------------------------------


@pytest.mark.parametrize("style", sorted(STYLES))
def test_gc_classes_track_records_from_every_constructor(style):
    P = styled(style, gc=True, defaults={"z": 0})
    assert all(gc.is_tracked(r) for r in (P(1, 2), type.__call__(P, 1, 2), P.__new__(P)))
    assert not gc.is_tracked(styled(style)(1, 2, 3))


@pytest.mark.parametrize("options", [
    {}, {"use_dict": True}, {"use_weakref": True}, {"use_dict": True, "use_weakref": True},
])
def test_every_field_by_position_leaves_dict_and_weakref_slots_empty(style, options):
    P = styled(style, **options)
    r = P(1, 2, 3)
    assert fields_of(r) == (1, 2, 3)
    if options.get("use_dict"):
        assert r.__dict__ == {}
        r.extra = 4
        assert r.__dict__ == {"extra": 4}
    if options.get("use_weakref"):
        ref = weakref.ref(r)
        assert ref() is r
        del r
        assert ref() is None


def test_records_are_not_callable():
    r = styled("datastruct")(1, 2, 3)
    with pytest.raises(TypeError, match="not callable"):
        r()


# --- no leaks ------------------------------------------------------------------------------


class Value:
    pass


class FailingCopy:
    def __copy__(self):
        raise ValueError


class PlainCopy:
    def __copy__(self):
        return PlainCopy()


# name: (operation on a class P with defaults, a class Q whose factory fails, a value v;
#        the exception every call raises or None)
LEAK_CASES = {
    "defaults": (lambda P, Q, v: P(v), None),
    "all positional": (lambda P, Q, v: P(v, v, v), None),
    "keywords": (lambda P, Q, v: P(v, z=v, k=v), None),
    "tuple and dict": (lambda P, Q, v: type.__call__(P, v, y=v), None),
    "new alone": (lambda P, Q, v: P.__new__(P, v), None),
    "too many": (lambda P, Q, v: P(v, v, v, v), TypeError),
    "too many, tuple and dict": (lambda P, Q, v: type.__call__(P, v, v, v, v), TypeError),
    "factory fails": (lambda P, Q, v: Q(v, v), TypeError),
    "required field missing": (lambda P, Q, v: Q(z=v), TypeError),
    "argument given twice": (lambda P, Q, v: P(v, x=v), TypeError),
    "bad keyword": (lambda P, Q, v: Q(v, v, w=v), TypeError),
    "keyword refused by setattr": (lambda P, Q, v: P(v, **{"__class__": v}), TypeError),
}


@pytest.mark.parametrize("case", list(LEAK_CASES))
@pytest.mark.parametrize("gc_option", [False, True])
def test_construction_leaks_nothing(style, gc_option, case, assert_no_leak):
    v, w = Value(), Value()
    factory = Factory(lambda: [v])
    P = styled(style, gc=gc_option, defaults={"y": w, "z": factory}, use_dict=True)
    Q = styled(style, gc=gc_option, defaults={"z": Factory(failing)})
    operation, raises = LEAK_CASES[case]
    assert_no_leak(lambda: operation(P, Q, v), v, w, P, Q, factory, raises=raises)


@pytest.mark.parametrize("entry, raises", [
    ([Value()], None), ({1: Value()}, None), ({Value()}, None), (PlainCopy(), None),
    (FailingCopy(), ValueError),
])
def test_copied_defaults_leak_nothing(entry, raises, assert_no_leak):
    P = styled("copy", defaults={"z": entry})
    assert_no_leak(lambda: P(1, 2), P, entry, raises=raises)


def test_factory_leaks_nothing(assert_no_leak):
    # 3.13 makes static types immortal, so Factory's own reference count
    # shows nothing there; a leaked Factory instance still shows in the traced
    # memory, which assert_no_leak checks on every version.
    v = Value()
    watched = [v] if sys.version_info >= (3, 13) else [v, Factory]
    assert_no_leak(lambda: Factory(v), *watched)
    assert_no_leak(lambda: Factory(v, v), *watched, raises=TypeError)
