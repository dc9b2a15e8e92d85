"""fennic: memory-compact records and collector-free containers.

Record classes derive from `datastruct` (all work in one fast constructor call)
or `slotbase` (a `__new__`/`__init__` pair, subclassable with more fields).
Fields come from the class's annotations; class keywords select options:

    class Point(datastruct, hashable=True):
        x: int
        y: int = 0
"""

import keyword as _keyword


class datatype(type):
    """Metaclass of all fennic record classes.

    Builds the class like `type` does, then lays it out as a record class
    (one inline slot per field, no instance dictionary unless asked for) and
    applies the options given as class keywords.
    """

    def __new__(mcls, name, bases, ns, **options):
        record_bases = [b for b in bases if isinstance(b, datatype)]
        if not record_bases:
            raise TypeError(f"{name}: a record class must derive from slotbase or datastruct")
        base = record_bases[0]
        if base is not datastruct and issubclass(base, datastruct):
            raise TypeError(
                f"{name}: {base.__qualname__} is a datastruct class and cannot be subclassed;"
                " derive from slotbase to extend a record class")
        resolved = _resolve_options(name, record_bases, options)
        if "__slots__" in ns and tuple(ns["__slots__"]) != ():
            raise TypeError(f"{name}: record classes keep their fields inline;"
                            " declare them as annotations or in __fields__, not __slots__")

        ns = dict(ns)
        ns["__slots__"] = ()
        fields = _collect_fields(name, base, ns)
        ns["__fields__"] = fields
        defaults = _collect_defaults(name, base, fields, ns)
        if defaults is not None:
            ns["__default_vals__"] = defaults
        ns["__record_options__"] = resolved
        if isinstance(fields, tuple):
            ns.setdefault("__match_args__", fields)

        cls = super().__new__(mcls, name, bases, ns)
        _configure(cls, resolved)
        return cls

    def __init__(cls, name, bases, ns, **options):
        super().__init__(name, bases, ns)

    def __repr__(cls):
        fields = cls.__dict__.get("__fields__")
        if fields is None:
            return super().__repr__()
        shown = ", ".join(map(str, fields)) if isinstance(fields, tuple) else f"{fields} fields"
        return f"<record class {cls.__module__}.{cls.__qualname__}({shown})>"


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


def _resolve_options(name, record_bases, options):
    unknown = sorted(set(options) - set(_OPTION_DEFAULTS))
    if unknown:
        raise TypeError(f"{name}: unknown record class option(s): {', '.join(unknown)}")
    inherited = getattr(record_bases[0], "__record_options__", _OPTION_DEFAULTS)
    resolved = {key: bool(options.get(key, inherited.get(key, default)))
                for key, default in _OPTION_DEFAULTS.items()}
    if resolved["copy_default"] and resolved["fast_new"]:
        if options.get("fast_new"):
            raise TypeError(f"{name}: fast_new and copy_default exclude each other"
                            " (the fast constructor does not copy defaults)")
        resolved["fast_new"] = False
    return resolved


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


def _configure(cls, options):
    _slotbase._slotbase_type_init(cls)
    for option, switch in _SWITCHES:
        if options[option]:
            getattr(_slotbase, switch)(cls)
    fields = cls.__dict__["__fields__"]
    if isinstance(fields, tuple):
        for index, field in enumerate(fields):
            setattr(cls, field, _slotbase.member_new(cls, field, index, options["readonly"]))
    if options["sequence"] or options["mapping"]:
        _slotbase._datatype_collection_mapping(
            cls, options["sequence"], options["mapping"], options["readonly"])
    if options["immutable_type"]:
        _slotbase._datatype_immutable(cls)
    _slotbase._pytype_modified(cls)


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

__all__ = [
    "datatype",
    "slotbase",
    "datastruct",
    "slotbaseproperty",
    "Factory",
    "make",
    "clone",
    "update",
    "asdict",
    "astuple",
    "slimrow",
    "mutabletuple",
    "chainseq",
    "dchainseq",
]
