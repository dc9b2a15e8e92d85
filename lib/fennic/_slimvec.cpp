// fennic._slimvec: slimvec, a list of object references without cyclic
// garbage collection.
//
// A slimvec is laid out exactly like a list object (ob_size, ob_item,
// allocated) but carries no collector header and is never tracked: it lives
// by reference counting alone, costs 16 bytes less than a list and adds no
// work to collections.  The price is that a reference cycle through a slimvec
// is never collected.  It is a drop-in list otherwise: every list method with
// list's signature and errors, list's slice rules (a plain slice may be
// replaced by any number of items, a slice with a step by exactly as many as
// it selects), in-place += and *=, reversed(), and the sequence flag and ABC
// that let `match` and isinstance(v, MutableSequence) see it.
//
// Storage: every operation that makes a new slimvec sizes it exactly
// (capacity == length).  A new slimvec of at most kInlineMax elements keeps
// them inline, right behind its fixed part in the object's own block (one
// allocation, as a tuple has); a longer one, and every subclass instance, has
// a separate element array from PyMem_Malloc; an empty one has no array at
// all.  append, extend, insert, slice assignment and *= grow the capacity by
// the rule in slimvec_resize, which moves inline elements to a separate
// array: the inline slots then stay unused until the slimvec dies, at most
// kInlineMax references' worth of memory, about what a list's spare capacity
// costs.  ob_item pointing at the inline slots is what marks them in use: no
// separate array can start there (see inline_items).  Deletions keep
// the capacity; clear(), `*= 0` and __init__ put a new array of the new
// length in place before they release the old elements, so that a finalizer
// run by that release finds a consistent slimvec.  __sizeof__ counts the
// fixed part and one reference per element, wherever the elements live.
//
// Sorting borrows list.sort itself: the element array is handed to a private
// list (the layouts match, and both allocate arrays with PyMem_*), sorted
// there and taken back; meanwhile the slimvec is empty, as a list is while it
// sorts, and whatever a key or comparison adds to it is dropped with
// ValueError, as list does.
//
// Python subclasses: the interpreter gives every heap subclass collector
// support, and possibly an instance dictionary held in front of the object.
// slimvec_alloc therefore hands any type other than slimvec itself to
// PyType_GenericAlloc, which lays out that pre-header and tracks the object;
// the inherited tp_free then is PyObject_GC_Del (the interpreter plugs it in
// because our tp_free is PyObject_Free), and the subclass's subtype_dealloc
// untracks the object and clears its dictionary before calling our dealloc.
// As for list, a subclass instance is made empty by __new__ and filled by
// __init__, so that a subclass's own __init__ may take other arguments.
//
// What is shared with slimrow (key rules, slices, search, comparison, hash,
// repr, the iterators and the bounded-depth release) lives in lite/.
#include "common/ref.h"
#include "lite/lite.h"

#include <algorithm>

namespace {

using fennic::Ref;
namespace lite = fennic::lite;

extern PyTypeObject SlimVecType;

PyObject *slimvec_alloc(PyTypeObject *type, Py_ssize_t n);
int slimvec_ass_item(PyObject *self, Py_ssize_t i, PyObject *value);

PyListObject *as_vec(PyObject *self) { return reinterpret_cast<PyListObject *>(self); }

struct VecLayout {
    static constexpr Py_ssize_t basicsize = sizeof(PyListObject);
    static constexpr char repr_open[] = "[";
    static constexpr char repr_close[] = "]";
    static const char *name(PyObject *) { return "slimvec"; }
    static Py_ssize_t size(PyObject *self) { return Py_SIZE(self); }
    static PyObject **items(PyObject *self) { return as_vec(self)->ob_item; }
    static PyObject *alloc(PyTypeObject *type, Py_ssize_t n) { return slimvec_alloc(type, n); }
    static bool accepts(PyObject *other) { return PyObject_TypeCheck(other, &SlimVecType); }
    // `v + [1, 2]` works as `lst + [1, 2]` does; a list has our layout.
    static bool accepts_concat(PyObject *other) { return PyList_Check(other) || accepts(other); }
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

// The iterator of reversed(v).
PyTypeObject SlimVecRevIterType =
    lite::make_iter_type<VecLayout, true>("fennic.slimvec.slimvec_reverseiterator");

// ---------------------------------------------------------------------------
// Allocation, construction, growth, release

// Elements a new slimvec keeps in its own block: beyond this a second
// allocation costs little next to copying the elements, and the inline slots
// a slimvec leaves behind when it grows stay small.
constexpr Py_ssize_t kInlineMax = 16;

// Where an exact slimvec keeps inline elements: right behind its fixed part.
// No array from PyMem_Malloc ever starts at that address, even in a slimvec
// without inline slots, whose block ends there: the allocators align every
// block to two pointers (pymalloc, the system malloc, the sanitizers'), and
// the fixed part is an odd number of pointers long, so the address is never
// so aligned.
static_assert(sizeof(PyListObject) % (2 * sizeof(void *)) != 0,
              "inline elements must start off the allocators' alignment");
PyObject **inline_items(PyObject *self)
{
    return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + sizeof(PyListObject));
}

// True when self's elements live in a separate array that self must free.
bool owns_array(PyObject *self) { return as_vec(self)->ob_item != inline_items(self); }

// Frees an element array taken from self, unless it is self's inline slots.
void free_array(PyObject *self, PyObject **items)
{
    if (items != inline_items(self))
        PyMem_Free(items);
}

// New instance of `type` with length and capacity n and its n slots not yet
// filled; the caller fills every slot before the object is used.
PyObject *slimvec_alloc(PyTypeObject *type, Py_ssize_t n)
{
    if (static_cast<size_t>(n) > PY_SSIZE_T_MAX / sizeof(PyObject *) - sizeof(PyListObject))
        return PyErr_NoMemory();
    if (type == &SlimVecType && n <= kInlineMax) {
        size_t size = sizeof(PyListObject) + static_cast<size_t>(n) * sizeof(PyObject *);
        PyObject *self = static_cast<PyObject *>(PyObject_Malloc(size));
        if (self == nullptr)
            return PyErr_NoMemory();
        PyObject_Init(self, type);
        PyListObject *v = as_vec(self);
        v->ob_item = n > 0 ? inline_items(self) : nullptr;
        v->allocated = n;
        Py_SET_SIZE(v, n);
        return self;
    }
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

// The items of a constructor argument, readable with PySequence_Fast_ITEMS:
// an exact tuple or list as it is, a slimvec copied into a tuple, anything
// else collected into a tuple by iterating it (a list or tuple subclass too,
// so that its own __iter__ is honoured, as list() does).
Ref collect(PyObject *arg)
{
    if (PyTuple_CheckExact(arg) || PyList_CheckExact(arg))
        return Ref::borrow(arg);
    if (VecLayout::accepts(arg))
        return Ref::steal(lite::elements_tuple<VecLayout>(arg));
    return Ref::steal(PySequence_Tuple(arg));
}

int refuse_arguments(PyTypeObject *type)
{
    PyErr_Format(PyExc_TypeError, "%s.__new__ accept only one argument", type->tp_name);
    return -1;
}

int refuse_keywords()
{
    PyErr_Format(PyExc_TypeError, lite::msg::no_keywords, "slimvec");
    return -1;
}

// Construction from no argument (an empty slimvec) or one iterable.
PyObject *slimvec_construct(PyTypeObject *type, Py_ssize_t nargs, PyObject *arg)
{
    if (nargs > 1) {
        refuse_arguments(type);
        return nullptr;
    }
    if (nargs == 0)
        return slimvec_alloc(type, 0);
    Ref seq = collect(arg);
    if (!seq)
        return nullptr;
    return slimvec_from_items(type, PySequence_Fast_ITEMS(seq.get()),
                              PySequence_Fast_GET_SIZE(seq.get()));
}

// tp_new.  slimvec.__new__(slimvec, iterable) builds the slimvec; a subclass
// instance starts empty and is filled by __init__, as list's subclasses are,
// so that a subclass's own __init__ may take other arguments.
PyObject *slimvec_new(PyTypeObject *type, PyObject *args, PyObject *kwargs)
{
    if (type != &SlimVecType)
        return slimvec_alloc(type, 0);
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
        refuse_keywords();
        return nullptr;
    }
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    return slimvec_construct(type, nargs, nargs > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr);
}

// Puts new references to src[0..n) in place of self's elements, in a fresh
// array of exactly n slots; the old elements are released once self holds
// the new ones.
int slimvec_replace_all(PyObject *self, PyObject *const *src, Py_ssize_t n)
{
    PyObject **items = nullptr;
    if (n > 0) {
        items = PyMem_New(PyObject *, n);
        if (items == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        lite::copy_refs(items, src, n);
    }
    PyListObject *v = as_vec(self);
    PyObject **old = v->ob_item;
    Py_ssize_t old_size = Py_SIZE(v);
    v->ob_item = items;
    v->allocated = n;
    Py_SET_SIZE(v, n);
    lite::release_items(old, old_size);
    free_array(self, old);
    return 0;
}

// tp_init: list's __init__(iterable=(), /).  It replaces the contents, so
// `v.__init__([4, 5])` leaves 4 and 5; the argument is collected before
// anything changes.  Keywords are refused unless a subclass defines its own
// __new__ (which may want them), as for list.
int slimvec_init(PyObject *self, PyObject *args, PyObject *kwargs)
{
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0 &&
        (Py_IS_TYPE(self, &SlimVecType) || Py_TYPE(self)->tp_new == slimvec_new))
        return refuse_keywords();
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > 1)
        return refuse_arguments(Py_TYPE(self));
    if (nargs == 0)
        return slimvec_replace_all(self, nullptr, 0);
    Ref seq = collect(PyTuple_GET_ITEM(args, 0));
    if (!seq)
        return -1;
    return slimvec_replace_all(self, PySequence_Fast_ITEMS(seq.get()),
                               PySequence_Fast_GET_SIZE(seq.get()));
}

// Calls of the type slimvec itself: the same construction without building an
// argument tuple and without the tp_init call.  Subclasses do not inherit this
// and go through tp_new and tp_init.
PyObject *slimvec_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
        refuse_keywords();
        return nullptr;
    }
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    return slimvec_construct(reinterpret_cast<PyTypeObject *>(type), nargs,
                             nargs > 0 ? args[0] : nullptr);
}

// slimvec_fromargs(*args): fast-call, so the call builds no argument tuple.
PyObject *slimvec_fromargs(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    return slimvec_from_items(&SlimVecType, args, nargs);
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
    PyObject **items;
    if (owns_array(self)) {
        items = PyMem_Resize(v->ob_item, PyObject *, capacity);
    }
    else {
        // The first growth of inline elements: they move to a separate array.
        items = PyMem_New(PyObject *, capacity);
        if (items != nullptr)
            std::memcpy(items, v->ob_item, static_cast<size_t>(Py_SIZE(v)) * sizeof(PyObject *));
    }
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
    // A non-iterable argument gets list.extend's error, "'int' object is not
    // iterable".
    Ref seq = lite::fast_items<VecLayout>(iterable, nullptr);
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
    lite::release_dying(v->ob_item, Py_SIZE(v));
    free_array(self, v->ob_item);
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

// v[lo:hi] = src[0..m), where m may differ from hi - lo (src null and m 0
// delete the slice).  lo and hi are clamped to the current length first.
// The replaced elements are released only after self is consistent again.
int slimvec_splice(PyObject *self, Py_ssize_t lo, Py_ssize_t hi, PyObject *const *src, Py_ssize_t m)
{
    PyListObject *v = as_vec(self);
    Py_ssize_t n = Py_SIZE(v);
    lo = lo < 0 ? 0 : lo > n ? n : lo;
    hi = hi < lo ? lo : hi > n ? n : hi;
    Py_ssize_t removed = hi - lo;
    if (m > PY_SSIZE_T_MAX - (n - removed)) {
        PyErr_NoMemory();
        return -1;
    }
    Py_ssize_t new_size = n - removed + m;
    if (new_size > v->allocated && slimvec_resize(self, new_size) < 0)
        return -1;
    lite::Recycle old(removed);
    if (!old)
        return -1;
    PyObject **items = v->ob_item;  // null while the slimvec has no array
    if (removed > 0)
        std::memcpy(old.get(), items + lo, static_cast<size_t>(removed) * sizeof(PyObject *));
    if (m != removed)
        std::memmove(items + lo + m, items + hi, static_cast<size_t>(n - hi) * sizeof(PyObject *));
    lite::copy_refs(items + lo, src, m);
    Py_SET_SIZE(v, new_size);
    return 0;
}

// del v[start:stop:step] for an adjusted slice with a step other than 1: the
// kept elements move down over the removed ones in one pass.
int slimvec_delete_selected(PyObject *self, lite::Slice s)
{
    if (s.length == 0)
        return 0;
    if (s.step < 0) {
        // The same positions, walked upwards from the lowest.
        s.start += s.step * (s.length - 1);
        s.step = -s.step;
    }
    lite::Recycle old(s.length);
    if (!old)
        return -1;
    Py_ssize_t n = Py_SIZE(self);
    PyObject **items = as_vec(self)->ob_item;
    PyObject **out = old.get();
    lite::for_each_position(s, [&](Py_ssize_t k, Py_ssize_t i) {
        out[k] = items[i];
        // The elements up to the next removed one (or the end) move down by
        // the k + 1 removed so far.
        Py_ssize_t next = k + 1 < s.length ? i + s.step : n;
        std::memmove(items + i - k, items + i + 1, static_cast<size_t>(next - i - 1) * sizeof(PyObject *));
    });
    Py_SET_SIZE(self, n - s.length);
    return 0;
}

// Slice assignment and deletion with list's rules: a plain slice may be
// replaced by any number of items; a slice with a step by exactly as many
// items as it selects.
int slimvec_ass_slice(PyObject *self, lite::Slice s, PyObject *value)
{
    if (value == nullptr) {
        lite::adjust(s, Py_SIZE(self));
        if (s.step == 1)
            return slimvec_splice(self, s.start, s.stop, nullptr, 0);
        return slimvec_delete_selected(self, s);
    }
    Ref seq = lite::fast_items<VecLayout>(value, lite::msg::assign_not_iterable);
    if (!seq)
        return -1;
    // Collecting the value may have run Python code that resized self: only
    // now is the length the slice applies to known.
    lite::adjust(s, Py_SIZE(self));
    PyObject **src = PySequence_Fast_ITEMS(seq.get());
    Py_ssize_t m = PySequence_Fast_GET_SIZE(seq.get());
    if (s.step == 1)
        return slimvec_splice(self, s.start, s.stop, src, m);
    if (m != s.length) {
        PyErr_Format(PyExc_ValueError, lite::msg::extended_size_mismatch, m, s.length);
        return -1;
    }
    return lite::replace_selected<VecLayout>(self, s, src);
}

// mp_ass_subscript.
int slimvec_ass_subscript(PyObject *self, PyObject *key, PyObject *value)
{
    Py_ssize_t index;
    lite::Slice s;
    switch (lite::read_key(key, index, s)) {
    case lite::KeyKind::index:
        return slimvec_ass_item(self, index, value);
    case lite::KeyKind::slice:
        return slimvec_ass_slice(self, s, value);
    case lite::KeyKind::other:
        return lite::refuse_assign_key(key);
    case lite::KeyKind::error:
        break;
    }
    return -1;
}

PyObject *slimvec_remove(PyObject *self, PyObject *value)
{
    for (Py_ssize_t i = 0; i < Py_SIZE(self); ++i) {
        int equal = lite::element_equals<VecLayout>(self, i, value);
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

// v += iterable: extends v in place, as list's += does.
PyObject *slimvec_inplace_concat(PyObject *self, PyObject *other)
{
    Ref done = Ref::steal(slimvec_extend(self, other));
    return done ? Py_NewRef(self) : nullptr;
}

// v *= n: repeats v's elements in place (n <= 0 empties it).
PyObject *slimvec_inplace_repeat(PyObject *self, Py_ssize_t n)
{
    Py_ssize_t size = Py_SIZE(self);
    if (n <= 0 || size == 0)
        return size == 0 || slimvec_replace_all(self, nullptr, 0) == 0 ? Py_NewRef(self) : nullptr;
    if (n > PY_SSIZE_T_MAX / size)
        return PyErr_NoMemory();
    Py_ssize_t total = size * n;
    if (total > as_vec(self)->allocated && slimvec_resize(self, total) < 0)
        return nullptr;
    PyObject **items = as_vec(self)->ob_item;
    for (Py_ssize_t k = 1; k < n; ++k)
        lite::copy_refs(items + k * size, items, size);
    Py_SET_SIZE(self, total);
    return Py_NewRef(self);
}

PyObject *slimvec_iter(PyObject *self) { return lite::iter_new(&PySlimVecIter_Type, self); }

PyObject *slimvec_reversed(PyObject *self, PyObject *)
{
    return lite::reverse_iter_new(&SlimVecRevIterType, self, Py_SIZE(self));
}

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

// True for an element that holds no reference to any other object: an exact
// int, float, str or bytes, True, False or None.
bool holds_nothing(PyObject *op)
{
    PyTypeObject *type = Py_TYPE(op);
    return type == &PyLong_Type || type == &PyUnicode_Type || op == Py_None || type == &PyFloat_Type ||
           type == &PyBytes_Type || type == &PyBool_Type;
}

// __reduce_ex__(protocol), what pickle and copy.deepcopy call.  A slimvec
// whose elements may hold other objects travels as an empty slimvec followed
// by its elements, which the loader adds with extend (deepcopy with append)
// once the new slimvec is in its memo, as a list's elements travel: a slimvec
// that holds itself, directly or through other containers, then comes back
// holding its copy instead of recursing without end.  The elements are taken
// as they are now, so code that a pickler runs while saving them cannot
// change what is saved.  A slimvec of plain values (numbers, strings, None),
// which cannot lead back to it, keeps the form of __reduce__, quicker to
// write.  A subclass instance travels in the form its __reduce__ gives (its
// own, if the subclass defines one), as object.__reduce_ex__ would have it.
PyObject *slimvec_reduce_ex(PyObject *self, PyObject *protocol)
{
    if (PyLong_AsLong(protocol) == -1 && PyErr_Occurred())
        return nullptr;
    if (!Py_IS_TYPE(self, &SlimVecType))
        return PyObject_CallMethod(self, "__reduce__", nullptr);
    Py_ssize_t n = Py_SIZE(self);
    Ref elements = Ref::steal(PyTuple_New(n));
    if (!elements)
        return nullptr;
    // One pass copies the elements and tells which form applies.
    PyObject **items = as_vec(self)->ob_item;
    PyObject **copy = reinterpret_cast<PyTupleObject *>(elements.get())->ob_item;
    bool plain = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        plain = plain && holds_nothing(items[i]);
        copy[i] = Py_NewRef(items[i]);
    }
    if (plain)
        return Py_BuildValue("O(N)", &SlimVecType, elements.release());
    Ref it = Ref::steal(PyObject_GetIter(elements.get()));
    if (!it)
        return nullptr;
    return Py_BuildValue("O()OO", &SlimVecType, Py_None, it.get());
}

// pop(index=-1, /): removes and returns the element at index.
PyObject *slimvec_pop(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    Py_ssize_t i = -1;
    if (nargs != 0 && (!lite::check_nargs("pop", nargs, 0, 1) || !lite::index_arg(args[0], i)))
        return nullptr;
    Py_ssize_t n = Py_SIZE(self);
    if (n == 0) {
        PyErr_Format(PyExc_IndexError, lite::msg::pop_empty, "slimvec");
        return nullptr;
    }
    if (i < 0)
        i += n;
    if (static_cast<size_t>(i) >= static_cast<size_t>(n)) {
        PyErr_SetString(PyExc_IndexError, lite::msg::pop_index_out_of_range);
        return nullptr;
    }
    PyObject **items = as_vec(self)->ob_item;
    PyObject *result = items[i];  // our reference passes to the caller
    std::memmove(items + i, items + i + 1, static_cast<size_t>(n - i - 1) * sizeof(PyObject *));
    Py_SET_SIZE(self, n - 1);
    return result;
}

// insert(index, object, /): index is clamped to 0..len, as for list.
PyObject *slimvec_insert(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    Py_ssize_t i;
    if (!lite::check_nargs("insert", nargs, 2, 2) || !lite::index_arg(args[0], i))
        return nullptr;
    PyListObject *v = as_vec(self);
    Py_ssize_t n = Py_SIZE(v);
    if (n == v->allocated && slimvec_resize(self, n + 1) < 0)
        return nullptr;
    if (i < 0) {
        i += n;
        if (i < 0)
            i = 0;
    }
    else if (i > n) {
        i = n;
    }
    PyObject **items = v->ob_item;
    std::memmove(items + i + 1, items + i, static_cast<size_t>(n - i) * sizeof(PyObject *));
    items[i] = Py_NewRef(args[1]);
    Py_SET_SIZE(v, n + 1);
    Py_RETURN_NONE;
}

PyObject *slimvec_clear(PyObject *self, PyObject *)
{
    if (slimvec_replace_all(self, nullptr, 0) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *slimvec_reverse(PyObject *self, PyObject *)
{
    PyObject **items = as_vec(self)->ob_item;
    std::reverse(items, items + Py_SIZE(self));
    Py_RETURN_NONE;
}

// sort(*, key=None, reverse=False): list's own sort, so that it is stable and
// takes the same arguments with the same errors.  The elements are handed to
// a private list for the sort and taken back afterwards; meanwhile self is
// empty, as a list is while it sorts.  If a key or a comparison changed self,
// what it added is dropped, the sorted elements are kept and ValueError is
// raised, as for list.
PyObject *slimvec_sort(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames)
{
    static PyObject *sort_name = PyUnicode_InternFromString("sort");
    if (sort_name == nullptr)
        return nullptr;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs > 0)
        return PyErr_Format(PyExc_TypeError, "sort() takes no positional arguments");
    if (nkw > 2)
        return PyErr_Format(PyExc_TypeError, "sort() takes at most 2 keyword arguments (%zd given)", nkw);
    Ref list = Ref::steal(PyList_New(0));
    if (!list)
        return nullptr;
    PyObject_GC_UnTrack(list.get());  // nobody can find it through the collector
    PyListObject *v = as_vec(self);
    PyListObject *l = as_vec(list.get());
    l->ob_item = v->ob_item;
    l->allocated = v->allocated;
    Py_SET_SIZE(l, Py_SIZE(v));
    v->ob_item = nullptr;
    v->allocated = 0;
    Py_SET_SIZE(v, 0);

    PyObject *call[3] = {list.get()};
    std::copy(args, args + nkw, call + 1);
    Ref result = Ref::steal(PyObject_VectorcallMethod(sort_name, call, 1, kwnames));

    PyObject **added = v->ob_item;
    Py_ssize_t added_size = Py_SIZE(v);
    bool modified = added != nullptr || added_size != 0;
    v->ob_item = l->ob_item;
    v->allocated = l->allocated;
    Py_SET_SIZE(v, Py_SIZE(l));
    l->ob_item = nullptr;
    l->allocated = 0;
    Py_SET_SIZE(l, 0);
    lite::release_items(added, added_size);
    free_array(self, added);
    if (!result)
        return nullptr;
    if (modified) {
        PyErr_Format(PyExc_ValueError, lite::msg::modified_during_sort, "slimvec");
        return nullptr;
    }
    return result.release();
}

PyMethodDef slimvec_methods[] = {
    {"append", slimvec_append, METH_O, "T.append(ob)"},
    {"extend", slimvec_extend, METH_O, "T.extend(seq)"},
    {"remove", slimvec_remove, METH_O, "T.remove(ob)"},
    {"__copy__", slimvec_copy, METH_NOARGS, "D.copy() -> a shallow copy of D."},
    {"__bool__", lite::truth<VecLayout>, METH_NOARGS, "t.__nonzero__ -> bool"},
    {"__sizeof__", lite::size_of<VecLayout>, METH_NOARGS, "T.__sizeof__() -- size of T in memory, in bytes"},
    {"__reduce__", slimvec_reduce, METH_NOARGS, "D.__reduce__()"},
    {"__reduce_ex__", slimvec_reduce_ex, METH_O, "Helper for pickle."},
    {"insert", lite::method_cast(slimvec_insert), METH_FASTCALL, "Insert object before index."},
    {"pop", lite::method_cast(slimvec_pop), METH_FASTCALL,
     "Remove and return item at index (default last).\n\n"
     "Raises IndexError if the slimvec is empty or index is out of range."},
    {"clear", slimvec_clear, METH_NOARGS, "Remove all items."},
    {"copy", slimvec_copy, METH_NOARGS, "Return a shallow copy."},
    {"reverse", slimvec_reverse, METH_NOARGS, "Reverse *IN PLACE*."},
    {"index", lite::method_cast(lite::index<VecLayout>), METH_FASTCALL,
     "Return first index of value.\n\nRaises ValueError if the value is not present."},
    {"count", lite::count<VecLayout>, METH_O, "Return number of occurrences of value."},
    {"sort", lite::method_cast(slimvec_sort), METH_FASTCALL | METH_KEYWORDS,
     "Sort the slimvec in ascending order and return None; stable, as list.sort.\n\n"
     "key, if given, is a function of one argument that extracts the comparison key; "
     "reverse=True sorts in descending order."},
    {"__reversed__", slimvec_reversed, METH_NOARGS, "Return a reverse iterator over the slimvec."},
    lite::class_getitem_method,
    {nullptr, nullptr, 0, nullptr},
};

PySequenceMethods slimvec_as_sequence = {
    .sq_length = lite::length<VecLayout>,
    .sq_concat = lite::concat<VecLayout>,
    .sq_repeat = lite::repeat<VecLayout>,
    .sq_item = lite::item<VecLayout>,
    .sq_ass_item = slimvec_ass_item,
    .sq_contains = lite::contains<VecLayout>,
    .sq_inplace_concat = slimvec_inplace_concat,
    .sq_inplace_repeat = slimvec_inplace_repeat,
};

PyMappingMethods slimvec_as_mapping = {
    .mp_length = lite::length<VecLayout>,
    .mp_subscript = lite::subscript<VecLayout>,
    .mp_ass_subscript = slimvec_ass_subscript,
};

PyTypeObject SlimVecType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic._slimvec.slimvec",
    .tp_basicsize = VecLayout::basicsize,
    .tp_itemsize = 0,
    .tp_dealloc = slimvec_dealloc,
    .tp_repr = lite::repr<VecLayout>,
    .tp_as_sequence = &slimvec_as_sequence,
    .tp_as_mapping = &slimvec_as_mapping,
    .tp_hash = lite::hash<VecLayout>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_SEQUENCE,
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
    {"slimvec_fromargs", lite::method_cast(slimvec_fromargs), METH_FASTCALL, "Create new slimvec from args"},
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
    if (PyType_Ready(&SlimVecRevIterType) < 0)
        Py_FatalError("Can't initialize slimvec reverse iter type");
    lite::add_type(module, "slimvec", &SlimVecType);
    lite::add_type(module, "slimveciter", &PySlimVecIter_Type);
    return module;
}
