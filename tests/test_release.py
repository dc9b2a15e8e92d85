"""Release of long chains: every record class and container of the package,
alone or nested in one another and in the interpreter's containers, is
released in bounded C stack depth, from any thread and after a fork.

A chain that overflowed the stack would crash the interpreter, so each long
chain is built and dropped in a child process: a crash fails its test only.
"""

import gc
import subprocess
import sys
import textwrap
import tracemalloc
import weakref

import pytest

from conftest import UNDER_ASAN
from fennic import datastruct, make_class, mutabletuple, slimvec

# Long enough to overflow the machine stack many times over without the
# bounded release; shorter under the sanitizers, whose larger stack frames
# overflow sooner and whose checks make every link slower.
LINKS = 200_000 if UNDER_ASAN else 1_000_000

PRELUDE = """
    import dataclasses, gc, sys, threading, weakref
    from fennic import (chainseq, datastruct, datatype, mutabletuple, slimrow, slimvec,
                        slotbase)

    N = {links}
    MAIN = threading.get_ident()
    finalized = []  # the thread of each finalizer run

    class Finalized:
        __slots__ = ()
        def __del__(self):
            finalized.append(threading.get_ident())

    def lone_node(value):
        ll = chainseq()
        ll.append(value)
        return ll.pop()  # a linkeditem that holds value

    @dataclasses.dataclass(slots=True)
    class Slotted:
        inner: object
"""

def cons(bases, *body):
    """A chain class Cons(head, tail) with these bases and options, and link = Cons."""
    return "\n".join([f"class Cons({bases}):", "    head: object", "    tail: object = None",
                      *body, "link = Cons", ""])


# name -> class statement(s) defining Cons (fields head, tail) and link(i, tail).
CHAINS = {
    "datastruct": cons("datastruct"),
    "slotbase": cons("slotbase"),
    "gc": cons("datastruct, gc=True"),
    "deep_dealloc": cons("datastruct, deep_dealloc=True"),
    "every option": cons("slotbase, gc=True, use_dict=True, use_weakref=True, hashable=True,"
                         " iterable=True, sequence=True, copy_default=True, fast_new=False,"
                         " deep_dealloc=True"),
    "tail in the instance dict": """
        class Cons(datastruct, use_dict=True):
            head: object
        def link(i, tail):
            c = Cons(i)
            c.tail = tail
            return c
    """,
    "weakly cached": """
        class Cons(datastruct, use_weakref=True):
            head: object
            tail: object = None
        cache = weakref.WeakValueDictionary()
        def link(i, tail):
            cache[i] = c = Cons(i, tail)
            return c
        EXPECT_CACHE_EMPTY = True
    """,
    "__del__ in the body": cons("datastruct", "    def __del__(self):",
                                "        finalized.append(threading.get_ident())")
    + "EXPECT_FINALIZED = N",
    "__del__ from a mixin": cons("datastruct, Finalized") + "EXPECT_FINALIZED = N",
    "__del__ from a record base, deep_dealloc": """
        class Base(slotbase):
            head: object
            def __del__(self):
                finalized.append(threading.get_ident())
        class Cons(Base, deep_dealloc=True):
            tail: object = None
        link = Cons
        EXPECT_FINALIZED = N
    """,
    "metaclass derived from datatype": "class Meta(datatype): pass\n"
    + cons("datastruct, metaclass=Meta"),
    "records of several classes": """
        class Cons(datastruct):
            head: object
            tail: object = None
        class Plain(slotbase):
            head: object
            tail: object = None
        class Tracked(slotbase, gc=True):
            head: object
            tail: object = None
        class Weak(datastruct, use_weakref=True, use_dict=True, deep_dealloc=True):
            head: object
            tail: object = None
        kinds = [Cons, Plain, Tracked, Weak]
        def link(i, tail):
            return kinds[i % len(kinds)](i, tail)
        CONS_PER_LINK = 1 / len(kinds)
    """,
    "records between containers": """
        class Cons(datastruct):
            head: object
            tail: object = None
        wraps = [lambda t: (t,), lambda t: [t], lambda t: {"t": t}, Slotted,
                 lambda t: slimvec([t]), slimrow, mutabletuple, lone_node]
        def link(i, tail):
            return Cons(i, wraps[i % len(wraps)](tail))
    """,
    "records between containers, gc": """
        class Cons(slotbase, gc=True, use_weakref=True):
            head: object
            tail: object = None
        wraps = [lone_node, mutabletuple, slimrow, lambda t: slimvec([t]), Slotted,
                 lambda t: {"t": t}, lambda t: [t], lambda t: (t,)]
        def link(i, tail):
            return Cons(i, wraps[i % len(wraps)](tail))
    """,
}

CHAIN_RUN = """
    EXPECT_FINALIZED = 0
    EXPECT_CACHE_EMPTY = False
    CONS_PER_LINK = 1
{chain}
    baseline = sys.getrefcount(Cons)
    head = None
    for i in range(N):
        head = link(i, head)
    assert sys.getrefcount(Cons) == baseline + int(N * CONS_PER_LINK)
    del head
    gc.collect()
    assert sys.getrefcount(Cons) == baseline, sys.getrefcount(Cons) - baseline
    assert len(finalized) == EXPECT_FINALIZED, len(finalized)
    assert set(finalized) <= {{MAIN}}
    if EXPECT_CACHE_EMPTY:
        assert len(cache) == 0
    print("released")
"""


def indent(code, by="    "):
    return "\n".join(by + line if line.strip() else line for line in code.splitlines())


def run_child(code, *flags):
    """Runs the prelude and then ``code`` in a fresh interpreter; returns its output words."""
    proc = subprocess.run(
        [sys.executable, *flags, "-c",
         textwrap.dedent(PRELUDE.format(links=LINKS)) + textwrap.dedent(code)],
        capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout.split()


@pytest.mark.parametrize("chain", sorted(CHAINS))
def test_long_chain_is_released(chain):
    assert run_child(CHAIN_RUN.format(chain=indent(textwrap.dedent(CHAINS[chain])))) == ["released"]


SHARED_TAIL = """
    class Cons(datastruct):
        head: object
        tail: object = None
    baseline = sys.getrefcount(Cons)
    head = None
    for i in range(N):
        head = Cons(i, head)
    kept = head
    for _ in range(N // 2):
        kept = kept.tail
    del head
    # The half still held elsewhere is whole.
    assert sys.getrefcount(Cons) == baseline + N // 2
    length, node = 0, kept
    while node is not None:
        length, node = length + 1, node.tail
    assert length == N // 2
    del kept, node
    assert sys.getrefcount(Cons) == baseline
    print("released")
"""


def test_release_stops_at_a_link_held_elsewhere():
    assert run_child(SHARED_TAIL) == ["released"]


# --- threads and fork ---------------------------------------------------------

# Thread A drops a chain and, deep inside that release (past the depth limit,
# so its pending list is in use), a finalizer waits with the interpreter lock
# released.  Meanwhile the main thread (and a child forked at that moment)
# drops chains of its own: they must be released completely at once, with
# their finalizers run in the thread that dropped them.
THREADS = """
    import os

    class Cons(datastruct, deep_dealloc=True):
        head: object
        tail: object = None

    class Plain(slotbase):
        head: object
        tail: object = None

    class Waiter:
        def __del__(self):
            waiting.set()
            go.wait()

    waiting, go = threading.Event(), threading.Event()

    def chain(n, last=None):
        # Each link holds a Finalized object, released with the link.
        head = None
        for i in range(n):
            head = Cons(last if i == 0 and last else Finalized(), head)
        return head

    def release_in_thread():
        head = chain(5000, last=Waiter())  # waits at the far end, from the drain
        del head

    def drop_chains(n):
        # Records, and slimvecs, slimrows and list nodes nested through
        # records: all freed now.
        counts = sys.getrefcount(Cons), sys.getrefcount(Plain)
        before = len(finalized)
        head = chain(n)
        vec = None
        for i in range(n):
            vec = slimvec([Plain(i, slimrow(lone_node(vec)))])
        del head, vec
        assert (sys.getrefcount(Cons), sys.getrefcount(Plain)) == counts
        mine = finalized[before:]
        assert len(mine) == n and set(mine) == {{threading.get_ident()}}

    def in_child():
        pid = os.fork()
        if pid == 0:
            try:
                finalized.clear()
                drop_chains(1000)
                drop_chains(N // 10)
            except BaseException:
                import traceback
                traceback.print_exc()
                os._exit(1)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status

    a = threading.Thread(target=release_in_thread, daemon=True)
    a.start()
    waiting.wait()
    try:
        drop_chains(1000)
        drop_chains(N // 10)
        if {fork}:
            in_child()
    finally:
        go.set()  # a failure must not leave the other thread waiting
    a.join()
    theirs = [t for t in finalized if t != MAIN]
    assert len(theirs) == 4999 and set(theirs) == {{a.ident}}
    print("released")
"""


@pytest.mark.parametrize("fork", [False, True])
def test_release_is_per_thread(fork):
    # A fork while another thread runs is exactly what is tested here.
    assert run_child(THREADS.format(fork=fork), "-W", "ignore::DeprecationWarning") == ["released"]


# --- the pending list ---------------------------------------------------------

Wide = make_class("Wide", [f"f{i}" for i in range(2000)], defaults=[None] * 2000)


class Leaf(datastruct):
    inner: object = None


@pytest.mark.parametrize("container", [
    lambda items: slimvec(items),
    lambda items: mutabletuple(*items),
    lambda items: Wide(*items),
])
def test_pending_list_is_freed_once_drained(container):
    # Past the depth limit, every record held by the innermost container waits
    # on the pending list; once drained, the list's memory is given back.
    def build():
        x = container([Leaf(Leaf()) for _ in range(2000)])
        for _ in range(100):
            x = container([x])
        return x

    build()  # warm up caches and free lists
    gc.collect()
    tracemalloc.start()
    try:
        # Released records leave their memory kept for reuse, traced if they
        # were made while tracing: fill what is kept for each size used here,
        # with a structure too shallow to need the pending list.
        shallow = [container([Leaf(Leaf())]) for _ in range(500)]
        del shallow
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        x = build()
        peak_alive = tracemalloc.get_traced_memory()[0]
        del x
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert peak_alive - before > 2000 * 48  # the structure was built...
    assert after - before < 1024            # ...and nothing of it, nor of the list, is left


def test_record_waiting_on_the_pending_list_is_alive_and_whole():
    # Fields are released first to last, so without the pending list a record
    # releases its whole inner chain before its payload.  With it, records past
    # the depth limit wait, alive and untouched: a weak reference resolved by a
    # finalizer meanwhile hands out the chain's tip whole, and the tip then
    # outlives the release.
    class Node(datastruct, use_weakref=True):
        inner: object = None
        payload: object = None

    rescued = []

    class Rescuer:
        def __del__(self):
            rescued.append(probe())

    tip = Node(None, "tip")
    probe = weakref.ref(tip)
    chain = tip
    for i in range(300):
        chain = Node(chain, Rescuer() if i == 150 else None)
    del tip
    del chain
    assert len(rescued) == 1 and rescued[0].payload == "tip" and rescued[0].inner is None
    rescued.clear()
    assert probe() is None
