"""Pickling and copying of the six fennic._chainseq types."""

import builtins
import copy
import hashlib
import itertools
import pickle

import pytest

import fennic._chainseq as m
from fennic._chainseq import (
    chainseq,
    dchainseq,
    dlinkeditem,
    iterchainseq,
    iterdchainseq,
    linkeditem,
)

from test_chainseq import make, nodes, prev_of, rest, state, val

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)

# The fields each type's state holds, in state order.
FIELDS = {
    linkeditem: ("next", "val"),
    dlinkeditem: ("next", "prev", "val"),
    chainseq: ("end", "start"),
    dchainseq: ("end", "start"),
    iterchainseq: ("node",),
    iterdchainseq: ("node",),
}


def checksums(fields):
    """SHA-256, SHA-1 and MD5 of the joined field names, first seven hex digits."""
    text = " ".join(fields).encode()
    return [int(h(text).hexdigest()[:7], 16) for h in (hashlib.sha256, hashlib.sha1, hashlib.md5)]


def unpickler(tp):
    return getattr(m, f"__pyx_unpickle_{tp.__name__}")


def fresh(tp):
    return tp.__new__(tp)


# ---------------------------------------------------------------------------
# Checksums
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("tp", FIELDS)
def test_checksums_derive_from_the_field_names(tp):
    fields = FIELDS[tp]
    accepted = checksums(fields)
    assert len(state(fresh(tp))) == len(fields)
    assert fresh(tp).__reduce__()[1][1] == accepted[0]
    for checksum in accepted:
        assert type(unpickler(tp)(tp, checksum, None)) is tp
    for wrong in (accepted[0] + 1, 0, -accepted[1]):
        with pytest.raises(pickle.PickleError) as info:
            unpickler(tp)(tp, wrong, None)
        listed = ", ".join(f"0x{c:07x}" for c in accepted)
        assert str(info.value) == (
            f"Incompatible checksums (0x{wrong:x} vs ({listed}) = ({', '.join(fields)}))"
        )


def test_checksum_message_examples():
    with pytest.raises(pickle.PickleError) as info:
        m.__pyx_unpickle_chainseq(chainseq, 0x1234, None)
    assert str(info.value) == (
        "Incompatible checksums (0x1234 vs (0x0576305, 0x67094f3, 0xccc3210) = (end, start))"
    )
    assert type(m.__pyx_unpickle_chainseq(chainseq, 0xCCC3210, None)) is chainseq


class WithInt:
    def __int__(self):
        return 0x10BA566


@pytest.mark.parametrize(
    "checksum, error, message",
    [
        (WithInt(), None, None),
        (float(0x10BA566), None, None),
        (True, pickle.PickleError, None),
        ("0x10ba566", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        (2**64, OverflowError, None),
    ],
)
def test_checksum_conversion(checksum, error, message):
    if error is None:
        assert type(m.__pyx_unpickle_linkeditem(linkeditem, checksum, None)) is linkeditem
        return
    with pytest.raises(error) as info:
        m.__pyx_unpickle_linkeditem(linkeditem, checksum, None)
    if message:
        assert str(info.value) == message


# ---------------------------------------------------------------------------
# Reduce values
# ---------------------------------------------------------------------------


def test_reduce_of_fresh_and_filled_nodes():
    assert linkeditem().__reduce_cython__() == (
        m.__pyx_unpickle_linkeditem,
        (linkeditem, 0x10BA566, (None, None)),
    )
    n = linkeditem()
    n.__setstate__((None, 1))
    assert n.__reduce__() == (m.__pyx_unpickle_linkeditem, (linkeditem, 0x10BA566, None), (None, 1))
    assert n.__reduce__() == n.__reduce_cython__()


@pytest.mark.parametrize("cls", [chainseq, dchainseq])
def test_reduce_of_lists(cls):
    func = unpickler(cls)
    assert cls().__reduce__() == (func, (cls, 0x0576305, (None, None)))
    ll = make(cls, [1, 2, 3])
    assert ll.__reduce__() == (func, (cls, 0x0576305, None), (ll.end, ll.start))


def test_reduce_of_iterators():
    ll = make(chainseq, [1, 2])
    it = iter(ll)
    assert it.__reduce__() == (m.__pyx_unpickle_iterchainseq, (iterchainseq, 0x545EA53, None), (ll.start,))
    rest(it)
    assert it.__reduce__() == (m.__pyx_unpickle_iterchainseq, (iterchainseq, 0x545EA53, (None,)))
    d = make(dchainseq, [1])
    assert iter(d).__reduce__()[2] == (d.start,)


def test_reduce_looks_the_function_up_at_call_time(monkeypatch):
    # The module's namespace is put back in its order: the names the module
    # defines are checked in that order elsewhere.
    namespace = vars(m)
    saved = dict(namespace)
    try:
        del namespace["__pyx_unpickle_chainseq"]
        with pytest.raises(NameError) as info:
            chainseq().__reduce__()
        assert str(info.value) == "name '__pyx_unpickle_chainseq' is not defined"
        monkeypatch.setattr(builtins, "__pyx_unpickle_chainseq", len, raising=False)
        assert chainseq().__reduce__()[0] is len
    finally:
        for name in saved:
            namespace[name] = namespace.pop(name, saved[name])
    assert list(namespace) == list(saved)


# ---------------------------------------------------------------------------
# Round trips
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("cls", [chainseq, dchainseq])
def test_list_round_trip(cls, protocol):
    loaded = pickle.loads(pickle.dumps(make(cls, [1, "two", (3,)]), protocol))
    assert type(loaded) is cls and list(loaded) == [1, "two", (3,)]
    assert loaded.end is nodes(loaded)[-1]
    loaded.append(4)
    assert list(loaded) == [1, "two", (3,), 4]
    if cls is dchainseq:
        first, second, third, fourth = nodes(loaded)
        assert prev_of(first) is None and prev_of(second) is first
        assert prev_of(third) is second and prev_of(fourth) is third
    empty = pickle.loads(pickle.dumps(cls(), protocol))
    assert empty.start is None and empty.end is None


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("cls", [chainseq, dchainseq])
@pytest.mark.parametrize("steps", range(4))
def test_iterator_round_trip_at_every_position(cls, steps, protocol):
    ll = make(cls, [1, 2, 3])
    it = iter(ll)
    for _ in range(steps):
        next(it)
    loaded = pickle.loads(pickle.dumps(it, protocol))
    assert type(loaded) is type(it)
    node = state(loaded)[0]
    assert rest(loaded) == [1, 2, 3][steps:]
    assert rest(it) == [1, 2, 3][steps:]


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("position", range(3))
@pytest.mark.parametrize("cls", [chainseq, dchainseq])
def test_node_round_trip_at_every_position(cls, position, protocol):
    ll = make(cls, ["a", "b", "c"])
    node = nodes(ll)[position]
    loaded = pickle.loads(pickle.dumps(node, protocol))
    assert type(loaded) is type(node)
    assert val(loaded) == val(node)
    if cls is dchainseq:
        assert rest(iterdchainseq(loaded)) == ["a", "b", "c"][position:]
        # Nothing holds the nodes before it once the pickle is loaded: a
        # node keeps what follows it, not what precedes it.
        assert prev_of(loaded) is None
        both = pickle.loads(pickle.dumps((ll, node), protocol))
        assert both[1] is nodes(both[0])[position]
        if position:
            assert val(prev_of(both[1])) == ["a", "b", "c"][position - 1]
    else:
        it = iterchainseq(None)
        it.__setstate__((loaded,))
        assert rest(it) == ["a", "b", "c"][position:]


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_shared_nodes_and_loops_survive_pickling(protocol):
    a = make(chainseq, range(3))
    b = chainseq()
    b.start, b.end = nodes(a)[1], a.end
    a2, b2 = pickle.loads(pickle.dumps((a, b), protocol))
    assert nodes(a2)[1] is b2.start and a2.end is b2.end

    loop = make(chainseq, range(3))
    loop.end.__setstate__((loop.start, 2))
    loaded = pickle.loads(pickle.dumps(loop, protocol))
    assert list(itertools.islice(loaded, 7)) == [0, 1, 2, 0, 1, 2, 0]
    assert state(loaded.end)[0] is loaded.start
    for ll in (loop, loaded):
        ll.end.__setstate__((None, 2))


NESTED_MAX = 100  # the longest chain that keeps the nested form


@pytest.mark.parametrize("cls", [chainseq, dchainseq])
@pytest.mark.parametrize("length", [NESTED_MAX, NESTED_MAX + 1])
def test_form_switches_at_the_nesting_bound(cls, length):
    ll = cls(range(length))
    reduced = ll.__reduce__()
    if length <= NESTED_MAX:
        assert reduced == (unpickler(cls), (cls, 0x0576305, None), (ll.end, ll.start))
    else:
        assert reduced[:3] == (cls, (), None) and list(reduced[3]) == list(range(length))


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("cls", [chainseq, dchainseq])
def test_a_million_elements_pickle_and_deepcopy(cls, protocol):
    n = 10**6
    ll = cls(range(n))
    loaded = pickle.loads(pickle.dumps(ll, protocol))
    assert type(loaded) is cls and len(loaded) == n and loaded.end.value == n - 1
    assert list(loaded) == list(range(n))
    it = iter(ll)
    for _ in range(n - 5):
        next(it)
    assert rest(pickle.loads(pickle.dumps(it, protocol))) == list(range(n - 5, n))
    if protocol == pickle.HIGHEST_PROTOCOL:
        deep = copy.deepcopy(ll)
        assert len(deep) == n and deep.start is not ll.start and list(deep) == list(range(n))


def test_long_iterators_pickle_without_the_nodes_passed():
    ll = chainseq(range(1000))
    it = iter(ll)
    for _ in range(10):
        next(it)
    func, (rest_list,) = it.__reduce__()
    assert func is iter and type(rest_list) is chainseq and list(rest_list) == list(range(10, 1000))
    d = dchainseq(range(150))
    it = iter(d)
    for _ in range(100):
        next(it)
    # 50 nodes to come, but its node reaches 100 more through `prev`.
    assert it.__reduce__()[0] is iter
    for _ in range(45):
        next(it)
    short = dchainseq(range(5))
    assert iter(short).__reduce__()[0] is m.__pyx_unpickle_iterdchainseq


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_reversed_iterator_pickles_what_it_has_left(protocol):
    d = dchainseq(range(5))
    it = reversed(d)
    next(it)
    assert list(pickle.loads(pickle.dumps(it, protocol))) == [3, 2, 1, 0]
    assert list(it) == [3, 2, 1, 0]
    assert list(pickle.loads(pickle.dumps(it, protocol))) == []


@pytest.mark.parametrize("cls", [chainseq, dchainseq])
def test_long_lists_keep_the_nested_form_when_not_well_formed(cls):
    ll = cls(range(NESTED_MAX + 10))
    del ll.end
    assert ll.__reduce__()[0] is unpickler(cls)
    ll.end = nodes(ll)[-1]
    assert ll.__reduce__()[0] is cls


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_long_list_holding_itself_round_trips(protocol):
    ll = chainseq(range(NESTED_MAX + 1))
    ll.append(ll)
    loaded = pickle.loads(pickle.dumps(ll, protocol))
    assert loaded.end.value is loaded and len(loaded) == NESTED_MAX + 2


@pytest.mark.parametrize("cls", [chainseq, dchainseq])
def test_copy_makes_new_nodes_and_deepcopy_copies_values(cls):
    inner = [1]
    ll = make(cls, [inner, 2])
    shallow = copy.copy(ll)
    assert type(shallow) is cls and shallow is not ll
    assert shallow.start is not ll.start and shallow.start.value is inner
    deep = copy.deepcopy(ll)
    assert list(deep) == [[1], 2]
    assert deep.start is not ll.start and next(iter(deep)) is not inner
    assert deep.end is nodes(deep)[-1]
    if cls is dchainseq:
        assert prev_of(deep.end) is deep.start


# ---------------------------------------------------------------------------
# Set-state and reconstruction with hand-made states
# ---------------------------------------------------------------------------


def test_setstate_on_nodes():
    n = linkeditem()
    n.__setstate__((None, 1))
    assert state(n) == (None, 1)
    n.__setstate_cython__((None, 2, {"x": 1}))  # the item after the fields is ignored
    assert state(n) == (None, 2)
    a, b = dlinkeditem(), dlinkeditem()
    d = dlinkeditem()
    d.__setstate__((a, b, "v"))
    assert state(d) == (a, b, "v")


@pytest.mark.parametrize(
    "state_arg, message",
    [
        ([None, 1], "Expected tuple, got list"),
        (type("T", (tuple,), {})((None, 1)), "Expected tuple, got T"),
        (None, "'NoneType' object is not subscriptable"),
        ((), "linkeditem state needs 2 items, got 0"),
        ((linkeditem(),), "linkeditem state needs 2 items, got 1"),
        ((5, 1), "Cannot convert int to fennic._chainseq.linkeditem"),
        ((dlinkeditem(), 1), "Cannot convert fennic._chainseq.dlinkeditem to fennic._chainseq.linkeditem"),
    ],
)
def test_setstate_refusals_change_nothing(state_arg, message):
    n = linkeditem()
    successor = linkeditem()
    n.__setstate__((successor, "kept"))
    with pytest.raises(TypeError) as info:
        n.__setstate__(state_arg)
    assert str(info.value) == message
    assert state(n) == (successor, "kept")


@pytest.mark.parametrize(
    "tp, bad_state, message",
    [
        (chainseq, (5, None), "Cannot convert int to fennic._chainseq.linkeditem"),
        (chainseq, (None, dlinkeditem()), "Cannot convert fennic._chainseq.dlinkeditem to fennic._chainseq.linkeditem"),
        (dchainseq, (linkeditem(), None), "Cannot convert fennic._chainseq.linkeditem to fennic._chainseq.dlinkeditem"),
        (dlinkeditem, (linkeditem(), None, 1), "Cannot convert fennic._chainseq.linkeditem to fennic._chainseq.dlinkeditem"),
        (iterchainseq, (dlinkeditem(),), "Cannot convert fennic._chainseq.dlinkeditem to fennic._chainseq.linkeditem"),
        (iterdchainseq, (chainseq(),), "Cannot convert fennic._chainseq.chainseq to fennic._chainseq.dlinkeditem"),
        (dchainseq, (None,), "dchainseq state needs 2 items, got 1"),
        (iterchainseq, (), "iterchainseq state needs 1 items, got 0"),
    ],
)
def test_node_typed_items_are_checked(tp, bad_state, message):
    for attempt in (lambda: fresh(tp).__setstate__(bad_state), lambda: unpickler(tp)(tp, checksums(FIELDS[tp])[0], bad_state)):
        with pytest.raises(TypeError) as info:
            attempt()
        assert str(info.value) == message


def test_list_setstate_refusal_keeps_both_ends():
    ll = make(chainseq, [1, 2])
    start, end = ll.start, ll.end
    with pytest.raises(TypeError):
        ll.__setstate__((5, None))
    assert ll.start is start and ll.end is end


def test_fields_before_a_refused_item_keep_their_new_values():
    d = dlinkeditem()
    nxt = dlinkeditem()
    with pytest.raises(TypeError):
        d.__setstate__((nxt, 5, "v"))
    assert state(d) == (nxt, None, None)


@pytest.mark.parametrize(
    "type_arg, pattern",
    [
        (dlinkeditem, "is not a subtype of"),
        (chainseq, "is not a subtype of"),
        (5, "is not a type object"),
    ],
)
def test_reconstruction_refuses_another_type(type_arg, pattern):
    with pytest.raises(TypeError, match=pattern):
        m.__pyx_unpickle_linkeditem(type_arg, 0x10BA566, None)


def test_reconstruction_state_must_be_an_exact_tuple():
    with pytest.raises(TypeError) as info:
        m.__pyx_unpickle_linkeditem(linkeditem, 0x10BA566, [None, 1])
    assert str(info.value) == "Expected tuple, got list"
    n = m.__pyx_unpickle_linkeditem(linkeditem, 0x87BB7DE, (None, 5))
    assert state(n) == (None, 5)


def test_setstate_can_close_a_loop_that_iteration_follows():
    ll = make(chainseq, [1, 2])
    ll.end.__setstate__((ll.start, 2))
    assert list(itertools.islice(ll, 5)) == [1, 2, 1, 2, 1]
    del ll  # the teardown ends on the loop
