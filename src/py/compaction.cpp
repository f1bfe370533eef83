#include "py/compaction.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "core/memory_return.h"
#include "core/runtime/runtime.h"
#include "py/async_bridge.h"
#include "py/client_session.h"
#include "py/convert.h"
#include "py/frame.h"
#include "py/interrupt.h"
#include "storage/compact/compaction_driver.h"
#include "storage/ingest/session_compaction.h"
#include "storage/search_lsm_compact/run_plans.h"
#include "storage/search_lsm_compact/search_compaction_hooks.h"

namespace korvel::py {
namespace {

const MethodSpec kCompact{"Client.compact", {}, 0};
const MethodSpec kAcompact{"Client.acompact", {}, 0};

// The pass on the client's session, without the interpreter lock.
StorageResult<CompactionReport> run_pass(const ClientParts& parts, const CancelToken* cancel) {
    SessionCompaction session(*parts.session, *parts.writer_mutex, cancel);
    // Search indexes go through the pass with the tables: delta runs merged, bases rewritten,
    // older single-object indexes rebuilt or adopted.
    const NamespaceStore& ns = parts.session->store();
    const search_lsm_compact::SearchLsmCompactionHooks hooks(search_lsm_compact::plan_runner(ns), env::process(), ns);
    auto report = compact::run_compaction(session, *parts.compaction_mutex, cancel, hooks);
    // The merged inputs and the built objects are freed by now; a pass's memory is not left
    // resident in the arenas of the runtime's threads.
    return_free_memory();
    return report;
}

// The text of what a pass threw.
std::string thrown_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

bool AsyncCompactions::enter(const CancelToken& stop) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    running_.push_back(stop);
    return true;
}

void AsyncCompactions::leave(const CancelToken& stop) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(running_, stop);
    if (running_.empty()) idle_.notify_all();
}

void AsyncCompactions::close() {
    std::unique_lock<std::mutex> lock(mu_);
    closed_ = true;
    for (const CancelToken& stop : running_) stop.cancel();
    idle_.wait(lock, [&] { return running_.empty(); });
}

const char kCompactDoc[] =
    "compact($self)\n--\n\n"
    "Merge the store's sorted tables one level down, so reads touch fewer of them.\n\n"
    "Writes can go on while it works; only its start and its final switch wait for them. It\n"
    "frees no space: replaced tables stay in the store. Returns a dict describing the pass.";
const char kAcompactDoc[] =
    "acompact($self)\n--\n\n"
    "`compact()` on the asyncio loop of the caller: await it for the same report dict.";

PyObject* compact(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> Ref {
        std::vector<PyObject*> a;
        ClientHandle* client = enter_client(kCompact, self, args, kwargs, a);
        if (client == nullptr) return Ref();
        const ClientParts parts = client_parts(client);
        std::optional<StorageResult<CompactionReport>> result;
        std::string thrown;
        TaskOutcome outcome = TaskOutcome::Cancelled;
        InterruptWatch watch;
        {
            GilRelease nogil;
            // On the client's runtime, whose shutdown waits for it before the session goes. Ctrl-C
            // stops the pass as a cancelled acompact stops.
            TaskHandle task = parts.runtime->spawn([&](const CancelToken&) {
                auto scope = watch.cancel_scope();
                try {
                    result.emplace(run_pass(parts, &watch.token()));
                } catch (...) {
                    thrown = thrown_text();
                    throw;
                }
            });
            outcome = task.wait();
        }
        if (outcome == TaskOutcome::Failed) return raise(Pending{panic_type(), "compaction pass panicked: " + thrown});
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
        // Either the future's cancellation or the client's closing stops the pass at its next
        // step, as long as its install has not started. Counted in while the client is surely
        // alive: from here on, closing waits for this pass.
        const CancelToken stop = call->cancelled();
        if (!parts.compactions->enter(stop)) {
            return raise(Pending{PyExc_RuntimeError, "korvel storage error: the client is shutting down"});
        }
        auto counted = std::shared_ptr<void>(nullptr, [passes = parts.compactions, stop](void*) { passes->leave(stop); });
        Ref future = call->future();
        bridge_runtime().spawn([parts, call, stop, counted](const CancelToken&) mutable {
            call->run([&]() -> AsyncCall::Deliver {
                auto r = std::make_shared<StorageResult<CompactionReport>>(run_pass(parts, &stop));
                // The session is not touched again: the client may close from here on.
                counted.reset();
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
