// Client.load_vault: loads a Markdown vault as a graph and returns the load's counters.
#pragma once

#include <Python.h>

namespace korvel::py {

PyObject* load_vault(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kLoadVaultDoc[];

}  // namespace korvel::py
