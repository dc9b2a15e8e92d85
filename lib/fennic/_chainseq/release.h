// Depth-bounded release of the module's collector-free objects (nodes).
//
// Freeing a node releases its value and its owned links, which may free
// further nodes, whose release would nest inside this one: nodes nested as
// values, or chains of owning back links written by set-state.  Up to
// kReleaseDepth such releases run inside one another on a thread; a deeper one
// is put on the thread's pending list, which the outermost release drains in a
// loop, so stack depth stays bounded whatever the nesting.  Pending objects
// are unreachable (their count is zero), so nothing can see them wait.  If
// the list cannot grow, the object is freed at once: deeper, but never lost.
#pragma once

#include "common/ref.h"

namespace fennic::chainseq {

inline constexpr int kReleaseDepth = 64;

namespace detail {

struct Pending {
    PyObject *op;
    void (*free_fn)(PyObject *);
};

struct ReleaseState {
    int depth;
    Py_ssize_t count;
    Py_ssize_t capacity;
    Pending *items;
};

inline thread_local ReleaseState release_state{};

inline bool defer(ReleaseState &st, PyObject *op, void (*free_fn)(PyObject *)) {
    if (st.count == st.capacity) {
        Py_ssize_t capacity = st.capacity ? st.capacity * 2 : 64;
        auto *grown = static_cast<Pending *>(
            PyMem_RawRealloc(st.items, static_cast<size_t>(capacity) * sizeof(Pending)));
        if (!grown)
            return false;
        st.items = grown;
        st.capacity = capacity;
    }
    st.items[st.count++] = {op, free_fn};
    return true;
}

}  // namespace detail

// Frees `op`, whose count has reached zero, through `free_fn`: at once, or
// later from the outermost release running on this thread.
inline void bounded_release(PyObject *op, void (*free_fn)(PyObject *)) {
    detail::ReleaseState &st = detail::release_state;
    if (st.depth >= kReleaseDepth && detail::defer(st, op, free_fn))
        return;
    ++st.depth;
    free_fn(op);
    if (st.depth == 1) {
        while (st.count > 0) {
            detail::Pending p = st.items[--st.count];
            p.free_fn(p.op);
        }
        PyMem_RawFree(st.items);
        st.items = nullptr;
        st.capacity = 0;
    }
    --st.depth;
}

}  // namespace fennic::chainseq
