// The relationships of a node with very many of them are decoded a few thousand at a time, with
// a look at the read's limits between two: cut at any look the lookup fails as cancelled, and
// the whole lookup then lists every relationship.
#include <gtest/gtest.h>

#include "storage/flush/check_counter.h"
#include "storage/ingest/session_fixture.h"
#include "storage/read/snapshot.h"

namespace korvel::testing {
namespace {

class EdgeLookupCancelTest : public SessionTest {};

TEST_P(EdgeLookupCancelTest, AHubsEdgesCutAtEveryCheckThenListedWhole) {
    constexpr uint64_t kDegree = 10000;
    auto s = open_session();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->upsert_node(node_n(1), {"L"}, {}).ok());
    for (uint64_t n = 2; n < kDegree + 2; ++n) {
        ASSERT_TRUE(s->upsert_node(node_n(n), {"L"}, {}).ok());
        ASSERT_TRUE(s->upsert_edge("R", node_n(1), node_n(n), {{"w", Value::i64(int64_t(n))}}).ok());
    }
    ASSERT_TRUE(s->commit_batch().ok());
    ASSERT_TRUE(flush_session(*s, ns).ok());

    uint64_t cut = 0;
    for (uint64_t at = 1;; ++at) {
        SCOPED_TRACE("cancelled at check " + std::to_string(at));
        ASSERT_LT(at, 100u) << "the lookup never ends";
        Snapshot snap = s->snapshot();
        ReadContext context;
        snap.set_read_context(context);
        const CheckCounter counter(context.cancel, at);
        const query_deadline::CancelScope installed(context.cancel);
        auto got = snap.edge_lookup_via_sst("R", node_n(1), false);
        if (got.ok()) {
            ASSERT_EQ(got->size(), kDegree);
            for (const EdgeRecord& e : *got) {
                ASSERT_EQ(e.src, node_n(1));
                ASSERT_EQ(e.properties, (PropertyMap{{"w", Value::i64(int64_t(e.dst.bytes[15] | e.dst.bytes[14] << 8))}}));
            }
            break;
        }
        ASSERT_TRUE(got.error().is<storage_error::Cancelled>()) << got.error().message();
        ++cut;
    }
    EXPECT_GE(cut, kDegree / 4096);
}

// A node's incoming relationships among unflushed ones are found by a walk over every unflushed
// relationship of the type (committed and staged): the walk looks at the limits as it goes, and
// cut at any look the lookup fails as cancelled; whole, it finds the node's few relationships.
TEST_P(EdgeLookupCancelTest, IncomingAmongManyUnflushedCutAtEveryCheck) {
    constexpr uint64_t kEdges = 10000;
    auto s = open_session();
    ASSERT_NE(s, nullptr);
    // Every relationship goes to node 2, 3 or 4 by n mod 3; half committed, half staged.
    for (uint64_t n = 0; n < kEdges; ++n) {
        ASSERT_TRUE(s->upsert_edge("R", node_n(n + 10), node_n(2 + n % 3), {}).ok());
        if (n == kEdges / 2) ASSERT_TRUE(s->commit_batch().ok());
    }
    for (const bool staged : {false, true}) {
        SCOPED_TRACE(staged ? "with the staged ones" : "committed only");
        uint64_t cut = 0;
        for (uint64_t at = 1;; ++at) {
            SCOPED_TRACE("cancelled at check " + std::to_string(at));
            ASSERT_LT(at, 100u) << "the lookup never ends";
            Snapshot snap = staged ? s->snapshot_with_pending() : s->snapshot();
            CancelToken token;
            const CheckCounter counter(token, at);
            const query_deadline::CancelScope installed(token);
            auto got = snap.in_edges("R", node_n(3));
            if (got.ok()) {
                const uint64_t seen = staged ? kEdges : kEdges / 2 + 1;
                ASSERT_EQ(got->size(), (seen + 1) / 3);
                for (const EdgeRecord& e : *got) ASSERT_EQ(e.dst, node_n(3));
                break;
            }
            ASSERT_TRUE(got.error().is<storage_error::Cancelled>()) << got.error().message();
            ++cut;
        }
        EXPECT_GE(cut, (staged ? kEdges : kEdges / 2) / 4096);
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, EdgeLookupCancelTest, ::testing::Values(backends()[0]),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::testing
