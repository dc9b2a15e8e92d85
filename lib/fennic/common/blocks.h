// Memory of released objects, kept for the next object of the same size.
//
// An object made and released soon after (a record returned and unpacked, a
// list node appended and popped) pays the interpreter's allocator twice:
// about 100 instructions for a block taken and given back, as much as
// everything else fennic does to make and release a small record.  A module
// keeps the blocks of released objects of one size in a `Kept<N>`, up to N of
// them, as the interpreter keeps released tuples and lists and a deque the
// blocks it emptied; the next object of that size takes one back in a few
// instructions.
//
// The blocks are the interpreter's (PyObject_Malloc) and stay allocated while
// kept, so tracemalloc and sys.getallocatedblocks() still count them; a
// reused block is traced again to where its new object is made
// (_Py_NewReference, which PyObject_Init calls, does that).  A `Kept` is plain
// static state: the interpreter lock serialises every use (the free-threaded
// build is refused in common/compat.h), and each fennic module loads only into
// interpreters that share the main one's allocator.  The kept blocks are
// listed in an array, not linked through their own memory, so that under
// AddressSanitizer each kept block can be poisoned whole until it is taken
// again: an object used after its release is still reported, and the leak
// checker, which ignores pointers stored in poisoned memory, still finds
// every kept block.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define FENNIC_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define FENNIC_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define FENNIC_POISON(p, n) ((void)(p), (void)(n))
#define FENNIC_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace fennic::blocks {

// Up to N released blocks of one size; the last one given back is taken
// first, while it is still in the cache.
template <int N>
struct Kept {
    int count;
    void *blocks[N];

    // A block of `size` bytes: a kept one, else a new one from the allocator
    // (null, with no exception set, when there is no memory).
    void *take(std::size_t size) noexcept {
        if (count == 0)
            return PyObject_Malloc(size);
        void *block = blocks[--count];
        FENNIC_UNPOISON(block, size);
        return block;
    }

    // Keeps `block` (`size` bytes, from PyObject_Malloc), or frees it when N
    // are kept already.
    void give(void *block, std::size_t size) noexcept {
        if (count == N) {
            PyObject_Free(block);
            return;
        }
        blocks[count++] = block;
        FENNIC_POISON(block, size);
    }
};

}  // namespace fennic::blocks
