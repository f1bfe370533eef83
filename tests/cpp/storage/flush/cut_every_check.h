// Cuts a call at each of its cancellation checks in turn: the call runs with a flag installed
// that is raised at its 1st check, then its 2nd, and so on until a run ends uncut.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/cancel.h"
#include "core/query_deadline.h"
#include "storage/flush/check_counter.h"

namespace korvel::testing {

// The loop every family of calls shares. `run(token)` makes the call with `token` as its flag
// (the helper also installs it on the thread) and returns its result; every cut run must fail
// with an error `is_cancellation` accepts. `after_cut(at, checks)` then sees the check that cut
// it and the checks the run made; `whole(result, at, checks)` sees the uncut run. Returns the
// number of cut runs.
template <class Run, class IsCancellation, class Whole, class AfterCut>
uint64_t cut_at_each_check(Run&& run, IsCancellation&& is_cancellation, Whole&& whole, AfterCut&& after_cut) {
    uint64_t cancelled = 0;
    for (uint64_t at = 1;; ++at) {
        SCOPED_TRACE("cancelled at check " + std::to_string(at));
        if (at >= 10000) {
            ADD_FAILURE() << "the call never ends";
            return cancelled;
        }
        uint64_t checks = 0;
        auto result = [&] {
            CancelToken token;
            const query_deadline::CancelScope scope(token);
            const CheckCounter counter(token, at);
            auto out = run(token);
            checks = counter.checks();
            return out;
        }();
        if (result.ok()) {
            whole(result, at, checks);
            return cancelled;
        }
        if (!is_cancellation(result.error())) {
            ADD_FAILURE() << "not a cancellation: " << result.error().message();
            return cancelled;
        }
        ++cancelled;
        after_cut(at, checks);
        if (::testing::Test::HasFatalFailure()) return cancelled;
    }
}

// `call()` returns a StorageResult. Every cut run must fail as Cancelled; `after_cut(at, checks)`
// then sees the check that cut it and the checks the run made. The uncut run must make exactly
// the checks before the one that would have cut it; `whole(result)` sees it. Returns the number
// of cut runs.
template <class Call, class Whole, class AfterCut>
uint64_t cut_at_every_check(Call&& call, Whole&& whole, AfterCut&& after_cut) {
    return cut_at_each_check(
        [&](const CancelToken&) { return call(); },
        [](const StorageError& e) { return e.is<storage_error::Cancelled>(); },
        [&](auto& result, uint64_t at, uint64_t checks) {
            EXPECT_EQ(checks, at - 1) << "the call ran past a check that cancelled it";
            whole(result);
        },
        after_cut);
}

}  // namespace korvel::testing
