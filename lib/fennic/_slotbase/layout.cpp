// Record class layout and configuration switches.
//
// `_slotbase_type_init` sizes a freshly created record class from its
// `__fields__` and resets it to the plain, collector-free variant; each
// `_datatype_*` switch then adds one capability by writing a few slots or
// flags; `_pytype_modified` ends the configuration.  The package calls them
// while it builds the class, before any code of the user sees the class.
//
// A record made under one layout must never be read under another, so the
// class's tp_alloc also says where the class stands:
//
//   PyType_GenericAlloc      as `type.__new__` leaves it: not laid out
//   slotbase_alloc_unready   laid out, being configured
//   slotbase_alloc_first     configured, no record made yet
//   slotbase_alloc(_gc)      records exist: the layout is fixed
//
// Constructors allocate through `record_alloc`, which makes records only in
// the last two states (the first allocation moves the class on to the last,
// for free: the steady state is checked first), and the switches that change
// the size or the memory management refuse a class that has records.
#include "_slotbase/slotbase.h"

namespace fennic::slotbase {

namespace {

// A class that has made records: its layout can no longer change.
bool has_records(PyTypeObject *tp) {
    return tp->tp_alloc == slotbase_alloc || tp->tp_alloc == slotbase_alloc_gc;
}

// Refuses a layout change of a class that has records (-1 with TypeError).
int check_layout_open(PyTypeObject *tp, const char *func) {
    if (!has_records(tp))
        return 0;
    PyErr_Format(PyExc_TypeError,
                 "%s(): record class %.200s already has instances; its layout cannot change", func,
                 tp->tp_name);
    return -1;
}

PyObject *refuse_records(PyTypeObject *tp) {
    PyErr_Format(PyExc_TypeError, "record class %.200s is not laid out and cannot make instances",
                 tp->tp_name);
    return nullptr;
}

constexpr Py_ssize_t kSlotSize = sizeof(PyObject *);

// Appends the dict slot behind the fields, keeping a weakref slot (if any) last.
void add_dict_slot(PyTypeObject *tp) {
    if (tp->tp_dictoffset != 0)
        return;
    Py_ssize_t end = tp->tp_basicsize;
    if (tp->tp_weaklistoffset != 0) {
        tp->tp_dictoffset = end - kSlotSize;
        tp->tp_weaklistoffset = end;
    } else {
        tp->tp_dictoffset = end;
    }
    tp->tp_basicsize = end + kSlotSize;
}

// Gives the class an `__dict__` attribute (vars(), repr of the dictionary)
// unless a class on its MRO already has one: the metaclass creates record
// classes without the interpreter's own `__dict__` descriptor.
int add_dict_descriptor(PyTypeObject *tp) {
    static PyGetSetDef dict_getset = {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict,
                                      nullptr, nullptr};
    Ref name = Ref::steal(PyUnicode_InternFromString("__dict__"));
    if (!name)
        return -1;
    PyObject *mro = tp->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); i++) {
        PyObject *dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        int found = dict ? PyDict_Contains(dict, name.get()) : 0;
        if (found != 0)
            return found < 0 ? -1 : 0;
    }
    Ref descr = Ref::steal(PyDescr_NewGetSet(tp, &dict_getset));
    if (!descr || PyDict_SetItem(tp->tp_dict, name.get(), descr.get()) < 0)
        return -1;
    PyType_Modified(tp);
    return 0;
}

void add_weakref_slot(PyTypeObject *tp) {
    if (tp->tp_weaklistoffset != 0)
        return;
    tp->tp_weaklistoffset = tp->tp_basicsize;
    tp->tp_basicsize += kSlotSize;
}

// The `__new__` entry the class inherits: the first one on its MRO after the
// class itself.  Borrowed, or null with no error set.
PyObject *inherited_new(PyTypeObject *tp, PyObject *name) {
    PyObject *mro = tp->tp_mro;
    for (Py_ssize_t i = 1; mro && i < PyTuple_GET_SIZE(mro); i++) {
        PyObject *dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        PyObject *value = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
        if (value || PyErr_Occurred()) {
            PyErr_Clear();  // a failed lookup counts as none
            return value;
        }
    }
    return nullptr;
}

// Makes `func` the class's constructor.  The interpreter's `__new__` wrapper
// refuses to run a constructor other than the class's tp_new ("... is not
// safe"), so a `__new__` inherited from a base with another constructor
// would make `P.__new__(P)` fail: such a class gets its own `__new__` entry.
// A class whose base's entry already runs `func` inherits that entry, as a
// class written in Python inherits its base's `__new__`, so that a `__new__`
// assigned to the base later reaches the class too.
int set_constructor(PyTypeObject *tp, newfunc func) {
    // The interpreter's wrapper function, taken from object.__new__ and bound
    // to this class instead.
    Ref object_new = Ref::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject *>(&PyBaseObject_Type), "__new__"));
    if (!object_new)
        return -1;
    if (!PyCFunction_Check(object_new.get())) {
        PyErr_SetString(PyExc_SystemError, "object.__new__ is not a builtin function");
        return -1;
    }
    PyMethodDef *def = reinterpret_cast<PyCFunctionObject *>(object_new.get())->m_ml;
    Ref name = Ref::steal(PyUnicode_InternFromString("__new__"));
    if (!name)
        return -1;
    PyObject *own = PyDict_GetItemWithError(tp->tp_dict, name.get());
    if (!own && PyErr_Occurred())
        return -1;
    PyObject *inherited = own ? nullptr : inherited_new(tp, name.get());
    PyObject *bound = inherited && PyCFunction_Check(inherited) &&
                              reinterpret_cast<PyCFunctionObject *>(inherited)->m_ml == def
                          ? PyCFunction_GET_SELF(inherited)
                          : nullptr;
    if (!bound || !PyType_Check(bound) || reinterpret_cast<PyTypeObject *>(bound)->tp_new != func) {
        Ref wrapper = Ref::steal(PyCFunction_NewEx(def, reinterpret_cast<PyObject *>(tp), nullptr));
        if (!wrapper || PyDict_SetItem(tp->tp_dict, name.get(), wrapper.get()) < 0)
            return -1;
    }
    tp->tp_new = func;
    PyType_Modified(tp);
    return 0;
}

}  // namespace

// --- allocation states ----------------------------------------------------------

PyObject *slotbase_alloc_unready(PyTypeObject *tp, Py_ssize_t) { return refuse_records(tp); }

PyObject *slotbase_alloc_first(PyTypeObject *tp, Py_ssize_t nitems) {
    allocfunc steady = (tp->tp_flags & Py_TPFLAGS_HAVE_GC) ? slotbase_alloc_gc : slotbase_alloc;
    PyObject *op = steady(tp, nitems);
    if (op)
        tp->tp_alloc = steady;
    return op;
}

PyObject *record_alloc_slow(PyTypeObject *tp) {
    if (tp->tp_alloc == slotbase_alloc_first)
        return slotbase_alloc_first(tp, 0);
    return refuse_records(tp);
}

// --- configuration functions ----------------------------------------------------

PyTypeObject *record_class_arg(PyObject *arg, const char *func) {
    if (PyType_Check(arg)) {
        auto *tp = reinterpret_cast<PyTypeObject *>(arg);
        if ((tp->tp_flags & Py_TPFLAGS_HEAPTYPE) && is_record_type(tp))
            return tp;
    }
    PyErr_Format(PyExc_TypeError, "%s() argument must be a record class, not %R", func, arg);
    return nullptr;
}

PyObject *slotbase_type_init(PyObject *, PyObject *args) {
    if (PyTuple_GET_SIZE(args) != 1) {
        PyErr_SetString(PyExc_TypeError, "number of arguments != 1");
        return nullptr;
    }
    PyObject *arg = PyTuple_GET_ITEM(args, 0);
    if (!PyType_Check(arg) ||
        !(PyType_GetFlags(reinterpret_cast<PyTypeObject *>(arg)) & Py_TPFLAGS_HEAPTYPE)) {
        PyErr_Format(PyExc_TypeError,
                     "_slotbase_type_init() argument must be a class created in Python, not %R",
                     arg);
        return nullptr;
    }
    auto *tp = reinterpret_cast<PyTypeObject *>(arg);
    PyTypeObject *base = tp->tp_base;
    if (!base || !is_record_type(base)) {
        PyErr_Format(PyExc_TypeError,
                     "common base class %s should be subclass of slotbase or datastruct",
                     base ? base->tp_name : "NULL");
        return nullptr;
    }

    Ref fields = Ref::steal(PyMapping_GetItemString(tp->tp_dict, "__fields__"));
    if (!fields) {
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "__fields__ is missing");
        }
        return nullptr;
    }
    Py_ssize_t n;
    if (PyTuple_Check(fields.get())) {
        n = PyTuple_GET_SIZE(fields.get());
    } else {
        n = PyNumber_AsSsize_t(fields.get(), PyExc_IndexError);
        if (n == -1 && PyErr_Occurred())
            return nullptr;
        if (n < 0) {
            PyErr_SetString(PyExc_TypeError, "number of fields should not be negative");
            return nullptr;
        }
    }
    fields.reset();
    // A derived record class extends its base's field vector; fewer fields
    // would leave the base's field descriptors pointing past the end of the
    // derived class's records.
    if (n < field_count(base)) {
        PyErr_Format(PyExc_TypeError,
                     "number of fields (%zd) should not be less than in the base class %s (%zd)", n,
                     base->tp_name, field_count(base));
        return nullptr;
    }
    if (n > (PY_SSIZE_T_MAX - (Py_ssize_t)sizeof(PyObject)) / kSlotSize - 2) {
        PyErr_SetString(PyExc_IndexError, "number of fields is too large");
        return nullptr;
    }
    if (check_layout_open(tp, "_slotbase_type_init") < 0)
        return nullptr;

    tp->tp_itemsize = n;
    tp->tp_basicsize = (Py_ssize_t)sizeof(PyObject) + kSlotSize * n;
    tp->tp_flags &= ~(Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF);
    tp->tp_dictoffset = 0;
    tp->tp_weaklistoffset = 0;
    if (base == &DataStruct_Type) {
        tp->tp_flags &= ~Py_TPFLAGS_BASETYPE;
    } else {
        // A base's dict and weakref slots lay behind the base's own fields,
        // where the derived class keeps more fields: re-place them behind
        // this class's field vector, dict first.
        if (base->tp_dictoffset != 0)
            add_dict_slot(tp);
        if (base->tp_weaklistoffset != 0)
            add_weakref_slot(tp);
    }
    tp->tp_alloc = slotbase_alloc_unready;  // until _pytype_modified
    tp->tp_dealloc = slotbase_dealloc;
    tp->tp_free = PyObject_Free;
    tp->tp_flags &= ~Py_TPFLAGS_HAVE_GC;
    tp->tp_flags |= Py_TPFLAGS_HEAPTYPE;
    if (base->tp_hash)
        tp->tp_hash = base->tp_hash;
    if (base->tp_iter)
        tp->tp_iter = base->tp_iter;
    tp->tp_traverse = nullptr;
    tp->tp_clear = nullptr;
    tp->tp_is_gc = nullptr;
    PyType_Modified(tp);
    Py_RETURN_NONE;
}

PyObject *pytype_modified(PyObject *, PyObject *args) {
    if (PyTuple_GET_SIZE(args) < 1) {
        PyErr_SetString(PyExc_TypeError, "_pytype_modified() needs the record class");
        return nullptr;
    }
    PyTypeObject *tp = record_class_arg(PyTuple_GET_ITEM(args, 0), "_pytype_modified");
    if (!tp)
        return nullptr;
    tp->tp_flags &= ~Py_TPFLAGS_READYING;
    if (tp->tp_alloc == slotbase_alloc_unready)
        tp->tp_alloc = slotbase_alloc_first;  // configured: records may be made
    PyType_Modified(tp);
    if (PyType_Ready(tp) < 0) {
        fputs("PyType_Ready failed\n", stdout);
        fflush(stdout);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Each switch below validates its argument the same way and returns None.
// clang-format off
#define RECORD_CLASS_OR_FAIL(tp, arg, name)            \
    PyTypeObject *tp = record_class_arg((arg), name); \
    if (!tp)                                           \
        return nullptr
// clang-format on

PyObject *datatype_use_dict(PyObject *, PyObject *cls) {
    RECORD_CLASS_OR_FAIL(tp, cls, "_datatype_use_dict");
    if (check_layout_open(tp, "_datatype_use_dict") < 0)
        return nullptr;
    add_dict_slot(tp);
    if (add_dict_descriptor(tp) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *datatype_use_weakref(PyObject *, PyObject *cls) {
    RECORD_CLASS_OR_FAIL(tp, cls, "_datatype_use_weakref");
    if (check_layout_open(tp, "_datatype_use_weakref") < 0)
        return nullptr;
    add_weakref_slot(tp);
    Py_RETURN_NONE;
}

PyObject *datatype_hashable(PyObject *, PyObject *cls) {
    RECORD_CLASS_OR_FAIL(tp, cls, "_datatype_hashable");
    tp->tp_hash = slotbase_hash;
    Py_RETURN_NONE;
}

PyObject *datatype_iterable(PyObject *, PyObject *cls) {
    RECORD_CLASS_OR_FAIL(tp, cls, "_datatype_iterable");
    tp->tp_iter = slotbase_iter;
    Py_RETURN_NONE;
}

PyObject *datatype_enable_gc(PyObject *, PyObject *cls) {
    RECORD_CLASS_OR_FAIL(tp, cls, "_datatype_enable_gc");
    if (check_layout_open(tp, "_datatype_enable_gc") < 0)
        return nullptr;
    // The collector's allocation is chosen by the class's first allocation
    // (slotbase_alloc_first reads the flag), so tp_alloc keeps its state.
    tp->tp_flags |= Py_TPFLAGS_HAVE_GC;
    tp->tp_traverse = slotbase_traverse;
    tp->tp_clear = slotbase_clear;
    tp->tp_dealloc = slotbase_dealloc_gc;
    tp->tp_free = PyObject_GC_Del;
    Py_RETURN_NONE;
}

PyObject *datatype_deep_dealloc(PyObject *, PyObject *cls) {
    // Every record class releases chains of any length in bounded depth
    // (lifetime.cpp), so the option changes nothing: it stays accepted for
    // the code that asks for it, and a finalizer the class has stays its own.
    RECORD_CLASS_OR_FAIL(tp, cls, "_datatype_deep_dealloc");
    (void)tp;
    Py_RETURN_NONE;
}

PyObject *datatype_vectorcall(PyObject *, PyObject *cls) {
    RECORD_CLASS_OR_FAIL(tp, cls, "_datatype_vectorcall");
    if (set_constructor(tp, datastruct_new) < 0)
        return nullptr;
    tp->tp_init = datastruct_init;
    tp->tp_vectorcall = datastruct_vectorcall;
    Py_RETURN_NONE;
}

PyObject *datatype_immutable(PyObject *, PyObject *cls) {
    RECORD_CLASS_OR_FAIL(tp, cls, "_datatype_immutable");
    tp->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    Py_RETURN_NONE;
}

PyObject *datatype_copy_default(PyObject *, PyObject *cls) {
    RECORD_CLASS_OR_FAIL(tp, cls, "_datatype_copy_default");
    if (set_constructor(tp, slotbase_new_copy_default) < 0)
        return nullptr;
    // slotbase_new_copy_default leaves the positional values and keywords to
    // tp_init: a datastruct-style tp_init (which does nothing) would drop
    // them, and the fast call would bypass the copying constructor.
    if (tp->tp_init == datastruct_init)
        tp->tp_init = slotbase_init;
    if (tp->tp_vectorcall == datastruct_vectorcall)
        tp->tp_vectorcall = nullptr;
    Py_RETURN_NONE;
}

PyObject *datatype_from_basetype_hashable(PyObject *, PyObject *cls) {
    RECORD_CLASS_OR_FAIL(tp, cls, "_datatype_from_basetype_hashable");
    PyObject *bases = tp->tp_bases;
    for (Py_ssize_t i = 0; bases && i < PyTuple_GET_SIZE(bases); i++) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(bases, i));
        if (base->tp_hash) {
            tp->tp_hash = base->tp_hash;
            Py_RETURN_TRUE;
        }
    }
    Py_RETURN_FALSE;
}

PyObject *datatype_from_basetype_iterable(PyObject *, PyObject *cls) {
    RECORD_CLASS_OR_FAIL(tp, cls, "_datatype_from_basetype_iterable");
    PyObject *bases = tp->tp_bases;
    for (Py_ssize_t i = 0; bases && i < PyTuple_GET_SIZE(bases); i++) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(bases, i));
        if (base->tp_iter == slotbase_iter) {
            tp->tp_iter = slotbase_iter;
            Py_RETURN_TRUE;
        }
    }
    Py_RETURN_FALSE;
}

#undef RECORD_CLASS_OR_FAIL

}  // namespace fennic::slotbase
