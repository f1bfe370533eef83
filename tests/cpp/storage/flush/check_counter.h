// Counts the cancellation checks (query_deadline::check) made on any thread while alive, and
// cancels a token at a chosen one: tests cut a piece of work at each of its checks in turn.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/cancel.h"
#include "core/paced_check.h"
#include "core/query_deadline.h"

namespace korvel::testing {

class CheckCounter {
public:
    // Cancels `token` at check number `at` (0: never).
    CheckCounter(CancelToken& token, uint64_t at) {
        checks_ = 0;
        cancel_at_ = at;
        token_ = &token;
        query_deadline::set_check_observer(&count);
    }
    ~CheckCounter() {
        query_deadline::set_check_observer(nullptr);
        token_ = nullptr;
    }
    CheckCounter(const CheckCounter&) = delete;
    CheckCounter& operator=(const CheckCounter&) = delete;
    uint64_t checks() const { return checks_.load(); }

private:
    static void count() {
        if (++checks_ != cancel_at_.load()) return;
        if (CancelToken* token = token_.load()) token->cancel();
    }
    static inline std::atomic<uint64_t> checks_{0};
    static inline std::atomic<uint64_t> cancel_at_{0};
    static inline std::atomic<CancelToken*> token_{nullptr};
};

// While alive, paced loops (reads, the commit's walks over a batch) check their limits by step
// counts only, so every run of a piece of work makes the same checks however loaded the machine
// is: for tests that count checks or cut at each.
struct CountedChecksOnly {
    CountedChecksOnly() { PacedCheck::set_clock_checks(false); }
    ~CountedChecksOnly() { PacedCheck::set_clock_checks(true); }
    CountedChecksOnly(const CountedChecksOnly&) = delete;
    CountedChecksOnly& operator=(const CountedChecksOnly&) = delete;
};

}  // namespace korvel::testing
