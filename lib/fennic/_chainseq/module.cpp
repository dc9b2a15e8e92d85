// Module creation and execution (multi-phase initialisation).  The module's
// types and values are process-wide, so it may live in one interpreter only,
// and be executed once.
#include "chainseq.h"

namespace fennic::chainseq {

// Lets the types be subscripted, as in `chainseq[int]`: it returns a `types.GenericAlias` of `cls`
// and `arg`, with no check of `arg`.
PyObject *class_getitem(PyObject *cls, PyObject *arg) { return Py_GenericAlias(cls, arg); }

namespace {

// -1 until the first create records the ID of the interpreter that loads the module; every later
// create in another interpreter is refused with ImportError.
int64_t owner_interpreter = -1;
// Holds a strong reference to the module once exec has fully succeeded; it stays null if exec
// fails partway.
PyObject *executed_module;

// Copies `spec.<attr>` into the module namespace under `key`; a missing
// attribute is skipped, and None too when `skip_none` is set.
int copy_spec_attr(PyObject *spec, const char *attr, PyObject *dict, const char *key,
                   bool skip_none) {
    fennic::Ref value = fennic::Ref::steal(PyObject_GetAttrString(spec, attr));
    // Only an AttributeError counts as a missing attribute; any other error propagates as -1.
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
    // The ID lookup returns -1 with an exception set when it fails.
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1)
        return nullptr;
    if (owner_interpreter == -1) {
        owner_interpreter = id;
    } else if (owner_interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // A repeated import gets the already executed module back, and exec then accepts it because it
    // is that same object.
    if (executed_module)
        return Py_NewRef(executed_module);
    fennic::Ref name = fennic::Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name)
        return nullptr;
    fennic::Ref module = fennic::Ref::steal(PyModule_NewObject(name.get()));
    if (!module)
        return nullptr;
    PyObject *dict = PyModule_GetDict(module.get());
    // The stores stop at the first failure, and the unreleased Ref drops the half-built module.
    // `submodule_search_locations` is None for a non-package spec, so `__path__` is only set for
    // packages.
    if (copy_spec_attr(spec, "loader", dict, "__loader__", false) < 0 ||
        copy_spec_attr(spec, "origin", dict, "__file__", false) < 0 ||
        copy_spec_attr(spec, "parent", dict, "__package__", false) < 0 ||
        copy_spec_attr(spec, "submodule_search_locations", dict, "__path__", true) < 0)
        return nullptr;
    return module.release();
}

int warn_version_mismatch() {
    // Py_Version packs major in bits 24-31 and minor in bits 16-23; for example, 0x030C01F0 gives
    // major 3 and minor 12.
    int major = static_cast<int>((Py_Version >> 24) & 0xff);
    int minor = static_cast<int>((Py_Version >> 16) & 0xff);
    // Only major and minor are compared, so a micro release difference passes silently.
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION)
        return 0;
    // Warning filters can turn this into an exception; the -1 return then fails exec.
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime "
                            "version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, "fennic._chainseq",
                            "does not match", major, minor);
}

// The types in the order the module lists them; the lists publish their
// direct-call tables.
struct ModuleType {
    PyTypeObject *type;
    const char *name;
    void *vtable;
};

int type_add(PyObject *module, const ModuleType &entry) {
    PyTypeObject *type = entry.type;
    if (PyType_Ready(type) < 0 ||
        PyModule_AddObjectRef(module, entry.name, reinterpret_cast<PyObject *>(type)) < 0)
        return -1;
    // A type without a direct-call table is finished once it is readied and added to the module.
    if (!entry.vtable)
        return 0;
    // The type is immutable once ready: its dictionary is written directly,
    // and the type's attribute cache told.
    fennic::Ref capsule = fennic::Ref::steal(PyCapsule_New(entry.vtable, nullptr, nullptr));
    if (!capsule || PyDict_SetItemString(type->tp_dict, "__pyx_vtable__", capsule.get()) < 0)
        return -1;
    // The attribute cache may already hold a lookup of this type, so it must be invalidated after
    // the direct write.
    PyType_Modified(type);
    return 0;
}

int chainseq_module_exec(PyObject *module) {
    if (executed_module) {
        if (module == executed_module)
            return 0;
        // A second exec on a different module object is refused, because the types and tables are
        // process-wide.
        PyErr_SetString(PyExc_RuntimeError,
                        "Module '_chainseq' has already been imported. Re-initialisation is "
                        "not supported.");
        return -1;
    }
    if (warn_version_mismatch() < 0)
        return -1;
    // The tables must be filled before type_add wraps their addresses in capsules.
    fill_vtables();
    const ModuleType types[] = {
        {&LinkedItemType, "linkeditem", nullptr},
        {&ChainSeqType, "chainseq", &chainseq_vtable},
        {&IterChainSeqType, "iterchainseq", nullptr},
        {&DLinkedItemType, "dlinkeditem", nullptr},
        {&DChainSeqType, "dchainseq", &dchainseq_vtable},
        {&IterDChainSeqType, "iterdchainseq", nullptr},
    };
    for (const ModuleType &entry : types) {
        if (type_add(module, entry) < 0)
            return -1;
    }
    // The reverse iterator type is readied for use but is not published under a module attribute.
    if (PyType_Ready(&RevIterDChainSeqType) < 0 ||
        PyModule_AddFunctions(module, unpickle_functions) < 0 ||
        pickle_init(PyModule_GetDict(module)) < 0)
        return -1;
    // This is set only after every step has succeeded, so a failed exec leaves no module to be
    // returned by later creates.
    executed_module = Py_NewRef(module);
    return 0;
}

PyModuleDef_Slot chainseq_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(chainseq_module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(chainseq_module_exec)},
    {0, nullptr},
};

// An m_size of 0 means there is no per-module state; all state lives in the process-wide statics
// above.
PyModuleDef chainseq_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_chainseq",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = chainseq_slots,
};

}  // namespace

}  // namespace fennic::chainseq

PyMODINIT_FUNC PyInit__chainseq(void) {
    // PyModuleDef_Init returns the definition itself; the import system then calls the create and
    // exec slots.
    return PyModuleDef_Init(&fennic::chainseq::chainseq_module);
}
