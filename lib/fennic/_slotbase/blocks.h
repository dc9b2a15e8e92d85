// Memory of released records, kept for the next records of the same size.
//
// Making a record and dropping it soon after is the commonest thing done
// with small records (a value returned, unpacked and gone).  The
// interpreter's allocator costs almost as much as everything fennic itself
// does for such a record: taking a block and giving it back is about 105
// instructions, a fifth of making and releasing a three-field record in
// all.  Released records of classes without cyclic GC therefore leave their
// memory here, up to `kKeep` blocks per size, as the interpreter keeps
// released tuples, lists and dicts; the next record of that size takes one
// back in a few instructions.
//
// A block is sized by the class's `tp_basicsize` (header, fields, dict and
// weakref slots) and only ever serves a record of exactly that size, of any
// class.  Records larger than `kMaxSize` bytes go straight to the allocator.
// The blocks are the interpreter's (PyObject_Malloc), so tracemalloc still
// counts them, and a reused block is traced again to where the new record is
// made (_Py_NewReference does that).  What is kept is plain static state: the
// interpreter lock serialises every record's creation and release (the
// free-threaded build is refused in common/compat.h), and `_slotbase` loads
// only into interpreters that share the main one's allocator.
//
// Under AddressSanitizer a kept block is poisoned until it is taken again,
// so that a record used after its release is still reported.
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

namespace fennic::slotbase::blocks {

// Blocks kept per size: as many as the interpreter keeps released lists or
// dicts.
inline constexpr int kKeep = 80;
// Sizes are multiples of a pointer; records of up to 16 slots are kept.
inline constexpr std::size_t kWord = sizeof(void *);
inline constexpr std::size_t kMaxSize = sizeof(PyObject) + 16 * kWord;

struct Kept {
    int count;
    void *blocks[kKeep];  // the last one given back is taken first
};

inline Kept kept[kMaxSize / kWord + 1];

// The blocks kept for records of `size` bytes, or null when none are kept.
inline Kept *list_for(Py_ssize_t size) noexcept {
    const auto n = static_cast<std::size_t>(size);
    return n <= kMaxSize && n % kWord == 0 ? &kept[n / kWord] : nullptr;
}

// Memory for a record of class `tp` with a reference count of 1, the class
// set (and referenced, for a heap type); slots are left as they were.  Null
// with MemoryError when none can be had.
inline PyObject *take(PyTypeObject *tp) noexcept {
    const auto size = static_cast<std::size_t>(tp->tp_basicsize);
    void *block;
    Kept *list = list_for(tp->tp_basicsize);
    if (list && list->count > 0) {
        block = list->blocks[--list->count];
        FENNIC_UNPOISON(block, size);
    } else {
        block = PyObject_Malloc(size);
        if (!block)
            return PyErr_NoMemory();
    }
    return PyObject_Init(static_cast<PyObject *>(block), tp);
}

// Gives back the memory of a released record of class `tp` whose contents
// are gone (its class reference is the caller's to drop).
inline void give(PyObject *op, PyTypeObject *tp) noexcept {
    Kept *list = list_for(tp->tp_basicsize);
    if (!list || list->count == kKeep || tp->tp_free != PyObject_Free) {
        tp->tp_free(op);
        return;
    }
    list->blocks[list->count++] = op;
    FENNIC_POISON(op, static_cast<std::size_t>(tp->tp_basicsize));
}

}  // namespace fennic::slotbase::blocks
