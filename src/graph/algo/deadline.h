// The query deadline as the graph algorithms watch it. A long loop asks once per batch of steps
// (or once per iteration), never per step: a clock read per edge would cost more than the edge.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/error.h"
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

    // Why passed() answered true: the read's cancellation when it was cancelled (a flag once
    // raised stays raised), else its deadline.
    StorageError reason() const {
        if (context_ != nullptr) {
            auto checked = context_->check();
            if (!checked && checked.error().is<storage_error::Cancelled>()) return std::move(checked).error();
        }
        return StorageError(storage_error::Timeout{});
    }
    // reason() as the query reports it: a passed deadline is the query's time-out.
    ExecError error() const {
        StorageError why = reason();
        if (why.is<storage_error::Timeout>()) return ExecError(exec_error::Timeout{});
        return ExecError(std::move(why));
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
