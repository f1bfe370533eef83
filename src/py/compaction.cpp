#include "py/compaction.h"

#include <memory>
#include <optional>

#include "core/runtime/runtime.h"
#include "py/async_bridge.h"
#include "py/client_session.h"
#include "py/convert.h"
#include "py/frame.h"
#include "py/interrupt.h"
#include "storage/compact/compaction_driver.h"
#include "storage/ingest/session_compaction.h"

namespace korvel::py {
namespace {

const MethodSpec kCompact{"Client.compact", {}, 0};
const MethodSpec kAcompact{"Client.acompact", {}, 0};

// The pass on the client's session, without the interpreter lock.
StorageResult<CompactionReport> run_pass(const ClientParts& parts, const CancelToken* cancel) {
    SessionCompaction session(*parts.session, *parts.writer_mutex);
    return compact::run_compaction(session, *parts.compaction_mutex, cancel);
}

}  // namespace

const char kCompactDoc[] =
    "compact($self)\n--\n\n"
    "Run one leveled compaction pass.\n\nThe expensive prepare phase (object reads, row merging, vector/full-text\n"
    "index builds, and object writes) runs without the writer mutex. The\nmutex is held only while capturing a "
    "basis and while installing the\nprepared manifest update. Returns a dict describing the pass.";
const char kAcompactDoc[] =
    "acompact($self)\n--\n\n"
    "Async sibling of [`Client::compact`]. Returns the same report dict.";

PyObject* compact(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Ref {
        std::vector<PyObject*> a;
        ClientHandle* client = enter_client(kCompact, self, args, kwargs, a);
        if (client == nullptr) return Ref();
        const ClientParts parts = client_parts(client);
        std::optional<StorageResult<CompactionReport>> result;
        InterruptWatch watch;
        {
            GilRelease nogil;
            // On the client's runtime, whose shutdown waits for it before the session goes. Ctrl-C
            // stops the pass as a cancelled acompact stops.
            TaskHandle task = parts.runtime->spawn([&](const CancelToken&) {
                auto scope = watch.cancel_scope();
                result.emplace(run_pass(parts, &watch.token()));
            });
            task.wait();
        }
        if ((!result || !*result) && watch.raise_if_interrupted()) return Ref();
        if (!result) return raise(Pending{PyExc_RuntimeError, "korvel storage error: the client is shutting down"});
        if (!*result) return raise(storage_failure(result->error()));
        return report_to_dict(**result);
    });
}

PyObject* acompact(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Ref {
        std::vector<PyObject*> a;
        ClientHandle* client = enter_client(kAcompact, self, args, kwargs, a);
        if (client == nullptr) return Ref();
        std::shared_ptr<AsyncCall> call = AsyncCall::start();
        if (!call) return Ref();
        const ClientParts parts = client_parts(client);
        Ref future = call->future();
        parts.runtime->spawn([parts, call](const CancelToken& shutdown) {
            // Either the future's cancellation or the client's shutdown stops the pass, as long
            // as its install has not started.
            CancelToken stop = call->cancelled();
            if (shutdown.cancelled()) stop.cancel();
            call->run([&]() -> AsyncCall::Deliver {
                auto r = std::make_shared<StorageResult<CompactionReport>>(run_pass(parts, &stop));
                return [r]() -> Ref {
                    if (!*r) return raise(storage_failure(r->error()));
                    return report_to_dict(**r);
                };
            });
        });
        return future;
    });
}

}  // namespace korvel::py
