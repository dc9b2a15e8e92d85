import copy
import operator
import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st

import fennic
from fennic import Factory, datastruct, slotbase

OPERATORS = [operator.lt, operator.le, operator.eq, operator.ne, operator.gt, operator.ge]


class Triple(datastruct, hashable=True, iterable=True):
    a: object
    b: object
    c: object


# ---------------------------------------------------------------------------
# Comparison


def test_equal_records_compare_like_equal_tuples(record_class):
    P = record_class()
    results = [op(P(1, "a", None), P(1, "a", None)) for op in OPERATORS]
    assert results == [False, True, True, False, False, True]


@pytest.mark.parametrize("left, right, op, expected", [
    ((1, 5), (2, 0), operator.lt, True),
    ((1, 5), (1, 4), operator.gt, True),
    ((1, 5), (1, 4), operator.le, False),
    ((1, 5), (1, 4), operator.ne, True),
    ((1, 5), (1.0, 5), operator.eq, True),
])
def test_first_differing_field_decides(record_class, left, right, op, expected):
    P = record_class("x y")
    assert op(P(*left), P(*right)) is expected


def test_records_of_other_classes_are_never_equal(record_class):
    P = record_class("x y", base=slotbase)
    Q = record_class("x y", name="Q")

    class Sub(P):
        pass

    for other in (Q(1, 2), Sub(1, 2), (1, 2)):
        assert P(1, 2) != other and not P(1, 2) == other
        with pytest.raises(TypeError, match="not supported between"):
            P(1, 2) < other


def test_nan_is_equal_only_to_itself(record_class):
    P = record_class("x")
    nan = float("nan")
    assert P(nan) == P(nan)
    a, b = P(nan), P(float("nan"))
    assert a != b
    assert not a < b and not a > b


def test_ordering_returns_what_the_field_comparison_returns(record_class):
    class Answer:
        def __eq__(self, other):
            return False

        def __lt__(self, other):
            return "answer"

    P = record_class("x")
    assert (P(Answer()) < P(1)) == "answer"


class Boom(Exception):
    pass


class Meddler:
    """Compares and hashes by rewriting (or emptying) the record holding it."""

    def __init__(self, action):
        self.action = action

    def __eq__(self, other):
        self.action()
        return False

    def __lt__(self, other):
        return True

    def __hash__(self):
        self.action()
        return 7


def test_field_comparison_that_replaces_the_fields_still_answers(record_class):
    P = record_class("x y")
    a, b = P(None, 1), P(None, 1)

    def replace_fields():
        a.x = b.x = a.y = b.y = 0

    a.x = Meddler(replace_fields)
    b.x = Meddler(replace_fields)
    # The meddlers are alive only through the comparison's own references now.
    assert (a < b) is True


def test_field_comparison_that_empties_the_next_field_raises(record_class):
    P = record_class("x y")
    a, b = P(None, 1), P(None, 1)

    class Same:
        def __eq__(self, other):
            del a.y
            return True

    a.x, b.x = Same(), Same()
    with pytest.raises(AttributeError, match="field 'y'"):
        a == b


def test_field_comparison_errors_propagate(record_class):
    class Raising:
        def __eq__(self, other):
            raise Boom

    P = record_class("x")
    for op in OPERATORS:
        with pytest.raises(Boom):
            op(P(Raising()), P(1))


# ---------------------------------------------------------------------------
# Hashing


@pytest.mark.parametrize("values, expected", [
    ((), 3527539),
    ((0,), 3430018387555),
    ((1, 2), 3713088491972990706),
    ((0, 0), 3713087409444908179),
])
def test_hash_values_are_fixed(record_class, values, expected):
    P = record_class(" ".join(f"f{i}" for i in range(len(values))), hashable=True)
    assert hash(P(*values)) == expected


def test_unhashable_field_makes_the_record_unhashable(record_class):
    P = record_class("x y", hashable=True)
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        hash(P(1, []))


def test_base_types_hash_by_identity():
    # Record classes are unhashable unless they ask for the field hash; the
    # base types themselves keep the identity hash.
    for base in (fennic.slotbase, fennic.datastruct):
        r = base()
        assert hash(r) == id(r)


def test_hash_survives_a_field_hash_that_rewrites_the_record(record_class):
    P = record_class("x y", hashable=True)
    r = P(None, 2)

    def rewrite():
        r.x = r.y = 0

    r.x = Meddler(rewrite)
    assert isinstance(hash(r), int)
    assert (r.x, r.y) == (0, 0)


def test_hash_errors_propagate(record_class):
    class Raising:
        def __hash__(self):
            raise Boom

    with pytest.raises(Boom):
        hash(record_class("x", hashable=True)(Raising()))


# ---------------------------------------------------------------------------
# Differential: records behave like tuples of the same values

values = st.one_of(st.integers(-2, 2), st.sampled_from([0.5, float("nan"), True]),
                   st.text(max_size=1))


def outcome(op, a, b):
    try:
        return op(a, b)
    except TypeError:
        return TypeError


@given(st.tuples(values, values, values), st.tuples(values, values, values))
def test_records_compare_and_iterate_like_tuples(left, right):
    a, b = Triple(*left), Triple(*right)
    assert list(a) == list(left)
    for op in OPERATORS:
        assert outcome(op, a, b) == outcome(op, left, right)
    if a == b:
        assert hash(a) == hash(b)


# Exact ints, strs, floats, bytes, bools and None compare and hash without
# running Python code.  Each value gets an equal twin that is a distinct
# object wherever the interpreter makes one, so the scan cannot stop at
# identity and the values' own comparison decides.
plain_values = st.one_of(st.integers(), st.floats(), st.text(), st.binary(),
                         st.booleans(), st.none())


def twin(value):
    kind = type(value)
    if kind is int:
        return int(str(value))
    if kind is float:
        return float(repr(value))
    if kind is str:
        return "".join(list(value))
    if kind is bytes:
        return bytes(bytearray(value))
    return value  # bool and None are singletons


def reference_hash(values):
    """The record hash, computed as it is specified."""
    mask = (1 << 64) - 1
    x, mult, step = 0x345678, 1000003, 82520 + 2 * len(values)
    for value in values:
        x = ((x ^ (hash(value) & mask)) * mult) & mask
        mult = (mult + step) & mask
    x = (x + 97531) & mask
    x = x - (1 << 64) if x >= 1 << 63 else x
    return -2 if x == -1 else x


@given(st.tuples(plain_values, plain_values, plain_values),
       st.tuples(plain_values, plain_values, plain_values),
       st.tuples(st.booleans(), st.booleans(), st.booleans()))
def test_plain_values_compare_and_hash_like_tuples(left, other, same):
    right = tuple(twin(l) if s else o for l, o, s in zip(left, other, same))
    a, b = Triple(*left), Triple(*right)
    for op in OPERATORS:
        assert outcome(op, a, b) == outcome(op, left, right), op
    assert hash(a) == reference_hash(left)


@pytest.mark.parametrize("left, right, equal", [
    ("abc" * 10, "abc" * 9 + "abd", False),
    ("\u20ac" * 3, "\u20ac" * 3, True),      # two-byte characters
    ("\U0001f600x", "\U0001f600y", False),   # four-byte characters
    ("\xe9", "e", False),
    (2 ** 70, 2 ** 70 + 1, False),
    (-(2 ** 70), -(2 ** 70), True),
    (0.0, -0.0, True),
    (b"ab" * 20, b"ab" * 20, True),
    (b"ab", b"ab\x00", False),
    (True, False, False),
])
def test_plain_value_pairs(record_class, left, right, equal):
    P = record_class("x y", hashable=True)
    a, b = P(left, 1), P(twin(right), 1)
    assert (a == b, a != b) == (equal, not equal)
    assert (a < b, a > b) == ((left,) < (right,), (left,) > (right,))
    if equal:
        assert hash(a) == hash(b)


class Tricky:
    """Mixin for subclasses of the plain types: comparing or hashing runs
    ``action``, which rewrites the records being compared."""

    action = staticmethod(lambda: None)

    def __eq__(self, other):
        type(self).action()
        return True

    def __hash__(self):
        type(self).action()
        return 5


@pytest.mark.parametrize("base", [int, str, float, bytes])
def test_subclasses_of_plain_types_take_the_guarded_step(record_class, base):
    P = record_class("x y z", hashable=True)
    Sub = type("Sub", (Tricky, base), {"__hash__": Tricky.__hash__})
    a, b = P(Sub(1), 2 ** 80, "tail"), P(Sub(1), 2 ** 80, "tail")

    def replace_y():  # the old values lose their last reference
        a.y, b.y = [object()], [object()]

    def empty_z():
        del a.z

    Sub.action = staticmethod(replace_y)
    assert (a == b) is False  # the next step saw the new, unequal lists
    b.y = a.y
    Sub.action = staticmethod(empty_z)
    with pytest.raises(AttributeError, match="field 'z'"):
        a == b
    a.z = 0
    Sub.action = staticmethod(replace_y)
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        hash(a)  # the step after the subclass's hash read the new list
    Sub.action = staticmethod(lambda: setattr(a, "y", 7))
    assert hash(a) == reference_hash((5, 7, 0))


def test_failed_hashes_after_plain_fields_release_the_recursion_guard(record_class):
    P = record_class("x y", hashable=True)
    for _ in range(sys.getrecursionlimit() * 3):
        with pytest.raises(TypeError, match="unhashable"):
            hash(P(1, []))
    nested = None
    for _ in range(sys.getrecursionlimit() // 4):
        nested = P(1, nested)
    assert hash(nested) == hash(nested)


# ---------------------------------------------------------------------------
# Representation


@pytest.mark.parametrize("fields, values, extra, expected", [
    ("x y", (1, "a"), {}, "P(x=1, y='a')"),  # an empty dictionary shows nothing
    ("x y", (1, "a"), {"z": 3}, "P(x=1, y='a', **{'z': 3})"),
    ("", (), {"z": 3}, "P()"),
    ("x", ([1, 2],), {}, "P(x=[1, 2])"),
])
def test_repr(record_class, fields, values, extra, expected):
    r = record_class(fields, use_dict=True)(*values)
    r.__dict__.update(extra)
    assert repr(r) == expected


def test_repr_of_a_self_containing_record(record_class):
    P = record_class("x", use_dict=True)
    r = P(None)
    r.x = r
    assert repr(r) == "P(x=(...))"
    r.x = [1]
    r.me = r
    assert repr(r) == "P(x=[1], **{'me': (...)})"
    del r.me  # the record is not tracked by the collector: break the cycle


def test_repr_error_releases_the_recursion_guard(record_class):
    class Unprintable:
        def __repr__(self):
            raise Boom

    P = record_class("x")
    r = P(Unprintable())
    with pytest.raises(Boom):
        repr(r)
    r.x = 1
    assert repr(r) == "P(x=1)"


@pytest.mark.parametrize("error, expected", [(AttributeError, "Hidden(x=1)"), (Boom, Boom)])
def test_repr_when_the_dictionary_cannot_be_read(error, expected):
    class Hidden(datastruct, use_dict=True):
        x: int

        @property
        def __dict__(self):
            raise error

    r = Hidden(1)
    r.extra = 2
    if expected is Boom:
        with pytest.raises(Boom):
            repr(r)
    else:
        assert repr(r) == expected


@pytest.mark.parametrize("fields, expected", [
    (("x",), "P(x=1, 'a')"),
    (("x", "y", "extra"), "P(x=1, y='a')"),
    (type("Names", (tuple,), {})(("x", "y")), "P(x=1, y='a')"),
    (2, "P(1, 'a')"),
    (7, "P(1, 'a')"),
    (None, "P(1, 'a')"),
    (-1, TypeError("number of fields should not be negative")),
    (1.5, TypeError("cannot be interpreted as an integer")),
])
def test_repr_with_replaced_field_names(record_class, fields, expected):
    P = record_class("x y")
    if fields is None:
        del P.__fields__
    else:
        P.__fields__ = fields
    if isinstance(expected, str):
        assert repr(P(1, "a")) == expected
    else:
        with pytest.raises(TypeError, match=str(expected)):
            repr(P(1, "a"))


def test_record_class_repr_names_its_fields():
    class Counted(datastruct):
        __fields__ = 2

    assert repr(Triple) == f"<record class {__name__}.Triple(a, b, c)>"
    assert repr(Counted) == f"<record class {__name__}.{Counted.__qualname__}(2 fields)>"
    assert repr(datastruct) == "<class 'fennic._slotbase.datastruct'>"


# ---------------------------------------------------------------------------
# Copy and size


def test_copy_shares_fields_and_copies_the_dictionary(record_class):
    P = record_class("x y", use_dict=True)
    r = P([1], {"k": 2})
    r.extra = []
    c = copy.copy(r)
    assert type(c) is P
    assert c.x is r.x and c.y is r.y
    assert c.__dict__ == {"extra": []} and c.__dict__ is not r.__dict__
    assert c.extra is r.extra


def test_copy_lets_a_dictionary_entry_named_like_a_field_set_it(record_class):
    r = record_class("x y", use_dict=True)(1, 2)
    r.__dict__["x"] = "from dict"
    c = copy.copy(r)
    assert c.x == "from dict" and r.x == 1


def test_copy_does_not_construct():
    calls = []

    class P(datastruct):
        x: list = Factory(lambda: calls.append(1) or [])

    r = P()
    assert copy.copy(r).x is r.x
    assert len(calls) == 1


@pytest.mark.parametrize("options, size", [
    ({}, 40),
    ({"use_dict": True}, 48),
    ({"use_dict": True, "use_weakref": True}, 56),
    ({"gc": True}, 40),
])
def test_sizeof_is_the_instance_size(record_class, options, size):
    assert record_class("a b c", **options)(1, 2, 3).__sizeof__() == size


class Unprintable:
    def __repr__(self):
        raise Boom


@pytest.mark.parametrize("operation, raises", [
    (lambda a, b: a == b, None),
    (lambda a, b: a < b, None),
    (lambda a, b: a < Triple(1, 2, 3), TypeError),
    (lambda a, b: hash(Triple(b.b, 2, 3)), None),
    (lambda a, b: hash(a), TypeError),
    (lambda a, b: repr(a), None),
    (lambda a, b: Triple(Unprintable(), a, b).__repr__(), Boom),
    (lambda a, b: copy.copy(a), None),
], ids=["eq", "lt", "lt fails", "hash", "hash fails", "repr", "repr fails", "copy"])
def test_comparison_and_copy_leak_nothing(assert_no_leak, operation, raises):
    value = [1]
    a, b = Triple(value, "x", value), Triple(value, "y", 3)
    assert_no_leak(lambda: operation(a, b), Triple, a, b, value, raises=raises)
