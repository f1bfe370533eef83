// The batched strategies of NodeByPropertyValue pair each input row with its lookup value and
// send the String values to the snapshot as one batch; the answers come back aligned with the
// keys. These checks keep a short or misaligned answer from shifting matches between rows.
#pragma once

#include <cstddef>
#include <vector>

#include "core/error.h"

namespace korvel::walker {

// The refusal when a batch answered `results` entries for `keys` keys (none when they agree).
ExecResult<void> check_batch_size(size_t results, size_t keys);

// Hands out the batch answers in key order; taking past the end is the alignment refusal.
template <class Answer>
class BatchCursor {
public:
    explicit BatchCursor(std::vector<Answer>& answers) : answers_(answers) {}
    ExecResult<Answer*> next() {
        if (next_ >= answers_.size()) {
            return err(ExecError(exec_error::Runtime{"batch property lookup result alignment was lost"}));
        }
        return &answers_[next_++];
    }

private:
    std::vector<Answer>& answers_;
    size_t next_ = 0;
};

}  // namespace korvel::walker
