// The query deadline as the graph algorithms watch it. A long loop asks once per batch of steps
// (or once per iteration), never per step: a clock read per edge would cost more than the edge.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/runtime/read_context.h"

namespace korvel::algo {

// Steps between two deadline checks in the algorithms' inner loops.
inline constexpr uint32_t kDeadlineInterval = 4096;

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // A deadline that never passes.
    Deadline() = default;
    // The read context's deadline and cancellation (and the deadline installed on the calling
    // thread), and `at` when given. `context` must outlive this object.
    Deadline(const ReadContext* context, std::optional<Clock::time_point> at)
        : context_(context), at_(at) {}

    bool passed() const {
        if (at_ && Clock::now() >= *at_) return true;
        return context_ != nullptr && !context_->check().ok();
    }

private:
    const ReadContext* context_ = nullptr;
    std::optional<Clock::time_point> at_;
};

// Counts steps and asks the deadline each time the count reaches kDeadlineInterval.
class DeadlineTicker {
public:
    explicit DeadlineTicker(const Deadline& deadline) : deadline_(deadline) {}
    // True when this step completed an interval and the deadline has passed.
    bool step() {
        if (++count_ < kDeadlineInterval) return false;
        count_ = 0;
        return deadline_.passed();
    }

private:
    const Deadline& deadline_;
    uint32_t count_ = 0;
};

}  // namespace korvel::algo
