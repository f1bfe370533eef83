// Conditional writes (create-only and update-if-matches) over a network that can lose answers.
// A conditional request whose answer never arrived, or that had to be sent twice, may already
// have taken effect: retrying it blindly would report a false conflict against our own write.
// Such an outcome is resolved by reading the object back instead.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "storage/store/cloud/http.h"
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

// The same for a write of `payload` at `path` of `store`: reading back is a get of the path,
// and a conflict found that way is read_back_conflict's.
StoreResult<PutResult> resolve_conditional_put(ObjectStore& store, const std::string& path,
                                               const PutMode& mode, std::string_view payload,
                                               const std::function<PutAttempt()>& attempt);

// The attempt the service refused because its condition did not hold: AlreadyExists for a
// create, the precondition failure otherwise, each with the service's text.
PutAttempt refused_attempt(const std::string& path, const PutMode& mode, const std::string& text,
                           int sends);

// How a service's error answer to a conditional write is taken.
enum class PutAnswer {
    Refused,    // the condition did not hold
    Ambiguous,  // the write may still land (a busy or failing service)
    Failed,     // a definite failure unrelated to the condition
};

// The attempt for an error answer: refused_attempt's for Refused, the service's `text` as a
// generic error of `store` for Ambiguous, `failure` for Failed.
PutAttempt answered_attempt(PutAnswer answer, const std::string& path, const PutMode& mode,
                            std::string_view store, const std::string& text,
                            ObjectStoreError failure, int sends);

// The request headers that condition a write on HTTP e-tags: "if-none-match: *" for a create,
// "if-match: {e_tag}" for an update that names one.
void append_condition_headers(HeaderList& headers, const PutMode& mode);

// The object as it is now, or nothing when it is missing: the read-back of a lost write.
StoreResult<std::optional<GetResult>> read_back(ObjectStore& store, const std::string& path);

// The error for a conflict that reading back revealed: AlreadyExists for create, else the
// precondition failure with what was found.
ObjectStoreError read_back_conflict(const std::string& path, const PutMode& mode,
                                    const std::optional<ObjectMeta>& found);

// The attempt of a request that got no answer: ambiguous, unless it never left (or failed
// before sending, when `transport` is empty).
PutAttempt unanswered(ObjectStoreError error, const HttpError& transport);

// Stores whose writes cannot be conditioned on a version compare an expected version with
// the metadata first; the e-tag condition (when given) still guards the write itself.
std::optional<ObjectStoreError> version_mismatch(ObjectStore& store, const std::string& path,
                                                 const PutMode& mode);

}  // namespace korvel::cloud
