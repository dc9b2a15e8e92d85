// Release of records, collector support, and the deep release of chains.
//
// How it works.  A record is released in the order the interpreter's own
// objects use: finalizer, weak references (their callbacks still see every
// field value alive), the instance dictionary, the fields, the memory, and
// last the reference to the class (which can be the class's last one).
//
// Records of classes with cyclic GC go through the interpreter's trashcan,
// which turns a long chain of nested releases into a loop.  The trashcan
// needs the collector's header, so classes without GC can ask for the deep
// release instead: their finalizer empties the record's fields, moving every
// record it held exclusively to a module-level pending list rather than
// releasing it on the spot.  The outermost deep release drains that list
// front to back, emptying each queued record the same way before dropping
// it; a deep release that starts while the list is draining (a queued
// record's own finalizer, or any release run by a finalizer) only queues and
// returns.  The stack therefore stays flat however long the chain.
#include "_slotbase/slotbase.h"

namespace fennic::slotbase {

namespace {

// Releases what the record owns besides its class, leaving every slot empty.
// Inlined into the two deallocation functions: releasing a small record is
// hot, and a call of its own would cost a good part of it.
[[gnu::always_inline]] inline void release_contents(PyObject *op, PyTypeObject *tp) {
    if (tp->tp_weaklistoffset != 0)
        PyObject_ClearWeakRefs(op);
    if (PyObject **dict = record_dict_slot(op))
        Py_CLEAR(*dict);
    PyObject **fields = record_fields(op);
    const Py_ssize_t n = field_count(tp);
    for (Py_ssize_t i = 0; i < n; i++)
        Py_CLEAR(fields[i]);
}

// --- deep release -----------------------------------------------------------

PyObject *pending = nullptr;  // list of records whose fields are yet to be emptied
bool draining = false;        // an outer deep release is draining `pending`

// A record that may have its fields emptied ahead of its own release: one
// made by the package's metaclass whose class runs no finalizer of its own (a
// user's __del__ must still see the fields) and that has no weak references
// (their callbacks run before any field is released).  Any other record is
// released on the spot, which costs one level of stack, not one per link:
// its fields go through the pending list again.
bool is_queueable_record(PyObject *v) {
    PyTypeObject *tp = Py_TYPE(v);
    if (Py_TYPE(tp) != bound_datatype)
        return false;
    if (tp->tp_finalize != nullptr && tp->tp_finalize != slotbase_deep_finalize)
        return false;
    return tp->tp_weaklistoffset == 0 ||
           *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(v) + tp->tp_weaklistoffset) ==
               nullptr;
}

// Empties the fields of `op`: exclusively held records move to the pending
// list, everything else is released.  A record that cannot be queued (memory
// exhausted) is released at once instead, by its ordinary release.
void empty_fields(PyObject *op) {
    PyObject **fields = record_fields(op);
    const Py_ssize_t n = field_count(Py_TYPE(op));
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *v = fields[i];
        if (!v)
            continue;
        fields[i] = nullptr;
        if (Py_REFCNT(v) == 1 && pending && is_queueable_record(v)) {
            if (PyList_Append(pending, v) < 0)
                PyErr_Clear();
        }
        Py_DECREF(v);  // drops the field's reference; the list keeps its own
    }
}

// Drops the taken-out front entries of the pending list once they are the
// larger part of it, so that a long drain does not grow the list without bound.
void compact_pending(Py_ssize_t &head) {
    constexpr Py_ssize_t kMinCompaction = 1024;
    if (head < kMinCompaction || head * 2 < PyList_GET_SIZE(pending))
        return;
    if (PyList_SetSlice(pending, 0, head, nullptr) < 0) {
        PyErr_Clear();  // try again later; the list only stays longer meanwhile
        return;
    }
    head = 0;
}

void drain_pending() {
    Py_ssize_t head = 0;
    while (head < PyList_GET_SIZE(pending)) {
        // Take the entry's reference out of the list; None (immortal) keeps
        // the list well-formed until it is compacted or cleared.
        PyObject *rec = PyList_GET_ITEM(pending, head);
        PyList_SET_ITEM(pending, head, Py_NewRef(Py_None));
        head++;
        // A record that gained another reference since it was queued keeps
        // its fields and lives on.
        if (Py_REFCNT(rec) == 1)
            empty_fields(rec);
        Py_DECREF(rec);  // its own release finds its fields empty
        compact_pending(head);
    }
    // Clearing the whole list never allocates and runs no Python code.
    PyList_SetSlice(pending, 0, PyList_GET_SIZE(pending), nullptr);
}

}  // namespace

void slotbase_deep_finalize(PyObject *op) {
    // A finalizer leaves the current exception alone.
    PyObject *exc = PyErr_GetRaisedException();
    if (!pending) {
        pending = PyList_New(0);
        if (pending)
            PyObject_GC_UnTrack(pending);  // out of reach of gc.get_objects()
        else
            PyErr_Clear();  // nothing is queued: fields are released one by one
    }
    if (draining) {
        empty_fields(op);
    } else {
        draining = true;
        empty_fields(op);
        if (pending && PyList_GET_SIZE(pending) > 0)
            drain_pending();
        draining = false;
    }
    PyErr_SetRaisedException(exc);
}

// --- deallocation -------------------------------------------------------------

void slotbase_dealloc(PyObject *op) {
    PyTypeObject *tp = Py_TYPE(op);
    if (tp->tp_finalize == slotbase_deep_finalize) {
        // The deep release creates no reference to the record, so it needs no
        // guard against resurrection.  Weak references go first, as in every
        // release: their callbacks run before any field is emptied.
        if (tp->tp_weaklistoffset != 0)
            PyObject_ClearWeakRefs(op);
        slotbase_deep_finalize(op);
    } else if (tp->tp_finalize && PyObject_CallFinalizerFromDealloc(op) < 0) {
        return;  // resurrected
    }
    release_contents(op, tp);
    tp->tp_free(op);
    if (tp->tp_flags & Py_TPFLAGS_HEAPTYPE)
        Py_DECREF(tp);
}

void slotbase_dealloc_gc(PyObject *op) {
    PyTypeObject *tp = Py_TYPE(op);
    // The finalizer runs while the record is still tracked, so that a record
    // it resurrects stays known to the collector.
    if (tp->tp_finalize && PyObject_CallFinalizerFromDealloc(op) < 0)
        return;
    PyObject_GC_UnTrack(op);
    Py_TRASHCAN_BEGIN(op, slotbase_dealloc_gc)
    release_contents(op, tp);
    freefunc free = tp->tp_free;  // taken first: dropping the class may destroy it
    free(op);
    if (tp->tp_flags & Py_TPFLAGS_HEAPTYPE)
        Py_DECREF(tp);
    Py_TRASHCAN_END
}

// --- collector support ----------------------------------------------------------

int slotbase_traverse(PyObject *op, visitproc visit, void *arg) {
    PyTypeObject *tp = Py_TYPE(op);
    PyObject **fields = record_fields(op);
    const Py_ssize_t n = field_count(tp);
    for (Py_ssize_t i = 0; i < n; i++)
        Py_VISIT(fields[i]);
    if (PyObject **dict = record_dict_slot(op))
        Py_VISIT(*dict);
    // The record owns a reference to its class: without this visit a class
    // that (through its namespace) refers to one of its own records would
    // never be collected.
    if (tp->tp_flags & Py_TPFLAGS_HEAPTYPE)
        Py_VISIT(tp);
    return 0;
}

int slotbase_clear(PyObject *op) {
    if (PyObject **dict = record_dict_slot(op))
        Py_CLEAR(*dict);
    PyObject **fields = record_fields(op);
    const Py_ssize_t n = field_count(Py_TYPE(op));
    for (Py_ssize_t i = 0; i < n; i++)
        Py_CLEAR(fields[i]);
    return 0;
}

}  // namespace fennic::slotbase
