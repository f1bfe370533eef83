// Independent steps of a flush (the objects of one build, the uploads) run side by side on the
// calling thread's runtime (the client's, when a client runs the flush).
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "core/error.h"

namespace korvel::flush {

using FlushTask = std::function<StorageResult<void>()>;

// Runs every task to its end, at most `width` at once, started in index order; the calling thread
// is one of the runners. The first failure in completion order is returned once all have ended.
// A task that throws fails with an invariant error; nothing escapes a worker. Each task runs
// with the calling thread's read limits (its cancellation) installed. Tasks must not wait
// for each other: with no worker free the caller runs them one after another.
StorageResult<void> run_tasks(std::vector<FlushTask>& tasks, size_t width);

}  // namespace korvel::flush
