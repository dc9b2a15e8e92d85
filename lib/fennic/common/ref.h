// Helpers shared by the fennic extension modules.
//
// `Ref` is a move-only owned reference: it releases what it holds when it goes
// out of scope, so that every early return of a longer function drops its
// temporaries without a goto ladder.  Object fields of the types themselves
// stay raw `PyObject*` and are managed with Py_SETREF / Py_XSETREF / Py_CLEAR.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "common/compat.h"

// Marks the symbols a module exports besides its PyInit function (type
// objects other extensions may link against).
#define FENNIC_EXPORT extern "C" __attribute__((visibility("default")))

namespace fennic {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        // Take the new reference before dropping the old one: the release may
        // run Python code that looks at this Ref's owner.
        PyObject *old = p_;
        p_ = other.p_;
        other.p_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference (the result of most API calls); null allowed.
    static Ref steal(PyObject *p) noexcept { return Ref(p); }
    // Takes a new reference to a borrowed one; null allowed.
    static Ref borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Gives up ownership to the caller (to return it, or store it in a slot).
    [[nodiscard]] PyObject *release() noexcept {
        PyObject *p = p_;
        p_ = nullptr;
        return p;
    }
    // Replaces the held reference by a stolen new one.
    void reset(PyObject *p = nullptr) noexcept {
        PyObject *old = p_;
        p_ = p;
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject *p) noexcept : p_(p) {}
    PyObject *p_ = nullptr;
};

}  // namespace fennic
