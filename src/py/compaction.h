// Client.compact and Client.acompact: one leveled compaction pass, its report as a dict.
#pragma once

#include <Python.h>

namespace korvel::py {

PyObject* compact(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* acompact(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kCompactDoc[];
extern const char kAcompactDoc[];

}  // namespace korvel::py
