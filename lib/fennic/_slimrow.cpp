// fennic._slimrow: fixed-size tuples that live by reference counting alone.
//
// `slimrow` and `mutabletuple` share the memory layout of the interpreter's
// tuple (a variable-size header followed by the element references inline),
// but carry no collector header and are never tracked: an instance of n
// elements takes 24 + 8n bytes, sixteen fewer than a tuple.  `slimrow` is
// immutable and hashable; `mutabletuple` lets elements (and equal-length
// slices) be replaced in place, never changes its length, and is unhashable.
//
// Both types are called through their own vectorcall entry, which copies the
// caller's arguments straight into a fresh object.  Python subclasses go
// through tp_new instead and are allocated by their own tp_alloc: the
// interpreter gives heap subclasses a collector header and possibly an
// instance dictionary behind the elements, which the compact allocation of the
// base types does not provide.  Release always returns memory through the
// instance type's tp_free, which matches whichever allocation was used.
//
// Key handling, slice rules, the shared messages, the iterator and the
// iterative release of deep nestings come from lite/, which `_slimvec` uses
// as well.

#include "common/ref.h"

namespace {

using fennic::Ref;

extern PyTypeObject SlimRowType;
extern PyTypeObject MutableTupleType;

// ---------------------------------------------------------------------------
// Layout, allocation, construction
// ---------------------------------------------------------------------------

inline PyObject **row_items(PyObject *op) {
    return reinterpret_cast<PyTupleObject *>(op)->ob_item;
}

// True for slimrow, mutabletuple and their subclasses.  A real subtype test,
// not PyObject_IsInstance: an object may claim any class through __class__,
// and the callers read the operand's memory as a row.
inline bool row_check(PyObject *op) {
    return Py_IS_TYPE(op, &SlimRowType) || Py_IS_TYPE(op, &MutableTupleType) ||
           PyObject_TypeCheck(op, &SlimRowType) || PyObject_TypeCheck(op, &MutableTupleType);
}

// A new instance of `type` with n unfilled slots.  The two base types get the
// compact, collector-free block; any other type (a Python subclass) is
// allocated by its own tp_alloc, which adds the collector header, zeroes the
// dictionary slot and tracks the object as that type requires.
PyObject *row_alloc(PyTypeObject *type, Py_ssize_t n) {
    // Guard the byte count against wrapping round: the allocator multiplies
    // without checking.
    if (n > (PY_SSIZE_T_MAX - type->tp_basicsize) / static_cast<Py_ssize_t>(sizeof(PyObject *)) - 2)
        return PyErr_NoMemory();
    if (type == &SlimRowType || type == &MutableTupleType)
        return reinterpret_cast<PyObject *>(PyObject_NewVar(PyVarObject, type, n));
    return type->tp_alloc(type, n);
}

// A new instance of `type` holding new references to items[0..n).
PyObject *row_from_array(PyTypeObject *type, PyObject *const *items, Py_ssize_t n) {
    PyObject *self = row_alloc(type, n);
    if (self == nullptr)
        return nullptr;
    PyObject **dst = row_items(self);
    for (Py_ssize_t i = 0; i < n; i++)
        dst[i] = Py_NewRef(items[i]);
    return self;
}

PyObject *row_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *) {
    return row_from_array(reinterpret_cast<PyTypeObject *>(type), args, PyVectorcall_NARGS(nargsf));
}

PyObject *row_new(PyTypeObject *type, PyObject *args, PyObject *) {
    return row_from_array(type, reinterpret_cast<PyTupleObject *>(args)->ob_item, PyTuple_GET_SIZE(args));
}

int row_init(PyObject *, PyObject *, PyObject *) { return 0; }

void row_dealloc(PyObject *self) {
    PyObject **items = row_items(self);
    for (Py_ssize_t i = Py_SIZE(self) - 1; i >= 0; i--)
        Py_CLEAR(items[i]);
    Py_TYPE(self)->tp_free(self);
}

// ---------------------------------------------------------------------------
// Length, concatenation, repetition
// ---------------------------------------------------------------------------

Py_ssize_t row_length(PyObject *self) { return Py_SIZE(self); }

PyObject *row_concat(PyObject *self, PyObject *other) {
    if (!row_check(other)) {
        PyErr_Format(PyExc_TypeError, "can only concatenate tuple (not \"%.200s\") to tuple",
                     Py_TYPE(other)->tp_name);
        return nullptr;
    }
    Py_ssize_t na = Py_SIZE(self), nb = Py_SIZE(other);
    if (na > PY_SSIZE_T_MAX - nb)
        return PyErr_NoMemory();
    PyObject *result = row_alloc(Py_TYPE(self), na + nb);
    if (result == nullptr)
        return nullptr;
    PyObject **dst = row_items(result), **a = row_items(self), **b = row_items(other);
    for (Py_ssize_t i = 0; i < na; i++)
        dst[i] = Py_NewRef(a[i]);
    for (Py_ssize_t i = 0; i < nb; i++)
        dst[na + i] = Py_NewRef(b[i]);
    return result;
}

PyObject *row_repeat(PyObject *self, Py_ssize_t count) {
    Py_ssize_t n = Py_SIZE(self);
    if (count < 0 || n == 0)
        count = 0;
    else if (count > PY_SSIZE_T_MAX / n)
        return PyErr_NoMemory();
    PyObject *result = row_alloc(Py_TYPE(self), n * count);
    if (result == nullptr)
        return nullptr;
    PyObject **src = row_items(self), **dst = row_items(result);
    for (Py_ssize_t k = 0; k < count; k++, dst += n)
        for (Py_ssize_t i = 0; i < n; i++)
            dst[i] = Py_NewRef(src[i]);
    return result;
}

// ---------------------------------------------------------------------------
// Comparison, hash, representation
// ---------------------------------------------------------------------------

PyObject *row_richcompare(PyObject *self, PyObject *other, int op) {
    if (!row_check(self) || !row_check(other))
        Py_RETURN_NOTIMPLEMENTED;
    Py_ssize_t na = Py_SIZE(self), nb = Py_SIZE(other);
    if (na != nb && (op == Py_EQ || op == Py_NE))
        return PyBool_FromLong(op == Py_NE);
    // Lengths never change, but a comparison may replace elements of a
    // mutabletuple: each pair is held while it is compared and read afresh.
    Py_ssize_t i = 0;
    for (; i < na && i < nb; i++) {
        Ref a = Ref::borrow(row_items(self)[i]), b = Ref::borrow(row_items(other)[i]);
        int eq = PyObject_RichCompareBool(a.get(), b.get(), Py_EQ);
        if (eq < 0)
            return nullptr;
        if (eq == 0)
            break;
    }
    if (i >= na || i >= nb)
        Py_RETURN_RICHCOMPARE(na, nb, op);
    if (op == Py_EQ)
        Py_RETURN_FALSE;
    if (op == Py_NE)
        Py_RETURN_TRUE;
    Ref a = Ref::borrow(row_items(self)[i]), b = Ref::borrow(row_items(other)[i]);
    return PyObject_RichCompare(a.get(), b.get(), op);
}

// The row hash: tuple-style mixing whose multiplier grows by the number of
// elements still to come.  Only `slimrow` has it, and a slimrow never
// changes, so its elements can be read in place.
Py_hash_t slimrow_hash(PyObject *self) {
    Py_ssize_t n = Py_SIZE(self);
    Py_uhash_t x = 3430008, mult = 1000003;
    for (Py_ssize_t k = 0; k < n; k++) {
        Py_hash_t y = PyObject_Hash(row_items(self)[k]);
        if (y == -1)
            return -1;
        x = (x ^ static_cast<Py_uhash_t>(y)) * mult;
        mult += static_cast<Py_uhash_t>(82520 + 2 * (n - 1 - k));
    }
    x += 97531;
    if (x == static_cast<Py_uhash_t>(-1))
        return -2;
    return static_cast<Py_hash_t>(x);
}

PyObject *row_repr(PyObject *self) {
    Py_ssize_t n = Py_SIZE(self);
    if (n == 0)
        return PyUnicode_FromString("slimrow()");
    if (n == 1) {
        Ref item = Ref::borrow(row_items(self)[0]);
        Ref text = Ref::steal(PyObject_Repr(item.get()));
        if (!text)
            return nullptr;
        return PyUnicode_FromFormat("slimrow(%U)", text.get());
    }
    // The layout is the tuple's, so the tuple's own repr gives "(a, b, ...)"
    // and shows a row already being represented as "(...)".
    Ref text = Ref::steal(PyTuple_Type.tp_repr(self));
    if (!text)
        return nullptr;
    return PyUnicode_FromFormat("slimrow%U", text.get());
}

// ---------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------

// The instance dictionary of a subclass instance, borrowed; null when the
// type has none or it was never created.
PyObject *row_dict(PyObject *self) {
    if (Py_TYPE(self)->tp_dictoffset == 0)
        return nullptr;
    PyObject **slot = _PyObject_GetDictPtr(self);
    return slot ? *slot : nullptr;
}

PyObject *row_copy(PyObject *self, PyObject *) {
    Ref result = Ref::steal(row_from_array(Py_TYPE(self), row_items(self), Py_SIZE(self)));
    if (!result)
        return nullptr;
    // A subclass instance keeps its attributes in the copy.
    PyObject *dict = row_dict(self);
    if (dict != nullptr && PyDict_GET_SIZE(dict) > 0) {
        Ref copy = Ref::steal(PyDict_Copy(dict));
        if (!copy || PyObject_GenericSetDict(result.get(), copy.get(), nullptr) < 0)
            return nullptr;
    }
    return result.release();
}

PyObject *row_getnewargs(PyObject *self, PyObject *) {
    Py_ssize_t n = Py_SIZE(self);
    PyObject *args = PyTuple_New(n);
    if (args == nullptr)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; i++)
        PyTuple_SET_ITEM(args, i, Py_NewRef(row_items(self)[i]));
    return args;
}

PyObject *row_nonzero(PyObject *self, PyObject *) { return PyBool_FromLong(Py_SIZE(self) > 0); }

PyObject *row_sizeof(PyObject *self, PyObject *) {
    return PyLong_FromSsize_t(SlimRowType.tp_basicsize +
                              Py_SIZE(self) * static_cast<Py_ssize_t>(sizeof(PyObject *)));
}

// (type, elements): loading calls the type with the elements as arguments.
// A subclass instance with attributes adds them as the third, state entry.
PyObject *row_reduce(PyObject *self, PyObject *) {
    Ref args = Ref::steal(PySequence_Tuple(self));
    if (!args)
        return nullptr;
    PyObject *dict = row_dict(self);
    if (dict != nullptr && PyDict_GET_SIZE(dict) > 0)
        return PyTuple_Pack(3, reinterpret_cast<PyObject *>(Py_TYPE(self)), args.get(), dict);
    return PyTuple_Pack(2, reinterpret_cast<PyObject *>(Py_TYPE(self)), args.get());
}

PyMethodDef row_methods[] = {
    {"__getnewargs__", row_getnewargs, METH_NOARGS, nullptr},
    {"__copy__", row_copy, METH_NOARGS, "D.copy() -> a shallow copy of D."},
    {"__nonzero__", row_nonzero, METH_NOARGS, "t.__nonzero__ -> bool"},
    {"__sizeof__", row_sizeof, METH_NOARGS, "T.__sizeof__() -- size of T in memory, in bytes"},
    {"__reduce__", row_reduce, METH_NOARGS, "D.__reduce__()"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Type objects and module
// ---------------------------------------------------------------------------

PySequenceMethods slimrow_as_sequence = {
    .sq_length = row_length,
    .sq_concat = row_concat,
    .sq_repeat = row_repeat,
};

PySequenceMethods mutabletuple_as_sequence = {
    .sq_length = row_length,
    .sq_concat = row_concat,
    .sq_repeat = row_repeat,
};

PyMappingMethods slimrow_as_mapping = {
    .mp_length = row_length,
};

PyMappingMethods mutabletuple_as_mapping = {
    .mp_length = row_length,
};

constexpr unsigned long row_flags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_SEQUENCE | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_BASETYPE;

const char row_doc[] = "slimrow([...]) --> slimrow\n\n";

PyTypeObject SlimRowType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic.slimrow.slimrow",
    .tp_basicsize = sizeof(PyVarObject),
    .tp_itemsize = sizeof(PyObject *),
    .tp_dealloc = row_dealloc,
    .tp_vectorcall_offset = 0,
    .tp_repr = row_repr,
    .tp_as_sequence = &slimrow_as_sequence,
    .tp_as_mapping = &slimrow_as_mapping,
    .tp_hash = slimrow_hash,
    .tp_flags = row_flags,
    .tp_doc = row_doc,
    .tp_richcompare = row_richcompare,
    .tp_methods = row_methods,
    .tp_init = row_init,
    .tp_new = row_new,
    .tp_free = PyObject_Free,
    .tp_vectorcall = row_vectorcall,
};

PyTypeObject MutableTupleType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic.slimrow.mutabletuple",
    .tp_basicsize = sizeof(PyVarObject),
    .tp_itemsize = sizeof(PyObject *),
    .tp_dealloc = row_dealloc,
    .tp_vectorcall_offset = 0,
    .tp_repr = row_repr,
    .tp_as_sequence = &mutabletuple_as_sequence,
    .tp_as_mapping = &mutabletuple_as_mapping,
    .tp_hash = PyObject_HashNotImplemented,
    .tp_flags = row_flags,
    .tp_doc = row_doc,
    .tp_richcompare = row_richcompare,
    .tp_methods = row_methods,
    .tp_init = row_init,
    .tp_new = row_new,
    .tp_free = PyObject_Free,
    .tp_vectorcall = row_vectorcall,
};

PyModuleDef slimrow_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "fennic._slimrow",
    .m_doc = "Slimrow module provide mutable and immutable tuple types without cyclic garbage "
             "collection (reference count only).",
    .m_size = -1,
};

void add_type(PyObject *module, const char *name, PyTypeObject *type) {
    Py_INCREF(type);
    PyModule_AddObject(module, name, reinterpret_cast<PyObject *>(type));
}

}  // namespace

PyMODINIT_FUNC PyInit__slimrow(void) {
    if (PyObject *existing = PyState_FindModule(&slimrow_module))
        return Py_NewRef(existing);
    PyObject *module = PyModule_Create2(&slimrow_module, PYTHON_API_VERSION);
    if (module == nullptr)
        return nullptr;
    if (PyType_Ready(&SlimRowType) < 0)
        _Py_FatalErrorFunc("PyInit__slimrow", "Can't initialize slimrow type");
    if (PyType_Ready(&MutableTupleType) < 0)
        _Py_FatalErrorFunc("PyInit__slimrow", "Can't initialize slimrowreadonly type");
    add_type(module, "slimrow", &SlimRowType);
    add_type(module, "mutabletuple", &MutableTupleType);
    return module;
}
