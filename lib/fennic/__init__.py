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
import re as _re
import sys as _sys
import types as _types
import typing as _typing
from abc import ABC as _ABC
from abc import ABCMeta as _ABCMeta
from collections import abc as _abc


# The metaclass derives from the one of `typing.Protocol` (itself derived from
# `abc.ABCMeta`), so that a record class can take an ABC or a protocol as a
# mixin: Python requires the metaclass of a class to derive from the
# metaclasses of all its bases.
_InterfaceMeta = type(_typing.Protocol)


@_typing.dataclass_transform()
class datatype(_InterfaceMeta):
    """Metaclass of all fennic record classes.

    Builds the class like `type` does, then lays it out as a record class
    (one inline slot per field, no instance dictionary unless asked for) and
    applies the options given as class keywords.  Methods written in the
    class body (`__repr__`, `__eq__`, `__hash__`, `__iter__`, ...) always
    win over what the options install.
    """

    # Plain record classes check instances and subclasses as `type` does:
    # their bases are all real, so isinstance() stays as fast as for any
    # class.  Record classes that mix in an ABC or a protocol get the ABC
    # behaviour (virtual subclasses) from `_interfacedatatype`.
    __instancecheck__ = type.__instancecheck__
    __subclasscheck__ = type.__subclasscheck__

    def register(cls, subclass):
        raise TypeError(f"{cls.__qualname__} is a record class and takes no virtual subclasses")

    def __new__(mcls, name, bases, ns, **options):
        base = _record_base(name, bases)
        if "__slots__" in ns and tuple(ns["__slots__"]) != ():
            raise TypeError(f"{name}: record classes keep their fields inline;"
                            " declare them as annotations or in __fields__, not __slots__")

        ns = dict(ns)
        carried = _travel.rebuild_namespace(ns)  # a class pickled by value
        if carried is not None:
            options = carried
        ns["__slots__"] = ()
        options = _unalias(name, options)
        fields = _collect_fields(name, base, ns)
        if isinstance(fields, tuple):  # the strings compiled code passes as keyword names
            fields = tuple(_sys.intern(f) if type(f) is str else f for f in fields)
        ns["__fields__"] = fields
        resolved = _resolve_options(name, base, options, ns)
        _check_layout(name, base, bases, resolved)
        defaults = _collect_defaults(name, base, fields, ns, resolved)
        if defaults is not None:
            ns["__default_vals__"] = defaults
        ns["__record_options__"] = _types.MappingProxyType(resolved)
        ns["__record_given__"] = frozenset(options) | _given_options(base)
        if isinstance(fields, tuple):
            ns.setdefault("__match_args__", fields)
        _add_signature(base, ns)

        if mcls is datatype and any(isinstance(b, _ABCMeta) and not isinstance(b, datatype)
                                    for b in bases):
            mcls = _interfacedatatype
        # The layout runs inside type.__new__, before any hook of the user's
        # can see (and instantiate) the class: see _Layout.
        layout = _Layout(bases, ns, fields, resolved, _inherited_options(base))
        ns = {_Layout.NAME: layout, **ns}
        try:
            cls = super().__new__(mcls, name, bases, ns)
        except BaseException as exc:
            layout.forget_note(exc)
            raise
        if layout.configured["immutable_type"]:
            # Last: the metaclass's own bases (the ABC machinery) still set
            # attributes on the new class after type.__new__.
            _slotbase._datatype_immutable(cls)
        return cls

    def __init__(cls, name, bases, ns, **options):
        super().__init__(name, bases, ns)

    def __setattr__(cls, name, value):
        _travel.set_class_attribute(cls, name, value)

    def __delattr__(cls, name):
        type.__delattr__(cls, name)
        if name in ("__init__", "__post_init__"):
            # Back to the inherited constructor, or no __post_init__ left.
            _travel.follow_post_init(cls)

    def __repr__(cls):
        fields = cls.__dict__.get("__fields__")
        if fields is None:
            return super().__repr__()
        shown = ", ".join(map(str, fields)) if isinstance(fields, tuple) else f"{fields} fields"
        return f"<record class {cls.__module__}.{cls.__qualname__}({shown})>"


class _interfacedatatype(datatype):
    """Metaclass of record classes with an ABC or a protocol among their bases."""

    __instancecheck__ = _ABCMeta.__instancecheck__
    __subclasscheck__ = _ABCMeta.__subclasscheck__
    register = _ABCMeta.register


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
    __slots__ = ("bases", "ns", "fields", "options", "inherited", "configured")

    def __init__(self, bases, ns, fields, options, inherited):
        self.bases, self.ns, self.fields = bases, ns, fields
        self.options, self.inherited, self.configured = options, inherited, options

    def __set_name__(self, cls, name):
        type.__delattr__(cls, name)
        ns = self.ns
        if self.options["hashable"] and "__hash__" not in ns and cls.__dict__.get("__hash__", 0) is None:
            # `type` makes a class that defines __eq__ without __hash__
            # unhashable; hashable=True asks for the field-wise hash instead.
            type.__delattr__(cls, "__hash__")
        self.configured = _travel.keep_layout(cls, self.bases, ns, self.fields, self.options)
        self.ns = None  # the namespace is not kept alive with the class
        _configure(cls, self.configured, self.inherited)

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


# Other names of options: the names type checkers understand in a class
# statement (dataclass_transform), so that they see read-only fields and
# hashability.  alias -> option.
_OPTION_ALIASES = {"frozen": "readonly", "unsafe_hash": "hashable"}


def _unalias(name, options):
    options = dict(options)
    for alias, option in _OPTION_ALIASES.items():
        if alias in options:
            value = options.pop(alias)
            if option in options and bool(options[option]) != bool(value):
                raise TypeError(f"{name}: {alias}={value!r} contradicts {option}={options[option]!r}"
                                f" ({alias} is another name of {option})")
            options[option] = value
    return options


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


def _given_options(base):
    """Options some class statement of the record base's line gave explicitly."""
    return base.__dict__.get("__record_given__", frozenset())


def _resolve_options(name, base, options, ns):
    """Every option's value: given in the class statement, else the base's, else the default."""
    unknown = sorted(set(options) - set(_OPTION_DEFAULTS))
    if unknown:
        raise TypeError(f"{name}: unknown record class option(s): {', '.join(unknown)}")
    inherited = _inherited_options(base)
    resolved = {key: bool(options[key]) if key in options else inherited[key]
                for key in _OPTION_DEFAULTS}
    # Records compare field by field, so equal records must hash alike: a
    # record hashes by its fields when hashable=True, or when it is readonly
    # and no class statement of its line decided about hashing; else it is
    # unhashable (a __hash__ written in the class body always wins).
    if "hashable" not in options and "hashable" not in _given_options(base):
        resolved["hashable"] = resolved["readonly"]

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
    if resolved["copy_default"] and "__new__" in ns:
        # The copying constructor is the class's __new__: it would take the
        # place of the one written in the body, which would never run.
        raise TypeError(f"{name}: copy_default=True cannot be combined with __new__ written in"
                        " the class body (copy_default works through the class's own __new__);"
                        " give mutable defaults as Factory(...) instead")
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
        if isinstance(mixin, _ABCMeta):
            # An ABC or a protocol describes an interface; the __dict__ and
            # weak-reference support Python gives it when it has no
            # __slots__ are not part of that, and the record keeps its layout.
            continue
        if mixin.__dictoffset__ and not resolved["use_dict"]:
            raise TypeError(f"{name}: the mixin {mixin.__qualname__} gives instances a __dict__;"
                            " add `__slots__ = ()` to it or pass use_dict=True")
        if mixin.__weakrefoffset__ and not resolved["use_weakref"]:
            raise TypeError(f"{name}: the mixin {mixin.__qualname__} supports weak references;"
                            " add `__slots__ = ()` to it or pass use_weakref=True")


def _collect_fields(name, base, ns):
    """The field names of the class: the base's fields, then its own (class variables excluded)."""
    if "__fields__" in ns:
        fields = ns["__fields__"]
        if isinstance(fields, tuple):
            _check_names(name, fields)
        return fields
    base_fields = base.__dict__.get("__fields__", ())
    if not isinstance(base_fields, tuple):
        raise TypeError(f"{name}: cannot add named fields to {base.__qualname__},"
                        " whose __fields__ is a field count")
    module = _sys.modules.get(ns.get("__module__"))
    scope = vars(module) if module is not None else {}
    own = tuple(n for n, t in ns.get("__annotations__", {}).items()
                if not _is_classvar(t, scope) and n not in base_fields)
    fields = base_fields + own
    _check_names(name, fields)
    return fields


def _collect_defaults(name, base, fields, ns, options):
    """The `__default_vals__` tuple: one entry per field.

    Class-level values of fields become defaults and leave the namespace, so
    that the field descriptors are what the class holds under those names.
    Base fields keep the base's defaults unless the class gives new ones.
    A field without a default gets the constructors' required marker.
    Returns None for a class without fields.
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
    if not options["copy_default"]:
        for field, value in given.items():
            if type(value) in (list, dict, set) or type(value).__hash__ is None:
                raise ValueError(
                    f"{name}: mutable default {type(value).__name__} for field {field!r} would be"
                    f" shared by every record; use Factory({type(value).__name__}) for a new one"
                    " per record, or copy_default=True to copy it")
    ns["__field_defaults__"] = given
    if not fields:
        return None
    seen_default = None
    for field in fields:
        if field in given:
            seen_default = field
        elif seen_default is not None:
            raise TypeError(f"{name}: required field {field!r} follows field {seen_default!r},"
                            " which has a default")
    return tuple(given.get(field, _slotbase._REQUIRED) for field in fields)


def _check_names(name, fields):
    for field in fields:
        if not isinstance(field, str) or not field.isidentifier() or _keyword.iskeyword(field):
            raise TypeError(f"{name}: field name {field!r} is not a valid identifier")
        if field.startswith("__"):
            raise TypeError(f"{name}: field name {field!r} starts with two underscores,"
                            " which Python reserves for name mangling and special names")
    if len(set(fields)) != len(fields):
        raise TypeError(f"{name}: duplicate field names in {fields!r}")


# An annotation written as text (`from __future__ import annotations`):
# an optional dotted qualifier, a name, then `[` or the end.
_ANNOTATION_HEAD = _re.compile(r"\s*(?:([A-Za-z_]\w*(?:\s*\.\s*[A-Za-z_]\w*)*)\s*\.\s*)?"
                               r"([A-Za-z_]\w*)\s*(?:\[|$)")
_UNRESOLVED = object()


def _is_classvar(annotation, scope):
    """True for `ClassVar` and `ClassVar[...]`, as objects or as text.

    Text is resolved in `scope` (the class's module): `ClassVar`, `t.ClassVar`
    with `import typing as t`, or an alias of it.  A spelling that names
    nothing there (a class made inside a function) counts when its last name
    is exactly `ClassVar`.
    """
    if annotation is _typing.ClassVar or _typing.get_origin(annotation) is _typing.ClassVar:
        return True
    if not isinstance(annotation, str):
        return False
    match = _ANNOTATION_HEAD.match(annotation)
    if match is None:
        return False
    qualifier, name = match.groups()
    path = [part.strip() for part in qualifier.split(".")] if qualifier else []
    target = scope.get(path[0] if path else name, _UNRESOLVED)
    for attr in path[1:] + [name] if path else []:
        target = getattr(target, attr, _UNRESOLVED)
    if target is _UNRESOLVED:
        return name == "ClassVar"
    return target is _typing.ClassVar


# --- signatures ---------------------------------------------------------------


class _RecordSignature:
    """`__signature__` of a record class: its fields as constructor parameters.

    Computed when asked for (inspect.signature, help), so class creation does
    not import inspect.  Records themselves have no signature.
    """

    def __get__(self, record, cls):
        if record is not None:
            raise AttributeError("__signature__")
        return _record_signature(cls)

    def __reduce__(self):  # the one instance, by reference (classes pickled by value)
        return "_SIGNATURE"


_SIGNATURE = _RecordSignature()


def _add_signature(base, ns):
    """Give the class the field signature unless its constructor is its own.

    A class that writes `__init__` or `__new__` (or derives from one that
    does) is described by that method, as inspect does it for any class.
    """
    if "__signature__" in ns:
        return
    if {"__init__", "__new__"} & ns.keys():
        ns["__signature__"] = None
    elif base.__dict__.get("__signature__", _SIGNATURE) is not None:
        ns["__signature__"] = _SIGNATURE


def _record_signature(cls):
    import inspect

    fields = cls.__dict__.get("__fields__")
    if not isinstance(fields, tuple):
        return None
    defaults = cls.__dict__.get("__default_vals__")
    if not isinstance(defaults, tuple) or len(defaults) < len(fields):
        defaults = (None,) * len(fields)  # the constructors fill None
    annotations = {}
    for klass in reversed(cls.__mro__):
        annotations.update(klass.__dict__.get("__annotations__", {}))
    empty = inspect.Parameter.empty
    return inspect.Signature([
        inspect.Parameter(field, inspect.Parameter.POSITIONAL_OR_KEYWORD,
                          default=empty if default is _slotbase._REQUIRED else default,
                          annotation=annotations.get(field, empty))
        for field, default in zip(fields, defaults)])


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


def _protocols(options):
    """The special methods a record class's options give it."""
    methods = set()
    if options["hashable"]:
        methods.add("__hash__")
    if options["iterable"] or options["sequence"]:
        methods.add("__iter__")
    if options["sequence"] or options["mapping"]:
        methods.add("__getitem__")
        if not options["readonly"]:
            methods.update(("__setitem__", "__delitem__"))
    return methods


def _configure(cls, options, inherited):
    own_methods = _SLOT_METHODS & cls.__dict__.keys()
    _slotbase._slotbase_type_init(cls)
    # An inherited constructor that runs __post_init__ is chosen again below.
    _slotbase._datatype_post_init(cls, False)
    for option, switch in _SWITCHES:
        if options[option]:
            getattr(_slotbase, switch)(cls)
    if options["sequence"] and not options["iterable"]:
        _slotbase._datatype_iterable(cls)  # a sequence iterates over its fields
    fields = cls.__dict__["__fields__"]
    if isinstance(fields, tuple):
        for index, field in enumerate(fields):
            type.__setattr__(cls, field, _slotbase.member_new(cls, field, index, options["readonly"]))
    if options["sequence"] or options["mapping"]:
        _slotbase._datatype_collection_mapping(
            cls, options["sequence"], options["mapping"], options["readonly"])
    if "__init__" not in own_methods:
        _slotbase._datatype_post_init(cls, getattr(cls, "__post_init__", None) is not None)
    for method in own_methods:
        # Setting a special method makes the interpreter point its slot at
        # the class's own definition again.
        type.__setattr__(cls, method, cls.__dict__[method])
    # A protocol the base has and this class does not gets None, Python's
    # way of saying "not supported" (`__hash__ = None`); so does hashing of
    # a class that is not hashable.  Then every protocol shows as its special
    # method, and a None entry empties the slot behind it.
    absent = _protocols(inherited) - _protocols(options)
    if not options["hashable"]:
        absent.add("__hash__")
    for method in absent - own_methods:
        type.__setattr__(cls, method, None)
    _slotbase._datatype_expose_slots(cls)
    _slotbase._pytype_modified(cls)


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
from fennic import _travel  # noqa: E402

_abc.MutableSequence.register(slimvec)  # slimrow and mutabletuple: fennic.slimrow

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
