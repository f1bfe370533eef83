/*
 * Checks that run_cpu_task turns an exception thrown by a step into an error result, and hands
 * back a result the step returns itself as it is.
 */
#include "storage/compact/cpu_task.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

namespace korvel::compact {
namespace {

TEST(CompactionCpuTask, AThrowingStepEndsThePassWithAnError) {
    // The message ends with the exception's what() text, which for std::bad_alloc is its type name
    // in libstdc++ and libc++. A thrown int has no such text, hence "unknown failure".
    const std::vector<std::pair<std::function<StorageResult<int>()>, std::string>> cases = {
        {[]() -> StorageResult<int> { throw std::runtime_error("merge cursor out of step"); },
         "invariant violation: compaction CPU task panicked: merge cursor out of step"},
        {[]() -> StorageResult<int> { throw std::bad_alloc(); },
         "invariant violation: compaction CPU task panicked: std::bad_alloc"},
        {[]() -> StorageResult<int> { throw 3; }, "invariant violation: compaction CPU task panicked: unknown failure"},
        // A step's own error and value pass unchanged.
        {[]() -> StorageResult<int> { return err(StorageError::precondition("stale")); }, "precondition failed: stale"},
    };
    for (const auto& [step, want] : cases) {
        auto r = run_cpu_task(step);
        ASSERT_FALSE(r.ok()) << want;
        EXPECT_EQ(r.error().message(), want);
    }
    auto ok = run_cpu_task([]() -> StorageResult<int> { return 5; });
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 5);
}

}  // namespace
}  // namespace korvel::compact
