"""Record module start-up and the layout/configuration of record classes."""

import gc
import os
import shutil
import subprocess
import sys
import textwrap
import weakref

import pytest

import fennic
from fennic import _slotbase, datastruct, datatype, slotbase
from typeslots import (BASETYPE, HAVE_GC, HEAPTYPE, IMMUTABLETYPE, MANAGED_DICT,
                       MANAGED_WEAKREF, flags, slot)


def raw_class(base, name="R", **ns):
    """A class made by the metaclass's type machinery alone, not yet laid out."""
    return type.__new__(datatype, name, (base,), dict(ns, __slots__=()))


# --- module start-up -------------------------------------------------------

def test_base_classes_are_bound_to_the_package_metaclass():
    for base in (slotbase, datastruct):
        assert type(base) is datatype
        assert base.__bases__ == (object,)
        assert base.__itemsize__ == 0
    assert not issubclass(slotbase, datastruct)
    assert not issubclass(datastruct, slotbase)


def test_module_attributes():
    for name in ("slotbase", "datastruct", "slotbaseiter", "slotbaseproperty", "Factory"):
        assert isinstance(getattr(_slotbase, name), type)
    assert _slotbase.__doc__ == "slotbase module provide `slotbase` class."
    assert slotbase.__doc__ == "slotbase(...) --> slotbase\n\n"
    assert datastruct.__doc__ == "datastruct(...) --> datastruct\n\n"
    assert _slotbase.slotbaseiter.__name__ == "slotbase_iterator"
    assert _slotbase._slotbase_type_init.__doc__ == "Initialize slotbase subclass"


def test_second_import_returns_the_same_module():
    import importlib
    assert importlib.import_module("fennic._slotbase") is _slotbase


@pytest.mark.parametrize("package_source, message", [
    ("", "does not define"),
    ("datatype = 42\n", "must be a metaclass"),
])
def test_import_without_a_usable_datatype_fails_cleanly(tmp_path, package_source, message):
    # A stand-alone copy of the extension beside a package that lacks the
    # metaclass: the import must fail with an exception, not crash.
    pkg = tmp_path / "fennic"
    pkg.mkdir()
    (pkg / "__init__.py").write_text(package_source)
    shutil.copy(_slotbase.__file__, pkg)
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        try:
            import fennic._slotbase
        except Exception as exc:
            print(type(exc).__name__, exc)
    """)
    # -S: no site hooks, so the stand-alone package is the one found.
    out = subprocess.run([sys.executable, "-S", "-E", "-c", code],
                         capture_output=True, text=True, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("ImportError") and message in out.stdout


# --- _slotbase_type_init ---------------------------------------------------

@pytest.mark.parametrize("fields, count", [
    (("a", "b"), 2),
    (3, 3),
    (0, 0),
    ((), 0),
    (True, 1),
])
@pytest.mark.parametrize("base", [slotbase, datastruct])
def test_field_count_and_instance_size(base, fields, count):
    cls = raw_class(base, __fields__=fields)
    assert _slotbase._slotbase_type_init(cls) is None
    assert cls.__itemsize__ == count
    assert cls.__basicsize__ == 16 + 8 * count
    assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0


@pytest.mark.parametrize("ns, exc, message", [
    ({"__fields__": -1}, TypeError, "number of fields should not be negative"),
    ({"__fields__": -5}, TypeError, "number of fields should not be negative"),
    ({"__fields__": 2**70}, IndexError, None),
    ({"__fields__": 1.5}, TypeError, None),
    ({"__fields__": "ab"}, TypeError, None),
    ({}, TypeError, "__fields__ is missing"),
])
def test_bad_fields_leave_the_class_unchanged(ns, exc, message):
    cls = raw_class(slotbase, **ns)
    before = cls.__basicsize__, cls.__itemsize__, flags(cls)
    with pytest.raises(exc) as info:
        _slotbase._slotbase_type_init(cls)
    if message:
        assert str(info.value) == message
    assert (cls.__basicsize__, cls.__itemsize__, flags(cls)) == before


def test_fields_only_on_a_base_class_count_as_missing():
    base = raw_class(slotbase, __fields__=("a",))
    _slotbase._slotbase_type_init(base)
    sub = raw_class(base)
    with pytest.raises(TypeError, match="^__fields__ is missing$"):
        _slotbase._slotbase_type_init(sub)


def test_fewer_fields_than_the_base_is_refused():
    # The base's field descriptors would point past the end of the derived records.
    class Base(slotbase):
        a: int
        b: int
    sub = raw_class(Base, __fields__=("a",))
    with pytest.raises(TypeError, match="should not be less than"):
        _slotbase._slotbase_type_init(sub)


@pytest.mark.parametrize("args", [(), (slotbase, slotbase)])
def test_type_init_takes_one_argument(args):
    with pytest.raises(TypeError, match=r"^number of arguments != 1$"):
        _slotbase._slotbase_type_init(*args)


@pytest.mark.parametrize("base, name", [(object, "object"), (int, "int")])
def test_type_init_refuses_foreign_bases(base, name):
    cls = type.__new__(type, "F", (base,), {"__fields__": 1})
    with pytest.raises(TypeError, match=f"^common base class {name} should be subclass of slotbase or datastruct$"):
        _slotbase._slotbase_type_init(cls)


@pytest.mark.parametrize("arg", [42, "x", int, slotbase, datastruct])
def test_type_init_refuses_what_is_not_a_python_record_class(arg):
    with pytest.raises(TypeError):
        _slotbase._slotbase_type_init(arg)


def test_type_init_resets_to_the_plain_layout():
    cls = raw_class(slotbase, __fields__=2)
    _slotbase._slotbase_type_init(cls)
    plain = {s: slot(cls, s) for s in ("tp_alloc", "tp_dealloc", "tp_free")}
    for switch in ("_datatype_enable_gc", "_datatype_use_dict", "_datatype_use_weakref"):
        getattr(_slotbase, switch)(cls)
    assert flags(cls) & HAVE_GC and cls.__basicsize__ == 48
    _slotbase._slotbase_type_init(cls)
    assert not flags(cls) & HAVE_GC
    assert flags(cls) & HEAPTYPE
    assert not flags(cls) & (MANAGED_DICT | MANAGED_WEAKREF)
    assert (cls.__basicsize__, cls.__dictoffset__, cls.__weakrefoffset__) == (32, 0, 0)
    assert {s: slot(cls, s) for s in plain} == plain
    assert slot(cls, "tp_traverse") == slot(cls, "tp_clear") == slot(cls, "tp_is_gc") == 0


def test_datastruct_classes_cannot_be_subclassed():
    direct = raw_class(datastruct, __fields__=1)
    _slotbase._slotbase_type_init(direct)
    assert not flags(direct) & BASETYPE
    with pytest.raises(TypeError):
        type.__new__(datatype, "Sub", (direct,), {"__slots__": ()})
    extendable = raw_class(slotbase, __fields__=1)
    _slotbase._slotbase_type_init(extendable)
    assert flags(extendable) & BASETYPE


# --- dict and weakref slots -------------------------------------------------

@pytest.mark.parametrize("switches", [
    ("_datatype_use_dict", "_datatype_use_weakref"),
    ("_datatype_use_weakref", "_datatype_use_dict"),
    ("_datatype_use_dict", "_datatype_use_dict", "_datatype_use_weakref", "_datatype_use_weakref"),
])
def test_dict_slot_always_precedes_weakref_slot(switches):
    cls = raw_class(slotbase, __fields__=("x", "y"))
    _slotbase._slotbase_type_init(cls)
    for switch in switches:
        assert getattr(_slotbase, switch)(cls) is None
    assert (cls.__dictoffset__, cls.__weakrefoffset__, cls.__basicsize__) == (32, 40, 48)


@pytest.mark.parametrize("options, dict_off, weak_off", [
    ({"use_dict": True}, 32, 0),
    ({"use_weakref": True}, 0, 32),
    ({"use_dict": True, "use_weakref": True}, 32, 40),
])
def test_derived_class_moves_inherited_slots_behind_its_fields(options, dict_off, weak_off):
    class Base(slotbase, **options):
        a: int
        b: int
    assert (Base.__dictoffset__, Base.__weakrefoffset__) == (dict_off, weak_off)

    class Derived(Base):
        c: int
        d: int
    moved = lambda off: off + 16 if off else 0  # noqa: E731
    assert Derived.__itemsize__ == 4
    assert (Derived.__dictoffset__, Derived.__weakrefoffset__) == (moved(dict_off), moved(weak_off))
    assert Derived.__basicsize__ == Base.__basicsize__ + 16


# --- switches -------------------------------------------------------------

SWITCHES = ["_datatype_use_dict", "_datatype_use_weakref", "_datatype_hashable",
            "_datatype_iterable", "_datatype_enable_gc", "_datatype_deep_dealloc",
            "_datatype_vectorcall", "_datatype_immutable", "_datatype_copy_default",
            "_datatype_from_basetype_hashable", "_datatype_from_basetype_iterable"]


@pytest.mark.parametrize("switch", SWITCHES)
@pytest.mark.parametrize("arg", [None, 1, int, type("Plain", (), {}), slotbase, datastruct])
def test_switches_refuse_what_is_not_a_record_class(switch, arg):
    before = flags(slotbase), slot(slotbase, "tp_hash"), slotbase.__basicsize__
    with pytest.raises(TypeError, match="must be a record class"):
        getattr(_slotbase, switch)(arg)
    assert (flags(slotbase), slot(slotbase, "tp_hash"), slotbase.__basicsize__) == before


@pytest.mark.parametrize("arg", [(), (int,)])
def test_pytype_modified_refuses_bad_arguments(arg):
    with pytest.raises(TypeError):
        _slotbase._pytype_modified(*arg)


def test_enable_gc_installs_the_collector_triple():
    cls = raw_class(slotbase, __fields__=1)
    _slotbase._slotbase_type_init(cls)
    plain = slot(cls, "tp_alloc"), slot(cls, "tp_dealloc")
    _slotbase._datatype_enable_gc(cls)
    assert flags(cls) & HAVE_GC
    assert slot(cls, "tp_traverse") and slot(cls, "tp_clear")
    assert (slot(cls, "tp_alloc"), slot(cls, "tp_dealloc")) != plain


@pytest.mark.parametrize("gc", [False, True])
@pytest.mark.parametrize("finalizer", [False, True])
def test_deep_dealloc_switch_changes_no_slot(gc, finalizer):
    ns = {"__fields__": 1, "__del__": lambda self: None} if finalizer else {"__fields__": 1}
    cls = raw_class(slotbase, **ns)
    _slotbase._slotbase_type_init(cls)
    if gc:
        _slotbase._datatype_enable_gc(cls)
    before = [slot(cls, s) for s in ("tp_finalize", "tp_dealloc", "tp_alloc", "tp_free")]
    assert _slotbase._datatype_deep_dealloc(cls) is None
    assert [slot(cls, s) for s in ("tp_finalize", "tp_dealloc", "tp_alloc", "tp_free")] == before
    assert bool(before[0]) is finalizer


def test_vectorcall_switch_gives_slotbase_classes_the_datastruct_constructor():
    cls = raw_class(slotbase, __fields__=1)
    _slotbase._slotbase_type_init(cls)
    assert slot(cls, "tp_vectorcall") == 0
    _slotbase._datatype_vectorcall(cls)
    assert slot(cls, "tp_new") == slot(datastruct, "tp_new")
    assert slot(cls, "tp_init") == slot(datastruct, "tp_init")
    assert slot(cls, "tp_vectorcall") == slot(datastruct, "tp_vectorcall") != 0


def test_copy_default_and_vectorcall_both_write_the_constructor_last_one_wins():
    cls = raw_class(slotbase, __fields__=1)
    _slotbase._slotbase_type_init(cls)
    _slotbase._datatype_copy_default(cls)
    copying = slot(cls, "tp_new")
    assert copying not in (slot(slotbase, "tp_new"), slot(datastruct, "tp_new"))
    _slotbase._datatype_vectorcall(cls)
    assert slot(cls, "tp_new") == slot(datastruct, "tp_new")
    _slotbase._datatype_copy_default(cls)
    assert slot(cls, "tp_new") == copying


def test_immutable_switch():
    cls = raw_class(slotbase, __fields__=1)
    _slotbase._slotbase_type_init(cls)
    cls.anything = 1
    _slotbase._datatype_immutable(cls)
    assert flags(cls) & IMMUTABLETYPE
    with pytest.raises(TypeError):
        cls.anything = 2


def test_hash_and_iteration_are_inherited_through_type_init():
    base = raw_class(slotbase, __fields__=1)
    _slotbase._slotbase_type_init(base)
    _slotbase._datatype_hashable(base)
    _slotbase._datatype_iterable(base)
    sub = raw_class(base, __fields__=2)
    _slotbase._slotbase_type_init(sub)
    assert slot(sub, "tp_hash") == slot(base, "tp_hash") != slot(slotbase, "tp_hash")
    assert slot(sub, "tp_iter") == slot(base, "tp_iter") != 0


def test_from_basetype_switches():
    plain = raw_class(slotbase, __fields__=1)
    _slotbase._slotbase_type_init(plain)
    assert slot(plain, "tp_iter") == 0
    assert _slotbase._datatype_from_basetype_iterable(plain) is False
    assert slot(plain, "tp_iter") == 0
    # The first base has a hash function (the address hash of slotbase).
    assert _slotbase._datatype_from_basetype_hashable(plain) is True
    assert slot(plain, "tp_hash") == slot(slotbase, "tp_hash")

    iterable = raw_class(slotbase, __fields__=1)
    _slotbase._slotbase_type_init(iterable)
    _slotbase._datatype_iterable(iterable)
    sub = raw_class(iterable, __fields__=1)
    _slotbase._slotbase_type_init(sub)
    assert _slotbase._datatype_from_basetype_iterable(sub) is True
    assert slot(sub, "tp_iter") == slot(iterable, "tp_iter")


# --- the Python layer -------------------------------------------------------

def test_record_class_from_annotations():
    class P(slotbase):
        x: int
        y: int = 0
    assert P.__fields__ == ("x", "y")
    assert P.__default_vals__ == (fennic._slotbase._REQUIRED, 0)
    assert P.__match_args__ == ("x", "y")
    assert (P.__itemsize__, P.__basicsize__) == (2, 32)
    assert P.__dictoffset__ == 0 and P.__weakrefoffset__ == 0


def test_record_class_from_explicit_fields():
    class P(datastruct):
        __fields__ = ("a", "b", "c")
    assert (P.__itemsize__, P.__basicsize__) == (3, 40)


def test_derived_record_class_extends_base_fields():
    class Base(slotbase):
        x: int
    class Derived(Base):
        y: int
    assert Derived.__fields__ == ("x", "y")
    assert Derived.__itemsize__ == 2


@pytest.mark.parametrize("options, expect", [
    ({"gc": True}, lambda c: flags(c) & HAVE_GC),
    ({"immutable_type": True}, lambda c: flags(c) & IMMUTABLETYPE),
    ({"use_dict": True}, lambda c: c.__dictoffset__ == 24),
    ({"use_weakref": True}, lambda c: c.__weakrefoffset__ == 24),
    ({"fast_new": True}, lambda c: slot(c, "tp_vectorcall") != 0),
    ({"fast_new": False}, lambda c: slot(c, "tp_vectorcall") == 0),
])
def test_class_keywords_select_switches(options, expect):
    class P(datastruct, **options):
        x: int
    assert expect(P)


def test_unknown_options_are_refused():
    with pytest.raises(TypeError, match="colour"):
        class P(datastruct, colour=True):
            x: int


def test_required_field_after_default_is_refused():
    with pytest.raises(TypeError, match="'y' follows"):
        class P(datastruct):
            x: int = 0
            y: int


# --- no record before the class is laid out ------------------------------------

@pytest.mark.parametrize("options", [{}, {"gc": True}, {"use_dict": True, "use_weakref": True},
                                     {"fast_new": False}])
@pytest.mark.parametrize("hook", ["mixin __init_subclass__", "record base __init_subclass__",
                                  "__set_name__ in the body"])
def test_user_hooks_see_a_laid_out_class(hook, options):
    # A prototype registry: the hook makes an instance of the class being created.
    made = []

    class Prototype:
        __slots__ = ()

        def __init_subclass__(cls, **kwargs):
            super().__init_subclass__(**kwargs)
            made.append(cls(1))

    class Maker:
        def __set_name__(self, owner, name):
            made.append(owner(1))

    ns = {"__annotations__": {"x": object, "y": object}, "y": 2}
    if hook == "mixin __init_subclass__":
        P = datatype("P", (slotbase, Prototype), ns, **options)
    elif hook == "record base __init_subclass__":
        def register(cls, **kwargs):
            made.append(cls(1))
        base = datatype("Base", (slotbase,), {"__init_subclass__": classmethod(register)})
        P = datatype("P", (base,), ns, **options)
    else:
        P = datatype("P", (slotbase,), dict(ns, maker=Maker()), **options)
    [proto] = made
    assert type(proto) is P and (proto.x, proto.y) == (1, 2)
    assert repr(proto) == repr(P(1, 2)) and proto == P(1, 2)
    assert gc.is_tracked(proto) is options.get("gc", False)
    gc.collect()
    del made[:], proto
    gc.collect()


def test_failed_class_statement_lets_no_class_escape():
    escaped = []

    class Keep:
        __slots__ = ()

        def __init_subclass__(cls, **kwargs):
            escaped.append(cls)

    with pytest.raises(TypeError) as info:
        class Bad(datastruct, Keep):
            __fields__ = ["x", "y"]
    assert escaped == []
    assert not getattr(info.value, "__notes__", None)  # no note naming internals


@pytest.mark.parametrize("make", [
    lambda cls: cls(),
    lambda cls: cls.__new__(cls),
    lambda cls: fennic.make(cls, (1,)),
])
@pytest.mark.parametrize("base", [slotbase, datastruct])
def test_class_that_was_never_laid_out_makes_no_records(base, make):
    # type.__new__ bypasses the metaclass: the class keeps the interpreter's
    # allocation and its base's size, and must not make records.
    raw = raw_class(base, "Raw", __fields__=("x", "y"))
    before = sys.getrefcount(raw)
    with pytest.raises(TypeError, match="record class Raw is not laid out"):
        make(raw)
    assert sys.getrefcount(raw) == before
    gc.collect()


@pytest.mark.parametrize("finish", [False, True])
def test_class_makes_records_only_once_configured(finish):
    cls = raw_class(slotbase, "Half", __fields__=("x",))
    _slotbase._slotbase_type_init(cls)
    _slotbase._datatype_enable_gc(cls)
    if not finish:  # configuration broken off: no _pytype_modified
        with pytest.raises(TypeError, match="record class Half is not laid out"):
            cls()
        return
    _slotbase._pytype_modified(cls)
    rec = cls()
    assert gc.is_tracked(rec)  # the first record takes the class's final layout
    assert cls.__basicsize__ == 24


LAYOUT_SWITCHES = ["_slotbase_type_init", "_datatype_enable_gc", "_datatype_use_dict",
                   "_datatype_use_weakref"]


SWITCH_ON_A_CLASS_WITH_RECORDS = """
    import gc
    from fennic import _slotbase, slotbase
    from typeslots import flags, slot
    class P(slotbase, {options}):
        x: object = None
    value = object()
    rec = P(value)
    def layout():
        return (P.__basicsize__, P.__dictoffset__, P.__weakrefoffset__, flags(P),
                slot(P, "tp_alloc"), slot(P, "tp_dealloc"))
    before = layout()
    try:
        _slotbase.{switch}(P)
    except TypeError as exc:
        assert str(exc) == "{switch}(): record class P already has instances; its layout cannot change"
    else:
        raise AssertionError("not refused")
    assert layout() == before
    assert rec.x is value and P().x is None
    gc.collect()
    del rec
    gc.collect()
    print("unchanged")
"""


# Changing the layout under existing records crashed the interpreter: run apart.
@pytest.mark.parametrize("switch", LAYOUT_SWITCHES)
@pytest.mark.parametrize("options", ["", "gc=True"])
def test_layout_switches_refuse_a_class_with_records(switch, options):
    code = f"import sys; sys.path.insert(0, {os.path.dirname(__file__)!r})\n" + textwrap.dedent(
        SWITCH_ON_A_CLASS_WITH_RECORDS.format(switch=switch, options=options))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert (out.returncode, out.stdout) == (0, "unchanged\n"), out.stderr[-2000:]


@pytest.mark.parametrize("switch", LAYOUT_SWITCHES[1:])
def test_layout_switches_still_apply_before_the_first_record(switch):
    class P(slotbase):
        x: object = None
    getattr(_slotbase, switch)(P)
    rec = P(1)
    assert P.__basicsize__ == (24 if switch == "_datatype_enable_gc" else 32)
    assert gc.is_tracked(rec) is (switch == "_datatype_enable_gc")
    if switch == "_datatype_use_weakref":
        assert weakref.ref(rec)() is rec
    del rec
    gc.collect()
