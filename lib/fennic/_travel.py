"""Records away from home: classes pickled by value, and plain-data conversion.

Pickling a class by value
-------------------------
Classes that cannot be imported where the pickle is loaded (defined in
``__main__``, in a notebook, or inside a function) are pickled by value by
the tools that move work to other processes and machines.  Such a pickler
stores the metaclass, the name, the bases and the class's own namespace; the
loader calls the metaclass with the bases and a namespace that holds little
more than ``__module__``, and then assigns the namespace entries to the new
class one by one.

A record class cannot be rebuilt that way: its layout (field count, instance
size, collector support, dict and weakref slots, constructor, field
descriptors) is fixed when the metaclass creates it, before any attribute
arrives.  So every record class names, as the first of its
``__orig_bases__``, a `RecordBase`: its record base together with its fields,
defaults and resolved options.  The loader resolves the bases through
``RecordBase.__mro_entries__`` (the protocol that generic aliases use) and
hands the original bases to the metaclass as ``__orig_bases__`` in the
namespace; `rebuild_namespace` reads the layout from there, so that
``datatype`` creates the class complete, exactly as the class statement did.
The attributes assigned afterwards are the methods and class attributes, and
fresh copies of entries the class already has.

A class with ``immutable_type`` must accept those assignments while it is
being rebuilt and refuse them afterwards.  Its `RecordBase` therefore carries
the names the loader will assign; the rebuilt class stays open until it has
received all of them and is then made immutable (`set_class_attribute`).
A loader that assigns the namespace again to a class it has already rebuilt
(to reuse one class for every pickle that carries it) gives an immutable
class values equivalent to those it holds; such an assignment changes
nothing and is accepted, any other is refused as for every immutable type.

Plain data
----------
`asdict` and `astuple` serve ``asdict(record, recurse=True)`` and
``astuple(record, recurse=True)``: records nested anywhere in lists, tuples,
dicts, dataclasses and fennic's containers become dicts (or tuples), fennic's
containers become lists and tuples, and every other value is deep-copied, as
`dataclasses.asdict` does.  A container met again inside itself raises
ValueError; the walk uses an explicit stack, so deep nesting needs no
interpreter recursion.
"""

from __future__ import annotations

import abc
import copy
import dataclasses
import inspect
import types
import weakref
from collections import defaultdict

from fennic import _slotbase
from fennic._chainseq import chainseq, dchainseq
from fennic._slimvec import slimvec
from fennic._slotbase import Factory
from fennic.slimrow import mutabletuple, slimrow

_IMMUTABLETYPE = 1 << 8  # Py_TPFLAGS_IMMUTABLETYPE
_MISSING = object()


# --- classes pickled by value --------------------------------------------------

class RecordBase:
    """A record class's base together with the class's layout.

    Stands first in the class's ``__orig_bases__``; a class created from
    bases that start with it gets that layout (`rebuild_namespace`).
    """

    __slots__ = ("base", "fields", "defaults", "options", "names", "_cls", "__weakref__")

    def __init__(self, base, fields, defaults, options, names=None):
        self.base = base            # the record base as written (bases[0])
        self.fields = fields        # `__fields__`: names, or a field count
        self.defaults = defaults    # namespace entries that give the defaults
        self.options = dict(options)
        self.names = names          # immutable classes: the names assigned after creation
        self._cls = None            # weak reference to the class it describes

    def __mro_entries__(self, bases):
        entries = None if isinstance(self.base, type) else getattr(
            self.base, "__mro_entries__", None)
        return entries(bases) if entries is not None else (self.base,)

    def __reduce__(self):
        cls = self._cls() if self._cls is not None else None
        names = self.names
        if cls is not None and self.options.get("immutable_type"):
            names = _assigned_names(cls)
        return RecordBase, (self.base, self.fields, self.defaults, self.options, names)

    def __repr__(self):
        base = getattr(self.base, "__qualname__", self.base)
        return f"<record base {base} with fields {self.fields!r}>"


def _assigned_names(cls):
    """The namespace entries a by-value pickle of `cls` assigns after creation.

    Those the class has and its bases do not share, less the instance
    dictionary and weak-reference descriptors, the descriptors of names in
    `__slots__`, and the state of an abstract base class, which the pickle
    leaves out or restores otherwise.
    """
    own = cls.__dict__
    if len(cls.__bases__) == 1:
        inherited = cls.__bases__[0].__dict__
    else:
        inherited = {}
        for base in reversed(cls.__bases__):
            inherited.update(base.__dict__)
    names = {k for k, v in own.items() if inherited.get(k, _MISSING) is not v}
    names -= {"__weakref__", "__dict__", "__annotate_func__"}
    if isinstance(cls, abc.ABCMeta):  # the registry is restored by register(), not assigned
        names -= {"_abc_impl", "_abc_registry", "_abc_cache", "_abc_negative_cache",
                  "_abc_negative_cache_version"}
    slots = own.get("__slots__", ())
    names -= {slots} if isinstance(slots, str) else set(slots)
    return frozenset(names)


def rebuild_namespace(ns):
    """Fill a namespace whose original bases carry a layout; its options, or None.

    `ns` is the metaclass's copy of the namespace.  For an ordinary class
    statement nothing changes and the result is None.
    """
    orig = ns.get("__orig_bases__")
    if not orig or not isinstance(orig[0], RecordBase):
        return None
    layout = orig[0]
    ns.setdefault("__fields__", layout.fields)
    for key, value in layout.defaults.items():
        ns.setdefault(key, value)
    return dict(layout.options)


def keep_layout(cls, bases, ns, fields, options):
    """Name the layout of a new record class first in its `__orig_bases__`.

    Returns the options to configure it with now: for a class rebuilt from
    a pickle with ``immutable_type``, immutability waits until the loader
    has assigned the rest of the namespace.
    """
    own = cls.__dict__
    if "__field_defaults__" in own:
        defaults = dict(own["__field_defaults__"])  # field name -> its default
    elif "__default_vals__" in own:
        defaults = {"__default_vals__": own["__default_vals__"]}
    else:
        defaults = {}
    orig = tuple(ns.get("__orig_bases__", bases))
    carried = orig[0] if isinstance(orig[0], RecordBase) else None
    layout = RecordBase(carried.base if carried else orig[0], fields, defaults, options)
    layout._cls = weakref.ref(cls)
    type.__setattr__(cls, "__orig_bases__", (layout,) + orig[1:])
    if carried is not None and carried.names is not None and options["immutable_type"]:
        _OPEN[cls] = set(carried.names)
        return {**options, "immutable_type": False}
    return options


# Classes being rebuilt from a pickle that become immutable once they have
# received these names.
_OPEN: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()


def set_class_attribute(cls, name, value):
    """``datatype.__setattr__``: see the module's doc string."""
    pending = _OPEN.get(cls)
    if pending is not None:
        type.__setattr__(cls, name, value)
        if name == "__post_init__":
            follow_post_init(cls)
        pending.discard(name)
        if not pending:
            del _OPEN[cls]
            _slotbase._datatype_immutable(cls)
            _slotbase._pytype_modified(cls)
        return
    if cls.__flags__ & _IMMUTABLETYPE and _equivalent(cls.__dict__.get(name, _MISSING), value):
        return
    type.__setattr__(cls, name, value)
    if name == "__post_init__":
        follow_post_init(cls)


def follow_post_init(cls):
    """A `__post_init__` assigned to the class (as a rebuilt class receives it)
    is run by the constructors, as one written in the class statement is; one
    deleted no longer is.  Subclasses made earlier inherit the change unless
    they define their own; a class's own `__init__` decides for itself."""
    todo, seen = [cls], {cls}
    while todo:
        c = todo.pop()
        if "__init__" not in c.__dict__:
            _slotbase._datatype_post_init(c, getattr(c, "__post_init__", None) is not None)
        for sub in type.__subclasses__(c):
            if sub not in seen:
                seen.add(sub)
                todo.append(sub)


def _equivalent(a, b):
    """Whether `b` is a copy of `a` as a pickle makes it (functions by their code)."""
    if a is b:
        return True
    if type(a) is not type(b):
        return False
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(map(_equivalent, a, b))
    if isinstance(a, (dict, types.MappingProxyType)):
        return a.keys() == b.keys() and all(_equivalent(a[k], b[k]) for k in a)
    if isinstance(a, Factory):
        return _equivalent(a.__reduce__(), b.__reduce__())
    if isinstance(a, types.FunctionType):
        return (a.__code__ == b.__code__ and a.__qualname__ == b.__qualname__
                and _equivalent(a.__defaults__, b.__defaults__)
                and _equivalent(a.__kwdefaults__, b.__kwdefaults__)
                and _equivalent(a.__closure__, b.__closure__))
    if isinstance(a, types.CellType):
        try:
            return _equivalent(a.cell_contents, b.cell_contents)
        except ValueError:  # an empty cell
            return False
    if isinstance(a, (classmethod, staticmethod)):
        return _equivalent(a.__func__, b.__func__)
    if isinstance(a, property):
        return all(_equivalent(getattr(a, f), getattr(b, f)) for f in ("fget", "fset", "fdel"))
    if isinstance(a, inspect.Signature):
        return _equivalent(list(a.parameters.values()), list(b.parameters.values())) and \
            _equivalent(a.return_annotation, b.return_annotation)
    if isinstance(a, inspect.Parameter):
        return (a.name, a.kind) == (b.name, b.kind) and _equivalent(a.default, b.default) \
            and _equivalent(a.annotation, b.annotation)
    if isinstance(a, RecordBase):
        return (_equivalent(a.base, b.base) and a.fields == b.fields
                and _equivalent(a.defaults, b.defaults) and a.options == b.options)
    try:
        return bool(a == b)
    except Exception:
        return False


# --- plain data ------------------------------------------------------------------

def asdict(record):
    """``asdict(record, recurse=True)``."""
    return _plain(record, as_dict=True)


def astuple(record):
    """``astuple(record, recurse=True)``."""
    return _plain(record, as_dict=False)


_LISTS = (list, slimvec, chainseq, dchainseq)
_TUPLES = (slimrow, mutabletuple)


def _parts(obj, as_dict):
    """How to convert `obj`: (children, build) for a container, else None.

    `build` receives the converted children in order.
    """
    if isinstance(type(obj), _datatype()):
        if not as_dict:
            return _slotbase.astuple(obj), tuple
        flat = _slotbase.asdict(obj)  # fields, then the instance dictionary's entries
        return list(flat.values()), lambda done: dict(zip(flat, done))
    if dataclasses.is_dataclass(obj) and not isinstance(obj, type):
        fields = dataclasses.fields(obj)
        values = [getattr(obj, f.name) for f in fields]
        if not as_dict:
            return values, tuple
        return values, lambda done: {f.name: v for f, v in zip(fields, done)}
    if isinstance(obj, _LISTS):
        return list(obj), type(obj) if isinstance(obj, list) else list
    if isinstance(obj, _TUPLES):
        return tuple(obj), tuple
    if isinstance(obj, tuple):
        if hasattr(obj, "_fields"):  # a named tuple takes its fields by position
            return obj, lambda done: type(obj)(*done)
        return obj, type(obj)
    if isinstance(obj, dict):
        items = list(obj.items())
        flat = [x for item in items for x in item]

        def build(done):
            pairs = zip(done[0::2], done[1::2])
            if isinstance(obj, defaultdict):
                return type(obj)(obj.default_factory, pairs)
            return type(obj)(pairs)
        return flat, build
    return None


def _datatype():
    from fennic import datatype
    return datatype


def _plain(root, as_dict):
    """Convert `root` and everything nested in it, depth first, without recursion."""
    func = "asdict" if as_dict else "astuple"
    on_path: set[int] = set()
    # Each frame: [object, children, build, converted so far].
    children, build = _parts(root, as_dict)
    stack = [[root, list(children), build, []]]
    on_path.add(id(root))
    while True:
        frame = stack[-1]
        obj, kids, build, done = frame
        if len(done) == len(kids):
            stack.pop()
            on_path.discard(id(obj))
            result = build(done)
            if not stack:
                return result
            stack[-1][3].append(result)
            continue
        child = kids[len(done)]
        parts = _parts(child, as_dict)
        if parts is None:
            done.append(copy.deepcopy(child))
            continue
        if id(child) in on_path:
            raise ValueError(f"{func}(recurse=True): a {type(child).__name__} contains itself;"
                             " a cycle cannot be converted to plain data")
        on_path.add(id(child))
        stack.append([child, list(parts[0]), parts[1], []])
