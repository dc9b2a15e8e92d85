// floorchain: the speed floor for a linked list with one node object per
// item, built for the benchmark report only (never shipped).
//
// A `floorchain` keeps its first and last node; a node is the barest object
// that can hold an item and a link (a value and a successor, no collector
// header).  It offers what the report times and nothing else: append,
// extend, popleft returning the value, and iteration.  Methods take their
// arguments the cheapest way the interpreter offers (METH_O, METH_NOARGS),
// with no keyword support, no re-entrancy guards and no count, and the
// release walks the chain in a loop.  A fennic list doing the same work can
// match it but hardly beat it, which is what its column in the report shows.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>

namespace {

struct Node {
    PyObject_HEAD
    PyObject *val;
    Node *next;  // owned, or null
};

struct FloorChain {
    PyObject_HEAD
    Node *first;  // owned, or null
    Node *last;   // borrowed: the first's chain holds it
};

struct FloorChainIter {
    PyObject_HEAD
    Node *node;  // owned, or null once exhausted
};

extern PyTypeObject NodeType;
extern PyTypeObject FloorChainType;
extern PyTypeObject FloorChainIterType;

FloorChain *as_chain(PyObject *op) { return reinterpret_cast<FloorChain *>(op); }

// Releases a run of nodes held only by their predecessors, in a loop.
void release_run(Node *node) {
    while (node && Py_REFCNT(node) == 1) {
        Node *next = node->next;
        node->next = nullptr;
        Py_DECREF(node);
        node = next;
    }
    Py_XDECREF(node);
}

void node_dealloc(PyObject *op) {
    Node *n = reinterpret_cast<Node *>(op);
    Py_DECREF(n->val);
    release_run(n->next);
    PyObject_Free(op);
}

int push(FloorChain *c, PyObject *val) {
    Node *n = PyObject_New(Node, &NodeType);
    if (!n)
        return -1;
    n->val = Py_NewRef(val);
    n->next = nullptr;
    if (c->last)
        c->last->next = n;
    else
        c->first = n;
    c->last = n;
    return 0;
}

PyObject *floorchain_new(PyTypeObject *type, PyObject *, PyObject *) {
    FloorChain *c = PyObject_New(FloorChain, type);
    if (!c)
        return nullptr;
    c->first = c->last = nullptr;
    return reinterpret_cast<PyObject *>(c);
}

void floorchain_dealloc(PyObject *op) {
    release_run(as_chain(op)->first);
    PyObject_Free(op);
}

PyObject *floorchain_append(PyObject *op, PyObject *val) {
    if (push(as_chain(op), val) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *floorchain_extend(PyObject *op, PyObject *vals) {
    PyObject *it = PyObject_GetIter(vals);
    if (!it)
        return nullptr;
    iternextfunc next = Py_TYPE(it)->tp_iternext;
    while (PyObject *item = next(it)) {
        int err = push(as_chain(op), item);
        Py_DECREF(item);
        if (err < 0) {
            Py_DECREF(it);
            return nullptr;
        }
    }
    Py_DECREF(it);
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_StopIteration))
            return nullptr;
        PyErr_Clear();
    }
    Py_RETURN_NONE;
}

PyObject *floorchain_popleft(PyObject *op, PyObject *) {
    FloorChain *c = as_chain(op);
    Node *n = c->first;
    if (!n) {
        PyErr_SetString(PyExc_IndexError, "pop from an empty floorchain");
        return nullptr;
    }
    c->first = n->next;
    n->next = nullptr;
    if (!c->first)
        c->last = nullptr;
    PyObject *val = Py_NewRef(n->val);
    Py_DECREF(n);
    return val;
}

PyObject *floorchain_iter(PyObject *op) {
    FloorChainIter *it = PyObject_New(FloorChainIter, &FloorChainIterType);
    if (!it)
        return nullptr;
    it->node = as_chain(op)->first;
    Py_XINCREF(it->node);
    return reinterpret_cast<PyObject *>(it);
}

PyObject *iter_next(PyObject *op) {
    FloorChainIter *it = reinterpret_cast<FloorChainIter *>(op);
    Node *n = it->node;
    if (!n)
        return nullptr;
    PyObject *val = Py_NewRef(n->val);
    it->node = n->next;
    Py_XINCREF(it->node);
    Py_DECREF(n);
    return val;
}

void iter_dealloc(PyObject *op) {
    Py_XDECREF(reinterpret_cast<FloorChainIter *>(op)->node);
    PyObject_Free(op);
}

PyMethodDef floorchain_methods[] = {
    {"append", floorchain_append, METH_O, nullptr},
    {"extend", floorchain_extend, METH_O, nullptr},
    {"popleft", floorchain_popleft, METH_NOARGS, nullptr},
    {nullptr},
};

PyTypeObject NodeType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "floorchain.node",
    .tp_basicsize = sizeof(Node),
    .tp_dealloc = node_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
};

PyTypeObject FloorChainType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "floorchain.floorchain",
    .tp_basicsize = sizeof(FloorChain),
    .tp_dealloc = floorchain_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_iter = floorchain_iter,
    .tp_methods = floorchain_methods,
    .tp_new = floorchain_new,
};

PyTypeObject FloorChainIterType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "floorchain.iterator",
    .tp_basicsize = sizeof(FloorChainIter),
    .tp_dealloc = iter_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = iter_next,
};

PyModuleDef floorchain_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "floorchain",
    .m_size = -1,
};

}  // namespace

PyMODINIT_FUNC PyInit_floorchain(void) {
    for (PyTypeObject *type : {&NodeType, &FloorChainType, &FloorChainIterType}) {
        if (PyType_Ready(type) < 0)
            return nullptr;
    }
    PyObject *module = PyModule_Create(&floorchain_module);
    if (module && PyModule_AddObjectRef(module, "floorchain",
                                        reinterpret_cast<PyObject *>(&FloorChainType)) < 0)
        Py_CLEAR(module);
    return module;
}
