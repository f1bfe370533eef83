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

INSTANTIATE_TEST_SUITE_P(Stores, EdgeLookupCancelTest, ::testing::Values(backends()[0]),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::testing
