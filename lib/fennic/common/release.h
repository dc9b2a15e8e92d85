// Bounded-depth release: how every fennic object drops the references it owns.
//
// The problem.  An object that dies releases what it holds; a held object
// that dies with it releases its own contents, and so on.  A chain nested a
// million levels deep (records whose last field is the next record, lists of
// lists, linked-list nodes) is then released by a million nested C calls and
// overflows the machine stack.  The interpreter's trashcan (Py_TRASHCAN_BEGIN)
// bounds this for its own containers, but on 3.12 it needs the collector's
// header, which records, slimvec, slimrow, mutabletuple and list nodes lack.
//
// How a module plugs in.  A tp_dealloc (or tp_clear) releases its owned
// references through this header instead of Py_DECREF / Py_CLEAR:
//
//     fennic::release::clear(node->next);              // one slot, like Py_CLEAR
//     fennic::release::clear_all(items, size);         // slots size-1 .. 0
//     fennic::release::clear_all_forward(items, size); // slots 0 .. size-1
//     fennic::release::drop(op);                       // one reference, like Py_DECREF
//
// Each empties the slot before it releases, as Py_CLEAR does.  Nothing else is
// needed: no set-up at module initialisation, no per-type registration.
//
// How it works.  A reference to an immortal object, a reference that is not
// the last one, or one to an object whose release cannot nest (exact int,
// str, float, bytes) is dropped at once, without touching any state: this is
// the common case and costs what Py_DECREF costs plus a compare.  For a last
// reference to anything else, the thread's release state counts how many such
// releases run inside one another.
// Below `kDepthLimit` the object is released at once (one level deeper).  At
// the limit it is not released but moved, with our reference, to the thread's
// pending list; the outermost release (the one that brought the depth back to
// zero) then drains that list in a loop, releasing one pending object at a
// time from the bottom of the stack, so each starts again from depth zero.
// The C call depth therefore stays below a fixed bound however long a chain.
//
// What waits on the pending list is a live object held by that one reference:
// nothing has been torn down, so its finalizer (__del__), its weak-reference
// callbacks and its release run later, exactly once, in the same thread, when
// the drain drops the reference.  A weak reference that resolves it in the
// meantime simply keeps it alive, and the drain's release is then an ordinary
// decrement.  Only references we held last are deferred, so a structure shared
// with another owner is never cut by us: we drop our reference and the other
// owner keeps it whole.
//
// Depth limit.  `kDepthLimit` nested releases per module and thread.  A chain
// that passes through several kinds of objects is still bounded: each of the
// four extension modules keeps its own count (the state is an inline variable
// of this header, so each shared library has one), and the interpreter's own
// containers are bounded by its trashcan; a level of one kind adds at most a
// bounded number of levels of another.
//
// Per-thread state.  The depth, the pending list and the draining flag belong
// to the thread, as the interpreter's trashcan state belongs to its thread
// state: the interpreter lock can change hands while a finalizer runs, and
// another thread's release must neither be queued behind this thread's drain
// nor run finalizers in the wrong thread.  The state is only read for last
// references to objects that can nest, so releasing flat contents never pays
// for the thread-local access.
//
// Memory.  The pending list is a plain array grown by doubling (raw
// allocator: no Python object, nothing the collector or Python code can reach)
// and freed when the drain that emptied it ends, so an idle thread holds no
// buffer.  If the list cannot grow (memory exhausted) the object is released
// at once: one level deeper than the bound, never leaked.  Draining takes the
// most recently deferred object first (a stack): for a chain the list holds
// one object at a time.
//
// Fork.  After os.fork() the child runs only the thread that forked, with its
// own state and stack intact: if it forked in the middle of a release (from a
// finalizer), that release and its drain simply continue in the child.  The
// states of the threads that do not exist in the child are never consulted
// again, so a release in the child is never held up by a drain that another
// thread had begun in the parent.  Nothing needs resetting at fork.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/compat.h"

namespace fennic::release {

// Nested releases of objects that can nest, per module and thread, before
// further ones wait on the pending list.
inline constexpr int kDepthLimit = 64;

// True when releasing `op` can release no other object, so it never nests:
// exact built-in scalars.  Subclasses can carry a __dict__ or a __del__.
inline bool cannot_nest(PyObject *op) noexcept {
    PyTypeObject *tp = Py_TYPE(op);
    return tp == &PyLong_Type || tp == &PyUnicode_Type || tp == &PyFloat_Type ||
           tp == &PyBytes_Type;
}

// Drops one reference to `op` (not null) and returns true, unless it is the
// last reference to an object whose release can nest: then it returns false
// and leaves the reference to the caller.  Immortal objects (small ints,
// None, True, False) are tested first: they are the commonest contents, and
// dropping a reference to one does nothing.
inline bool drop_flat(PyObject *op) noexcept {
    if (compat::is_immortal(op))
        return true;
    if (Py_REFCNT(op) != 1 || cannot_nest(op)) [[likely]] {
        Py_DECREF(op);
        return true;
    }
    return false;
}

namespace detail {

struct State {
    int depth;            // nested releases running in this thread
    bool draining;        // the outermost release is draining `pending`
    Py_ssize_t count;     // objects waiting in `pending`
    Py_ssize_t capacity;  // entries allocated in `pending`
    PyObject **pending;   // owned references, released by the drain
};

inline thread_local State state{};

// Takes over `op` (a reference we hold); false when the list cannot grow.
inline bool defer(State &st, PyObject *op) noexcept {
    if (st.count == st.capacity) {
        Py_ssize_t capacity = st.capacity ? st.capacity * 2 : 64;
        auto **grown = static_cast<PyObject **>(
            PyMem_RawRealloc(st.pending, static_cast<size_t>(capacity) * sizeof(PyObject *)));
        if (grown == nullptr)
            return false;
        st.pending = grown;
        st.capacity = capacity;
    }
    st.pending[st.count++] = op;
    return true;
}

[[gnu::noinline]] inline void drain(State &st) noexcept {
    st.draining = true;
    while (st.count > 0) {
        PyObject *op = st.pending[--st.count];
        Py_DECREF(op);  // from depth zero; may defer more objects
    }
    PyMem_RawFree(st.pending);
    st.pending = nullptr;
    st.capacity = 0;
    st.draining = false;
}

// Drops the last reference to `op`, an object whose release can nest.
inline void drop_last(State &st, PyObject *op) noexcept {
    if (st.depth >= kDepthLimit && defer(st, op))
        return;
    ++st.depth;
    Py_DECREF(op);
    if (--st.depth == 0 && st.count > 0 && !st.draining)
        drain(st);
}

[[gnu::noinline]] inline void drop_last(PyObject *op) noexcept { drop_last(state, op); }

}  // namespace detail

// Drops one reference to `op` (not null), like Py_DECREF, in bounded depth.
inline void drop(PyObject *op) noexcept {
    if (!drop_flat(op))
        detail::drop_last(op);
}

// Empties `slot` and then drops the reference it held, like Py_CLEAR.
inline void clear(PyObject *&slot) noexcept {
    PyObject *op = slot;
    if (op != nullptr) {
        slot = nullptr;
        drop(op);
    }
}

namespace detail {

// Index of the k-th slot to release, in the chosen order.
template <bool kForward>
constexpr Py_ssize_t slot_index(Py_ssize_t k, Py_ssize_t n) noexcept {
    return kForward ? k : n - 1 - k;
}

// The rest of clear_slots from the k-th slot on, once a slot needs the
// thread's state: `op`, taken from that slot, is a last reference to an
// object that can nest.  Out of line, so that the loop over flat contents
// keeps no state and saves few registers.
template <bool kForward>
[[gnu::noinline]] void clear_slots_nesting(PyObject **items, Py_ssize_t n, Py_ssize_t k,
                                           PyObject *op) noexcept {
    State &st = state;
    drop_last(st, op);
    while (++k < n) {
        const Py_ssize_t i = slot_index<kForward>(k, n);
        op = items[i];
        if (op == nullptr)
            continue;
        items[i] = nullptr;
        if (!drop_flat(op))
            drop_last(st, op);
    }
}

template <bool kForward>
inline void clear_slots(PyObject **items, Py_ssize_t n) noexcept {
    for (Py_ssize_t k = 0; k < n; ++k) {
        const Py_ssize_t i = slot_index<kForward>(k, n);
        PyObject *op = items[i];
        if (op == nullptr)
            continue;
        items[i] = nullptr;
        if (drop_flat(op)) [[likely]]
            continue;
        clear_slots_nesting<kForward>(items, n, k, op);
        return;
    }
}

}  // namespace detail

// Empties slots n - 1 down to 0 and drops their references (empty slots are
// skipped), as the interpreter's tuple and list release their items.  The
// thread state is looked up once, and only if an item needs it.
inline void clear_all(PyObject **items, Py_ssize_t n) noexcept {
    detail::clear_slots<false>(items, n);
}

// The same from slot 0 up to slot n - 1 (the order records release fields in).
inline void clear_all_forward(PyObject **items, Py_ssize_t n) noexcept {
    detail::clear_slots<true>(items, n);
}

}  // namespace fennic::release
