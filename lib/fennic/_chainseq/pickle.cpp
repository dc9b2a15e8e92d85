// Pickling.  Each object reduces to a call of a module-level reconstruction
// function plus a state tuple of its reference fields in alphabetical order;
// the checksums identify that field layout (the first seven hex digits of the
// SHA-256, SHA-1 and MD5 of the field names joined by single spaces).  Nodes
// are objects of their own, so a list's pickle nests one level per node, with
// every node, shared node and loop kept as it is.
//
// That nesting stops the pickler and copy.deepcopy at a few hundred nodes.
// A well-formed list longer than kNestedPickleMax nodes is therefore written
// flat, the way deque is: (type, (), None, iterator over the values), which
// pickle stores as batches of appended values and loads in constant stack
// depth.  An iterator over a long rest of a chain pickles as iter() of a new
// list holding the values it has still to return.
#include "chainseq.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace fennic::chainseq {

namespace {

// A reference field as it appears in the state tuple: where it is read, and
// how a new value is stored (the store returns the reference to release, or
// null).
struct StateField {
    const char *name;
    Py_ssize_t offset;
    PyTypeObject *node_type;  // the type a node-typed item must have, or null
    PyObject *(*store)(PyObject *self, PyObject *value);
};

// Everything pickling knows about one of the six types.
struct TypeInfo {
    PyTypeObject *type;
    const char *name;          // short name
    const char *unpickle;      // name of the reconstruction function
    Py_ssize_t nfields;
    StateField fields[3];      // alphabetical order
    long long checksums[3];    // the first is the one written
    void (*after_state)(PyObject *self);  // runs after a state was applied, or null
};

PyObject *&field_at(PyObject *op, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(op) + offset);
}

template <Py_ssize_t Offset>
PyObject *store_field(PyObject *self, PyObject *value) {
    PyObject *old = field_at(self, Offset);
    field_at(self, Offset) = Py_NewRef(value);
    return old;
}

PyObject *store_dnext(PyObject *self, PyObject *value) {
    return swap_next(as_node<DLinkedItem>(self), value);
}

PyObject *store_dprev(PyObject *self, PyObject *value) {
    return swap_prev(as_node<DLinkedItem>(self), value);
}

void chainseq_after_state(PyObject *self) { links_written(as_list(self)); }

void node_after_state(PyObject *) { links_written(nullptr); }

#define FIELD(Struct, f, node)                                                          \
    {#f, offsetof(Struct, f), node, store_field<(offsetof(Struct, f))>}

// State layouts: alphabetical field order; checksums from the joined names
// ("next val", "next prev val", "end start", "node").
const TypeInfo kTypes[6] = {
    {&LinkedItemType, "linkeditem", "__pyx_unpickle_linkeditem", 2,
     {FIELD(LinkedItem, next, &LinkedItemType), FIELD(LinkedItem, val, nullptr)},
     {0x10ba566, 0x4f88647, 0x87bb7de}, node_after_state},
    {&ChainSeqType, "chainseq", "__pyx_unpickle_chainseq", 2,
     {FIELD(ChainList, end, &LinkedItemType), FIELD(ChainList, start, &LinkedItemType)},
     {0x0576305, 0x67094f3, 0xccc3210}, chainseq_after_state},
    {&IterChainSeqType, "iterchainseq", "__pyx_unpickle_iterchainseq", 1,
     {FIELD(NodeIter, node, &LinkedItemType)},
     {0x545ea53, 0xf8e966d, 0x36c4536}, nullptr},
    {&DLinkedItemType, "dlinkeditem", "__pyx_unpickle_dlinkeditem", 3,
     {{"next", offsetof(DLinkedItem, next), &DLinkedItemType, store_dnext},
      {"prev", offsetof(DLinkedItem, prev), &DLinkedItemType, store_dprev},
      FIELD(DLinkedItem, val, nullptr)},
     {0x6b443d1, 0x76b156b, 0xa11cc5d}, node_after_state},
    {&DChainSeqType, "dchainseq", "__pyx_unpickle_dchainseq", 2,
     {FIELD(ChainList, end, &DLinkedItemType), FIELD(ChainList, start, &DLinkedItemType)},
     {0x0576305, 0x67094f3, 0xccc3210}, chainseq_after_state},
    {&IterDChainSeqType, "iterdchainseq", "__pyx_unpickle_iterdchainseq", 1,
     {FIELD(NodeIter, node, &DLinkedItemType)},
     {0x545ea53, 0xf8e966d, 0x36c4536}, nullptr},
};

#undef FIELD

// The executed module's namespace: reconstruction functions are looked up
// there at reduce time; their names, created once.
PyObject *module_dict;
PyObject *unpickle_names[6];

// ---------------------------------------------------------------------------
// The flat form

// Whether a list is written flat: longer than the nested form allows, and
// well-formed (its end is the last node of its chain, and in a dchainseq
// every `prev` is the back link to the node before), so that appending its
// values to a new list rebuilds it.  Anything else keeps the nested form,
// which restores every link as it was.
template <class Node>
bool chainseq_is_flat(ChainList *l) {
    if (l->start == Py_None ||
        (l->count >= 0 && l->stamp == links_generation && l->count <= kNestedPickleMax))
        return false;
    PyObject *last;
    Py_ssize_t count = chain_count<Node>(l->start, &last);
    if (count < 0) {
        PyErr_Clear();  // a loop: the nested form keeps it
        return false;
    }
    if (count <= kNestedPickleMax || last != l->end)
        return false;
    if constexpr (kDoubly<Node>) {
        PyObject *before = Py_None;
        for (PyObject *node = l->start; node != Py_None; node = as_node<Node>(node)->next) {
            if (as_node<Node>(node)->prev != before)
                return false;
            before = node;
        }
    }
    return true;
}

template <class Node>
PyObject *chainseq_reduce_flat(PyObject *self) {
    fennic::Ref it = fennic::Ref::steal(PyObject_GetIter(self));
    if (!it)
        return nullptr;
    return Py_BuildValue("O()OO", reinterpret_cast<PyObject *>(Py_TYPE(self)), Py_None, it.get());
}

// The flat form of an iterator whose node starts a chain longer than the
// nested form allows (for a dchainseq, counting the nodes behind it, which
// its nested form holds through `prev`); null without an exception when the
// nested form is to be written.
template <class Node>
PyObject *chainseq_iter_reduce_flat(PyObject *self) {
    PyObject *node = as_iter(self)->node, *last;
    if (node == Py_None)
        return nullptr;
    Py_ssize_t count = chain_count<Node>(node, &last);
    Py_ssize_t behind = 0;
    if constexpr (kDoubly<Node>) {
        if (count >= 0)
            behind = chain_count<Node, true>(node, &last);
    }
    if (count < 0 || behind < 0) {
        PyErr_Clear();
        return nullptr;
    }
    if (count + behind <= kNestedPickleMax)
        return nullptr;
    fennic::Ref rest = fennic::Ref::steal(chainseq_from_chain<Node>(node, count));
    PyObject *iter = rest ? PyDict_GetItemString(PyEval_GetBuiltins(), "iter") : nullptr;
    if (!iter) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_NameError, "name 'iter' is not defined");
        return nullptr;
    }
    return Py_BuildValue("O(O)", iter, rest.get());
}

// ---------------------------------------------------------------------------
// The nested form

PyObject *reduce_nested(PyObject *self, const TypeInfo &info, PyObject *name) {
    // The objects carry no instance dictionary, so the state is the fields.
    fennic::Ref state = fennic::Ref::steal(PyTuple_New(info.nfields));
    if (!state)
        return nullptr;
    bool use_setstate = false;
    for (Py_ssize_t i = 0; i < info.nfields; ++i) {
        PyObject *value = field_at(self, info.fields[i].offset);
        use_setstate |= value != Py_None;
        PyTuple_SET_ITEM(state.get(), i, Py_NewRef(value));
    }
    PyObject *func = PyDict_GetItemWithError(module_dict, name);
    if (!func && !PyErr_Occurred())
        func = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
    if (!func) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        return nullptr;
    }
    fennic::Ref checksum = fennic::Ref::steal(PyLong_FromLongLong(info.checksums[0]));
    if (!checksum)
        return nullptr;
    PyObject *type = reinterpret_cast<PyObject *>(info.type);
    if (use_setstate)
        return Py_BuildValue("(O(OOO)O)", func, type, checksum.get(), Py_None, state.get());
    return Py_BuildValue("(O(OOO))", func, type, checksum.get(), state.get());
}

// Writes a state tuple into an object.  A state shorter than the fields is
// refused before any field changes; items beyond the fields (an instance
// dictionary these objects never have) are ignored.  A node-typed item of the
// wrong type stops the write; the fields stored before it keep their values.
// What the fields held is released once every store is made and the links
// are marked as written: that release may run Python code, which must find
// the object whole and a list's count no longer trusted.
int apply_state(PyObject *self, const TypeInfo &info, PyObject *state) {
    if (state == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return -1;
    }
    if (PyTuple_GET_SIZE(state) < info.nfields) {
        PyErr_Format(PyExc_TypeError, "%s state needs %zd items, got %zd", info.name,
                     info.nfields, PyTuple_GET_SIZE(state));
        return -1;
    }
    int result = 0;
    PyObject *old[std::extent_v<decltype(TypeInfo::fields)>] = {};
    for (Py_ssize_t i = 0; i < info.nfields; ++i) {
        const StateField &field = info.fields[i];
        PyObject *item = PyTuple_GET_ITEM(state, i);
        if (field.node_type && node_check(item, field.node_type) < 0) {
            result = -1;
            break;
        }
        old[i] = field.store(self, item);
    }
    if (info.after_state)
        info.after_state(self);
    for (PyObject *op : old)
        Py_XDECREF(op);
    return result;
}

int check_state_type(PyObject *state) {
    if (state == Py_None || PyTuple_CheckExact(state))
        return 0;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "tuple", Py_TYPE(state)->tp_name);
    return -1;
}

// The checksum as a signed 64-bit integer: an int, or an object with __int__.
int checksum_value(PyObject *obj, long long *out) {
    fennic::Ref num;
    if (!PyLong_Check(obj)) {
        PyNumberMethods *nb = Py_TYPE(obj)->tp_as_number;
        if (!nb || !nb->nb_int) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return -1;
        }
        num = fennic::Ref::steal(nb->nb_int(obj));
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
// A negative checksum is written as Python's "%x" writes it (-0x1f as 0x-1f).
void checksum_error(const TypeInfo &info, long long given) {
    fennic::Ref pickle = fennic::Ref::steal(PyImport_ImportModule("pickle"));
    fennic::Ref error = pickle ? fennic::Ref::steal(PyObject_GetAttrString(pickle.get(),
                                                                           "PickleError"))
                               : fennic::Ref();
    if (!error)
        return;
    char names[64] = "";
    for (Py_ssize_t i = 0; i < info.nfields; ++i) {
        if (i)
            strcat(names, ", ");
        strcat(names, info.fields[i].name);
    }
    unsigned long long magnitude =
        given < 0 ? 0ULL - static_cast<unsigned long long>(given)
                  : static_cast<unsigned long long>(given);
    const long long *c = info.checksums;
    char message[256];
    snprintf(message, sizeof message,
             "Incompatible checksums (0x%s%llx vs (0x%07llx, 0x%07llx, 0x%07llx) = (%s))",
             given < 0 ? "-" : "", magnitude, c[0], c[1], c[2], names);
    PyErr_SetString(error.get(), message);
}

template <TypeIndex T>
PyObject *type_unpickle(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const Param params[] = {{"__pyx_type"}, {"__pyx_checksum"}, {"__pyx_state"}};
    const TypeInfo &info = kTypes[T];
    PyObject *arg[3];
    if (parse_args(info.unpickle, params, 3, 3, args, nargs, kwnames, nullptr, arg) < 0)
        return nullptr;
    long long checksum;
    if (checksum_value(arg[1], &checksum) < 0)
        return nullptr;
    const long long *c = info.checksums;
    if (checksum != c[0] && checksum != c[1] && checksum != c[2]) {
        checksum_error(info, checksum);
        return nullptr;
    }
    // X.__new__(__pyx_type): refuses anything but the type itself.
    fennic::Ref name = fennic::Ref::steal(PyUnicode_FromString("__new__"));
    fennic::Ref obj = name ? fennic::Ref::steal(PyObject_CallMethodOneArg(
                                 reinterpret_cast<PyObject *>(info.type), name.get(), arg[0]))
                           : fennic::Ref();
    if (!obj)
        return nullptr;
    PyObject *state = arg[2];
    if (state != Py_None &&
        (check_state_type(state) < 0 || apply_state(obj.get(), info, state) < 0))
        return nullptr;
    return obj.release();
}

#define UNPICKLE(T, short)                                                                \
    {"__pyx_unpickle_" short, cfunc(type_unpickle<T>), kFast,                            \
     "__pyx_unpickle_" short "(__pyx_type, long __pyx_checksum, __pyx_state)"}

}  // namespace

PyMethodDef unpickle_functions[] = {
    UNPICKLE(kLinkedItem, "linkeditem"),   UNPICKLE(kChainSeq, "chainseq"),
    UNPICKLE(kIterChainSeq, "iterchainseq"), UNPICKLE(kDLinkedItem, "dlinkeditem"),
    UNPICKLE(kDChainSeq, "dchainseq"),     UNPICKLE(kIterDChainSeq, "iterdchainseq"),
    {nullptr},
};

#undef UNPICKLE

template <TypeIndex T>
PyObject *type_reduce(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (parse_none("__reduce_cython__", args, nargs, kwnames) < 0)
        return nullptr;
    if constexpr (T == kChainSeq) {
        if (chainseq_is_flat<LinkedItem>(as_list(self)))
            return chainseq_reduce_flat<LinkedItem>(self);
    } else if constexpr (T == kDChainSeq) {
        if (chainseq_is_flat<DLinkedItem>(as_list(self)))
            return chainseq_reduce_flat<DLinkedItem>(self);
    } else if constexpr (T == kIterChainSeq || T == kIterDChainSeq) {
        using Node = std::conditional_t<T == kIterChainSeq, LinkedItem, DLinkedItem>;
        if (PyObject *flat = chainseq_iter_reduce_flat<Node>(self))
            return flat;
        if (PyErr_Occurred())
            return nullptr;
    }
    return reduce_nested(self, kTypes[T], unpickle_names[T]);
}

template <TypeIndex T>
PyObject *type_setstate(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) {
    static const Param param{"__pyx_state"};
    PyObject *state = parse_one("__setstate_cython__", param, args, nargs, kwnames);
    if (!state || check_state_type(state) < 0 || apply_state(self, kTypes[T], state) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

#define INSTANTIATE(T)                                                                     \
    template PyObject *type_reduce<T>(PyObject *, PyObject *const *, Py_ssize_t, PyObject *); \
    template PyObject *type_setstate<T>(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
INSTANTIATE(kLinkedItem)
INSTANTIATE(kChainSeq)
INSTANTIATE(kIterChainSeq)
INSTANTIATE(kDLinkedItem)
INSTANTIATE(kDChainSeq)
INSTANTIATE(kIterDChainSeq)
#undef INSTANTIATE

int pickle_init(PyObject *dict) {
    for (int i = 0; i < 6; ++i) {
        if (!unpickle_names[i] &&
            !(unpickle_names[i] = PyUnicode_InternFromString(kTypes[i].unpickle)))
            return -1;
    }
    module_dict = dict;
    return 0;
}

}  // namespace fennic::chainseq
