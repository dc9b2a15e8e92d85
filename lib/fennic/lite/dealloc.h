// Release of the elements of a dying lite container.
//
// How a container plugs in: its tp_dealloc calls
//     fennic::lite::release_dying(items, size);
// before it frees its storage.  Elements go from the last to the first, as
// release_items (release.h) takes them, and in the same bounded depth.
//
// Why not release_items itself: that one empties every slot before it drops
// the reference, so that a container still in use never holds a dangling
// one.  Nothing can reach a container whose tp_dealloc runs (no reference,
// no collector tracking, weak references already cleared), so its slots
// need no emptying, and every slot below its length holds an element.  The
// loop here drops, without touching the thread's release state, each
// element that is either still held elsewhere or cannot nest, the way a
// tuple's release does; at the first element whose release could nest, it
// hands the rest (that element included) to release_items, which looks the
// state up once for all of them.
#pragma once

#include "lite/release.h"

namespace fennic::lite {

// Out of line, so that the loop of release_dying saves few registers.
[[gnu::noinline]] inline void release_rest(PyObject **items, Py_ssize_t n) { release_items(items, n); }

inline void release_dying(PyObject **items, Py_ssize_t n)
{
    for (Py_ssize_t i = n; --i >= 0;) {
        if (release::drop_flat(items[i])) [[likely]]
            continue;
        release_rest(items, i + 1);
        return;
    }
}

}  // namespace fennic::lite
