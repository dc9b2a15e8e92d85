"""What can be measured in this environment.

fennic's extension modules and the optional peers from PyPI (attrs,
msgspec, llist) may be missing; a missing one is left out of the report with
a line saying why, never replaced by something else.
"""

from __future__ import annotations

import importlib
from types import ModuleType

from .harness import describe_error

# Where each public fennic name lives when the package does not re-export it.
_FENNIC_HOMES = {
    "datastruct": None,  # needs the package's metaclass: only via `fennic`
    "slotbase": None,
    "slimvec": "fennic._slimvec",
    "slimvec_fromargs": "fennic._slimvec",
    "slimrow": "fennic._slimrow",
    "mutabletuple": "fennic._slimrow",
    "chainseq": "fennic._chainseq",
    "dchainseq": "fennic._chainseq",
}


def fennic(*names: str) -> tuple[dict[str, object] | None, str | None]:
    """The named fennic objects, or None and the reason they are missing."""
    found: dict[str, object] = {}
    for name in names:
        try:
            pkg = importlib.import_module("fennic")
            if hasattr(pkg, name):
                found[name] = getattr(pkg, name)
                continue
            home = _FENNIC_HOMES.get(name)
            if home is None:
                return None, f"fennic has no attribute {name!r}"
            found[name] = getattr(importlib.import_module(home), name)
        except Exception as exc:
            return None, describe_error(exc)
    return found, None


def optional(module: str) -> tuple[ModuleType | None, str | None]:
    """An optional peer package, or None and the reason it is missing."""
    try:
        return importlib.import_module(module), None
    except Exception as exc:
        return None, describe_error(exc)


def left_out(what: str, reason: str) -> str:
    return f"left out: {what} ({reason})"
