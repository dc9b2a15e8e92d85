// Memory of released records, kept for the next records of the same size
// (the mechanism: common/blocks.h).
//
// Records of classes without cyclic GC keep up to `kKeep` blocks per size,
// as many as the interpreter keeps released lists or dicts.  A block is sized
// by the class's `tp_basicsize` (header, fields, dict and weakref slots) and
// only ever serves a record of exactly that size, of any class; records
// larger than `kMaxSize` bytes go straight to the allocator.
#pragma once

#include "common/blocks.h"

namespace fennic::slotbase::blocks {

inline constexpr int kKeep = 80;
// Sizes are multiples of a pointer; records of up to 16 slots are kept.
inline constexpr std::size_t kWord = sizeof(void *);
inline constexpr std::size_t kMaxSize = sizeof(PyObject) + 16 * kWord;

inline fennic::blocks::Kept<kKeep> kept[kMaxSize / kWord + 1];

// The blocks kept for records of `size` bytes, or null when none are kept.
inline fennic::blocks::Kept<kKeep> *kept_for(Py_ssize_t size) noexcept {
    const auto n = static_cast<std::size_t>(size);
    return n <= kMaxSize && n % kWord == 0 ? &kept[n / kWord] : nullptr;
}

// Memory for a record of class `tp` with a reference count of 1, the class
// set (and referenced, for a heap type); slots are left as they were.  Null
// with MemoryError when none can be had.
inline PyObject *take(PyTypeObject *tp) noexcept {
    const auto size = static_cast<std::size_t>(tp->tp_basicsize);
    auto *list = kept_for(tp->tp_basicsize);
    void *block = list ? list->take(size) : PyObject_Malloc(size);
    if (!block)
        return PyErr_NoMemory();
    return PyObject_Init(static_cast<PyObject *>(block), tp);
}

// Gives back the memory of a released record of class `tp` whose contents
// are gone (its class reference is the caller's to drop).
inline void give(PyObject *op, PyTypeObject *tp) noexcept {
    auto *list = kept_for(tp->tp_basicsize);
    if (list && tp->tp_free == PyObject_Free)
        list->give(op, static_cast<std::size_t>(tp->tp_basicsize));
    else
        tp->tp_free(op);
}

}  // namespace fennic::slotbase::blocks
