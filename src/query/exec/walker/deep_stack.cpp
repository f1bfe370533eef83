#include "query/exec/walker/deep_stack.h"

#include <cxxabi.h>
#include <pthread.h>

#include <exception>
#include <optional>

#include "core/query_deadline.h"
#include "core/query_memory.h"
#include "core/query_row_cap.h"

namespace korvel::walker {

namespace {

// The stack is reserved, not committed, so an unused part costs nothing.
constexpr size_t kDeepStackBytes = size_t{512} << 20;

struct DeepRun {
    const std::function<void()>* body;
    // The calling thread's limits, installed again on the helper thread.
    query_deadline::Limits limits;
    std::optional<uint64_t> row_cap;
    query_memory::Budget* budget;
    // What the body threw, rethrown on the calling thread: an exception leaving a thread's
    // start routine would end the process.
    std::exception_ptr thrown;
};

void* run_deep(void* arg) {
    auto* run = static_cast<DeepRun*>(arg);
    try {
        query_deadline::Scope installed(run->limits);
        query_row_cap::Scope cap(run->row_cap);
        query_memory::Scope memory(run->budget);
        (*run->body)();
    } catch (abi::__forced_unwind&) {
        throw;  // the thread itself is being ended: the unwind must go on
    } catch (...) {
        run->thrown = std::current_exception();
    }
    return nullptr;
}

}  // namespace

bool run_on_deep_stack(const std::function<void()>& body) {
    DeepRun run{&body, query_deadline::installed(), query_row_cap::current(), query_memory::current(), nullptr};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attr, kDeepStackBytes) == 0 &&
                         pthread_create(&thread, &attr, run_deep, &run) == 0;
    pthread_attr_destroy(&attr);
    if (!started) return false;
    pthread_join(thread, nullptr);
    if (run.thrown) std::rethrow_exception(run.thrown);
    return true;
}

}  // namespace korvel::walker
