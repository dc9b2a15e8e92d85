"""Record classes behave as a dataclass user expects: hashing that agrees with
==, safe defaults, __post_init__, signatures, ABC and protocol mixins, class
variables, protocols visible as special methods, asdict and update.

Required fields and repeated arguments are covered with the constructors in
test_records_construct.py.
"""

import abc
import copy
import inspect
import os
import pathlib
import subprocess
import sys
import textwrap
import typing

import pytest

import fennic
from fennic import Factory, asdict, clone, datastruct, make_class, slotbase, update

BASES = [datastruct, slotbase]


def record(base=datastruct, fields="x y", defaults=None, ns=None, **options):
    body = {"__annotations__": {f: int for f in fields.split()}, "__qualname__": "P"}
    body.update(defaults or {})
    body.update(ns or {})
    return fennic.datatype("P", (base,), body, **options)


# --- == and hash agree ------------------------------------------------------------------------

# options -> whether records hash by their fields (else they are unhashable)
HASH_CASES = [
    ({}, False),
    ({"hashable": True}, True),
    ({"readonly": True}, True),
    ({"readonly": True, "hashable": False}, False),
    ({"readonly": False, "hashable": True}, True),
    ({"hashable": False}, False),
]


@pytest.mark.parametrize("base", BASES)
@pytest.mark.parametrize("options, hashes", HASH_CASES)
def test_equal_records_hash_alike_or_are_unhashable(base, options, hashes):
    P = record(base, **options)
    a, b = P(1, 2), P(1, 2)
    assert a == b
    if hashes:
        assert hash(a) == hash(b) and len({a, b}) == 1 and a in {b}
        assert P.__hash__(a) == hash(a)     # the special method is the field hash
    else:
        with pytest.raises(TypeError, match="^unhashable type: 'P'$"):
            hash(a)
        assert P.__hash__ is None


@pytest.mark.parametrize("base_options, sub_options, hashes", [
    ({"readonly": True}, {}, True),                      # inherited readonly
    ({"readonly": True}, {"readonly": False}, False),    # hashing follows readonly
    ({"hashable": True}, {"readonly": False}, True),     # an explicit choice is inherited
    ({"hashable": True}, {"hashable": False}, False),
    ({}, {"hashable": True}, True),
    ({"readonly": True, "hashable": False}, {}, False),
])
def test_hashing_through_subclasses(base_options, sub_options, hashes):
    Base = record(slotbase, **base_options)
    Sub = fennic.datatype("Sub", (Base,), {}, **sub_options)
    if hashes:
        assert hash(Sub(1, 2)) == hash(Sub(1, 2))
    else:
        with pytest.raises(TypeError, match="unhashable"):
            hash(Sub(1, 2))


def test_own_hash_in_the_class_body_wins():
    class P(datastruct):
        x: int

        def __hash__(self):
            return 7
    assert hash(P(1)) == 7


# --- mutable defaults -------------------------------------------------------------------------

class Unhashable:
    __hash__ = None


@pytest.mark.parametrize("value", [[], {}, set(), [1], Unhashable()])
def test_mutable_default_is_refused_unless_copied(value):
    kind = type(value).__name__
    with pytest.raises(ValueError, match=rf"^P: mutable default {kind} for field 'y' .*Factory"):
        record(defaults={"y": value})
    with pytest.raises(ValueError, match="Factory"):
        make_class("M", "a", defaults=(value,))
    P = record(slotbase, defaults={"y": value}, copy_default=True)
    if type(value) in (list, dict, set):
        assert P(1).y is not P(2).y and P(1).y == value


@pytest.mark.parametrize("value", [(), "text", frozenset(), None, Factory(list), 0])
def test_immutable_and_factory_defaults_are_accepted(value):
    assert record(defaults={"y": value})(1).x == 1


def test_inherited_mutable_default_is_refused_when_copying_stops():
    class Base(slotbase, copy_default=True):
        tags: list = []
    with pytest.raises(ValueError, match="tags"):
        class Sub(Base, copy_default=False):
            pass


# --- __post_init__ ------------------------------------------------------------------------------

STYLES = {
    "datastruct": dict(base=datastruct),
    "datastruct-new": dict(base=datastruct, fast_new=False),
    "slotbase": dict(base=slotbase),
    "slotbase-new": dict(base=slotbase, fast_new=False),
    "copy": dict(base=slotbase, copy_default=True),
}


def checked(style, **options):
    calls = []

    def __post_init__(self):
        calls.append(self.x)
        if self.x < 0:
            raise ValueError("x must not be negative")
        self.y = self.x * 2     # a field derived from another
    P = record(**STYLES[style], defaults={"y": 0}, ns={"__post_init__": __post_init__},
               **options)
    return P, calls


@pytest.mark.parametrize("style", sorted(STYLES))
def test_post_init_runs_after_every_construction(style):
    P, calls = checked(style)
    constructions = [lambda: P(3), lambda: P(x=3), lambda: type.__call__(P, 3),
                     lambda: clone(P(1), x=3), lambda: P(1).__replace__(x=3)]
    for make in constructions:
        assert make().y == 6
    with pytest.raises(ValueError, match="must not be negative"):
        P(-1)
    with pytest.raises(ValueError):
        clone(P(1), x=-1)
    before = len(calls)
    assert fennic.make(P, (-1,)).x == -1     # make bypasses construction
    P.__new__(P, -1)                         # so does __new__ alone
    assert len(calls) == before


def test_post_init_is_inherited_and_can_be_switched_off():
    P, calls = checked("slotbase")
    Sub = fennic.datatype("Sub", (P,), {})
    assert Sub(4).y == 8
    Off = fennic.datatype("Off", (P,), {"__post_init__": None})
    assert Off(4).y == 0


def test_class_without_post_init_keeps_the_plain_constructor():
    from typeslots import slot
    plain, checked_cls = record(), checked("datastruct")[0]
    assert slot(plain, "tp_vectorcall") == slot(record(), "tp_vectorcall")
    assert slot(plain, "tp_vectorcall") != slot(checked_cls, "tp_vectorcall")


@pytest.mark.parametrize("style", sorted(STYLES))
@pytest.mark.parametrize("post_init", [False, True])
def test_constructor_assigned_after_the_class_statement_runs(style, post_init):
    # As for a dataclass, `P.__init__ = f` replaces the constructor the class
    # had; a subclass follows its base.  `del` gives the inherited one back,
    # which runs `__post_init__` while the class has one.
    ns = {"__post_init__": lambda self: calls.append("post")} if post_init else {}
    P = record(**STYLES[style], ns=ns)
    Sub = fennic.datatype("Sub", (P,), {}) if P.__base__ is not datastruct else None
    calls = []

    def __init__(self, x, y=5):
        calls.append("init")
        self.x, self.y = x * 10, y
    P.__init__ = __init__
    for cls in filter(None, (P, Sub)):
        calls.clear()
        assert (cls(2).x, cls(2, 1).y, cls(x=3, y=1).x, type.__call__(cls, 1).y) == (20, 1, 30, 5)
        assert calls == ["init"] * 4
    del P.__init__
    calls.clear()
    assert P(1, 2).x == 1 and calls == (["post"] if post_init else [])
    with pytest.raises(TypeError):
        P(1)  # y is required again
    if post_init:
        del P.__post_init__
        assert P(1, 2).x == 1 and calls == ["post"]


@pytest.mark.parametrize("style", ["slotbase", "slotbase-new", "copy"])
def test_post_init_assigned_to_a_base_reaches_its_subclasses(style):
    # Subclasses made before the assignment follow it, as a dataclass's do
    # (its __init__ looks __post_init__ up at every call); one that sets its
    # own keeps it, and `del` on the base switches the others off again.
    calls = []
    P = record(**STYLES[style])
    Sub = fennic.datatype("Sub", (P,), {})
    SubSub = fennic.datatype("SubSub", (Sub,), {})
    Own = fennic.datatype("Own", (Sub,), {"__post_init__": lambda self: calls.append("own")})
    P.__post_init__ = lambda self: calls.append(type(self).__name__)
    for cls in (P, Sub, SubSub, Own):
        cls(1, 2), cls(x=1, y=2)
    assert calls == ["P", "P", "Sub", "Sub", "SubSub", "SubSub", "own", "own"]
    del P.__post_init__
    calls.clear()
    for cls in (P, Sub, SubSub, Own):
        cls(1, 2)
    assert calls == ["own"]


def test_new_assigned_after_the_class_statement_runs():
    P = record()
    made = []

    def __new__(cls, *args, **kwargs):
        made.append((args, kwargs))
        return datastruct.__new__(cls, *args, **kwargs)
    P.__new__ = __new__
    assert P(1, y=2) == P(1, 2) and made == [((1,), {"y": 2}), ((1, 2), {})]


@pytest.mark.parametrize("style", sorted(STYLES))
def test_new_assigned_to_a_base_later_then_deleted_keeps_the_values(style):
    # A `__new__` that hands on to the base's leaves the values to __init__,
    # as for any class; subclasses made earlier follow it, and `del` gives
    # the inherited constructor back with the values still bound.
    P = record(**STYLES[style], defaults={"y": 0})
    Sub = fennic.datatype("Sub", (P,), {}) if P.__base__ is not datastruct else None
    made = []

    def __new__(cls, *args, **kwargs):
        made.append(cls.__name__)
        return super(P, cls).__new__(cls, *args, **kwargs)
    P.__new__ = __new__
    for cls in filter(None, (P, Sub)):
        r = cls(1, y=2)
        assert (type(r), r.x, r.y, made[-1]) == (cls, 1, 2, cls.__name__)
    del P.__new__
    made.clear()
    for cls in filter(None, (P, Sub)):
        assert [cls(1, y=2).x, cls(1, y=2).y, cls(3).y, cls.__new__(cls).y] == [1, 2, 0, 0]
        with pytest.raises(TypeError, match="missing 1 required"):
            cls(y=1)
    assert made == []


def test_copy_default_with_new_in_the_class_body_is_refused():
    # The copying constructor is the class's __new__: it would silently take
    # the place of the body's.
    with pytest.raises(TypeError, match="copy_default=True cannot be combined with __new__"):
        record(slotbase, copy_default=True,
               ns={"__new__": lambda cls, *a, **k: slotbase.__new__(cls)})
    Base = record(slotbase, copy_default=True)
    with pytest.raises(TypeError, match="copy_default=True cannot be combined with __new__"):
        fennic.datatype("Sub", (Base,), {"__new__": lambda cls, *a, **k: Base.__new__(cls)})


@pytest.mark.parametrize("style", sorted(STYLES))
def test_post_init_failure_leaks_nothing(style, assert_no_leak):
    def __post_init__(self):
        raise ValueError
    P = record(**STYLES[style], ns={"__post_init__": __post_init__})
    value = object()
    assert_no_leak(lambda: P(value, value), P, value, raises=ValueError)
    assert_no_leak(lambda: P(x=value, y=value), P, value, raises=ValueError)


# --- __replace__ ------------------------------------------------------------------------------


@pytest.mark.parametrize("base", BASES)
def test_replace_is_clone(base):
    P = record(base, readonly=True)
    r = P(1, 2)
    assert r.__replace__(y=5) == P(1, 5) and r == P(1, 2)
    assert r.__replace__() == r and r.__replace__() is not r
    with pytest.raises(TypeError, match="not in __fields__"):
        r.__replace__(z=1)
    with pytest.raises(TypeError, match="no positional arguments"):
        r.__replace__(1)


@pytest.mark.skipif(sys.version_info < (3, 13), reason="copy.replace is new in Python 3.13")
def test_copy_replace():
    P = record(readonly=True)
    assert copy.replace(P(1, 2), x=9) == P(9, 2)


# --- signatures ---------------------------------------------------------------------------------


def test_signature_shows_the_fields():
    class Item(datastruct):
        sku: str
        qty: int = 1
        tags: list = Factory(list)
    sig = inspect.signature(Item)
    assert list(sig.parameters) == ["sku", "qty", "tags"]
    assert sig.parameters["sku"].default is inspect.Parameter.empty
    assert sig.parameters["qty"].default == 1 and sig.parameters["qty"].annotation is int
    assert str(sig).startswith("(sku: str, qty: int = 1, tags: list = Factory(")
    assert "Item(sku: str, qty: int = 1" in _help_text(Item)


@pytest.mark.parametrize("cls, expected", [
    (make_class("M", "a b", defaults=(2,)), "(a, b=2)"),
    (fennic.datatype("Sub", (make_class("M", "a"),), {"__annotations__": {"b": int}, "b": 0}),
     "(a, b: int = 0)"),
])
def test_signature_of_functional_and_derived_classes(cls, expected):
    assert str(inspect.signature(cls)) == expected


def test_own_constructor_gives_its_own_signature():
    class P(slotbase):
        x: int

        def __init__(self, value, *, scale=1):
            super().__init__(value * scale)
    assert str(inspect.signature(P)) == "(value, *, scale=1)"
    assert str(inspect.signature(fennic.datatype("Sub", (P,), {}))) == "(value, *, scale=1)"


def test_records_have_no_signature_of_their_own():
    r = record()(1, 2)
    assert not hasattr(r, "__signature__")


def _help_text(obj):
    import pydoc
    return pydoc.render_doc(obj, renderer=pydoc.plaintext)


# --- ABC and protocol mixins --------------------------------------------------------------


class Shape(abc.ABC):
    @abc.abstractmethod
    def area(self): ...

    def describe(self):
        return f"area {self.area()}"


@typing.runtime_checkable
class HasArea(typing.Protocol):
    def area(self) -> int: ...


@pytest.mark.parametrize("base", BASES)
@pytest.mark.parametrize("mixin", [Shape, HasArea])
def test_abc_and_protocol_mixins(base, mixin):
    class Square(base, mixin):
        side: int

        def area(self):
            return self.side ** 2
    sq = Square(3)
    assert isinstance(sq, mixin) and issubclass(Square, mixin)
    assert sq.area() == 9 and Square.__basicsize__ == 24 and not hasattr(sq, "__dict__")
    if mixin is Shape:
        assert sq.describe() == "area 9"


@pytest.mark.parametrize("call", [lambda C: C(1), lambda C: type.__call__(C, 1),
                                  lambda C: C.__new__(C, 1), lambda C: fennic.make(C, (1,))])
def test_abstract_methods_left_refuse_instances(call):
    class Half(slotbase, Shape):
        side: int
    with pytest.raises(TypeError, match="Can't instantiate abstract class Half"):
        call(Half)

    class Whole(Half):
        def area(self):
            return 1
    assert call(Whole).area() == 1


def test_virtual_subclasses():
    class Square(datastruct, Shape):
        side: int

        def area(self):
            return 0
    class Other:
        pass
    Square.register(Other)
    assert isinstance(Other(), Square)
    with pytest.raises(TypeError, match="takes no virtual subclasses"):
        record().register(Other)


def test_protocol_cannot_be_a_record():
    with pytest.raises(TypeError, match="Protocols can only inherit from other protocols"):
        class P(datastruct, typing.Protocol):
            x: int


def test_isinstance_on_plain_record_classes_is_type_s_own():
    # The checks plain record classes use are those of `type` (the speed of
    # isinstance is measured by the benchmarks).
    P = record()
    assert type(P).__instancecheck__ is type.__instancecheck__
    assert type(P).__subclasscheck__ is type.__subclasscheck__
    assert isinstance(P(1, 2), P) and not isinstance(1, P)


# --- class variables ----------------------------------------------------------------------------

CLASSVAR_MODULE = '''
from __future__ import annotations
import typing
import typing as t
from typing import ClassVar
from typing import ClassVar as CV
from fennic import datastruct

class ClassVariable:
    pass

class P(datastruct):
    a: int
    r1: ClassVar[dict] = {}
    r2: t.ClassVar[dict] = {}
    r3: typing.ClassVar[int] = 1
    r4: CV[int] = 2
    r5: ClassVar = 3
    r6: t.ClassVar = 4
    b: ClassVariable = None
    c: typing.Optional[int] = None
    d: "list[ClassVariable]" = ()
'''


def test_class_variables_in_text_annotations(tmp_path):
    (tmp_path / "classvar_spellings.py").write_text(CLASSVAR_MODULE)
    sys.path.insert(0, str(tmp_path))
    try:
        import classvar_spellings as mod
    finally:
        sys.path.remove(str(tmp_path))
        sys.modules.pop("classvar_spellings", None)
    assert mod.P.__fields__ == ("a", "b", "c", "d")
    assert (mod.P.r1, mod.P.r2, mod.P.r3, mod.P.r4, mod.P.r5, mod.P.r6) == ({}, {}, 1, 2, 3, 4)


@pytest.mark.parametrize("annotation, is_classvar", [
    (typing.ClassVar, True),
    (typing.ClassVar[int], True),
    ("ClassVar", True),              # nothing of that name in scope: the spelling decides
    ("ClassVar[dict[str, int]]", True),
    ("typing.ClassVar[int]", True),
    (" ClassVar [int]", True),
    ("ClassVariable", False),
    ("ClassVar2[int]", False),
    ("MyClassVar", False),
    ("list[ClassVar]", False),
    (int, False),
    ("int", False),
])
def test_class_variable_spellings_without_a_module(annotation, is_classvar):
    P = fennic.datatype("P", (datastruct,), {"__annotations__": {"a": int, "v": annotation},
                                            "v": 0})
    assert ("v" not in P.__fields__) is is_classvar


# --- protocols visible as special methods --------------------------------------------------

# options -> special methods the records have (the others are absent or None)
PROTOCOL_CASES = [
    ({}, set()),
    ({"iterable": True}, {"__iter__"}),
    ({"sequence": True}, {"__iter__", "__getitem__", "__setitem__", "__delitem__"}),
    ({"sequence": True, "readonly": True}, {"__iter__", "__getitem__", "__hash__"}),
    ({"mapping": True}, {"__getitem__", "__setitem__", "__delitem__"}),
    ({"hashable": True}, {"__hash__"}),
]
SPECIAL = ("__hash__", "__iter__", "__getitem__", "__setitem__", "__delitem__")


@pytest.mark.parametrize("base", BASES)
@pytest.mark.parametrize("options, methods", PROTOCOL_CASES)
def test_protocols_show_as_special_methods(base, options, methods):
    P = record(base, **options)
    r = P(1, 2)
    present = {m for m in SPECIAL if getattr(r, m, None) is not None}
    assert present == methods
    if "__iter__" in present:
        assert list(P.__iter__(r)) == [1, 2] == list(r)
    if "__getitem__" in present:
        key = 0 if options.get("sequence") else "x"
        assert P.__getitem__(r, key) == r[key] == 1
    if "__setitem__" in present:
        key = 1 if options.get("sequence") else "y"
        P.__setitem__(r, key, 5)
        assert r.y == 5


def test_switched_off_protocols_are_none_in_the_subclass():
    class Base(slotbase, hashable=True, sequence=True, mapping=True):
        x: int
    class Sub(Base, hashable=False, sequence=False, mapping=False):
        pass
    r = Sub(1)
    for method in SPECIAL:
        assert getattr(Sub, method) is None
    for op in (lambda: r[0], lambda: iter(r), lambda: hash(r)):
        with pytest.raises(TypeError, match="'Sub' object is not|unhashable type: 'Sub'"):
            op()
    class Again(Sub, sequence=True):
        pass
    assert Again(1)[0] == 1 and list(Again(1)) == [1]


def test_special_methods_are_inherited_with_their_slots():
    class Base(slotbase, sequence=True, hashable=True):
        x: int
    class Sub(Base):
        y: int = 0
    r = Sub(1, 2)
    assert r[1] == 2 and Sub.__getitem__(r, 1) == 2 and hash(r) == Sub.__hash__(r)


# --- asdict and update --------------------------------------------------------------------------


@pytest.mark.parametrize("extra, expected", [
    ({}, {"x": 1, "y": 2}),
    ({"z": 3}, {"x": 1, "y": 2, "z": 3}),
    ({"z": 3, "w": [4]}, {"x": 1, "y": 2, "z": 3, "w": [4]}),
])
def test_asdict_includes_the_instance_dictionary(extra, expected):
    r = record(slotbase, use_dict=True)(1, 2, **extra)
    assert asdict(r) == expected and list(asdict(r)) == list(expected)


@pytest.mark.parametrize("options, kwargs, error, message", [
    ({"readonly": True}, {"x": 5}, AttributeError, "field 'x' of the read-only record P"),
    ({"readonly": True}, {"z": 5}, TypeError, "Invalid kwarg: z not in __fields__"),
    ({}, {"z": 5}, TypeError, "Invalid kwarg: z not in __fields__"),
])
def test_update_errors(options, kwargs, error, message):
    r = record(**options)(1, 2)
    with pytest.raises(error, match=message):
        update(r, **kwargs)
    assert (r.x, r.y) == (1, 2)


def test_update_of_readonly_subclass_field():
    Base = record(slotbase, readonly=True)
    Sub = fennic.datatype("Sub", (Base,), {"__annotations__": {"z": int}, "z": 0})
    with pytest.raises(AttributeError, match="read-only record Sub"):
        update(Sub(1, 2), x=3)


def _pyright():
    """pyright as the `test` extra installs it beside the interpreter."""
    path = pathlib.Path(sys.executable).parent / "pyright"
    assert path.exists(), "pyright is missing: install the package with its `test` extra"
    return str(path)


PYRIGHT_PROGRAM = """
import abc
from fennic import datastruct

class Plain(datastruct):
    x: int

class Frozen(datastruct, frozen=True):
    x: int

class Hashed(datastruct, unsafe_hash=True):
    x: int

class Shape(abc.ABC):
    @abc.abstractmethod
    def area(self) -> int: ...

class Square(datastruct, Shape):
    side: int
    def area(self) -> int: return self.side

ok = {Frozen(1), Hashed(1)}
bad = {Plain(1)}        # unhashable
also_bad = {Square(1)}  # unhashable
"""


@pytest.mark.no_asan(reason="pyright is a node program; it checks types, not the extensions")
def test_pyright_sees_hashability_and_mixins(tmp_path):
    pyright = _pyright()
    (tmp_path / "program.py").write_text(PYRIGHT_PROGRAM)
    (tmp_path / "pyrightconfig.json").write_text(
        '{"extraPaths": ["%s"]}' % pathlib.Path(fennic.__file__).parent.parent)
    env = dict(os.environ, PYRIGHT_PYTHON_IGNORE_WARNINGS="1")  # no look-up of newer versions
    env.pop("LD_PRELOAD", None)
    run = subprocess.run([pyright, "program.py"], cwd=tmp_path, capture_output=True, text=True,
                         timeout=300, env=env)
    errors = [line for line in run.stdout.splitlines() if " - error: " in line]
    expected = [n for n, line in enumerate(PYRIGHT_PROGRAM.splitlines(), 1) if "unhashable" in line]
    assert [int(line.split(":")[1]) for line in errors] == expected, run.stdout


@pytest.mark.parametrize("alias, option", [("frozen", "readonly"), ("unsafe_hash", "hashable")])
def test_type_checker_names_of_options(alias, option):
    P = record(**{alias: True})
    assert P.__record_options__[option] is True
    assert record(**{alias: True, option: True}).__record_options__[option] is True
    with pytest.raises(TypeError, match=f"{alias}=True contradicts {option}=False"):
        record(**{alias: True, option: False})
