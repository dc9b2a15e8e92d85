// Pickle and copy support for records and record iterators.
//
// These reduce values are a stored format, read back by later builds:
//   record    (cls, values)          no instance dictionary
//             (cls, values, state)   state: a copy of the instance dictionary
//   iterator  (iter, (record,), position)
// Loading calls cls(*values) and then __setstate__(state), or iter(record)
// and then __setstate__(position).
#include "_slotbase/slotbase.h"

namespace fennic::slotbase {

namespace {

// A copy of the record's instance dictionary, or null without an exception
// when it has none (no dict slot, or the slot still empty).
PyObject *copy_instance_dict(PyObject *op) {
    PyObject **slot = record_dict_slot(op);
    if (!slot || !*slot)
        return nullptr;
    Ref dict = Ref::borrow(*slot);
    return PyDict_Copy(dict.get());
}

}  // namespace

PyObject *record_reduce(PyObject *op, PyObject *) {
    Ref values = Ref::steal(record_values(op));
    if (!values)
        return nullptr;
    auto *cls = reinterpret_cast<PyObject *>(Py_TYPE(op));
    Ref state = Ref::steal(copy_instance_dict(op));
    if (state)
        return PyTuple_Pack(3, cls, values.get(), state.get());
    if (PyErr_Occurred())
        return nullptr;
    return PyTuple_Pack(2, cls, values.get());
}

PyObject *record_reduce_ex(PyObject *op, PyObject *) {
    // What object.__reduce_ex__ does, without its detour: a class that writes
    // its own __reduce__ gets it called; every other record reduces here.
    static PyObject *str_reduce = nullptr;  // lives for the process
    if (!str_reduce && !(str_reduce = PyUnicode_InternFromString("__reduce__")))
        return nullptr;
    Ref reduce = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(op)), str_reduce));
    if (!reduce)
        return nullptr;
    if (Py_IS_TYPE(reduce.get(), &PyMethodDescr_Type) &&
        reinterpret_cast<PyMethodDescrObject *>(reduce.get())->d_method->ml_meth == record_reduce)
        return record_reduce(op, nullptr);
    return PyObject_CallOneArg(reduce.get(), op);
}

PyObject *record_getstate(PyObject *op, PyObject *) {
    PyObject *state = copy_instance_dict(op);
    if (state || PyErr_Occurred())
        return state;
    Py_RETURN_NONE;
}

PyObject *record_setstate(PyObject *op, PyObject *state) {
    // None carries nothing to restore (the reduce value has no state then).
    if (state == Py_None)
        Py_RETURN_NONE;
    Py_ssize_t offset = Py_TYPE(op)->tp_dictoffset;
    if (offset == 0) {
        PyErr_SetString(PyExc_TypeError, "object has no __dict__");
        return nullptr;
    }
    if (offset < 0) {
        PyErr_SetString(PyExc_AttributeError, "This object has no __dict__");
        return nullptr;
    }
    PyObject **slot = record_dict_slot(op);
    if (!*slot) {
        PyObject *fresh = PyDict_New();
        if (!fresh) {
            PyErr_SetString(PyExc_TypeError, "can't create dict");
            return nullptr;
        }
        // The allocation may have run a collection whose callbacks gave the
        // record a dictionary meanwhile: keep that one.
        if (*slot)
            Py_DECREF(fresh);
        else
            *slot = fresh;
    }
    // The state goes into the dictionary only, never through the field
    // descriptors.
    Ref dict = Ref::borrow(*slot);
    if (PyDict_Update(dict.get(), state) < 0) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "dict update failed");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *slotbaseiter_reduce(PyObject *op, PyObject *) {
    auto *it = reinterpret_cast<SlotBaseIterObject *>(op);
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins)
        return nullptr;
    PyObject *iter = PyObject_GetAttrString(builtins.get(), "iter");
    if (!iter)
        return nullptr;
    return Py_BuildValue("N(O)n", iter, it->it_obj ? it->it_obj : Py_None, it->it_pos);
}

PyObject *slotbaseiter_setstate(PyObject *op, PyObject *state) {
    auto *it = reinterpret_cast<SlotBaseIterObject *>(op);
    Py_ssize_t pos = PyLong_AsSsize_t(state);
    if (pos == -1 && PyErr_Occurred())
        return nullptr;
    it->it_pos = pos < 0 ? 0 : pos > it->it_len ? it->it_len : pos;
    Py_RETURN_NONE;
}

}  // namespace fennic::slotbase
