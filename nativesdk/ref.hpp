// Ownership of object references.
//
// When to use Ref:
// - A function that returns a new reference returns it owned: the receiver
//   steals it into a Ref (Ref::steal) unless it hands it straight on.
// - A borrowed reference that is held across code that can run Python (a
//   hash, a comparison, an allocation that may start the collector, any
//   release) is held: Ref::borrow takes a reference of its own, so that
//   whatever that code releases, the object stays valid until the Ref goes.
// Locals made of Ref are released exactly once, in reverse order of
// declaration, at every return. Fields of records stay plain PyObject* and
// are released with Py_CLEAR, or replaced with zelref_replace, where the order
// matters.
#pragma once

#include "compat.hpp"

class Ref {
public:
    Ref() noexcept : p_(nullptr) {}
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        PyObject* old = p_;
        p_ = other.p_;
        other.p_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_;
};

// Stores a new owned value in a field and releases the old one afterwards,
// so that code run by the release never sees a dangling field.
static inline void zelref_replace(PyObject** field, PyObject* value) {
    PyObject* old = *field;
    *field = value;
    Py_XDECREF(old);
}
