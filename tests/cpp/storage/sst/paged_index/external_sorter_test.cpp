#include "storage/sst/paged_index/external_sorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/query_deadline.h"
#include "core/stable_sort.h"
#include "paged_test_util.h"
#include "storage/flush/check_counter.h"

namespace korvel {
namespace {

using namespace paged_test;

NodeId id_of(uint64_t n) { return *NodeId::from_bytes(node_key(n)); }

std::vector<SecondaryIndexPair> drain(ExternalSorterMerge& m) {
    std::vector<SecondaryIndexPair> out;
    while (true) {
        auto p = ExternalSorter::next(m);
        EXPECT_TRUE(p.ok()) << message_of(p);
        if (!p.ok() || !*p) return out;
        out.push_back(std::move(**p));
    }
}

TEST(ExternalSorterTest, OrdersByOrdinalKeyThenNodeId) {
    std::vector<SecondaryIndexPair> in = {
        {2, "", id_of(1)},  {1, "b", id_of(1)},  {1, "ab", id_of(1)}, {1, "a", id_of(9)},
        {1, "a", id_of(3)}, {1, "a", id_of(3)},  {0, "zzz", id_of(0)}, {256, "", id_of(0)},
    };
    for (uint64_t budget : {uint64_t(1) << 20, uint64_t(1)}) {  // all in one run, or one run per pair
        ExternalSorter s(budget);
        for (const auto& p : in) ASSERT_TRUE(s.push(p.ordinal, p.key, p.node_id).ok());
        auto m = std::move(s).open_merge();
        ASSERT_TRUE(m.ok());
        std::vector<SecondaryIndexPair> want = in;
        korvel::stable_sort(want.begin(), want.end(), pair_less);
        EXPECT_EQ(drain(*m), want) << "budget " << budget;
    }
    auto empty = ExternalSorter(100).open_merge();
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->runs().empty());
    EXPECT_FALSE(ExternalSorter::next(*empty)->has_value());
}

TEST(ExternalSorterTest, KeyLimitsAndOversizedFirstPair) {
    ExternalSorter s(65536);
    EXPECT_EQ(message_of(s.push(0, std::string(65536, 'k'), id_of(1))),
              invariant("secondary-index key exceeds paged wire limit"));
    ASSERT_TRUE(s.push(0, std::string(65535, 'k'), id_of(1)).ok());  // charge 65599 > budget
    EXPECT_EQ(s.stats().spills, 0u);
    ASSERT_TRUE(s.push(0, "a", id_of(2)).ok());
    EXPECT_EQ(s.stats().spills, 1u);
    auto m = std::move(s).open_merge();
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m->runs().size(), 2u);
    EXPECT_EQ(m->runs()[0].count, 1u);
    auto got = drain(*m);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].key, "a");
}

// 95 single-pair runs: two level-1 merges of 32 leave 31 level-0 runs, 33 in all, which
// open_merge turns into a merge of 32 plus a rewrite of the last one.
TEST(ExternalSorterTest, ThirtyThreeSpilledRunsMergeInTiersKeepingDuplicates) {
    std::mt19937_64 rng(33);
    ExternalSorter s(65);  // every pair with a 1-byte key fills the budget alone
    std::vector<SecondaryIndexPair> want;
    for (int i = 0; i < 95; ++i) {
        SecondaryIndexPair p{uint32_t(rng() % 3), std::string(1, char('a' + rng() % 4)), id_of(rng() % 5)};
        if (i % 10 == 0 && !want.empty()) p = want.back();  // duplicates across runs
        want.push_back(p);
        ASSERT_TRUE(s.push(p.ordinal, p.key, p.node_id).ok());
    }
    EXPECT_EQ(s.stats().tier_merges, 2u);
    auto m = std::move(s).open_merge();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->runs().size(), 2u);
    EXPECT_EQ(m->runs()[0].count, 31u + 32u);  // 31 level-0 runs and the first level-1 run
    EXPECT_EQ(m->runs()[1].count, 32u);
    std::sort(want.begin(), want.end(), pair_less);
    EXPECT_EQ(drain(*m), want);
}

// Pairs pushed in order are read back run after run, without a sort or a heap; one pair out of
// order anywhere, or a tier merge, must bring the full merge back.
TEST(ExternalSorterTest, PairsPushedInOrderComeBackInOrder) {
    auto ascending = [](int n) {
        std::vector<SecondaryIndexPair> v;
        for (int i = 0; i < n; ++i) v.push_back({uint32_t(i / 40), std::string(1, char('a' + i % 3 / 2)), id_of(i)});
        std::sort(v.begin(), v.end(), pair_less);
        return v;
    };
    struct Case {
        const char* name;
        std::vector<SecondaryIndexPair> in;
        uint64_t budget;
    };
    std::vector<Case> cases = {
        {"one run", ascending(50), 1 << 20},
        {"many runs", ascending(200), 65 * 7},
        {"equal pairs across runs", std::vector<SecondaryIndexPair>(30, {3, "k", id_of(5)}), 66 * 4},
        {"tier merges", ascending(100), 65},
    };
    auto late = ascending(120);
    std::swap(late[100], late[20]);  // out of order only after several runs
    cases.push_back({"one late pair out of order", late, 65 * 7});
    auto first = ascending(120);
    std::swap(first[0], first[119]);  // the very first pair is the largest
    cases.push_back({"first pair out of order", first, 65 * 7});
    for (const Case& c : cases) {
        ExternalSorter s(c.budget);
        for (const auto& p : c.in) ASSERT_TRUE(s.push(p.ordinal, p.key, p.node_id).ok()) << c.name;
        auto m = std::move(s).open_merge();
        ASSERT_TRUE(m.ok()) << c.name;
        std::vector<SecondaryIndexPair> want = c.in;
        korvel::stable_sort(want.begin(), want.end(), pair_less);
        EXPECT_EQ(drain(*m), want) << c.name;
    }
}

TEST(ExternalSorterTest, FlippedBitsAndTrailingBytesAreCaught) {
    struct Case {
        const char* name;
        int64_t at;  // byte of the second record to flip; -1: append one byte to the run
        std::string message;
    } cases[] = {
        {"ordinal", 0, "secondary-index scratch checksum mismatch"},
        {"node id", 8, "secondary-index scratch checksum mismatch"},
        {"crc", 24, "secondary-index scratch checksum mismatch"},
        {"key", 28, "secondary-index scratch checksum mismatch"},
        {"key length", 6, "secondary-index scratch key exceeds paged wire limit"},
        {"trailing byte", -1, "secondary-index scratch run has trailing bytes"},
    };
    for (const auto& c : cases) {
        ExternalSorter s(1 << 20);
        ASSERT_TRUE(s.push(1, "key", id_of(1)).ok());
        ASSERT_TRUE(s.push(1, "key", id_of(2)).ok());
        auto m = std::move(s).open_merge();
        ASSERT_TRUE(m.ok());
        ASSERT_EQ(m->runs().size(), 1u);
        // The first record is already primed; the second is read when the first is taken.
        auto& f = m->runs()[0].file;
        const uint64_t second = external_sorter::kRecordHead + 3;
        if (c.at < 0) {
            ASSERT_TRUE(f.write_at(2 * second, "x").ok());
        } else {
            std::string b = *f.read_at(second + c.at, 1);
            b[0] ^= 0x10;
            ASSERT_TRUE(f.write_at(second + c.at, b).ok());
        }
        auto first = ExternalSorter::next(*m);
        if (c.at < 0) {
            ASSERT_TRUE(first.ok());
            first = ExternalSorter::next(*m);
        }
        EXPECT_EQ(message_of(first), invariant(c.message)) << c.name;
    }
}

TEST(ExternalSorterTest, SpillsCheckAsTheyWriteAndACutAtAnyCheckStopsTheSort) {
    // Three spills of 10000 unordered pairs (the last one by open_merge): each sorts and writes a
    // run, which is seen by a cancel after the sort and every few thousand records.
    constexpr uint64_t kPairs = 30000, kPerRun = 10000;
    std::mt19937_64 rng(7);
    std::vector<SecondaryIndexPair> in;
    for (uint64_t i = 0; i < kPairs; ++i) in.push_back({uint32_t(rng() % 5), std::to_string(1000 + rng() % 9000), id_of(i)});
    auto sort = [&](uint64_t cancel_at) {
        CancelToken token;
        testing::CheckCounter counter(token, cancel_at);
        const query_deadline::CancelScope scope(token);
        auto sorted = [&]() -> StorageResult<ExternalSorterMerge> {
            ExternalSorter s(kPerRun * (4 + external_sorter::kPairOverhead));
            for (const auto& p : in) KORVEL_TRY(s.push(p.ordinal, p.key, p.node_id));
            return std::move(s).open_merge();
        }();
        return std::make_pair(counter.checks(), std::move(sorted));
    };
    auto [checks, whole] = sort(0);
    ASSERT_TRUE(whole.ok()) << message_of(whole);
    EXPECT_EQ(whole->runs().size(), kPairs / kPerRun);
    EXPECT_GE(checks, kPairs / kPerRun * (1 + kPerRun / 4096));  // after each sort, then per 4096 records
    for (uint64_t at = 1; at <= checks; ++at) {
        SCOPED_TRACE("cancelled at check " + std::to_string(at));
        auto [_, cut] = sort(at);
        ASSERT_FALSE(cut.ok());
        EXPECT_TRUE(cut.error().is<storage_error::Cancelled>()) << message_of(cut);
    }
    auto [again_checks, again] = sort(0);
    ASSERT_TRUE(again.ok()) << message_of(again);
    EXPECT_EQ(again_checks, checks);
    std::vector<SecondaryIndexPair> want = in;
    korvel::stable_sort(want.begin(), want.end(), pair_less);
    EXPECT_EQ(drain(*again), want);
}

TEST(ExternalSorterTest, PassedDeadlineStopsTheMerge) {
    ExternalSorter s(1 << 20);
    ASSERT_TRUE(s.push(0, "a", id_of(1)).ok());
    ASSERT_TRUE(s.push(0, "b", id_of(1)).ok());
    auto m = std::move(s).open_merge();
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(ExternalSorter::next(*m).ok());
    query_deadline::Scope past(query_deadline::Clock::now() - std::chrono::milliseconds(1));
    auto late = ExternalSorter::next(*m);
    ASSERT_FALSE(late.ok());
    EXPECT_TRUE(late.error().is<storage_error::Timeout>());
}

}  // namespace
}  // namespace korvel
