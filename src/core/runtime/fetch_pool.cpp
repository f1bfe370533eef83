#include "core/runtime/fetch_pool.h"

namespace korvel {

FetchPool& FetchPool::shared() {
    // Never destroyed: workers may still be parked when static objects go away at exit.
    static FetchPool* pool = new FetchPool;
    return *pool;
}

}  // namespace korvel
