/*
 * Spawns one task that resets its captured pointer before trimming, so memory that reset frees can
 * go back too.
 */
#include "core/runtime/free_beside.h"

#include "core/memory_return.h"
#include "core/runtime/fetch_pool.h"

namespace korvel {

void free_beside(std::shared_ptr<const void> held) {
    blocking_runtime().spawn([held = std::move(held)](const CancelToken&) mutable {
        held.reset();
        return_free_memory();
    });
}

}  // namespace korvel
