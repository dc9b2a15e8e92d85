// What lets records leave the process: Factory's pickle form, and the
// `recurse=True` conversion of asdict/astuple into plain data.
//
// The flat conversions stay in C (functions.cpp).  The recursive one walks
// arbitrary containers, keeps a path to refuse cycles and deep-copies leaf
// values; that walk lives in the package module `fennic._travel`, which the
// functions below call only when `recurse` is true.
#include "_slotbase/slotbase.h"

namespace fennic::slotbase {

namespace {

// `fennic._travel.<name>`, looked up afresh at each call: the module is
// imported once by the package and cached in sys.modules.
PyObject *travel_function(const char *name) {
    Ref module = Ref::steal(PyImport_ImportModule("fennic._travel"));
    if (!module)
        return nullptr;
    return PyObject_GetAttrString(module.get(), name);
}

}  // namespace

PyObject *factory_reduce(PyObject *op, PyObject *) {
    // Loading calls the class with the callable, which makes an equal Factory.
    return Py_BuildValue("O(O)", reinterpret_cast<PyObject *>(Py_TYPE(op)),
                         reinterpret_cast<FactoryObject *>(op)->factory);
}

namespace {

PyObject *required_marker_reduce(PyObject *, PyObject *) {
    // A name: pickle stores a reference to `fennic._slotbase._REQUIRED`, so
    // the one marker stays one after loading.
    return PyUnicode_FromString("_REQUIRED");
}

}  // namespace

PyMethodDef required_marker_methods[] = {
    {"__reduce__", required_marker_reduce, METH_NOARGS, "Pickled by reference."},
    {nullptr, nullptr, 0, nullptr},
};

int recurse_flag(PyObject *kwds, const char *func) {
    if (!kwds || PyDict_GET_SIZE(kwds) == 0)
        return 0;
    Ref value = Ref::borrow(PyDict_GetItemString(kwds, "recurse"));
    if (!value || PyDict_GET_SIZE(kwds) != 1) {
        Py_ssize_t pos = 0;
        PyObject *key = Py_None, *item;
        while (PyDict_Next(kwds, &pos, &key, &item)) {
            if (!PyUnicode_Check(key) || PyUnicode_CompareWithASCIIString(key, "recurse") != 0)
                break;
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument %R", func, key);
        return -1;
    }
    return PyObject_IsTrue(value.get());
}

PyObject *record_to_plain(PyObject *op, const char *func) {
    Ref convert = Ref::steal(travel_function(func));
    if (!convert)
        return nullptr;
    return PyObject_CallOneArg(convert.get(), op);
}

}  // namespace fennic::slotbase
