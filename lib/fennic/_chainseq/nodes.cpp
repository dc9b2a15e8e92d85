// Node types, the writes of their links, and the release of nodes and chains.
#include "chainseq.h"

namespace fennic::chainseq {

// Out of line, so that releasing a node without a successor (the usual
// case) saves no registers.
template <class Node>
[[gnu::noinline]] void chain_release(PyObject *node) {
    const bool direct = fennic::compat::frees_directly();
    while (is_node<Node>(node) && Py_REFCNT(node) == 1) {
        PyObject *next = node_take_next(as_node<Node>(node));
        node_drop_last<Node>(node, direct);
        node = next;
    }
    Py_DECREF(node);
}

namespace {

// `node` (held by the caller, and by one more reference) starts a loop that
// only the loop itself holds: every other node of the loop is held by its
// predecessor alone and the last one links back to `node`.  Cuts the link
// that closes the loop and returns true; false (nothing changed) otherwise.
template <class Node>
bool loop_open(PyObject *node) {
    if (Py_REFCNT(node) != 2)
        return false;
    PyObject *closer = node;
    PyObject *next = as_node<Node>(node)->next;
    while (next != node) {
        if (!is_node<Node>(next) || Py_REFCNT(next) != 1)
            return false;
        closer = next;
        next = as_node<Node>(next)->next;
    }
    Py_DECREF(node_cut_next(as_node<Node>(closer)));  // the caller still holds it
    return true;
}

}  // namespace

template <class Node>
void ends_release(PyObject *start, PyObject *end) {
    Py_DECREF(end);
    const bool direct = fennic::compat::frees_directly();
    bool opened = false;
    while (is_node<Node>(start)) {
        if (Py_REFCNT(start) != 1) {
            if (opened || !loop_open<Node>(start))
                break;
            opened = true;
        }
        PyObject *next = node_take_next(as_node<Node>(start));
        node_drop_last<Node>(start, direct);
        start = next;
    }
    Py_DECREF(start);
}

template <class Node, bool Backward>
Py_ssize_t chain_count(PyObject *start, PyObject **last) {
    // Loops are found by comparing each step with a mark moved to the
    // current node after 1, 2, 4, ... steps.
    *last = Py_None;
    PyObject *node = start, *mark = nullptr;
    Py_ssize_t count = 0, steps = 0, limit = 1;
    while (node != Py_None) {
        if (node == mark) {
            PyErr_Format(PyExc_ValueError, "the chain of this %s loops", chainseq_name<Node>());
            return -1;
        }
        *last = node;
        ++count;
        if (++steps == limit) {
            mark = node;
            limit *= 2;
            steps = 0;
        }
        if constexpr (Backward)
            node = as_node<Node>(node)->prev;
        else
            node = as_node<Node>(node)->next;
    }
    return count;
}

template void chain_release<LinkedItem>(PyObject *);
template void chain_release<DLinkedItem>(PyObject *);
template void ends_release<LinkedItem>(PyObject *, PyObject *);
template void ends_release<DLinkedItem>(PyObject *, PyObject *);
template Py_ssize_t chain_count<LinkedItem>(PyObject *, PyObject **);
template Py_ssize_t chain_count<DLinkedItem>(PyObject *, PyObject **);
template Py_ssize_t chain_count<DLinkedItem, true>(PyObject *, PyObject **);

// ---------------------------------------------------------------------------
// The node types

namespace {

template <class Node>
PyObject *node_new(PyTypeObject *, PyObject *, PyObject *) {
    return reinterpret_cast<PyObject *>(node_make<Node>(Py_None));
}

// Frees the node (node_free: its value, an owned `prev`, its memory), then
// releases its successor and the run of nodes behind it that only this node
// held, one after the other.  The successor is taken first, its back link to
// this node cleared before any Python code can run.  A node freed by a
// release walk or by popleft has its successor taken already (null); None,
// immortal, needs no release.
template <class Node>
void node_dealloc(PyObject *op) {
    Node *n = as_node<Node>(op);
    PyObject *next = n->next ? node_take_next(n) : nullptr;
    node_free(n);
    if (next && next != Py_None)
        chain_release<Node>(next);
}

template <class Node>
PyObject *node_get_value(PyObject *op, void *) {
    return Py_NewRef(as_node<Node>(op)->val);
}

template <class Node>
PyObject *node_get_next(PyObject *op, void *) {
    return Py_NewRef(as_node<Node>(op)->next);
}

PyObject *dlinkeditem_get_prev(PyObject *op, void *) {
    return Py_NewRef(as_node<DLinkedItem>(op)->prev);
}

PyMethodDef linkeditem_methods[] = {
    FENNIC_CHAINSEQ_PICKLE_METHODS(kLinkedItem, "linkeditem"),
    {nullptr},
};

PyMethodDef dlinkeditem_methods[] = {
    FENNIC_CHAINSEQ_PICKLE_METHODS(kDLinkedItem, "dlinkeditem"),
    {nullptr},
};

PyGetSetDef linkeditem_getset[] = {
    {"value", node_get_value<LinkedItem>, nullptr, "the value this node holds"},
    {"next", node_get_next<LinkedItem>, nullptr, "the following node, or None"},
    {nullptr},
};

PyGetSetDef dlinkeditem_getset[] = {
    {"value", node_get_value<DLinkedItem>, nullptr, "the value this node holds"},
    {"next", node_get_next<DLinkedItem>, nullptr, "the following node, or None"},
    {"prev", dlinkeditem_get_prev, nullptr, "the preceding node, or None"},
    {nullptr},
};

}  // namespace

}  // namespace fennic::chainseq

using namespace fennic::chainseq;

PyTypeObject LinkedItemType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic._chainseq.linkeditem",
    .tp_basicsize = sizeof(LinkedItem),
    .tp_dealloc = node_dealloc<LinkedItem>,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = linkeditem_methods,
    .tp_getset = linkeditem_getset,
    .tp_new = node_new<LinkedItem>,
};

PyTypeObject DLinkedItemType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic._chainseq.dlinkeditem",
    .tp_basicsize = sizeof(DLinkedItem),
    .tp_dealloc = node_dealloc<DLinkedItem>,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = dlinkeditem_methods,
    .tp_getset = dlinkeditem_getset,
    .tp_new = node_new<DLinkedItem>,
};
