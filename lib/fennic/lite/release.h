// Release of the element references of a lite container: the package's
// bounded-depth release (common/release.h), which keeps a chain nested any
// number of levels deep from overflowing the C stack.
//
// How a container plugs in: its tp_dealloc calls
//     fennic::lite::release_items(items, size);
// before it frees its storage.  The slots are emptied from the last to the
// first, as the interpreter's tuple and list release theirs.
#pragma once

#include "common/release.h"

namespace fennic::lite {

inline void release_items(PyObject **items, Py_ssize_t n) { release::clear_all(items, n); }

}  // namespace fennic::lite
