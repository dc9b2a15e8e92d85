// Value semantics of records: comparison and hashing as for a tuple of the
// fields, the representation Name(field=value, ...), the shallow copy, the
// size report, and the method table that `slotbase` and `datastruct` share.
//
// Field comparisons, hashes and reprs run arbitrary Python code that may
// assign to the very record being scanned.  Each step that can run such code
// therefore holds its own reference to the fields it hands out, so a value
// replaced mid-call stays alive until the call returns, and the field count
// is read again after it.  Comparison and hashing take a shorter step for
// plain values (see below), which run no Python code at all.
#include "_slotbase/slotbase.h"

#include <cstring>

namespace fennic::slotbase {

// ---------------------------------------------------------------------------
// Plain values
//
// Most fields hold an exact int, str, float, bytes, bool or None.  Comparing
// two such values of one type, or hashing one, runs no Python code and
// allocates nothing (so not even the collector can run), which makes the
// guard of the general step unneeded: nothing can reassign the record while
// the step runs, so its fields are read borrowed and the field count need not
// be read again.  Any other pair takes the guarded step, which owns
// references to both fields and re-reads the field count after the call.

namespace {

PyTypeObject *const none_type = Py_TYPE(Py_None);

// Exact built-in types whose equality, ordering and hash are computed
// without calling Python code or allocating.  Subclasses do not count: they
// may override any of it.
inline bool is_plain_type(PyTypeObject *tp) noexcept {
    return tp == &PyLong_Type || tp == &PyUnicode_Type || tp == &PyFloat_Type ||
           tp == none_type || tp == &PyBool_Type || tp == &PyBytes_Type;
}

inline bool unicode_equal(PyObject *x, PyObject *y) noexcept {
    Py_ssize_t len = PyUnicode_GET_LENGTH(x);
    if (len != PyUnicode_GET_LENGTH(y) || PyUnicode_KIND(x) != PyUnicode_KIND(y))
        return false;
    return std::memcmp(PyUnicode_DATA(x), PyUnicode_DATA(y),
                       static_cast<size_t>(len) * PyUnicode_KIND(x)) == 0;
}

inline PyLongObject *as_long(PyObject *op) noexcept { return reinterpret_cast<PyLongObject *>(op); }

// An int small enough to be stored in one digit: its value is read without a
// call (most ints held in records are such).
inline bool is_compact_int(PyObject *op) noexcept {
    return Py_IS_TYPE(op, &PyLong_Type) && PyUnstable_Long_IsCompact(as_long(op));
}

// Equality of two distinct objects of one plain type: 1, 0, or -1 with an
// exception set (which the built-in comparisons do not raise for two values
// of their own type, but their contract allows).
int plain_equal(PyTypeObject *tp, PyObject *x, PyObject *y) {
    if (tp == &PyLong_Type && PyUnstable_Long_IsCompact(as_long(x)) &&
        PyUnstable_Long_IsCompact(as_long(y)))
        return PyUnstable_Long_CompactValue(as_long(x)) == PyUnstable_Long_CompactValue(as_long(y));
    if (tp == &PyUnicode_Type)
        return unicode_equal(x, y);
    if (tp == &PyFloat_Type)
        return PyFloat_AS_DOUBLE(x) == PyFloat_AS_DOUBLE(y);  // NaN != NaN
    if (tp == &PyBytes_Type)
        return PyBytes_GET_SIZE(x) == PyBytes_GET_SIZE(y) &&
               std::memcmp(PyBytes_AS_STRING(x), PyBytes_AS_STRING(y),
                           static_cast<size_t>(PyBytes_GET_SIZE(x))) == 0;
    // int and bool (None is a singleton, so two Nones are one object).
    PyObject *result = tp->tp_richcompare(x, y, Py_EQ);
    if (!result)
        return -1;
    int equal = result == Py_True;
    Py_DECREF(result);
    return equal;
}

// The comparison result once no field differs.
PyObject *all_equal_result(int op) {
    switch (op) {
    case Py_LE:
    case Py_EQ:
    case Py_GE:
        Py_RETURN_TRUE;
    default:
        Py_RETURN_FALSE;
    }
}

// One guarded step of the comparison: fields i of `a` and `b`, compared by
// PyObject_RichCompareBool while this step owns references to both.  Returns
// 1 when they are equal (the scan goes on), 0 with `*result` set to the
// comparison's result when they differ, -1 on error.
int guarded_step(PyObject *a, PyObject *b, Py_ssize_t i, int op, PyObject **result) {
    Ref x = Ref::steal(record_field(a, i));
    if (!x)
        return -1;
    Ref y = Ref::steal(record_field(b, i));
    if (!y)
        return -1;
    int equal = PyObject_RichCompareBool(x.get(), y.get(), Py_EQ);
    if (equal != 0)
        return equal;
    // The first differing field decides.
    if (op == Py_EQ)
        *result = Py_NewRef(Py_False);
    else if (op == Py_NE)
        *result = Py_NewRef(Py_True);
    else if (!(*result = PyObject_RichCompare(x.get(), y.get(), op)))
        return -1;
    return 0;
}

}  // namespace

PyObject *slotbase_richcompare(PyObject *a, PyObject *b, int op) {
    // Records of different classes (a subclass included) are not compared
    // field by field: == and != fall back to identity, ordering raises.
    if (Py_TYPE(a) != Py_TYPE(b))
        Py_RETURN_NOTIMPLEMENTED;
    // Same class, same field count.  Each field is read afresh at its step;
    // the bound is re-read after every step that may have run Python code.
    Py_ssize_t n = field_count(Py_TYPE(a));
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *x = record_fields(a)[i];
        PyObject *y = record_fields(b)[i];
        if (x == y && x)
            continue;  // identical values are equal, as PyObject_RichCompareBool has it
        PyTypeObject *tp = x ? Py_TYPE(x) : nullptr;
        if (tp && y && Py_TYPE(y) == tp && is_plain_type(tp)) {
            int equal = plain_equal(tp, x, y);
            if (equal > 0)
                continue;
            if (equal < 0)
                return nullptr;
            if (op == Py_EQ)
                Py_RETURN_FALSE;
            if (op == Py_NE)
                Py_RETURN_TRUE;
            if (is_compact_int(x) && is_compact_int(y))
                Py_RETURN_RICHCOMPARE(PyUnstable_Long_CompactValue(as_long(x)),
                                      PyUnstable_Long_CompactValue(as_long(y)), op);
            return tp->tp_richcompare(x, y, op);  // no Python code for these types
        }
        PyObject *result = nullptr;
        int equal = guarded_step(a, b, i, op, &result);
        if (equal <= 0)
            return equal < 0 ? nullptr : result;
        n = field_count(Py_TYPE(a));
    }
    return all_equal_result(op);
}

// The tuple hash of the fields, with a multiplier that grows by a fixed step
// derived from the field count (kept for hash values already in use).
// Records nested in records hash recursively: the recursion guard, taken at
// the first field that is not a plain value, turns a deep nesting into
// RecursionError instead of a stack overflow.
Py_hash_t slotbase_hash(PyObject *op) {
    Py_ssize_t n = field_count(Py_TYPE(op));
    const Py_uhash_t step = 82520UL + 2 * static_cast<Py_uhash_t>(n);
    Py_uhash_t x = 0x345678UL;
    Py_uhash_t mult = 1000003UL;
    bool guarded = false;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *field = record_fields(op)[i];
        Py_hash_t h;
        if (field && is_compact_int(field)) {
            // The int hash of a one-digit value is the value (-1 is kept
            // for errors and becomes -2).
            h = PyUnstable_Long_CompactValue(as_long(field));
            if (h == -1)
                h = -2;
        } else if (field && is_plain_type(Py_TYPE(field))) {
            h = Py_TYPE(field)->tp_hash(field);
        } else {
            if (!guarded) {
                if (Py_EnterRecursiveCall(" while hashing a record"))
                    return -1;
                guarded = true;
            }
            Ref value = Ref::steal(record_field(op, i));
            h = value ? PyObject_Hash(value.get()) : -1;
            n = field_count(Py_TYPE(op));
        }
        if (h == -1) {
            if (guarded)
                Py_LeaveRecursiveCall();
            return -1;
        }
        x = (x ^ static_cast<Py_uhash_t>(h)) * mult;
        mult += step;
    }
    if (guarded)
        Py_LeaveRecursiveCall();
    x += 97531UL;
    if (x == static_cast<Py_uhash_t>(-1))
        x = static_cast<Py_uhash_t>(-2);
    return static_cast<Py_hash_t>(x);
}

Py_hash_t slotbase_hash_address(PyObject *op) {
    return static_cast<Py_hash_t>(reinterpret_cast<uintptr_t>(op));
}

PyObject *record_copy(PyObject *op) {
    PyTypeObject *tp = Py_TYPE(op);
    Ref copy = Ref::steal(tp->tp_alloc(tp, 0));
    if (!copy)
        return nullptr;
    // No Python code runs while the fields are copied.
    PyObject **src = record_fields(op);
    PyObject **dst = record_fields(copy.get());
    for (Py_ssize_t i = 0; i < field_count(tp); i++) {
        if (!src[i])
            return empty_field_error(op, i);
        dst[i] = Py_NewRef(src[i]);
    }
    // Entries of the instance dictionary are assigned again: a key naming a
    // field sets that field, any other key lands in the copy's dictionary.
    PyObject **dict = record_dict_slot(op);
    if (dict && *dict && PyDict_Check(*dict)) {
        Ref entries = Ref::borrow(*dict);
        if (record_assign_kwargs(copy.get(), entries.get()) < 0)
            return nullptr;
    }
    return copy.release();
}

namespace {

// Field names for the representation: the class attribute `__fields__` as a
// tuple, or null when there are none (no attribute, or a field count).
// Returns false with an exception set when `__fields__` is neither a tuple
// nor a non-negative count.
bool repr_field_names(PyObject *op, Ref &names) {
    names = Ref::steal(PyObject_GetAttr(op, str_fields));
    if (!names) {
        PyErr_Clear();
        return true;
    }
    if (PyTuple_Check(names.get()))
        return true;
    Py_ssize_t count = PyNumber_AsSsize_t(names.get(), PyExc_IndexError);
    names.reset();
    if (count == -1 && PyErr_Occurred())
        return false;
    if (count < 0) {
        PyErr_SetString(PyExc_TypeError, "number of fields should not be negative");
        return false;
    }
    return true;
}

// "name=value, ..." for every field, "value" where the field has no name;
// then ", **{...}" when the instance dictionary has entries.
PyObject *repr_body(PyObject *op, PyObject *names) {
    Ref items = Ref::steal(PyList_New(0));
    if (!items)
        return nullptr;
    for (Py_ssize_t i = 0; i < field_count(Py_TYPE(op)); i++) {
        Ref value = Ref::steal(record_field(op, i));
        if (!value)
            return nullptr;
        Ref item = Ref::steal(PyObject_Repr(value.get()));
        if (!item)
            return nullptr;
        if (names && i < PyTuple_GET_SIZE(names)) {
            item = Ref::steal(
                PyUnicode_FromFormat("%S=%U", PyTuple_GET_ITEM(names, i), item.get()));
            if (!item)
                return nullptr;
        }
        if (PyList_Append(items.get(), item.get()) < 0)
            return nullptr;
    }
    Ref separator = Ref::steal(PyUnicode_FromString(", "));
    if (!separator)
        return nullptr;
    Ref body = Ref::steal(PyUnicode_Join(separator.get(), items.get()));
    if (!body || !record_dict_slot(op))
        return body.release();

    Ref dict = Ref::steal(PyObject_GetAttrString(op, "__dict__"));
    if (!dict) {
        // A class whose instances hide their dictionary shows the fields only.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return nullptr;
        PyErr_Clear();
        return body.release();
    }
    int nonempty = PyObject_IsTrue(dict.get());
    if (nonempty < 0)
        return nullptr;
    if (!nonempty)
        return body.release();
    return PyUnicode_FromFormat("%U, **%R", body.get(), dict.get());
}

PyObject *record_repr(PyObject *op, PyObject *) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(op)));
    if (!name)
        return nullptr;
    Ref names;
    if (!repr_field_names(op, names))
        return nullptr;
    if (field_count(Py_TYPE(op)) == 0)
        return PyUnicode_FromFormat("%U()", name.get());

    int entered = Py_ReprEnter(op);
    if (entered != 0)
        return entered > 0 ? PyUnicode_FromString("(...)") : nullptr;
    Ref body = Ref::steal(repr_body(op, names.get()));
    Py_ReprLeave(op);
    if (!body)
        return nullptr;
    return PyUnicode_FromFormat("%U(%U)", name.get(), body.get());
}

PyObject *record_copy_method(PyObject *op, PyObject *) { return record_copy(op); }

PyObject *record_len_method(PyObject *op, PyObject *) {
    return PyLong_FromSsize_t(slotbase_len(op));
}

PyObject *record_sizeof(PyObject *op, PyObject *) {
    return PyLong_FromSsize_t(Py_TYPE(op)->tp_basicsize);
}

}  // namespace

PyMethodDef record_methods[] = {
    {"__copy__", record_copy_method, METH_NOARGS, "T.__copy__() -- copy of T"},
    {"__len__", record_len_method, METH_NOARGS, "T.__len__() -- len of T"},
    {"__repr__", record_repr, METH_NOARGS, "T.__repr__() -- representation of T"},
    {"__sizeof__", record_sizeof, METH_NOARGS, "T.__sizeof__() -- size of T"},
    {"__reduce__", record_reduce, METH_NOARGS, "T.__reduce__()"},
    {"__reduce_ex__", record_reduce_ex, METH_O, "T.__reduce_ex__(protocol)"},
    {"__getstate__", record_getstate, METH_NOARGS, "T.__getstate__()"},
    {"__setstate__", record_setstate, METH_O, "T.__setstate__()"},
    {"__replace__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(record_replace)),
     METH_VARARGS | METH_KEYWORDS,
     "T.__replace__(**changes) -- copy of T with the fields changed, as clone"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace fennic::slotbase
