"""Record class options: defaults, inheritance from the record base, explicit overrides.

Every option is observed through what records of the class do, not only
through the class's `__record_options__`.
"""

import gc
import weakref

import pytest

import fennic
from fennic import datastruct, slotbase
from typeslots import slot


def _raises(exc, fn):
    try:
        fn()
    except exc:
        return True
    return False


def _hashes_by_fields(cls):
    a, b = cls(1), cls(1)
    try:
        return hash(a) == hash(b) and hash(a) != id(a)
    except TypeError:   # unhashable
        return False


class _Tags:
    """A default that copy_default copies (through __copy__) and that is
    otherwise shared; being hashable, it is accepted without copy_default."""

    def __copy__(self):
        return _Tags()


def _default_copied(cls):
    return cls(1).tags is not cls(1).tags


# option -> (default, observe(cls) -> the value the option has in effect)
OPTIONS = {
    "readonly": (False, lambda c: _raises(AttributeError, lambda: setattr(c(1), "x", 2))),
    "hashable": (False, _hashes_by_fields),
    "iterable": (False, lambda c: not _raises(TypeError, lambda: list(c(1)))),
    "sequence": (False, lambda c: not _raises(TypeError, lambda: c(1)[0])),
    "mapping": (False, lambda c: not _raises(TypeError, lambda: c(1)["x"])),
    "gc": (False, lambda c: gc.is_tracked(c(1))),
    # Every class now releases long chains in bounded depth: the option is
    # kept for the code that passes it and shows only in the class's options.
    "deep_dealloc": (False, lambda c: c.__record_options__["deep_dealloc"]),
    "fast_new": (True, lambda c: slot(c, "tp_vectorcall") != 0),
    "copy_default": (False, _default_copied),
    "use_dict": (False, lambda c: c.__dictoffset__ != 0 and hasattr(c(1), "__dict__")),
    "use_weakref": (False, lambda c: not _raises(TypeError, lambda: weakref.ref(c(1)))),
    "immutable_type": (False, lambda c: _raises(TypeError, lambda: setattr(c, "attr", 1))),
}

# Dropping a base's dict or weakref slot would change the base's layout under
# its own methods, so an explicit False there is refused.
REFUSED_OVERRIDES = {"use_dict", "use_weakref"}


def _base(**options):
    class Base(slotbase, **options):
        x: object
        tags: object = _Tags()  # one object, shared unless copy_default copies it
    return Base


def test_table_covers_every_option():
    assert set(OPTIONS) == set(fennic._OPTION_DEFAULTS)
    assert {k: v[0] for k, v in OPTIONS.items()} == fennic._OPTION_DEFAULTS


@pytest.mark.parametrize("how", ["unset", "set", "inherited", "overridden"])
@pytest.mark.parametrize("option", sorted(OPTIONS))
def test_option_resolution(option, how):
    default, observe = OPTIONS[option]
    flipped = not default
    if how == "unset":
        cls, expected = _base(), default
    elif how == "set":
        cls, expected = _base(**{option: flipped}), flipped
    elif how == "inherited":
        class cls(_base(**{option: flipped})):
            y: object = None
        expected = flipped
    else:
        base = _base(**{option: flipped})
        if option in REFUSED_OVERRIDES:
            with pytest.raises(TypeError, match=f"{option}=False"):
                class Sub(base, **{option: default}):
                    pass
            return
        class cls(base, **{option: default}):
            y: object = None
        expected = default
    assert cls.__record_options__[option] is expected
    assert bool(observe(cls)) is expected


@pytest.mark.parametrize("option", ["hashable", "iterable", "sequence", "mapping"])
def test_switching_off_an_inherited_protocol_leaves_no_trace_of_it(option):
    # The layout step copies the base's slots into the subclass; an explicit
    # False must hand them back, also for a protocol the base got from another.
    class Base(slotbase, hashable=True, iterable=True, sequence=True, mapping=True):
        x: object
    class Sub(Base, **{option: False}):
        pass
    class Plain(slotbase):
        x: object
    slots = {"hashable": "tp_hash", "iterable": "tp_iter"}
    if option == "iterable":
        assert list(Sub(1)) == [1]   # a sequence still iterates over its fields
    elif option in slots:
        assert slot(Sub, slots[option]) == slot(Plain, slots[option])
    other = {"sequence": "mapping", "mapping": "sequence"}.get(option)
    if other:
        # The other element protocol is still on, so subscription still works.
        assert Sub(1)[0 if other == "sequence" else "x"] == 1


def test_all_element_protocols_switched_off():
    class Base(slotbase, iterable=True, sequence=True, mapping=True):
        x: object
    class Sub(Base, iterable=False, sequence=False, mapping=False):
        pass
    record = Sub(1)
    for op in (lambda: record[0], lambda: record["x"], lambda: iter(record)):
        with pytest.raises(TypeError):
            op()
    assert len(record) == 1


@pytest.mark.parametrize("given, resolved", [
    ({}, {"fast_new": True, "copy_default": False}),
    ({"copy_default": True}, {"fast_new": False, "copy_default": True}),
    ({"fast_new": False, "copy_default": True}, {"fast_new": False, "copy_default": True}),
])
def test_copy_default_turns_the_fast_constructor_off(given, resolved):
    class P(datastruct, **given):
        x: object = _Tags()
    assert {k: P.__record_options__[k] for k in resolved} == resolved
    assert (P().x is not P().x) is resolved["copy_default"]


def test_explicit_fast_new_beats_inherited_copy_default():
    class Base(slotbase, copy_default=True):
        x: tuple = ()
    class Sub(Base, fast_new=True):
        pass
    assert Sub.__record_options__["fast_new"] and not Sub.__record_options__["copy_default"]
    assert slot(Sub, "tp_vectorcall") != 0


def test_fast_new_and_copy_default_both_explicit_conflict():
    with pytest.raises(TypeError, match="fast_new=True cannot be combined with copy_default"):
        class P(datastruct, fast_new=True, copy_default=True):
            x: int


def test_record_options_are_read_only():
    class P(datastruct, hashable=True):
        x: int
    with pytest.raises(TypeError):
        P.__record_options__["hashable"] = False


def test_switching_copy_default_off_needs_the_fast_constructor():
    class Base(slotbase, copy_default=True):
        x: list = []
    with pytest.raises(TypeError, match="copy_default=False with fast_new=False"):
        class Sub(Base, copy_default=False, fast_new=False):
            pass
