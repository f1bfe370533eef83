#include "py/pyref.h"

#include "core/utf8.h"

namespace korvel::py {

namespace {
// The text of a name object from a type lookup; "?" when the lookup failed.
std::string name_text(Ref name) {
    Py_ssize_t n = 0;
    const char* s = name ? PyUnicode_AsUTF8AndSize(name.get(), &n) : nullptr;
    if (s == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return std::string(s, static_cast<size_t>(n));
}
}  // namespace

std::string type_qualname(PyObject* type) {
    return name_text(Ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type))));
}

std::string type_name(PyObject* o) { return name_text(Ref::steal(PyType_GetName(Py_TYPE(o)))); }

Ref fail(PyObject* exc_type, std::string_view message) {
    // Messages may quote bytes read from damaged files; escaped, they still reach the caller as
    // the exception they are meant to be rather than as a UnicodeDecodeError.
    Ref text = str(utf8::escape_invalid(message));
    if (text) PyErr_SetObject(exc_type, text.get());
    return Ref();
}

Ref import(const char* name) { return Ref::steal(PyImport_ImportModule(name)); }

namespace {
Ref pack(std::initializer_list<PyObject*> args) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    if (!tuple) return tuple;
    Py_ssize_t i = 0;
    for (PyObject* a : args) {
        if (a == nullptr) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "missing call argument");
            return Ref();
        }
        Py_INCREF(a);
        PyTuple_SetItem(tuple.get(), i++, a);
    }
    return tuple;
}
}  // namespace

Ref call(PyObject* callable, std::initializer_list<PyObject*> args) {
    if (callable == nullptr) return Ref();
    Ref tuple = pack(args);
    if (!tuple) return tuple;
    return Ref::steal(PyObject_Call(callable, tuple.get(), nullptr));
}

Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args) {
    if (obj == nullptr) return Ref();
    Ref fn = Ref::steal(PyObject_GetAttrString(obj, name));
    if (!fn) return fn;
    return call(fn.get(), args);
}

}  // namespace korvel::py
