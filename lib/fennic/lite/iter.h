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
// __setstate__; an exhausted iterator pickles as (builtins.iter, ((),)).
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

inline PyObject *iter_reduce(PyObject *self, PyObject *)
{
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins)
        return nullptr;
    PyObject *iter = PyObject_GetAttrString(builtins.get(), "iter");
    if (iter == nullptr)
        return nullptr;
    IterObject *it = as_iter(self);
    if (it->it_seq == nullptr)
        return Py_BuildValue("N(())", iter);
    return Py_BuildValue("N(O)n", iter, it->it_seq, it->it_index);
}

template <class L>
struct IterSlots {
    static PyObject *next(PyObject *self)
    {
        IterObject *it = as_iter(self);
        PyObject *seq = it->it_seq;
        if (seq == nullptr)
            return nullptr;
        if (it->it_index < L::size(seq))
            return Py_NewRef(L::items(seq)[it->it_index++]);
        it->it_seq = nullptr;
        Py_DECREF(seq);
        return nullptr;
    }

    static PyObject *length_hint(PyObject *self, PyObject *)
    {
        IterObject *it = as_iter(self);
        Py_ssize_t left = 0;
        if (it->it_seq != nullptr && it->it_index < L::size(it->it_seq))
            left = L::size(it->it_seq) - it->it_index;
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
            it->it_index = index < 0 ? 0 : index > size ? size : index;
        }
        Py_RETURN_NONE;
    }

    static inline PyMethodDef methods[] = {
        {"__length_hint__", length_hint, METH_NOARGS,
         "Private method returning an estimate of len(list(it))."},
        {"__reduce__", iter_reduce, METH_NOARGS, "D.__reduce__()"},
        {"__setstate__", setstate, METH_O, "Set state information for unpickling."},
        {nullptr, nullptr, 0, nullptr},
    };
};

// The iterator type object of one container module.  Not subclassable and
// without tp_new: iterators come only from the container's tp_iter.
template <class L>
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
        .tp_iternext = IterSlots<L>::next,
        .tp_methods = IterSlots<L>::methods,
    };
}

}  // namespace fennic::lite
