// floorrow: the speed floor for a container type defined outside the
// interpreter core, built for the benchmark report only (never shipped).
//
// A `floorrow` is a fixed array of references behind a variable-size object
// header, with the barest slots a tuple-like type can have: creation from
// positional arguments through vectorcall, length, item by index, an
// iterator, the tuple hash and tuple comparison.  It is immutable and takes
// no part in cyclic garbage collection, so every slot reads its items
// borrowed, as the tuple does, with no guard against a comparison or hash
// that changes the row: nothing can change it.  A fennic type doing the same
// work can match it but hardly beat it, which is what its column in the
// report shows.
//
// The type is final (no subclasses) and static, so creation skips the class
// reference a heap type takes.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace {

struct FloorRow {
    PyObject_VAR_HEAD
    PyObject *ob_item[1];
};

struct FloorRowIter {
    PyObject_HEAD
    Py_ssize_t it_index;
    FloorRow *it_seq;  // null once exhausted
};

extern PyTypeObject FloorRowType;
extern PyTypeObject FloorRowIterType;

FloorRow *as_row(PyObject *op) { return reinterpret_cast<FloorRow *>(op); }

PyObject *floorrow_from_array(PyTypeObject *type, PyObject *const *items, Py_ssize_t n) {
    FloorRow *row = PyObject_NewVar(FloorRow, type, n);
    if (!row)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; i++)
        row->ob_item[i] = Py_NewRef(items[i]);
    return reinterpret_cast<PyObject *>(row);
}

PyObject *floorrow_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        PyErr_SetString(PyExc_TypeError, "floorrow() takes no keyword arguments");
        return nullptr;
    }
    return floorrow_from_array(reinterpret_cast<PyTypeObject *>(type), args,
                               PyVectorcall_NARGS(nargsf));
}

PyObject *floorrow_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    if (kwds && PyDict_GET_SIZE(kwds)) {
        PyErr_SetString(PyExc_TypeError, "floorrow() takes no keyword arguments");
        return nullptr;
    }
    return floorrow_from_array(type, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args));
}

void floorrow_dealloc(PyObject *op) {
    FloorRow *row = as_row(op);
    for (Py_ssize_t i = Py_SIZE(row); --i >= 0;)
        Py_DECREF(row->ob_item[i]);
    PyObject_Free(op);
}

Py_ssize_t floorrow_length(PyObject *op) { return Py_SIZE(op); }

PyObject *floorrow_item(PyObject *op, Py_ssize_t i) {
    // Negative indexes arrive normalised by PySequence_GetItem.
    if (static_cast<size_t>(i) >= static_cast<size_t>(Py_SIZE(op))) {
        PyErr_SetString(PyExc_IndexError, "floorrow index out of range");
        return nullptr;
    }
    return Py_NewRef(as_row(op)->ob_item[i]);
}

// The classic tuple hash: the multiplier grows by 82520 + 2 x the number of
// items still to come.
Py_hash_t floorrow_hash(PyObject *op) {
    FloorRow *row = as_row(op);
    Py_ssize_t len = Py_SIZE(row);
    Py_uhash_t x = 0x345678UL;
    Py_uhash_t mult = 1000003UL;
    PyObject **p = row->ob_item;
    while (--len >= 0) {
        Py_hash_t y = PyObject_Hash(*p++);
        if (y == -1)
            return -1;
        x = (x ^ static_cast<Py_uhash_t>(y)) * mult;
        mult += static_cast<Py_uhash_t>(82520UL + len + len);
    }
    x += 97531UL;
    if (x == static_cast<Py_uhash_t>(-1))
        x = static_cast<Py_uhash_t>(-2);
    return static_cast<Py_hash_t>(x);
}

// Tuple comparison: the first differing item decides, else the lengths.
PyObject *floorrow_richcompare(PyObject *v, PyObject *w, int op) {
    if (Py_TYPE(v) != Py_TYPE(w))
        Py_RETURN_NOTIMPLEMENTED;
    FloorRow *a = as_row(v);
    FloorRow *b = as_row(w);
    Py_ssize_t alen = Py_SIZE(a), blen = Py_SIZE(b), i = 0;
    for (; i < alen && i < blen; i++) {
        int k = PyObject_RichCompareBool(a->ob_item[i], b->ob_item[i], Py_EQ);
        if (k < 0)
            return nullptr;
        if (!k)
            break;
    }
    if (i >= alen || i >= blen)
        Py_RETURN_RICHCOMPARE(alen, blen, op);
    if (op == Py_EQ)
        Py_RETURN_FALSE;
    if (op == Py_NE)
        Py_RETURN_TRUE;
    return PyObject_RichCompare(a->ob_item[i], b->ob_item[i], op);
}

PyObject *floorrow_iter(PyObject *op) {
    FloorRowIter *it = PyObject_New(FloorRowIter, &FloorRowIterType);
    if (!it)
        return nullptr;
    it->it_index = 0;
    it->it_seq = reinterpret_cast<FloorRow *>(Py_NewRef(op));
    return reinterpret_cast<PyObject *>(it);
}

void floorrowiter_dealloc(PyObject *op) {
    Py_XDECREF(reinterpret_cast<FloorRowIter *>(op)->it_seq);
    PyObject_Free(op);
}

PyObject *floorrowiter_next(PyObject *op) {
    FloorRowIter *it = reinterpret_cast<FloorRowIter *>(op);
    FloorRow *seq = it->it_seq;
    if (!seq)
        return nullptr;
    if (it->it_index < Py_SIZE(seq))
        return Py_NewRef(seq->ob_item[it->it_index++]);
    it->it_seq = nullptr;
    Py_DECREF(seq);
    return nullptr;
}

PySequenceMethods floorrow_as_sequence = {
    .sq_length = floorrow_length,
    .sq_item = floorrow_item,
};

PyTypeObject FloorRowType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "floorrow.floorrow",
    .tp_basicsize = offsetof(FloorRow, ob_item),
    .tp_itemsize = sizeof(PyObject *),
    .tp_dealloc = floorrow_dealloc,
    .tp_as_sequence = &floorrow_as_sequence,
    .tp_hash = floorrow_hash,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "floorrow(*items): a fixed, collector-free row of references (benchmark floor)",
    .tp_richcompare = floorrow_richcompare,
    .tp_iter = floorrow_iter,
    .tp_new = floorrow_new,
    .tp_vectorcall = floorrow_vectorcall,
};

PyTypeObject FloorRowIterType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "floorrow.floorrow_iterator",
    .tp_basicsize = sizeof(FloorRowIter),
    .tp_dealloc = floorrowiter_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = floorrowiter_next,
};

PyModuleDef floorrow_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "floorrow",
    .m_doc = "The benchmark's floor for a tuple-like extension type.",
    .m_size = -1,
};

}  // namespace

PyMODINIT_FUNC PyInit_floorrow(void) {
    if (PyType_Ready(&FloorRowType) < 0 || PyType_Ready(&FloorRowIterType) < 0)
        return nullptr;
    PyObject *m = PyModule_Create(&floorrow_module);
    if (!m)
        return nullptr;
    if (PyModule_AddObjectRef(m, "floorrow", reinterpret_cast<PyObject *>(&FloorRowType)) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
