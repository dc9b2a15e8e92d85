// chainseq and dchainseq: the two ends, the count, and the operations that
// keep a well-formed chain well-formed (start to end by `next`, the end's
// `next` None, and in a dchainseq every `prev` a back link and the start's
// `prev` None).
#include "chainseq.h"

namespace fennic::chainseq {

ChainSeqVTable chainseq_vtable;
DChainSeqVTable dchainseq_vtable;
unsigned long long links_generation;

namespace {

constexpr const char kEmptyChainSeq[] = "chainseq is empty";

// An empty list's chain is its own again.
inline void chainseq_emptied(ChainList *l) noexcept {
    l->count = 0;
    l->stamp = links_generation;
}

template <class Node>
PyObject *chainseq_new(PyTypeObject *type, PyObject *, PyObject *) {
    ChainList *l = as_list(type->tp_alloc(type, 0));
    if (!l)
        return nullptr;
    l->vtab = kDoubly<Node> ? static_cast<const void *>(&dchainseq_vtable)
                            : static_cast<const void *>(&chainseq_vtable);
    l->start = Py_NewRef(Py_None);
    l->end = Py_NewRef(Py_None);
    chainseq_emptied(l);
    return reinterpret_cast<PyObject *>(l);
}

// Empties the list: its two ends are released as the list's release does.
template <class Node>
void chainseq_empty(ChainList *l) {
    PyObject *start = l->start, *end = l->end;
    l->start = Py_NewRef(Py_None);
    l->end = Py_NewRef(Py_None);
    chainseq_emptied(l);
    ends_release<Node>(start, end);
}

// The node to link a new last node after: `end`, or for a list whose `start`
// is a node while `end` is None (left so by the setters), the last node of
// its chain; None for an empty list.  Null with ValueError when the chain
// loops and has no end.
template <class Node>
PyObject *chainseq_last(ChainList *l) {
    if (l->start == Py_None || l->end != Py_None)
        return l->start == Py_None ? Py_None : l->end;
    PyObject *last;
    return chain_count<Node>(l->start, &last) < 0 ? nullptr : last;
}

// Adds `val` after the last node; -1 with an exception set on failure, the
// list unchanged.  Every link is stored before what it held is released:
// those releases may run Python code, which must find the list complete.
template <class Node>
int chainseq_push_any(ChainList *l, PyObject *val) {
    PyObject *last = chainseq_last<Node>(l);
    if (!last)
        return -1;
    Node *node = node_make<Node>(val);
    if (!node)
        return -1;
    PyObject *op = reinterpret_cast<PyObject *>(node);
    PyObject *old_link, *old_prev = nullptr;
    if (last == Py_None) {
        old_link = l->start;
        l->start = Py_NewRef(op);
    } else {
        old_link = swap_next(as_node<Node>(last), op);
        if constexpr (kDoubly<Node>)
            old_prev = swap_prev(node, last);  // a back link: holds nothing
    }
    PyObject *old_end = l->end;
    l->end = op;
    if (l->count >= 0)
        ++l->count;
    Py_DECREF(old_link);
    Py_XDECREF(old_prev);
    Py_DECREF(old_end);
    return 0;
}

// The same, with the usual case inline: a list its own operations linked,
// whose end is a node without a successor.  The new node takes over the
// reference to None that the last node's `next` held, and its `prev` is born
// a back link; `end`'s reference to the old last node is never its last (the
// node before it, or `start`, holds it too).
template <class Node>
[[gnu::always_inline]] inline int chainseq_push(ChainList *l, PyObject *val) {
    PyObject *last = l->end;
    if (l->count < 0 || last == Py_None || l->start == Py_None ||
        as_node<Node>(last)->next != Py_None) [[unlikely]]
        return chainseq_push_any<Node>(l, val);
    Node *node = node_alloc<Node>();
    if (!node)
        return -1;
    PyObject *op = reinterpret_cast<PyObject *>(node);
    Node *tail = as_node<Node>(last);
    node->val = Py_NewRef(val);
    node->next = tail->next;
    if constexpr (kDoubly<Node>)
        node->prev = last;
    tail->next = op;
    l->end = Py_NewRef(op);
    ++l->count;
    Py_DECREF(last);
    return 0;
}

// Adds `val` before the first node.
template <class Node>
int chainseq_push_front(ChainList *l, PyObject *val) {
    Node *node = node_make<Node>(val);
    if (!node)
        return -1;
    PyObject *op = reinterpret_cast<PyObject *>(node);
    PyObject *first = l->start;  // the list's reference passes to the new node
    Py_DECREF(swap_next(node, first));  // the node's None
    PyObject *old_prev = nullptr, *old_end = nullptr;
    if constexpr (kDoubly<Node>) {
        if (first != Py_None)
            old_prev = swap_prev(as_node<Node>(first), op);
    }
    Py_DECREF(first);  // now held by the new node
    l->start = op;
    if (first == Py_None) {
        old_end = l->end;
        l->end = Py_NewRef(op);
    }
    if (l->count >= 0)
        ++l->count;
    Py_XDECREF(old_prev);
    Py_XDECREF(old_end);
    return 0;
}

// Takes the first node out of a non-empty list and returns it (the list's
// reference), detached from its successor.
template <class Node>
PyObject *chainseq_take_first(ChainList *l) {
    PyObject *first = l->start;
    l->start = node_cut_next(as_node<Node>(first));  // its `next` passes to the list
    if (l->end == first) {
        l->end = Py_NewRef(Py_None);
        Py_DECREF(first);  // still held by the caller
    }
    if (l->start == Py_None && l->end == Py_None)
        chainseq_emptied(l);
    else if (l->count > 0)
        --l->count;
    return first;
}

// The node before `last` in a non-empty list whose last node is `last` (not
// the first), found through its back link or, for links written by hand, by
// walking from the start.  Null with ValueError when no node of the chain
// links to it.
//
// The back link names the node of this list's chain only while nothing else
// links to `last`: the list's chain is its own (its count is known and
// current), or `last` is held by one node and the list alone.  A node that
// another list's chain links to as well may have its back link pointing into
// that other chain (its `appendleft` rewrites it); cutting there would leave
// the value in this list and take it from the other.
PyObject *dchainseq_before(ChainList *l, PyObject *last) {
    PyObject *prev = as_node<DLinkedItem>(last)->prev;
    bool own = (l->count >= 0 && l->stamp == links_generation) ||
               Py_REFCNT(last) == 1 + (last == l->end);
    if (own && is_node<DLinkedItem>(prev) && as_node<DLinkedItem>(prev)->next == last)
        return prev;
    PyObject *tail;
    Py_ssize_t count = chain_count<DLinkedItem>(l->start, &tail);
    if (count < 0)
        return nullptr;
    PyObject *node = l->start;
    for (Py_ssize_t i = 0; i < count; ++i, node = as_node<DLinkedItem>(node)->next) {
        if (as_node<DLinkedItem>(node)->next == last)
            return node;
    }
    PyErr_SetString(PyExc_ValueError, "the end of this dchainseq is not in its chain");
    return nullptr;
}

// Appends every element of `vals`.  An iterator over a chain (what a list of
// this module, or any object whose `__iter__` hands out such an iterator,
// iterates with) is read into a list first: it reads the links as it goes and
// would reach the nodes this call appends when it walks the same chain.
template <class Node>
int chainseq_extend_items(ChainList *l, PyObject *vals) {
    fennic::Ref it, items;
    if (!PyList_CheckExact(vals) && !PyTuple_CheckExact(vals)) {
        it = fennic::Ref::steal(PyObject_GetIter(vals));
        if (!it)
            return -1;
        PyTypeObject *type = Py_TYPE(it.get());
        if (type == &IterChainSeqType || type == &IterDChainSeqType ||
            type == &RevIterDChainSeqType) {
            if (!(items = fennic::Ref::steal(PySequence_List(it.get()))))
                return -1;
            vals = items.get();
        }
    }
    if (PyList_CheckExact(vals) || PyTuple_CheckExact(vals)) {
        // The size of a list is read again at every step: appending may run
        // code that changes it.  The item is borrowed: the new node takes
        // its reference before anything can run.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(vals); ++i) {
            if (chainseq_push<Node>(l, PySequence_Fast_GET_ITEM(vals, i)) < 0)
                return -1;
        }
        return 0;
    }
    iternextfunc next = Py_TYPE(it.get())->tp_iternext;
    while (PyObject *item = next(it.get())) {
        int err = chainseq_push<Node>(l, item);
        Py_DECREF(item);
        if (err < 0)
            return -1;
    }
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_StopIteration))
            return -1;
        PyErr_Clear();
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Slots

int chainseq_traverse(PyObject *op, visitproc visit, void *arg) {
    Py_VISIT(as_list(op)->start);
    Py_VISIT(as_list(op)->end);
    return 0;
}

template <class Node>
int chainseq_clear(PyObject *op) {
    chainseq_empty<Node>(as_list(op));
    return 0;
}

// The list is unreachable here (untracked, no weak references), so nothing
// can look at it while the release runs the values' finalizers; the pending
// exception is kept across them.
template <class Node>
void chainseq_dealloc(PyObject *op) {
    ChainList *l = as_list(op);
    PyObject_GC_UnTrack(op);
    PyObject *exc = PyErr_GetRaisedException();
    ends_release<Node>(l->start, l->end);
    PyErr_SetRaisedException(exc);
    Py_TYPE(op)->tp_free(op);
}

// chainseq(iterable=()) and dchainseq(iterable=()): as deque's, `__init__`
// empties the list and then appends the elements of the iterable.
template <class Node>
int chainseq_init(PyObject *op, PyObject *args, PyObject *kwds) {
    static const Param params[] = {{"iterable"}};
    PyObject *iterable = nullptr;
    if ((PyTuple_GET_SIZE(args) || kwds) &&
        parse_args(chainseq_name<Node>(), params, 1, 0, PySequence_Fast_ITEMS(args),
                   PyTuple_GET_SIZE(args), nullptr, kwds, &iterable) < 0)
        return -1;
    ChainList *l = as_list(op);
    if (l->start != Py_None || l->end != Py_None)
        chainseq_empty<Node>(l);
    return iterable ? chainseq_extend_items<Node>(l, iterable) : 0;
}

template <class Node>
PyObject *chainseq_iter(PyObject *op) {
    NodeIter *it = PyObject_GC_New(NodeIter, chainseq_iter_type<Node>());
    if (!it)
        return nullptr;
    it->node = Py_NewRef(as_list(op)->start);
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject *>(it);
}

template <class Node>
Py_ssize_t chainseq_len(PyObject *op) {
    return chainseq_length(as_list(op), kDoubly<Node>);
}

// chainseq([1, 2, 3]); a list that holds itself shows as [...] there.
template <class Node>
PyObject *chainseq_repr(PyObject *op) {
    ChainList *l = as_list(op);
    Py_ssize_t count = chainseq_length(l, kDoubly<Node>);
    if (count < 0)
        return nullptr;
    int busy = Py_ReprEnter(op);
    if (busy != 0)
        return busy > 0 ? PyUnicode_FromString("[...]") : nullptr;
    // A count left stale by a node's set-state only bounds the walk.
    fennic::Ref values = fennic::Ref::steal(PyList_New(0));
    PyObject *node = l->start;
    for (Py_ssize_t i = 0; values && i < count && node != Py_None; ++i) {
        if (PyList_Append(values.get(), as_node<Node>(node)->val) < 0)
            values.reset();
        else
            node = as_node<Node>(node)->next;
    }
    fennic::Ref shown = values ? fennic::Ref::steal(PyObject_Repr(values.get())) : fennic::Ref();
    Py_ReprLeave(op);
    if (!shown)
        return nullptr;
    return PyUnicode_FromFormat("%s(%U)", chainseq_name<Node>(), shown.get());
}

PyObject *chainseq_get_start(PyObject *op, void *) { return Py_NewRef(as_list(op)->start); }
PyObject *chainseq_get_end(PyObject *op, void *) { return Py_NewRef(as_list(op)->end); }

template <class Node, PyObject *ChainList::*Field>
int chainseq_set_field(PyObject *op, PyObject *value, void *) {
    if (!value)
        value = Py_None;
    else if (node_check(value, node_type<Node>()) < 0)
        return -1;
    ChainList *l = as_list(op);
    PyObject *old = l->*Field;
    l->*Field = Py_NewRef(value);
    links_written(l);
    Py_DECREF(old);
    return 0;
}

// ---------------------------------------------------------------------------
// Methods

template <class Node>
PyObject *chainseq_append_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwnames) {
    static const Param param{"val"};
    PyObject *val;
    if (nargs == 1 && kwnames == nullptr) [[likely]]
        val = args[0];
    else if (!(val = parse_one_slow("append", param, args, nargs, kwnames)))
        return nullptr;
    if (chainseq_push<Node>(as_list(self), val) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

template <class Node>
PyObject *chainseq_appendleft(PyObject *self, PyObject *val) {
    if (chainseq_push_front<Node>(as_list(self), val) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

template <class Node>
PyObject *chainseq_extend_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwnames) {
    static const Param param{"vals"};
    PyObject *vals = parse_one("extend", param, args, nargs, kwnames);
    if (!vals || chainseq_extend_items<Node>(as_list(self), vals) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

template <class Node>
PyObject *chainseq_popleft(PyObject *self, PyObject *) {
    ChainList *l = as_list(self);
    PyObject *first = l->start;
    if (first == Py_None) {
        PyErr_Format(PyExc_IndexError, "pop from an empty %s", chainseq_name<Node>());
        return nullptr;
    }
    Node *n = as_node<Node>(first);
    PyObject *next = n->next;
    if (l->count > 0 && next != Py_None && l->end != first) [[likely]] {
        // The usual case, inline: a list its own operations linked, with a
        // second node, which takes the first's place (`next`'s reference
        // passes to `start`) and loses its back link.
        if constexpr (kDoubly<Node>) {
            if (as_node<Node>(next)->prev == first)
                as_node<Node>(next)->prev = Py_NewRef(Py_None);
        }
        l->start = next;
        --l->count;
    } else {
        chainseq_take_first<Node>(l);  // returns `first`, detached: `next` None
        Py_DECREF(n->next);        // stored again below
    }
    // `first.next` holds no reference here.  A node only the list held passes
    // its value to the caller and is freed with null fields; a node held
    // elsewhere keeps its value and gets None as its successor.
    PyObject *val = n->val;
    if (Py_REFCNT(first) == 1) [[likely]] {
        n->val = nullptr;
        n->next = nullptr;
        node_drop_last<Node>(first, fennic::compat::frees_directly());
    } else {
        Py_INCREF(val);
        n->next = Py_NewRef(Py_None);
        Py_DECREF(first);
    }
    return val;
}

template <class Node>
PyObject *chainseq_clear_method(PyObject *self, PyObject *) {
    chainseq_empty<Node>(as_list(self));
    Py_RETURN_NONE;
}

template <class Node>
PyObject *chainseq_copy(PyObject *self, PyObject *) {
    Py_ssize_t count = chainseq_length(as_list(self), kDoubly<Node>);
    return count < 0 ? nullptr : chainseq_from_chain<Node>(as_list(self)->start, count);
}

PyObject *chainseq_pop(PyObject *self, int) {
    ChainList *l = as_list(self);
    if (l->start == Py_None) {
        PyErr_SetString(PyExc_TypeError, kEmptyChainSeq);
        return nullptr;
    }
    return chainseq_take_first<LinkedItem>(l);
}

PyObject *chainseq_pop_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) {
    return parse_none("pop", args, nargs, kwnames) < 0 ? nullptr : chainseq_pop(self, 1);
}

PyObject *chainseq_extend(PyObject *self, PyObject *vals, int) {
    if (chainseq_extend_items<LinkedItem>(as_list(self), vals) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// Removes the last node and returns its value.
PyObject *dchainseq_pop(PyObject *self, PyObject *) {
    ChainList *l = as_list(self);
    if (l->start == Py_None) {
        PyErr_SetString(PyExc_IndexError, "pop from an empty dchainseq");
        return nullptr;
    }
    PyObject *last = chainseq_last<DLinkedItem>(l);
    if (!last)
        return nullptr;
    if (last == l->start) {
        fennic::Ref first = fennic::Ref::steal(chainseq_take_first<DLinkedItem>(l));
        return Py_NewRef(as_node<DLinkedItem>(first.get())->val);
    }
    PyObject *before = dchainseq_before(l, last);
    if (!before)
        return nullptr;
    fennic::Ref held = fennic::Ref::steal(node_cut_next(as_node<DLinkedItem>(before)));
    fennic::Ref old_end = fennic::Ref::steal(l->end);
    l->end = Py_NewRef(before);
    if (l->count > 0)
        --l->count;
    return Py_NewRef(as_node<DLinkedItem>(held.get())->val);
}

PyObject *dchainseq_reversed(PyObject *self, PyObject *) {
    ChainList *l = as_list(self);
    PyObject *last = chainseq_last<DLinkedItem>(l);
    if (!last)
        return nullptr;
    RevIter *it = PyObject_GC_New(RevIter, &RevIterDChainSeqType);
    if (!it)
        return nullptr;
    it->node = Py_NewRef(last);
    it->list = Py_NewRef(self);
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject *>(it);
}

// The methods of the lists' first API (append, extend, chainseq.pop) take
// their arguments by position or keyword under the module's rules; those
// that a deque has as well take them as deque's do, by position only, with
// the interpreter's own messages and its cheapest calls.
PyMethodDef chainseq_methods[] = {
    {"append", cfunc(chainseq_append_method<LinkedItem>), kFast, "chainseq.append(self, val)"},
    {"extend", cfunc(chainseq_extend_method<LinkedItem>), kFast, "chainseq.extend(self, vals)"},
    {"pop", cfunc(chainseq_pop_method), kFast,
     "chainseq.pop(self)\n\nRemoves the first node and returns that node."},
    {"appendleft", cfunc(chainseq_appendleft<LinkedItem>), METH_O,
     "chainseq.appendleft(self, val)"},
    {"popleft", cfunc(chainseq_popleft<LinkedItem>), METH_NOARGS,
     "chainseq.popleft(self)\n\nRemoves the first node and returns its value."},
    {"clear", cfunc(chainseq_clear_method<LinkedItem>), METH_NOARGS, "chainseq.clear(self)"},
    {"copy", cfunc(chainseq_copy<LinkedItem>), METH_NOARGS,
     "chainseq.copy(self)\n\nA new list of new nodes holding the same values."},
    {"__copy__", cfunc(chainseq_copy<LinkedItem>), METH_NOARGS, "chainseq.copy(self)"},
    {"__class_getitem__", class_getitem, METH_O | METH_CLASS, "See PEP 585"},
    FENNIC_CHAINSEQ_PICKLE_METHODS(kChainSeq, "chainseq"),
    {nullptr},
};

PyMethodDef dchainseq_methods[] = {
    {"append", cfunc(chainseq_append_method<DLinkedItem>), kFast, "dchainseq.append(self, val)"},
    {"extend", cfunc(chainseq_extend_method<DLinkedItem>), kFast, "dchainseq.extend(self, vals)"},
    {"pop", cfunc(dchainseq_pop), METH_NOARGS,
     "dchainseq.pop(self)\n\nRemoves the last node and returns its value."},
    {"appendleft", cfunc(chainseq_appendleft<DLinkedItem>), METH_O,
     "dchainseq.appendleft(self, val)"},
    {"popleft", cfunc(chainseq_popleft<DLinkedItem>), METH_NOARGS,
     "dchainseq.popleft(self)\n\nRemoves the first node and returns its value."},
    {"clear", cfunc(chainseq_clear_method<DLinkedItem>), METH_NOARGS, "dchainseq.clear(self)"},
    {"copy", cfunc(chainseq_copy<DLinkedItem>), METH_NOARGS,
     "dchainseq.copy(self)\n\nA new list of new nodes holding the same values."},
    {"__copy__", cfunc(chainseq_copy<DLinkedItem>), METH_NOARGS, "dchainseq.copy(self)"},
    {"__reversed__", cfunc(dchainseq_reversed), METH_NOARGS, "dchainseq.__reversed__(self)"},
    {"__class_getitem__", class_getitem, METH_O | METH_CLASS, "See PEP 585"},
    FENNIC_CHAINSEQ_PICKLE_METHODS(kDChainSeq, "dchainseq"),
    {nullptr},
};

PyGetSetDef chainseq_getset[] = {
    {"start", chainseq_get_start, chainseq_set_field<LinkedItem, &ChainList::start>,
     "start: fennic._chainseq.linkeditem"},
    {"end", chainseq_get_end, chainseq_set_field<LinkedItem, &ChainList::end>,
     "end: fennic._chainseq.linkeditem"},
    {nullptr},
};

PyGetSetDef dchainseq_getset[] = {
    {"start", chainseq_get_start, chainseq_set_field<DLinkedItem, &ChainList::start>,
     "start: fennic._chainseq.dlinkeditem"},
    {"end", chainseq_get_end, chainseq_set_field<DLinkedItem, &ChainList::end>,
     "end: fennic._chainseq.dlinkeditem"},
    {nullptr},
};

PySequenceMethods chainseq_as_sequence = {.sq_length = chainseq_len<LinkedItem>};
PySequenceMethods dchainseq_as_sequence = {.sq_length = chainseq_len<DLinkedItem>};

}  // namespace

namespace {

// Whether the list's chain is its own alone and well-formed, so that its
// operations can keep its count: every node is held by its predecessor (the
// first by the list) and the last also by the list's `end`, and nothing else;
// in a dchainseq every `prev` is the back link to the node before.
template <class Node>
bool chainseq_owns_chain(ChainList *l, Py_ssize_t count) {
    PyObject *node = l->start, *before = Py_None;
    for (Py_ssize_t i = 0; i < count; ++i, before = node, node = as_node<Node>(node)->next) {
        if (Py_REFCNT(node) != 1 + (node == l->end))
            return false;
        if constexpr (kDoubly<Node>) {
            if (as_node<Node>(node)->prev != before)
                return false;
        }
    }
    return before == l->end;
}

template <class Node>
Py_ssize_t chainseq_count(ChainList *l) {
    PyObject *last;
    Py_ssize_t count = chain_count<Node>(l->start, &last);
    if (count < 0)
        return -1;
    l->count = chainseq_owns_chain<Node>(l, count) ? count : -1;
    l->stamp = links_generation;
    return count;
}

}  // namespace

Py_ssize_t chainseq_length(ChainList *l, bool doubly) {
    if (l->count >= 0 && l->stamp == links_generation)
        return l->count;
    return doubly ? chainseq_count<DLinkedItem>(l) : chainseq_count<LinkedItem>(l);
}

template <class Node>
PyObject *chainseq_from_chain(PyObject *start, Py_ssize_t count) {
    // Creating the list may start a collection, whose finalizers may change
    // the chain: `start` is held, and the walk stops at the chain's end.
    // Nothing after that runs Python code (node allocation does not start a
    // collection, and no reference that drops to zero is released).
    fennic::Ref held = fennic::Ref::borrow(start);
    fennic::Ref copy =
        fennic::Ref::steal(chainseq_new<Node>(chainseq_type<Node>(), nullptr, nullptr));
    if (!copy)
        return nullptr;
    PyObject *node = start;
    for (Py_ssize_t i = 0; node != Py_None && i != count; ++i, node = as_node<Node>(node)->next) {
        if (chainseq_push<Node>(as_list(copy.get()), as_node<Node>(node)->val) < 0)
            return nullptr;
    }
    return copy.release();
}

template <class Node>
PyObject *chainseq_append(PyObject *self, PyObject *val, int) {
    if (chainseq_push<Node>(as_list(self), val) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

template PyObject *chainseq_from_chain<LinkedItem>(PyObject *, Py_ssize_t);
template PyObject *chainseq_from_chain<DLinkedItem>(PyObject *, Py_ssize_t);

void fill_vtables() {
    chainseq_vtable = {chainseq_append<LinkedItem>, chainseq_extend, chainseq_pop};
    dchainseq_vtable = {chainseq_append<DLinkedItem>};
}

}  // namespace fennic::chainseq

using namespace fennic::chainseq;

PyTypeObject ChainSeqType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic._chainseq.chainseq",
    .tp_basicsize = sizeof(ChainList),
    .tp_dealloc = chainseq_dealloc<LinkedItem>,
    .tp_repr = chainseq_repr<LinkedItem>,
    .tp_as_sequence = &chainseq_as_sequence,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "chainseq(iterable=())\n\n"
              "Singly linked list: append and extend at the end, pop at the front.",
    .tp_traverse = chainseq_traverse,
    .tp_clear = chainseq_clear<LinkedItem>,
    .tp_iter = chainseq_iter<LinkedItem>,
    .tp_methods = chainseq_methods,
    .tp_getset = chainseq_getset,
    .tp_init = chainseq_init<LinkedItem>,
    .tp_new = chainseq_new<LinkedItem>,
};

PyTypeObject DChainSeqType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic._chainseq.dchainseq",
    .tp_basicsize = sizeof(ChainList),
    .tp_dealloc = chainseq_dealloc<DLinkedItem>,
    .tp_repr = chainseq_repr<DLinkedItem>,
    .tp_as_sequence = &dchainseq_as_sequence,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "dchainseq(iterable=())\n\n"
              "Doubly linked list: append, extend and pop at both ends.",
    .tp_traverse = chainseq_traverse,
    .tp_clear = chainseq_clear<DLinkedItem>,
    .tp_iter = chainseq_iter<DLinkedItem>,
    .tp_methods = dchainseq_methods,
    .tp_getset = dchainseq_getset,
    .tp_init = chainseq_init<DLinkedItem>,
    .tp_new = chainseq_new<DLinkedItem>,
};
