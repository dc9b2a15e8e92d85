// fennic._chainseq: singly and doubly linked lists of object references.
//
// How it works
// ------------
// `chainseq` (singly linked) and `dchainseq` (doubly linked) keep their first
// and last node and nothing else; every element lives in a node object of its
// own (`linkeditem`, `dlinkeditem`: 32 and 40 bytes, no collector header).
// Values are read by iterators that hold a node, not a list.
//
// Nodes are plain reference-counted objects that the cyclic collector never
// sees, which asks for care in two places:
//
// * Release.  A node releases its successor, which releases its own, and so
//   on: freeing a chain that way would nest one release per node.  A list
//   therefore cuts its chain one link at a time before releasing it (the
//   teardown, also run by the collector's clear slot), and a node released
//   any other way (held alone, a chain built by set-state, nodes nested in
//   values) hands releases that would nest too deep to a pending stack that
//   the outermost node release drains.  Stack depth stays bounded whatever
//   the length of the chain.
// * Links written by hand.  The `start`/`end` setters and set-state may store
//   any node anywhere: loops, shared nodes, a start without an end.  Every
//   field still holds None or a node of the right type, which is all that
//   iteration, teardown and append rely on.  Iteration holds a strong
//   reference to the node it stands on; the teardown holds the node it cuts
//   and cuts as it goes, so it ends on loops; finding the last node of a chain
//   detects loops.
//
// Every Python-callable method and function of the module is a `function`
// object of this module: one argument parser, one calling convention, bound
// like a Python function when read from an instance, carrying `__module__`
// and `__qualname__` so that pickle can name the reconstruction functions.
//
// Pickling stores each object as a call of a module-level reconstruction
// function plus a state tuple of its reference fields in alphabetical order.
// The checksums identify that field layout: the first seven hex digits of the
// SHA-256, SHA-1 and MD5 of the field names joined by single spaces.

#include "common/ref.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

using fennic::Ref;

// ---------------------------------------------------------------------------
// Object layouts and type objects
// ---------------------------------------------------------------------------

namespace {

struct LinkedItem {
    PyObject_HEAD
    PyObject *val;
    PyObject *next;  // linkeditem or None
};

struct DLinkedItem {
    PyObject_HEAD
    PyObject *val;
    PyObject *next;  // dlinkeditem or None
    PyObject *prev;  // dlinkeditem or None
};

// Both lists: the direct-call table of their type, then the two ends.
struct ChainList {
    PyObject_HEAD
    const void *vtab;
    PyObject *start;
    PyObject *end;
};

// Both iterators: the node whose value the next step returns, or None.
struct NodeIter {
    PyObject_HEAD
    PyObject *node;
};

// Direct-call tables for other extension modules (published as a capsule
// under `__pyx_vtable__`).  Each entry returns a new reference or null with an
// exception set; `flag` is ignored.
struct ChainSeqVTable {
    PyObject *(*append)(PyObject *self, PyObject *val, int flag);
    PyObject *(*extend)(PyObject *self, PyObject *vals, int flag);
    PyObject *(*pop)(PyObject *self, int flag);
};

struct DChainSeqVTable {
    PyObject *(*append)(PyObject *self, PyObject *val, int flag);
};

extern PyTypeObject IterChainSeqType;
extern PyTypeObject IterDChainSeqType;
extern PyTypeObject FunctionType;

}  // namespace

FENNIC_EXPORT PyTypeObject LinkedItemType;
FENNIC_EXPORT PyTypeObject DLinkedItemType;
FENNIC_EXPORT PyTypeObject ChainSeqType;
FENNIC_EXPORT PyTypeObject DChainSeqType;

namespace {

template <class Node>
constexpr bool kDoubly = std::is_same_v<Node, DLinkedItem>;

template <class Node>
PyTypeObject *node_type() {
    return kDoubly<Node> ? &DLinkedItemType : &LinkedItemType;
}

// A node-typed field accepts None or a node of `type`; anything else is
// refused with TypeError before the field changes.
int node_check(PyObject *value, PyTypeObject *type) {
    if (value == Py_None || PyObject_TypeCheck(value, type))
        return 0;
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s",
                 Py_TYPE(value)->tp_name, type->tp_name);
    return -1;
}

// Interned names, created at the first module execution and kept for the
// life of the process.
PyObject *str_init;     // "__init__"
PyObject *str_new;      // "__new__"

// ---------------------------------------------------------------------------
// Argument rules shared by every method and function
// ---------------------------------------------------------------------------

// A parameter: its name and, when it has a declared type, that type (None is
// accepted as well).
struct Param {
    const char *name;
    PyTypeObject *type;
};

constexpr Py_ssize_t kMaxParams = 3;

int count_error(PyObject *fname, Py_ssize_t expected, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError,
                 "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 PyUnicode_AsUTF8(fname), "exactly", expected,
                 expected == 1 ? "" : "s", given);
    return -1;
}

// Puts one keyword argument into its parameter's slot; returns -1 with an
// exception set when the keyword is refused.
int take_keyword(PyObject *fname, const Param *params, Py_ssize_t n,
                 Py_ssize_t nargs, PyObject *key, PyObject *value,
                 PyObject **out) {
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings",
                     PyUnicode_AsUTF8(fname));
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, params[i].name) != 0)
            continue;
        if (i < nargs || out[i]) {
            PyErr_Format(PyExc_TypeError,
                         "%s() got multiple values for keyword argument '%U'",
                         PyUnicode_AsUTF8(fname), key);
            return -1;
        }
        out[i] = value;
        return 0;
    }
    PyErr_Format(PyExc_TypeError,
                 "%s() got an unexpected keyword argument '%U'",
                 PyUnicode_AsUTF8(fname), key);
    return -1;
}

// Matches the arguments of a call to the parameters: exactly `n` of them, each
// by position or by keyword.  Keywords come either as vectorcall names (their
// values follow the positional ones in `args`) or as a dictionary.  Fills
// `out` with borrowed references; returns -1 with an exception set on refusal.
int parse_args(PyObject *fname, const Param *params, Py_ssize_t n,
               PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               PyObject *kwdict, PyObject **out) {
    if (nargs > n)
        return count_error(fname, n, nargs);
    Py_ssize_t given = nargs;
    for (Py_ssize_t i = 0; i < n; ++i)
        out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k, ++given) {
            if (take_keyword(fname, params, n, nargs,
                             PyTuple_GET_ITEM(kwnames, k), args[nargs + k],
                             out) < 0)
                return -1;
        }
    }
    if (kwdict) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwdict, &pos, &key, &value)) {
            if (take_keyword(fname, params, n, nargs, key, value, out) < 0)
                return -1;
            ++given;
        }
    }
    if (given < n)
        return count_error(fname, n, given);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTypeObject *type = params[i].type;
        if (type && out[i] != Py_None && !PyObject_TypeCheck(out[i], type)) {
            PyErr_Format(PyExc_TypeError,
                         "Argument '%.200s' has incorrect type "
                         "(expected %.200s, got %.200s)",
                         params[i].name, type->tp_name,
                         Py_TYPE(out[i])->tp_name);
            return -1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// function: the callable behind every method and module function
// ---------------------------------------------------------------------------

struct TypeInfo;

// What a function is: its name and doc string (printf formats filled with the
// short name of the type it serves), its parameters and its implementation.
// The implementation receives `self` (null for a module function), the type
// it serves and the parsed arguments.
struct FuncSpec {
    const char *name;
    const char *doc;
    Py_ssize_t nparams;
    Param params[kMaxParams];
    PyObject *(*impl)(PyObject *self, const TypeInfo *info,
                      PyObject *const *args);
};

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FuncSpec *spec;
    const TypeInfo *info;
    PyTypeObject *objclass;  // the class of a method, null for a function
    PyObject *name;
    PyObject *qualname;
    PyObject *doc;
    PyObject *module;
};

PyObject *function_vectorcall(PyObject *callable, PyObject *const *args,
                              size_t nargsf, PyObject *kwnames) {
    Function *f = (Function *)callable;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *self = nullptr;
    if (f->objclass) {
        if (nargs < 1) {
            PyErr_Format(PyExc_TypeError, "unbound method %U() needs an argument",
                         f->qualname);
            return nullptr;
        }
        self = args[0];
        if (!PyObject_TypeCheck(self, f->objclass)) {
            PyErr_Format(PyExc_TypeError,
                         "descriptor '%U' for '%.100s' objects doesn't apply "
                         "to a '%.100s' object",
                         f->name, f->objclass->tp_name, Py_TYPE(self)->tp_name);
            return nullptr;
        }
        ++args;
        --nargs;
    }
    const FuncSpec *spec = f->spec;
    PyObject *parsed[kMaxParams];
    if (parse_args(f->name, spec->params, spec->nparams, args, nargs, kwnames,
                   nullptr, parsed) < 0)
        return nullptr;
    return spec->impl(self, f->info, parsed);
}

// Binds like a Python function (which is what the method-descriptor flag
// promises the interpreter's method-call shortcut).
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

void function_dealloc(PyObject *op) {
    Function *f = (Function *)op;
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->doc);
    Py_XDECREF(f->module);
    Py_TYPE(op)->tp_free(op);
}

PyObject *function_repr(PyObject *op) {
    return PyUnicode_FromFormat("<function %U at %p>", ((Function *)op)->qualname,
                                op);
}

// A module function pickles as a reference to its name; a method as the
// attribute lookup on its class.
PyObject *function_reduce(PyObject *self, const TypeInfo *, PyObject *const *) {
    Function *f = (Function *)self;
    if (!f->objclass)
        return Py_NewRef(f->qualname);
    PyObject *getattr = PyDict_GetItemString(PyEval_GetBuiltins(), "getattr");
    if (!getattr) {
        PyErr_SetString(PyExc_NameError, "name 'getattr' is not defined");
        return nullptr;
    }
    return Py_BuildValue("(O(OO))", getattr, (PyObject *)f->objclass, f->name);
}

// Creates a function serving `info` (which gives the short name its name and
// doc are filled with); a method when `objclass` is given.
PyObject *function_make(const FuncSpec *spec, const TypeInfo *info,
                        const char *short_name, PyTypeObject *objclass) {
    Ref name = Ref::steal(PyUnicode_FromFormat(spec->name, short_name));
    if (!name)
        return nullptr;
    Ref qualname = objclass ? Ref::steal(PyUnicode_FromFormat(
                                  "%s.%U", short_name, name.get()))
                            : Ref::borrow(name.get());
    Ref doc = spec->doc ? Ref::steal(PyUnicode_FromFormat(spec->doc, short_name))
                        : Ref::borrow(Py_None);
    Ref module = Ref::steal(PyUnicode_FromString("fennic._chainseq"));
    if (!qualname || !doc || !module)
        return nullptr;
    Function *f = PyObject_New(Function, &FunctionType);
    if (!f)
        return nullptr;
    f->vectorcall = function_vectorcall;
    f->spec = spec;
    f->info = info;
    f->objclass = objclass;
    f->name = name.release();
    f->qualname = qualname.release();
    f->doc = doc.release();
    f->module = module.release();
    return (PyObject *)f;
}

// Stores a new method of `type` under `key` in the type's dictionary.
int method_install(PyTypeObject *type, const char *key, const FuncSpec *spec,
                   const TypeInfo *info, const char *short_name) {
    Ref method = Ref::steal(function_make(spec, info, short_name, type));
    if (!method || PyDict_SetItemString(type->tp_dict, key, method.get()) < 0)
        return -1;
    PyType_Modified(type);
    return 0;
}

PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(Function, name), Py_READONLY},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(Function, qualname), Py_READONLY},
    {"__doc__", Py_T_OBJECT_EX, offsetof(Function, doc), Py_READONLY},
    {"__module__", Py_T_OBJECT_EX, offsetof(Function, module), Py_READONLY},
    {nullptr},
};

const FuncSpec kFunctionReduce = {"__reduce__", nullptr, 0, {}, function_reduce};

PyTypeObject FunctionType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic._chainseq.function",
    .tp_basicsize = sizeof(Function),
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(Function, vectorcall),
    .tp_repr = function_repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_members = function_members,
    .tp_descr_get = function_descr_get,
};

// ---------------------------------------------------------------------------
// Nodes
// ---------------------------------------------------------------------------

template <class Node>
PyObject *node_new(PyTypeObject *type, PyObject *, PyObject *) {
    Node *n = (Node *)type->tp_alloc(type, 0);
    if (!n)
        return nullptr;
    n->val = Py_NewRef(Py_None);
    n->next = Py_NewRef(Py_None);
    if constexpr (kDoubly<Node>)
        n->prev = Py_NewRef(Py_None);
    return (PyObject *)n;
}

// A node for `append`: allocated directly, without a Python-level call.
template <class Node>
Node *node_make(PyObject *val, PyObject *prev) {
    Node *n = PyObject_New(Node, node_type<Node>());
    if (!n)
        return nullptr;
    n->val = Py_NewRef(val);
    n->next = Py_NewRef(Py_None);
    if constexpr (kDoubly<Node>)
        n->prev = Py_NewRef(prev);
    return n;
}

// Node release.  Releasing a node's fields may free further nodes (its
// successor, its predecessor, a node held as its value), whose release would
// nest inside this one.  Up to kNodeReleaseDepth nested releases run at once;
// deeper ones are pushed on a pending stack that the outermost release drains,
// so a chain of any length is released in bounded stack depth.  The pending
// nodes are unreachable (their count is zero), so nothing can see them wait.
constexpr int kNodeReleaseDepth = 64;
int node_release_depth = 0;
PyObject **pending_nodes = nullptr;
Py_ssize_t pending_len = 0;
Py_ssize_t pending_cap = 0;

bool node_defer(PyObject *op) {
    if (pending_len == pending_cap) {
        Py_ssize_t cap = pending_cap ? pending_cap * 2 : 64;
        auto grown = (PyObject **)PyMem_Realloc(pending_nodes,
                                                cap * sizeof(PyObject *));
        if (!grown)
            return false;  // release it at once: deeper, but never lost
        pending_nodes = grown;
        pending_cap = cap;
    }
    pending_nodes[pending_len++] = op;
    return true;
}

// Releases `val`, then `next` (then `prev`), then frees the memory.
void node_free(PyObject *op) {
    if (Py_TYPE(op) == &DLinkedItemType) {
        DLinkedItem *n = (DLinkedItem *)op;
        Py_CLEAR(n->val);
        Py_CLEAR(n->next);
        Py_CLEAR(n->prev);
    } else {
        LinkedItem *n = (LinkedItem *)op;
        Py_CLEAR(n->val);
        Py_CLEAR(n->next);
    }
    Py_TYPE(op)->tp_free(op);
}

void node_dealloc(PyObject *op) {
    if (node_release_depth >= kNodeReleaseDepth && node_defer(op))
        return;
    ++node_release_depth;
    node_free(op);
    if (node_release_depth == 1) {
        while (pending_len > 0)
            node_free(pending_nodes[--pending_len]);
    }
    --node_release_depth;
}

// Cuts every link of the chain that starts at `start` (every `next`, and for
// doubly linked nodes every `prev`), one node at a time: a node whose last
// reference was its neighbour's link is freed with its own links already
// cut, so no release nests inside another.  The walk holds the node it cuts;
// it ends on a loop because the link that closes it has been cut already.
// Values stay in their nodes.
template <class Node>
void chain_cut(PyObject *start) {
    PyObject *node = Py_NewRef(start);
    while (Py_TYPE(node) == node_type<Node>()) {
        Node *n = (Node *)node;
        PyObject *next = n->next;  // the walk takes over the node's link
        n->next = Py_NewRef(Py_None);
        if constexpr (kDoubly<Node>)
            Py_SETREF(n->prev, Py_NewRef(Py_None));
        Py_DECREF(node);
        node = next;
    }
    Py_DECREF(node);
}

// The last node of the chain from `start` (borrowed), or null with ValueError
// when the chain loops.  Runs no Python code; loops are found by comparing
// each step with a mark moved to the current node after 1, 2, 4, ... steps.
template <class Node>
PyObject *chain_last(PyObject *start) {
    PyObject *node = start, *mark = start;
    size_t steps = 0, limit = 1;
    for (;;) {
        PyObject *next = ((Node *)node)->next;
        if (next == Py_None)
            return node;
        if (next == mark) {
            PyErr_Format(PyExc_ValueError,
                         "%s has no end node and the chain from its start "
                         "loops",
                         kDoubly<Node> ? "dchainseq" : "chainseq");
            return nullptr;
        }
        node = next;
        if (++steps == limit) {
            mark = node;
            limit *= 2;
            steps = 0;
        }
    }
}

// ---------------------------------------------------------------------------
// Lists (chainseq, dchainseq)
// ---------------------------------------------------------------------------

ChainSeqVTable chainseq_vtable;
DChainSeqVTable dchainseq_vtable;

template <class Node>
PyObject *list_new(PyTypeObject *type, PyObject *, PyObject *) {
    ChainList *l = (ChainList *)type->tp_alloc(type, 0);
    if (!l)
        return nullptr;
    l->vtab = kDoubly<Node> ? (const void *)&dchainseq_vtable
                            : (const void *)&chainseq_vtable;
    l->start = Py_NewRef(Py_None);
    l->end = Py_NewRef(Py_None);
    return (PyObject *)l;
}

int list_traverse(PyObject *op, visitproc visit, void *arg) {
    ChainList *l = (ChainList *)op;
    Py_VISIT(l->start);
    Py_VISIT(l->end);
    return 0;
}

// The collector's clear cuts the chain as the teardown does: nodes are
// invisible to the collector, and the neighbours of a doubly linked chain
// would otherwise keep each other alive forever.
template <class Node>
int list_clear(PyObject *op) {
    ChainList *l = (ChainList *)op;
    chain_cut<Node>(l->start);
    Py_SETREF(l->start, Py_NewRef(Py_None));
    Py_SETREF(l->end, Py_NewRef(Py_None));
    return 0;
}

// Chain teardown.  The list is unreachable here (untracked, no weak
// references), so nothing can look at it while the walk runs the values'
// finalizers; the pending exception is kept across them.
template <class Node>
void list_dealloc(PyObject *op) {
    ChainList *l = (ChainList *)op;
    PyObject_GC_UnTrack(op);
    PyObject *exc = PyErr_GetRaisedException();
    chain_cut<Node>(l->start);
    Py_CLEAR(l->start);
    Py_CLEAR(l->end);
    PyErr_SetRaisedException(exc);
    Py_TYPE(op)->tp_free(op);
}

template <class Node>
PyObject *list_iter(PyObject *op) {
    PyTypeObject *type = kDoubly<Node> ? &IterDChainSeqType : &IterChainSeqType;
    NodeIter *it = PyObject_GC_New(NodeIter, type);
    if (!it)
        return nullptr;
    it->node = Py_NewRef(((ChainList *)op)->start);
    PyObject_GC_Track(it);
    return (PyObject *)it;
}

// The reference field at `offset` bytes into an object.
PyObject *&field_at(PyObject *op, Py_ssize_t offset) {
    return *(PyObject **)((char *)op + offset);
}

PyObject *list_get_end(PyObject *op, void *closure) {
    return Py_NewRef(field_at(op, (Py_ssize_t)closure));
}

template <class Node>
int list_set_end(PyObject *op, PyObject *value, void *closure) {
    if (!value)
        value = Py_None;
    else if (node_check(value, node_type<Node>()) < 0)
        return -1;
    Py_SETREF(field_at(op, (Py_ssize_t)closure), Py_NewRef(value));
    return 0;
}

// Adds `val` after the last node.  A list whose `start` is a node while its
// `end` is None (left so by the setters) is appended to after the last node
// of its chain, so that it keeps its data; a chain that loops has no last
// node and is refused with ValueError, leaving the list unchanged.
template <class Node>
PyObject *list_append(PyObject *op, PyObject *val, int) {
    ChainList *l = (ChainList *)op;
    PyObject *last = Py_None;
    if (l->start != Py_None) {
        last = l->end;
        if (last == Py_None && !(last = chain_last<Node>(l->start)))
            return nullptr;
    }
    Node *node = node_make<Node>(val, last);
    if (!node)
        return nullptr;
    // Store every link before releasing what they held: the releases may run
    // Python code, which must find the list complete.
    PyObject *old_link;
    if (last == Py_None) {
        old_link = l->start;
        l->start = Py_NewRef(node);
    } else {
        old_link = ((Node *)last)->next;
        ((Node *)last)->next = Py_NewRef(node);
    }
    PyObject *old_end = l->end;
    l->end = (PyObject *)node;
    Py_DECREF(old_link);
    Py_DECREF(old_end);
    Py_RETURN_NONE;
}

// Appends every element of `vals`.  An iterator over a chain (what a
// chainseq, or any object whose `__iter__` hands out a chainseq's iterator,
// iterates with) is read into a list first: it reads the links as it goes and
// would reach the nodes this call appends when it walks the same chain.
PyObject *chainseq_extend(PyObject *op, PyObject *vals, int) {
    Ref it, items;
    if (!PyList_CheckExact(vals) && !PyTuple_CheckExact(vals)) {
        it = Ref::steal(PyObject_GetIter(vals));
        if (!it)
            return nullptr;
        if (Py_IS_TYPE(it.get(), &IterChainSeqType)) {
            // Its steps never fail: only the list can.
            if (!(items = Ref::steal(PyList_New(0))))
                return nullptr;
            while (PyObject *item = PyIter_Next(it.get())) {
                int err = PyList_Append(items.get(), item);
                Py_DECREF(item);
                if (err < 0)
                    return nullptr;
            }
            vals = items.get();
        }
    }
    if (PyList_CheckExact(vals) || PyTuple_CheckExact(vals)) {
        // The size of a list is read again at every step: appending may run
        // code that changes it.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(vals); ++i) {
            Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(vals, i));
            Ref done = Ref::steal(list_append<LinkedItem>(op, item.get(), 1));
            if (!done)
                return nullptr;
        }
        Py_RETURN_NONE;
    }
    for (;;) {
        Ref item = Ref::steal(PyIter_Next(it.get()));
        if (!item)
            break;
        Ref done = Ref::steal(list_append<LinkedItem>(op, item.get(), 1));
        if (!done)
            return nullptr;
    }
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *chainseq_pop(PyObject *op, int) {
    ChainList *l = (ChainList *)op;
    if (l->start == Py_None) {
        PyErr_SetString(PyExc_TypeError, "chainseq is empty");
        return nullptr;
    }
    PyObject *first = l->start;  // the list's reference becomes the result
    l->start = Py_NewRef(((LinkedItem *)first)->next);
    if (l->end == first) {
        l->end = Py_NewRef(Py_None);
        Py_DECREF(first);  // still held by the result
    }
    return first;
}

PyObject *chainseq_append_method(PyObject *self, const TypeInfo *,
                                 PyObject *const *args) {
    return chainseq_vtable.append(self, args[0], 1);
}

PyObject *chainseq_extend_method(PyObject *self, const TypeInfo *,
                                 PyObject *const *args) {
    return chainseq_vtable.extend(self, args[0], 1);
}

PyObject *chainseq_pop_method(PyObject *self, const TypeInfo *,
                              PyObject *const *) {
    return chainseq_vtable.pop(self, 1);
}

PyObject *dchainseq_append_method(PyObject *self, const TypeInfo *,
                                  PyObject *const *args) {
    return dchainseq_vtable.append(self, args[0], 1);
}

// ---------------------------------------------------------------------------
// Iterators (iterchainseq, iterdchainseq)
// ---------------------------------------------------------------------------

PyObject *iter_new(PyTypeObject *type, PyObject *, PyObject *) {
    NodeIter *it = (NodeIter *)type->tp_alloc(type, 0);
    if (!it)
        return nullptr;
    it->node = Py_NewRef(Py_None);
    return (PyObject *)it;
}

const Param kIterChainSeqParams[] = {{"ll", &ChainSeqType}};
const Param kIterDChainSeqParams[] = {{"node", &DLinkedItemType}};

int iter_parse_init(const Param *param, PyObject *args, PyObject *kwds,
                    PyObject **out) {
    return parse_args(str_init, param, 1, PySequence_Fast_ITEMS(args),
                      PyTuple_GET_SIZE(args), nullptr, kwds, out);
}

// iterchainseq(None) gives an exhausted iterator.
int iterchainseq_init(PyObject *self, PyObject *args, PyObject *kwds) {
    PyObject *ll;
    if (iter_parse_init(kIterChainSeqParams, args, kwds, &ll) < 0)
        return -1;
    PyObject *node = ll == Py_None ? Py_None : ((ChainList *)ll)->start;
    Py_SETREF(((NodeIter *)self)->node, Py_NewRef(node));
    return 0;
}

int iterdchainseq_init(PyObject *self, PyObject *args, PyObject *kwds) {
    PyObject *node;
    if (iter_parse_init(kIterDChainSeqParams, args, kwds, &node) < 0)
        return -1;
    Py_SETREF(((NodeIter *)self)->node, Py_NewRef(node));
    return 0;
}

// One step: the value of the current node, then move to its successor.  The
// value and the successor are taken before the node left behind is released,
// so code run by that release cannot pull them away.
template <class Node>
PyObject *iter_next(PyObject *self) {
    NodeIter *it = (NodeIter *)self;
    if (it->node == Py_None)
        return nullptr;
    Node *n = (Node *)it->node;
    PyObject *val = Py_NewRef(n->val);
    Py_SETREF(it->node, Py_NewRef(n->next));
    return val;
}

PyObject *iter_next_method(PyObject *self, const TypeInfo *, PyObject *const *) {
    PyObject *val = Py_TYPE(self)->tp_iternext(self);
    if (!val && !PyErr_Occurred())
        PyErr_SetNone(PyExc_StopIteration);
    return val;
}

int iter_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(((NodeIter *)self)->node);
    return 0;
}

int iter_clear(PyObject *self) {
    Py_SETREF(((NodeIter *)self)->node, Py_NewRef(Py_None));
    return 0;
}

void iter_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(((NodeIter *)self)->node);
    Py_TYPE(self)->tp_free(self);
}

// ---------------------------------------------------------------------------
// Pickling
// ---------------------------------------------------------------------------

// A reference field as it appears in the state tuple.
struct StateField {
    const char *name;
    Py_ssize_t offset;
    PyTypeObject *node_type;  // the type a node-typed item must have, or null
};

// Everything the module knows about one of its six types.
struct TypeInfo {
    PyTypeObject *type;
    const char *name;                 // short name
    const FuncSpec *const *methods;   // besides the pickle methods; null-ended
    void *vtable;                     // direct-call table, or null
    Py_ssize_t nfields;
    StateField fields[3];             // alphabetical order
    long long checksums[3];           // the first is the one written
};

// The name of each type's reconstruction function, created once.
PyObject *unpickle_names[6];
// The executed module's namespace: reconstruction functions are looked up
// there at reduce time.
PyObject *module_dict;
PyObject *executed_module;

extern const TypeInfo kTypes[6];

PyObject *unpickle_name(const TypeInfo *info) {
    return unpickle_names[info - kTypes];
}

PyObject *reduce_impl(PyObject *self, const TypeInfo *info, PyObject *const *) {
    // The objects carry no instance dictionary, so the state is the fields.
    Ref state = Ref::steal(PyTuple_New(info->nfields));
    if (!state)
        return nullptr;
    bool use_setstate = false;
    for (Py_ssize_t i = 0; i < info->nfields; ++i) {
        PyObject *value = field_at(self, info->fields[i].offset);
        use_setstate |= value != Py_None;
        PyTuple_SET_ITEM(state.get(), i, Py_NewRef(value));
    }
    PyObject *name = unpickle_name(info);
    PyObject *func = PyDict_GetItemWithError(module_dict, name);
    if (!func && !PyErr_Occurred())
        func = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
    if (!func) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        return nullptr;
    }
    Ref checksum = Ref::steal(PyLong_FromLongLong(info->checksums[0]));
    if (!checksum)
        return nullptr;
    if (use_setstate)
        return Py_BuildValue("(O(OOO)O)", func, (PyObject *)info->type,
                             checksum.get(), Py_None, state.get());
    return Py_BuildValue("(O(OOO))", func, (PyObject *)info->type,
                         checksum.get(), state.get());
}

// Writes a state tuple into an object.  A state shorter than the fields is
// refused before any field changes; items beyond the fields (an instance
// dictionary these objects never have) are ignored.  A node-typed item of the
// wrong type stops the write; the fields stored before it keep their values.
int apply_state(PyObject *self, const TypeInfo *info, PyObject *state) {
    if (state == Py_None) {
        PyErr_SetString(PyExc_TypeError,
                        "'NoneType' object is not subscriptable");
        return -1;
    }
    if (PyTuple_GET_SIZE(state) < info->nfields) {
        PyErr_Format(PyExc_TypeError,
                     "%s state needs %zd items, got %zd", info->name,
                     info->nfields, PyTuple_GET_SIZE(state));
        return -1;
    }
    for (Py_ssize_t i = 0; i < info->nfields; ++i) {
        const StateField &field = info->fields[i];
        PyObject *item = PyTuple_GET_ITEM(state, i);
        if (field.node_type && node_check(item, field.node_type) < 0)
            return -1;
        Py_SETREF(field_at(self, field.offset), Py_NewRef(item));
    }
    return 0;
}

int check_state_type(PyObject *state) {
    if (state == Py_None || PyTuple_CheckExact(state))
        return 0;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "tuple",
                 Py_TYPE(state)->tp_name);
    return -1;
}

PyObject *setstate_impl(PyObject *self, const TypeInfo *info,
                        PyObject *const *args) {
    if (check_state_type(args[0]) < 0 || apply_state(self, info, args[0]) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// The checksum as a signed 64-bit integer: an int, or an object with __int__.
int checksum_value(PyObject *obj, long long *out) {
    Ref num;
    if (!PyLong_Check(obj)) {
        PyNumberMethods *nb = Py_TYPE(obj)->tp_as_number;
        if (!nb || !nb->nb_int) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return -1;
        }
        num = Ref::steal(nb->nb_int(obj));
        if (!num)
            return -1;
        if (!PyLong_Check(num.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(num.get())->tp_name);
            return -1;
        }
        obj = num.get();
    }
    *out = PyLong_AsLongLong(obj);
    return *out == -1 && PyErr_Occurred() ? -1 : 0;
}

// PickleError "Incompatible checksums (0x<given> vs (<accepted>) = (<fields>))".
// A negative checksum is written as Python's "%x" writes it (0x-1f).
void checksum_error(const TypeInfo *info, long long given) {
    Ref pickle = Ref::steal(PyImport_ImportModule("pickle"));
    Ref error = pickle ? Ref::steal(PyObject_GetAttrString(pickle.get(),
                                                           "PickleError"))
                       : Ref();
    if (!error)
        return;
    char names[64] = "";
    for (Py_ssize_t i = 0; i < info->nfields; ++i) {
        if (i)
            strcat(names, ", ");
        strcat(names, info->fields[i].name);
    }
    unsigned long long magnitude =
        given < 0 ? 0ULL - (unsigned long long)given : (unsigned long long)given;
    const long long *c = info->checksums;
    char message[256];
    snprintf(message, sizeof message,
             "Incompatible checksums (0x%s%llx vs (0x%07llx, 0x%07llx, 0x%07llx)"
             " = (%s))",
             given < 0 ? "-" : "", magnitude, c[0], c[1], c[2], names);
    PyErr_SetString(error.get(), message);
}

PyObject *unpickle_impl(PyObject *, const TypeInfo *info, PyObject *const *args) {
    long long checksum;
    if (checksum_value(args[1], &checksum) < 0)
        return nullptr;
    const long long *c = info->checksums;
    if (checksum != c[0] && checksum != c[1] && checksum != c[2]) {
        checksum_error(info, checksum);
        return nullptr;
    }
    // X.__new__(__pyx_type): refuses anything but the type itself.
    Ref obj = Ref::steal(
        PyObject_CallMethodOneArg((PyObject *)info->type, str_new, args[0]));
    if (!obj)
        return nullptr;
    PyObject *state = args[2];
    if (state != Py_None &&
        (check_state_type(state) < 0 || apply_state(obj.get(), info, state) < 0))
        return nullptr;
    return obj.release();
}

// ---------------------------------------------------------------------------
// Method tables and type objects
// ---------------------------------------------------------------------------

const FuncSpec kReduce = {"__reduce_cython__", "%s.__reduce_cython__(self)", 0,
                          {}, reduce_impl};
const FuncSpec kSetState = {"__setstate_cython__",
                            "%s.__setstate_cython__(self, __pyx_state)", 1,
                            {{"__pyx_state"}}, setstate_impl};
const FuncSpec kUnpickle = {
    "__pyx_unpickle_%s",
    "__pyx_unpickle_%s(__pyx_type, long __pyx_checksum, __pyx_state)",
    3,
    {{"__pyx_type"}, {"__pyx_checksum"}, {"__pyx_state"}},
    unpickle_impl};

const FuncSpec kChainSeqAppend = {"append", "chainseq.append(self, val)", 1,
                                  {{"val"}}, chainseq_append_method};
const FuncSpec kChainSeqExtend = {"extend", "chainseq.extend(self, vals)", 1,
                                  {{"vals"}}, chainseq_extend_method};
const FuncSpec kChainSeqPop = {"pop", "chainseq.pop(self)", 0, {},
                               chainseq_pop_method};
const FuncSpec kDChainSeqAppend = {"append", "dchainseq.append(self, val)", 1,
                                   {{"val"}}, dchainseq_append_method};
const FuncSpec kIterNext = {"__next__", nullptr, 0, {}, iter_next_method};

const FuncSpec *const kNoMethods[] = {nullptr};
const FuncSpec *const kChainSeqMethods[] = {&kChainSeqAppend, &kChainSeqExtend,
                                            &kChainSeqPop, nullptr};
const FuncSpec *const kDChainSeqMethods[] = {&kDChainSeqAppend, nullptr};
const FuncSpec *const kIterMethods[] = {&kIterNext, nullptr};

PyGetSetDef chainseq_getset[] = {
    {"start", list_get_end, list_set_end<LinkedItem>,
     "start: fennic._chainseq.linkeditem", (void *)offsetof(ChainList, start)},
    {"end", list_get_end, list_set_end<LinkedItem>,
     "end: fennic._chainseq.linkeditem", (void *)offsetof(ChainList, end)},
    {nullptr},
};

PyGetSetDef dchainseq_getset[] = {
    {"start", list_get_end, list_set_end<DLinkedItem>,
     "start: fennic._chainseq.dlinkeditem", (void *)offsetof(ChainList, start)},
    {"end", list_get_end, list_set_end<DLinkedItem>,
     "end: fennic._chainseq.dlinkeditem", (void *)offsetof(ChainList, end)},
    {nullptr},
};

PyTypeObject IterChainSeqType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic._chainseq.iterchainseq",
    .tp_basicsize = sizeof(NodeIter),
    .tp_dealloc = iter_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "iterchainseq(chainseq ll)",
    .tp_traverse = iter_traverse,
    .tp_clear = iter_clear,
    .tp_iternext = iter_next<LinkedItem>,
    .tp_init = iterchainseq_init,
    .tp_new = iter_new,
};

PyTypeObject IterDChainSeqType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic._chainseq.iterdchainseq",
    .tp_basicsize = sizeof(NodeIter),
    .tp_dealloc = iter_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "iterdchainseq(dlinkeditem node)",
    .tp_traverse = iter_traverse,
    .tp_clear = iter_clear,
    .tp_iternext = iter_next<DLinkedItem>,
    .tp_init = iterdchainseq_init,
    .tp_new = iter_new,
};

// State layouts: alphabetical field order; checksums from the joined names
// ("next val", "next prev val", "end start", "node").
const TypeInfo kTypes[6] = {
    {&LinkedItemType, "linkeditem", kNoMethods, nullptr, 2,
     {{"next", offsetof(LinkedItem, next), &LinkedItemType},
      {"val", offsetof(LinkedItem, val), nullptr}},
     {0x10ba566, 0x4f88647, 0x87bb7de}},
    {&ChainSeqType, "chainseq", kChainSeqMethods, &chainseq_vtable, 2,
     {{"end", offsetof(ChainList, end), &LinkedItemType},
      {"start", offsetof(ChainList, start), &LinkedItemType}},
     {0x0576305, 0x67094f3, 0xccc3210}},
    {&IterChainSeqType, "iterchainseq", kIterMethods, nullptr, 1,
     {{"node", offsetof(NodeIter, node), &LinkedItemType}},
     {0x545ea53, 0xf8e966d, 0x36c4536}},
    {&DLinkedItemType, "dlinkeditem", kNoMethods, nullptr, 3,
     {{"next", offsetof(DLinkedItem, next), &DLinkedItemType},
      {"prev", offsetof(DLinkedItem, prev), &DLinkedItemType},
      {"val", offsetof(DLinkedItem, val), nullptr}},
     {0x6b443d1, 0x76b156b, 0xa11cc5d}},
    {&DChainSeqType, "dchainseq", kDChainSeqMethods, &dchainseq_vtable, 2,
     {{"end", offsetof(ChainList, end), &DLinkedItemType},
      {"start", offsetof(ChainList, start), &DLinkedItemType}},
     {0x0576305, 0x67094f3, 0xccc3210}},
    {&IterDChainSeqType, "iterdchainseq", kIterMethods, nullptr, 1,
     {{"node", offsetof(NodeIter, node), &DLinkedItemType}},
     {0x545ea53, 0xf8e966d, 0x36c4536}},
};

}  // namespace

PyTypeObject LinkedItemType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic._chainseq.linkeditem",
    .tp_basicsize = sizeof(LinkedItem),
    .tp_dealloc = node_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_new = node_new<LinkedItem>,
};

PyTypeObject DLinkedItemType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic._chainseq.dlinkeditem",
    .tp_basicsize = sizeof(DLinkedItem),
    .tp_dealloc = node_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_new = node_new<DLinkedItem>,
};

PyTypeObject ChainSeqType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic._chainseq.chainseq",
    .tp_basicsize = sizeof(ChainList),
    .tp_dealloc = list_dealloc<LinkedItem>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = list_traverse,
    .tp_clear = list_clear<LinkedItem>,
    .tp_iter = list_iter<LinkedItem>,
    .tp_getset = chainseq_getset,
    .tp_new = list_new<LinkedItem>,
};

PyTypeObject DChainSeqType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic._chainseq.dchainseq",
    .tp_basicsize = sizeof(ChainList),
    .tp_dealloc = list_dealloc<DLinkedItem>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = list_traverse,
    .tp_clear = list_clear<DLinkedItem>,
    .tp_iter = list_iter<DLinkedItem>,
    .tp_getset = dchainseq_getset,
    .tp_new = list_new<DLinkedItem>,
};

// ---------------------------------------------------------------------------
// Module initialisation (multi-phase)
// ---------------------------------------------------------------------------

namespace {

// The module's types and values are process-wide, so it may live in one
// interpreter only, and be executed once.
int64_t owner_interpreter = -1;

// Copies `spec.<attr>` into the module namespace under `key`; a missing
// attribute is skipped, and None too when `skip_none` is set.
int copy_spec_attr(PyObject *spec, const char *attr, PyObject *dict,
                   const char *key, bool skip_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, attr));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return -1;
        PyErr_Clear();
        return 0;
    }
    if (skip_none && value.get() == Py_None)
        return 0;
    return PyDict_SetItemString(dict, key, value.get());
}

PyObject *chainseq_module_create(PyObject *spec, PyModuleDef *) {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1)
        return nullptr;
    if (owner_interpreter == -1) {
        owner_interpreter = id;
    } else if (owner_interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be "
                        "loaded into one interpreter per process.");
        return nullptr;
    }
    if (executed_module)
        return Py_NewRef(executed_module);
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name)
        return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module)
        return nullptr;
    PyObject *dict = PyModule_GetDict(module.get());
    if (copy_spec_attr(spec, "loader", dict, "__loader__", false) < 0 ||
        copy_spec_attr(spec, "origin", dict, "__file__", false) < 0 ||
        copy_spec_attr(spec, "parent", dict, "__package__", false) < 0 ||
        copy_spec_attr(spec, "submodule_search_locations", dict, "__path__",
                       true) < 0)
        return nullptr;
    return module.release();
}

int warn_version_mismatch() {
    int major = (int)((Py_Version >> 24) & 0xff);
    int minor = (int)((Py_Version >> 16) & 0xff);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION)
        return 0;
    return PyErr_WarnFormat(
        PyExc_RuntimeWarning, 1,
        "compile time Python version %d.%d of module '%.100s' %s runtime "
        "version %d.%d",
        PY_MAJOR_VERSION, PY_MINOR_VERSION, "fennic._chainseq", "does not match",
        major, minor);
}

int intern_names() {
    if (!str_init && !(str_init = PyUnicode_InternFromString("__init__")))
        return -1;
    if (!str_new && !(str_new = PyUnicode_InternFromString("__new__")))
        return -1;
    for (size_t i = 0; i < 6; ++i) {
        if (!unpickle_names[i] &&
            !(unpickle_names[i] = PyUnicode_FromFormat("__pyx_unpickle_%s",
                                                       kTypes[i].name)))
            return -1;
    }
    return 0;
}

// Readies a type, adds it to the module, publishes its direct-call table and
// gives it `__reduce__` and `__setstate__`.
int type_add(PyObject *module, const TypeInfo &info) {
    PyTypeObject *type = info.type;
    if (PyType_Ready(type) < 0 || PyModule_AddObjectRef(module, info.name,
                                                        (PyObject *)type) < 0)
        return -1;
    if (info.vtable) {
        Ref capsule = Ref::steal(PyCapsule_New(info.vtable, nullptr, nullptr));
        if (!capsule ||
            PyDict_SetItemString(type->tp_dict, "__pyx_vtable__", capsule.get()) < 0)
            return -1;
    }
    if (method_install(type, "__reduce__", &kReduce, &info, info.name) < 0 ||
        method_install(type, "__setstate__", &kSetState, &info, info.name) < 0) {
        PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s",
                     type->tp_name);
        return -1;
    }
    return 0;
}

int type_add_methods(const TypeInfo &info) {
    for (const FuncSpec *const *m = info.methods; *m; ++m) {
        if (method_install(info.type, (*m)->name, *m, &info, info.name) < 0)
            return -1;
    }
    if (method_install(info.type, "__reduce_cython__", &kReduce, &info,
                       info.name) < 0 ||
        method_install(info.type, "__setstate_cython__", &kSetState, &info,
                       info.name) < 0)
        return -1;
    return 0;
}

int chainseq_module_exec(PyObject *module) {
    if (executed_module) {
        if (module == executed_module)
            return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module '_chainseq' has already been imported. "
                        "Re-initialisation is not supported.");
        return -1;
    }
    if (warn_version_mismatch() < 0 || intern_names() < 0)
        return -1;
    if (PyType_Ready(&FunctionType) < 0 ||
        method_install(&FunctionType, "__reduce__", &kFunctionReduce, nullptr,
                       "function") < 0)
        return -1;
    chainseq_vtable = {list_append<LinkedItem>, chainseq_extend, chainseq_pop};
    dchainseq_vtable = {list_append<DLinkedItem>};
    for (const TypeInfo &info : kTypes) {
        if (type_add(module, info) < 0)
            return -1;
    }
    for (const TypeInfo &info : kTypes) {
        if (type_add_methods(info) < 0)
            return -1;
    }
    for (const TypeInfo &info : kTypes) {
        Ref func = Ref::steal(function_make(&kUnpickle, &info, info.name, nullptr));
        if (!func || PyObject_SetAttr(module, unpickle_name(&info), func.get()) < 0)
            return -1;
    }
    executed_module = Py_NewRef(module);
    module_dict = PyModule_GetDict(module);
    return 0;
}

PyModuleDef_Slot chainseq_slots[] = {
    {Py_mod_create, (void *)chainseq_module_create},
    {Py_mod_exec, (void *)chainseq_module_exec},
    {0, nullptr},
};

PyModuleDef chainseq_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_chainseq",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = chainseq_slots,
};

}  // namespace

PyMODINIT_FUNC PyInit__chainseq(void) {
    return PyModuleDef_Init(&chainseq_module);
}
