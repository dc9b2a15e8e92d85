// fennic._slotbase: what the module's sources share.
//
// A record is an object header followed directly by its field values, one
// reference per field ("field vector"), then optionally a dict slot and a
// weakref slot.  The field count of a record class lives in its tp_itemsize
// (records are fixed-size objects: nothing here multiplies by it).  The
// package's metaclass creates record classes as ordinary heap types; the
// configuration functions of layout.cpp then size them and write the slot
// functions that the class's options select.
//
// Sources:
//   module.cpp       module definition, initialisation, the two base types
//   layout.cpp       _slotbase_type_init, the _datatype_* switches
//   construct.cpp    allocation, constructors, defaults, Factory
//   lifetime.cpp     release (bounded depth for chains), collector support
//   descriptors.cpp  slotbaseproperty, member_new, _is_readonly_member
//   access.cpp       len, item and subscript access, the record iterator
//   compare.cpp      comparison, hashing, repr, copy, size, method table
//   functions.cpp    make, clone, update, asdict, astuple
//   pickle.cpp       __reduce__/__getstate__/__setstate__ of records and iterators
#pragma once

#include "common/ref.h"

namespace fennic::slotbase {

// ---------------------------------------------------------------------------
// Objects

// Field vector of a record: field i lies right behind the object header.
inline PyObject **record_fields(PyObject *op) noexcept {
    return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(op) + sizeof(PyObject));
}

// Number of fields of a record class.
inline Py_ssize_t field_count(PyTypeObject *tp) noexcept { return tp->tp_itemsize; }

// The dict slot of a record whose class has one, else null.
inline PyObject **record_dict_slot(PyObject *op) noexcept {
    Py_ssize_t off = Py_TYPE(op)->tp_dictoffset;
    return off > 0 ? reinterpret_cast<PyObject **>(reinterpret_cast<char *>(op) + off) : nullptr;
}

struct SlotBaseIterObject {
    PyObject_HEAD
    Py_ssize_t it_pos;  // position of the next field to return
    Py_ssize_t it_len;  // field count of the record's class when the iterator was made
    PyObject *it_obj;   // the record (strong reference)
};

struct SlotBasePropertyObject {
    PyObject_HEAD
    Py_ssize_t index;  // position of the field in the field vector
    int readonly;      // non-zero: assignment is refused
};

struct FactoryObject {
    PyObject_HEAD
    PyObject *factory;  // the wrapped callable
};

// ---------------------------------------------------------------------------
// Module-level state, created by PyInit__slotbase and never released.

extern PyTypeObject *bound_datatype;  // the package's metaclass (borrowed)
extern PyObject *str_fields;          // "__fields__"
extern PyObject *str_default_vals;    // "__default_vals__"
extern PyObject *empty_tuple;         // () : the argument tuple of factory calls
extern PyObject *required_marker;     // `__default_vals__` entry of a field without default
extern PyObject *str_post_init;       // "__post_init__"

extern PyTypeObject SlotBase_Type;
extern PyTypeObject DataStruct_Type;
extern PyTypeObject SlotBaseProperty_Type;
extern PyTypeObject Factory_Type;
extern PyTypeObject RequiredMarker_Type;
}  // namespace fennic::slotbase

FENNIC_EXPORT PyTypeObject PySlotBaseIter_Type;

namespace fennic::slotbase {

// True for slotbase, datastruct and every class derived from either.
inline bool is_record_type(PyTypeObject *tp) noexcept {
    return PyType_IsSubtype(tp, &SlotBase_Type) || PyType_IsSubtype(tp, &DataStruct_Type);
}

// True for an instance of slotbase, datastruct or a class derived from either.
inline bool is_record(PyObject *op) noexcept { return is_record_type(Py_TYPE(op)); }

// The record class argument of a configuration function: a class created by
// the package (a heap type) derived from slotbase or datastruct.  Sets
// TypeError and returns null for anything else, so that no switch writes into
// a foreign type object or into the two static base types.
PyTypeObject *record_class_arg(PyObject *arg, const char *func);

// ---------------------------------------------------------------------------
// Slot functions and module functions, by source file.

// layout.cpp
PyObject *slotbase_alloc_unready(PyTypeObject *tp, Py_ssize_t nitems);
PyObject *slotbase_alloc_first(PyTypeObject *tp, Py_ssize_t nitems);
PyObject *record_alloc_slow(PyTypeObject *tp);
PyObject *slotbase_type_init(PyObject *, PyObject *args);
PyObject *pytype_modified(PyObject *, PyObject *args);
PyObject *datatype_use_dict(PyObject *, PyObject *cls);
PyObject *datatype_use_weakref(PyObject *, PyObject *cls);
PyObject *datatype_hashable(PyObject *, PyObject *cls);
PyObject *datatype_iterable(PyObject *, PyObject *cls);
PyObject *datatype_enable_gc(PyObject *, PyObject *cls);
PyObject *datatype_deep_dealloc(PyObject *, PyObject *cls);
PyObject *datatype_vectorcall(PyObject *, PyObject *cls);
PyObject *datatype_immutable(PyObject *, PyObject *cls);
PyObject *datatype_copy_default(PyObject *, PyObject *cls);
PyObject *datatype_from_basetype_hashable(PyObject *, PyObject *cls);
PyObject *datatype_from_basetype_iterable(PyObject *, PyObject *cls);

// construct.cpp
inline constexpr const char kMsgTooManyArgs[] =
    "number of the arguments greater than the number of fields";
PyObject *slotbase_alloc(PyTypeObject *tp, Py_ssize_t nitems);
PyObject *slotbase_alloc_gc(PyTypeObject *tp, Py_ssize_t nitems);
PyObject *slotbase_new(PyTypeObject *tp, PyObject *args, PyObject *kwds);
PyObject *slotbase_new_copy_default(PyTypeObject *tp, PyObject *args, PyObject *kwds);
int slotbase_init(PyObject *op, PyObject *args, PyObject *kwds);
// slotbase_init without its check of required fields (make, whose keywords
// may also override values given by position when `keywords_override`).
int record_init_values(PyObject *op, PyObject *args, PyObject *kwds, bool keywords_override);
PyObject *datastruct_new(PyTypeObject *tp, PyObject *args, PyObject *kwds);
int datastruct_init(PyObject *op, PyObject *args, PyObject *kwds);
PyObject *datastruct_vectorcall(PyObject *cls, PyObject *const *args, size_t nargsf,
                                PyObject *kwnames);
// Keyword assignment (dict form), shared with make, clone and __copy__.
int record_assign_kwargs(PyObject *op, PyObject *mapping);
// `_datatype_post_init(cls, on)`: the constructors call __post_init__ or not.
PyObject *datatype_post_init(PyObject *, PyObject *args);
// Runs __post_init__ on a finished record if its class's constructors do
// (clone); 0, or -1 with its error.
int record_post_init(PyObject *op);
// A refused keyword assignment (constructors, make, clone, update).
inline constexpr const char kMsgKwarg[] = "Invalid kwarg: %S not in __fields__";
// Replaces the pending exception by TypeError(fmt % obj).  Interruptions
// (KeyboardInterrupt, SystemExit and the like, which are not Exception
// subclasses) pass through unchanged, so that Ctrl-C is never turned into a
// TypeError.
void replace_error(const char *fmt, PyObject *obj);
// Sets the interpreter's TypeError for a class with abstract methods left.
void abstract_class_error(PyTypeObject *tp);
PyObject *factory_new(PyTypeObject *tp, PyObject *args, PyObject *kwds);
void factory_dealloc(PyObject *op);
PyObject *factory_repr(PyObject *op);

// A new record of a record class, with every slot empty; null with TypeError
// when the class is not laid out (see layout.cpp).  All constructors allocate
// through this.
inline PyObject *record_alloc(PyTypeObject *tp) {
    allocfunc alloc = tp->tp_alloc;
    if (alloc == slotbase_alloc) [[likely]]
        return slotbase_alloc(tp, 0);  // a direct call, which the compiler may inline
    if (alloc == slotbase_alloc_gc)
        return slotbase_alloc_gc(tp, 0);
    return record_alloc_slow(tp);
}

// lifetime.cpp
void slotbase_dealloc(PyObject *op);
void slotbase_dealloc_gc(PyObject *op);
int slotbase_traverse(PyObject *op, visitproc visit, void *arg);
int slotbase_clear(PyObject *op);

// descriptors.cpp
PyObject *member_new(PyObject *, PyObject *args);
PyObject *is_readonly_member(PyObject *, PyObject *args);
PyObject *slotbaseproperty_new(PyTypeObject *tp, PyObject *args, PyObject *kwds);
void slotbaseproperty_dealloc(PyObject *op);
PyObject *slotbaseproperty_get(PyObject *self, PyObject *obj, PyObject *type);
int slotbaseproperty_set(PyObject *self, PyObject *obj, PyObject *value);
extern PyGetSetDef slotbaseproperty_getset[];

// access.cpp
Py_ssize_t slotbase_len(PyObject *op);
PyObject *slotbase_item(PyObject *op, Py_ssize_t i);
int slotbase_ass_item(PyObject *op, Py_ssize_t i, PyObject *value);
PyObject *slotbase_iter(PyObject *op);
PyObject *datatype_collection_mapping(PyObject *, PyObject *args);
// `_datatype_expose_slots(cls)`: special-method entries for the slots the
// switches wrote; None entries empty their slots.
PyObject *datatype_expose_slots(PyObject *, PyObject *cls);
void slotbaseiter_dealloc(PyObject *op);
PyObject *slotbaseiter_next(PyObject *op);
extern PyMethodDef slotbaseiter_methods[];  // __length_hint__, __reduce__, __setstate__

// compare.cpp
PyObject *slotbase_richcompare(PyObject *a, PyObject *b, int op);
Py_hash_t slotbase_hash(PyObject *op);
Py_hash_t slotbase_hash_address(PyObject *op);
extern PyMethodDef record_methods[];  // shared by slotbase and datastruct

// functions.cpp
PyObject *record_make(PyObject *, PyObject *args, PyObject *kwds);
PyObject *record_clone(PyObject *, PyObject *args, PyObject *kwds);
PyObject *record_update(PyObject *, PyObject *args, PyObject *kwds);
PyObject *record_asdict(PyObject *, PyObject *args, PyObject *kwds);
PyObject *record_astuple(PyObject *, PyObject *args, PyObject *kwds);
// The `__replace__` method of records (copy.replace): clone with keywords.
PyObject *record_replace(PyObject *op, PyObject *args, PyObject *kwds);

// Shared messages and helpers of the element, comparison, function and pickle sources.
inline constexpr const char kMsgIndexOutOfRange[] = "index %zd out of range";

// Sets AttributeError for the empty field slot i of a record (a field deleted
// through its descriptor, or a record cleared by the collector); returns null.
PyObject *empty_field_error(PyObject *op, Py_ssize_t i);
// New reference to field i of a record (0 <= i < field count), or null with
// AttributeError when the slot is empty.
inline PyObject *record_field(PyObject *op, Py_ssize_t i) {
    PyObject *v = record_fields(op)[i];
    return v ? Py_NewRef(v) : empty_field_error(op, i);
}
// The field values as a new tuple (astuple, __reduce__); null on an empty field.
PyObject *record_values(PyObject *op);
// Shallow copy of a record: same class, shared field values, the instance
// dictionary's entries assigned again to the copy (__copy__, clone).
PyObject *record_copy(PyObject *op);
// Record and iterator pickle support (pickle.cpp), listed in the method
// tables of compare.cpp and access.cpp.
PyObject *record_reduce(PyObject *op, PyObject *);
PyObject *record_reduce_ex(PyObject *op, PyObject *protocol);
PyObject *record_getstate(PyObject *op, PyObject *);
PyObject *record_setstate(PyObject *op, PyObject *state);
PyObject *slotbaseiter_reduce(PyObject *op, PyObject *);
PyObject *slotbaseiter_setstate(PyObject *op, PyObject *state);

// travel.cpp: Factory's pickle form; the `recurse` keyword of asdict and
// astuple (1, 0, or -1 with TypeError for any other keyword) and the nested
// conversion it selects (fennic._travel.asdict or .astuple of the record).
PyObject *factory_reduce(PyObject *op, PyObject *);
extern PyMethodDef required_marker_methods[];  // of RequiredMarker_Type
int recurse_flag(PyObject *kwds, const char *func);
PyObject *record_to_plain(PyObject *op, const char *func);

}  // namespace fennic::slotbase
