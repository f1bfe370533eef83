// Client.cypher and Client.acypher: one Cypher request through the client's query session,
// blocking on the calling thread or as a task of the asynchronous bridge resolving an asyncio
// future.
#pragma once

#include <Python.h>

namespace korvel::py {

// The method table entries of the two methods.
PyMethodDef cypher_method();
PyMethodDef acypher_method();

}  // namespace korvel::py
