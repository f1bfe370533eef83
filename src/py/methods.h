// The method objects of our classes. The interpreter's own method descriptors check the
// receiver before any of our code runs, in their own words; these leave every check, the
// receiver's included, to the call frame.
#pragma once

#include <Python.h>

namespace korvel::py {

// Adds one method object per entry of `defs` (ended by an entry with a null name) to the class
// `type`. Every entry must be METH_VARARGS | METH_KEYWORDS. Through an instance its function
// receives that instance as `self`; taken from the class it receives a null `self` and the
// receiver as the first positional argument (see `bind_call`). `defs` must outlive the class.
bool install_methods(PyObject* type, PyMethodDef* defs);

// One entry of such a table: (self or null, positional tuple, keyword dict or null).
inline PyMethodDef method_entry(const char* name, PyCFunctionWithKeywords fn, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
            METH_VARARGS | METH_KEYWORDS, doc};
}

}  // namespace korvel::py
