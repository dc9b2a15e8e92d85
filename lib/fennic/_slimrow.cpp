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
#include "lite/lite.h"

FENNIC_EXPORT PyTypeObject PySlimRowIter_Type;

namespace {

using fennic::Ref;
namespace lite = fennic::lite;
namespace compat = fennic::compat;

extern PyTypeObject SlimRowType;
extern PyTypeObject MutableTupleType;

// ---------------------------------------------------------------------------
// Layout, allocation, construction, release
// ---------------------------------------------------------------------------

inline PyObject **row_items(PyObject *op) {
    return reinterpret_cast<PyTupleObject *>(op)->ob_item;
}

// True for slimrow, mutabletuple and their subclasses.  A real subtype test,
// not PyObject_IsInstance: an object may claim any class through __class__,
// and the callers read the operand's memory as a row.
inline bool row_check(PyObject *op) {
    PyTypeObject *type = Py_TYPE(op);
    return type == &SlimRowType || type == &MutableTupleType ||
           PyType_IsSubtype(type, &SlimRowType) || PyType_IsSubtype(type, &MutableTupleType);
}

// A new instance of `type` with n unfilled slots.  The two base types get the
// compact, collector-free block; any other type (a Python subclass) is
// allocated by its own tp_alloc, which adds the collector header, zeroes the
// dictionary slot and tracks the object as that type requires.
PyObject *row_alloc(PyTypeObject *type, Py_ssize_t n) {
    // Guard the byte count against wrapping round: the allocators multiply
    // without checking (the generic one also adds a spare item and both round
    // up, hence the margin of two items).
    if (n > (PY_SSIZE_T_MAX - type->tp_basicsize) / static_cast<Py_ssize_t>(sizeof(PyObject *)) - 2)
        return PyErr_NoMemory();
    if (type == &SlimRowType || type == &MutableTupleType)
        return reinterpret_cast<PyObject *>(PyObject_NewVar(PyVarObject, type, n));
    return type->tp_alloc(type, n);
}

int mutabletuple_ass_item(PyObject *self, Py_ssize_t i, PyObject *value);

// How the shared lite code sees a row: inline elements, fixed length.
struct RowLayout {
    static constexpr Py_ssize_t basicsize = sizeof(PyVarObject);
    static constexpr char repr_open[] = "";
    static constexpr char repr_close[] = "";
    // The name in reprs and messages: the fennic type the row is made from.
    static const char *name(PyObject *self) {
        return PyObject_TypeCheck(self, &MutableTupleType) ? "mutabletuple" : "slimrow";
    }
    static Py_ssize_t size(PyObject *self) { return Py_SIZE(self); }
    static PyObject **items(PyObject *self) { return row_items(self); }
    static PyObject *alloc(PyTypeObject *type, Py_ssize_t n) { return row_alloc(type, n); }
    static bool accepts(PyObject *other) { return row_check(other); }
    static int ass_item(PyObject *self, Py_ssize_t i, PyObject *value) {
        return mutabletuple_ass_item(self, i, value);
    }
};

// A slimrow never changes after construction, so its hash may read the
// elements in place.
struct SlimRowLayout : RowLayout {
    static constexpr bool frozen = true;
};

// A new instance of `type` holding new references to items[0..n).
PyObject *row_from_array(PyTypeObject *type, PyObject *const *items, Py_ssize_t n) {
    return lite::new_from<RowLayout>(type, items, n);
}

// Calls of slimrow and mutabletuple themselves: the arguments are copied
// straight from the caller's array into a compact block; keywords are
// ignored.  A type's vectorcall entry is never inherited, so `type` is one of
// the two base types, and n counts an argument array that exists in memory,
// so n references' worth of bytes cannot wrap round: neither row_alloc's
// type test nor its size guard is needed here.
PyObject *row_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *) {
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    PyVarObject *row = PyObject_NewVar(PyVarObject, reinterpret_cast<PyTypeObject *>(type), n);
    if (row == nullptr)
        return nullptr;
    lite::copy_refs(row_items(reinterpret_cast<PyObject *>(row)), args, n);
    return reinterpret_cast<PyObject *>(row);
}

// T.__new__ and calls of subclasses; keywords are ignored.
PyObject *row_new(PyTypeObject *type, PyObject *args, PyObject *) {
    return row_from_array(type, reinterpret_cast<PyTupleObject *>(args)->ob_item, PyTuple_GET_SIZE(args));
}

int row_init(PyObject *, PyObject *, PyObject *) { return 0; }

// Releases the elements last to first (without one C frame per nesting
// level), then frees the block as the instance's own type allocated it.  For
// a subclass instance the interpreter's subclass release has already dropped
// the dictionary and will drop the class reference.
void row_dealloc(PyObject *self) {
    lite::release_dying(row_items(self), Py_SIZE(self));
    Py_TYPE(self)->tp_free(self);
}

// ---------------------------------------------------------------------------
// Element write (mutabletuple)
// ---------------------------------------------------------------------------

// The length of a mutabletuple never changes: an element can be replaced but
// not deleted.  The position is checked first, also for a deletion.
int mutabletuple_ass_item(PyObject *self, Py_ssize_t i, PyObject *value) {
    if (value == nullptr) {
        if (!lite::check_assign_index(i, Py_SIZE(self)))
            return -1;
        PyErr_Format(PyExc_TypeError, lite::msg::no_item_deletion, compat::type_name(Py_TYPE(self)));
        return -1;
    }
    return lite::store_item<RowLayout>(self, i, value);
}

// ---------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------

// The instance dictionary of a subclass instance, borrowed; null when the
// type has none or it was never created.
PyObject *row_dict(PyObject *self) {
    if (Py_TYPE(self)->tp_dictoffset == 0)
        return nullptr;
    PyObject **slot = compat::dict_ptr(self);
    return slot ? *slot : nullptr;
}

PyObject *row_copy(PyObject *self, PyObject *) {
    Ref result = Ref::steal(lite::full_copy<RowLayout>(self));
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

// A plain tuple of the elements, the constructor arguments that rebuild the
// row.  Read from the elements themselves, not by iterating: a subclass may
// iterate differently, and its pickle must still rebuild the same row.
PyObject *row_getnewargs(PyObject *self, PyObject *) { return lite::elements_tuple<RowLayout>(self); }

// (type, elements): loading calls the type with the elements as arguments.
// A subclass instance with attributes adds them as the third, state entry.
PyObject *row_reduce(PyObject *self, PyObject *) {
    Ref args = Ref::steal(row_getnewargs(self, nullptr));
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
    {"__nonzero__", lite::truth<RowLayout>, METH_NOARGS, "t.__nonzero__ -> bool"},
    {"__sizeof__", lite::size_of<RowLayout>, METH_NOARGS, "T.__sizeof__() -- size of T in memory, in bytes"},
    {"__reduce__", row_reduce, METH_NOARGS, "D.__reduce__()"},
    {"index", lite::method_cast(lite::index<RowLayout>),
     METH_FASTCALL, "Return first index of value.\n\nRaises ValueError if the value is not present."},
    {"count", lite::count<RowLayout>, METH_O, "Return number of occurrences of value."},
    lite::class_getitem_method,
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Type objects and module
// ---------------------------------------------------------------------------

PyObject *row_iter(PyObject *self) { return lite::iter_new(&PySlimRowIter_Type, self); }

PySequenceMethods slimrow_as_sequence = {
    .sq_length = lite::length<RowLayout>,
    .sq_concat = lite::concat<RowLayout>,
    .sq_repeat = lite::repeat<RowLayout>,
    .sq_item = lite::item<RowLayout>,
    .sq_contains = lite::contains<RowLayout>,
};

PySequenceMethods mutabletuple_as_sequence = {
    .sq_length = lite::length<RowLayout>,
    .sq_concat = lite::concat<RowLayout>,
    .sq_repeat = lite::repeat<RowLayout>,
    .sq_item = lite::item<RowLayout>,
    .sq_ass_item = mutabletuple_ass_item,
    .sq_contains = lite::contains<RowLayout>,
};

PyMappingMethods slimrow_as_mapping = {
    .mp_length = lite::length<RowLayout>,
    .mp_subscript = lite::subscript<RowLayout>,
};

PyMappingMethods mutabletuple_as_mapping = {
    .mp_length = lite::length<RowLayout>,
    .mp_subscript = lite::subscript<RowLayout>,
    .mp_ass_subscript = lite::ass_subscript<RowLayout>,
};

// The two types share every slot but their name, hash and write slots.
constexpr PyTypeObject row_type(const char *name, hashfunc hash, PySequenceMethods *as_sequence,
                                PyMappingMethods *as_mapping) {
    return PyTypeObject{
        .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = name,
        .tp_basicsize = RowLayout::basicsize,
        .tp_itemsize = sizeof(PyObject *),
        .tp_dealloc = row_dealloc,
        .tp_vectorcall_offset = 0,
        .tp_repr = lite::repr<RowLayout>,
        .tp_as_sequence = as_sequence,
        .tp_as_mapping = as_mapping,
        .tp_hash = hash,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_SEQUENCE | Py_TPFLAGS_IMMUTABLETYPE |
                    Py_TPFLAGS_BASETYPE,
        .tp_doc = "slimrow([...]) --> slimrow\n\n",
        .tp_richcompare = lite::richcompare<RowLayout>,
        .tp_iter = row_iter,
        .tp_methods = row_methods,
        .tp_init = row_init,
        .tp_new = row_new,
        .tp_free = PyObject_Free,
        .tp_vectorcall = row_vectorcall,
    };
}

PyTypeObject SlimRowType = row_type("fennic.slimrow.slimrow", lite::hash<SlimRowLayout>,
                                    &slimrow_as_sequence, &slimrow_as_mapping);

PyTypeObject MutableTupleType = row_type("fennic.slimrow.mutabletuple", PyObject_HashNotImplemented,
                                         &mutabletuple_as_sequence, &mutabletuple_as_mapping);

PyModuleDef slimrow_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "fennic._slimrow",
    .m_doc = "Slimrow module provide mutable and immutable tuple types without cyclic garbage "
             "collection (reference count only).",
    .m_size = -1,
};

}  // namespace

PyTypeObject PySlimRowIter_Type =
    lite::make_iter_type<RowLayout>("fennic.slimrow.slimrow_iterator");

PyMODINIT_FUNC PyInit__slimrow(void) {
    if (PyObject *existing = PyState_FindModule(&slimrow_module))
        return Py_NewRef(existing);
    PyObject *module = PyModule_Create2(&slimrow_module, PYTHON_API_VERSION);
    if (module == nullptr)
        return nullptr;
    if (PyType_Ready(&SlimRowType) < 0)
        Py_FatalError("Can't initialize slimrow type");
    if (PyType_Ready(&MutableTupleType) < 0)
        Py_FatalError("Can't initialize slimrowreadonly type");
    if (PyType_Ready(&PySlimRowIter_Type) < 0)
        Py_FatalError("Can't initialize slimrow iter type");
    lite::add_type(module, "slimrow", &SlimRowType);
    lite::add_type(module, "mutabletuple", &MutableTupleType);
    lite::add_type(module, "slimrowiter", &PySlimRowIter_Type);
    return module;
}
