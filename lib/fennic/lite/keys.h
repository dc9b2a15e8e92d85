// Subscript keys of the lite containers: positions and slices.
//
// How a container plugs in: its mp_subscript / mp_ass_subscript call
// `read_key`; an index key is then checked with `normalize_index`, a slice key
// is adjusted to the container's length with `adjust` once no more Python code
// can run before the elements are touched.  sequence.h and slices.h build the
// complete slots from these.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "lite/messages.h"

namespace fennic::lite {

// A slice key: unpacked by `read_key`, then bounded by `adjust`, after which
// `length` elements sit at start, start + step, ...
struct Slice {
    Py_ssize_t start = 0;
    Py_ssize_t stop = 0;
    Py_ssize_t step = 1;
    Py_ssize_t length = 0;
};

enum class KeyKind { index, slice, other, error };

// Classifies a subscript key.  A key whose type has an index slot is converted
// with PyLong_AsSsize_t (int objects and their subclasses; anything else fails
// with that function's TypeError, an int beyond Py_ssize_t with its
// OverflowError).  An exact slice is unpacked but not yet adjusted: unpacking
// may call __index__ of its bounds, and the caller may run more Python code
// before it knows the length the slice applies to.
inline KeyKind read_key(PyObject *key, Py_ssize_t &index, Slice &slice)
{
    // Fast path for the usual small int.
    if (PyLong_CheckExact(key) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(key))) {
        index = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(key));
        return KeyKind::index;
    }
    PyNumberMethods *nb = Py_TYPE(key)->tp_as_number;
    if (nb != nullptr && nb->nb_index != nullptr) {
        index = PyLong_AsSsize_t(key);
        if (index == -1 && PyErr_Occurred())
            return KeyKind::error;
        return KeyKind::index;
    }
    if (Py_IS_TYPE(key, &PySlice_Type)) {
        if (PySlice_Unpack(key, &slice.start, &slice.stop, &slice.step) < 0)
            return KeyKind::error;
        return KeyKind::slice;
    }
    return KeyKind::other;
}

// Bounds an unpacked slice to a container of `size` elements.
inline void adjust(Slice &slice, Py_ssize_t size)
{
    slice.length = PySlice_AdjustIndices(size, &slice.start, &slice.stop, slice.step);
}

// Turns a negative position into one counted from the end; true when the
// result lies within 0 to size - 1.
inline bool normalize_index(Py_ssize_t &index, Py_ssize_t size)
{
    if (index < 0)
        index += size;
    return static_cast<size_t>(index) < static_cast<size_t>(size);
}

// normalize_index for a write or a deletion: false with IndexError set when
// the position lies outside the container.
inline bool check_assign_index(Py_ssize_t &index, Py_ssize_t size)
{
    if (normalize_index(index, size))
        return true;
    PyErr_SetString(PyExc_IndexError, msg::assign_index_out_of_range);
    return false;
}

inline PyObject *refuse_subscript(PyObject *key)
{
    PyErr_Format(PyExc_TypeError, msg::bad_subscript, Py_TYPE(key)->tp_name);
    return nullptr;
}

inline int refuse_assign_key(PyObject *key)
{
    PyErr_Format(PyExc_TypeError, msg::bad_assign_key, Py_TYPE(key)->tp_name);
    return -1;
}

}  // namespace fennic::lite
