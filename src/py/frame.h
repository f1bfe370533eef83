// The call frame shared by every method: argument binding with Python's usual wording, the
// kind checks with their exact "argument '{}': {}" texts, pending errors made without the
// GIL, and the entry guard that turns a C++ failure into the panic exception.
#pragma once

#include <Python.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "core/error.h"
#include "py/pyref.h"

namespace korvel::py {

// A failure made while the GIL was not held: the exception type (a built-in type object,
// which lives forever) and its text. It becomes a Python exception only when raised.
struct Pending {
    PyObject* type;
    std::string message;
};
// Raises a pending failure; returns an empty Ref.
Ref raise(const Pending& p);
// The storage error rule: RuntimeError "korvel storage error: {}".
Pending storage_failure(const StorageError& e);

// The binding layer's panic exception: derives from BaseException, so `except Exception`
// does not catch it. Created by the module initialiser.
PyObject* panic_type();
bool init_panic_type();

// The kinds the binding layer extracts, named as a Python user writes them in conversion messages.
inline constexpr const char* kTextKind = "str";
inline constexpr const char* kDictKind = "dict";
inline constexpr const char* kListKind = "list";
inline constexpr const char* kSequenceKind = "list of str";

// Sets TypeError "'{}' object cannot be converted to '{}'" for `o` and the expected kind.
Ref fail_conversion(PyObject* o, const char* kind);

// Parameters of one method: the name Python messages use ("Client.upsert_node"), the
// parameter names in order and how many of them are required. Everything is
// positional-or-keyword.
struct MethodSpec {
    const char* qualname;
    std::vector<const char*> names;
    size_t required;
};

// Matches a call's positional tuple and keyword dict to the parameters. On success `out`
// holds one borrowed object per parameter, null for an omitted optional one. A method without
// parameters refuses arguments in the interpreter's words for such methods.
bool bind_args(const MethodSpec& spec, PyObject* args, PyObject* kwargs,
               std::vector<PyObject*>& out);

// Binds one call of a method object (see methods.h): splits off the receiver, which is `self`
// for a call through an instance and the first positional argument for a call through the
// class, then binds the rest with `bind_args`. Returns the receiver (borrowed; its type is
// the caller's to check) or null with the TypeError set.
PyObject* bind_call(const MethodSpec& spec, PyObject* self, PyObject* args, PyObject* kwargs,
                    std::vector<PyObject*>& out);

// Kind checks of single arguments. Each returns false with the exception set; a kind
// mismatch is TypeError "argument '{}': {}", other errors (encoding, overflow) pass unchanged.
bool extract_text(PyObject* o, const char* arg, std::string& out);
bool check_dict(PyObject* o, const char* arg);
bool check_list(PyObject* o, const char* arg);
// An int or any object with `__index__`, in 0..2^64-1.
bool extract_count(PyObject* o, const char* arg, uint64_t& out);
// A sequence other than str whose items are all str.
bool extract_text_list(PyObject* o, const char* arg, std::vector<std::string>& out);

// Text of a str object (its UTF-8 form); false with the encoding error set.
bool utf8(PyObject* o, std::string& out);

// Runs a method entry body; a C++ exception escaping it becomes the panic exception.
template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        return body().release();
    } catch (const std::exception& e) {
        fail(panic_type(), e.what());
    } catch (...) {
        fail(panic_type(), "internal failure in korvel");
    }
    return nullptr;
}

}  // namespace korvel::py
