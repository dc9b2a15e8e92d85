// What fennic needs from the interpreter beyond its stable, public C API, in
// one place.  fennic builds against CPython 3.12 and 3.13; code that must
// differ between them tests PY_VERSION_HEX here or next to its use, with the
// reason beside the test.
//
// Private functions still called, why, and the public alternative:
//
// - `_PyType_Name(tp)`: the type's name after the last dot, for messages that
//   read like the built-in types' own ("'slimrow' object does not support
//   ...").  Exported on both versions.  Alternative: `PyType_GetName(tp)`
//   (3.11+) returns a new string object, which an error path can afford but
//   must release; 3.13's `PyErr_Format` also knows `%T`/`%N`, 3.12's does not.
//   Reached only through `fennic::compat::type_name` below, so the switch is
//   one line once 3.12 is dropped.
// - `_PyObject_GetDictPtr(op)`: the address of an instance dictionary slot of
//   a Python subclass of a container, to copy or restore its attributes.
//   Alternative: `PyObject_GenericGetDict`, which creates the dictionary when
//   there is none (a copy would then grow one it did not have).  Reached only
//   through `fennic::compat::dict_ptr` below.
// - `_Py_IsImmortal(op)`: whether dropping a reference to `op` can do
//   nothing, tested first by the bounded-depth release (common/release.h),
//   because small ints, None, True and False are the commonest contents of
//   records and containers.  An inline function of both versions' headers,
//   which `Py_DECREF` itself calls.  Alternative: `PyUnstable_IsImmortal`
//   (3.14).  Reached only through `fennic::compat::is_immortal` below.
//
// Object layouts read beyond the stable API (declared in the public
// cpython/ headers of both versions):
// - `PyWrapperDescrObject::d_base`: the interpreter's own wrapperbase of a
//   slot, taken from a template type's slot wrapper, so that the
//   `__getitem__`, `__iter__`, `__hash__`, ... entries fennic adds to record
//   classes are the interpreter's kind (subclasses then inherit the slot
//   function itself).  Used by `_datatype_expose_slots` (_slotbase/access.cpp).
// - `PyMemberDescrObject::d_member->flags`: whether a field is read-only
//   (_slotbase/descriptors.cpp, functions.cpp).
// - `PyMethodDescrObject::d_method->ml_meth`: whether a class's `__reduce__`
//   is the records' own, so that `__reduce_ex__` can reduce directly
//   (_slotbase/pickle.cpp).
//
// Unstable API (public, versioned by the interpreter, present on both):
// - `PyUnstable_Long_IsCompact` / `PyUnstable_Long_CompactValue`: read a
//   small int without a call, on the subscript fast path and in record
//   comparison and hashing.
// - `PyUnstable_Object_GC_NewWithExtraData`: a member descriptor allocated
//   with room behind it for its member definition, which the interpreter's
//   descriptor does not own and would otherwise never free (`member_new`).
// - `PyUnstable_Type_AssignVersionTag` and `tp_version_tag`: a record
//   class's own `__fields__` and `__default_vals__` are cached between
//   constructor calls for as long as the class keeps its version tag
//   (_slotbase/construct.cpp).
//
// Behaviour that differs between the versions and that fennic relies on:
// - Immortal objects (3.12+): static types, `None`, small ints, and on 3.12
//   interned strings keep a fixed reference count; 3.13 also makes every
//   static type of an extension module immortal.  Code that asks "do we hold
//   the last reference" (`Py_REFCNT(op) == 1`) is unaffected; the tests' leak
//   check refuses immortal objects and checks traced memory instead.
// - Releasing an object: `Py_DECREF` of a last reference calls the type's
//   `tp_dealloc` through `_Py_Dealloc`, which in a release build of 3.12 does
//   nothing else; 3.13's also reports the release to a reference tracer when
//   one is set (`PyRefTracer_SetTracer`; tracemalloc sets one), and debug
//   builds of both count every reference dropped.  Code that frees an object
//   of a known type by calling its dealloc itself asks `frees_directly()`
//   first.
// - C recursion: 3.12 counts `Py_EnterRecursiveCall` against
//   `sys.getrecursionlimit()`, 3.13 against a fixed C limit.  fennic guards
//   its recursive hashes with it and bounds its releases itself, so neither
//   limit decides whether a long chain can be released.
// - Critical sections (`Py_BEGIN_CRITICAL_SECTION`, 3.13): empty in the
//   default build, which is the only one fennic supports; docs/free-threading.md
//   says where the free-threaded build would need them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030E0000
#error "fennic supports CPython 3.12 and 3.13"
#endif

#ifdef Py_GIL_DISABLED
#error "fennic does not support the free-threaded build yet (see docs/free-threading.md)"
#endif

namespace fennic::compat {

// The type's name after the last dot, for messages.
inline const char *type_name(PyTypeObject *tp) { return _PyType_Name(tp); }

// Whether `op` is immortal: its reference count never changes, so dropping
// a reference to it does nothing.
inline bool is_immortal(PyObject *op) { return _Py_IsImmortal(op); }

// The address of `op`'s instance dictionary slot, or null when it has none.
inline PyObject **dict_ptr(PyObject *op) { return _PyObject_GetDictPtr(op); }

// Whether an object whose last reference the caller drops may be freed by a
// call of its type's dealloc, without `Py_DECREF`: not in debug builds, which
// count every reference dropped, nor on 3.13 while a reference tracer is set,
// which must see every release.  A free walk over many objects asks once.
inline bool frees_directly() {
#if defined(Py_REF_DEBUG)
    return false;
#elif PY_VERSION_HEX >= 0x030D0000
    return PyRefTracer_GetTracer(nullptr) == nullptr;
#else
    return true;
#endif
}

}  // namespace fennic::compat
