"""fennic._chainseq: module, node types, chainseq, dchainseq and their iterators."""

import collections
import ctypes
import gc
import subprocess
import sys
import textwrap
import tracemalloc
import types
import weakref

import pytest
from hypothesis import given, settings, strategies as st

import fennic
import fennic._chainseq as m
from fennic._chainseq import (
    chainseq,
    dchainseq,
    dlinkeditem,
    iterchainseq,
    iterdchainseq,
    linkeditem,
)

ALL_TYPES = [linkeditem, chainseq, iterchainseq, dlinkeditem, dchainseq, iterdchainseq]
LISTS = [chainseq, dchainseq]
NODE_OF = {chainseq: linkeditem, dchainseq: dlinkeditem}

Py_TPFLAGS_IMMUTABLETYPE = 1 << 8
Py_TPFLAGS_BASETYPE = 1 << 10
Py_TPFLAGS_HAVE_GC = 1 << 14


def state(obj):
    """The state tuple an object reduces to (either reduce form)."""
    r = obj.__reduce_cython__()
    return r[2] if len(r) == 3 else r[1][2]


def val(node):
    return state(node)[-1]


def next_of(node):
    return state(node)[0]


def prev_of(node):
    return state(node)[1]


def rest(it, limit=10):
    """What an iterator still yields (at most `limit` values)."""
    out = []
    for _ in range(limit):
        try:
            out.append(next(it))
        except StopIteration:
            break
    return out


def make(cls, values):
    ll = cls()
    for v in values:
        ll.append(v)
    return ll


def nodes(ll):
    """The nodes of a list's chain, from start."""
    out, node = [], ll.start
    while node is not None:
        out.append(node)
        node = next_of(node)
    return out


class Tracked:
    """A value whose release can be observed, optionally running a callback."""

    def __init__(self, on_del=None):
        self.on_del = on_del

    def __del__(self):
        if self.on_del is not None:
            self.on_del()


# ---------------------------------------------------------------------------
# Module and types
# ---------------------------------------------------------------------------


def test_module_attributes_in_order():
    names = [k for k in vars(m) if not k.startswith("__") or k.startswith("__pyx_")]
    short = [t.__name__ for t in ALL_TYPES]
    assert names == short + [f"__pyx_unpickle_{n}" for n in short]
    assert m.__doc__ is None
    assert fennic.chainseq is chainseq and fennic.dchainseq is dchainseq


@pytest.mark.parametrize(
    "tp, gc_flag, doc",
    [
        (linkeditem, False, None),
        (chainseq, True, "chainseq(iterable=())\n\nSingly linked list: append and extend at "
                         "the end, pop at the front."),
        (iterchainseq, True, "iterchainseq(chainseq ll)"),
        (dlinkeditem, False, None),
        (dchainseq, True, "dchainseq(iterable=())\n\nDoubly linked list: append, extend and "
                          "pop at both ends."),
        (iterdchainseq, True, "iterdchainseq(dlinkeditem node)"),
    ],
)
def test_type_flags_names_and_docs(tp, gc_flag, doc):
    assert f"{tp.__module__}.{tp.__qualname__}" == f"fennic._chainseq.{tp.__name__}"
    assert bool(tp.__flags__ & Py_TPFLAGS_HAVE_GC) is gc_flag
    assert tp.__flags__ & Py_TPFLAGS_IMMUTABLETYPE
    assert not tp.__flags__ & Py_TPFLAGS_BASETYPE
    assert tp.__doc__ == doc
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (tp,), {})
    with pytest.raises(TypeError):
        tp.x = 1
    with pytest.raises(TypeError):
        tp.__reduce__ = None
    with pytest.raises(TypeError):
        del tp.__setstate__


def test_sizes():
    assert linkeditem.__basicsize__ == sys.getsizeof(linkeditem()) == 32
    assert dlinkeditem.__basicsize__ == sys.getsizeof(dlinkeditem()) == 40
    # The lists keep their count and its generation beside the two ends.
    assert chainseq.__basicsize__ == dchainseq.__basicsize__ == 56


@pytest.mark.parametrize("cls", [chainseq, dchainseq])
def test_memory_of_released_nodes_is_kept_within_a_bound(cls):
    node_size = (linkeditem if cls is chainseq else dlinkeditem).__basicsize__
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        lst = cls(range(10_000))
        assert tracemalloc.get_traced_memory()[0] - before >= 8_000 * node_size
        del lst
        kept = tracemalloc.get_traced_memory()[0] - before
        # Nodes made next take the kept blocks back, whole and unlinked.
        again = cls(range(3_000))
        assert list(again) == list(range(3_000)) and again.end.next is None
        if cls is dchainseq:
            assert again.start.prev is None and again.end.prev.next is again.end
    finally:
        tracemalloc.stop()
    # At most 1,024 released nodes of a type are kept; the rest are freed.
    assert kept <= 1024 * node_size


@pytest.mark.parametrize("tp", [linkeditem, dlinkeditem])
@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {"x": 3}), ((5,), {})])
def test_node_construction_ignores_arguments(tp, args, kwargs):
    assert set(state(tp(*args, **kwargs))) == {None}


@pytest.mark.parametrize("cls", LISTS)
@pytest.mark.parametrize(
    "args, kwargs, expected",
    [((), {}, []), (([1, 2, 3],), {}, [1, 2, 3]), (("ab",), {}, ["a", "b"]),
     ((), {"iterable": range(3)}, [0, 1, 2]), ((dict.fromkeys((7, 8)),), {}, [7, 8])],
)
def test_lists_fill_from_an_iterable(cls, args, kwargs, expected):
    ll = cls(*args, **kwargs)
    assert list(ll) == expected and len(ll) == len(expected)
    assert (ll.start is None) is (not expected)
    # As deque's, __init__ again empties the list before filling it.
    ll.__init__([9])
    assert list(ll) == [9] and len(ll) == 1 and ll.start is ll.end


@pytest.mark.parametrize("cls", LISTS)
@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [((1, 2), {}, TypeError, "{}() takes at most 1 positional argument (2 given)"),
     ((), {"x": 1}, TypeError, "{}() got an unexpected keyword argument 'x'"),
     (([1],), {"iterable": [2]}, TypeError, "{}() got multiple values for keyword argument 'iterable'"),
     ((5,), {}, TypeError, "'int' object is not iterable")],
)
def test_list_construction_errors(cls, args, kwargs, error, message):
    with pytest.raises(error) as info:
        cls(*args, **kwargs)
    assert str(info.value) == message.format(cls.__name__)


@pytest.mark.parametrize("tp", [linkeditem, dlinkeditem])
def test_node_properties_are_read_only(tp):
    d = make(dchainseq if tp is dlinkeditem else chainseq, ["a", "b"])
    first, second = nodes(d)
    assert (first.value, first.next, second.value, second.next) == ("a", second, "b", None)
    if tp is dlinkeditem:
        assert first.prev is None and second.prev is first
    names = ("value", "next", "prev") if tp is dlinkeditem else ("value", "next")
    for name in names:
        with pytest.raises(AttributeError):
            setattr(first, name, 1)
        with pytest.raises(AttributeError):
            delattr(first, name)
    for name in ("val", "x") + (() if tp is dlinkeditem else ("prev",)):
        with pytest.raises(AttributeError):
            getattr(first, name)


@pytest.mark.parametrize("tp", [linkeditem, dlinkeditem, chainseq, dchainseq])
def test_identity_equality_hash_and_no_weak_references(tp):
    a, b = tp(), tp()
    assert a != b and a == a
    assert hash(a) == hash(a) and hash(a) != hash(b)
    with pytest.raises(TypeError):
        a[0]
    with pytest.raises(TypeError):
        weakref.ref(a)


@pytest.mark.parametrize("tp", [linkeditem, dlinkeditem])
def test_nodes_have_no_length(tp):
    assert bool(tp()) is True
    with pytest.raises(TypeError):
        len(tp())


@pytest.mark.parametrize("cls", LISTS)
def test_length_truth_and_repr(cls):
    ll = cls()
    assert (len(ll), bool(ll), repr(ll)) == (0, False, f"{cls.__name__}([])")
    ll.extend([1, "two", (3,)])
    assert (len(ll), bool(ll), repr(ll)) == (3, True, f"{cls.__name__}([1, 'two', (3,)])")
    ll.append(ll)
    assert repr(ll) == f"{cls.__name__}([1, 'two', (3,), [...]])"
    ll.popleft()
    ll.appendleft(0)
    assert len(ll) == 4
    ll.clear()
    assert (len(ll), bool(ll), ll.start, ll.end) == (0, False, None, None)


@pytest.mark.parametrize("cls", LISTS)
def test_length_after_links_written_by_hand(cls):
    a = cls(range(5))
    b = cls()
    b.start = nodes(a)[2]
    assert len(b) == 3  # counted once: `end` is still None
    b.end = a.end
    assert len(b) == 3
    b.append(9)
    assert len(b) == 4 and len(a) == 6 and list(a)[-1] == 9
    b.__setstate__((None, None))
    assert len(b) == 0 and not b
    a.end.__setstate__((a.start,) + state(a.end)[1:])  # a loop
    a.__setstate__((a.end, a.start))
    with pytest.raises(ValueError, match="loops"):
        len(a)
    with pytest.raises(ValueError, match="loops"):
        repr(a)
    a.end.__setstate__((None,) + state(a.end)[1:])
    assert len(a) == 5  # closing the loop dropped the node after the end


def test_direct_call_tables():
    capsule_type = type(chainseq.__dict__["__pyx_vtable__"])
    assert capsule_type.__name__ == "PyCapsule"
    assert type(dchainseq.__dict__["__pyx_vtable__"]) is capsule_type
    for tp in (linkeditem, dlinkeditem, iterchainseq, iterdchainseq):
        assert "__pyx_vtable__" not in tp.__dict__


def _table(tp, n):
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return (ctypes.c_void_p * n).from_address(get(tp.__dict__["__pyx_vtable__"], None))


def test_direct_call_entries_behave_as_the_methods():
    table = _table(chainseq, 3)
    obj_val_flag = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int)
    append, extend = obj_val_flag(table[0]), obj_val_flag(table[1])
    pop = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int)(table[2])
    ll = chainseq()
    assert append(ll, 1, 0) is None
    assert extend(ll, [2, 3], 7) is None
    first = pop(ll, 1)
    assert type(first) is linkeditem and val(first) == 1
    assert list(ll) == [2, 3]
    with pytest.raises(TypeError, match="^chainseq is empty$"):
        pop(chainseq(), 1)

    dappend = obj_val_flag(_table(dchainseq, 1)[0])
    d = dchainseq()
    dappend(d, "a", 1)
    dappend(d, "b", 1)
    assert list(d) == ["a", "b"] and prev_of(d.end) is d.start


def test_reimport_gives_the_same_module():
    del sys.modules["fennic._chainseq"]
    import importlib

    again = importlib.import_module("fennic._chainseq")
    sys.modules["fennic._chainseq"] = m
    assert again is m and again.chainseq is chainseq


def test_execution_of_another_module_object_is_refused():
    lib = ctypes.PyDLL(m.__file__)
    lib.PyInit__chainseq.restype = ctypes.c_void_p
    module_def = lib.PyInit__chainseq()
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
    exec_def.restype = ctypes.c_int
    assert exec_def(m, module_def) == 0
    with pytest.raises(RuntimeError) as info:
        exec_def(types.ModuleType("other"), module_def)
    assert str(info.value) == (
        "Module '_chainseq' has already been imported. Re-initialisation is not supported."
    )


def run_python(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=300
    )


def test_second_interpreter_is_refused():
    # The interpreters module is private and changed between versions: 3.12's
    # raises RunFailedError, 3.13's returns a description of the exception, and
    # its default configuration refuses every single-phase module before
    # ours can speak.
    result = run_python(
        """
        import sys
        import fennic._chainseq
        if sys.version_info >= (3, 13):
            import _interpreters as interpreters
            interp = interpreters.create("legacy")  # shares the GIL, as 3.12's did
            exc = interpreters.run_string(interp, "import fennic._chainseq")
            print(f"<class '{exc.type.__name__}'>: {exc.msg}")
        else:
            import _xxsubinterpreters as interpreters
            interp = interpreters.create(isolated=False)
            try:
                interpreters.run_string(interp, "import fennic._chainseq")
            except interpreters.RunFailedError as e:
                print(e)
        """
    )
    assert result.stdout.strip() == (
        "<class 'ImportError'>: Interpreter change detected - this module can only be "
        "loaded into one interpreter per process."
    ), result.stderr


# ---------------------------------------------------------------------------
# Methods and the shared argument rules
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "tp, name, doc",
    [
        (chainseq, "append", "chainseq.append(self, val)"),
        (chainseq, "extend", "chainseq.extend(self, vals)"),
        (chainseq, "pop", "chainseq.pop(self)\n\nRemoves the first node and returns that node."),
        (dchainseq, "append", "dchainseq.append(self, val)"),
        (iterchainseq, "__next__", None),
        (iterdchainseq, "__next__", None),
        (linkeditem, "__reduce_cython__", "linkeditem.__reduce_cython__(self)"),
        (iterdchainseq, "__setstate_cython__", "iterdchainseq.__setstate_cython__(self, __pyx_state)"),
        (dchainseq, "__reduce__", "dchainseq.__reduce_cython__(self)"),
        (chainseq, "__setstate__", "chainseq.__setstate_cython__(self, __pyx_state)"),
    ],
)
def test_method_metadata(tp, name, doc):
    method = tp.__dict__[name]
    assert method.__qualname__ == f"{tp.__name__}.{method.__name__}"
    assert method.__doc__ == doc
    bound = getattr(tp.__new__(tp), name)
    assert bound.__self__ is not None and bound.__doc__ == doc


@pytest.mark.parametrize("cls", LISTS)
def test_deque_methods_at_both_ends(cls):
    ll = cls([1, 2])
    ll.appendleft(0)
    ll.extend([3, 4])
    assert list(ll) == [0, 1, 2, 3, 4]
    assert ll.popleft() == 0 and ll.start.value == 1
    if cls is dchainseq:
        assert ll.pop() == 4 and ll.end.value == 3 and ll.end.next is None
        assert list(reversed(ll)) == [3, 2, 1]
        assert ll.start.prev is None and ll.end.prev.next is ll.end
    assert list(ll.copy()) == [ll.popleft() for _ in range(len(ll))]
    for method in ("popleft", "pop") if cls is dchainseq else ("popleft",):
        with pytest.raises(IndexError) as info:
            getattr(ll, method)()
        assert str(info.value) == f"pop from an empty {cls.__name__}"
    ll.appendleft("a")
    assert ll.start is ll.end and list(ll) == ["a"]
    if cls is dchainseq:
        assert ll.pop() == "a" and ll.start is None and ll.end is None


@pytest.mark.parametrize("cls", LISTS)
@pytest.mark.parametrize("shape", ["own links", "one node", "links by hand"])
def test_popleft_of_a_node_held_elsewhere(cls, shape):
    values = [Tracked() for _ in range(1 if shape == "one node" else 3)]
    refs = [weakref.ref(v) for v in values]
    ll = cls(values)
    if shape == "links by hand":
        ll.start = ll.start  # the count becomes unknown
    held, it = ll.start, iter(ll)
    assert ll.popleft() is values[0]
    assert held.value is values[0] and held.next is None and list(it) == [values[0]]
    if cls is dchainseq:
        assert held.prev is None and (ll.start is None or ll.start.prev is None)
    assert list(ll) == values[1:] and len(ll) == len(values) - 1
    while ll:
        ll.popleft()  # nodes only the list held: their values pass to the caller
    del values
    assert [r() is None for r in refs] == [False] + [True] * (len(refs) - 1)
    del held
    assert refs[0]() is None


def test_popped_dchainseq_nodes_are_freed_with_their_values():
    values = [Tracked() for _ in range(4)]
    refs = [weakref.ref(v) for v in values]
    d = dchainseq(values)
    del values
    d.pop(), d.popleft()
    assert [r() is None for r in refs] == [True, False, False, True]
    assert d.start.prev is None and d.end.next is None


def test_generic_aliases():
    for tp in LISTS:
        alias = tp[int]
        assert isinstance(alias, types.GenericAlias) and alias.__origin__ is tp


def test_unbound_methods_check_their_instance():
    ll = chainseq()
    chainseq.append(ll, 1)
    assert list(ll) == [1]
    with pytest.raises(TypeError, match="doesn't apply to a 'fennic._chainseq.dchainseq'"):
        chainseq.append(dchainseq(), 1)
    with pytest.raises(TypeError, match="needs an argument"):
        chainseq.pop()


def test_methods_and_functions_pickle_by_reference():
    import pickle

    for obj in (m.__pyx_unpickle_chainseq, chainseq.append, iterdchainseq.__next__):
        assert pickle.loads(pickle.dumps(obj)) is obj


ARGUMENT_ERRORS = [
    (lambda: chainseq().append(), "append() takes exactly 1 positional argument (0 given)"),
    (lambda: chainseq().append(1, 2), "append() takes exactly 1 positional argument (2 given)"),
    (lambda: dchainseq().append(), "append() takes exactly 1 positional argument (0 given)"),
    (lambda: chainseq().pop(1), "pop() takes exactly 0 positional arguments (1 given)"),
    (lambda: chainseq().extend(vals=[], x=1), "extend() got an unexpected keyword argument 'x'"),
    (lambda: chainseq().append(1, val=2), "append() got multiple values for keyword argument 'val'"),
    (lambda: chainseq().pop(x=1), "pop() got an unexpected keyword argument 'x'"),
    (lambda: iter(chainseq()).__next__(1), "__next__() takes exactly 0 positional arguments (1 given)"),
    (lambda: linkeditem().__reduce__(1), "__reduce_cython__() takes exactly 0 positional arguments (1 given)"),
    (lambda: linkeditem().__setstate__(), "__setstate_cython__() takes exactly 1 positional argument (0 given)"),
    (lambda: linkeditem().__setstate_cython__(state=()), "__setstate_cython__() got an unexpected keyword argument 'state'"),
    (lambda: m.__pyx_unpickle_chainseq(chainseq, 1), "__pyx_unpickle_chainseq() takes exactly 3 positional arguments (2 given)"),
    (lambda: m.__pyx_unpickle_dlinkeditem(dlinkeditem, __pyx_state=None), "__pyx_unpickle_dlinkeditem() takes exactly 3 positional arguments (2 given)"),
    (lambda: m.__pyx_unpickle_linkeditem(linkeditem, 1, None, __pyx_type=1), "__pyx_unpickle_linkeditem() got multiple values for keyword argument '__pyx_type'"),
    (lambda: iterchainseq(), "__init__() takes exactly 1 positional argument (0 given)"),
    (lambda: iterchainseq(None, None), "__init__() takes exactly 1 positional argument (2 given)"),
    (lambda: iterchainseq(ll=None, x=1), "__init__() got an unexpected keyword argument 'x'"),
    (lambda: iterchainseq(None, ll=None), "__init__() got multiple values for keyword argument 'll'"),
    (lambda: iterdchainseq(**{1: 2}), "__init__() keywords must be strings"),
    (lambda: iterchainseq(5), "Argument 'll' has incorrect type (expected fennic._chainseq.chainseq, got int)"),
    (lambda: iterchainseq(dchainseq()), "Argument 'll' has incorrect type (expected fennic._chainseq.chainseq, got fennic._chainseq.dchainseq)"),
    (lambda: iterdchainseq(5), "Argument 'node' has incorrect type (expected fennic._chainseq.dlinkeditem, got int)"),
    (lambda: iterdchainseq(node=linkeditem()), "Argument 'node' has incorrect type (expected fennic._chainseq.dlinkeditem, got fennic._chainseq.linkeditem)"),
]


@pytest.mark.parametrize("call, message", ARGUMENT_ERRORS)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_arguments_by_keyword():
    ll = chainseq()
    ll.append(val=1)
    ll.extend(vals=[2])
    assert list(ll) == [1, 2]
    assert rest(iterchainseq(ll=ll)) == [1, 2]
    d = make(dchainseq, "ab")
    assert rest(iterdchainseq(node=d.start)) == ["a", "b"]
    assert type(m.__pyx_unpickle_chainseq(__pyx_state=None, __pyx_checksum=0x0576305, __pyx_type=chainseq)) is chainseq


# ---------------------------------------------------------------------------
# chainseq
# ---------------------------------------------------------------------------


def test_append_links_start_to_end():
    ll = chainseq()
    assert ll.start is None and ll.end is None and list(ll) == []
    ll.append(1)
    assert ll.start is ll.end and state(ll.start) == (None, 1)
    ll.append(2)
    ll.append(3)
    assert list(ll) == [1, 2, 3] and ll.start is not ll.end
    assert [val(n) for n in nodes(ll)] == [1, 2, 3] and nodes(ll)[-1] is ll.end


def test_pop_returns_nodes_from_the_front():
    ll = make(chainseq, [1, 2, 3])
    first, second = ll.start, nodes(ll)[1]
    popped = ll.pop()
    assert popped is first and type(popped) is linkeditem
    # A popped node is detached: kept in a queue, it must not keep the rest.
    assert popped.next is None and popped.value == 1 and ll.start is second
    assert list(ll) == [2, 3]
    assert [val(ll.pop()) for _ in range(2)] == [2, 3]
    assert ll.start is None and ll.end is None
    with pytest.raises(TypeError, match="^chainseq is empty$"):
        ll.pop()
    ll.append(4)
    assert list(ll) == [4] and ll.start is ll.end


@pytest.mark.parametrize(
    "vals, expected",
    [
        ([1, 2, 3], [1, 2, 3]),
        ((1, 2), [1, 2]),
        ("ab", ["a", "b"]),
        ((), []),
        (range(3), [0, 1, 2]),
        ((x * 2 for x in range(3)), [0, 2, 4]),
        ({"k": 1, "j": 2}, ["k", "j"]),
        (type("L", (list,), {})([7, 8]), [7, 8]),
        (make(dchainseq, [5, 6]), [5, 6]),
    ],
)
def test_extend_then_append(vals, expected):
    ll = make(chainseq, [0])
    ll.extend(vals)
    ll.append("end")
    assert list(ll) == [0, *expected, "end"]


def test_extend_with_a_non_iterable_changes_nothing():
    ll = make(chainseq, [1])
    with pytest.raises(TypeError):
        ll.extend(5)
    assert list(ll) == [1] and ll.start is ll.end


def test_extend_keeps_what_came_before_an_error():
    def gen():
        yield 1
        yield 2
        raise ValueError("boom")

    ll = chainseq()
    with pytest.raises(ValueError, match="boom"):
        ll.extend(gen())
    assert list(ll) == [1, 2]
    assert val(ll.end) == 2


def test_extend_with_itself_or_a_list_sharing_its_chain_terminates():
    ll = make(chainseq, [1, 2])
    ll.extend(ll)
    assert list(ll) == [1, 2, 1, 2]
    other = chainseq()
    other.start, other.end = ll.start, ll.end
    ll.extend(other)
    assert list(ll) == [1, 2, 1, 2] * 2


EXTEND_FROM_A_VIEW = """
import resource
from fennic._chainseq import chainseq
# Walking the chain while appending to it never ends: cap the address space so
# that such a walk stops with MemoryError instead of filling the machine.
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
ll = chainseq(); ll.extend([1, 2])
class View:
    def __iter__(self):
        return iter(ll)
try:
    ll.extend(View())
except MemoryError:
    print("unbounded")
else:
    print(list(ll))
"""


@pytest.mark.no_asan(reason="the sanitizers reserve more address space than the cap allows")
def test_extend_with_an_object_iterating_as_the_list_terminates():
    result = subprocess.run([sys.executable, "-c", EXTEND_FROM_A_VIEW],
                            capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout) == (0, "[1, 2, 1, 2]\n"), result.stderr[-2000:]


@pytest.mark.parametrize("mutate, expected", [("clear", [0, 1]), ("append", [0, 1, 2, 3, 9])])
def test_extend_rereads_a_list_changed_while_appending(mutate, expected):
    # The first append releases a node left hanging after `end`, whose value's
    # finalizer changes the list being walked.
    src = [1, 2, 3]
    action = src.clear if mutate == "clear" else lambda: src.append(9)
    hanging = linkeditem()
    hanging.__setstate__((None, Tracked(action)))
    end = linkeditem()
    end.__setstate__((hanging, 0))
    del hanging
    ll = chainseq()
    ll.start = ll.end = end
    ll.extend(src)
    assert list(ll) == expected


@pytest.mark.parametrize("cls", LISTS)
def test_end_setters_check_types(cls):
    ll = make(cls, [1, 2])
    start, end = ll.start, ll.end
    wrong_node = linkeditem() if cls is dchainseq else dlinkeditem()
    refused = [(5, "int"), (wrong_node, type(wrong_node).__name__), (cls(), cls.__name__)]
    for bad, bad_name in refused:
        if bad_name != "int":
            bad_name = f"fennic._chainseq.{bad_name}"
        for name in ("start", "end"):
            with pytest.raises(TypeError) as info:
                setattr(ll, name, bad)
            expected = f"Cannot convert {bad_name} to fennic._chainseq.{NODE_OF[cls].__name__}"
            assert str(info.value) == expected
    assert ll.start is start and ll.end is end
    del ll.end
    assert ll.end is None and ll.start is start
    ll.start = None
    assert list(ll) == []
    ll.append(3)
    assert ll.start is ll.end and list(ll) == [3]


@pytest.mark.parametrize("cls", LISTS)
def test_getset_docs(cls):
    node = NODE_OF[cls].__name__
    assert cls.start.__doc__ == f"start: fennic._chainseq.{node}"
    assert cls.end.__doc__ == f"end: fennic._chainseq.{node}"


@pytest.mark.parametrize("cls", LISTS)
def test_append_with_start_but_no_end_keeps_the_chain(cls):
    ll = make(cls, [1, 2, 3])
    old_last = ll.end
    del ll.end
    ll.append(4)
    assert list(ll) == [1, 2, 3, 4]
    assert next_of(old_last) is ll.end and val(ll.end) == 4
    if cls is dchainseq:
        assert prev_of(ll.end) is old_last
    if cls is chainseq:
        del ll.end
        ll.extend([5, 6])
        assert list(ll) == [1, 2, 3, 4, 5, 6]


@pytest.mark.parametrize("cls", LISTS)
@pytest.mark.parametrize("loop_to", [0, 2])
def test_append_refuses_a_looped_chain_without_end(cls, loop_to):
    ll = make(cls, range(4))
    chain = nodes(ll)
    last = chain[-1]
    last.__setstate__((chain[loop_to],) + state(last)[1:])
    del ll.end
    with pytest.raises(ValueError, match="loops"):
        ll.append(9)
    assert ll.end is None and next_of(last) is chain[loop_to]
    last.__setstate__((None,) + state(last)[1:])  # let the nodes go


@pytest.mark.parametrize("cls", LISTS)
def test_releasing_a_list_keeps_a_shared_chain(cls):
    a = make(cls, [1, 2, 3])
    b = cls()
    b.start, b.end = nodes(a)[1], a.end
    del a
    assert list(b) == [2, 3] and len(b) == 2
    b.append(4)
    assert list(b) == [2, 3, 4]
    if cls is dchainseq:
        # The first node was held by the released list alone.
        assert b.start.prev is None and b.end.prev.value == 3


@pytest.mark.parametrize("cls", LISTS)
@pytest.mark.parametrize("empty", ["del", "setters", "setstate", "clear", "collector clear"])
def test_dropped_chains_release_their_values(cls, empty):
    values = [Tracked() for _ in range(5)]
    refs = [weakref.ref(v) for v in values]
    ll = cls(values)
    del values
    if empty == "del":
        del ll
    elif empty == "setters":
        ll.start = ll.end = None
    elif empty == "setstate":
        ll.__setstate__((None, None))
    elif empty == "clear":
        ll.clear()
    else:
        assert _tp_clear(cls)(ll) == 0
    assert [r() for r in refs] == [None] * 5


@pytest.mark.parametrize("cls", LISTS)
def test_copy_makes_new_nodes(cls):
    import copy

    a = cls([1, [2]])
    for b in (copy.copy(a), a.copy()):
        assert type(b) is cls and list(b) == [1, [2]] and len(b) == 2
        assert b.start is not a.start and b.start.value is a.start.value
        del b
        assert list(a) == [1, [2]]
    a.append(3)
    assert list(a) == [1, [2], 3]


# ---------------------------------------------------------------------------
# Iterators
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("cls", LISTS)
def test_iterator_protocol(cls):
    ll = make(cls, [1, 2, 3])
    it = iter(ll)
    assert type(it) is (iterchainseq if cls is chainseq else iterdchainseq)
    assert iter(it) is it
    assert it.__next__() == 1 and next(it) == 2
    ll.append(4)  # appended before the iterator passed the last node
    assert list(ll) == [1, 2, 3, 4]
    assert [next(it), next(it)] == [3, 4]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
        with pytest.raises(StopIteration):
            it.__next__()
    assert [x for x in ll] == [1, 2, 3, 4]


@pytest.mark.parametrize("it_type", [iterchainseq, iterdchainseq])
def test_iterator_without_init_or_from_none_is_exhausted(it_type):
    assert rest(it_type(None)) == []
    with pytest.raises(StopIteration):
        next(it_type.__new__(it_type))


def test_iterchainseq_init_repositions():
    a, b = make(chainseq, "ab"), make(chainseq, "xyz")
    it = iterchainseq(a)
    assert next(it) == "a"
    it.__init__(b)
    assert rest(it) == ["x", "y", "z"]
    it.__init__(None)
    with pytest.raises(StopIteration):
        next(it)


def test_iterdchainseq_starts_at_any_node():
    d = make(dchainseq, [1, 2, 3])
    assert rest(iterdchainseq(d.start)) == [1, 2, 3]
    middle = nodes(d)[1]
    it = iterdchainseq(middle)
    assert [next(it), next(it)] == [2, 3]


def test_popping_passed_nodes_does_not_disturb_iteration():
    ll = make(chainseq, range(5))
    it = iter(ll)
    assert [next(it), next(it)] == [0, 1]
    ll.pop(), ll.pop()
    assert rest(it) == [2, 3, 4]


@pytest.mark.parametrize("cls", LISTS)
def test_iterator_outliving_its_list_keeps_the_rest(cls):
    ll = make(cls, [1, 2, 3])
    it = iter(ll)
    del ll
    assert rest(it) == [1, 2, 3]


@pytest.mark.parametrize("cls", LISTS)
def test_iterators_are_iterable(cls):
    import itertools

    it = iter(cls(range(6)))
    assert list(itertools.islice(it, 2)) == [0, 1]
    assert list(zip(it, it)) == [(2, 3), (4, 5)]
    it = iter(cls("abc"))
    next(it)
    assert list(it) == ["b", "c"]

    def gen():
        yield from iter(cls([1, 2]))

    assert list(gen()) == [1, 2]


def test_reversed_iterator_reads_back_links():
    d = dchainseq([1, 2, 3])
    it = reversed(d)
    assert iter(it) is it and next(it) == 3
    d.appendleft(0)
    assert list(it) == [2, 1, 0]
    assert list(reversed(dchainseq())) == []
    with pytest.raises(TypeError):
        type(it)()


def test_dchainseq_links_both_ways():
    d = make(dchainseq, [1, 2, 3])
    first, middle, last = nodes(d)
    assert state(middle) == (last, first, 2)
    assert prev_of(first) is None and next_of(last) is None and last is d.end


def test_node_kept_after_list_release_keeps_what_follows():
    d = make(dchainseq, [1, 2, 3])
    middle, last = nodes(d)[1:]
    del d
    # The first node was held by the list alone, and went with it.
    assert state(middle) == (last, None, 2) and last.prev is middle


def test_finalizer_rewiring_the_chain_during_teardown():
    ll = make(chainseq, range(4))
    second, third, fourth = nodes(ll)[1:]
    tail = linkeditem()
    tail.__setstate__((None, "tail"))
    # The walk frees the second node; its value's finalizer relinks the third,
    # which the walk reaches next.
    relink = Tracked(lambda: third.__setstate__((tail, "relinked")))
    second.__setstate__((third, relink))
    del second, relink
    del ll
    # The walk stops at the third node, which the test holds.
    assert state(third) == (tail, "relinked")
    assert state(tail) == (None, "tail") and state(fourth) == (None, 3)


@pytest.mark.parametrize("cls", LISTS)
def test_finalizers_during_a_release_never_reach_a_freed_node(cls):
    # The first node's value looks at the node after it while the list's
    # release frees the first node: the back link to the dying node must
    # already be gone, and the rest of the chain, held by the test, intact.
    seen = []
    ll = cls([None, "b", "c"])
    second = nodes(ll)[1]
    if cls is dchainseq:
        look = Tracked(lambda: seen.append((second.prev, second.next.value)))
    else:
        look = Tracked(lambda: seen.append((None, second.next.value)))
    ll.start.__setstate__(state(ll.start)[:-1] + (look,))
    del look
    del ll
    assert seen == [(None, "c")]
    assert [second.value, second.next.value] == ["b", "c"]


@pytest.mark.parametrize("cls", LISTS)
def test_relinking_a_shared_chain_is_seen_by_both_lists(cls):
    a = cls(range(4))
    b = cls()
    b.start, b.end = nodes(a)[1], a.end
    assert len(a) == 4 and len(b) == 3
    b.popleft()  # detaches a's second node from the rest of a's chain
    assert list(a) == [0, 1] and len(a) == 2
    assert list(b) == [2, 3] and len(b) == 2
    a.append(9)  # a's end is still the node b ends with
    assert list(a) == [0, 1] and len(a) == 2
    assert list(b) == [2, 3, 9] and len(b) == 3


@pytest.mark.parametrize("cls", LISTS)
def test_extend_with_its_own_iterators(cls):
    ll = cls([1, 2])
    ll.extend(ll)
    ll.extend(iter(ll))
    assert list(ll) == [1, 2] * 4
    if cls is dchainseq:
        ll.extend(reversed(ll))
        assert list(ll) == [1, 2] * 4 + [2, 1] * 4


@pytest.mark.parametrize("cls", LISTS)
def test_new_operations_leak_nothing(cls, assert_no_leak):
    value = object()
    ll = cls([value] * 3)

    def churn():
        ll.append(value)
        ll.appendleft(value)
        ll.popleft()
        if cls is dchainseq:
            ll.pop()
            list(reversed(ll))
        else:
            ll.popleft()
        repr(ll), len(ll), ll.copy(), ll.__reduce__()

    assert_no_leak(churn, value, n=300)
    long = cls([value] * 150)
    assert_no_leak(lambda: (long.__reduce__(), iter(long).__reduce__()), value, n=200)
    assert_no_leak(lambda: cls().popleft(), raises=IndexError, n=300)


def test_finalizer_cutting_the_chain_during_iteration():
    ll = make(chainseq, [None, "b", "c", "d"])
    first, second = nodes(ll)[:2]
    first.__setstate__((second, Tracked(lambda s=second: s.__setstate__((None, "b")))))
    del first, second
    it = iter(ll)
    assert type(next(it)) is Tracked
    ll.pop()  # frees the first node: its value's finalizer cuts the second
    assert rest(it) == ["b"]
    assert list(ll) == ["b"]


# ---------------------------------------------------------------------------
# Cyclic garbage collection
# ---------------------------------------------------------------------------


def _tp_clear(tp):
    """The collector's clear slot of a type, read from the type object."""
    words = (ctypes.c_void_p * 25).from_address(id(tp))
    assert words[4] == tp.__basicsize__ and words[21] == tp.__flags__  # layout check
    return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(words[24])


@pytest.mark.parametrize("cls", LISTS)
def test_collector_clear_keeps_nodes_held_elsewhere(cls):
    ll = make(cls, [1, 2, 3])
    chain = nodes(ll)
    assert _tp_clear(cls)(ll) == 0
    assert ll.start is None and ll.end is None and len(ll) == 0
    assert [n.next for n in chain] == chain[1:] + [None]
    assert [val(n) for n in chain] == [1, 2, 3]


def test_collector_frees_the_nodes_of_an_unreachable_dchainseq():
    values = [Tracked() for _ in range(3)]
    refs = [weakref.ref(v) for v in values]
    d = make(dchainseq, values)
    cycle = [d]
    cycle.append(cycle)
    del d, cycle, values
    gc.collect()
    assert [r() for r in refs] == [None] * 3


def test_iterator_clear_and_traverse():
    ll = make(chainseq, [1, 2])
    it = iter(ll)
    assert ll.start in gc.get_referents(it)
    assert gc.get_referents(ll) == [ll.start, ll.end]
    assert _tp_clear(iterchainseq)(it) == 0
    with pytest.raises(StopIteration):
        next(it)


# ---------------------------------------------------------------------------
# Release of long chains (in a child process: an overflow would end it)
# ---------------------------------------------------------------------------

RELEASE_ROUTES = {
    "chainseq teardown": """
        ll = chainseq(); ll.extend(range(N)); ll.append(sentinel)
        del ll
    """,
    "dchainseq teardown": """
        d = dchainseq()
        for i in range(N): d.append(i)
        d.append(sentinel)
        del d
    """,
    "node held alone": """
        ll = chainseq(); ll.extend(range(N)); ll.append(sentinel)
        n = ll.start; ll.start = ll.end = None; del ll
        del n
    """,
    "iterator held alone": """
        ll = chainseq(); ll.extend(range(N)); ll.append(sentinel)
        it = iter(ll); ll.start = ll.end = None; del ll
        del it
    """,
    "chain built by set-state": """
        head = linkeditem(); head.__setstate__((None, sentinel))
        for i in range(N):
            n = linkeditem(); n.__setstate__((head, i)); head = n
        del n
        del head
    """,
    "dlinkeditem chain built by set-state": """
        head = dlinkeditem(); head.__setstate__((None, None, sentinel))
        for i in range(N):
            n = dlinkeditem(); n.__setstate__((head, None, i)); head = n
        del n
        del head
    """,
    "list restored by set-state": """
        head = linkeditem(); head.__setstate__((None, sentinel)); last = head
        for i in range(N):
            n = linkeditem(); n.__setstate__((head, i)); head = n
        ll = chainseq(); ll.__setstate__((last, head))
        del n, head, last
        del ll
    """,
    "nodes nested as values": """
        v = sentinel
        for i in range(N):
            n = linkeditem(); n.__setstate__((None, v)); v = n
        del n
        del v
    """,
    "loop closed by set-state, then broken": """
        ll = chainseq(); ll.append(sentinel); ll.extend(range(N))
        first, last = ll.start, ll.end
        ll.start = ll.end = None; del ll
        last.__setstate__((first, -1))
        del first
        last.__setstate__((None, -1))
        del last
    """,
    "list over a loop": """
        ll = chainseq(); ll.append(sentinel); ll.extend(range(N))
        ll.end.__setstate__((ll.start, -1))
        del ll
    """,
    "dchainseq emptied by its setters": """
        d = dchainseq([sentinel]); d.extend(range(N))
        d.start = d.end = None
    """,
    "dchainseq node held alone": """
        d = dchainseq(range(N)); d.append(sentinel)
        n = d.start; del d
        del n
    """,
    "dlinkeditem chain with owning prev links": """
        head = dlinkeditem(); head.__setstate__((None, None, sentinel))
        for i in range(N):
            n = dlinkeditem(); n.__setstate__((None, head, i)); head = n
        del n
        del head
    """,
    "reverse iterator held alone": """
        d = dchainseq([sentinel]); d.extend(range(N))
        it = reversed(d); next(it); del d
        del it
    """,
}


@pytest.mark.parametrize("route", RELEASE_ROUTES)
def test_releasing_a_million_nodes_keeps_the_stack_flat(route):
    code = (
        "import sys, weakref\n"
        "from fennic._chainseq import *\n"
        "class S: pass\n"
        "N = 10**6\n"
        "sentinel = S(); alive = weakref.ref(sentinel)\n"
        + textwrap.dedent(RELEASE_ROUTES[route])
        + "del sentinel\n"
        "print('released' if alive() is None else 'alive')\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "released"


# ---------------------------------------------------------------------------
# Differential test against collections.deque
# ---------------------------------------------------------------------------

OPERATIONS = st.lists(
    st.one_of(
        st.tuples(st.just("append"), st.integers()),
        st.tuples(st.just("extend"), st.lists(st.integers(), max_size=5)),
        st.tuples(st.just("extend_gen"), st.lists(st.integers(), max_size=5)),
        st.tuples(st.just("pop"), st.none()),
        st.tuples(st.just("iterate"), st.none()),
    ),
    max_size=60,
)


@settings(max_examples=200, deadline=None)
@given(OPERATIONS)
def test_behaves_like_a_deque(operations):
    ll, ref = chainseq(), collections.deque()
    for op, arg in operations:
        if op == "append":
            ll.append(arg)
            ref.append(arg)
        elif op == "extend":
            ll.extend(arg)
            ref.extend(arg)
        elif op == "extend_gen":
            ll.extend(x for x in arg)
            ref.extend(arg)
        elif op == "pop":
            if ref:
                assert val(ll.pop()) == ref.popleft()
            else:
                with pytest.raises(TypeError, match="chainseq is empty"):
                    ll.pop()
        else:
            assert list(ll) == list(ref)
        if ref:
            assert val(ll.start) == ref[0] and val(ll.end) == ref[-1]
            assert next_of(ll.end) is None
        else:
            assert ll.start is None and ll.end is None
    assert list(ll) == list(ref)
