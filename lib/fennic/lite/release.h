// Release of the element references of a collector-free container, without
// one C stack frame per nesting level.
//
// How a container plugs in: its tp_dealloc calls
//     fennic::lite::release_items(items, size);
// before it frees its storage.  The slots are cleared from the last to the
// first.  Any container (or record) whose elements may nest can use it.
//
// Why: releasing a container releases its elements, and an element that dies
// releases its own elements, and so on: a chain nested a million levels deep
// is released by a million nested calls and overflows the C stack.  The
// interpreter's trashcan bounds that for lists and tuples, but on 3.12 it
// only handles objects with a garbage-collector header, which ours lack.
//
// How: each thread counts how many releases are running inside one another.
// Below `release_depth_limit` an element is released at once (the common,
// shallow case costs one counter increment).  At the limit, an element that is
// about to die (we hold its last reference) is not released but put on a
// pending list; the outermost release drains that list in a loop, releasing
// one pending element at a time from the bottom of the stack, so the depth
// starts again from zero.  If the pending list cannot grow, the element is
// released at once (deeper recursion instead of a leak).
//
// The counter and the list are per thread (the interpreter lock can change
// hands while finalizers run) and per extension module; a chain that passes
// through several modules is still bounded, because each module's counter
// grows with its own levels.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fennic::lite {

inline constexpr int release_depth_limit = 64;

namespace detail {

struct ReleaseState {
    int depth;
    bool draining;
    Py_ssize_t count;
    Py_ssize_t capacity;
    PyObject **pending;
};

inline thread_local ReleaseState release_state{};

// Takes over `op` (a reference we hold); false when the list cannot grow.
inline bool defer(ReleaseState &st, PyObject *op)
{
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

inline void drain(ReleaseState &st)
{
    st.draining = true;
    while (st.count > 0) {
        PyObject *op = st.pending[--st.count];
        Py_DECREF(op);  // may defer more elements onto the list
    }
    PyMem_RawFree(st.pending);
    st.pending = nullptr;
    st.capacity = 0;
    st.draining = false;
}

}  // namespace detail

// Clears slots n - 1 down to 0 and releases their references (null slots are
// skipped).
inline void release_items(PyObject **items, Py_ssize_t n)
{
    detail::ReleaseState &st = detail::release_state;
    if (st.depth >= release_depth_limit) {
        for (Py_ssize_t i = n - 1; i >= 0; --i) {
            PyObject *op = items[i];
            if (op == nullptr)
                continue;
            items[i] = nullptr;
            if (Py_REFCNT(op) == 1 && detail::defer(st, op))
                continue;
            Py_DECREF(op);
        }
        return;
    }
    ++st.depth;
    for (Py_ssize_t i = n - 1; i >= 0; --i)
        Py_CLEAR(items[i]);
    --st.depth;
    if (st.depth == 0 && st.count > 0 && !st.draining)
        detail::drain(st);
}

}  // namespace fennic::lite
