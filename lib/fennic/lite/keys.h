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

// The value of an exact int that fits in a machine word, the key of nearly
// every subscript: tested before anything else is set up.
inline bool compact_int(PyObject *key, Py_ssize_t &index)
{
    if (!PyLong_CheckExact(key) || !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(key)))
        return false;
    index = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(key));
    return true;
}

// Classifies a subscript key.  Any object with __index__ is a position, as
// for list (numpy integers included); a value beyond Py_ssize_t raises
// IndexError "cannot fit 'int' into an index-sized integer", as for list.
// An exact slice is unpacked but not yet adjusted: unpacking may call
// __index__ of its bounds, and the caller may run more Python code before it
// knows the length the slice applies to.
inline KeyKind read_key(PyObject *key, Py_ssize_t &index, Slice &slice)
{
    if (compact_int(key, index))
        return KeyKind::index;
    if (PyIndex_Check(key)) {
        index = PyNumber_AsSsize_t(key, PyExc_IndexError);
        if (index == -1 && PyErr_Occurred())
            return KeyKind::error;
        return KeyKind::index;
    }
    if (PySlice_Check(key)) {
        if (PySlice_Unpack(key, &slice.start, &slice.stop, &slice.step) < 0)
            return KeyKind::error;
        return KeyKind::slice;
    }
    return KeyKind::other;
}

// A position argument of a method (pop, insert): anything with __index__;
// a value beyond Py_ssize_t raises OverflowError, as list's methods do.
inline bool index_arg(PyObject *arg, Py_ssize_t &index)
{
    if (compact_int(arg, index))
        return true;
    index = PyNumber_AsSsize_t(arg, PyExc_OverflowError);
    return !(index == -1 && PyErr_Occurred());
}

// A bound of index(x, start, stop): anything with __index__, clamped to
// Py_ssize_t as slice bounds are, so that index(x, 0, 4 * sys.maxsize) works.
inline bool bound_arg(PyObject *arg, Py_ssize_t &bound)
{
    if (compact_int(arg, bound))
        return true;
    bound = PyNumber_AsSsize_t(arg, nullptr);
    return !(bound == -1 && PyErr_Occurred());
}

// The interpreter's wording for a wrong number of positional arguments;
// false with TypeError set when nargs lies outside min..max.
inline bool check_nargs(const char *name, Py_ssize_t nargs, Py_ssize_t min, Py_ssize_t max)
{
    if (nargs >= min && nargs <= max)
        return true;
    if (min == max)
        PyErr_Format(PyExc_TypeError, "%s expected %zd argument%s, got %zd", name, min,
                     min == 1 ? "" : "s", nargs);
    else if (nargs < min)
        PyErr_Format(PyExc_TypeError, "%s expected at least %zd argument%s, got %zd", name, min,
                     min == 1 ? "" : "s", nargs);
    else
        PyErr_Format(PyExc_TypeError, "%s expected at most %zd argument%s, got %zd", name, max,
                     max == 1 ? "" : "s", nargs);
    return false;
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
