// What a Client method defined outside client.cpp needs of the class: its receiver check and
// a run on the writer session.
#pragma once

#include <Python.h>

#include <functional>
#include <vector>

#include "py/frame.h"
#include "storage/ingest/writer_session.h"

namespace korvel::py {

// Binds a call of a Client method and checks its receiver: the Client (borrowed), or null with
// the exception set.
PyObject* enter_client(const MethodSpec& spec, PyObject* self, PyObject* args, PyObject* kwargs,
                       std::vector<PyObject*>& a);
// Runs `body` on the writer session of `client` (as enter_client returned it) with the GIL
// released and the writer mutex held throughout; `body` must not touch Python.
void run_on_session(PyObject* client, const std::function<void(WriterSession&)>& body);

}  // namespace korvel::py
