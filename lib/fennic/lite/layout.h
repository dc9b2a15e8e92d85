// The contract between a lite container and the shared lite code.
//
// How a container plugs in: it writes one "layout" struct with static member
// functions and instantiates the templates of sequence.h, slices.h and iter.h
// with it.  Nothing here is virtual; every call inlines.
//
//     struct VecLayout {
//         // Current length.  Re-read after every call into Python code.
//         static Py_ssize_t size(PyObject *self);
//         // Current element array (a list's ob_item, a tuple's inline
//         // ob_item).  Re-read after every call into Python code.
//         static PyObject **items(PyObject *self);
//         // New instance of `type` with `n` unfilled slots and length n, or
//         // null with an exception set.  Runs no Python code.
//         static PyObject *alloc(PyTypeObject *type, Py_ssize_t n);
//         // tp_basicsize of the base type: the fixed part that __sizeof__
//         // counts before the element references.
//         static constexpr Py_ssize_t basicsize = sizeof(PyListObject);
//         // True when `other` has this layout and may be read as one of ours
//         // (second operand of concatenation and comparison, fast copies).
//         // Must be a real type check: an object whose __class__ lies is not
//         // laid out like us.
//         static bool accepts(PyObject *other);
//         // Name in reprs and messages ("slimvec", "slimrow", ...), and the
//         // brackets the repr puts around the elements inside "name(...)".
//         static const char *name(PyObject *self);
//         static constexpr char repr_open[] = "[", repr_close[] = "]";
//         // Optional: what concatenation accepts as its right operand, when
//         // more than `accepts` (slimvec takes a list, which has its layout).
//         static bool accepts_concat(PyObject *other);
//         // Only for containers with element assignment (ass_subscript):
//         // sq_ass_item, writing or deleting the element at a raw position.
//         static int ass_item(PyObject *self, Py_ssize_t i, PyObject *value);
//         // Optional, for a container whose elements never change once it
//         // is built: lets the hash read elements in place instead of
//         // holding each one while its __hash__ runs.
//         static constexpr bool frozen = true;
//     };
//
// Ownership: slots 0 to size - 1 hold strong references once an instance
// has been filled; `alloc` leaves them for the caller to fill.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

namespace fennic::lite {

// True for a layout that declares `frozen` (see above).
template <class L>
inline constexpr bool frozen_layout = requires { requires L::frozen; };

// Copies `n` references into unfilled slots, taking a new reference to each.
inline void copy_refs(PyObject **dst, PyObject *const *src, Py_ssize_t n)
{
    for (Py_ssize_t i = 0; i < n; ++i)
        dst[i] = Py_NewRef(src[i]);
}

// New instance of `type` holding new references to src[0..n).
template <class L>
PyObject *new_from(PyTypeObject *type, PyObject *const *src, Py_ssize_t n)
{
    PyObject *result = L::alloc(type, n);
    if (result != nullptr)
        copy_refs(L::items(result), src, n);
    return result;
}

// A new plain tuple of self's elements, read in place: no Python code runs
// (in particular not a subclass's __iter__).
template <class L>
PyObject *elements_tuple(PyObject *self)
{
    Py_ssize_t n = L::size(self);
    PyObject *tuple = PyTuple_New(n);
    if (tuple != nullptr)
        copy_refs(reinterpret_cast<PyTupleObject *>(tuple)->ob_item, L::items(self), n);
    return tuple;
}

}  // namespace fennic::lite
