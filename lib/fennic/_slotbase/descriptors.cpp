// Field descriptors: slotbaseproperty, member_new, _is_readonly_member.
//
// How it works.  A field is reached by name through a descriptor in the
// record class's namespace.  `member_new` builds the interpreter's own member
// descriptor over the field's slot, so that reading and writing run entirely
// in the interpreter's member code, which also refuses instances of other
// classes.  It accepts only a record class and a position inside its field
// vector; subclasses only add fields, so the slot exists in every instance
// the descriptor will accept.  `slotbaseproperty` is a small descriptor of
// our own that reads and writes the slot by position; it checks at each
// access that it was given a record that has that field.
#include "_slotbase/slotbase.h"

#include <cstddef>

namespace fennic::slotbase {

namespace {

SlotBasePropertyObject *as_property(PyObject *op) {
    return reinterpret_cast<SlotBasePropertyObject *>(op);
}

// The field slot the descriptor refers to in `obj`, or null with TypeError
// when `obj` is no record or has no field at that position.
PyObject **property_slot(PyObject *self, PyObject *obj) {
    const Py_ssize_t index = as_property(self)->index;
    if (!is_record(obj)) {
        PyErr_Format(PyExc_TypeError,
                     "slotbaseproperty of field %zd needs a record, not a '%.200s' object", index,
                     Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    const Py_ssize_t n = field_count(Py_TYPE(obj));
    if (index < 0 || index >= n) {
        PyErr_Format(PyExc_TypeError,
                     "slotbaseproperty of field %zd does not fit '%.200s' records, "
                     "which have %zd fields",
                     index, Py_TYPE(obj)->tp_name, n);
        return nullptr;
    }
    return record_fields(obj) + index;
}

PyObject *slotbaseproperty_index(PyObject *self, void *) {
    return PyLong_FromSsize_t(as_property(self)->index);
}

PyObject *slotbaseproperty_readonly(PyObject *self, void *) {
    return PyBool_FromLong(as_property(self)->readonly);
}

}  // namespace

// ---------------------------------------------------------------------------
// slotbaseproperty

PyGetSetDef slotbaseproperty_getset[] = {
    {"index", slotbaseproperty_index, nullptr, nullptr, nullptr},
    {"readonly", slotbaseproperty_readonly, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject *slotbaseproperty_new(PyTypeObject *tp, PyObject *args, PyObject *) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs == 0 || nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "number of args is 1 or 2");
        return nullptr;
    }
    const Py_ssize_t index = PyNumber_AsSsize_t(PyTuple_GET_ITEM(args, 0), PyExc_IndexError);
    if (index == -1 && PyErr_Occurred())
        return nullptr;
    int readonly = 0;
    if (nargs == 2 && (readonly = PyObject_IsTrue(PyTuple_GET_ITEM(args, 1))) < 0)
        return nullptr;
    // tp_alloc, so that a subclass made in Python gets its collector header
    // and instance dictionary.
    PyObject *op = tp->tp_alloc(tp, 0);
    if (!op)
        return nullptr;
    as_property(op)->index = index;
    as_property(op)->readonly = readonly;
    return op;
}

void slotbaseproperty_dealloc(PyObject *op) {
    PyTypeObject *tp = Py_TYPE(op);
    tp->tp_free(op);
    // A subclass made in Python releases through subtype_dealloc, which drops
    // the class reference itself after calling this function.
    if ((tp->tp_flags & Py_TPFLAGS_HEAPTYPE) && tp->tp_dealloc == slotbaseproperty_dealloc)
        Py_DECREF(tp);
}

PyObject *slotbaseproperty_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None)
        return Py_NewRef(self);
    if (!property_slot(self, obj))
        return nullptr;
    return record_field(obj, as_property(self)->index);
}

int slotbaseproperty_set(PyObject *self, PyObject *obj, PyObject *value) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "The field and it's value can't be deleted");
        return -1;
    }
    if (!obj || obj == Py_None)
        return 0;
    if (as_property(self)->readonly) {
        PyErr_SetString(PyExc_AttributeError, "the field is readonly");
        return -1;
    }
    PyObject **slot = property_slot(self, obj);
    if (!slot)
        return -1;
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

// ---------------------------------------------------------------------------
// member_new, _is_readonly_member

PyObject *member_new(PyObject *, PyObject *args) {
    if (PyTuple_GET_SIZE(args) != 4) {
        PyErr_SetString(PyExc_ValueError, "n_args != 4");
        return nullptr;
    }
    PyObject *cls = PyTuple_GET_ITEM(args, 0);
    const Py_ssize_t index = PyLong_AsSsize_t(PyTuple_GET_ITEM(args, 2));
    if (index == -1 && PyErr_Occurred())
        return nullptr;
    const Py_ssize_t readonly = PyLong_AsSsize_t(PyTuple_GET_ITEM(args, 3));
    if (readonly == -1 && PyErr_Occurred())
        return nullptr;
    PyTypeObject *tp = record_class_arg(cls, "member_new");
    if (!tp)
        return nullptr;
    if (index < 0 || index >= field_count(tp)) {
        PyErr_Format(PyExc_ValueError, "field index %zd out of range for %.200s with %zd fields",
                     index, tp->tp_name, field_count(tp));
        return nullptr;
    }
    // The member definition points at the UTF-8 form of the name, which
    // d_name keeps alive as long as the descriptor uses the definition.
    PyObject *name = PyTuple_GET_ITEM(args, 1);
    if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_ValueError, "Can not convert unicode string to char*");
        return nullptr;
    }
    Py_INCREF(name);
    PyUnicode_InternInPlace(&name);
    Ref interned = Ref::steal(name);
    const char *utf8 = PyUnicode_AsUTF8(name);
    if (!utf8) {
        PyErr_SetString(PyExc_ValueError, "Can not convert unicode string to char*");
        return nullptr;
    }

    // The interpreter's member descriptor does not own its definition, and
    // frees nothing but itself: the definition is therefore allocated in the
    // descriptor's own memory block, right behind the descriptor, and goes
    // with it.  The block comes zeroed and untracked.
    Ref descr =
        Ref::steal(PyUnstable_Object_GC_NewWithExtraData(&PyMemberDescr_Type, sizeof(PyMemberDef)));
    if (!descr) {
        PyErr_SetString(PyExc_ValueError,
                        "Memory error when allocate memory for PyMemberDescrObject");
        return nullptr;
    }
    auto *def = reinterpret_cast<PyMemberDef *>(reinterpret_cast<char *>(descr.get()) +
                                                PyMemberDescr_Type.tp_basicsize);
    def->name = utf8;
    def->type = Py_T_OBJECT_EX;
    def->offset = static_cast<Py_ssize_t>(sizeof(PyObject) + index * sizeof(PyObject *));
    def->flags = readonly ? Py_READONLY : 0;
    def->doc = nullptr;

    auto *member = reinterpret_cast<PyMemberDescrObject *>(descr.get());
    member->d_common.d_type = reinterpret_cast<PyTypeObject *>(Py_NewRef(cls));
    member->d_common.d_name = interned.release();
    member->d_common.d_qualname = nullptr;
    member->d_member = def;
    PyObject_GC_Track(descr.get());
    return descr.release();
}

PyObject *is_readonly_member(PyObject *, PyObject *args) {
    if (PyTuple_GET_SIZE(args) != 1) {
        PyErr_Format(PyExc_TypeError,
                     "_is_readonly_member() takes exactly one argument (%zd given)",
                     PyTuple_GET_SIZE(args));
        return nullptr;
    }
    PyObject *descr = PyTuple_GET_ITEM(args, 0);
    if (Py_IS_TYPE(descr, &PyMemberDescr_Type))
        return PyBool_FromLong(reinterpret_cast<PyMemberDescrObject *>(descr)->d_member->flags ==
                               Py_READONLY);
    if (Py_IS_TYPE(descr, &SlotBaseProperty_Type))
        return PyBool_FromLong(as_property(descr)->readonly);
    PyErr_Format(PyExc_TypeError,
                 "_is_readonly_member() argument must be a member descriptor or a "
                 "slotbaseproperty, not %.200s",
                 Py_TYPE(descr)->tp_name);
    return nullptr;
}

}  // namespace fennic::slotbase
