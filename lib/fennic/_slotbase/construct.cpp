// Construction of records: allocation, the constructors, defaults, Factory.
//
// How it works.  Every constructor allocates through the class's own tp_alloc,
// which hands out a record whose slots (fields, dict, weakref) are all empty;
// a class with cyclic GC gets it tracked at once, which is safe because
// traversal skips empty slots.  Then the fields are filled in three layers:
// positional arguments, defaults for the fields after them (from the class's
// own `__default_vals__`, a `Factory` entry being called per record), then
// keyword arguments by field name.  The `slotbase` style leaves the
// positional values and the keywords to tp_init; the `datastruct` style does
// everything in tp_new or, fastest, in the class's vectorcall, which reads the
// caller's argument array directly.
//
// Required fields.  The package marks a field without a default by the
// `required_marker` entry in `__default_vals__`.  The vectorcall leaves such a
// field's slot empty until a keyword fills it and refuses the call if one is
// still empty at the end; the tp_new functions put None there (so that
// `P.__new__(P)` alone still gives a record) and tp_init checks the keywords
// against the marked fields instead.  A class without marked fields pays a
// pointer comparison per default and nothing else.  A field given by position
// and again by keyword is refused on every path.
//
// `__post_init__`: a class that has one gets the `_post` variants of tp_init
// and the vectorcall (`_datatype_post_init`), which call it on the finished
// record; every other class keeps the plain functions.
//
// A constructor that fails drops its partly built record: release accepts
// empty slots, so whatever was filled is released with it.
#include "_slotbase/slotbase.h"

#include "_slotbase/blocks.h"

#include <algorithm>
#include <cstdint>
#include <utility>


namespace fennic::slotbase {

PyObject *required_marker = nullptr;
PyObject *str_post_init = nullptr;

namespace {

constexpr const char kMsgTooManyArgsVectorcall[] =
    "the number of the arguments greater than the number of fields";
constexpr const char kMsgKwargNoDict[] = "Invalid kwarg: %S not in __fields__ and has not __dict__";

// An entry of the class's own namespace (bases are not searched): borrowed,
// or null with no error set when the class has no such entry.
PyObject *own_class_entry(PyTypeObject *tp, PyObject *name) {
    PyObject *value = PyDict_GetItemWithError(tp->tp_dict, name);
    if (!value && PyErr_Occurred())
        PyErr_Clear();  // a failed lookup counts as a missing entry
    return value;
}

// The class's own `__fields__` and `__default_vals__`, which every call with
// keywords or defaults reads.  Two probes of the class dictionary per call
// were a third of a keyword call, so the two entries are cached per class,
// keyed by the class's version tag, the way the interpreter caches class
// attributes: a class gets a new tag whenever its namespace (or a base's)
// changes, which PyType_Modified signals (type.__setattr__ calls it, and so
// does every write of fennic's own to a class namespace), and an
// interpreter never hands out a tag twice (the package loads into one
// interpreter per process: `fennic._chainseq` refuses a second).  An entry
// holds its own references: on 3.12 type.__setattr__ drops the value it
// replaces before it changes the tag, and a finalizer run by that drop may
// construct a record of the class while the old entry still matches.  So an
// entry keeps its two objects alive until another class takes its place,
// and can never dangle.  A class the interpreter has no tag for (it can
// refuse one to a class that changes very often) is looked up every time.
// Only the thread holding the GIL reads or writes the cache.
// What the constructors need to know of a class's defaults besides the tuple.
struct DefaultsFacts {
    // How many entries at the start of the defaults are `required_marker`
    // (0 when they are no tuple): a call that leaves those fields to
    // keywords need not read them one by one.
    Py_ssize_t leading_required = 0;
    // Whether an entry is a Factory, which runs even for a field that a
    // keyword then fills (true when not known).
    bool factories = true;
};

struct OwnEntries {
    PyTypeObject *tp = nullptr;
    unsigned int tag = 0;
    PyObject *fields = nullptr;    // owned, or null: the class has none
    PyObject *defaults = nullptr;  // owned, or null
    DefaultsFacts facts;
};

constexpr int kOwnEntriesBits = 6;
OwnEntries own_entries_cache[1 << kOwnEntriesBits];

inline OwnEntries &own_entries_slot(PyTypeObject *tp) {
    // Fibonacci hashing: the top bits of the address times 2^64 / phi.
    const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tp)) * 0x9E3779B97F4A7C15u;
    return own_entries_cache[h >> (64 - kOwnEntriesBits)];
}

// Looks both entries up and caches them; returns the one at `which`.
[[gnu::noinline]] Ref own_entry_slow(PyTypeObject *tp, PyObject *OwnEntries::*which) {
    OwnEntries found{tp, 0, own_class_entry(tp, str_fields), own_class_entry(tp, str_default_vals)};
    Ref result = Ref::borrow(found.*which);
    if (PyUnstable_Type_AssignVersionTag(tp)) {
        found.facts.factories = false;
        if (found.defaults && PyTuple_Check(found.defaults)) {
            const Py_ssize_t size = PyTuple_GET_SIZE(found.defaults);
            Py_ssize_t &lead = found.facts.leading_required;
            while (lead < size && PyTuple_GET_ITEM(found.defaults, lead) == required_marker)
                ++lead;
            for (Py_ssize_t i = lead; i < size; i++)
                found.facts.factories |= Py_IS_TYPE(PyTuple_GET_ITEM(found.defaults, i), &Factory_Type);
        }
        found.tag = tp->tp_version_tag;
        Py_XINCREF(found.fields);
        Py_XINCREF(found.defaults);
        OwnEntries old = std::exchange(own_entries_slot(tp), found);
        // Last, with our result held: the drop may run a finalizer.
        Py_XDECREF(old.fields);
        Py_XDECREF(old.defaults);
    }
    return result;
}

// The entry at `which`; `*facts`, when given, receives the facts of the
// defaults (the cautious ones when they were not cached).
inline Ref own_entry(PyTypeObject *tp, PyObject *OwnEntries::*which,
                     DefaultsFacts *facts = nullptr) {
    const OwnEntries &slot = own_entries_slot(tp);
    if (slot.tp == tp && slot.tag == tp->tp_version_tag && slot.tag != 0) [[likely]] {
        if (facts)
            *facts = slot.facts;
        return Ref::borrow(slot.*which);
    }
    if (facts)
        *facts = DefaultsFacts{};
    return own_entry_slow(tp, which);
}

PyObject *call_factory(PyObject *factory) {
    // The callable is borrowed from the Factory, which the caller's defaults
    // tuple keeps alive; a Factory never changes its callable.
    PyObject *callable = reinterpret_cast<FactoryObject *>(factory)->factory;
    PyObject *value = PyObject_CallNoArgs(callable);
    if (!value)
        replace_error("Bad call of the factory: %S", callable);
    return value;
}

// Default for a class without copy_default: a Factory entry is called, any
// other entry is shared by all records.
PyObject *plain_default(PyObject *entry) {
    if (Py_IS_TYPE(entry, &Factory_Type))
        return call_factory(entry);
    return Py_NewRef(entry);
}

// Default for a class with copy_default: mutable builtin containers and
// objects with __copy__ are copied, a Factory is called, the rest is shared.
PyObject *copied_default(PyObject *entry) {
    static PyObject *str_copy = nullptr;  // lives for the process
    if (entry == Py_None)
        return Py_NewRef(entry);
    PyTypeObject *tp = Py_TYPE(entry);
    if (tp == &PyList_Type)
        return PyList_GetSlice(entry, 0, PY_SSIZE_T_MAX);
    if (tp == &PySet_Type)
        return PySet_New(entry);
    if (tp == &PyDict_Type)
        return PyDict_Copy(entry);
    if (tp == &Factory_Type)
        return call_factory(entry);
    if (!str_copy && !(str_copy = PyUnicode_InternFromString("__copy__")))
        return nullptr;
    Ref copy = Ref::steal(PyObject_GetAttr(entry, str_copy));
    if (!copy) {
        // No __copy__: the value is shared.  Any other failure of the lookup
        // is the user's error and is reported, not silently ignored.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return nullptr;
        PyErr_Clear();
        return Py_NewRef(entry);
    }
    return PyObject_CallNoArgs(copy.get());
}

// Refuses a defaults entry that cannot be read by position up to the field
// count: a hand-made or replaced __default_vals__ that is no tuple or holds
// fewer entries than fields.  Never read past the tuple.
[[gnu::cold]] void bad_defaults_error(PyTypeObject *tp, PyObject *defaults) {
    if (!PyTuple_Check(defaults)) {
        PyErr_Format(PyExc_TypeError, "%.200s.__default_vals__ must be a tuple, not %.200s",
                     tp->tp_name, Py_TYPE(defaults)->tp_name);
        return;
    }
    PyErr_Format(PyExc_TypeError,
                 "%.200s.__default_vals__ has %zd entries, one per field (%zd) is needed",
                 tp->tp_name, PyTuple_GET_SIZE(defaults), field_count(tp));
}

// The class's own defaults tuple, checked so that it can be read by position
// up to the field count; null with no error set when the class has none.
// `*facts` as for own_entry.
inline Ref defaults_tuple(PyTypeObject *tp, DefaultsFacts *facts = nullptr) {
    Ref defaults = own_entry(tp, &OwnEntries::defaults, facts);
    if (defaults && (!PyTuple_Check(defaults.get()) ||
                     PyTuple_GET_SIZE(defaults.get()) < field_count(tp))) {
        bad_defaults_error(tp, defaults.get());
        return Ref();
    }
    return defaults;
}

// What a constructor puts into a required field that got no positional value.
enum class Unset {
    Empty,  // nothing: keywords may fill it, the constructor checks at the end
    None,   // None: tp_init (or nobody, for `__new__` called alone) checks
};

// Fills fields k..n-1 of a fresh record from the class's own defaults.
// Returns the number of required fields among them (see Unset), or -1.
template <PyObject *(*make_default)(PyObject *), Unset unset>
Py_ssize_t fill_defaults(PyTypeObject *tp, PyObject *op, Py_ssize_t k) {
    const Py_ssize_t n = field_count(tp);
    PyObject **fields = record_fields(op);
    DefaultsFacts facts;
    Ref defaults = defaults_tuple(tp, &facts);
    const Py_ssize_t lead = facts.leading_required;
    if (!defaults) {
        if (PyErr_Occurred())
            return -1;
        for (Py_ssize_t i = k; i < n; i++)
            Py_XSETREF(fields[i], Py_NewRef(Py_None));
        return 0;
    }
    PyObject *const marker = required_marker;
    Py_ssize_t required = 0;
    Py_ssize_t i = k;
    if (unset == Unset::Empty && lead > k) {
        // Required fields at the start stay empty for the keywords.
        i = std::min(lead, n);
        required = i - k;
    }
    for (; i < n; i++) {
        PyObject *entry = PyTuple_GET_ITEM(defaults.get(), i);
        PyObject *value;
        if (entry == marker) {
            required++;
            if (unset == Unset::Empty)
                continue;
            value = Py_NewRef(Py_None);
        } else if (!(value = make_default(entry))) {
            return -1;
        }
        // The slot is empty unless code run by a factory reached the record
        // (possible through the collector for tracked records).
        Py_XSETREF(fields[i], value);
    }
    return required;
}

// The class's field names for keyword assignment, or null (no error) when
// its own `__fields__` is missing or is a field count: then no keyword names
// a field.  `*facts` as for own_entry.
inline Ref field_names(PyTypeObject *tp, DefaultsFacts *facts = nullptr) {
    Ref names = own_entry(tp, &OwnEntries::fields, facts);
    if (names && !PyTuple_Check(names.get()))
        names.reset();
    return names;
}

// Name of field i for a message: from the names tuple when it has one,
// else the position.
Ref field_label(PyObject *names, Py_ssize_t i) {
    if (names && i < PyTuple_GET_SIZE(names) && PyUnicode_Check(PyTuple_GET_ITEM(names, i)))
        return Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(names, i)));
    return Ref::steal(PyUnicode_FromFormat("%zd", i));
}

// TypeError for required fields without a value, worded as for a function
// call: "P.__init__() missing 2 required positional arguments: 'a' and 'b'".
// `missing` is a list of the fields' labels.
void missing_error(PyTypeObject *tp, PyObject *missing) {
    const Py_ssize_t count = PyList_GET_SIZE(missing);
    Ref tail;
    if (count == 1) {
        tail = Ref::borrow(PyList_GET_ITEM(missing, 0));
    } else {
        Ref head_items = Ref::steal(PyList_GetSlice(missing, 0, count - 1));
        Ref sep = Ref::steal(PyUnicode_FromString(", "));
        Ref head = head_items && sep ? Ref::steal(PyUnicode_Join(sep.get(), head_items.get()))
                                     : Ref();
        if (!head)
            return;
        tail = Ref::steal(PyUnicode_FromFormat("%U%s and %U", head.get(), count > 2 ? "," : "",
                                               PyList_GET_ITEM(missing, count - 1)));
    }
    Ref qualname = Ref::steal(PyType_GetQualName(tp));
    if (!tail || !qualname)
        return;
    PyErr_Format(PyExc_TypeError, "%U.__init__() missing %zd required positional argument%s: %U",
                 qualname.get(), count, count == 1 ? "" : "s", tail.get());
}

// Collects the labels of the fields i in k..n-1 for which `is_missing(i)`
// holds and raises the missing-arguments error if there are any.
template <typename Pred>
int refuse_missing(PyTypeObject *tp, Py_ssize_t k, Pred is_missing) {
    Ref names = field_names(tp);
    Ref missing = Ref::steal(PyList_New(0));
    if (!missing)
        return -1;
    for (Py_ssize_t i = k; i < field_count(tp); i++) {
        int m = is_missing(i, names.get());
        if (m < 0)
            return -1;
        if (!m)
            continue;
        Ref label = field_label(names.get(), i);
        if (!label || PyList_Append(missing.get(), label.get()) < 0)
            return -1;
    }
    if (PyList_GET_SIZE(missing.get()) == 0)
        return 0;
    missing_error(tp, missing.get());
    return -1;
}

// The check of the tp_init functions: fields k..n-1 marked required must be
// named in `kwds` (the tp_new functions put None there).
int check_required_keywords(PyTypeObject *tp, Py_ssize_t k, PyObject *kwds) {
    if (k >= field_count(tp))
        return 0;
    // A defaults entry that is no usable tuple marks nothing: tp_new has
    // already refused it or found it fine when it needed it.
    Ref defaults = own_entry(tp, &OwnEntries::defaults);
    if (!defaults || !PyTuple_Check(defaults.get()) ||
        PyTuple_GET_SIZE(defaults.get()) < field_count(tp))
        return 0;
    return refuse_missing(tp, k, [&](Py_ssize_t i, PyObject *names) -> int {
        if (PyTuple_GET_ITEM(defaults.get(), i) != required_marker)
            return 0;
        if (!kwds || !PyDict_Check(kwds) || !names || i >= PyTuple_GET_SIZE(names))
            return 1;
        int named = PyDict_Contains(kwds, PyTuple_GET_ITEM(names, i));
        return named < 0 ? -1 : !named;
    });
}

// Position of the field called `key`, or -1.  Keywords and field names are
// usually the same interned strings, so identity is tried on all names before
// equality.  Non-string keys and names never match; the comparison of two
// strings runs no Python code.
Py_ssize_t find_field(PyObject *names, PyObject *key) {
    if (!names)
        return -1;
    const Py_ssize_t count = PyTuple_GET_SIZE(names);
    for (Py_ssize_t i = 0; i < count; i++) {
        if (PyTuple_GET_ITEM(names, i) == key)
            return i;
    }
    if (!PyUnicode_Check(key))
        return -1;
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject *name = PyTuple_GET_ITEM(names, i);
        if (PyUnicode_Check(name) && PyUnicode_Compare(name, key) == 0)
            return i;
    }
    return -1;
}

// Assigns one keyword argument: to its field, else to the instance
// dictionary when the class has a dict slot.  The first `given` fields hold
// positional arguments, which a keyword must not name again.  Returns 1 if
// the keyword filled an empty field slot (a required field, while the
// vectorcall builds the record), 0 otherwise, -1 on error.
int assign_keyword(PyObject *op, PyObject *names, PyObject *key, PyObject *value,
                   const char *no_dict_msg, Py_ssize_t given) {
    Py_ssize_t i = find_field(names, key);
    if (i >= 0) {
        if (i < given) {
            Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(op)));
            if (qualname)
                PyErr_Format(PyExc_TypeError,
                             "%U.__init__() got multiple values for argument '%U'",
                             qualname.get(), key);
            return -1;
        }
        // The names tuple can have been replaced by a longer one after the
        // class was laid out: stay inside the field vector.
        if (i >= field_count(Py_TYPE(op))) {
            PyErr_Format(PyExc_IndexError, kMsgIndexOutOfRange, i);
            return -1;
        }
        PyObject **slot = &record_fields(op)[i];
        const int filled = *slot == nullptr;
        Py_XSETREF(*slot, Py_NewRef(value));
        return filled;
    }
    if (Py_TYPE(op)->tp_dictoffset == 0) {
        PyErr_Format(PyExc_TypeError, no_dict_msg, key);
        return -1;
    }
    if (PyObject_SetAttr(op, key, value) < 0) {
        replace_error(kMsgKwarg, key);
        return -1;
    }
    return 0;
}

// Keyword assignment (dict form) after `given` positional values.
int assign_kwargs(PyObject *op, PyObject *mapping, Py_ssize_t given) {
    if (PyDict_CheckExact(mapping)) {
        if (PyDict_GET_SIZE(mapping) == 0)
            return 0;
        Ref names = field_names(Py_TYPE(op));
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(mapping, &pos, &key, &value)) {
            // Hold both: the assignment can run Python code (the release of
            // a field's old value, a __setattr__) that changes the dict.
            Ref key_ref = Ref::borrow(key), value_ref = Ref::borrow(value);
            if (assign_keyword(op, names.get(), key, value, kMsgKwargNoDict, given) < 0)
                return -1;
        }
        return 0;
    }
    Ref names = field_names(Py_TYPE(op));
    Ref keys = Ref::steal(PyObject_GetIter(mapping));
    if (!keys)
        return -1;
    while (Ref key = Ref::steal(PyIter_Next(keys.get()))) {
        Ref value = Ref::steal(PyObject_GetItem(mapping, key.get()));
        if (!value ||
            assign_keyword(op, names.get(), key.get(), value.get(), kMsgKwargNoDict, given) < 0)
            return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

// A class with abstract methods left (an ABC mixed in) has no instances.
// object.__new__ raises the interpreter's own error for it.
[[gnu::cold]] void abstract_class_error(PyTypeObject *tp) {
    PyObject *op = PyBaseObject_Type.tp_new(tp, empty_tuple, nullptr);
    if (op) {  // the class stopped being abstract in between
        Py_DECREF(op);
        PyErr_Format(PyExc_TypeError, "Can't instantiate abstract class %.200s", tp->tp_name);
    }
}

namespace {

// Number of positional arguments if it fits the class, else -1 with TypeError.
Py_ssize_t positional_count(PyTypeObject *tp, Py_ssize_t k, const char *msg) {
    if (k > field_count(tp)) {
        PyErr_SetString(PyExc_TypeError, msg);
        return -1;
    }
    return k;
}

// A new record of `tp` with fields 0..k-1 set to `values` (or to None when
// `values` is null: the slotbase style's placeholders) and the rest to the
// class's defaults.  `k` has been checked against the field count.
// `*required` receives the number of required fields among k..n-1.
template <PyObject *(*make_default)(PyObject *), Unset unset>
Ref new_record(PyTypeObject *tp, PyObject *const *values, Py_ssize_t k, Py_ssize_t *required) {
    if (tp->tp_flags & Py_TPFLAGS_IS_ABSTRACT) [[unlikely]] {
        abstract_class_error(tp);
        return Ref();
    }
    Ref rec = Ref::steal(record_alloc(tp));
    if (!rec)
        return rec;
    PyObject **fields = record_fields(rec.get());
    for (Py_ssize_t i = 0; i < k; i++)
        fields[i] = Py_NewRef(values ? values[i] : Py_None);
    *required = 0;
    if (k < field_count(tp)) {
        *required = fill_defaults<make_default, unset>(tp, rec.get(), k);
        if (*required < 0)
            rec.reset();
    }
    return rec;
}

template <PyObject *(*make_default)(PyObject *)>
PyObject *new_with_placeholders(PyTypeObject *tp, PyObject *args) {
    const Py_ssize_t k = positional_count(tp, PyTuple_GET_SIZE(args), kMsgTooManyArgs);
    if (k < 0)
        return nullptr;
    Py_ssize_t required;
    return new_record<make_default, Unset::None>(tp, nullptr, k, &required).release();
}

// Empties every slot behind the object header: fields, dict and weakref slot.
void clear_slots(PyObject *op, PyTypeObject *tp) {
    memset(record_fields(op), 0, tp->tp_basicsize - sizeof(PyObject));
}

// The common call P(v0, ..., vn-1) of a concrete class without cyclic GC:
// every field by position, no defaults, no keywords.  Allocates as slotbase_alloc
// does, but writes each field once instead of emptying it first; only the
// dict and weakref slots, where the class has them, are emptied.  Nothing
// here runs Python code, and an untracked record is seen by nobody before it
// is returned.
inline PyObject *record_from_values(PyTypeObject *tp, PyObject *const *values) {
    PyObject *op = blocks::take(tp);
    if (!op)
        return nullptr;
    PyObject **fields = record_fields(op);
    const Py_ssize_t n = field_count(tp);
    for (Py_ssize_t i = 0; i < n; i++)
        fields[i] = Py_NewRef(values[i]);
    const Py_ssize_t filled = static_cast<Py_ssize_t>(sizeof(PyObject)) + n * Py_ssize_t{sizeof(PyObject *)};
    if (tp->tp_basicsize > filled)
        memset(fields + n, 0, static_cast<size_t>(tp->tp_basicsize - filled));
    return op;
}

// Calls the record's __post_init__; 0, or -1 with its error.
int run_post_init(PyObject *op) {
    PyObject *result = PyObject_CallMethodNoArgs(op, str_post_init);
    if (!result)
        return -1;
    Py_DECREF(result);
    return 0;
}

}  // namespace

void replace_error(const char *fmt, PyObject *obj) {
    if (PyErr_ExceptionMatches(PyExc_Exception))
        PyErr_Format(PyExc_TypeError, fmt, obj);  // clears the old one, no chaining
}

// ---------------------------------------------------------------------------
// Allocation

PyObject *slotbase_alloc(PyTypeObject *tp, Py_ssize_t) {
    PyObject *op = blocks::take(tp);
    if (!op)
        return nullptr;
    clear_slots(op, tp);
    return op;
}

PyObject *slotbase_alloc_gc(PyTypeObject *tp, Py_ssize_t) {
    PyObject *op = PyObject_GC_New(PyObject, tp);
    if (!op)
        return nullptr;
    clear_slots(op, tp);
    PyObject_GC_Track(op);
    return op;
}

// ---------------------------------------------------------------------------
// slotbase style: tp_new puts placeholders and defaults, tp_init the values.

PyObject *slotbase_new(PyTypeObject *tp, PyObject *args, PyObject *) {
    return new_with_placeholders<plain_default>(tp, args);
}

PyObject *slotbase_new_copy_default(PyTypeObject *tp, PyObject *args, PyObject *) {
    return new_with_placeholders<copied_default>(tp, args);
}

int record_init_values(PyObject *op, PyObject *args, PyObject *kwds, bool keywords_override) {
    const Py_ssize_t k = positional_count(Py_TYPE(op), PyTuple_GET_SIZE(args), kMsgTooManyArgs);
    if (k < 0)
        return -1;
    PyObject **fields = record_fields(op);
    for (Py_ssize_t i = 0; i < k; i++)
        Py_XSETREF(fields[i], Py_NewRef(PyTuple_GET_ITEM(args, i)));
    if (kwds)
        return assign_kwargs(op, kwds, keywords_override ? 0 : k);
    return 0;
}

int slotbase_init(PyObject *op, PyObject *args, PyObject *kwds) {
    // Arguments are bound as a function call binds them: positions, then
    // keywords (a name given twice fails there), then the check that every
    // required field got a value.
    if (record_init_values(op, args, kwds, false) < 0)
        return -1;
    return check_required_keywords(Py_TYPE(op), PyTuple_GET_SIZE(args), kwds);
}

// ---------------------------------------------------------------------------
// datastruct style: everything happens in the constructor.

PyObject *datastruct_new(PyTypeObject *tp, PyObject *args, PyObject *kwds) {
    const Py_ssize_t k = positional_count(tp, PyTuple_GET_SIZE(args), kMsgTooManyArgs);
    if (k < 0)
        return nullptr;
    Py_ssize_t required;
    Ref rec = new_record<plain_default, Unset::None>(tp, PySequence_Fast_ITEMS(args), k, &required);
    if (!rec || (kwds && assign_kwargs(rec.get(), kwds, k) < 0))
        return nullptr;
    return rec.release();
}

int datastruct_init(PyObject *op, PyObject *args, PyObject *kwds) {
    // datastruct_new did the work and put None into required fields left out.
    PyTypeObject *tp = Py_TYPE(op);
    if (tp->tp_new != datastruct_new && PyType_IsSubtype(tp, &SlotBase_Type)) [[unlikely]] {
        // A `__new__` assigned to the class (or to a base) after the class
        // statement, or slotbase's own once such a one is deleted, made the
        // record: it leaves the values to `__init__`, which for a class of
        // the slotbase line is slotbase's.
        return slotbase_init(op, args, kwds);
    }
    return check_required_keywords(tp, PyTuple_GET_SIZE(args), kwds);
}

namespace {

int datastruct_init_post(PyObject *op, PyObject *args, PyObject *kwds);

// The vectorcall builds the record itself, standing in for the class's
// tp_new and tp_init; it may only while those are still the ones it stands
// for.  Assigning `__new__` or `__init__` to the class, or to a base or mixin
// after the class was made, points those slots elsewhere, and the call must
// then run them.
inline bool own_constructor(PyTypeObject *tp) {
    return tp->tp_new == datastruct_new &&
           (tp->tp_init == datastruct_init || tp->tp_init == datastruct_init_post);
}

// Calls the class as `type.__call__` does: tp_new, then tp_init.
[[gnu::noinline]] PyObject *call_slots(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                                       PyObject *kwnames) {
    Ref tuple = Ref::steal(PyTuple_New(nargs));
    if (!tuple)
        return nullptr;
    for (Py_ssize_t i = 0; i < nargs; i++)
        PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    Ref kwargs;
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        kwargs = Ref::steal(PyDict_New());
        if (!kwargs)
            return nullptr;
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(kwnames); j++)
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, j), args[nargs + j]) < 0)
                return nullptr;
    }
    // `type`'s own call, not the class's: that would come back here.
    return PyType_Type.tp_call(cls, tuple.get(), kwargs.get());
}

// Every other call of the vectorcall: fewer positional arguments (defaults,
// required fields), keywords, or a class with cyclic GC.  Kept apart so that
// the common call does not pay this function's stack frame.
[[gnu::noinline]] PyObject *datastruct_vectorcall_general(PyTypeObject *tp, PyObject *const *args,
                                                          Py_ssize_t nargs, PyObject *kwnames) {
    if (!own_constructor(tp))
        return call_slots(reinterpret_cast<PyObject *>(tp), args, nargs, kwnames);
    const Py_ssize_t k = positional_count(tp, nargs, kMsgTooManyArgsVectorcall);
    if (k < 0)
        return nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    Ref names;
    Py_ssize_t named = 0;
    DefaultsFacts facts;
    if (nkw > 0) {
        names = field_names(tp, &facts);
        named = names ? std::min(PyTuple_GET_SIZE(names.get()), field_count(tp)) : 0;
    }
    // Compiled code passes keyword names as the interned strings that the
    // class keeps as its field names.  When the keywords name the fields
    // that follow the positional ones, in field order (the commonest keyword
    // call), their values follow the positional ones in `args` as the fields
    // do in the record, and all of them are filled as values by position.
    // Not when the class has a Factory default: it runs for a field that a
    // keyword fills as well, as in the two-step construction.
    Py_ssize_t in_order = nkw <= named - k && !facts.factories ? nkw : 0;
    for (Py_ssize_t j = 0; j < in_order; j++) {
        if (PyTuple_GET_ITEM(kwnames, j) != PyTuple_GET_ITEM(names.get(), k + j))
            in_order = 0;
    }
    Py_ssize_t required;
    Ref rec = new_record<plain_default, Unset::Empty>(tp, args, k + in_order, &required);
    if (!rec)
        return nullptr;
    if (in_order < nkw) {
        // The usual keyword is the very string object of a field name after
        // the positional ones (both are interned): it goes straight into its
        // slot.  Anything else (equal but not the same string, a field given
        // by position too, no field at all) takes assign_keyword.  Keywords
        // mostly come in field order, so the search for one starts behind
        // the field the previous one named, and wraps around.
        PyObject **fields = record_fields(rec.get());
        Py_ssize_t next = k;
        for (Py_ssize_t j = 0; j < nkw; j++) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, j);
            Py_ssize_t i = named;
            for (Py_ssize_t tried = k, at = next; tried < named; tried++) {
                if (PyTuple_GET_ITEM(names.get(), at) == key) {
                    i = at;
                    break;
                }
                if (++at == named)
                    at = k;
            }
            if (i < named) {
                next = i + 1 < named ? i + 1 : k;
                PyObject *old = std::exchange(fields[i], Py_NewRef(args[k + j]));
                if (old)
                    Py_DECREF(old);  // a default
                else
                    --required;
                continue;
            }
            int filled = assign_keyword(rec.get(), names.get(), key, args[k + j], kMsgKwarg, k);
            if (filled < 0)
                return nullptr;
            required -= filled;
        }
    }
    // Required fields stayed empty until a keyword filled them.
    if (required > 0) {
        PyObject *op = rec.get();
        if (refuse_missing(tp, k, [op](Py_ssize_t i, PyObject *) -> int {
                return i < field_count(Py_TYPE(op)) && !record_fields(op)[i];
            }) < 0)
            return nullptr;
    }
    return rec.release();
}

}  // namespace

PyObject *datastruct_vectorcall(PyObject *cls, PyObject *const *args, size_t nargsf,
                                PyObject *kwnames) {
    auto *tp = reinterpret_cast<PyTypeObject *>(cls);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Abstract classes take the general path, which refuses them.
    if (nargs == field_count(tp) && !kwnames && tp->tp_alloc == slotbase_alloc &&
        !(tp->tp_flags & Py_TPFLAGS_IS_ABSTRACT) && own_constructor(tp))
        return record_from_values(tp, args);
    return datastruct_vectorcall_general(tp, args, nargs, kwnames);
}

// ---------------------------------------------------------------------------
// __post_init__ variants, installed by _datatype_post_init.

namespace {

int slotbase_init_post(PyObject *op, PyObject *args, PyObject *kwds) {
    return slotbase_init(op, args, kwds) < 0 ? -1 : run_post_init(op);
}

int datastruct_init_post(PyObject *op, PyObject *args, PyObject *kwds) {
    return datastruct_init(op, args, kwds) < 0 ? -1 : run_post_init(op);
}

PyObject *datastruct_vectorcall_post(PyObject *cls, PyObject *const *args, size_t nargsf,
                                     PyObject *kwnames) {
    // An `__init__` assigned in place of the one that runs `__post_init__`
    // decides alone whether it runs, as it does for a class statement's.
    if (!own_constructor(reinterpret_cast<PyTypeObject *>(cls)))
        return call_slots(cls, args, PyVectorcall_NARGS(nargsf), kwnames);
    Ref rec = Ref::steal(datastruct_vectorcall(cls, args, nargsf, kwnames));
    if (!rec || run_post_init(rec.get()) < 0)
        return nullptr;
    return rec.release();
}

// Swaps `from` for `to` in a slot; other functions (a tp_init written in
// Python, say) stay.
template <typename F>
void swap_slot(F &slot, F from, F to) {
    if (slot == from)
        slot = to;
}

}  // namespace

PyObject *datatype_post_init(PyObject *, PyObject *args) {
    PyObject *cls, *flag;
    if (!PyArg_UnpackTuple(args, "_datatype_post_init", 2, 2, &cls, &flag))
        return nullptr;
    PyTypeObject *tp = record_class_arg(cls, "_datatype_post_init");
    if (!tp)
        return nullptr;
    int on = PyObject_IsTrue(flag);
    if (on < 0)
        return nullptr;
    if (on) {
        swap_slot<initproc>(tp->tp_init, slotbase_init, slotbase_init_post);
        swap_slot<initproc>(tp->tp_init, datastruct_init, datastruct_init_post);
        swap_slot<vectorcallfunc>(tp->tp_vectorcall, datastruct_vectorcall,
                                  datastruct_vectorcall_post);
    } else {
        swap_slot<initproc>(tp->tp_init, slotbase_init_post, slotbase_init);
        swap_slot<initproc>(tp->tp_init, datastruct_init_post, datastruct_init);
        swap_slot<vectorcallfunc>(tp->tp_vectorcall, datastruct_vectorcall_post,
                                  datastruct_vectorcall);
    }
    Py_RETURN_NONE;
}

int record_post_init(PyObject *op) {
    initproc init = Py_TYPE(op)->tp_init;
    if (init == slotbase_init_post || init == datastruct_init_post)
        return run_post_init(op);
    return 0;
}

// ---------------------------------------------------------------------------
// Keyword assignment (dict form)

int record_assign_kwargs(PyObject *op, PyObject *mapping) { return assign_kwargs(op, mapping, 0); }

// ---------------------------------------------------------------------------
// Factory

PyObject *factory_new(PyTypeObject *tp, PyObject *args, PyObject *) {
    if (PyTuple_GET_SIZE(args) != 1) {
        PyErr_SetString(PyExc_TypeError, "number of arguments != 1");
        return nullptr;
    }
    PyObject *op = tp->tp_alloc(tp, 0);
    if (!op)
        return nullptr;
    reinterpret_cast<FactoryObject *>(op)->factory = Py_NewRef(PyTuple_GET_ITEM(args, 0));
    return op;
}

PyObject *factory_repr(PyObject *op) {
    // Shown in signatures and by help() as the default of a field.
    return PyUnicode_FromFormat("Factory(%R)", reinterpret_cast<FactoryObject *>(op)->factory);
}

void factory_dealloc(PyObject *op) {
    PyTypeObject *tp = Py_TYPE(op);
    Py_CLEAR(reinterpret_cast<FactoryObject *>(op)->factory);
    tp->tp_free(op);
    // A subclass made in Python releases through subtype_dealloc, which drops
    // the class reference itself after calling this function.
    if ((tp->tp_flags & Py_TPFLAGS_HEAPTYPE) && tp->tp_dealloc == factory_dealloc)
        Py_DECREF(tp);
}

// ---------------------------------------------------------------------------
// The required-field marker: one instance, made at module initialisation.

namespace {

PyObject *required_repr(PyObject *) { return PyUnicode_FromString("<required>"); }

}  // namespace

PyTypeObject RequiredMarker_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic._slotbase.RequiredMarker",
    .tp_basicsize = sizeof(PyObject),
    .tp_repr = required_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Marks a field without a default in __default_vals__.",
    .tp_methods = required_marker_methods,  // pickles as the module attribute _REQUIRED
};

}  // namespace fennic::slotbase
