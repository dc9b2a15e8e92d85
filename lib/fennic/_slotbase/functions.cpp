// Module functions that create, copy, change and convert records without
// going through a record class's constructor: make, clone, update, asdict,
// astuple.  Each checks what it was given before it touches a field slot.
#include "_slotbase/slotbase.h"

namespace fennic::slotbase {

namespace {

// The record that clone, asdict and astuple take as their one positional
// argument (update counts its arguments itself, with its own message).
PyObject *record_arg(PyObject *args, const char *func) {
    if (PyTuple_GET_SIZE(args) != 1) {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly one positional argument (%zd given)",
                     func, PyTuple_GET_SIZE(args));
        return nullptr;
    }
    return PyTuple_GET_ITEM(args, 0);
}

PyObject *check_record(PyObject *op, const char *func) {
    if (is_record(op))
        return op;
    PyErr_Format(PyExc_TypeError, "%s() argument must be a record, not '%.200s'", func,
                 Py_TYPE(op)->tp_name);
    return nullptr;
}

PyObject *single_record(PyObject *args, const char *func) {
    PyObject *op = record_arg(args, func);
    return op ? check_record(op, func) : nullptr;
}

}  // namespace

PyObject *record_values(PyObject *op) {
    Ref values = Ref::steal(PyTuple_New(field_count(Py_TYPE(op))));
    if (!values)
        return nullptr;
    // The tuple has exactly as many items as the record has fields; nothing
    // below runs Python code.
    PyObject **fields = record_fields(op);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(values.get()); i++) {
        if (!fields[i])
            return empty_field_error(op, i);
        PyTuple_SET_ITEM(values.get(), i, Py_NewRef(fields[i]));
    }
    return values.release();
}

PyObject *record_make(PyObject *, PyObject *args, PyObject *kwds) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "nargs < 1");
        return nullptr;
    }
    if (nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "nargs > 2");
        return nullptr;
    }
    PyObject *cls = PyTuple_GET_ITEM(args, 0);
    if (!PyType_Check(cls) || !is_record_type(reinterpret_cast<PyTypeObject *>(cls))) {
        PyErr_Format(PyExc_TypeError, "make() argument 1 must be a record class, not %R", cls);
        return nullptr;
    }
    Ref values;
    if (nargs == 1)
        values = Ref::borrow(empty_tuple);
    else if (PyTuple_CheckExact(PyTuple_GET_ITEM(args, 1)))
        values = Ref::borrow(PyTuple_GET_ITEM(args, 1));
    else
        values = Ref::steal(PySequence_Tuple(PyTuple_GET_ITEM(args, 1)));
    if (!values)
        return nullptr;

    // The class's own constructor, defaults and factories are bypassed: every
    // field starts as None, then takes the values and keywords given.
    auto *tp = reinterpret_cast<PyTypeObject *>(cls);
    Ref record = Ref::steal(record_alloc(tp));
    if (!record)
        return nullptr;
    PyObject **fields = record_fields(record.get());
    for (Py_ssize_t i = 0; i < field_count(tp); i++)
        fields[i] = Py_NewRef(Py_None);
    if (slotbase_init(record.get(), values.get(), kwds) < 0)
        return nullptr;
    return record.release();
}

PyObject *record_clone(PyObject *, PyObject *args, PyObject *kwds) {
    PyObject *op = single_record(args, "clone");
    if (!op)
        return nullptr;
    Ref copy = Ref::steal(record_copy(op));
    if (!copy)
        return nullptr;
    if (kwds && record_assign_kwargs(copy.get(), kwds) < 0)
        return nullptr;
    return copy.release();
}

PyObject *record_update(PyObject *, PyObject *args, PyObject *kwds) {
    if (PyTuple_GET_SIZE(args) != 1) {
        PyErr_SetString(PyExc_TypeError, "Only one argument is allowed");
        return nullptr;
    }
    PyObject *op = check_record(PyTuple_GET_ITEM(args, 0), "update");
    if (!op)
        return nullptr;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (kwds && PyDict_Next(kwds, &pos, &key, &value)) {
        // Keep both alive across the assignment, which runs Python code.
        Ref name = Ref::borrow(key);
        Ref held = Ref::borrow(value);
        if (PyObject_SetAttr(op, name.get(), held.get()) < 0) {
            replace_error(kMsgKwarg, name.get());
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyObject *record_asdict(PyObject *, PyObject *args) {
    PyObject *op = single_record(args, "asdict");
    if (!op)
        return nullptr;
    Ref names = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(op)), str_fields));
    if (!names)
        return nullptr;
    if (!PyTuple_Check(names.get())) {
        PyErr_SetString(PyExc_TypeError, "__fields__ should be a tuple");
        return nullptr;
    }
    Py_ssize_t count = PyTuple_GET_SIZE(names.get());
    if (count > field_count(Py_TYPE(op))) {
        PyErr_Format(PyExc_TypeError, "__fields__ of %.200s names %zd fields, its records have %zd",
                     Py_TYPE(op)->tp_name, count, field_count(Py_TYPE(op)));
        return nullptr;
    }
    Ref dict = Ref::steal(PyDict_New());
    if (!dict)
        return nullptr;
    // Storing a key may run its __hash__/__eq__: re-check the bound each step.
    for (Py_ssize_t i = 0; i < count && i < field_count(Py_TYPE(op)); i++) {
        Ref value = Ref::steal(record_field(op, i));
        if (!value || PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(names.get(), i), value.get()) < 0)
            return nullptr;
    }
    return dict.release();
}

PyObject *record_astuple(PyObject *, PyObject *args) {
    PyObject *op = single_record(args, "astuple");
    return op ? record_values(op) : nullptr;
}

}  // namespace fennic::slotbase
