"""Linked lists under hostile input: methods applied to the wrong types,
crafted reconstruction calls, nodes shared between lists, finalizers that
resurrect or rewire, lists nested a million deep."""

import gc
import itertools
import pickle
import random
import subprocess
import sys

import pytest

from fennic import _chainseq as C

TYPES = (C.linkeditem, C.dlinkeditem, C.chainseq, C.dchainseq, C.iterchainseq, C.iterdchainseq)
METHODS = ("__setstate__", "__reduce__", "__reduce_ex__", "__init__", "append", "extend", "pop",
           "__next__")


def test_methods_applied_to_every_other_type_are_refused():
    for owner, other in itertools.permutations(TYPES, 2):
        for name in METHODS:
            method = owner.__dict__.get(name)
            if method is None:
                continue
            for args in ((), (None,), (other.__new__(other),)):
                with pytest.raises(TypeError):
                    method(other.__new__(other), *args)


@pytest.mark.parametrize("tp", TYPES)
@pytest.mark.parametrize("state", [None, 5, (), ("x", "y", "z"), ((1,), (2,))])
def test_setstate_with_crafted_states_changes_nothing(tp, state):
    obj = tp.__new__(tp)
    before = obj.__reduce__()
    with pytest.raises(TypeError):
        obj.__setstate__(state)
    assert obj.__reduce__() == before


@pytest.mark.parametrize("args, error", [
    ((C.chainseq, 2 ** 70, None), OverflowError),
    ((C.chainseq, "x", None), TypeError),
    ((C.chainseq, 1, None), pickle.PickleError),
    ((C.chainseq, 0x576305, (C.dlinkeditem(), None)), TypeError),
    ((C.chainseq, 0x576305, 5), TypeError),
])
def test_reconstruction_with_crafted_arguments(args, error, assert_no_leak):
    # Raising the pickle module's error fills lookup caches over the first few
    # thousand calls when every allocation goes through malloc.
    assert_no_leak(lambda: C.__pyx_unpickle_chainseq(*args), n=300, warmup=5000, raises=error)


def loop(size):
    nodes = [C.linkeditem() for _ in range(size)]
    for i, node in enumerate(nodes):
        node.__setstate__((nodes[(i + 1) % size], i))
    return nodes


@pytest.mark.parametrize("size", [1, 3])
def test_looped_chain_with_an_end_appends_and_pops(size):
    nodes = loop(size)
    lst = C.chainseq()
    lst.__setstate__((nodes[-1], nodes[0]))
    lst.append("tail")
    assert [v for _, v in zip(range(size + 1), lst)] == list(range(size)) + ["tail"]
    assert lst.pop() is nodes[0]
    copy = pickle.loads(pickle.dumps(lst))
    assert [v for _, v in zip(range(size), copy)] == list(range(1, size)) + ["tail"]
    del lst, copy, nodes
    gc.collect()


def test_nodes_shared_between_two_lists():
    first = C.chainseq()
    first.extend(range(3))
    second = C.chainseq()
    second.__setstate__(first.__reduce__()[2])
    second.append("b")               # appends behind the shared end node
    assert list(first) == [0, 1, 2, "b"]
    del first                        # releasing one list keeps the chain it shares
    gc.collect()
    assert list(second) == [0, 1, 2, "b"]
    assert second.pop().__reduce__()[2] == (None, 0)


def test_dchainseq_shares_nodes_and_survives_a_self_linked_node():
    node = C.dlinkeditem()
    node.__setstate__((node, node, 1))
    lst = C.dchainseq()
    lst.__setstate__((node, node))
    lst.append(2)
    assert [v for _, v in zip(range(4), lst)] == [1, 2]
    del lst
    node.__setstate__((None, None, 1))  # opens the hand-made loop
    del node
    gc.collect()


class Resurrect:
    kept = []

    def __del__(self):
        Resurrect.kept.append(self)


def test_finalizer_resurrecting_values_while_the_chain_is_released():
    lst = C.chainseq()
    lst.extend(Resurrect() for _ in range(100))
    del lst
    gc.collect()
    assert len(Resurrect.kept) == 100
    Resurrect.kept.clear()


def test_finalizer_refilling_the_list_while_it_is_popped():
    lst = C.chainseq()

    class Refill:
        def __del__(self):
            lst.extend(range(2))

    lst.extend([Refill(), 1])
    lst.pop()
    assert list(lst) == [1, 0, 1]


NEST = """
import gc
from fennic import _chainseq as C
q = None
for _ in range(10 ** 6):
    c = C.{kind}()
    c.append(q)
    q = c
del q, c
gc.collect()
print("released")
"""


@pytest.mark.no_asan(reason="a million nested lists take minutes under the sanitizers")
@pytest.mark.parametrize("kind", ["chainseq", "dchainseq"])
def test_lists_nested_a_million_deep_are_released(kind):
    proc = subprocess.run([sys.executable, "-c", NEST.format(kind=kind)],
                          capture_output=True, text=True, timeout=600)
    assert (proc.returncode, proc.stdout) == (0, "released\n"), proc.stderr[-2000:]


@pytest.mark.parametrize("first_pop", ["owner", "sharer"])
def test_pop_of_a_last_node_another_list_links_to(first_pop):
    # appendleft on the sharing list points the shared node's back link at the
    # sharer's new node: each list's pop must cut its own chain.
    owner = C.dchainseq([1, 2])
    sharer = C.dchainseq()
    sharer.start = owner.end
    sharer.appendleft("b")
    if first_pop == "owner":
        assert owner.pop() == 2
        assert (list(owner), list(sharer)) == ([1], ["b", 2])
        assert owner.end is owner.start and owner.end.next is None
        assert sharer.pop() == 2
    else:
        assert sharer.pop() == 2
        assert (list(owner), list(sharer)) == ([1, 2], ["b"])
        assert owner.pop() == 2
    assert (list(owner), list(sharer)) == ([1], ["b"])
    assert (len(owner), len(sharer)) == (1, 1)


@pytest.mark.parametrize("cls", [C.chainseq, C.dchainseq])
@pytest.mark.parametrize("target", ["list", "node"])
def test_finalizer_run_by_a_set_state_sees_the_new_links(cls, target):
    # The count of a list is trusted until links are written by hand: a
    # finalizer of a value that the set-state releases must not be told the
    # old length.
    seen = []

    class Probe:
        def __del__(self):
            seen.append((len(lst), list(lst)))

    lst = cls([1, Probe(), 2])
    if target == "list":
        node = cls(["new"]).start
        assert len(lst) == 3
        lst.__setstate__((node, node))
        expected = (1, ["new"])
    else:
        first = lst.start
        assert len(lst) == 3
        first.__setstate__((None, 1) if cls is C.chainseq else (None, None, 1))
        expected = (1, [1])
    assert seen == [expected]


def walk(start, limit=10_000):
    """Nodes from `start` to the end of its chain, or None when the chain loops."""
    seen, node = set(), start
    while node is not None:
        if id(node) in seen or len(seen) > limit:
            return None
        seen.add(id(node))
        node = node.next
    return len(seen)


@pytest.mark.parametrize("seed", range(20))
@pytest.mark.parametrize("cls", [C.chainseq, C.dchainseq])
def test_len_agrees_with_the_chain_through_random_relinking(cls, seed):
    # Three lists relinked at random by their operations and by hand (setters,
    # node set-state, which can share and loop chains), with iterators holding
    # nodes meanwhile: after every step, each list's len() is the length of
    # the chain from its start, or ValueError when that chain loops.
    rng = random.Random(seed)
    lists = [cls(range(rng.randrange(4))) for _ in range(3)]
    held, seen = [], []

    def nodes():
        found = []
        for lst in lists:
            node = lst.start
            for _ in range(8):
                if node is None:
                    break
                found.append(node)
                node = node.next
        seen.extend(found)
        return found

    def relink_node(node):
        nxt = rng.choice(nodes() + [None])
        if cls is C.chainseq:
            node.__setstate__((nxt, node.value))
        else:
            node.__setstate__((nxt, rng.choice(nodes() + [None]), node.value))

    steps = [
        lambda lst: lst.append(rng.random()),
        lambda lst: lst.appendleft(rng.random()),
        lambda lst: lst.extend([1, 2]),
        lambda lst: lst.popleft(),
        lambda lst: lst.pop() if cls is C.dchainseq else lst.popleft(),
        lambda lst: lst.clear(),
        lambda lst: setattr(lst, "start", rng.choice(nodes() + [None])),
        lambda lst: setattr(lst, "end", rng.choice(nodes() + [None])),
        lambda lst: relink_node(rng.choice(nodes())) if nodes() else None,
        lambda lst: held.append(iter(lst)),
        lambda lst: held.pop(0) if held else None,
    ]
    for _ in range(400):
        try:
            rng.choice(steps)(rng.choice(lists))
        except (IndexError, ValueError):
            pass  # popped from an empty list, or met a loop
        for lst in lists:
            expected = walk(lst.start)
            if expected is None:
                with pytest.raises(ValueError):
                    len(lst)
            else:
                assert len(lst) == expected
    # Every loop runs through a node relinked by hand, one of those seen:
    # unlinking them all lets every node be freed.
    for node in seen:
        node.__setstate__((None, node.value) if cls is C.chainseq else (None, None, node.value))
