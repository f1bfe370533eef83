// Helpers shared by the embedded-interpreter tests.
#pragma once

#include <string>

#include "py/frame.h"
#include "py/pyref.h"

namespace korvel::py {

// The pending exception as "Type: message", cleared; "" when none is set.
inline std::string error_text() {
    if (!PyErr_Occurred()) return "";
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    std::string text = type_qualname(t.get());
    Ref s = v ? Ref::steal(PyObject_Str(v.get())) : Ref();
    std::string message;
    if (s && utf8(s.get(), message)) text += ": " + message;
    PyErr_Clear();
    return text;
}

}  // namespace korvel::py
