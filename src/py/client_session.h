// What Client methods defined outside client.cpp need of a Client: the entry steps every
// method starts with, and a hold of the writer session.
#pragma once

#include <Python.h>

#include <functional>
#include <vector>

#include "py/frame.h"

namespace korvel {
class WriterSession;
}

namespace korvel::py {

// An open client, borrowed for the duration of one method call.
struct ClientHandle;

// Binding, then the receiver check. Null with the exception set when either fails.
ClientHandle* enter_client(const MethodSpec& spec, PyObject* self, PyObject* args,
                           PyObject* kwargs, std::vector<PyObject*>& a);

// Runs `body` with the interpreter lock released and the client's writer mutex held. `body`
// must not touch Python.
void run_on_session(ClientHandle* client, const std::function<void(WriterSession&)>& body);

}  // namespace korvel::py
