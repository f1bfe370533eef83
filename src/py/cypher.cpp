#include "py/cypher.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py/async_bridge.h"
#include "py/classes.h"
#include "py/client_session.h"
#include "py/convert.h"
#include "py/frame.h"
#include "py/interrupt.h"
#include "py/methods.h"
#include "query/session/session.h"

namespace korvel::py {
namespace {

const MethodSpec kCypher{"Client.cypher", {"query", "params"}, 1};
const MethodSpec kAcypher{"Client.acypher", {"query", "params"}, 1};

// The entry steps both methods share: binding, the receiver, every kind check, then the
// parameter conversion (None for `params` means no parameters). Null with the exception set.
ClientHandle* enter_request(const MethodSpec& spec, PyObject* self, PyObject* args, PyObject* kwargs,
                            std::string& query, Params& params) {
    std::vector<PyObject*> a;
    ClientHandle* client = enter_client(spec, self, args, kwargs, a);
    if (client == nullptr) return nullptr;
    const bool given = a[1] != nullptr && a[1] != Py_None;
    if (!extract_text(a[0], "query", query) || (given && !check_dict(a[1], "params"))) return nullptr;
    if (given && !params_from_dict(a[1], params)) return nullptr;
    return client;
}

using korvel::session::FailureClass;
using korvel::session::QueryOutcome;
using korvel::session::RequestFailure;
using korvel::session::RequestLimits;

// A QueryResult for a success; the request's exception otherwise (GIL held).
Ref to_python(QueryOutcome&& outcome) {
    if (!outcome) {
        const RequestFailure& f = outcome.error();
        return raise(Pending{f.type == FailureClass::ValueError ? PyExc_ValueError : PyExc_RuntimeError,
                             f.message});
    }
    return new_query_result(std::move(outcome->columns), std::move(outcome->rows));
}

PyObject* cypher(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Ref {
        std::string query;
        Params params;
        ClientHandle* client = enter_request(kCypher, self, args, kwargs, query, params);
        if (client == nullptr) return Ref();
        const ClientParts parts = client_parts(client);
        std::optional<QueryOutcome> outcome;
        InterruptWatch watch;
        {
            // Other Python threads, an event loop among them, run while this request waits for
            // the writer mutex and runs.
            GilRelease nogil;
            // Ctrl-C ends the wait for the writer mutex too: the request then never starts.
            std::unique_lock<std::mutex> lock(*parts.writer_mutex, std::defer_lock);
            if (watch.lock(lock)) {
                // Ctrl-C stops the request as a cancelled acypher stops; its commit too, up to
                // the commit point.
                auto scope = watch.cancel_scope();
                const RequestLimits limits{parts.runtime, watch.token(), {}};
                outcome.emplace(parts.requests->run(query, params, limits));
            }
        }
        if ((!outcome || !*outcome) && watch.raise_if_interrupted()) return Ref();
        return to_python(std::move(*outcome));
    });
}

// The body of one acypher call on its client's lane. The writer mutex is given back before the
// outcome goes to the loop, where the result is built under the GIL: a blocking method holds the
// GIL while it waits for that mutex.
void run_async_request(const ClientParts& parts, const std::shared_ptr<AsyncCall>& call,
                       const std::string& query, const Params& params) {
    const CancelToken& cancel = call->cancelled();
    call->run([&]() -> AsyncCall::Deliver {
        auto outcome = std::make_shared<std::optional<QueryOutcome>>();
        if (!cancel.cancelled()) {
            std::lock_guard<std::mutex> lock(*parts.writer_mutex);
            // Cancelled while waiting: the request never starts.
            if (!cancel.cancelled()) {
                RequestLimits limits{&bridge_runtime(), cancel, {}};
                // Taking the GIL with the writer mutex held is safe: no thread waits for that
                // mutex while it holds the GIL.
                limits.still_awaited = [&call] { return call->still_awaited(); };
                outcome->emplace(parts.requests->run(query, params, limits));
            }
        }
        return [outcome]() -> Ref {
            // A request skipped by a cancellation delivers nothing (its future is already done);
            // this only answers a future cancelled after the check above.
            if (!*outcome) return fail(bridge_error_type(), "request was cancelled");
            return to_python(std::move(**outcome));
        };
    });
}

PyObject* acypher(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Ref {
        std::string query;
        Params params;
        ClientHandle* client = enter_request(kAcypher, self, args, kwargs, query, params);
        if (client == nullptr) return Ref();
        std::shared_ptr<AsyncCall> call = AsyncCall::start();
        if (!call) return Ref();
        if (bridge_error_type() == nullptr) return Ref();
        // The client stays alive until the call ends, even if Python drops it meanwhile.
        call->hold(reinterpret_cast<PyObject*>(client));
        const ClientParts parts = client_parts(client);
        Ref future = call->future();
        parts.lane->submit([parts, call, query = std::move(query), params = std::move(params)] {
            run_async_request(parts, call, query, params);
        });
        return future;
    });
}

}  // namespace

PyMethodDef cypher_method() {
    return method_entry("cypher", cypher,
                        "cypher($self, query, params=None)\n--\n\n"
                        "Run a Cypher query synchronously and return a `QueryResult`.\n\n"
                        "`params` is an optional dict whose values (None, bool, int, float, str, "
                        "bytes,\nlist, dict, `datetime.date`, `datetime.datetime`, lists of floats "
                        "for vectors)\nbecome query values. Writes are committed before the method "
                        "returns.");
}

PyMethodDef acypher_method() {
    return method_entry("acypher", acypher,
                        "acypher($self, query, params=None)\n--\n\n"
                        "Async sibling of `cypher`: returns an awaitable that resolves to a "
                        "`QueryResult`.");
}

}  // namespace korvel::py
