// fennic._slotbase: module definition, initialisation and the static types.
//
// How it works.  `slotbase` and `datastruct` are static types without fields
// whose metatype is the package's `datatype`, bound here at import.  Each
// record class the package derives from them is an ordinary heap type that
// layout.cpp then resizes (field count in tp_itemsize, instance size
// 16 + 8 * fields plus optional dict and weakref slots) and equips with the
// slot functions its options select.  Everything else in the module is the
// behaviour behind those slots.
#include "_slotbase/slotbase.h"

namespace fennic::slotbase {

PyTypeObject *bound_datatype = nullptr;
// These globals, like str_post_init and required_marker, are created in PyInit__slotbase only
// while still null, so a second run of the initialisation keeps the objects made by the first.
PyObject *str_fields = nullptr;
PyObject *str_default_vals = nullptr;
PyObject *empty_tuple = nullptr;

namespace {

// The base types support only len() of the sequence and mapping protocols;
// _datatype_collection_mapping gives record classes the rest.
PySequenceMethods record_base_as_sequence = {
    .sq_length = slotbase_len,
};

// Uses the same length function as the sequence table, so len() gives the same answer whichever
// protocol the interpreter consults.
PyMappingMethods record_base_as_mapping = {
    .mp_length = slotbase_len,
};

}  // namespace

// The base type is just an object header and hashes by address; its metatype starts null and is
// set to the package metaclass before PyType_Ready, so classes derived from it get that metaclass.
PyTypeObject SlotBase_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic._slotbase.slotbase",
    .tp_basicsize = sizeof(PyObject),
    .tp_itemsize = 0,
    .tp_dealloc = slotbase_dealloc,
    .tp_as_sequence = &record_base_as_sequence,
    .tp_as_mapping = &record_base_as_mapping,
    .tp_hash = slotbase_hash_address,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "slotbase(...) --> slotbase\n\n",
    .tp_richcompare = slotbase_richcompare,
    .tp_methods = record_methods,
    .tp_init = slotbase_init,
    .tp_alloc = slotbase_alloc,
    .tp_new = slotbase_new,
    .tp_free = PyObject_Free,
};

// Differs from slotbase in its constructors; tp_vectorcall here serves calls of the class itself,
// while tp_vectorcall_offset concerns its instances.
PyTypeObject DataStruct_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic._slotbase.datastruct",
    .tp_basicsize = sizeof(PyObject),
    .tp_itemsize = 0,
    .tp_dealloc = slotbase_dealloc,
    .tp_vectorcall_offset = 0,  // records themselves are not callable
    .tp_as_sequence = &record_base_as_sequence,
    .tp_as_mapping = &record_base_as_mapping,
    .tp_hash = slotbase_hash_address,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "datastruct(...) --> datastruct\n\n",
    .tp_richcompare = slotbase_richcompare,
    .tp_methods = record_methods,
    .tp_init = datastruct_init,
    .tp_alloc = slotbase_alloc,
    .tp_new = datastruct_new,
    .tp_free = PyObject_Free,
    .tp_vectorcall = datastruct_vectorcall,
};

// It defines both get and set, so it is a data descriptor and takes precedence over a same-named
// entry in an instance dictionary.
PyTypeObject SlotBaseProperty_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic._slotbase.slotbaseproperty",
    .tp_basicsize = sizeof(SlotBasePropertyObject),
    .tp_dealloc = slotbaseproperty_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_getset = slotbaseproperty_getset,
    .tp_descr_get = slotbaseproperty_get,
    .tp_descr_set = slotbaseproperty_set,
    .tp_new = slotbaseproperty_new,
};

namespace {

PyMethodDef factory_methods[] = {
    // Pickling is the one way the callable leaves the Factory.
    {"__reduce__", factory_reduce, METH_NOARGS, "Pickle form: the class and the callable."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Has no getset or member table, so the wrapped callable is not reachable as an attribute.
PyTypeObject Factory_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic._slotbase.Factory",
    .tp_basicsize = sizeof(FactoryObject),
    .tp_dealloc = factory_dealloc,
    .tp_repr = factory_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_methods = factory_methods,
    .tp_new = factory_new,
};

}  // namespace fennic::slotbase

using namespace fennic::slotbase;

// Defined at global scope to match its exported declaration in slotbase.h; iter() on the iterator
// returns the iterator itself, and slotbaseiter_next steps through the fields.
PyTypeObject PySlotBaseIter_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic._slotbase.slotbase_iterator",
    .tp_basicsize = sizeof(SlotBaseIterObject),
    .tp_dealloc = slotbaseiter_dealloc,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = slotbaseiter_next,
    .tp_methods = slotbaseiter_methods,
};

namespace {

// Passes a three-argument function through the two-argument PyCFunction type by way of
// void(*)(void), so that the compiler accepts the cast; METH_KEYWORDS makes the interpreter call
// the function with its true signature.
#define VARARGS_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

// The underscore entries are the switches and helpers the package applies to record classes; the
// METH_O ones take the class as their only argument.
PyMethodDef slotbase_module_methods[] = {
    {"asdict", VARARGS_KW(record_asdict), METH_VARARGS | METH_KEYWORDS,
     "Convert object to dict"},
    {"astuple", VARARGS_KW(record_astuple), METH_VARARGS | METH_KEYWORDS,
     "Convert object to a tuple"},
    {"_datatype_collection_mapping", datatype_collection_mapping, METH_VARARGS, ""},
    {"_datatype_from_basetype_hashable", datatype_from_basetype_hashable, METH_O, ""},
    {"_datatype_hashable", datatype_hashable, METH_O, ""},
    {"_datatype_from_basetype_iterable", datatype_from_basetype_iterable, METH_O, ""},
    {"_datatype_iterable", datatype_iterable, METH_O, ""},
    {"_datatype_use_dict", datatype_use_dict, METH_O, ""},
    {"_datatype_use_weakref", datatype_use_weakref, METH_O, ""},
    {"_datatype_enable_gc", datatype_enable_gc, METH_O, ""},
    {"_datatype_deep_dealloc", datatype_deep_dealloc, METH_O, ""},
    {"_datatype_vectorcall", datatype_vectorcall, METH_O, ""},
    {"_datatype_immutable", datatype_immutable, METH_O, ""},
    {"_datatype_copy_default", datatype_copy_default, METH_O, ""},
    {"_datatype_post_init", datatype_post_init, METH_VARARGS, ""},
    {"_datatype_expose_slots", datatype_expose_slots, METH_O, ""},
    {"make", VARARGS_KW(record_make), METH_VARARGS | METH_KEYWORDS,
     "Create a new slotbase-based object"},
    {"clone", VARARGS_KW(record_clone), METH_VARARGS | METH_KEYWORDS,
     "Clone slotbase-based object"},
    {"update", VARARGS_KW(record_update), METH_VARARGS | METH_KEYWORDS,
     "Update slotbase-based object"},
    {"_slotbase_type_init", slotbase_type_init, METH_VARARGS, "Initialize slotbase subclass"},
    {"_pytype_modified", pytype_modified, METH_VARARGS, "Configure some class aspects"},
    {"member_new", member_new, METH_VARARGS, "Create slotbase descriptor"},
    {"_is_readonly_member", is_readonly_member, METH_VARARGS, "Test property for readonly"},
    {nullptr, nullptr, 0, nullptr},
};

// m_size -1 means the module has no per-module state: everything it needs lives in the globals
// above.
PyModuleDef slotbase_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "fennic._slotbase",
    .m_doc = "slotbase module provide `slotbase` class.",
    .m_size = -1,
    .m_methods = slotbase_module_methods,
};

// Makes `meta` the metatype of the static type `tp`; the type owns one
// reference to it.
void bind_metatype(PyTypeObject *tp, PyTypeObject *meta) {
    // If the metatype is already bound, the type keeps the reference it already has, and no extra
    // count is added.
    if (Py_TYPE(tp) == meta)
        return;
    // The new reference is taken before the swap and the old one dropped after; the old one is
    // null on first binding, because the types are initialised with a null metatype, hence the
    // XDECREF.
    PyTypeObject *old = Py_TYPE(tp);
    Py_INCREF(meta);
    Py_SET_TYPE(tp, meta);
    Py_XDECREF(old);
}

// Reads the metaclass `datatype` from the package.  The package binds it
// before anything imports this module; a package without it (or with
// something that is not a metaclass there) makes the import fail cleanly.
PyTypeObject *load_datatype() {
    fennic::Ref package = fennic::Ref::steal(PyImport_ImportModule("fennic"));
    // Any import error is still pending and passes on to the caller.
    if (!package)
        return nullptr;
    fennic::Ref meta = fennic::Ref::steal(PyObject_GetAttrString(package.get(), "datatype"));
    if (!meta) {
        // Only a missing attribute becomes an ImportError; other errors from the lookup propagate
        // unchanged.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ImportError,
                            "fennic._slotbase needs the metaclass fennic.datatype, "
                            "which the package does not define");
        }
        return nullptr;
    }
    // PyType_Check alone would accept an ordinary class such as `class datatype: pass`; the
    // subtype test rejects it because it does not derive from type.
    if (!PyType_Check(meta.get()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(meta.get()), &PyType_Type)) {
        PyErr_Format(PyExc_ImportError,
                     "fennic.datatype must be a metaclass (a subclass of type), not %R",
                     meta.get());
        return nullptr;
    }
    // Hands the reference to the caller, which must drop it once the metaclass is bound.
    return reinterpret_cast<PyTypeObject *>(meta.release());
}

// One row per exported type: the type is readied, then added to the module under this name, and
// the message is used if readying fails.
struct ReadyStep {
    PyTypeObject *type;
    const char *name;
    const char *fatal;
};

}  // namespace

PyMODINIT_FUNC PyInit__slotbase(void) {
    // If a module object for this definition is already registered, a new reference to it is
    // returned and the setup below is skipped.
    if (PyObject *existing = PyState_FindModule(&slotbase_module))
        return Py_NewRef(existing);

    // The Ref owns the module until the final release, so every early return below drops it.
    fennic::Ref module = fennic::Ref::steal(PyModule_Create2(&slotbase_module, 1013));
    if (!module)
        return nullptr;

    PyTypeObject *meta = load_datatype();
    if (!meta)
        return nullptr;
    // Binding must come before PyType_Ready, which would otherwise fill the null metatype from the
    // base type.
    bind_metatype(&SlotBase_Type, meta);
    bind_metatype(&DataStruct_Type, meta);
    // The count was one from load_datatype plus one per binding; dropping the first leaves the
    // types' references.
    Py_DECREF(meta);  // the two base types keep it alive
    bound_datatype = meta;

    // Every type is readied before any is added; a failed PyType_Ready ends the process instead of
    // returning an error.
    const ReadyStep steps[] = {
        {&SlotBase_Type, "slotbase", "Can't initialize slotbase type"},
        {&DataStruct_Type, "datastruct", "Can't initialize datastruct type"},
        {&PySlotBaseIter_Type, "slotbaseiter", "Can't initialize slotbaseiter type"},
        {&SlotBaseProperty_Type, "slotbaseproperty", "Can't initialize slotbaseproperty type"},
        {&Factory_Type, "Factory", "Can't initialize Factory type"},
    };
    for (const ReadyStep &step : steps) {
        if (PyType_Ready(step.type) < 0)
            Py_FatalError(step.fatal);
    }
    for (const ReadyStep &step : steps) {
        // AddObjectRef takes its own reference, so the static types are not affected by the
        // module's lifetime.
        if (PyModule_AddObjectRef(module.get(), step.name,
                                  reinterpret_cast<PyObject *>(step.type)) < 0)
            return nullptr;
    }

    // Each of these is created at most once for the process; a failure returns null with the
    // module dropped, while the globals already made stay.
    if (!str_fields && !(str_fields = PyUnicode_InternFromString("__fields__")))
        return nullptr;
    if (!str_default_vals && !(str_default_vals = PyUnicode_InternFromString("__default_vals__")))
        return nullptr;
    if (!empty_tuple && !(empty_tuple = PyTuple_New(0)))
        return nullptr;
    if (!str_post_init && !(str_post_init = PyUnicode_InternFromString("__post_init__")))
        return nullptr;
    // Readied apart from the steps above, so the type is not exported by name; only its instance
    // is.
    if (PyType_Ready(&RequiredMarker_Type) < 0)
        Py_FatalError("Can't initialize RequiredMarker type");
    // A single instance, exported as _REQUIRED by every initialisation.
    if (!required_marker && !(required_marker = PyObject_New(PyObject, &RequiredMarker_Type)))
        return nullptr;
    if (PyModule_AddObjectRef(module.get(), "_REQUIRED", required_marker) < 0)
        return nullptr;
    // Ownership of the module passes to the interpreter.
    return module.release();
}
