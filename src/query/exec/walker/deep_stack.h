// Deep plans run on a helper thread: the executors recurse once per plan level, and a plan
// deeper than kInlineDepth levels could overflow the caller's stack (a Python thread's, or a
// sanitizer build's). It is the one thread started outside core/runtime: the runtime's workers
// have ordinary stacks, and the helper lives only for the call that waits for it.
#pragma once

#include <cstddef>
#include <functional>

namespace korvel::walker {

inline constexpr size_t kInlineDepth = 48;

// Runs `body` to completion on a helper thread whose stack holds every level the lowering
// allows, with the calling thread's limits (deadline, cancellation) and row cap installed there. False when the thread
// could not be started (nothing ran). What `body` throws is rethrown here, on the calling thread.
bool run_on_deep_stack(const std::function<void()>& body);

}  // namespace korvel::walker
