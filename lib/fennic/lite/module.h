// Module initialisation helper of the lite container modules.
//
// How a container plugs in: its PyInit function adds each readied static
// type object with `add_type(module, "name", &Type)`; its method tables list
// fast-call methods through `method_cast`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fennic::lite {

// Adds a static type object as a module attribute.  A failure is not
// reported (the module is still usable without the attribute); the reference
// taken for the attribute is given back then.
inline void add_type(PyObject *module, const char *name, PyTypeObject *type)
{
    Py_INCREF(type);
    if (PyModule_AddObject(module, name, reinterpret_cast<PyObject *>(type)) < 0)
        Py_DECREF(type);
}

// A METH_FASTCALL (or METH_FASTCALL | METH_KEYWORDS) function as the
// PyCFunction a method table stores; the flags tell the interpreter its real
// signature.
template <class F>
PyCFunction method_cast(F f)
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace fennic::lite
