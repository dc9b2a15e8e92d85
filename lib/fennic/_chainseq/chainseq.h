// fennic._chainseq: what the module's sources share.
//
// How it works
// ------------
// `chainseq` (singly linked) and `dchainseq` (doubly linked) keep their first
// and last node and a count of their nodes; every element lives in a node
// object of its own (`linkeditem`, `dlinkeditem`: 32 and 40 bytes, no
// collector header).  Iterators hold a node, not a list.
//
// Ownership runs forward.  A node owns its value and its successor (`next`).
// The back link of a doubly linked node (`prev`) owns nothing while it points
// at the node whose `next` is this node, which is what every list operation
// builds: a chain is then a tree of references, not a cycle, and is freed by
// reference counting alone although the collector never sees a node.  A
// `prev` that points anywhere else (only set-state writes one) owns its
// target, so it can never dangle.  Every write of a `next` or a `prev` goes
// through `set_next` / `set_prev`, which move that one reference whenever a
// link turns into a back link or stops being one; a node about to be freed
// first clears the back link its successor holds to it.
//
// Release.  Freeing a node frees its successor when it held the last
// reference to it, and so on: nodes.cpp frees such a run one node after the
// other (each with its `next` already cut), and releases that nest through
// values or owning `prev` links go through the bounded-depth release of
// common/release.h.  A list's release and the collector's clear drop the list's
// two ends and nothing else: nodes that something else still references keep
// every link, and a chain nobody else holds is freed in constant stack depth.
// A loop closed by hand is the one shape reference counting cannot free; the
// list's release opens it when nothing outside the loop holds any of its
// nodes.
//
// Links written by hand.  The `start`/`end` setters and set-state may store
// any node anywhere: loops, shared nodes, a start without an end, an end that
// is not the last node.  Every field still holds None or a node of the right
// type, which is all iteration and release rely on; the count becomes unknown
// and the next `len()` walks the chain once (ValueError when it loops).
//
// Sources:
//   args.cpp     the argument rules every method and function follows
//   nodes.cpp    node types, link writes, release of nodes and chains
//   lists.cpp    chainseq and dchainseq
//   iters.cpp    the iterators
//   pickle.cpp   reduce, set-state and the reconstruction functions
//   module.cpp   module creation and execution
#pragma once

#include "common/blocks.h"
#include "common/compat.h"
#include "common/ref.h"
#include "common/release.h"

#include <type_traits>

FENNIC_EXPORT PyTypeObject LinkedItemType;
FENNIC_EXPORT PyTypeObject DLinkedItemType;
FENNIC_EXPORT PyTypeObject ChainSeqType;
FENNIC_EXPORT PyTypeObject DChainSeqType;

namespace fennic::chainseq {

// ---------------------------------------------------------------------------
// Objects

struct LinkedItem {
    PyObject_HEAD
    PyObject *val;
    PyObject *next;  // linkeditem or None (owned)
};

struct DLinkedItem {
    PyObject_HEAD
    PyObject *val;
    PyObject *next;  // dlinkeditem or None (owned)
    PyObject *prev;  // dlinkeditem or None (owned unless a back link)
};

// Both lists: the direct-call table of their type, the two ends, and the
// number of nodes from `start` to `end`.
//
// The count.  A list that only its own operations have linked keeps its count
// as they go.  Links written by hand (the list setters, any set-state) can
// make two lists share nodes, and then one list's operations change the
// other's chain; so every such write advances `links_generation`, and a count
// is trusted only while its `stamp` is the current generation, else counted
// afresh.  A list whose chain is not its own alone (count -1: its links were
// written by hand, or a recount found nodes held elsewhere) counts at every
// `len()` until a recount finds its chain its own again.  Its operations need
// not advance the generation: a list whose count is trusted shares no node
// with another list's chain (its last recount, or its own operations since
// it was made or emptied, made sure of that), and only a link written by hand
// can link another list to one of its nodes.
struct ChainList {
    PyObject_HEAD
    const void *vtab;
    PyObject *start;
    PyObject *end;
    Py_ssize_t count;
    unsigned long long stamp;
};

extern unsigned long long links_generation;

// Called after links were written by hand; `l` the list whose ends were
// written, if any.
inline void links_written(ChainList *l) noexcept {
    ++links_generation;
    if (!l)
        return;
    l->count = l->start == Py_None && l->end == Py_None ? 0 : -1;
    l->stamp = links_generation;
}

// The iterators: the node whose value the next step returns, or None.
struct NodeIter {
    PyObject_HEAD
    PyObject *node;
};

// The reverse iterator of a dchainseq also holds the list: a node keeps
// alive what follows it, not what precedes it.
struct RevIter {
    PyObject_HEAD
    PyObject *node;
    PyObject *list;
};

inline RevIter *as_reviter(PyObject *op) noexcept { return reinterpret_cast<RevIter *>(op); }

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

extern ChainSeqVTable chainseq_vtable;
extern DChainSeqVTable dchainseq_vtable;

extern PyTypeObject IterChainSeqType;
extern PyTypeObject IterDChainSeqType;
extern PyTypeObject RevIterDChainSeqType;

template <class Node>
inline constexpr bool kDoubly = std::is_same_v<Node, DLinkedItem>;

template <class Node>
inline PyTypeObject *node_type() noexcept {
    return kDoubly<Node> ? &DLinkedItemType : &LinkedItemType;
}

template <class Node>
inline PyTypeObject *chainseq_type() noexcept {
    return kDoubly<Node> ? &DChainSeqType : &ChainSeqType;
}

template <class Node>
inline PyTypeObject *chainseq_iter_type() noexcept {
    return kDoubly<Node> ? &IterDChainSeqType : &IterChainSeqType;
}

// Typed views of objects whose type the caller has checked (or that a slot of
// the type itself receives).
template <class Node>
inline Node *as_node(PyObject *op) noexcept { return reinterpret_cast<Node *>(op); }
inline ChainList *as_list(PyObject *op) noexcept { return reinterpret_cast<ChainList *>(op); }
inline NodeIter *as_iter(PyObject *op) noexcept { return reinterpret_cast<NodeIter *>(op); }

// A node-typed field holds None or a node of exactly this type (the node
// types cannot be subclassed).
template <class Node>
inline bool is_node(PyObject *op) noexcept { return Py_IS_TYPE(op, node_type<Node>()); }

template <class Node>
inline const char *chainseq_name() noexcept {
    return kDoubly<Node> ? "dchainseq" : "chainseq";
}

// Pickles of chains up to this many nodes keep the nested form (one pickle
// nesting level per node); longer ones are written flat.
inline constexpr Py_ssize_t kNestedPickleMax = 100;

// ---------------------------------------------------------------------------
// Argument rules (args.cpp)

// A parameter: its name and, when it has a declared type, that type (None is
// accepted as well).
struct Param {
    const char *name;
    PyTypeObject *type = nullptr;
};

// Matches a call's arguments to `n` parameters, the first `required` of them
// required, each by position or by keyword (vectorcall names in `kwnames`,
// or a dictionary in `kwdict`).  Fills `out` with borrowed references (null
// for an optional parameter not given); -1 with TypeError on refusal.
int parse_args(const char *fname, const Param *params, Py_ssize_t n, Py_ssize_t required,
               PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject *kwdict,
               PyObject **out);

// The same for a method without parameters (fast when called without any).
inline int parse_none(const char *fname, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) {
    if (nargs == 0 && kwnames == nullptr)
        return 0;
    return parse_args(fname, nullptr, 0, 0, args, nargs, kwnames, nullptr, nullptr);
}

// The one argument of a method with one required parameter (borrowed), or
// null with TypeError.  Given by position to an untyped parameter (the calls
// on the lists' hot paths) it costs two compares; anything else is parsed out
// of line.
[[gnu::cold]] PyObject *parse_one_slow(const char *fname, const Param &param,
                                       PyObject *const *args, Py_ssize_t nargs,
                                       PyObject *kwnames);

inline PyObject *parse_one(const char *fname, const Param &param, PyObject *const *args,
                           Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs == 1 && kwnames == nullptr && param.type == nullptr) [[likely]]
        return args[0];
    return parse_one_slow(fname, param, args, nargs, kwnames);
}

// TypeError "Cannot convert <value's type> to <node type>" unless `value` is
// None or a node of `type`.
int node_check(PyObject *value, PyTypeObject *type);

// ---------------------------------------------------------------------------
// Nodes, links and release (nodes.cpp)

// A link holds a reference unless it is a back link: the `prev` of a node m
// that points at the node p whose `next` is m (p already holds m, and m's
// `prev` holding p as well would make every pair of neighbours a cycle).
inline bool is_back_link(DLinkedItem *n, PyObject *prev) noexcept {
    return is_node<DLinkedItem>(prev) &&
           as_node<DLinkedItem>(prev)->next == reinterpret_cast<PyObject *>(n);
}

// Released nodes leave their memory for the next nodes of their type (see
// common/blocks.h): up to 1,024 per type, as many items as a deque keeps the
// emptied blocks of, so that a queue filled and drained in batches of that
// size, or a list refilled after a release, takes no block from the
// allocator.
inline constexpr int kKeptNodes = 1024;
template <class Node>
inline fennic::blocks::Kept<kKeptNodes> kept_nodes;

// A new node with its fields unset; null with MemoryError.
template <class Node>
inline Node *node_alloc() noexcept {
    void *block = kept_nodes<Node>.take(sizeof(Node));
    if (!block) {
        PyErr_NoMemory();
        return nullptr;
    }
    return reinterpret_cast<Node *>(PyObject_Init(static_cast<PyObject *>(block), node_type<Node>()));
}

// A new node holding `val` with every link None; or, given `before` (a
// dlinkeditem whose `next` the caller sets to the new node before anything
// else runs), with `before` as its back link.
template <class Node>
inline Node *node_make(PyObject *val, PyObject *before = nullptr) {
    Node *n = node_alloc<Node>();
    if (!n)
        return nullptr;
    n->val = Py_NewRef(val);
    n->next = Py_NewRef(Py_None);
    if constexpr (kDoubly<Node>)
        n->prev = before ? before : Py_NewRef(Py_None);
    return n;
}

// Stores `next` (None or a node) as `n`'s successor and returns the reference
// the caller must release (the previous successor), so that the caller can
// finish its own stores before any Python code runs.
template <class Node>
[[nodiscard]] inline PyObject *swap_next(Node *n, PyObject *next) {
    PyObject *self = reinterpret_cast<PyObject *>(n);
    PyObject *old = n->next;
    Py_INCREF(next);
    if constexpr (kDoubly<Node>) {
        if (old == next)
            return old;
        // The old successor's back link starts to hold `n`; the new
        // successor's link to `n`, if it has one, becomes a back link.  `n`
        // stays alive: the caller holds it.
        if (is_node<Node>(old) && as_node<Node>(old)->prev == self)
            Py_INCREF(self);
        n->next = next;
        if (is_node<Node>(next) && as_node<Node>(next)->prev == self)
            Py_DECREF(self);
    } else {
        n->next = next;
    }
    return old;
}

// Stores `prev` (None or a dlinkeditem) as `n`'s preceding node; returns the
// reference the caller must release, or null when the old link held none.
[[nodiscard]] inline PyObject *swap_prev(DLinkedItem *n, PyObject *prev) {
    PyObject *old = n->prev;
    if (old == prev)
        return nullptr;
    bool old_held = !is_back_link(n, old);
    if (!is_back_link(n, prev))
        Py_INCREF(prev);
    n->prev = prev;
    return old_held ? old : nullptr;
}

// Takes `n`'s successor (the reference `n.next` held), leaving null in its
// place, and turns the successor's back link to `n`, if it has one, into
// None.  Runs no Python code.  Alone it is the first step of freeing `n`:
// nothing may reach a node whose count is zero.
template <class Node>
inline PyObject *node_take_next(Node *n) {
    PyObject *next = n->next;
    n->next = nullptr;
    if constexpr (kDoubly<Node>) {
        if (is_node<Node>(next) && as_node<Node>(next)->prev == reinterpret_cast<PyObject *>(n))
            as_node<Node>(next)->prev = Py_NewRef(Py_None);
    }
    return next;
}

// Detaches `n` from its successor, which it returns (the reference `n.next`
// held): `n.next` becomes None, and so does the successor's back link to `n`.
template <class Node>
inline PyObject *node_cut_next(Node *n) {
    PyObject *next = node_take_next(n);
    n->next = Py_NewRef(Py_None);
    return next;
}

// Frees a node whose successor is taken (its `next` null): releases its
// value, if it still has one, then an owned `prev` (never a back link: that
// node would hold this one), and keeps its memory for the next node or frees
// it.  The value and `prev` go through the bounded-depth release, so nodes
// nested as values, or chained by owning `prev` links, never nest their
// releases deeper than its bound.
template <class Node>
inline void node_free(Node *n) {
    fennic::release::clear(n->val);
    if constexpr (kDoubly<Node>)
        fennic::release::clear(n->prev);
    kept_nodes<Node>.give(n, sizeof(Node));
}

// Drops the last reference to the node `op`, whose successor is taken.  With
// `direct` (compat::frees_directly(), asked once per walk) it frees the node
// itself: its type is known, so the interpreter's dispatch is not needed.
template <class Node>
inline void node_drop_last(PyObject *op, bool direct) {
    if (direct)
        node_free(as_node<Node>(op));
    else
        Py_DECREF(op);
}

// Releases a chain of which the caller holds one reference to `node` (None
// or a node): frees one node after another while the walk holds the last
// reference, then drops the reference to where it stopped.
template <class Node>
void chain_release(PyObject *node);

// Releases a list's two ends, `start` and `end` (references the caller has
// taken out of the list).  Opens a loop of nodes that only the list held.
template <class Node>
void ends_release(PyObject *start, PyObject *end);

// Counts the nodes from `start` to None, following `next` (or `prev` when
// `Backward`); -1 with ValueError when the chain loops.  `*last` receives the
// last node (borrowed) or None.  Runs no Python code.
template <class Node, bool Backward = false>
Py_ssize_t chain_count(PyObject *start, PyObject **last);

// ---------------------------------------------------------------------------
// Lists (lists.cpp)

// The list's count, counted afresh when unknown; -1 with ValueError for a
// chain that loops.
Py_ssize_t chainseq_length(ChainList *l, bool doubly);

// A new list of the same type holding the values of the first `count` nodes
// of `start`'s chain (count -1: to the end of the chain).
template <class Node>
PyObject *chainseq_from_chain(PyObject *start, Py_ssize_t count);

template <class Node>
PyObject *chainseq_append(PyObject *self, PyObject *val, int flag);

// ---------------------------------------------------------------------------
// Pickling (pickle.cpp)

// The six types in the order of the module, and what pickling needs of them.
enum TypeIndex { kLinkedItem, kChainSeq, kIterChainSeq, kDLinkedItem, kDChainSeq, kIterDChainSeq };

template <TypeIndex T>
PyObject *type_reduce(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
template <TypeIndex T>
PyObject *type_setstate(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames);

// Method table entries: every method takes the vectorcall arguments and
// parses them by the module's rules.
inline constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

template <class F>
inline PyCFunction cfunc(F f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The pickle methods of a type (four entries: the `_cython` names and the
// standard ones), each with its doc string.
#define FENNIC_CHAINSEQ_PICKLE_METHODS(T, short)                                              \
    {"__reduce_cython__", cfunc(type_reduce<T>),                      \
     kFast, short ".__reduce_cython__(self)"},                        \
        {"__reduce__", cfunc(type_reduce<T>),                         \
         kFast, short ".__reduce_cython__(self)"},                    \
        {"__setstate_cython__", cfunc(type_setstate<T>),              \
         kFast, short ".__setstate_cython__(self, __pyx_state)"},     \
        {"__setstate__", cfunc(type_setstate<T>),                     \
         kFast, short ".__setstate_cython__(self, __pyx_state)"}

// The reconstruction functions, for the module.
extern PyMethodDef unpickle_functions[];

// The executed module's namespace, where reduce looks the reconstruction
// functions up; names created once at module execution.
int pickle_init(PyObject *module_dict);

// ---------------------------------------------------------------------------
// Module (module.cpp)

// `T[X]`: a generic alias, as for the built-in containers.
PyObject *class_getitem(PyObject *cls, PyObject *arg);

// Fills the direct-call tables (lists.cpp).
void fill_vtables();

}  // namespace fennic::chainseq
