// The iterators.  Each holds the node whose value its next step returns and
// reads the links as it goes: nodes appended before it passes the last node
// are returned too, and removing nodes it has passed does not disturb it.
// `iterchainseq` and `iterdchainseq` walk forward along `next`; the reverse
// iterator of a dchainseq walks back along `prev`.
#include "chainseq.h"

namespace fennic::chainseq {

namespace {

PyObject *chainseq_iter_new(PyTypeObject *type, PyObject *, PyObject *) {
    NodeIter *it = as_iter(type->tp_alloc(type, 0));
    if (!it)
        return nullptr;
    it->node = Py_NewRef(Py_None);
    return reinterpret_cast<PyObject *>(it);
}

int chainseq_iter_parse_init(const Param &param, PyObject *args, PyObject *kwds, PyObject **out) {
    return parse_args("__init__", &param, 1, 1, PySequence_Fast_ITEMS(args),
                      PyTuple_GET_SIZE(args), nullptr, kwds, out);
}

// iterchainseq(ll) stands at the list's start; iterchainseq(None) is
// exhausted.
int iterchainseq_init(PyObject *self, PyObject *args, PyObject *kwds) {
    static const Param param{"ll", &ChainSeqType};
    PyObject *ll;
    if (chainseq_iter_parse_init(param, args, kwds, &ll) < 0)
        return -1;
    PyObject *node = ll == Py_None ? Py_None : as_list(ll)->start;
    Py_SETREF(as_iter(self)->node, Py_NewRef(node));
    return 0;
}

int iterdchainseq_init(PyObject *self, PyObject *args, PyObject *kwds) {
    static const Param param{"node", &DLinkedItemType};
    PyObject *node;
    if (chainseq_iter_parse_init(param, args, kwds, &node) < 0)
        return -1;
    Py_SETREF(as_iter(self)->node, Py_NewRef(node));
    return 0;
}

// One step: the value of the current node, then move to its successor.  The
// value and the successor are taken before the node left behind is released,
// so code run by that release cannot pull them away.
template <class Node>
PyObject *chainseq_iter_next(PyObject *self) {
    NodeIter *it = as_iter(self);
    if (it->node == Py_None)
        return nullptr;
    Node *n = as_node<Node>(it->node);
    PyObject *val = Py_NewRef(n->val);
    Py_SETREF(it->node, Py_NewRef(n->next));
    return val;
}

// A step back along `prev`; the list is let go once the start is passed.
PyObject *reviter_next(PyObject *self) {
    RevIter *it = as_reviter(self);
    if (it->node == Py_None)
        return nullptr;
    DLinkedItem *n = as_node<DLinkedItem>(it->node);
    PyObject *val = Py_NewRef(n->val);
    Py_SETREF(it->node, Py_NewRef(n->prev));
    if (it->node == Py_None)
        Py_SETREF(it->list, Py_NewRef(Py_None));
    return val;
}

int reviter_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_reviter(self)->node);
    Py_VISIT(as_reviter(self)->list);
    return 0;
}

int reviter_clear(PyObject *self) {
    Py_SETREF(as_reviter(self)->node, Py_NewRef(Py_None));
    Py_SETREF(as_reviter(self)->list, Py_NewRef(Py_None));
    return 0;
}

void reviter_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_reviter(self)->node);
    Py_CLEAR(as_reviter(self)->list);
    Py_TYPE(self)->tp_free(self);
}

PyObject *chainseq_iter_next_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                    PyObject *kwnames) {
    if (parse_none("__next__", args, nargs, kwnames) < 0)
        return nullptr;
    PyObject *val = Py_TYPE(self)->tp_iternext(self);
    if (!val && !PyErr_Occurred())
        PyErr_SetNone(PyExc_StopIteration);
    return val;
}

int chainseq_iter_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_iter(self)->node);
    return 0;
}

int chainseq_iter_clear(PyObject *self) {
    Py_SETREF(as_iter(self)->node, Py_NewRef(Py_None));
    return 0;
}

void chainseq_iter_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_iter(self)->node);
    Py_TYPE(self)->tp_free(self);
}

// A reverse iterator pickles as reversed() of a new dchainseq holding the
// values it has still to return.
PyObject *reviterdchainseq_reduce(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames) {
    if (parse_none("__reduce__", args, nargs, kwnames) < 0)
        return nullptr;
    // The values are gathered after the list that takes them is made (its
    // creation may run finalizers); appending to it runs no Python code.
    fennic::Ref values = fennic::Ref::steal(PyList_New(0));
    if (!values)
        return nullptr;
    PyObject *node = as_reviter(self)->node, *first;
    Py_ssize_t count = chain_count<DLinkedItem, true>(node, &first);
    if (count < 0)
        return nullptr;
    for (; node != Py_None; node = as_node<DLinkedItem>(node)->prev) {
        if (PyList_Append(values.get(), as_node<DLinkedItem>(node)->val) < 0)
            return nullptr;
    }
    if (PyList_Reverse(values.get()) < 0)
        return nullptr;
    fennic::Ref rest = fennic::Ref::steal(
        PyObject_CallOneArg(reinterpret_cast<PyObject *>(&DChainSeqType), values.get()));
    PyObject *reversed = PyDict_GetItemString(PyEval_GetBuiltins(), "reversed");
    if (!rest || !reversed)
        return nullptr;
    return Py_BuildValue("O(O)", reversed, rest.get());
}

#define FENNIC_CHAINSEQ_NEXT_METHOD \
    {"__next__", cfunc(chainseq_iter_next_method), kFast | METH_COEXIST, nullptr}

PyMethodDef iterchainseq_methods[] = {
    FENNIC_CHAINSEQ_NEXT_METHOD,
    FENNIC_CHAINSEQ_PICKLE_METHODS(kIterChainSeq, "iterchainseq"),
    {nullptr},
};

PyMethodDef iterdchainseq_methods[] = {
    FENNIC_CHAINSEQ_NEXT_METHOD,
    FENNIC_CHAINSEQ_PICKLE_METHODS(kIterDChainSeq, "iterdchainseq"),
    {nullptr},
};

PyMethodDef reviterdchainseq_methods[] = {
    FENNIC_CHAINSEQ_NEXT_METHOD,
    {"__reduce__", cfunc(reviterdchainseq_reduce), kFast, nullptr},
    {nullptr},
};

}  // namespace

}  // namespace fennic::chainseq

namespace fennic::chainseq {

PyTypeObject IterChainSeqType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic._chainseq.iterchainseq",
    .tp_basicsize = sizeof(NodeIter),
    .tp_dealloc = chainseq_iter_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "iterchainseq(chainseq ll)",
    .tp_traverse = chainseq_iter_traverse,
    .tp_clear = chainseq_iter_clear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = chainseq_iter_next<LinkedItem>,
    .tp_methods = iterchainseq_methods,
    .tp_init = iterchainseq_init,
    .tp_new = chainseq_iter_new,
};

PyTypeObject IterDChainSeqType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic._chainseq.iterdchainseq",
    .tp_basicsize = sizeof(NodeIter),
    .tp_dealloc = chainseq_iter_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "iterdchainseq(dlinkeditem node)",
    .tp_traverse = chainseq_iter_traverse,
    .tp_clear = chainseq_iter_clear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = chainseq_iter_next<DLinkedItem>,
    .tp_methods = iterdchainseq_methods,
    .tp_init = iterdchainseq_init,
    .tp_new = chainseq_iter_new,
};

// Made only by reversed() of a dchainseq.
PyTypeObject RevIterDChainSeqType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic._chainseq.reviterdchainseq",
    .tp_basicsize = sizeof(RevIter),
    .tp_dealloc = reviter_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_traverse = reviter_traverse,
    .tp_clear = reviter_clear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = reviter_next,
    .tp_methods = reviterdchainseq_methods,
};

}  // namespace fennic::chainseq
