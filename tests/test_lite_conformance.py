"""The interpreter's own list and sequence suites, run against fennic's containers.

CPython ships the tests it runs against ``list``, ``tuple`` and ``UserList``
as ``test.list_tests`` and ``test.seq_tests``.  ``list_tests.CommonTest`` runs
here against ``slimvec``; ``seq_tests.CommonTest`` against ``slimvec``,
``slimrow`` and ``mutabletuple``.  Two small adapters let the upstream code
run unchanged:

- The suites compare results with plain lists (``assertEqual(a, [0])``).  A
  slimvec never equals a list (it compares only with its own kind), so where
  exactly one side is a slimvec and the other a list, the slimvec is compared
  as the list of its elements; a slimvec against a slimvec still goes through
  its own ``==``.
- The suites build containers from one iterable (``type2test([0, 1])``);
  ``slimrow`` and ``mutabletuple`` take their elements as positional arguments
  (``slimrow(0, 1)``).  Their ``type2test`` is a subclass whose metaclass
  spreads the iterable: calling it returns a plain ``slimrow`` (or
  ``mutabletuple``), and the suites' own subclasses of it are instances of
  real slimrow subclasses, built from the elements.

Upstream tests that must differ are listed in ``DIFFERENT`` with the reason;
everything else passes as it is.
"""

import unittest

import pytest

from fennic import mutabletuple, slimrow, slimvec

list_tests = pytest.importorskip("test.list_tests")
seq_tests = pytest.importorskip("test.seq_tests")

# Upstream tests whose expectations differ from fennic's by design.
DIFFERENT = {
    "test_repr": "a slimvec's repr names its type: slimvec([0, 1, 2]), not [0, 1, 2]",
    "test_getitem_error": "the message for a bad key is fennic's own: "
                          "\"subscript must be integer, slice or string, but not str\"",
    "test_setitem_error": "the message for a bad key is fennic's own: "
                          "\"indices must be integers, not str\"",
}
# seq_tests' constructor test also checks that the container refuses keyword
# arguments; slimrow and mutabletuple ignore them (their constructors take
# positional elements), so for them that check would only test the adapter.
ROW_DIFFERENT = {
    "test_constructors": "slimrow and mutabletuple take their elements as positional "
                         "arguments and ignore keywords; the upstream test builds from one "
                         "iterable and expects keywords refused",
}

LIST_KEY_MESSAGE = "list indices must be integers or slices"


def plain(value):
    return list(value) if isinstance(value, slimvec) else value


class SlimvecEquality:
    """Compares a slimvec with a list by its elements (see the module doc)."""

    def assertEqual(self, first, second, msg=None):  # noqa: N802 (unittest's name)
        if isinstance(first, slimvec) != isinstance(second, slimvec) and (
                isinstance(first, list) or isinstance(second, list)):
            first, second = plain(first), plain(second)
        super().assertEqual(first, second, msg)

    def assertRaisesRegex(self, exc, regex, *args, **kwargs):  # noqa: N802
        # test_setitem ends by checking list's wording of the bad-key error.
        if regex == LIST_KEY_MESSAGE:
            regex = "^indices must be integers, not str$"
        return super().assertRaisesRegex(exc, regex, *args, **kwargs)


def skip_different(cls, reasons):
    for name, reason in reasons.items():
        if hasattr(cls, name):
            setattr(cls, name, unittest.skip(f"differs by design: {reason}")(getattr(cls, name)))
    return cls


@lambda cls: skip_different(cls, DIFFERENT)
class TestSlimvecAsList(SlimvecEquality, list_tests.CommonTest):
    type2test = slimvec


@lambda cls: skip_different(cls, DIFFERENT)
class TestSlimvecAsSequence(SlimvecEquality, seq_tests.CommonTest):
    type2test = slimvec


def spreading(base):
    """A subclass of ``base`` that the suites can call with one iterable."""

    class Spread(type(base)):
        def __call__(cls, iterable=(), /):
            if cls is adapter:
                return base(*iterable)
            return super().__call__(*iterable)

    adapter = Spread(f"{base.__name__}_from_iterable", (base,), {})
    return adapter


@lambda cls: skip_different(cls, ROW_DIFFERENT)
class TestSlimrowAsSequence(seq_tests.CommonTest):
    type2test = spreading(slimrow)


@lambda cls: skip_different(cls, ROW_DIFFERENT)
class TestMutabletupleAsSequence(seq_tests.CommonTest):
    type2test = spreading(mutabletuple)


def test_adapters_build_the_real_types():
    for base in (slimrow, mutabletuple):
        adapter = spreading(base)
        assert type(adapter([1, 2])) is base and adapter([1, 2]) == base(1, 2)

        class Sub(adapter):
            pass

        assert type(Sub([1, 2])) is Sub and Sub([1, 2]) == base(1, 2)
