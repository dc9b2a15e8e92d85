// The argument rules every method, iterator constructor and reconstruction
// function of the module follows: each parameter by position or by keyword
// under its name, the count exact (or bounded for optional parameters), and
// the module's own messages for every refusal.
#include "chainseq.h"

namespace fennic::chainseq {

namespace {

// Builds the count message from the parameter count n and the required count. For example, n=3,
// required=1 and 5 given gives "takes at most 3 positional arguments (5 given)", and 0 given gives
// "at least 1 positional argument". When n equals required the message always says "exactly".
int count_error(const char *fname, Py_ssize_t n, Py_ssize_t required, Py_ssize_t given) {
    const char *how = n == required ? "exactly" : given > n ? "at most" : "at least";
    Py_ssize_t expected = given > n ? n : required;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 fname, how, expected, expected == 1 ? "" : "s", given);
    return -1;
}

// Puts one keyword argument into its parameter's slot; -1 with TypeError when
// the keyword is refused.
int take_keyword(const char *fname, const Param *params, Py_ssize_t n, Py_ssize_t nargs,
                 PyObject *key, PyObject *value, PyObject **out) {
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fname);
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, params[i].name) != 0)
            continue;
        // A slot is refused if a positional argument already filled it, or if an earlier keyword
        // did, including one from the other keyword source.
        if (i < nargs || out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         fname, key);
            return -1;
        }
        out[i] = value;
        return 0;
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
    return -1;
}

}  // namespace

// Accepts None or an object of exactly this type. Subclasses are refused here, unlike the
// parameter check in parse_args.
int node_check(PyObject *value, PyTypeObject *type) {
    if (value == Py_None || Py_IS_TYPE(value, type))
        return 0;
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value)->tp_name,
                 type->tp_name);
    return -1;
}

// On success each out slot holds a borrowed reference, or nullptr for an optional parameter that
// was not supplied. Keywords may arrive as vectorcall names, as a dict, or both.
int parse_args(const char *fname, const Param *params, Py_ssize_t n, Py_ssize_t required,
               PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject *kwdict,
               PyObject **out) {
    if (nargs > n)
        return count_error(fname, n, required, nargs);
    for (Py_ssize_t i = 0; i < n; ++i)
        out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            // In vectorcall layout the keyword values follow the positional arguments in args, so
            // the value for name k sits at nargs + k.
            if (take_keyword(fname, params, n, nargs, PyTuple_GET_ITEM(kwnames, k),
                             args[nargs + k], out) < 0)
                return -1;
        }
    }
    if (kwdict) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwdict, &pos, &key, &value)) {
            if (take_keyword(fname, params, n, nargs, key, value, out) < 0)
                return -1;
        }
    }
    // Counts positional and keyword arguments together, so the message reports every argument
    // supplied.
    Py_ssize_t given = 0;
    for (Py_ssize_t i = 0; i < n; ++i)
        given += out[i] != nullptr;
    // The required parameters are the first `required` entries of params.
    for (Py_ssize_t i = 0; i < required; ++i) {
        if (!out[i])
            return count_error(fname, n, required, given);
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTypeObject *type = params[i].type;
        // None passes any declared type, and subclasses of the type are accepted.
        if (type && out[i] && out[i] != Py_None && !PyObject_TypeCheck(out[i], type)) {
            PyErr_Format(PyExc_TypeError,
                         "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                         params[i].name, type->tp_name, Py_TYPE(out[i])->tp_name);
            return -1;
        }
    }
    return 0;
}

// Takes a single required parameter and returns its borrowed value, or nullptr with the TypeError
// set.
PyObject *parse_one_slow(const char *fname, const Param &param, PyObject *const *args,
                         Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *out;
    return parse_args(fname, &param, 1, 1, args, nargs, kwnames, nullptr, &out) < 0 ? nullptr
                                                                                      : out;
}

}  // namespace fennic::chainseq
