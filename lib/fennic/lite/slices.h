// Slice reading and slice assignment of the lite containers.
//
// How a container plugs in: with a layout struct (layout.h), its
// mp_subscript slice branch is `slice_copy<Layout>` and its mp_ass_subscript
// slice branch is `slice_assign<Layout>` (both reached through sequence.h's
// `subscript` and `ass_subscript`).
//
// Rules: a slice selects the elements its start, stop and step select, as for
// list.  `slice_assign` serves the containers whose length never changes
// (mutabletuple): it replaces exactly the selected elements, so the value must
// hold as many items as the slice selects, and deleting a slice is refused.
// slimvec, which can grow and shrink, keeps list's rules in its own module and
// uses `replace_selected` for slices with a step.  A failing assignment
// changes nothing.
#pragma once

#include "common/ref.h"
#include "lite/keys.h"
#include "lite/layout.h"
#include "lite/release.h"

namespace fennic::lite {

// Calls f(k, i) for the k-th position i = start + k * step of an adjusted
// slice, k from 0 to length - 1.  The position is never stepped past the last
// one: with a step near Py_ssize_t's limit that step would overflow.
template <class F>
inline void for_each_position(const Slice &s, F &&f)
{
    if (s.length <= 0)
        return;
    Py_ssize_t i = s.start;
    for (Py_ssize_t k = 0;; i += s.step) {
        f(k, i);
        if (++k == s.length)
            break;
    }
}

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
    if (s.step == 1)
        copy_refs(dst, src + s.start, s.length);
    else
        for_each_position(s, [&](Py_ssize_t k, Py_ssize_t i) { dst[k] = Py_NewRef(src[i]); });
    return result;
}

// New instance of self's type holding all its elements.
template <class L>
PyObject *full_copy(PyObject *self)
{
    return new_from<L>(Py_TYPE(self), L::items(self), L::size(self));
}

// The items of `value` as an exact list or tuple (new reference), for reading
// with PySequence_Fast_ITEMS.  An exact list or tuple is used as it is; a
// container of our own layout (including self) is copied into a tuple
// without running any Python code; anything else is iterated into a new list
// (not through PySequence_Fast, which sizes that list by the iterable's
// length hint and fails on a hint it cannot allocate, however few items
// follow).  A non-iterable value raises TypeError `message`, or the
// interpreter's "'int' object is not iterable" when `message` is null.
template <class L>
Ref fast_items(PyObject *value, const char *message)
{
    if (PyList_CheckExact(value) || PyTuple_CheckExact(value))
        return Ref::borrow(value);
    if (L::accepts(value))
        return Ref::steal(elements_tuple<L>(value));
    Ref it = Ref::steal(PyObject_GetIter(value));
    if (!it) {
        if (message != nullptr && PyErr_ExceptionMatches(PyExc_TypeError))
            PyErr_SetString(PyExc_TypeError, message);
        return Ref();
    }
    Ref list = Ref::steal(PyList_New(0));
    if (!list)
        return Ref();
    while (PyObject *item = PyIter_Next(it.get())) {
        int appended = PyList_Append(list.get(), item);
        Py_DECREF(item);
        if (appended < 0)
            return Ref();
    }
    if (PyErr_Occurred())
        return Ref();
    return list;
}

// A scratch array of n references, on the stack when small: the references a
// change takes out of a container, released only once the container is
// consistent again (a release may run a finalizer that looks at it).  The
// caller fills all n slots at once, before anything else can fail: the
// destructor releases every one of them.
class Recycle {
public:
    explicit Recycle(Py_ssize_t n)
        : n_(n), items_(n <= small_size ? small_ : PyMem_New(PyObject *, n))
    {
        if (items_ == nullptr)
            PyErr_NoMemory();
    }
    Recycle(const Recycle &) = delete;
    Recycle &operator=(const Recycle &) = delete;
    ~Recycle()
    {
        if (items_ != nullptr)
            release_items(items_, n_);
        if (items_ != small_)
            PyMem_Free(items_);
    }
    explicit operator bool() const { return items_ != nullptr; }
    PyObject **get() { return items_; }

private:
    static constexpr Py_ssize_t small_size = 8;
    Py_ssize_t n_;
    PyObject *small_[small_size];
    PyObject **items_;
};

// Replaces the elements an adjusted slice selects by src[0..s.length), all
// new references stored before any old one is released.
template <class L>
int replace_selected(PyObject *self, const Slice &s, PyObject *const *src)
{
    if (s.length == 0)
        return 0;
    Recycle old(s.length);
    if (!old)
        return -1;
    PyObject **items = L::items(self);
    PyObject **out = old.get();
    for_each_position(s, [&](Py_ssize_t k, Py_ssize_t i) {
        out[k] = items[i];
        items[i] = Py_NewRef(src[k]);
    });
    return 0;  // `old` releases the replaced elements
}

// Slice assignment of a container whose length never changes, for an
// unpacked, not yet adjusted slice key; `value` null means deletion, which is
// refused.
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
    // Collecting the value may have run Python code that changed self: only
    // now is the length the slice applies to known.
    adjust(s, L::size(self));
    Py_ssize_t m = PySequence_Fast_GET_SIZE(seq.get());
    if (m != s.length) {
        PyErr_Format(PyExc_ValueError, s.step == 1 ? msg::slice_size_mismatch : msg::extended_size_mismatch,
                     m, s.length);
        return -1;
    }
    return replace_selected<L>(self, s, PySequence_Fast_ITEMS(seq.get()));
}

}  // namespace fennic::lite
