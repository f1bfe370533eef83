#include "core/runtime/fetch_pool.h"

namespace korvel {

FetchPool& FetchPool::shared() {
    // Never destroyed: workers may still be parked when static objects go away at exit.
    static FetchPool* pool = new FetchPool;
    return *pool;
}

Runtime& blocking_runtime() {
    Runtime* current = Runtime::current();
    return current != nullptr ? *current : FetchPool::shared().runtime();
}

void run_blocking_batch(size_t n, size_t width, const std::function<bool(size_t)>& body) {
    blocking_runtime().run_batch(n, width, body);
}

}  // namespace korvel
