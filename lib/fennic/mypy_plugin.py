"""mypy plugin for fennic record classes.

Enable it in the mypy configuration:

    [mypy]
    plugins = fennic.mypy_plugin

The stubs describe what every record class has; a class's options (class
keywords) decide more than stubs can say.  The plugin reads them and adds:

- `readonly=` and `hashable=` read as `frozen=` and `unsafe_hash=`, and a
  subclass of a read-only record is read-only unless it says otherwise, as at
  run time: writes to its fields are errors;
- the methods the options give a class, with elements typed `Any`:
  `__iter__` (`iterable` or `sequence`), `__getitem__` (`sequence`: by index
  or name; `mapping`: by name), and `__setitem__`/`__delitem__` beside it
  unless the class is read-only.  A record class without them has none to
  a checker, as at run time; a method the class or a base declares itself
  (under `if TYPE_CHECKING:`, say, for checkers without this plugin) stays;
- `clone`, `update` and `make` take field names as keywords, each with its
  field's type, whatever Python version mypy checks for; `update` of a
  read-only record is an error.
"""

from __future__ import annotations

import functools
from collections.abc import Callable

from mypy.messages import format_type
from mypy.nodes import ARG_NAMED, ARG_POS, Argument, NameExpr, TypeInfo, Var
from mypy.plugin import ClassDefContext, FunctionContext, Plugin
from mypy.plugins.common import add_method_to_class
from mypy.subtypes import is_subtype
from mypy.types import (AnyType, CallableType, Instance, NoneType, Type, TypeOfAny, TypeType,
                        UnionType, get_proper_type)

_KEY = "fennic"
_BASES = ("fennic._slotbase.slotbase", "fennic._slotbase.datastruct")
_OPTIONS = ("frozen", "iterable", "sequence", "mapping")
_ALIASES = {"readonly": "frozen", "hashable": "unsafe_hash"}
_FUNCTIONS = ("fennic._slotbase.clone", "fennic._slotbase.update", "fennic._slotbase.make")


def _true() -> NameExpr:
    expr = NameExpr("True")
    expr.fullname = "builtins.True"
    return expr


def _options(info: TypeInfo) -> dict[str, bool] | None:
    """The resolved options of a record class, None for any other class."""
    if info.fullname in _BASES:
        return dict.fromkeys(_OPTIONS, False)
    stored = info.metadata.get(_KEY)
    return None if stored is None else {name: stored[name] for name in _OPTIONS}


def _record_class(ctx: ClassDefContext) -> None:
    info = ctx.cls.info
    if _KEY in info.metadata:  # one call per record base; the first decides
        return
    base = next((b for b in info.mro[1:] if _options(b) is not None), None)
    if base is None:
        return
    keywords = ctx.cls.keywords
    options = dict(_options(base) or {})
    for alias, name in _ALIASES.items():
        if alias in keywords and name not in keywords:
            keywords[name] = keywords.pop(alias)
    for name in _OPTIONS:
        if name in keywords:
            options[name] = bool(ctx.api.parse_bool(keywords[name]))
    if options["frozen"] and "frozen" not in keywords:
        keywords["frozen"] = _true()  # inherited, as `readonly` is at run time
    if options["frozen"] and _mutable_parent(info):
        # A read-only class below a mutable record class: fennic allows it,
        # the dataclass rules do not.  The class's own fields are made
        # read-only here instead (the base's stay as the base declares them).
        del keywords["frozen"]
        for node in info.names.values():
            if isinstance(node.node, Var) and not node.node.is_classvar:
                node.node.is_property = True
    # Options are all bools; the dataclass transform sees `frozen` or not.
    info.metadata[_KEY] = dict(options, **{"frozen keyword": "frozen" in keywords})
    _add_protocol_methods(ctx, options)


def _add_protocol_methods(ctx: ClassDefContext, options: dict[str, bool]) -> None:
    """Declares the iteration and element access the options give the class."""
    info = ctx.cls.info
    api = ctx.api
    any_type = AnyType(TypeOfAny.special_form)
    if options["sequence"]:
        key_type: Type = UnionType([api.named_type("typing.SupportsIndex"),
                                    api.named_type("builtins.str")])
    else:
        key_type = api.named_type("builtins.str")
    key = Argument(Var("key", key_type), key_type, None, ARG_POS)
    value = Argument(Var("value", any_type), any_type, None, ARG_POS)
    methods: list[tuple[str, list[Argument], Type]] = []
    if options["iterable"] or options["sequence"]:
        methods.append(("__iter__", [], api.named_type("typing.Iterator", [any_type])))
    if options["sequence"] or options["mapping"]:
        methods.append(("__getitem__", [key], any_type))
        if not options["frozen"]:
            methods += [("__setitem__", [key, value], NoneType()),
                        ("__delitem__", [key], NoneType())]
    for name, args, returns in methods:
        if not any(name in base.names for base in info.mro):
            add_method_to_class(api, ctx.cls, name, args, returns)


def _mutable_parent(info: TypeInfo) -> bool:
    """Whether a record class above `info` is a mutable dataclass to mypy
    (slotbase and datastruct themselves are neither frozen nor mutable)."""
    return any(not parent.metadata[_KEY]["frozen keyword"]
               for parent in info.mro[1:]
               if parent.fullname not in _BASES and _KEY in parent.metadata)


def _record_options(typ: Type) -> tuple[TypeInfo, dict[str, bool]] | None:
    """The record class of a record or record class type, with its options."""
    proper = get_proper_type(typ)
    info = None
    if isinstance(proper, TypeType):
        proper = proper.item
    if isinstance(proper, Instance):
        info = proper.type
    elif isinstance(proper, CallableType) and proper.is_type_obj():
        info = proper.type_object()  # the class itself, as passed to make()
    options = None if info is None else _options(info)
    return None if info is None or options is None else (info, options)


def _field_type(info: TypeInfo, name: str) -> Type | None:
    for attr in info.metadata.get("dataclass", {}).get("attributes", ()):
        if attr["name"] == name:
            node = info.get(name)
            if node is not None and node.type is not None:
                return node.type
            return AnyType(TypeOfAny.unannotated)
    return None


def _keywords_check(ctx: FunctionContext, function: str) -> Type:
    """Keywords of clone/update/make name fields and match their types."""
    if not ctx.arg_types or not ctx.arg_types[0]:
        return ctx.default_return_type
    found = _record_options(ctx.arg_types[0][0])
    if found is None or "dataclass" not in found[0].metadata:
        return ctx.default_return_type
    info, options = found
    keywords = [name for names in ctx.arg_names[1:] for name in names if name is not None]
    if function == "update" and options["frozen"] and keywords:
        ctx.api.fail(f'Record class "{info.name}" is read-only: update() cannot assign its '
                     "fields", ctx.context)
    if ctx.api.options.python_version >= (3, 13):
        return ctx.default_return_type  # the stubs check against __replace__
    for kinds, names, types, args in zip(ctx.arg_kinds, ctx.arg_names, ctx.arg_types, ctx.args):
        for kind, name, typ, arg in zip(kinds, names, types, args):
            if kind != ARG_NAMED or name is None:
                continue
            expected = _field_type(info, name)
            if expected is None:
                ctx.api.fail(f'Unexpected keyword argument "{name}": record class '
                             f'"{info.name}" has no such field', arg)
            elif not is_subtype(typ, expected):
                ctx.api.fail(f'Argument "{name}" has incompatible type '
                             f'{format_type(typ, ctx.api.options)}; expected '
                             f'{format_type(expected, ctx.api.options)}', arg)
    return ctx.default_return_type


class FennicPlugin(Plugin):
    def get_base_class_hook(self, fullname: str) -> Callable[[ClassDefContext], None] | None:
        node = self.lookup_fully_qualified(fullname)
        if node is not None and isinstance(node.node, TypeInfo) \
                and _options(node.node) is not None:
            return _record_class
        return None

    def get_function_hook(self, fullname: str) -> Callable[[FunctionContext], Type] | None:
        if fullname in _FUNCTIONS:
            return functools.partial(_keywords_check, function=fullname.rpartition(".")[2])
        return None


def plugin(version: str) -> type[Plugin]:
    return FennicPlugin
