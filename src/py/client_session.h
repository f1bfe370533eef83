// What Client methods defined outside client.cpp need of a Client: the entry steps every
// method starts with, and a hold of the writer session.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "py/frame.h"

namespace korvel {
class EdgeReaderCache;
class Runtime;
class SstCache;
class WriterSession;
namespace session {
class Session;
}
}

namespace korvel::py {

class AsyncCompactions;
class InterruptWatch;
class CallLane;

// An open client, borrowed for the duration of one method call.
struct ClientHandle;

// Binding, then the receiver check. Null with the exception set when either fails.
ClientHandle* enter_client(const MethodSpec& spec, PyObject* self, PyObject* args,
                           PyObject* kwargs, std::vector<PyObject*>& a);

// Runs `body` with the interpreter lock released and the client's writer mutex held. `body`
// must not touch Python.
void run_on_session(ClientHandle* client, const std::function<void(WriterSession&)>& body);
// The same for a call Ctrl-C may cut short: a SIGINT during the wait for the writer mutex
// gives the wait up (false: `body` did not run), and `watch`'s token is installed for `body`.
bool run_on_session(ClientHandle* client, const InterruptWatch& watch,
                    const std::function<void(WriterSession&)>& body);

// What work spawned on the client's runtime may use without the interpreter lock. All stay
// valid while such work runs: the runtime is shut down (and its work waited for) first when
// the client goes. The session may only be used with `writer_mutex` held.
struct ClientParts {
    WriterSession* session = nullptr;
    std::mutex* writer_mutex = nullptr;
    std::mutex* compaction_mutex = nullptr;  // serialises the client's compaction passes
    Runtime* runtime = nullptr;
    // The client's caches, which every read of its snapshots goes through.
    std::shared_ptr<SstCache> cache;
    std::shared_ptr<EdgeReaderCache> edge_readers;
    // Its Cypher requests, run on `session` (so only with `writer_mutex` held).
    korvel::session::Session* requests = nullptr;
    // The queue of the client's asynchronous calls (see CallLane).
    std::shared_ptr<CallLane> lane;
    // The client's acompact passes, which its closing stops and waits for.
    AsyncCompactions* compactions = nullptr;
};
ClientParts client_parts(ClientHandle* client);

}  // namespace korvel::py
