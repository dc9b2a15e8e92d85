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

// If `name` is a read-only field of the record's class, replaces the pending
// error by AttributeError saying so and returns true.
bool readonly_field_error(PyObject *op, PyObject *name) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError) || !PyUnicode_Check(name))
        return false;
    // The field's descriptor, from the class or a record base (dictionary
    // lookups with a str key run no Python code).
    PyObject *descr = nullptr;
    PyObject *mro = Py_TYPE(op)->tp_mro;
    for (Py_ssize_t i = 0; !descr && mro && i < PyTuple_GET_SIZE(mro); i++) {
        PyObject *dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        descr = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
        if (!descr && PyErr_Occurred())
            return false;
    }
    bool readonly = false;
    if (descr && Py_IS_TYPE(descr, &PyMemberDescr_Type))
        readonly = reinterpret_cast<PyMemberDescrObject *>(descr)->d_member->flags & Py_READONLY;
    else if (descr && PyObject_TypeCheck(descr, &SlotBaseProperty_Type))
        readonly = reinterpret_cast<SlotBasePropertyObject *>(descr)->readonly;
    if (!readonly)
        return false;
    PyErr_Format(PyExc_AttributeError, "update(): field '%U' of the read-only record %.200s "
                 "cannot be changed; use clone() for a changed copy",
                 name, Py_TYPE(op)->tp_name);
    return true;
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
    if (tp->tp_flags & Py_TPFLAGS_IS_ABSTRACT) {
        abstract_class_error(tp);  // bypassing the constructor makes no instance of it
        return nullptr;
    }
    Ref record = Ref::steal(record_alloc(tp));
    if (!record)
        return nullptr;
    PyObject **fields = record_fields(record.get());
    for (Py_ssize_t i = 0; i < field_count(tp); i++)
        fields[i] = Py_NewRef(Py_None);
    if (record_init_values(record.get(), values.get(), kwds, true) < 0)
        return nullptr;
    return record.release();
}

namespace {

// A copy of the record with the keywords assigned, checked by the class's
// __post_init__ when its constructors run one.  The record is not changed.
PyObject *clone_with(PyObject *op, PyObject *kwds) {
    Ref copy = Ref::steal(record_copy(op));
    if (!copy)
        return nullptr;
    if (kwds && record_assign_kwargs(copy.get(), kwds) < 0)
        return nullptr;
    if (record_post_init(copy.get()) < 0)
        return nullptr;
    return copy.release();
}

}  // namespace

PyObject *record_clone(PyObject *, PyObject *args, PyObject *kwds) {
    PyObject *op = single_record(args, "clone");
    return op ? clone_with(op, kwds) : nullptr;
}

PyObject *record_replace(PyObject *op, PyObject *args, PyObject *kwds) {
    if (PyTuple_GET_SIZE(args) != 0) {
        PyErr_Format(PyExc_TypeError, "__replace__() takes no positional arguments (%zd given)",
                     PyTuple_GET_SIZE(args));
        return nullptr;
    }
    return clone_with(op, kwds);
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
            // A read-only field says so; every other refusal keeps the
            // invalid-keyword message.
            if (!readonly_field_error(op, name.get()))
                replace_error(kMsgKwarg, name.get());
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyObject *record_asdict(PyObject *, PyObject *args, PyObject *kwds) {
    PyObject *op = single_record(args, "asdict");
    if (!op)
        return nullptr;
    if (int recurse = recurse_flag(kwds, "asdict"))
        return recurse < 0 ? nullptr : record_to_plain(op, "asdict");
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
    // Then the entries of the instance dictionary, after the fields (a key
    // equal to a field name keeps the field's value, as the record's own
    // attribute lookup does).  The dictionary is held: storing runs keys'
    // __eq__, which may replace it.
    PyObject **slot = record_dict_slot(op);
    if (slot && *slot && PyDict_Check(*slot)) {
        Ref extra = Ref::borrow(*slot);
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(extra.get(), &pos, &key, &value)) {
            Ref key_ref = Ref::borrow(key), value_ref = Ref::borrow(value);
            int present = PyDict_Contains(dict.get(), key);
            if (present < 0 || (!present && PyDict_SetItem(dict.get(), key, value) < 0))
                return nullptr;
        }
    }
    return dict.release();
}

PyObject *record_astuple(PyObject *, PyObject *args, PyObject *kwds) {
    PyObject *op = single_record(args, "astuple");
    if (!op)
        return nullptr;
    if (int recurse = recurse_flag(kwds, "astuple"))
        return recurse < 0 ? nullptr : record_to_plain(op, "astuple");
    return record_values(op);
}

}  // namespace fennic::slotbase
