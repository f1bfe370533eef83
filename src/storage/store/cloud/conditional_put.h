// Conditional writes (create-only and update-if-matches) over a network that can lose answers.
// A conditional request whose answer never arrived, or that had to be sent twice, may already
// have taken effect: retrying it blindly would report a false conflict against our own write.
// Such an outcome is resolved by reading the object back instead.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "storage/store/object_store.h"

namespace korvel::cloud {

// What one conditional write attempt came to.
struct PutAttempt {
    enum class Kind {
        Done,       // the service confirmed the write
        Conflict,   // the service refused: the condition did not hold
        Ambiguous,  // no usable answer (lost connection, server error): it may have landed
        Failed,     // a definite failure unrelated to the condition
    };
    Kind kind = Kind::Failed;
    PutResult result;        // Done
    ObjectStoreError error;  // Conflict, Ambiguous, Failed: what to report
    int sends = 1;           // how often the request went out within this attempt
};

// Runs `attempt` until it settles. Outcomes that may hide our own earlier write (Ambiguous, or
// a Conflict after more than one send) read the object back: our bytes there mean success; for
// create, other bytes mean AlreadyExists; for update, a tag other than the expected one means
// the precondition failed; otherwise the write is attempted again, a bounded number of times.
// `conflict` builds the error for a conflict found by reading back (given what was found).
StoreResult<PutResult> resolve_conditional_put(
    const PutMode& mode, std::string_view payload, const std::function<PutAttempt()>& attempt,
    const std::function<StoreResult<std::optional<GetResult>>()>& read_back,
    const std::function<ObjectStoreError(const std::optional<ObjectMeta>&)>& conflict,
    int max_rounds = 4);

}  // namespace korvel::cloud
