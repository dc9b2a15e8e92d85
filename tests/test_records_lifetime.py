"""Release of records: deallocation, cyclic GC support, deep release of long chains."""

import ctypes
import gc
import sys
import tracemalloc
import weakref

import pytest

from fennic import slotbase
from test_records_construct import Value, fields_of, record_class, styled
from typeslots import slot

def chain_class(name="Link", **options):
    return record_class(fields=("nxt", "payload"), defaults={"nxt": None, "payload": None},
                        name=name, **options)


def build_chain(classes, length):
    head = None
    for i in range(length):
        head = classes[i % len(classes)](head)
    return head


def chain_length(rec):
    n = 0
    while rec is not None:
        n, rec = n + 1, rec.nxt
    return n


def live_records(*classes):
    """Records of these classes still alive: each holds one reference to its class."""
    return sum(sys.getrefcount(cls) for cls in classes)


def call_tp_clear(obj):
    """Calls the class's tp_clear slot directly, as the collector does."""
    clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(slot(type(obj), "tp_clear"))
    return clear(obj)


# --- cyclic garbage collection --------------------------------------------------------------


@pytest.mark.parametrize("with_gc", [False, True])
def test_cycles_are_collected_only_with_gc(with_gc):
    Node = chain_class(gc=with_gc, use_weakref=True)
    a = Node()
    a.nxt = Node(a)
    probe = weakref.ref(a)
    del a
    gc.collect()
    assert (probe() is None) is with_gc
    if not with_gc:
        probe().nxt = None  # break the cycle by hand
        assert probe() is None


def test_clear_empties_fields_and_dict():
    Node = chain_class(gc=True, use_dict=True)
    v = Value()
    r = Node(Node(), v, extra=v)
    before = sys.getrefcount(v)
    assert call_tp_clear(r) == 0
    assert sys.getrefcount(v) == before - 2
    for name in ("nxt", "payload", "extra"):
        with pytest.raises(AttributeError):
            getattr(r, name)
    call_tp_clear(r)  # clearing an empty record is fine
    del r


def test_traverse_visits_fields_then_dict_then_class():
    Node = chain_class(gc=True, use_dict=True, use_weakref=True)
    a, b = Value(), Value()
    r = Node(a, b, extra=1)
    referents = gc.get_referents(r)
    assert referents[:2] == [a, b] and referents[2] == {"extra": 1} and referents[3] is Node
    assert len(referents) == 4
    del r.nxt
    assert gc.get_referents(r)[0] is b


def test_class_referring_to_its_own_record_is_collected():
    Node = chain_class(gc=True)
    Node.instance = Node()  # class -> record -> class
    probe = weakref.ref(Node)
    del Node
    gc.collect()
    assert probe() is None


# --- deallocation ---------------------------------------------------------------------------


LIFETIME_OPTIONS = [
    {},
    {"gc": True},
    {"deep_dealloc": True},
    {"use_dict": True, "use_weakref": True},
    {"gc": True, "use_dict": True, "use_weakref": True},
    {"deep_dealloc": True, "use_dict": True, "use_weakref": True},
]


@pytest.mark.parametrize("options", LIFETIME_OPTIONS)
def test_creating_and_destroying_keeps_class_refcount(options):
    Node = chain_class(**options)
    v = Value()
    before, v_before = sys.getrefcount(Node), sys.getrefcount(v)
    for _ in range(1000):
        r = Node(Node(v), v)
        if options.get("use_dict"):
            r.extra = v
    del r
    gc.collect()
    assert (sys.getrefcount(Node), sys.getrefcount(v)) == (before, v_before)


@pytest.mark.parametrize("nested", [False, True])
@pytest.mark.parametrize("options", LIFETIME_OPTIONS)
def test_weakref_callbacks_run_before_fields_are_released(options, nested):
    Node = chain_class(**{**options, "use_weakref": True})
    events = []

    class Payload:
        def __del__(self):
            events.append("field released")

    r = Node(None, Payload())
    probe = weakref.ref(r, lambda ref: events.append(("callback", ref() is None)))
    if nested:  # released while its holder is released
        r = Node(Node(r))
    del r
    assert events == [("callback", True), "field released"]
    assert probe() is None


@pytest.mark.parametrize("options", LIFETIME_OPTIONS)
def test_record_with_emptied_fields_deallocates(options):
    Node = chain_class(**options)
    before = sys.getrefcount(Node)
    r = Node(Node(), Value())
    del r.nxt, r.payload
    del r
    gc.collect()
    assert sys.getrefcount(Node) == before


@pytest.mark.parametrize("options", [{}, {"gc": True}])
def test_finalizer_can_resurrect(options):
    saved = []

    def finalizer(self):
        if not saved:
            saved.append(self)

    Node = chain_class(ns={"__del__": finalizer}, **options)
    baseline = sys.getrefcount(Node)
    v = Value()
    Node(None, v)
    assert saved[0].payload is v  # resurrected with its fields
    saved.append("done")
    del saved[0]
    gc.collect()
    assert sys.getrefcount(Node) == baseline


# --- long chains and finalizers ----------------------------------------------------------
# Chains of a million links, of every kind of class, are released in child
# processes by test_release.py; what follows stays shallow enough to run here.


def test_wide_tree_is_released():
    Node = record_class(fields=("left", "right"))
    baseline = live_records(Node)
    level = [Node(None, None) for _ in range(2**16)]
    while len(level) > 1:
        level = [Node(level[i], level[i + 1]) for i in range(0, len(level), 2)]
    del level
    assert live_records(Node) == baseline


@pytest.mark.parametrize("options", LIFETIME_OPTIONS)
def test_chains_dropped_by_finalizers_during_a_release_are_released(options):
    Link = chain_class(**options)
    baseline = live_records(Link)

    class Payload:
        def __del__(self):
            # Builds and drops another chain while the outer chain is released.
            build_chain([Link], 1000)

    head = None
    for i in range(10_000):
        head = Link(head, Payload() if i % 100 == 0 else None)
    del head
    gc.collect()
    assert live_records(Link) == baseline


def test_nested_record_with_its_own_finalizer_sees_its_fields():
    seen = []
    Link = chain_class()
    Watched = chain_class(name="Watched", ns={"__del__": lambda self: seen.append(self.payload)})
    head = Link(Link(Watched(Link(), "payload")))
    del head
    assert seen == ["payload"]


class FinalizedMixin:
    __slots__ = ()

    def __del__(self):
        FINALIZED.append(self.payload)


FINALIZED = []


def _finalized_class(where, **options):
    if where == "body":
        return chain_class(ns={"__del__": FinalizedMixin.__del__}, **options)
    if where == "mixin":
        class Link(slotbase, FinalizedMixin, **options):
            nxt: object = None
            payload: object = None
        return Link

    class Base(slotbase):
        nxt: object = None
        payload: object = None
        __del__ = FinalizedMixin.__del__

    class Link(Base, **options):
        pass
    return Link


@pytest.mark.parametrize("deep_dealloc", [False, True])
@pytest.mark.parametrize("where", ["body", "mixin", "record base"])
def test_finalizer_runs_once_per_record_with_or_without_deep_dealloc(where, deep_dealloc):
    Link = _finalized_class(where, deep_dealloc=deep_dealloc)
    assert Link.__record_options__["deep_dealloc"] is deep_dealloc
    FINALIZED.clear()
    head = None
    for i in range(500):  # deeper than the nesting released at once
        head = Link(head, i)
    del head
    assert sorted(FINALIZED) == list(range(500))
    FINALIZED.clear()


def test_release_keeps_the_pending_exception():
    Link = chain_class()

    def fail():
        _chain = build_chain([Link], 1000)
        raise ValueError("kept")

    with pytest.raises(ValueError, match="^kept$"):
        fail()


def test_base_classes_release_their_records():
    before = sys.getrefcount(slotbase)
    for _ in range(100):
        slotbase()
    assert sys.getrefcount(slotbase) == before


# --- memory kept for reuse --------------------------------------------------------------------


@pytest.mark.parametrize("style", ["slotbase", "slotbase-fast", "datastruct"])
def test_kept_memory_serves_a_record_of_another_class_whole(style):
    # A released three-field record leaves a 40-byte block; a one-field record
    # with dict and weakref slots (also 40 bytes) is made in it.  The old
    # field values must not show through as its dict or weak-reference list.
    Old = record_class(fields=("a", "b", "c"), name="Old")
    New = styled(style, fields=("x",), use_dict=True, use_weakref=True)
    assert Old.__basicsize__ == New.__basicsize__
    old = Old(Value(), Value(), Value())
    where = id(old)
    del old
    new = New(1)
    assert id(new) == where  # the block was reused
    assert vars(new) == {}
    new.extra = 2
    ref = weakref.ref(new)
    assert (fields_of(new), vars(new), ref()) == ((1,), {"extra": 2}, new)
    del new
    assert ref() is None


def test_kept_memory_is_bounded():
    Rec = record_class(fields=("a", "b", "c"), name="Rec")
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        records = [Rec(1, 2, 3) for _ in range(10_000)]
        del records
        kept = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # At most 80 blocks of a size are kept; the rest went back to the allocator.
    assert kept <= 80 * Rec.__basicsize__
