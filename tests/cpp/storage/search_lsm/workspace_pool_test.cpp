/*
 * Checks a pool that lends query workspace in whole 4096-byte pages: how a byte limit becomes a
 * page count, which requests are granted, refused or made to wait, and who goes next when pages
 * return. A lease gives its pages back when it is destroyed, so the tests use scopes and optional
 * leases to choose the moment of release. The threaded tests start a waiter, poll queued() until
 * it stands in line, and only then release or cancel; without that step the waiter might find free
 * pages and never wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/search_lsm/search_env.h"
#include "storage/search_lsm/workspace_pool.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

// A default ReadContext, for requests that should wait until they are granted.
const ReadContext kNoLimits{};

// Waits (bounded) until `cond` holds.
template <class F>
bool eventually(F cond) {
    // 2000 sleeps of at least 1 ms give a condition about two seconds or more, so a hang becomes a
    // failed assertion.
    for (int i = 0; i < 2000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(1ms);
    }
    // One last look, since the condition may have come true during the final sleep.
    return cond();
}

TEST(SearchWorkspacePool, CapacityFromTheEnvironment) {
    struct Case {
        std::optional<std::string> value;
        uint64_t capacity;
    };
    // Text that is no plain unsigned 64-bit number gives the default, and a number is cut down to
    // whole pages: 8191 holds one page, so 4096, and 4095 holds none. The largest value is capped
    // at 4294967295 pages, which is 17592186040320 bytes.
    const Case cases[] = {
        {std::nullopt, 268435456},
        {" 8192 ", 8192},
        {"+8192", 8192},
        {"\u3000\t8192\u2003", 8192},
        {"-8192", 268435456},
        {"8192k", 268435456},
        {"", 268435456},
        {"+", 268435456},
        {"18446744073709551616", 268435456},
        {std::string("81\xff", 3), 268435456},
        {"8191", 4096},
        {"4095", 0},
        {"18446744073709551615", 17592186040320},
    };
    for (const auto& c : cases) {
        env::Lookup lookup = [&](const char*) { return c.value; };
        const uint64_t bytes = search_env::u64_or_default("KORVEL_SEARCH_WORKSPACE_MAX_BYTES",
                                                         SearchWorkspacePool::kDefaultBytes, lookup);
        EXPECT_EQ(SearchWorkspacePool(bytes).capacity_bytes(), c.capacity) << c.value.value_or("<unset>");
    }
}

TEST(SearchWorkspacePool, RequestsAgainstTheCapacity) {
    const SearchWorkspacePool pool(8192);
    {
        // One byte still costs a full page, so permits() is 1 and bytes() is 4096, not 1.
        auto one = pool.acquire("text v4 exact search", 1, kNoLimits).value();
        EXPECT_EQ(one.permits(), 1u);
        EXPECT_EQ(one.bytes(), 4096u);
        EXPECT_EQ(pool.free_pages(), 1u);
    }
    EXPECT_EQ(pool.free_pages(), 2u);
    {
        auto all = pool.acquire("x", 8192, kNoLimits).value();
        EXPECT_EQ(pool.free_pages(), 0u);
        // Zero bytes never wait, even on a full pool.
        auto none = pool.acquire("x", 0, kNoLimits).value();
        EXPECT_EQ(none.permits(), 0u);
        EXPECT_EQ(none.bytes(), 0u);
        // Moving a lease moves its pages, once.
        SearchWorkspaceLease moved = std::move(all);
        EXPECT_EQ(moved.permits(), 2u);
        EXPECT_EQ(pool.free_pages(), 0u);
    }
    EXPECT_EQ(pool.free_pages(), 2u);

    // A request larger than the whole pool could never be met, so it is refused at once instead of
    // queued. 8193 bytes needs three pages of a two-page pool; the other two sizes check that
    // rounding up to pages does not overflow.
    for (uint64_t bytes : {uint64_t{8193}, uint64_t{17592186040321}, std::numeric_limits<uint64_t>::max()}) {
        auto r = pool.acquire("vector v6 exact search", bytes, kNoLimits);
        ASSERT_FALSE(r) << bytes;
        const auto* e = r.error().get_if<storage_error::QueryWorkspaceExceeded>();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->required_bytes, bytes);
        EXPECT_EQ(e->capacity_bytes, 8192u);
    }
    EXPECT_EQ(pool.acquire("vector v6 exact search", 8193, kNoLimits).error().message(),
              "vector v6 exact search requires 8193 bytes of query workspace, but "
              "KORVEL_SEARCH_WORKSPACE_MAX_BYTES provides 8192 bytes");
    EXPECT_EQ(pool.free_pages(), 2u);

    // A pool of no pages still grants zero bytes, but refuses a single byte.
    const SearchWorkspacePool empty(4095);
    EXPECT_TRUE(empty.acquire("x", 0, kNoLimits));
    EXPECT_FALSE(empty.acquire("x", 1, kNoLimits));
}

TEST(SearchWorkspacePool, AWaiterProceedsWhenTheHolderDrops) {
    const SearchWorkspacePool pool(8192);
    // Held in an optional so that reset() can return the pages in the middle of the test.
    std::optional<SearchWorkspaceLease> holder = pool.acquire("x", 8192, kNoLimits).value();
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        auto lease = pool.acquire("x", 4096, kNoLimits);
        got = lease.ok();
    });
    ASSERT_TRUE(eventually([&] { return pool.queued() == 1; }));
    EXPECT_FALSE(got);
    holder.reset();
    waiter.join();
    EXPECT_TRUE(got);
    // The waiter's lease ended with its lambda, before join() returned, so both pages are back.
    EXPECT_EQ(pool.free_pages(), 2u);
}

TEST(SearchWorkspacePool, ALargeHeadIsNotOvertaken) {
    const SearchWorkspacePool pool(8192);
    std::optional<SearchWorkspaceLease> half = pool.acquire("x", 4096, kNoLimits).value();
    std::mutex mu;
    std::vector<int> order;
    std::thread big([&] {
        // The lease is declared before the lock and so outlives it: the number is recorded while
        // the pages are still held, which makes the recorded order the grant order.
        auto lease = pool.acquire("x", 8192, kNoLimits).value();
        std::lock_guard lock(mu);
        order.push_back(1);
    });
    ASSERT_TRUE(eventually([&] { return pool.queued() == 1; }));
    std::thread small([&] {
        auto lease = pool.acquire("x", 4096, kNoLimits).value();
        std::lock_guard lock(mu);
        order.push_back(2);
    });
    ASSERT_TRUE(eventually([&] { return pool.queued() == 2; }));
    // A page is free, but the small request stays behind the large one.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pool.queued(), 2u);
    // Two pages are free now. The large request takes both, and the small one gets its page only
    // after that lease ends.
    half.reset();
    big.join();
    small.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(SearchWorkspacePool, WaitersAreServedInArrivalOrder) {
    const SearchWorkspacePool pool(4 * 4096);
    std::optional<SearchWorkspaceLease> holder = pool.acquire("x", 4 * 4096, kNoLimits).value();
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread> threads;
    // Sizes repeat as 4, 3, 2 pages, so neighbours need 7, 5 or 6 of the 4 pages.
    constexpr int kWaiters = 12;
    for (int i = 0; i < kWaiters; ++i) {
        // Mixed sizes, no two neighbours fitting together, so grants happen one at a time and
        // the recorded order is the grant order.
        const uint64_t bytes = (4 - i % 3) * 4096;
        threads.emplace_back([&, i, bytes] {
            auto lease = pool.acquire("x", bytes, kNoLimits).value();
            std::lock_guard lock(mu);
            order.push_back(i);
        });
        // The next thread starts only once this one is queued, which fixes the arrival order.
        ASSERT_TRUE(eventually([&] { return pool.queued() == static_cast<uint64_t>(i + 1); }));
    }
    holder.reset();
    for (auto& t : threads) t.join();
    std::vector<int> expected(kWaiters);
    for (int i = 0; i < kWaiters; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(pool.free_pages(), 4u);
}

TEST(SearchWorkspacePool, AWaiterEndsAtItsDeadlineHoldingNothing) {
    const SearchWorkspacePool pool(8192);
    std::optional<SearchWorkspaceLease> half = pool.acquire("x", 4096, kNoLimits).value();
    ReadContext ctx;
    const auto start = ReadContext::Clock::now();
    ctx.deadline = start + 50ms;
    // Needs two pages while one is free, so it waits until the deadline.
    auto r = pool.acquire("x", 8192, ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<storage_error::Timeout>());
    EXPECT_GE(ReadContext::Clock::now(), start + 50ms);
    EXPECT_EQ(pool.queued(), 0u);
    EXPECT_EQ(pool.free_pages(), 1u);
    // A deadline already past fails at once when it would have to wait; not when it need not.
    ReadContext past;
    past.deadline = ReadContext::Clock::now() - 1ms;
    EXPECT_TRUE(pool.acquire("x", 8192, past).error().is<storage_error::Timeout>());
    EXPECT_TRUE(pool.acquire("x", 4096, past));
}

TEST(SearchWorkspacePool, ACancelledWaiterLeavesAndTheNextMovesUp) {
    const SearchWorkspacePool pool(8192);
    std::optional<SearchWorkspaceLease> half = pool.acquire("x", 4096, kNoLimits).value();
    ReadContext ctx;
    // The result is made on the other thread and read here after join().
    std::optional<StorageResult<SearchWorkspaceLease>> big;
    std::thread head([&] { big.emplace(pool.acquire("x", 8192, ctx)); });
    ASSERT_TRUE(eventually([&] { return pool.queued() == 1; }));
    std::atomic<bool> small_done{false};
    std::thread behind([&] {
        auto lease = pool.acquire("x", 4096, kNoLimits);
        small_done = lease.ok();
    });
    ASSERT_TRUE(eventually([&] { return pool.queued() == 2; }));
    // The waiter holds ctx by reference, so this reaches it while it is queued.
    ctx.cancel.cancel();
    head.join();
    ASSERT_FALSE(*big);
    EXPECT_TRUE(big->error().is<storage_error::Cancelled>());
    // The free page now goes to the waiter that was behind the cancelled one.
    behind.join();
    EXPECT_TRUE(small_done);
    // One page is still held by half; the other came back when the second thread ended.
    EXPECT_EQ(pool.free_pages(), 1u);
}

}  // namespace
}  // namespace korvel
