// Element access: length, reading and writing fields by position or by name
// through the subscript syntax, and the record iterator.
//
// A record class chooses its element protocols once, when the package
// configures it: `_datatype_collection_mapping` writes the class's own
// sequence and mapping slot tables (sequence mode: positions only; mapping
// mode: attribute names only; both: positions and names), so nothing here
// branches on options at run time.  Positions reach the field vector only;
// entries of the instance dictionary have a length but no position.
#include "_slotbase/slotbase.h"

namespace fennic::slotbase {

PyObject *empty_field_error(PyObject *op, Py_ssize_t i) {
    PyTypeObject *tp = Py_TYPE(op);
    // Name the field when the class's own field names are at hand; the
    // lookup of a str key in the class dictionary runs no Python code.
    PyObject *names = tp->tp_dict ? PyDict_GetItemWithError(tp->tp_dict, str_fields) : nullptr;
    PyErr_Clear();
    if (names && PyTuple_Check(names) && i < PyTuple_GET_SIZE(names) &&
        PyUnicode_Check(PyTuple_GET_ITEM(names, i))) {
        PyErr_Format(PyExc_AttributeError, "field '%U' of the '%.200s' record is not set",
                     PyTuple_GET_ITEM(names, i), tp->tp_name);
    } else {
        PyErr_Format(PyExc_AttributeError, "field %zd of the '%.200s' record is not set", i,
                     tp->tp_name);
    }
    return nullptr;
}

Py_ssize_t slotbase_len(PyObject *op) {
    Py_ssize_t n = field_count(Py_TYPE(op));
    PyObject **dict = record_dict_slot(op);
    if (dict && *dict && PyDict_Check(*dict))
        n += PyDict_GET_SIZE(*dict);
    return n;
}

namespace {

// Normalises a position against the field count; false (IndexError set) when
// it lies outside the field vector.
bool normalise_position(PyObject *op, Py_ssize_t &i) {
    Py_ssize_t n = field_count(Py_TYPE(op));
    if (i < 0)
        i += n;
    if (i < 0 || i >= n) {
        PyErr_Format(PyExc_IndexError, kMsgIndexOutOfRange, i);
        return false;
    }
    return true;
}

}  // namespace

PyObject *slotbase_item(PyObject *op, Py_ssize_t i) {
    if (!normalise_position(op, i))
        return nullptr;
    return record_field(op, i);
}

int slotbase_ass_item(PyObject *op, Py_ssize_t i, PyObject *value) {
    // A record has a fixed number of fields: `del r[i]` has nothing to remove.
    if (!value) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object doesn't support item deletion",
                     Py_TYPE(op)->tp_name);
        return -1;
    }
    if (!normalise_position(op, i))
        return -1;
    Py_XSETREF(record_fields(op)[i], Py_NewRef(value));
    return 0;
}

namespace {

// ---------------------------------------------------------------------------
// Subscript functions.  A key whose type has nb_index is a position; it must
// convert as an int (OverflowError beyond Py_ssize_t).  Attribute keys go
// through the ordinary attribute protocol, which refuses non-str names.

bool position_of(PyObject *key, Py_ssize_t &i) {
    i = PyLong_AsSsize_t(key);
    return !(i == -1 && PyErr_Occurred());
}

PyObject *subscript_position(PyObject *op, PyObject *key) {
    Py_ssize_t i;
    return position_of(key, i) ? slotbase_item(op, i) : nullptr;
}

int ass_subscript_position(PyObject *op, PyObject *key, PyObject *value) {
    Py_ssize_t i;
    return position_of(key, i) ? slotbase_ass_item(op, i, value) : -1;
}

PyObject *slotbase_subscript_index(PyObject *op, PyObject *key) {
    if (PyIndex_Check(key))
        return subscript_position(op, key);
    PyErr_Format(PyExc_TypeError, "object %s get item only by index", Py_TYPE(op)->tp_name);
    return nullptr;
}

int slotbase_ass_subscript_index(PyObject *op, PyObject *key, PyObject *value) {
    if (PyIndex_Check(key))
        return ass_subscript_position(op, key, value);
    PyErr_Format(PyExc_TypeError, "object %s support only assignment by index",
                 Py_TYPE(op)->tp_name);
    return -1;
}

PyObject *slotbase_subscript_attr(PyObject *op, PyObject *key) {
    return PyObject_GetAttr(op, key);
}

int slotbase_ass_subscript_attr(PyObject *op, PyObject *key, PyObject *value) {
    return PyObject_SetAttr(op, key, value);  // a null value deletes
}

PyObject *slotbase_subscript(PyObject *op, PyObject *key) {
    return PyIndex_Check(key) ? subscript_position(op, key) : PyObject_GetAttr(op, key);
}

int slotbase_ass_subscript(PyObject *op, PyObject *key, PyObject *value) {
    return PyIndex_Check(key) ? ass_subscript_position(op, key, value)
                              : PyObject_SetAttr(op, key, value);
}

// The slots _datatype_collection_mapping takes over from the base: all three
// mapping slots and the sequence slots sq_length to sq_contains (the in-place
// slots stay as they are).
void copy_base_tables(PySequenceMethods *sq, PyMappingMethods *mp, PyTypeObject *base) {
    static const PySequenceMethods no_sequence = {};
    static const PyMappingMethods no_mapping = {};
    const PySequenceMethods *bsq = base && base->tp_as_sequence ? base->tp_as_sequence
                                                                 : &no_sequence;
    const PyMappingMethods *bmp = base && base->tp_as_mapping ? base->tp_as_mapping : &no_mapping;
    *mp = *bmp;
    sq->sq_length = bsq->sq_length;
    sq->sq_concat = bsq->sq_concat;
    sq->sq_repeat = bsq->sq_repeat;
    sq->sq_item = bsq->sq_item;
    sq->was_sq_slice = bsq->was_sq_slice;
    sq->sq_ass_item = bsq->sq_ass_item;
    sq->was_sq_ass_slice = bsq->was_sq_ass_slice;
    sq->sq_contains = bsq->sq_contains;
}

}  // namespace

PyObject *datatype_collection_mapping(PyObject *, PyObject *args) {
    PyObject *cls, *sequence_arg, *mapping_arg, *readonly_arg;
    if (!PyArg_UnpackTuple(args, "_datatype_collection_mapping", 4, 4, &cls, &sequence_arg,
                           &mapping_arg, &readonly_arg))
        return nullptr;
    PyTypeObject *tp = record_class_arg(cls, "_datatype_collection_mapping");
    if (!tp)
        return nullptr;
    int sequence = PyObject_IsTrue(sequence_arg);
    int mapping = sequence < 0 ? -1 : PyObject_IsTrue(mapping_arg);
    int readonly = mapping < 0 ? -1 : PyObject_IsTrue(readonly_arg);
    if (readonly < 0)
        return nullptr;

    // A heap type's slot tables live inside its type object; rewrite those
    // only, never tables shared with another type.
    auto *heap = reinterpret_cast<PyHeapTypeObject *>(tp);
    if (tp->tp_as_sequence != &heap->as_sequence || tp->tp_as_mapping != &heap->as_mapping) {
        PyErr_Format(PyExc_TypeError,
                     "_datatype_collection_mapping(): %s does not own its slot tables",
                     tp->tp_name);
        return nullptr;
    }
    PySequenceMethods *sq = &heap->as_sequence;
    PyMappingMethods *mp = &heap->as_mapping;
    copy_base_tables(sq, mp, tp->tp_base);

    if (sequence && !mapping) {
        sq->sq_length = slotbase_len;
        sq->sq_item = slotbase_item;
        sq->sq_ass_item = readonly ? nullptr : slotbase_ass_item;
        sq->sq_concat = nullptr;
        sq->sq_repeat = nullptr;
        sq->was_sq_slice = nullptr;
        sq->was_sq_ass_slice = nullptr;
        sq->sq_contains = nullptr;
        mp->mp_length = slotbase_len;
        mp->mp_subscript = slotbase_subscript_index;
        mp->mp_ass_subscript = readonly ? nullptr : slotbase_ass_subscript_index;
        tp->tp_flags &= ~Py_TPFLAGS_SEQUENCE;
    } else if (mapping && !sequence) {
        mp->mp_length = slotbase_len;
        mp->mp_subscript = slotbase_subscript_attr;
        mp->mp_ass_subscript = readonly ? nullptr : slotbase_ass_subscript_attr;
        tp->tp_flags &= ~Py_TPFLAGS_MAPPING;
    } else if (mapping && sequence) {
        mp->mp_length = slotbase_len;
        mp->mp_subscript = slotbase_subscript;
        mp->mp_ass_subscript = readonly ? nullptr : slotbase_ass_subscript;
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Special methods for the slots the switches write.  The switches write type
// slots directly, so a record class would support `hash(r)`, `iter(r)` and
// `r[0]` without the `__hash__`, `__iter__` and `__getitem__` attributes that
// duck typing and `collections.abc` look for.  `_datatype_expose_slots` puts
// into the class's dictionary what the interpreter puts there for a slot
// written in C: a wrapper descriptor whose wrapperbase is the interpreter's
// own entry for that slot (taken once from a template type that has every
// slot concerned), so that subclasses inherit the slot function itself.  An
// entry the class sets to None (an option its base had and it switched off)
// empties the slot instead.

namespace {

Py_hash_t template_hash(PyObject *) { return 0; }
PyObject *template_iter(PyObject *) { Py_RETURN_NONE; }
PyObject *template_subscript(PyObject *, PyObject *) { Py_RETURN_NONE; }
int template_ass_subscript(PyObject *, PyObject *, PyObject *) { return 0; }

PyMappingMethods template_as_mapping = {
    .mp_subscript = template_subscript,
    .mp_ass_subscript = template_ass_subscript,
};

PyTypeObject SlotTemplate_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "fennic._slotbase._slot_template",
    .tp_basicsize = sizeof(PyObject),
    .tp_as_mapping = &template_as_mapping,
    .tp_hash = template_hash,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_iter = template_iter,
};

enum class Slot { Hash, Iter, Subscript, AssSubscript };

struct ExposedSlot {
    const char *name;
    Slot slot;
    struct wrapperbase *base;  // the interpreter's, from the template type
};

ExposedSlot exposed_slots[] = {
    {"__hash__", Slot::Hash, nullptr},
    {"__iter__", Slot::Iter, nullptr},
    {"__getitem__", Slot::Subscript, nullptr},
    {"__setitem__", Slot::AssSubscript, nullptr},
    {"__delitem__", Slot::AssSubscript, nullptr},
};

int load_wrapperbases() {
    if (exposed_slots[0].base)
        return 0;
    if (PyType_Ready(&SlotTemplate_Type) < 0)
        return -1;
    for (ExposedSlot &e : exposed_slots) {
        PyObject *d = PyDict_GetItemString(SlotTemplate_Type.tp_dict, e.name);
        if (!d || !Py_IS_TYPE(d, &PyWrapperDescr_Type)) {
            PyErr_Format(PyExc_SystemError, "no slot wrapper for %s", e.name);
            return -1;
        }
        e.base = reinterpret_cast<PyWrapperDescrObject *>(d)->d_base;
    }
    return 0;
}

// The function a record class has in the slot, if it is one of this module's
// (only those get a wrapper: anything else came from the class's own code).
void *own_slot_function(PyTypeObject *tp, Slot slot) {
    PyMappingMethods *mp = tp->tp_as_mapping;
    switch (slot) {
    case Slot::Hash:
        return tp->tp_hash == slotbase_hash ? reinterpret_cast<void *>(tp->tp_hash) : nullptr;
    case Slot::Iter:
        return tp->tp_iter == slotbase_iter ? reinterpret_cast<void *>(tp->tp_iter) : nullptr;
    case Slot::Subscript:
        if (mp && (mp->mp_subscript == slotbase_subscript ||
                   mp->mp_subscript == slotbase_subscript_index ||
                   mp->mp_subscript == slotbase_subscript_attr))
            return reinterpret_cast<void *>(mp->mp_subscript);
        return nullptr;
    case Slot::AssSubscript:
        if (mp && (mp->mp_ass_subscript == slotbase_ass_subscript ||
                   mp->mp_ass_subscript == slotbase_ass_subscript_index ||
                   mp->mp_ass_subscript == slotbase_ass_subscript_attr))
            return reinterpret_cast<void *>(mp->mp_ass_subscript);
        return nullptr;
    }
    return nullptr;
}

void empty_slot(PyTypeObject *tp, Slot slot) {
    switch (slot) {
    case Slot::Hash:
        tp->tp_hash = PyObject_HashNotImplemented;
        break;
    case Slot::Iter:
        tp->tp_iter = nullptr;
        break;
    case Slot::Subscript:
        if (tp->tp_as_mapping)
            tp->tp_as_mapping->mp_subscript = nullptr;
        if (tp->tp_as_sequence)
            tp->tp_as_sequence->sq_item = nullptr;
        break;
    case Slot::AssSubscript:
        if (tp->tp_as_mapping)
            tp->tp_as_mapping->mp_ass_subscript = nullptr;
        if (tp->tp_as_sequence)
            tp->tp_as_sequence->sq_ass_item = nullptr;
        break;
    }
}

}  // namespace

PyObject *datatype_expose_slots(PyObject *, PyObject *cls) {
    PyTypeObject *tp = record_class_arg(cls, "_datatype_expose_slots");
    if (!tp || load_wrapperbases() < 0)
        return nullptr;
    for (const ExposedSlot &e : exposed_slots) {
        PyObject *own = PyDict_GetItemString(tp->tp_dict, e.name);  // borrowed, str key
        if (own == Py_None) {
            empty_slot(tp, e.slot);
            continue;
        }
        void *func = own ? nullptr : own_slot_function(tp, e.slot);
        if (!func)
            continue;
        Ref descr = Ref::steal(PyDescr_NewWrapper(tp, e.base, func));
        if (!descr || PyDict_SetItemString(tp->tp_dict, e.name, descr.get()) < 0)
            return nullptr;
    }
    PyType_Modified(tp);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Record iterator.  It holds the record and reads each field when it gets
// there, so assignments made during the iteration are seen.

PyObject *slotbase_iter(PyObject *op) {
    auto *it = PyObject_New(SlotBaseIterObject, &PySlotBaseIter_Type);
    if (!it)
        return nullptr;
    it->it_pos = 0;
    it->it_len = field_count(Py_TYPE(op));
    it->it_obj = Py_NewRef(op);
    return reinterpret_cast<PyObject *>(it);
}

PyObject *slotbaseiter_next(PyObject *op) {
    auto *it = reinterpret_cast<SlotBaseIterObject *>(op);
    // The record's own field count bounds the read as well: the iterator
    // never trusts a length taken earlier for memory safety.
    if (!it->it_obj || it->it_pos >= it->it_len ||
        it->it_pos >= field_count(Py_TYPE(it->it_obj)))
        return nullptr;
    PyObject *value = record_field(it->it_obj, it->it_pos);
    if (value)
        it->it_pos++;
    return value;
}

void slotbaseiter_dealloc(PyObject *op) {
    auto *it = reinterpret_cast<SlotBaseIterObject *>(op);
    Py_CLEAR(it->it_obj);
    Py_TYPE(op)->tp_free(op);
}

namespace {

PyObject *slotbaseiter_length_hint(PyObject *op, PyObject *) {
    auto *it = reinterpret_cast<SlotBaseIterObject *>(op);
    return PyLong_FromSsize_t(it->it_len - it->it_pos);
}

}  // namespace

PyMethodDef slotbaseiter_methods[] = {
    {"__length_hint__", slotbaseiter_length_hint, METH_NOARGS,
     "Private method returning an estimate of len(list(it))."},
    {"__reduce__", slotbaseiter_reduce, METH_NOARGS, "D.__reduce__()"},
    {"__setstate__", slotbaseiter_setstate, METH_O, "Set state information for unpickling."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace fennic::slotbase
