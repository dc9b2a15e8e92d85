// Release of records and collector support.
//
// How it works.  A record is released in the order the interpreter's own
// objects use: finalizer, weak references (their callbacks still see every
// field value alive), the instance dictionary, the fields, the memory, and
// last the reference to the class (which can be the class's last one).
//
// Every record class, with any options, drops its dictionary and fields
// through the package's bounded-depth release (common/release.h): a record
// that held the last reference to another record (or to any container) nests
// that one's release only up to a fixed depth, then leaves it, still whole, on
// the thread's pending list, which the outermost release drains in a loop.  A
// chain of records of any length is so released in bounded C stack depth, and
// finalizers and weak-reference callbacks of the records further down the
// chain still run, once each, in the thread that dropped the chain.  Fields
// that cannot nest (ints, strings, floats, bytes) and values that other owners
// still hold are dropped directly, so releasing a flat record costs no more
// than it would without any of this.
#include "_slotbase/slotbase.h"

#include "_slotbase/blocks.h"
#include "common/release.h"

namespace fennic::slotbase {

namespace {

// Releases what the record owns besides its class, leaving every slot empty.
// Inlined into the two deallocation functions: releasing a small record is
// hot, and a call of its own would cost a good part of it.
[[gnu::always_inline]] inline void release_contents(PyObject *op, PyTypeObject *tp) {
    if (tp->tp_weaklistoffset != 0)
        PyObject_ClearWeakRefs(op);
    if (PyObject **dict = record_dict_slot(op))
        release::clear(*dict);
    release::clear_all_forward(record_fields(op), field_count(tp));
}

}  // namespace

// --- deallocation -------------------------------------------------------------

void slotbase_dealloc(PyObject *op) {
    PyTypeObject *tp = Py_TYPE(op);
    if (tp->tp_finalize && PyObject_CallFinalizerFromDealloc(op) < 0)
        return;  // resurrected
    release_contents(op, tp);
    blocks::give(op, tp);  // kept for the next record of its size, or freed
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
    release_contents(op, tp);
    freefunc free = tp->tp_free;  // taken first: dropping the class may destroy it
    free(op);
    if (tp->tp_flags & Py_TPFLAGS_HEAPTYPE)
        Py_DECREF(tp);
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
        release::clear(*dict);
    release::clear_all_forward(record_fields(op), field_count(Py_TYPE(op)));
    return 0;
}

}  // namespace fennic::slotbase
