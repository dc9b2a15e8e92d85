"""Helpers shared by the tests of slimvec, slimrow and mutabletuple.

``KINDS`` names the three containers; ``make(kind, items)`` builds one from
an iterable whatever its constructor's convention (slimvec takes one
iterable, the rows take their elements as positional arguments).  The hostile
elements below drive the error and re-entrancy paths: their comparisons,
hashes and reprs raise, or change the container they sit in.
"""

import subprocess
import sys
import textwrap

from fennic import mutabletuple, slimrow, slimvec

KINDS = (slimvec, slimrow, mutabletuple)
ROW_KINDS = (slimrow, mutabletuple)
MUTABLE_KINDS = (slimvec, mutabletuple)


# Slice keys worth trying on five elements, the extremes of the step and the
# bounds included.
SLICES = [
    slice(None), slice(1, None), slice(None, 2), slice(5, 9), slice(2, 1), slice(-2, None),
    slice(None, None, 2), slice(None, None, -1), slice(4, 0, -2), slice(-10, 10, 3),
    slice(1, 1), slice(None, None, -3), slice(3, None, sys.maxsize), slice(1, None, -sys.maxsize),
    slice(None, None, -sys.maxsize - 1), slice(-2**70, 2**70, 2**70), slice(2**70, -2**70, -1),
]


def make(kind, items=()):
    """A ``kind`` (or subclass) instance holding ``items``."""
    if issubclass(kind, slimvec):
        return kind(list(items))
    return kind(*items)


class Boom(Exception):
    """Raised by the hostile elements."""


class Raising:
    """An element whose comparisons, hash and repr raise Boom."""

    def __eq__(self, other):
        raise Boom

    __lt__ = __eq__

    def __hash__(self):
        raise Boom

    def __repr__(self):
        raise Boom


def empty_out(container):
    """Empties a slimvec, or sets every element of a mutabletuple to None."""
    if isinstance(container, slimvec):
        while len(container):
            del container[len(container) - 1]
    else:
        for i in range(len(container)):
            container[i] = None


class Wiper:
    """An element whose comparisons, hash and repr empty out ``target``
    (``empty_out``), dropping the last reference to itself on the way."""

    def __init__(self, target=None, result=False):
        self.target = target
        self.result = result

    def __eq__(self, other):
        empty_out(self.target)
        return self.result

    def __lt__(self, other):
        empty_out(self.target)
        return True

    def __hash__(self):
        empty_out(self.target)
        return 7

    def __repr__(self):
        empty_out(self.target)
        return "W"


class IndexLike:
    """Not an int, but usable as a position through __index__."""

    def __init__(self, value=1):
        self.value = value

    def __index__(self):
        return self.value


class LiesAboutClass:
    """Claims to be a container through __class__ without having its layout."""

    def __init__(self, kind):
        self._kind = kind

    @property
    def __class__(self):
        return self._kind


def _backwards(kind):
    return type(f"Backwards_{kind.__name__}", (kind,), {
        "__iter__": lambda self: iter([self[i] for i in range(len(self) - 1, -1, -1)]),
    })


# For each kind, a subclass whose iteration runs backwards: what the container
# does (copy, pickle) must not depend on its subclass's __iter__.  Bound here
# by name, so that pickle finds them.
BACKWARDS = {kind: _backwards(kind) for kind in KINDS}
globals().update({cls.__name__: cls for cls in BACKWARDS.values()})


class Released:
    """Records its own release in a shared log."""

    log = []

    def __init__(self, name):
        self.name = name

    def __del__(self):
        Released.log.append(self.name)


def run_child(code):
    """Runs ``code`` in a fresh interpreter; returns its stdout.  For cases
    that crashed the interpreter before they were fixed."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout


def reference_hash(items):
    """The lite containers' hash, computed from the elements' own hashes."""
    mask = (1 << 64) - 1
    x, mult, n = 0x345678, 1000003, len(items)
    for k, item in enumerate(items):
        x = ((x ^ (hash(item) & mask)) * mult) & mask
        mult = (mult + 82520 + 2 * (n - 1 - k)) & mask
    x = (x + 97531) & mask
    if x == mask:
        x -= 1
    return x - (1 << 64) if x >> 63 else x
