// Sequence slots shared by the lite containers: element read, subscript and
// subscript assignment, concatenation, repetition, comparison and the content
// hash.
//
// How a container plugs in: with a layout struct L (layout.h), its slot table
// names these instantiations directly, e.g.
//     .sq_item = lite::item<L>, .mp_subscript = lite::subscript<L>,
//     .sq_concat = lite::concat<L>, .tp_richcompare = lite::richcompare<L>.
// Every scan re-reads the length and the element array after each call into
// Python code and holds its own reference to the element it hands to Python,
// so a comparison or hash that changes the container can shorten a scan but
// never make it read past the current length or a released element.
#pragma once

#include "lite/slices.h"

namespace fennic::lite {

// sq_item: the element at a position (negative counts from the end).
template <class L>
PyObject *item(PyObject *self, Py_ssize_t i)
{
    if (!normalize_index(i, L::size(self))) {
        PyErr_SetString(PyExc_IndexError, msg::index_out_of_range);
        return nullptr;
    }
    return Py_NewRef(L::items(self)[i]);
}

// Element write for containers with assignment: checks the position, stores
// the new reference, then releases the old one.
template <class L>
int store_item(PyObject *self, Py_ssize_t i, PyObject *value)
{
    if (!check_assign_index(i, L::size(self)))
        return -1;
    PyObject **slot = L::items(self) + i;
    PyObject *old = *slot;
    *slot = Py_NewRef(value);
    Py_XDECREF(old);
    return 0;
}

// sq_length and mp_length.
template <class L>
Py_ssize_t length(PyObject *self)
{
    return L::size(self);
}

// The truth method (__bool__ / __nonzero__): True when not empty.
template <class L>
PyObject *truth(PyObject *self, PyObject *)
{
    return PyBool_FromLong(L::size(self) > 0);
}

// __sizeof__: the base type's fixed part plus one reference per element
// (spare capacity is not counted).
template <class L>
PyObject *size_of(PyObject *self, PyObject *)
{
    return PyLong_FromSsize_t(L::basicsize +
                              L::size(self) * static_cast<Py_ssize_t>(sizeof(PyObject *)));
}

// mp_subscript: an index key reads one element, a slice key copies.  The
// usual small int is served before any slice state is set up.
template <class L>
PyObject *subscript(PyObject *self, PyObject *key)
{
    Py_ssize_t index;
    if (compact_int(key, index))
        return item<L>(self, index);
    Slice s;
    switch (read_key(key, index, s)) {
    case KeyKind::index:
        return item<L>(self, index);
    case KeyKind::slice:
        adjust(s, L::size(self));
        return slice_copy<L>(self, s);
    case KeyKind::other:
        return refuse_subscript(key);
    case KeyKind::error:
        break;
    }
    return nullptr;
}

// mp_ass_subscript: an index key goes to the container's own sq_ass_item
// (which decides about deletion), a slice key to slice assignment.
template <class L>
int ass_subscript(PyObject *self, PyObject *key, PyObject *value)
{
    Py_ssize_t index;
    Slice s;
    switch (read_key(key, index, s)) {
    case KeyKind::index:
        return L::ass_item(self, index, value);
    case KeyKind::slice:
        return slice_assign<L>(self, s, value);
    case KeyKind::other:
        return refuse_assign_key(key);
    case KeyKind::error:
        break;
    }
    return -1;
}

// True when `other` may be the right operand of concatenation: a layout may
// accept more there (slimvec takes a list) through `accepts_concat`.
template <class L>
bool concat_operand(PyObject *other)
{
    if constexpr (requires { L::accepts_concat(other); })
        return L::accepts_concat(other);
    else
        return L::accepts(other);
}

// sq_concat: a new instance of a's type holding a's elements, then b's.
template <class L>
PyObject *concat(PyObject *a, PyObject *b)
{
    if (!concat_operand<L>(b)) {
        PyErr_Format(PyExc_TypeError, msg::bad_concat, Py_TYPE(b)->tp_name);
        return nullptr;
    }
    Py_ssize_t na = L::size(a), nb = L::size(b);
    if (na > PY_SSIZE_T_MAX - nb)
        return PyErr_NoMemory();
    PyObject *result = L::alloc(Py_TYPE(a), na + nb);
    if (result == nullptr)
        return nullptr;
    PyObject **dst = L::items(result);
    copy_refs(dst, L::items(a), na);
    copy_refs(dst + na, L::items(b), nb);
    return result;
}

// sq_repeat: a new instance of a's type holding a's elements n times over
// (a negative n counts as 0; n == 1 still makes a new object).
template <class L>
PyObject *repeat(PyObject *a, Py_ssize_t n)
{
    Py_ssize_t size = L::size(a);
    if (n < 0 || size == 0)
        n = 0;
    if (n > 0 && n > PY_SSIZE_T_MAX / size)
        return PyErr_NoMemory();
    PyObject *result = L::alloc(Py_TYPE(a), n * size);
    if (result == nullptr)
        return nullptr;
    PyObject **dst = L::items(result);
    PyObject **src = L::items(a);
    for (Py_ssize_t k = 0; k < n; ++k, dst += size)
        copy_refs(dst, src, size);
    return result;
}

// True for an element whose hash is computed by C code that runs no Python
// code and cannot fail: exact int, str, bytes, float and None.  Hashing one
// can neither change the container nor release the element, so it needs
// neither a held reference nor the recursion guard.
inline bool plain_hash(PyObject *op)
{
    PyTypeObject *type = Py_TYPE(op);
    return type == &PyLong_Type || type == &PyUnicode_Type || op == Py_None ||
           type == &PyFloat_Type || type == &PyBytes_Type;
}

// Compares element i of self with `value` (element on the left, as list
// does): 1 equal, 0 not, -1 error.  A container whose elements can change
// holds the element while its __eq__ runs (a plain incref and decref, cheaper
// than testing whether the comparison could run Python code).
template <class L>
int element_equals(PyObject *self, Py_ssize_t i, PyObject *value)
{
    PyObject *element = L::items(self)[i];
    if (element == value)
        return 1;
    if constexpr (frozen_layout<L>) {
        return PyObject_RichCompareBool(element, value, Py_EQ);
    }
    else {
        Py_INCREF(element);
        int equal = PyObject_RichCompareBool(element, value, Py_EQ);
        Py_DECREF(element);
        return equal;
    }
}

// sq_contains (`x in c`): scans from the front, re-reading the length.
template <class L>
int contains(PyObject *self, PyObject *value)
{
    for (Py_ssize_t i = 0; i < L::size(self); ++i) {
        int equal = element_equals<L>(self, i, value);
        if (equal != 0)
            return equal;
    }
    return 0;
}

// count(x): how many elements equal x.
template <class L>
PyObject *count(PyObject *self, PyObject *value)
{
    Py_ssize_t n = 0;
    for (Py_ssize_t i = 0; i < L::size(self); ++i) {
        int equal = element_equals<L>(self, i, value);
        if (equal < 0)
            return nullptr;
        n += equal;
    }
    return PyLong_FromSsize_t(n);
}

// index(x, start=0, stop=sys.maxsize, /): the first position from start
// below stop whose element equals x; bounds count from the end when negative
// and are clamped, as for list and tuple.
template <class L>
PyObject *index(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (!check_nargs("index", nargs, 1, 3))
        return nullptr;
    Py_ssize_t start = 0, stop = PY_SSIZE_T_MAX;
    if (nargs > 1 && !bound_arg(args[1], start))
        return nullptr;
    if (nargs > 2 && !bound_arg(args[2], stop))
        return nullptr;
    if (start < 0) {
        start += L::size(self);
        if (start < 0)
            start = 0;
    }
    if (stop < 0) {
        stop += L::size(self);
        if (stop < 0)
            stop = 0;
    }
    for (Py_ssize_t i = start; i < stop && i < L::size(self); ++i) {
        int equal = element_equals<L>(self, i, args[0]);
        if (equal > 0)
            return PyLong_FromSsize_t(i);
        if (equal < 0)
            return nullptr;
    }
    const char *name = L::name(self);
    PyErr_Format(PyExc_ValueError, msg::index_not_found, name, name);
    return nullptr;
}

// tp_repr: "name(" + open + the element reprs joined by ", " + close + ")",
// e.g. "slimvec([1, 'a'])" or "slimrow(1, 'a')".  A container met again
// while it is being represented shows as "name(" + open + "..." + close +
// ")".  Each element is held while its repr runs: the repr may replace or
// remove it, and a container that shrinks ends the scan early.
template <class L>
PyObject *repr(PyObject *self)
{
    const char *name = L::name(self);
    if (L::size(self) == 0)
        return PyUnicode_FromFormat("%s(%s%s)", name, L::repr_open, L::repr_close);
    int entered = Py_ReprEnter(self);
    if (entered != 0)
        return entered > 0 ? PyUnicode_FromFormat("%s(%s...%s)", name, L::repr_open, L::repr_close)
                           : nullptr;
    Ref parts = Ref::steal(PyList_New(0));
    bool ok = static_cast<bool>(parts);
    for (Py_ssize_t i = 0; ok && i < L::size(self); ++i) {
        Ref element = Ref::borrow(L::items(self)[i]);
        Ref text = Ref::steal(PyObject_Repr(element.get()));
        ok = text && PyList_Append(parts.get(), text.get()) == 0;
    }
    Py_ReprLeave(self);
    if (!ok)
        return nullptr;
    Ref sep = Ref::steal(PyUnicode_FromString(", "));
    if (!sep)
        return nullptr;
    Ref body = Ref::steal(PyUnicode_Join(sep.get(), parts.get()));
    if (!body)
        return nullptr;
    return PyUnicode_FromFormat("%s(%s%U%s)", name, L::repr_open, body.get(), L::repr_close);
}

// The __class_getitem__ entry of a method table: `slimvec[int]` gives a
// generic alias, as `list[int]` does.
inline constexpr PyMethodDef class_getitem_method = {
    "__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, msg::class_getitem_doc};

// tp_richcompare: lexicographic, element by element, against another
// container of the same layout; anything else is NotImplemented.
template <class L>
PyObject *richcompare(PyObject *v, PyObject *w, int op)
{
    if (!L::accepts(v) || !L::accepts(w))
        Py_RETURN_NOTIMPLEMENTED;
    if (L::size(v) != L::size(w) && (op == Py_EQ || op == Py_NE))
        return PyBool_FromLong(op == Py_NE);

    Py_ssize_t i = 0;
    for (; i < L::size(v) && i < L::size(w); ++i) {
        PyObject *a = L::items(v)[i];
        PyObject *b = L::items(w)[i];
        if (a == b)
            continue;
        Ref hold_a = Ref::borrow(a), hold_b = Ref::borrow(b);
        int equal = PyObject_RichCompareBool(a, b, Py_EQ);
        if (equal < 0)
            return nullptr;
        if (equal == 0)
            break;
    }
    Py_ssize_t vs = L::size(v), ws = L::size(w);
    if (i >= vs || i >= ws)
        Py_RETURN_RICHCOMPARE(vs, ws, op);
    if (op == Py_EQ)
        Py_RETURN_FALSE;
    if (op == Py_NE)
        Py_RETURN_TRUE;
    Ref a = Ref::borrow(L::items(v)[i]), b = Ref::borrow(L::items(w)[i]);
    return PyObject_RichCompare(a.get(), b.get(), op);
}

// PyObject_Hash with its common case inlined: calls the element type's
// tp_hash directly (no call through the interpreter's export table per
// element) and leaves the rare rest (a type not yet readied, or one without
// a hash slot) to the interpreter.
inline Py_hash_t hash_of(PyObject *op)
{
    hashfunc h = Py_TYPE(op)->tp_hash;
    return h != nullptr ? h(op) : PyObject_Hash(op);
}

// tp_hash: the content hash of the lite containers.  It starts like the
// classic tuple hash (x = 0x345678, multiplier 1000003) but grows the
// multiplier by 82520 + 2 * (elements still to come), on wrapping unsigned
// arithmetic: an empty container hashes to 3527539.  Elements with a plain
// hash are hashed in place; any other element may run Python code, so it is
// held while it hashes (unless the container is frozen) and the recursion
// guard is entered once, at the first such element: nested containers hash
// recursively, bounded like any other Python recursion.
template <class L>
Py_hash_t hash(PyObject *self)
{
    Py_uhash_t x = 0x345678UL;
    Py_uhash_t mult = 1000003UL;
    Py_ssize_t n = L::size(self);
    bool guarded = false;
    // A plain hash runs no Python code, so the element array and the length
    // stay as they are; any other hash may shrink the container: the scan then
    // stops at its new end.
    PyObject **items = L::items(self);
    Py_ssize_t end = n;
    for (Py_ssize_t k = 0; k < end; ++k) {
        PyObject *element = items[k];
        Py_hash_t y;
        Py_ssize_t value;
        if (compact_int(element, value)) {
            // The interpreter's int hash, without the call: a compact int
            // lies well inside the hash modulus, so it is its own hash, but
            // for -1, which means an error in a hash slot.
            y = value == -1 ? -2 : value;
        }
        else if (plain_hash(element)) {
            y = Py_TYPE(element)->tp_hash(element);
        }
        else {
            if (!guarded) {
                if (Py_EnterRecursiveCall(" while hashing a container"))
                    return -1;
                guarded = true;
            }
            if constexpr (frozen_layout<L>) {
                y = hash_of(element);
            }
            else {
                Ref hold = Ref::borrow(element);
                y = hash_of(element);
                items = L::items(self);
                if (L::size(self) < end)
                    end = L::size(self);
            }
            if (y == -1) {
                Py_LeaveRecursiveCall();
                return -1;
            }
        }
        x = (x ^ static_cast<Py_uhash_t>(y)) * mult;
        mult += static_cast<Py_uhash_t>(82520UL + 2 * (n - 1 - k));
    }
    if (guarded)
        Py_LeaveRecursiveCall();
    x += 97531UL;
    if (x == static_cast<Py_uhash_t>(-1))
        x = static_cast<Py_uhash_t>(-2);
    return static_cast<Py_hash_t>(x);
}

}  // namespace fennic::lite
