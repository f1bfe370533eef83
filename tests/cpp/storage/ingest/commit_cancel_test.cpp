// A commit cancelled at any of its cancellation checks writes nothing and leaves the batch staged
// exactly as it was (LSNs, WAL sequence, manifest, memtable), so the next commit publishes all of
// it; the walks that read the batch's count and claim deltas, carry them into the next
// generation's counts and property map, and order a large batch check on their way, not only the
// encoding after them, and what the commit finally carries is exact.
#include <gtest/gtest.h>

#include <map>

#include "storage/flush/check_counter.h"
#include "storage/ingest/session_fixture.h"
#include "storage/unique_index/equality_key.h"

namespace korvel::testing {
namespace {

using CommitCancelTest = SessionTest;

// The session's commit, cancelled at its `at`-th check.
StorageResult<std::optional<CommitOutcome>> commit_cut_at(WriterSession& s, uint64_t at) {
    CancelToken token;
    CheckCounter counter(token, at);
    const query_deadline::CancelScope scope(token);
    return s.commit_batch();
}

TEST_P(CommitCancelTest, CancelAtEveryCheckKeepsTheBatchForTheNextCommit) {
    // Enough writes for the ordering walk to check several times; a rewritten node (its first
    // write replaced in the batch), edges and a tombstone of a committed node.
    constexpr uint64_t kNodes = 40000;
    auto s = open_session();
    put(*s, kNodes + 1);
    commit(*s);
    // Counts carried from the open, and a tracked pair: the commit reads both deltas.
    const auto n_key = [](int64_t n) { return *equality_key(Value::i64(n)); };
    auto generation = s->snapshot().generation_state();
    {
        auto counts = generation->count_cache(generation->generation());
        ASSERT_TRUE(counts && counts->current());
    }
    {
        auto tracked = std::make_shared<TransactionalPropertyMap>();
        EqualityKeyMap keys;
        keys.insert(n_key(kNodes + 1), {node_n(kNodes + 1)});
        tracked->insert(PropertyPair{"L", "n"}, std::move(keys));
        ASSERT_TRUE(generation->install_property_map(generation->property_map(), tracked));
    }
    for (uint64_t n = 1; n <= kNodes; ++n) put(*s, n);
    ASSERT_TRUE(s->upsert_node(node_n(7), {"L"}, {{"n", Value::i64(-7)}}).ok());
    for (uint64_t n = 1; n < 100; ++n) ASSERT_TRUE(s->upsert_edge("R", node_n(n), node_n(n + 1), {}).ok());
    ASSERT_TRUE(s->tombstone_node(node_n(kNodes + 1)).ok());

    const SessionState before = state_of(*s);
    const uint64_t generation_before = generation->generation();
    const auto memtable = contents(*memtable_of(*s));
    const auto segments = wal::list_segments(plain);
    ASSERT_TRUE(segments.ok());

    const CountedChecksOnly counted;
    uint64_t cancelled = 0;
    for (uint64_t at = 1;; ++at) {
        SCOPED_TRACE("cancelled at check " + std::to_string(at));
        const StorageResult<std::optional<CommitOutcome>> r = commit_cut_at(*s, at);
        if (r.ok()) break;
        ASSERT_TRUE(r.error().is<storage_error::Cancelled>()) << r.error().message();
        ++cancelled;
        ASSERT_EQ(state_of(*s), before);
        ASSERT_EQ(contents(*memtable_of(*s)), memtable);
        ASSERT_EQ(s->snapshot().generation_state()->generation(), generation_before);
        auto now = wal::list_segments(plain);
        ASSERT_TRUE(now.ok());
        ASSERT_EQ(now->size(), segments->size()) << "a cancelled commit wrote a segment";
        ASSERT_LT(at, 1000u) << "the commit never ends";
    }
    // The two delta walks, the property map and counts they carry, and the encoding check every
    // 4096 nodes, the ordering walk every 16k writes.
    EXPECT_GE(cancelled, 5 * (kNodes / 4096) + kNodes / 16384);
    EXPECT_EQ(s->manifest_state().pointer.version, before.manifest_version + 1);
    EXPECT_EQ(s->staged().size(), 0u);
    // The deltas read by the commit that went through are the batch's, whole: the counts and the
    // tracked pair's holders are carried exactly (the tombstoned node left, node 7 rekeyed).
    generation = s->snapshot().generation_state();
    auto counts = generation->count_cache(generation->generation());
    ASSERT_TRUE(counts && counts->current());
    EXPECT_EQ(counts->get(std::nullopt), kNodes);
    EXPECT_EQ(counts->get("L"), kNodes);
    const EqualityKeyMap* holders = generation->property_map()->find(PropertyPair{"L", "n"});
    ASSERT_NE(holders, nullptr);
    std::map<std::string, OwnerIdList> expected, carried;
    for (uint64_t n = 1; n <= kNodes; ++n) expected[n_key(n == 7 ? -7 : static_cast<int64_t>(n))] = {node_n(n)};
    for (const auto& [key, ids] : *holders) carried[key] = ids;
    EXPECT_EQ(carried, expected);

    s.reset();
    auto again = open_session();
    for (uint64_t n = 1; n <= kNodes + 1; ++n) {
        auto got = again->snapshot().lookup_node_by_id(node_n(n));
        ASSERT_TRUE(got.ok()) << n;
        if (n == kNodes + 1) {
            EXPECT_FALSE(got->has_value());
            continue;
        }
        ASSERT_TRUE(got->has_value()) << n;
        EXPECT_EQ((*got)->properties.at("n"), Value::i64(n == 7 ? -7 : static_cast<int64_t>(n))) << n;
    }
    EXPECT_EQ(contents(*memtable_of(*again)).size(), kNodes + 1 + 99);
}

// A store that links the spooled segment into place has it written back in pieces before the
// commit's last check, each piece after a check: cut at any of them, the commit writes nothing
// and keeps its batch; uncut, it commits every node.
TEST_P(CommitCancelTest, ALargeSegmentIsWrittenBackBeforeTheLastCheck) {
    auto s = open_session(plain);
    ASSERT_TRUE(s);
    if (!plain.store->puts_files_in_place()) GTEST_SKIP() << "the store uploads the segment instead";
    const CountedChecksOnly counted;
    constexpr uint64_t kNodes = 40;
    auto stage = [&](uint64_t first, const std::string& text) {
        for (uint64_t n = first; n < first + kNodes; ++n) {
            ASSERT_TRUE(s->upsert_node(node_n(n), {"L"}, {{"t", Value::str(text)}}).ok());
        }
    };
    // The same commit of a small segment, kept in memory: every check but the pieces'.
    stage(1, "t");
    uint64_t small_checks = 0;
    {
        CancelToken never;
        CheckCounter counter(never, 0);
        ASSERT_TRUE(s->commit_batch().ok());
        small_checks = counter.checks();
    }
    stage(1001, std::string(512 * 1024, 't'));  // a segment of about 20 MiB: three pieces of 8
    const SessionState before = state_of(*s);
    const auto segments = wal::list_segments(plain);
    ASSERT_TRUE(segments.ok());
    uint64_t cancelled = 0;
    for (uint64_t at = 1;; ++at) {
        SCOPED_TRACE("cancelled at check " + std::to_string(at));
        ASSERT_LT(at, 100u) << "the commit never ends";
        const StorageResult<std::optional<CommitOutcome>> r = commit_cut_at(*s, at);
        if (r.ok()) break;
        ASSERT_TRUE(r.error().is<storage_error::Cancelled>()) << r.error().message();
        ++cancelled;
        ASSERT_EQ(state_of(*s), before);
        auto now = wal::list_segments(plain);
        ASSERT_TRUE(now.ok());
        ASSERT_EQ(now->size(), segments->size()) << "a cancelled commit wrote a segment";
    }
    EXPECT_EQ(cancelled, small_checks + 3);
    EXPECT_EQ(s->staged().size(), 0u);
    EXPECT_EQ(memtable_of(*s)->size(), 2 * kNodes);
    s.reset();
    auto again = open_session(plain);
    ASSERT_TRUE(again);
    EXPECT_EQ(memtable_of(*again)->size(), 2 * kNodes);
}

INSTANTIATE_TEST_SUITE_P(Stores, CommitCancelTest, ::testing::ValuesIn(backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::testing
