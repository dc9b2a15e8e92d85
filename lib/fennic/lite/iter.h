// The lite iterator: one behaviour, one type object per container module.
//
// How a container plugs in: the module defines its exported iterator type
// from the template and points its container's tp_iter at `iter_new`:
//
//     FENNIC_EXPORT PyTypeObject PySlimVecIter_Type;   // declaration: C name, exported
//     PyTypeObject PySlimVecIter_Type =
//         fennic::lite::make_iter_type<VecLayout>("fennic.slimvec.slimvec_iterator");
//     static PyObject *slimvec_iter(PyObject *self)
//     { return fennic::lite::iter_new(&PySlimVecIter_Type, self); }
//
// Only L::size and L::items are used (layout.h).  The iterator holds the
// container and the position of the next element; it compares that position
// with the container's current length at every step, so it follows a
// container that grows and never reads past one that shrinks.  Once it has
// reached the end it drops the container and stays exhausted.  Iterators take
// part in cyclic garbage collection (the containers do not).
//
// Pickle form: (builtins.iter, (container,), position), restored through
// __setstate__; an exhausted iterator pickles as (builtins.iter, ((),)).  A
// reverse iterator (make_iter_type<L, true>, created by reverse_iter_new)
// pickles as (builtins.reversed, (container,), position).
#pragma once

#include "common/ref.h"
#include "lite/layout.h"

namespace fennic::lite {

struct IterObject {
    PyObject_HEAD
    Py_ssize_t it_index;
    PyObject *it_seq;  // null once exhausted or cleared
};

inline IterObject *as_iter(PyObject *self) { return reinterpret_cast<IterObject *>(self); }

// tp_iter of a lite container.
inline PyObject *iter_new(PyTypeObject *iter_type, PyObject *seq)
{
    IterObject *it = PyObject_GC_New(IterObject, iter_type);
    if (it == nullptr)
        return nullptr;
    it->it_index = 0;
    it->it_seq = Py_NewRef(seq);
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject *>(it);
}

inline void iter_dealloc(PyObject *self)
{
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_iter(self)->it_seq);
    PyObject_GC_Del(self);
}

inline int iter_traverse(PyObject *self, visitproc visit, void *arg)
{
    Py_VISIT(as_iter(self)->it_seq);
    return 0;
}

inline int iter_clear(PyObject *self)
{
    Py_CLEAR(as_iter(self)->it_seq);
    return 0;
}

// tp_iter of a reverse-iterating container (__reversed__): the iterator
// starts at the last element.
inline PyObject *reverse_iter_new(PyTypeObject *iter_type, PyObject *seq, Py_ssize_t size)
{
    PyObject *it = iter_new(iter_type, seq);
    if (it != nullptr)
        as_iter(it)->it_index = size - 1;
    return it;
}

// The pickle form: (builtins.<maker>, (container,), position), or
// (builtins.iter, ((),)) once exhausted.
inline PyObject *iter_reduce_with(PyObject *self, const char *maker)
{
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins)
        return nullptr;
    IterObject *it = as_iter(self);
    PyObject *make = PyObject_GetAttrString(builtins.get(), it->it_seq == nullptr ? "iter" : maker);
    if (make == nullptr)
        return nullptr;
    if (it->it_seq == nullptr)
        return Py_BuildValue("N(())", make);
    return Py_BuildValue("N(O)n", make, it->it_seq, it->it_index);
}

// Forward iteration steps it_index up from 0 to the length; reverse
// iteration (Reverse = true) steps it down from the last position to -1.
// Either way the position is checked against the current length at every
// step, so a container that shrinks is never read past its end.
template <class L, bool Reverse = false>
struct IterSlots {
    static PyObject *next(PyObject *self)
    {
        IterObject *it = as_iter(self);
        PyObject *seq = it->it_seq;
        if (seq == nullptr)
            return nullptr;
        Py_ssize_t i = it->it_index;
        if constexpr (Reverse) {
            if (i >= 0 && i < L::size(seq)) {
                it->it_index = i - 1;
                return Py_NewRef(L::items(seq)[i]);
            }
        }
        else {
            if (i < L::size(seq)) {
                it->it_index = i + 1;
                return Py_NewRef(L::items(seq)[i]);
            }
        }
        it->it_seq = nullptr;
        Py_DECREF(seq);
        return nullptr;
    }

    static PyObject *length_hint(PyObject *self, PyObject *)
    {
        IterObject *it = as_iter(self);
        Py_ssize_t left = 0;
        if (it->it_seq != nullptr) {
            Py_ssize_t size = L::size(it->it_seq);
            if constexpr (Reverse)
                left = it->it_index < size ? it->it_index + 1 : 0;
            else
                left = it->it_index < size ? size - it->it_index : 0;
        }
        return PyLong_FromSsize_t(left);
    }

    static PyObject *setstate(PyObject *self, PyObject *state)
    {
        Py_ssize_t index = PyLong_AsSsize_t(state);
        if (index == -1 && PyErr_Occurred())
            return nullptr;
        IterObject *it = as_iter(self);
        if (it->it_seq != nullptr) {
            Py_ssize_t size = L::size(it->it_seq);
            Py_ssize_t low = Reverse ? -1 : 0, high = Reverse ? size - 1 : size;
            it->it_index = index < low ? low : index > high ? high : index;
        }
        Py_RETURN_NONE;
    }

    static PyObject *reduce(PyObject *self, PyObject *)
    {
        return iter_reduce_with(self, Reverse ? "reversed" : "iter");
    }

    static inline PyMethodDef methods[] = {
        {"__length_hint__", length_hint, METH_NOARGS,
         "Private method returning an estimate of len(list(it))."},
        {"__reduce__", reduce, METH_NOARGS, "D.__reduce__()"},
        {"__setstate__", setstate, METH_O, "Set state information for unpickling."},
        {nullptr, nullptr, 0, nullptr},
    };
};

// The iterator type object of one container module (Reverse: the type of
// its __reversed__ iterators).  Not subclassable and without tp_new:
// iterators come only from the container.
template <class L, bool Reverse = false>
PyTypeObject make_iter_type(const char *name)
{
    return PyTypeObject{
        .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = name,
        .tp_basicsize = sizeof(IterObject),
        .tp_dealloc = iter_dealloc,
        .tp_getattro = PyObject_GenericGetAttr,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
        .tp_traverse = iter_traverse,
        .tp_clear = iter_clear,
        .tp_iter = PyObject_SelfIter,
        .tp_iternext = IterSlots<L, Reverse>::next,
        .tp_methods = IterSlots<L, Reverse>::methods,
    };
}

}  // namespace fennic::lite
