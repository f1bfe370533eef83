// Dropping a structure of millions of entries takes a while. A caller done with one (what a
// committed or cut batch leaves, rolled-back writes) hands it here and returns at once.
#pragma once

#include <memory>

namespace korvel {

// Drops `held` on a worker of the calling thread's blocking runtime, then gives the allocator's
// free pages back to the system. A task the runtime drops at shutdown still drops it.
void free_beside(std::shared_ptr<const void> held);
// The same with nothing to drop: return_free_memory() (a walk over the allocator's arenas under
// their locks, which may take a while) on a worker.
inline void return_free_memory_beside() { free_beside(nullptr); }

}  // namespace korvel
