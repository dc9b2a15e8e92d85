// fennic._slimvec: slimvec, a list of object references without cyclic
// garbage collection.
//
// A slimvec is laid out exactly like a list object (ob_size, ob_item,
// allocated) but carries no collector header and is never tracked: it lives
// by reference counting alone, costs 16 bytes less than a list and adds no
// work to collections.  The price is that a reference cycle through a slimvec
// is never collected.  Because the layout is the list's, the list type's own
// tp_repr can print a slimvec.
//
// Storage: the object (tp_basicsize bytes) comes from PyObject_Malloc, the
// element array from PyMem_Malloc; an empty slimvec made by a copy or a
// construction has no array at all.  Every operation that makes a new
// slimvec sizes it exactly (capacity == length); only append and extend grow
// the capacity, by the rule in slimvec_resize, and nothing shrinks it.
//
// Python subclasses: the interpreter gives every heap subclass collector
// support, and possibly an instance dictionary held in front of the object.
// slimvec_alloc therefore hands any type other than slimvec itself to
// PyType_GenericAlloc, which lays out that pre-header and tracks the object;
// the inherited tp_free then is PyObject_GC_Del (the interpreter plugs it in
// because our tp_free is PyObject_Free), and the subclass's subtype_dealloc
// untracks the object and clears its dictionary before calling our dealloc.
//
// What is shared with slimrow (key rules, slices, comparison, hash, the
// iterator and the bounded-depth release) lives in lite/.
#include "common/ref.h"
#include "lite/lite.h"

namespace {

using fennic::Ref;
namespace lite = fennic::lite;

extern PyTypeObject SlimVecType;

PyObject *slimvec_alloc(PyTypeObject *type, Py_ssize_t n);
int slimvec_ass_item(PyObject *self, Py_ssize_t i, PyObject *value);

PyListObject *as_vec(PyObject *self) { return reinterpret_cast<PyListObject *>(self); }

struct VecLayout {
    static constexpr Py_ssize_t basicsize = sizeof(PyListObject);
    static Py_ssize_t size(PyObject *self) { return Py_SIZE(self); }
    static PyObject **items(PyObject *self) { return as_vec(self)->ob_item; }
    static PyObject *alloc(PyTypeObject *type, Py_ssize_t n) { return slimvec_alloc(type, n); }
    static bool accepts(PyObject *other) { return PyObject_TypeCheck(other, &SlimVecType); }
    static int ass_item(PyObject *self, Py_ssize_t i, PyObject *value)
    {
        return slimvec_ass_item(self, i, value);
    }
};

}  // namespace

// Declared exported first, then defined: the definition keeps the C linkage
// and the visibility of the declaration.
FENNIC_EXPORT PyTypeObject PySlimVecIter_Type;
PyTypeObject PySlimVecIter_Type = lite::make_iter_type<VecLayout>("fennic.slimvec.slimvec_iterator");

namespace {

// ---------------------------------------------------------------------------
// Allocation, construction, growth, release

// New instance of `type` with length and capacity n and its n slots not yet
// filled; the caller fills every slot before the object is used.
PyObject *slimvec_alloc(PyTypeObject *type, Py_ssize_t n)
{
    if (static_cast<size_t>(n) > PY_SSIZE_T_MAX / sizeof(PyObject *))
        return PyErr_NoMemory();
    PyObject **items = nullptr;
    if (n > 0) {
        items = PyMem_New(PyObject *, n);
        if (items == nullptr)
            return PyErr_NoMemory();
    }
    PyObject *self;
    if (type == &SlimVecType) {
        self = static_cast<PyObject *>(PyObject_Malloc(sizeof(PyListObject)));
        if (self == nullptr) {
            PyMem_Free(items);
            return PyErr_NoMemory();
        }
        PyObject_Init(self, type);
    }
    else {
        // Subclasses: dictionary pre-header, collector header and tracking as
        // the type asks.  The fields are zeroed, so the object is a valid
        // empty slimvec until the array is put in below.
        self = PyType_GenericAlloc(type, 0);
        if (self == nullptr) {
            PyMem_Free(items);
            return nullptr;
        }
    }
    PyListObject *v = as_vec(self);
    v->ob_item = items;
    v->allocated = n;
    Py_SET_SIZE(v, n);
    return self;
}

// New slimvec of `type` holding new references to src[0..n).
PyObject *slimvec_from_items(PyTypeObject *type, PyObject *const *src, Py_ssize_t n)
{
    return lite::new_from<VecLayout>(type, src, n);
}

// Construction from the single argument: exact tuples, lists and slimvecs are
// copied directly, anything else is first collected into a tuple.
PyObject *slimvec_construct(PyTypeObject *type, Py_ssize_t nargs, PyObject *arg)
{
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError, "%s.__new__ accept only one argument", type->tp_name);
        return nullptr;
    }
    if (PyTuple_CheckExact(arg))
        return slimvec_from_items(type, &PyTuple_GET_ITEM(arg, 0), PyTuple_GET_SIZE(arg));
    if (PyList_CheckExact(arg) || VecLayout::accepts(arg))
        return slimvec_from_items(type, as_vec(arg)->ob_item, Py_SIZE(arg));
    Ref tuple = Ref::steal(PySequence_Tuple(arg));
    if (!tuple)
        return nullptr;
    return slimvec_from_items(type, &PyTuple_GET_ITEM(tuple.get(), 0),
                              PyTuple_GET_SIZE(tuple.get()));
}

// tp_new; keyword arguments are ignored, and tp_init does nothing.
PyObject *slimvec_new(PyTypeObject *type, PyObject *args, PyObject *)
{
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    return slimvec_construct(type, nargs, nargs > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr);
}

int slimvec_init(PyObject *, PyObject *, PyObject *) { return 0; }

// Calls of the type slimvec itself: the same construction without building an
// argument tuple and without the tp_init call.  Subclasses do not inherit this
// and go through tp_new and tp_init.
PyObject *slimvec_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    return slimvec_construct(reinterpret_cast<PyTypeObject *>(type), nargs,
                             nargs > 0 ? args[0] : nullptr);
}

PyObject *slimvec_fromargs(PyObject *, PyObject *args)
{
    return slimvec_from_items(&SlimVecType, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args));
}

// Makes room for at least m elements: capacity m + m/8 + 3 (m < 9) or + 6.
int slimvec_resize(PyObject *self, Py_ssize_t m)
{
    size_t capacity = static_cast<size_t>(m) + (m >> 3) + (m < 9 ? 3 : 6);
    if (capacity > PY_SSIZE_T_MAX / sizeof(PyObject *)) {
        PyErr_NoMemory();
        return -1;
    }
    PyListObject *v = as_vec(self);
    PyObject **items = PyMem_Resize(v->ob_item, PyObject *, capacity);
    if (items == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    v->ob_item = items;
    v->allocated = static_cast<Py_ssize_t>(capacity);
    return 0;
}

PyObject *slimvec_append(PyObject *self, PyObject *value)
{
    PyListObject *v = as_vec(self);
    Py_ssize_t n = Py_SIZE(v);
    if (n == v->allocated && slimvec_resize(self, n + 1) < 0)
        return nullptr;
    v->ob_item[n] = Py_NewRef(value);
    Py_SET_SIZE(v, n + 1);
    Py_RETURN_NONE;
}

PyObject *slimvec_extend(PyObject *self, PyObject *iterable)
{
    // Collecting the items runs any Python code first (including code that
    // changes self); `v.extend(v)` appends a copy of v.
    Ref seq = lite::fast_items<VecLayout>(iterable, "argument must be iterable");
    if (!seq)
        return nullptr;
    PyListObject *v = as_vec(self);
    Py_ssize_t n = Py_SIZE(v);
    Py_ssize_t k = PySequence_Fast_GET_SIZE(seq.get());
    if (k > PY_SSIZE_T_MAX - 1 - n)
        return PyErr_NoMemory();
    Py_ssize_t needed = n + k;
    if (v->allocated < needed && slimvec_resize(self, needed + 1) < 0)
        return nullptr;
    lite::copy_refs(v->ob_item + n, PySequence_Fast_ITEMS(seq.get()), k);
    Py_SET_SIZE(v, needed);
    Py_RETURN_NONE;
}

void slimvec_dealloc(PyObject *self)
{
    PyListObject *v = as_vec(self);
    lite::release_items(v->ob_item, Py_SIZE(v));
    PyMem_Free(v->ob_item);
    Py_TYPE(self)->tp_free(self);
}

// ---------------------------------------------------------------------------
// Sequence protocol

// sq_ass_item: write, or delete by moving the following elements down (the
// capacity is kept).
int slimvec_ass_item(PyObject *self, Py_ssize_t i, PyObject *value)
{
    if (value != nullptr)
        return lite::store_item<VecLayout>(self, i, value);
    Py_ssize_t n = Py_SIZE(self);
    if (!lite::check_assign_index(i, n))
        return -1;
    PyObject **items = as_vec(self)->ob_item;
    PyObject *removed = items[i];
    std::memmove(items + i, items + i + 1, static_cast<size_t>(n - i - 1) * sizeof(PyObject *));
    items[n - 1] = nullptr;
    Py_SET_SIZE(self, n - 1);
    Py_DECREF(removed);
    return 0;
}

PyObject *slimvec_remove(PyObject *self, PyObject *value)
{
    for (Py_ssize_t i = 0; i < Py_SIZE(self); ++i) {
        Ref element = Ref::borrow(as_vec(self)->ob_item[i]);
        int equal = PyObject_RichCompareBool(element.get(), value, Py_EQ);
        if (equal < 0)
            return nullptr;
        if (equal > 0) {
            // The comparison may have shortened self; the match then is gone
            // already, as with list.remove.
            if (i < Py_SIZE(self) && slimvec_ass_item(self, i, nullptr) < 0)
                return nullptr;
            Py_RETURN_NONE;
        }
    }
    PyErr_SetString(PyExc_ValueError, "slimvec.remove(x): x not in slimvec");
    return nullptr;
}

PyObject *slimvec_repr(PyObject *self)
{
    if (Py_SIZE(self) == 0)
        return PyUnicode_FromString("slimvec([])");
    // Same layout as a list: the list's repr prints the elements and guards
    // against self-reference ("[...]").
    Ref inner = Ref::steal(PyList_Type.tp_repr(self));
    if (!inner)
        return nullptr;
    return PyUnicode_FromFormat("slimvec(%U)", inner.get());
}

PyObject *slimvec_iter(PyObject *self) { return lite::iter_new(&PySlimVecIter_Type, self); }

// ---------------------------------------------------------------------------
// Methods

// Instance state of a subclass instance (its __dict__ and __slots__ values)
// as its __getstate__ reports it, None when it has none.  A slimvec itself
// has no state beyond its elements.
Ref instance_state(PyObject *self)
{
    if (Py_IS_TYPE(self, &SlimVecType))
        return Ref::borrow(Py_None);
    return Ref::steal(PyObject_CallMethod(self, "__getstate__", nullptr));
}

// Puts a state from instance_state into a new instance the way unpickling
// does: through the class's __setstate__ if it has one, else by updating the
// instance dictionary and setting the slot values.
int apply_state(PyObject *obj, PyObject *state)
{
    Ref setstate = Ref::steal(PyObject_GetAttrString(obj, "__setstate__"));
    if (setstate)
        return Ref::steal(PyObject_CallOneArg(setstate.get(), state)) ? 0 : -1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        return -1;
    PyErr_Clear();
    PyObject *dict_state = state;
    PyObject *slot_state = Py_None;
    if (PyTuple_Check(state) && PyTuple_GET_SIZE(state) == 2) {
        dict_state = PyTuple_GET_ITEM(state, 0);
        slot_state = PyTuple_GET_ITEM(state, 1);
    }
    if (dict_state != Py_None) {
        Ref dict = Ref::steal(PyObject_GetAttrString(obj, "__dict__"));
        if (!dict || PyDict_Update(dict.get(), dict_state) < 0)
            return -1;
    }
    if (slot_state != Py_None) {
        Ref pairs = Ref::steal(PyMapping_Items(slot_state));
        if (!pairs)
            return -1;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
            PyObject *pair = PyList_GET_ITEM(pairs.get(), i);
            if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
                PyErr_SetString(PyExc_TypeError, "slot state must map names to values");
                return -1;
            }
            if (PyObject_SetAttr(obj, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) < 0)
                return -1;
        }
    }
    return 0;
}

// A shallow copy: the same elements and, for a subclass instance, the same
// attributes.
PyObject *slimvec_copy(PyObject *self, PyObject *)
{
    Ref state = instance_state(self);
    if (!state)
        return nullptr;
    Ref copy = Ref::steal(lite::full_copy<VecLayout>(self));
    if (copy && state.get() != Py_None && apply_state(copy.get(), state.get()) < 0)
        return nullptr;
    return copy.release();
}

PyObject *slimvec_reduce(PyObject *self, PyObject *)
{
    // The elements themselves, not what a subclass's __iter__ yields: the
    // pickle must rebuild the same slimvec, as __copy__ does.
    Ref items = Ref::steal(lite::elements_tuple<VecLayout>(self));
    if (!items)
        return nullptr;
    Ref state = instance_state(self);
    if (!state)
        return nullptr;
    // A subclass instance's attributes travel as the pickle's state.
    if (state.get() != Py_None)
        return Py_BuildValue("O(N)N", Py_TYPE(self), items.release(), state.release());
    return Py_BuildValue("O(N)", Py_TYPE(self), items.release());
}

PyMethodDef slimvec_methods[] = {
    {"append", slimvec_append, METH_O, "T.append(ob)"},
    {"extend", slimvec_extend, METH_O, "T.extend(seq)"},
    {"remove", slimvec_remove, METH_O, "T.remove(ob)"},
    {"__copy__", slimvec_copy, METH_NOARGS, "D.copy() -> a shallow copy of D."},
    {"__bool__", lite::truth<VecLayout>, METH_NOARGS, "t.__nonzero__ -> bool"},
    {"__sizeof__", lite::size_of<VecLayout>, METH_NOARGS, "T.__sizeof__() -- size of T in memory, in bytes"},
    {"__reduce__", slimvec_reduce, METH_NOARGS, "D.__reduce__()"},
    {nullptr, nullptr, 0, nullptr},
};

PySequenceMethods slimvec_as_sequence = {
    .sq_length = lite::length<VecLayout>,
    .sq_concat = lite::concat<VecLayout>,
    .sq_repeat = lite::repeat<VecLayout>,
    .sq_item = lite::item<VecLayout>,
    .sq_ass_item = slimvec_ass_item,
};

PyMappingMethods slimvec_as_mapping = {
    .mp_length = lite::length<VecLayout>,
    .mp_subscript = lite::subscript<VecLayout>,
    .mp_ass_subscript = lite::ass_subscript<VecLayout>,
};

PyTypeObject SlimVecType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic._slimvec.slimvec",
    .tp_basicsize = VecLayout::basicsize,
    .tp_itemsize = 0,
    .tp_dealloc = slimvec_dealloc,
    .tp_repr = slimvec_repr,
    .tp_as_sequence = &slimvec_as_sequence,
    .tp_as_mapping = &slimvec_as_mapping,
    .tp_hash = lite::hash<VecLayout>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "slimvec([...]) --> slimvec\n\n",
    .tp_richcompare = lite::richcompare<VecLayout>,
    .tp_iter = slimvec_iter,
    .tp_methods = slimvec_methods,
    .tp_init = slimvec_init,
    .tp_alloc = slimvec_alloc,
    .tp_new = slimvec_new,
    .tp_free = PyObject_Free,
    .tp_vectorcall = slimvec_vectorcall,
};

// ---------------------------------------------------------------------------
// Module

PyMethodDef slimvec_module_methods[] = {
    {"slimvec_fromargs", slimvec_fromargs, METH_VARARGS, "Create new slimvec from args"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef slimvec_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "fennic._slimvec",
    .m_doc = "Slimvec module provide lite list type without cyclic garbage collection "
             "(reference count only).",
    .m_size = -1,
    .m_methods = slimvec_module_methods,
};

}  // namespace

PyMODINIT_FUNC PyInit__slimvec()
{
    if (PyObject *existing = PyState_FindModule(&slimvec_module))
        return Py_NewRef(existing);
    PyObject *module = PyModule_Create2(&slimvec_module, PYTHON_API_VERSION);
    if (module == nullptr)
        return nullptr;
    if (PyType_Ready(&SlimVecType) < 0)
        Py_FatalError("Can't initialize slimvec type");
    if (PyType_Ready(&PySlimVecIter_Type) < 0)
        Py_FatalError("Can't initialize slimvec iter type");
    lite::add_type(module, "slimvec", &SlimVecType);
    lite::add_type(module, "slimveciter", &PySlimVecIter_Type);
    return module;
}
