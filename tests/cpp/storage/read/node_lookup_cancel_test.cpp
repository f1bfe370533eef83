// Batched node lookups of many ids (a level of a long expansion) look at the read's limits every
// few thousand ids: cut at any of those looks they fail as cancelled, and what they cached
// before the cut leaves the same snapshot answering the whole batch right.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "storage/flush/check_counter.h"
#include "storage/ingest/session_fixture.h"
#include "storage/read/snapshot.h"

namespace korvel::testing {
namespace {

class NodeLookupCancelTest : public SessionTest {};

PropertyMap props_of(uint64_t n, int64_t version) {
    return PropertyMap{{"n", Value::i64(static_cast<int64_t>(n))}, {"version", Value::i64(version)}};
}

TEST_P(NodeLookupCancelTest, ABatchCutAtEveryCheckThenAnswersWhole) {
    // Two tables and the memtable: a node's newest version may be in any of them, and some
    // nodes are gone. The batch asks for more ids than one slice holds, in no order, with
    // repeats and ids never written.
    constexpr uint64_t kNodes = 9000;
    auto s = open_session();
    ASSERT_NE(s, nullptr);
    std::map<uint64_t, int64_t> model;  // node -> newest version of the live ones
    for (uint64_t n = 1; n <= kNodes; ++n) {
        ASSERT_TRUE(s->upsert_node(node_n(n), {"L"}, props_of(n, 0)).ok());
        model[n] = 0;
    }
    ASSERT_TRUE(s->commit_batch().ok());
    ASSERT_TRUE(flush_session(*s, ns).ok());
    for (uint64_t n = 3; n <= kNodes; n += 3) {
        ASSERT_TRUE(s->upsert_node(node_n(n), {"L"}, props_of(n, 1)).ok());
        model[n] = 1;
    }
    for (uint64_t n = 5; n <= kNodes; n += 5) {
        ASSERT_TRUE(s->tombstone_node(node_n(n)).ok());
        model.erase(n);
    }
    ASSERT_TRUE(s->commit_batch().ok());
    ASSERT_TRUE(flush_session(*s, ns).ok());
    for (uint64_t n = 7; n <= kNodes; n += 7) {
        ASSERT_TRUE(s->upsert_node(node_n(n), {"L"}, props_of(n, 2)).ok());
        model[n] = 2;
    }
    ASSERT_TRUE(s->commit_batch().ok());

    std::vector<NodeId> ids;
    std::vector<uint64_t> numbers;
    for (uint64_t n = 1; n <= kNodes + 300; ++n) numbers.push_back(n);
    for (uint64_t n = 1; n <= kNodes; n += 11) numbers.push_back(n);
    std::shuffle(numbers.begin(), numbers.end(), std::mt19937_64(63));
    for (uint64_t n : numbers) ids.push_back(node_n(n));

    auto expect_whole = [&](const std::vector<std::optional<NodeRecord>>& got) {
        ASSERT_EQ(got.size(), numbers.size());
        for (size_t i = 0; i < numbers.size(); ++i) {
            const auto want = model.find(numbers[i]);
            ASSERT_EQ(got[i].has_value(), want != model.end()) << numbers[i];
            if (got[i]) {
                ASSERT_EQ(got[i]->properties, props_of(numbers[i], want->second)) << numbers[i];
            }
        }
    };

    uint64_t cut = 0;
    for (uint64_t at = 1;; ++at) {
        SCOPED_TRACE("cancelled at check " + std::to_string(at));
        ASSERT_LT(at, 1000u) << "the lookup never ends";
        Snapshot snap = s->snapshot();
        ReadContext context;
        snap.set_read_context(context);
        auto got = [&] {
            const CheckCounter counter(context.cancel, at);
            const query_deadline::CancelScope installed(context.cancel);
            return snap.batch_lookup_nodes("L", ids);
        }();
        if (got.ok()) {
            expect_whole(*got);
            break;
        }
        ASSERT_TRUE(got.error().is<storage_error::Cancelled>()) << got.error().message();
        ++cut;
        // The answers cached before the cut are whole: the same snapshot answers right.
        snap.set_read_context(ReadContext{});
        auto again = snap.batch_lookup_nodes("L", ids);
        ASSERT_TRUE(again.ok()) << again.error().message();
        expect_whole(*again);
    }
    // At least one look per slice of ids, however the tables are read.
    EXPECT_GE(cut, (kNodes + 300) / 1024 + 1);
}

TEST_P(NodeLookupCancelTest, LooksAtTheLimitsPerSliceOfIds) {
    // One table of many nodes, read through its exact records: the looks grow with the ids
    // asked for, and stay few for each of them.
    constexpr uint64_t kNodes = 40000;
    auto s = open_session();
    ASSERT_NE(s, nullptr);
    for (uint64_t n = 1; n <= kNodes; ++n) ASSERT_TRUE(s->upsert_node(node_n(n), {"L"}, props_of(n, 0)).ok());
    ASSERT_TRUE(s->commit_batch().ok());
    ASSERT_TRUE(flush_session(*s, ns).ok());
    struct Case {
        uint64_t ids;
    } cases[] = {{4000}, {12000}, {40000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ids);
        std::vector<NodeId> ids;
        for (uint64_t n = 1; n <= c.ids; ++n) ids.push_back(node_n(kNodes + 1 - n));
        Snapshot snap = s->snapshot();
        CancelToken never;
        uint64_t checks = 0;
        {
            const CheckCounter counter(never, 0);
            auto got = snap.batch_lookup_nodes("L", ids);
            ASSERT_TRUE(got.ok()) << got.error().message();
            ASSERT_TRUE(std::all_of(got->begin(), got->end(), [](const auto& n) { return n.has_value(); }));
            checks = counter.checks();
        }
        EXPECT_GE(checks, c.ids / 1024 + 1);
        EXPECT_LE(checks, c.ids / 100 + 16);
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, NodeLookupCancelTest, ::testing::Values(backends()[0]),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::testing
