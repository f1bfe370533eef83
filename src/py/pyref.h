// Small RAII layer over the Python limited C API: owned references, the GIL release guard and
// the helpers every binding file needs. Everything here needs the GIL unless it says otherwise.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace korvel::py {

// An owned (strong) reference. Null means "no object"; functions returning a null Ref have
// left a Python exception set.
class Ref {
public:
    Ref() = default;
    // Takes over a new reference (as the C API returns them).
    static Ref steal(PyObject* o) { return Ref(o); }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Gives the reference away (to a C API call that steals it, or to our caller).
    PyObject* release() { return std::exchange(p_, nullptr); }

private:
    explicit Ref(PyObject* o) : p_(o) {}
    PyObject* p_ = nullptr;
};

// Releases the GIL for its scope. Code inside must not touch any Python object.
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// New str from UTF-8 bytes (invalid sequences are an error, which never happens for our texts).
inline Ref str(std::string_view s) {
    return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline Ref int_u64(uint64_t v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }
inline Ref int_i64(int64_t v) { return Ref::steal(PyLong_FromLongLong(v)); }
inline Ref none() { return Ref::borrow(Py_None); }

// The `__name__` of an object's type ("int", "dict", ...); "?" if even that fails.
std::string type_name(PyObject* o);
// The `__qualname__` of a type object.
std::string type_qualname(PyObject* type);

// Sets `exc_type` with `message`; bytes that are not UTF-8 are escaped as \x9a. Returns an
// empty Ref so callers can `return fail(...)`. Every error text the binding raises goes here.
Ref fail(PyObject* exc_type, std::string_view message);

// Imports a module by name.
Ref import(const char* name);
// Calls `callable(*args)` with owned arguments; null Refs among the arguments are an error.
Ref call(PyObject* callable, std::initializer_list<PyObject*> args);
// Calls `obj.name(*args)`.
Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args);

}  // namespace korvel::py
