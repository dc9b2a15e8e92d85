// Construction of records: allocation, the constructors, defaults, Factory.
//
// How it works.  Every constructor allocates through the class's own tp_alloc,
// which hands out a record whose slots (fields, dict, weakref) are all empty;
// a class with cyclic GC gets it tracked at once, which is safe because
// traversal skips empty slots.  Then the fields are filled in three layers:
// positional arguments, defaults for the fields after them (from the class's
// own `__default_vals__`, a `Factory` entry being called per record), then
// keyword arguments by field name.  The `slotbase` style leaves the
// positional values and the keywords to tp_init; the `datastruct` style does
// everything in tp_new or, fastest, in the class's vectorcall, which reads the
// caller's argument array directly.
//
// A constructor that fails drops its partly built record: release accepts
// empty slots, so whatever was filled is released with it.
#include "_slotbase/slotbase.h"

namespace fennic::slotbase {

namespace {

constexpr const char kMsgTooManyArgsVectorcall[] =
    "the number of the arguments greater than the number of fields";
constexpr const char kMsgKwargNoDict[] = "Invalid kwarg: %S not in __fields__ and has not __dict__";

// An entry of the class's own namespace (bases are not searched): a new
// reference, or null with no error set when the class has no such entry.
Ref own_class_entry(PyTypeObject *tp, PyObject *name) {
    PyObject *value = PyDict_GetItemWithError(tp->tp_dict, name);
    if (!value && PyErr_Occurred())
        PyErr_Clear();  // a failed lookup counts as a missing entry
    return Ref::borrow(value);
}

PyObject *call_factory(PyObject *factory) {
    // The callable is borrowed from the Factory, which the caller's defaults
    // tuple keeps alive; a Factory never changes its callable.
    PyObject *callable = reinterpret_cast<FactoryObject *>(factory)->factory;
    PyObject *value = PyObject_CallNoArgs(callable);
    if (!value)
        replace_error("Bad call of the factory: %S", callable);
    return value;
}

// Default for a class without copy_default: a Factory entry is called, any
// other entry is shared by all records.
PyObject *plain_default(PyObject *entry) {
    if (Py_IS_TYPE(entry, &Factory_Type))
        return call_factory(entry);
    return Py_NewRef(entry);
}

// Default for a class with copy_default: mutable builtin containers and
// objects with __copy__ are copied, a Factory is called, the rest is shared.
PyObject *copied_default(PyObject *entry) {
    static PyObject *str_copy = nullptr;  // lives for the process
    if (entry == Py_None)
        return Py_NewRef(entry);
    PyTypeObject *tp = Py_TYPE(entry);
    if (tp == &PyList_Type)
        return PyList_GetSlice(entry, 0, PY_SSIZE_T_MAX);
    if (tp == &PySet_Type)
        return PySet_New(entry);
    if (tp == &PyDict_Type)
        return PyDict_Copy(entry);
    if (tp == &Factory_Type)
        return call_factory(entry);
    if (!str_copy && !(str_copy = PyUnicode_InternFromString("__copy__")))
        return nullptr;
    Ref copy = Ref::steal(PyObject_GetAttr(entry, str_copy));
    if (!copy) {
        // No __copy__: the value is shared.  Any other failure of the lookup
        // is the user's error and is reported, not silently ignored.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return nullptr;
        PyErr_Clear();
        return Py_NewRef(entry);
    }
    return PyObject_CallNoArgs(copy.get());
}

// Fills fields k..n-1 of a fresh record from the class's own defaults.
template <PyObject *(*make_default)(PyObject *)>
int fill_defaults(PyTypeObject *tp, PyObject *op, Py_ssize_t k) {
    const Py_ssize_t n = field_count(tp);
    PyObject **fields = record_fields(op);
    Ref defaults = own_class_entry(tp, str_default_vals);
    if (!defaults) {
        for (Py_ssize_t i = k; i < n; i++)
            Py_XSETREF(fields[i], Py_NewRef(Py_None));
        return 0;
    }
    // Never read past the tuple: a hand-made or replaced __default_vals__
    // that does not hold one entry per field is refused.
    if (!PyTuple_Check(defaults.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.__default_vals__ must be a tuple, not %.200s",
                     tp->tp_name, Py_TYPE(defaults.get())->tp_name);
        return -1;
    }
    if (PyTuple_GET_SIZE(defaults.get()) < n) {
        PyErr_Format(PyExc_TypeError,
                     "%.200s.__default_vals__ has %zd entries, one per field (%zd) is needed",
                     tp->tp_name, PyTuple_GET_SIZE(defaults.get()), n);
        return -1;
    }
    for (Py_ssize_t i = k; i < n; i++) {
        PyObject *value = make_default(PyTuple_GET_ITEM(defaults.get(), i));
        if (!value)
            return -1;
        // The slot is empty unless code run by a factory reached the record
        // (possible through the collector for tracked records).
        Py_XSETREF(fields[i], value);
    }
    return 0;
}

// The class's field names for keyword assignment, or null (no error) when
// its own `__fields__` is missing or is a field count: then no keyword names
// a field.
Ref field_names(PyTypeObject *tp) {
    Ref names = own_class_entry(tp, str_fields);
    if (names && !PyTuple_Check(names.get()))
        names.reset();
    return names;
}

// Position of the field called `key`, or -1.  Keywords and field names are
// usually the same interned strings, so identity is tried on all names before
// equality.  Non-string keys and names never match; the comparison of two
// strings runs no Python code.
Py_ssize_t find_field(PyObject *names, PyObject *key) {
    if (!names)
        return -1;
    const Py_ssize_t count = PyTuple_GET_SIZE(names);
    for (Py_ssize_t i = 0; i < count; i++) {
        if (PyTuple_GET_ITEM(names, i) == key)
            return i;
    }
    if (!PyUnicode_Check(key))
        return -1;
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject *name = PyTuple_GET_ITEM(names, i);
        if (PyUnicode_Check(name) && PyUnicode_Compare(name, key) == 0)
            return i;
    }
    return -1;
}

// Assigns one keyword argument: to its field, else to the instance
// dictionary when the class has a dict slot.
int assign_keyword(PyObject *op, PyObject *names, PyObject *key, PyObject *value,
                   const char *no_dict_msg) {
    Py_ssize_t i = find_field(names, key);
    if (i >= 0) {
        // The names tuple can have been replaced by a longer one after the
        // class was laid out: stay inside the field vector.
        if (i >= field_count(Py_TYPE(op))) {
            PyErr_Format(PyExc_IndexError, kMsgIndexOutOfRange, i);
            return -1;
        }
        Py_XSETREF(record_fields(op)[i], Py_NewRef(value));
        return 0;
    }
    if (Py_TYPE(op)->tp_dictoffset == 0) {
        PyErr_Format(PyExc_TypeError, no_dict_msg, key);
        return -1;
    }
    if (PyObject_SetAttr(op, key, value) < 0) {
        replace_error(kMsgKwarg, key);
        return -1;
    }
    return 0;
}

// Number of positional arguments if it fits the class, else -1 with TypeError.
Py_ssize_t positional_count(PyTypeObject *tp, Py_ssize_t k, const char *msg) {
    if (k > field_count(tp)) {
        PyErr_SetString(PyExc_TypeError, msg);
        return -1;
    }
    return k;
}

// A new record of `tp` with fields 0..k-1 set to `values` (or to None when
// `values` is null: the slotbase style's placeholders) and the rest to the
// class's defaults.  `k` has been checked against the field count.
template <PyObject *(*make_default)(PyObject *)>
Ref new_record(PyTypeObject *tp, PyObject *const *values, Py_ssize_t k) {
    Ref rec = Ref::steal(record_alloc(tp));
    if (!rec)
        return rec;
    PyObject **fields = record_fields(rec.get());
    for (Py_ssize_t i = 0; i < k; i++)
        fields[i] = Py_NewRef(values ? values[i] : Py_None);
    if (k < field_count(tp) && fill_defaults<make_default>(tp, rec.get(), k) < 0)
        rec.reset();
    return rec;
}

template <PyObject *(*make_default)(PyObject *)>
PyObject *new_with_placeholders(PyTypeObject *tp, PyObject *args) {
    const Py_ssize_t k = positional_count(tp, PyTuple_GET_SIZE(args), kMsgTooManyArgs);
    if (k < 0)
        return nullptr;
    return new_record<make_default>(tp, nullptr, k).release();
}

// Empties every slot behind the object header: fields, dict and weakref slot.
void clear_slots(PyObject *op, PyTypeObject *tp) {
    memset(record_fields(op), 0, tp->tp_basicsize - sizeof(PyObject));
}

}  // namespace

void replace_error(const char *fmt, PyObject *obj) {
    if (PyErr_ExceptionMatches(PyExc_Exception))
        PyErr_Format(PyExc_TypeError, fmt, obj);  // clears the old one, no chaining
}

// ---------------------------------------------------------------------------
// Allocation

PyObject *slotbase_alloc(PyTypeObject *tp, Py_ssize_t) {
    PyObject *op = PyObject_New(PyObject, tp);  // takes a reference to a heap type
    if (!op)
        return nullptr;
    clear_slots(op, tp);
    return op;
}

PyObject *slotbase_alloc_gc(PyTypeObject *tp, Py_ssize_t) {
    PyObject *op = PyObject_GC_New(PyObject, tp);
    if (!op)
        return nullptr;
    clear_slots(op, tp);
    PyObject_GC_Track(op);
    return op;
}

// ---------------------------------------------------------------------------
// slotbase style: tp_new puts placeholders and defaults, tp_init the values.

PyObject *slotbase_new(PyTypeObject *tp, PyObject *args, PyObject *) {
    return new_with_placeholders<plain_default>(tp, args);
}

PyObject *slotbase_new_copy_default(PyTypeObject *tp, PyObject *args, PyObject *) {
    return new_with_placeholders<copied_default>(tp, args);
}

int slotbase_init(PyObject *op, PyObject *args, PyObject *kwds) {
    const Py_ssize_t k = positional_count(Py_TYPE(op), PyTuple_GET_SIZE(args), kMsgTooManyArgs);
    if (k < 0)
        return -1;
    PyObject **fields = record_fields(op);
    for (Py_ssize_t i = 0; i < k; i++)
        Py_XSETREF(fields[i], Py_NewRef(PyTuple_GET_ITEM(args, i)));
    if (kwds)
        return record_assign_kwargs(op, kwds);
    return 0;
}

// ---------------------------------------------------------------------------
// datastruct style: everything happens in the constructor.

PyObject *datastruct_new(PyTypeObject *tp, PyObject *args, PyObject *kwds) {
    const Py_ssize_t k = positional_count(tp, PyTuple_GET_SIZE(args), kMsgTooManyArgs);
    if (k < 0)
        return nullptr;
    Ref rec = new_record<plain_default>(tp, PySequence_Fast_ITEMS(args), k);
    if (!rec || (kwds && record_assign_kwargs(rec.get(), kwds) < 0))
        return nullptr;
    return rec.release();
}

int datastruct_init(PyObject *, PyObject *, PyObject *) { return 0; }

PyObject *datastruct_vectorcall(PyObject *cls, PyObject *const *args, size_t nargsf,
                                PyObject *kwnames) {
    auto *tp = reinterpret_cast<PyTypeObject *>(cls);
    const Py_ssize_t k = positional_count(tp, PyVectorcall_NARGS(nargsf), kMsgTooManyArgsVectorcall);
    if (k < 0)
        return nullptr;
    Ref rec = new_record<plain_default>(tp, args, k);
    if (!rec)
        return nullptr;
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        Ref names = field_names(tp);
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nkw; j++) {
            if (assign_keyword(rec.get(), names.get(), PyTuple_GET_ITEM(kwnames, j), args[k + j],
                               kMsgKwarg) < 0)
                return nullptr;
        }
    }
    return rec.release();
}

// ---------------------------------------------------------------------------
// Keyword assignment (dict form)

int record_assign_kwargs(PyObject *op, PyObject *mapping) {
    if (PyDict_CheckExact(mapping)) {
        if (PyDict_GET_SIZE(mapping) == 0)
            return 0;
        Ref names = field_names(Py_TYPE(op));
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(mapping, &pos, &key, &value)) {
            // Hold both: the assignment can run Python code (the release of
            // a field's old value, a __setattr__) that changes the dict.
            Ref key_ref = Ref::borrow(key), value_ref = Ref::borrow(value);
            if (assign_keyword(op, names.get(), key, value, kMsgKwargNoDict) < 0)
                return -1;
        }
        return 0;
    }
    Ref names = field_names(Py_TYPE(op));
    Ref keys = Ref::steal(PyObject_GetIter(mapping));
    if (!keys)
        return -1;
    while (Ref key = Ref::steal(PyIter_Next(keys.get()))) {
        Ref value = Ref::steal(PyObject_GetItem(mapping, key.get()));
        if (!value || assign_keyword(op, names.get(), key.get(), value.get(), kMsgKwargNoDict) < 0)
            return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// ---------------------------------------------------------------------------
// Factory

PyObject *factory_new(PyTypeObject *tp, PyObject *args, PyObject *) {
    if (PyTuple_GET_SIZE(args) != 1) {
        PyErr_SetString(PyExc_TypeError, "number of arguments != 1");
        return nullptr;
    }
    PyObject *op = tp->tp_alloc(tp, 0);
    if (!op)
        return nullptr;
    reinterpret_cast<FactoryObject *>(op)->factory = Py_NewRef(PyTuple_GET_ITEM(args, 0));
    return op;
}

void factory_dealloc(PyObject *op) {
    PyTypeObject *tp = Py_TYPE(op);
    Py_CLEAR(reinterpret_cast<FactoryObject *>(op)->factory);
    tp->tp_free(op);
    // A subclass made in Python releases through subtype_dealloc, which drops
    // the class reference itself after calling this function.
    if ((tp->tp_flags & Py_TPFLAGS_HEAPTYPE) && tp->tp_dealloc == factory_dealloc)
        Py_DECREF(tp);
}

}  // namespace fennic::slotbase
