// Slice reading and slice assignment of the lite containers.
//
// How a container plugs in: with a layout struct (layout.h), its
// mp_subscript slice branch is `slice_copy<Layout>` and its mp_ass_subscript
// slice branch is `slice_assign<Layout>` (both reached through sequence.h's
// `subscript` and `ass_subscript`).
//
// Rules: a slice selects the elements its start, stop and step select, as for
// list.  Assignment replaces exactly those elements and never changes the
// length, so the value must hold exactly as many items as the slice selects;
// deleting a slice is refused.  A failing assignment changes nothing.
#pragma once

#include "common/ref.h"
#include "lite/keys.h"
#include "lite/layout.h"

namespace fennic::lite {

// New instance of self's type holding the elements an adjusted slice selects.
template <class L>
PyObject *slice_copy(PyObject *self, const Slice &s)
{
    PyObject *result = L::alloc(Py_TYPE(self), s.length);
    if (result == nullptr)
        return nullptr;
    if (s.length == 0)
        return result;  // the start of an empty slice may lie outside the array
    PyObject **src = L::items(self);
    PyObject **dst = L::items(result);
    if (s.step == 1) {
        copy_refs(dst, src + s.start, s.length);
    }
    else {
        for (Py_ssize_t k = 0, i = s.start; k < s.length; ++k, i += s.step)
            dst[k] = Py_NewRef(src[i]);
    }
    return result;
}

// New instance of self's type holding all its elements.
template <class L>
PyObject *full_copy(PyObject *self)
{
    return new_from<L>(Py_TYPE(self), L::items(self), L::size(self));
}

// The items of `value` as an exact list or tuple (new reference), for reading
// with PySequence_Fast_ITEMS.  A container of our own layout (including self)
// is copied into a tuple without running any Python code; anything else goes
// through PySequence_Fast, which raises TypeError `message` for a
// non-iterable.
template <class L>
Ref fast_items(PyObject *value, const char *message)
{
    if (L::accepts(value))
        return Ref::steal(elements_tuple<L>(value));
    return Ref::steal(PySequence_Fast(value, message));
}

// Slice assignment for an unpacked, not yet adjusted slice key; `value` null
// means deletion.
template <class L>
int slice_assign(PyObject *self, Slice s, PyObject *value)
{
    if (value == nullptr) {
        PyErr_Format(PyExc_TypeError, msg::no_slice_deletion, compat::type_name(Py_TYPE(self)));
        return -1;
    }
    Ref seq = fast_items<L>(value, msg::assign_not_iterable);
    if (!seq)
        return -1;
    // Collecting the value may have run Python code that resized self: only
    // now is the length the slice applies to known.
    adjust(s, L::size(self));
    Py_ssize_t m = PySequence_Fast_GET_SIZE(seq.get());
    if (m != s.length) {
        PyErr_Format(PyExc_ValueError, msg::slice_size_mismatch, m, s.length);
        return -1;
    }
    if (m == 0)
        return 0;

    // Store every new reference first and release the old ones afterwards:
    // a release may run a finalizer that looks at (or changes) self, and it
    // must find self consistent.
    PyObject *small[8];
    PyObject **old = m <= 8 ? small : PyMem_New(PyObject *, m);
    if (old == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    PyObject **src = PySequence_Fast_ITEMS(seq.get());
    PyObject **items = L::items(self);
    for (Py_ssize_t k = 0, i = s.start; k < m; ++k, i += s.step) {
        old[k] = items[i];
        items[i] = Py_NewRef(src[k]);
    }
    for (Py_ssize_t k = 0; k < m; ++k)
        Py_XDECREF(old[k]);
    if (old != small)
        PyMem_Free(old);
    return 0;
}

}  // namespace fennic::lite
