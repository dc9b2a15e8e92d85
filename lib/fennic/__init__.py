"""fennic: memory-compact records and collector-free containers.

Record classes derive from `datastruct` (all work in one fast constructor call)
or `slotbase` (a `__new__`/`__init__` pair, subclassable with more fields).
Fields come from the class's annotations; class keywords select options:

    class Point(datastruct, hashable=True):
        x: int
        y: int = 0

`make_class` builds the same classes from a name and a list of fields.
"""

import keyword as _keyword
import sys as _sys
import types as _types
import typing as _typing
from abc import ABC as _ABC
from collections import abc as _abc


@_typing.dataclass_transform()
class datatype(type):
    """Metaclass of all fennic record classes.

    Builds the class like `type` does, then lays it out as a record class
    (one inline slot per field, no instance dictionary unless asked for) and
    applies the options given as class keywords.  Methods written in the
    class body (`__repr__`, `__eq__`, `__hash__`, `__iter__`, ...) always
    win over what the options install.
    """

    def __new__(mcls, name, bases, ns, **options):
        base = _record_base(name, bases)
        if "__slots__" in ns and tuple(ns["__slots__"]) != ():
            raise TypeError(f"{name}: record classes keep their fields inline;"
                            " declare them as annotations or in __fields__, not __slots__")

        ns = dict(ns)
        ns["__slots__"] = ()
        fields = _collect_fields(name, base, ns)
        ns["__fields__"] = fields
        resolved = _resolve_options(name, base, options, ns)
        _check_layout(name, base, bases, resolved)
        defaults = _collect_defaults(name, base, fields, ns)
        if defaults is not None:
            ns["__default_vals__"] = defaults
        ns["__record_options__"] = _types.MappingProxyType(resolved)
        if isinstance(fields, tuple):
            ns.setdefault("__match_args__", fields)

        # The layout runs inside type.__new__, before any hook of the user's
        # can see (and instantiate) the class: see _Layout.
        layout = _Layout(resolved, _inherited_options(base), "__hash__" in ns)
        ns = {_Layout.NAME: layout, **ns}
        try:
            return super().__new__(mcls, name, bases, ns)
        except BaseException as exc:
            layout.forget_note(exc)
            raise

    def __init__(cls, name, bases, ns, **options):
        super().__init__(name, bases, ns)

    def __repr__(cls):
        fields = cls.__dict__.get("__fields__")
        if fields is None:
            return super().__repr__()
        shown = ", ".join(map(str, fields)) if isinstance(fields, tuple) else f"{fields} fields"
        return f"<record class {cls.__module__}.{cls.__qualname__}({shown})>"


class _Layout:
    """Lays a new record class out from inside `type.__new__`.

    `type.__new__` calls `__set_name__` of the namespace's values in order,
    then the bases' `__init_subclass__`.  Placed first in the namespace, this
    object's `__set_name__` runs before any of those user hooks: by the time
    one of them sees the class (a registry that makes a prototype instance,
    say) the class is a complete record class.  It removes itself from the
    class.
    """

    NAME = "__record_layout__"
    __slots__ = ("options", "inherited", "own_hash")

    def __init__(self, options, inherited, own_hash):
        self.options, self.inherited, self.own_hash = options, inherited, own_hash

    def __set_name__(self, cls, name):
        type.__delattr__(cls, name)
        if self.options["hashable"] and not self.own_hash and cls.__dict__.get("__hash__", 0) is None:
            # `type` makes a class that defines __eq__ without __hash__
            # unhashable; hashable=True asks for the field-wise hash instead.
            type.__delattr__(cls, "__hash__")
        _configure(cls, self.options, self.inherited)

    @staticmethod
    def forget_note(exc):
        """Drops the note `type.__new__` adds to an error raised here: it names this helper."""
        notes = getattr(exc, "__notes__", None)
        if isinstance(notes, list):
            notes[:] = [n for n in notes if f"'{_Layout.__name__}' instance" not in str(n)]
            if not notes:
                del exc.__notes__


def _record_base(name, bases):
    """The one record class among `bases`, which must come first."""
    record_bases = [b for b in bases if isinstance(b, datatype)]
    if not record_bases:
        raise TypeError(f"{name}: a record class must derive from slotbase or datastruct")
    base = record_bases[0]
    if bases[0] is not base:
        raise TypeError(f"{name}: the record base {base.__qualname__} must come first"
                        " among the bases; other bases follow it as mixins")
    for other in record_bases[1:]:
        if not issubclass(base, other):
            raise TypeError(f"{name}: a record class has one field layout and cannot derive"
                            f" from both {base.__qualname__} and {other.__qualname__}")
    if base is not datastruct and issubclass(base, datastruct):
        raise TypeError(
            f"{name}: {base.__qualname__} is a datastruct class and cannot be subclassed;"
            " derive from slotbase to extend a record class")
    return base


# Options: name -> default.  An option not given in the class statement is
# inherited from the record base, else takes its default.
_OPTION_DEFAULTS = {
    "readonly": False,
    "gc": False,
    "deep_dealloc": False,
    "fast_new": True,
    "copy_default": False,
    "use_dict": False,
    "use_weakref": False,
    "immutable_type": False,
    "hashable": False,
    "iterable": False,
    "sequence": False,
    "mapping": False,
}


def _inherited_options(base):
    return base.__dict__.get("__record_options__", _OPTION_DEFAULTS)


def _resolve_options(name, base, options, ns):
    """Every option's value: given in the class statement, else the base's, else the default."""
    unknown = sorted(set(options) - set(_OPTION_DEFAULTS))
    if unknown:
        raise TypeError(f"{name}: unknown record class option(s): {', '.join(unknown)}")
    inherited = _inherited_options(base)
    resolved = {key: bool(options[key]) if key in options else inherited[key]
                for key in _OPTION_DEFAULTS}

    # The fast constructor neither copies defaults nor runs a constructor
    # written in the class body.  What the class statement gives wins over
    # what it inherits; the two given together conflict.
    if inherited["copy_default"] and not resolved["copy_default"] and not resolved["fast_new"]:
        # Only the fast constructor replaces the base's copying one.
        if "fast_new" in options:
            raise TypeError(f"{name}: copy_default=False with fast_new=False would keep the"
                            " base's copying constructor; leave fast_new on")
        resolved["fast_new"] = True
    own_constructor = sorted({"__new__", "__init__"} & set(ns))
    if resolved["fast_new"] and own_constructor:
        if "fast_new" in options:
            raise TypeError(f"{name}: fast_new=True cannot be combined with"
                            f" {' and '.join(own_constructor)} written in the class body"
                            " (the fast constructor would bypass it)")
        resolved["fast_new"] = False
    if resolved["fast_new"] and resolved["copy_default"]:
        if "fast_new" in options and "copy_default" in options:
            raise TypeError(f"{name}: fast_new=True cannot be combined with copy_default"
                            " (the fast constructor does not copy defaults)")
        resolved["copy_default" if "fast_new" in options else "fast_new"] = False
    return resolved


def _check_layout(name, base, bases, resolved):
    """Refuse layouts the record machinery cannot give the class."""
    for option, offset in (("use_dict", "__dictoffset__"), ("use_weakref", "__weakrefoffset__")):
        if not resolved[option] and getattr(base, offset):
            raise TypeError(f"{name}: {option}=False, but the base {base.__qualname__} has"
                            f" the slot that {option} adds; a subclass keeps its base's layout")
    for mixin in bases[1:]:
        if isinstance(mixin, datatype) or mixin is object:
            continue
        if mixin.__basicsize__ > object.__basicsize__ or mixin.__itemsize__:
            raise TypeError(f"{name}: the mixin {mixin.__qualname__} has instance slots of its"
                            " own; record classes keep only their fields inline")
        if mixin.__dictoffset__ and not resolved["use_dict"]:
            raise TypeError(f"{name}: the mixin {mixin.__qualname__} gives instances a __dict__;"
                            " add `__slots__ = ()` to it or pass use_dict=True")
        if mixin.__weakrefoffset__ and not resolved["use_weakref"]:
            raise TypeError(f"{name}: the mixin {mixin.__qualname__} supports weak references;"
                            " add `__slots__ = ()` to it or pass use_weakref=True")


def _collect_fields(name, base, ns):
    """The field names of the class: the base's fields, then its own."""
    if "__fields__" in ns:
        fields = ns["__fields__"]
        if isinstance(fields, tuple):
            _check_names(name, fields)
        return fields
    base_fields = base.__dict__.get("__fields__", ())
    if not isinstance(base_fields, tuple):
        raise TypeError(f"{name}: cannot add named fields to {base.__qualname__},"
                        " whose __fields__ is a field count")
    own = tuple(n for n, t in ns.get("__annotations__", {}).items()
                if not _is_classvar(t) and n not in base_fields)
    fields = base_fields + own
    _check_names(name, fields)
    return fields


def _collect_defaults(name, base, fields, ns):
    """The `__default_vals__` tuple: one entry per field, None for required fields.

    Class-level values of fields become defaults and leave the namespace, so
    that the field descriptors are what the class holds under those names.
    Base fields keep the base's defaults unless the class gives new ones.
    Returns None when no field has a default.
    """
    if not isinstance(fields, tuple):
        return ns.get("__default_vals__")
    if "__default_vals__" in ns:
        return ns["__default_vals__"]
    given = dict(base.__dict__.get("__field_defaults__", {}))
    for field in fields:
        if field in ns:
            if isinstance(ns[field], property):
                raise TypeError(f"{name}: {field!r} is both a field and a property;"
                                " rename one of them")
            given[field] = ns.pop(field)
    given = {f: v for f, v in given.items() if f in fields}
    ns["__field_defaults__"] = given
    if not given:
        return None
    seen_default = None
    for field in fields:
        if field in given:
            seen_default = field
        elif seen_default is not None:
            raise TypeError(f"{name}: required field {field!r} follows field {seen_default!r},"
                            " which has a default")
    return tuple(given.get(field) for field in fields)


def _check_names(name, fields):
    for field in fields:
        if not isinstance(field, str) or not field.isidentifier() or _keyword.iskeyword(field):
            raise TypeError(f"{name}: field name {field!r} is not a valid identifier")
        if field.startswith("__"):
            raise TypeError(f"{name}: field name {field!r} starts with two underscores,"
                            " which Python reserves for name mangling and special names")
    if len(set(fields)) != len(fields):
        raise TypeError(f"{name}: duplicate field names in {fields!r}")


def _is_classvar(annotation):
    text = annotation if isinstance(annotation, str) else repr(annotation)
    return text.startswith(("ClassVar", "typing.ClassVar"))


# Switches in the order they must run: the layout first, the collector
# before anything that depends on it, immutability last.
_SWITCHES = (
    ("gc", "_datatype_enable_gc"),
    ("deep_dealloc", "_datatype_deep_dealloc"),
    ("use_dict", "_datatype_use_dict"),
    ("use_weakref", "_datatype_use_weakref"),
    ("fast_new", "_datatype_vectorcall"),
    ("copy_default", "_datatype_copy_default"),
    ("hashable", "_datatype_hashable"),
    ("iterable", "_datatype_iterable"),
)

# Special methods whose type slots the switches write.  A class that defines
# one of them (in its body, or `__hash__ = None` that `type` adds beside an
# `__eq__`) gets its own definition back after configuration.
_SLOT_METHODS = frozenset({
    "__new__", "__init__", "__repr__", "__hash__", "__iter__",
    "__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__",
    "__len__", "__getitem__", "__setitem__", "__delitem__", "__contains__",
})


def _configure(cls, options, inherited):
    own_methods = _SLOT_METHODS & cls.__dict__.keys()
    _slotbase._slotbase_type_init(cls)
    for option, switch in _SWITCHES:
        if options[option]:
            getattr(_slotbase, switch)(cls)
    # The layout step copies the base's hash and iteration into the class;
    # an option switched off here hands those slots back to the interpreter,
    # which derives them from the rest of the class hierarchy.
    if inherited["hashable"] and not options["hashable"]:
        _rederive_slots(cls, "__hash__")
    if inherited["iterable"] and not options["iterable"]:
        _rederive_slots(cls, "__iter__")
    if (inherited["sequence"] or inherited["mapping"]) and not (options["sequence"] or options["mapping"]):
        _rederive_slots(cls, "__getitem__", "__setitem__", "__delitem__")
    fields = cls.__dict__["__fields__"]
    if isinstance(fields, tuple):
        for index, field in enumerate(fields):
            type.__setattr__(cls, field, _slotbase.member_new(cls, field, index, options["readonly"]))
    if options["sequence"] or options["mapping"]:
        _slotbase._datatype_collection_mapping(
            cls, options["sequence"], options["mapping"], options["readonly"])
    for method in own_methods:
        # Setting a special method makes the interpreter point its slot at
        # the class's own definition again.
        type.__setattr__(cls, method, cls.__dict__[method])
    if options["immutable_type"]:
        _slotbase._datatype_immutable(cls)
    _slotbase._pytype_modified(cls)


def _rederive_slots(cls, *methods):
    for method in methods:
        if method not in cls.__dict__:
            type.__setattr__(cls, method, None)
            type.__delattr__(cls, method)


# --- abstract base classes --------------------------------------------------
# The switches write type slots directly, so a record class has no __iter__
# or __getitem__ in its dictionary for the collections.abc checks to find.
# Each marker below is registered with one ABC and counts a record class as
# its subclass exactly when the class's options give it that behaviour; the
# record classes themselves are never registered, so registration neither
# sets collection flags on them (which would change how `match` treats
# records) nor leaks to subclasses that switch the behaviour off.

class _RecordBehaviour(_ABC):
    _options = ()       # the record class has the behaviour if one of these is on
    _method = None      # ... unless the class sets this special method to None

    @classmethod
    def __subclasshook__(cls, sub):
        if cls is _RecordBehaviour or not isinstance(sub, datatype):
            return NotImplemented
        options = sub.__dict__.get("__record_options__")
        if options is None or not any(options[o] for o in cls._options):
            return False
        return getattr(sub, cls._method, True) is not None


class _IterableRecord(_RecordBehaviour):
    _options = ("iterable", "sequence")
    _method = "__iter__"


class _SequenceRecord(_RecordBehaviour):
    _options = ("sequence",)
    _method = "__getitem__"


_abc.Iterable.register(_IterableRecord)
_abc.Sequence.register(_SequenceRecord)


# --- functional form ----------------------------------------------------------

def make_class(name, fields, *, defaults=None, module=None, **options):
    """Create a record class from a name and its field names.

    `fields` is an iterable of names or one string of names separated by
    commas or spaces.  `defaults` gives default values to the rightmost
    fields, as `collections.namedtuple` does; a default may be a `Factory`.
    `options` are the class keywords of a `class` statement (`hashable`,
    `readonly`, ...).  The class derives from `slotbase`, so it can be
    subclassed, and it pickles by reference: `module` sets its `__module__`,
    which defaults to the module of the caller.

        Point = make_class("Point", "x y", defaults=(0,), hashable=True)
        Point(1)            # Point(x=1, y=0)
    """
    if not isinstance(name, str) or not name.isidentifier() or _keyword.iskeyword(name):
        raise TypeError(f"make_class(): class name {name!r} is not a valid identifier")
    if isinstance(fields, str):
        fields = fields.replace(",", " ").split()
    fields = tuple(fields)
    defaults = () if defaults is None else tuple(defaults)
    if len(defaults) > len(fields):
        raise TypeError(f"make_class(): {len(defaults)} defaults for {len(fields)} fields")
    if module is None:
        module = _sys._getframemodulename(1) or "__main__"
    ns = {"__module__": module, "__qualname__": name, "__fields__": fields}
    ns.update(zip(fields[len(fields) - len(defaults):], defaults))
    return datatype(name, (slotbase,), ns, **options)


from fennic import _slotbase  # noqa: E402  (needs `datatype` bound above)
from fennic._slotbase import (  # noqa: E402
    Factory,
    asdict,
    astuple,
    clone,
    datastruct,
    make,
    slotbase,
    slotbaseproperty,
    update,
)
from fennic.slimrow import mutabletuple, slimrow  # noqa: E402
from fennic._chainseq import chainseq, dchainseq  # noqa: E402
from fennic._slimvec import slimvec, slimvec_fromargs  # noqa: E402

__all__ = [
    "datatype",
    "slotbase",
    "datastruct",
    "slotbaseproperty",
    "Factory",
    "make_class",
    "make",
    "clone",
    "update",
    "asdict",
    "astuple",
    "slimrow",
    "mutabletuple",
    "chainseq",
    "dchainseq",
    "slimvec",
    "slimvec_fromargs",
]
