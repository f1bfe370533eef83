// A flush cancelled at any of its cancellation checks leaves the session as it was (memtable,
// manifest, staged writes), and the next flush writes everything; the walk of the memtable, the
// finishing steps of a table and the label index check between their units of work, so a
// cancel does not wait for all of them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "storage/flush/check_counter.h"
#include "storage/ingest/session_fixture.h"

namespace korvel::testing {
namespace {

class FlushCancelTest : public SessionTest {
protected:
    static constexpr uint64_t kNodes = 60;

    void SetUp() override {
        SessionTest::SetUp();
        // Small row groups: the table's finish places several of them.
        ::setenv("KORVEL_NODE_SST_ROW_GROUP_ROWS", "8", 1);
    }
    void TearDown() override {
        ::unsetenv("KORVEL_NODE_SST_ROW_GROUP_ROWS");
        SessionTest::TearDown();
    }

    // `nodes` nodes with labels, a few properties and text, and edges of two types: 19 of each,
    // or `edges_per_node` from every node.
    void fill(WriterSession& s, uint64_t nodes = kNodes, uint64_t edges_per_node = 0) {
        for (uint64_t n = 1; n <= nodes; ++n) {
            PropertyMap props{{"n", Value::i64(static_cast<int64_t>(n))},
                              {"name", Value::str("node-" + std::to_string(n))}};
            if (n % 2) props.emplace("odd", Value::boolean(true));
            ASSERT_TRUE(s.upsert_node(node_n(n), {n % 3 ? "A" : "B"}, props).ok());
        }
        for (const char* type : {"knows", "likes"}) {
            if (edges_per_node == 0) {
                for (uint64_t n = 1; n < 20; ++n)
                    ASSERT_TRUE(s.upsert_edge(type, node_n(n), node_n(n + 1), {{"w", Value::i64(1)}}).ok());
                continue;
            }
            for (uint64_t n = 1; n <= nodes; ++n)
                for (uint64_t k = 1; k <= edges_per_node; ++k)
                    ASSERT_TRUE(s.upsert_edge(type, node_n(n), node_n((n + k - 1) % nodes + 1),
                                              {{"w", Value::i64(static_cast<int64_t>(k))}})
                                    .ok());
        }
        commit(s);
    }

    // Flushes with the counter installed; the number of checks made, and the outcome.
    std::pair<uint64_t, StorageResult<LoadedManifest>> counted_flush(WriterSession& s, uint64_t cancel_at) {
        CancelToken token;
        CheckCounter counter(token, cancel_at);
        const query_deadline::CancelScope scope(token);
        auto r = flush_session(s, ns);
        return {counter.checks(), std::move(r)};
    }
};

TEST_P(FlushCancelTest, CancelAtEveryCheckLeavesTheSessionAndARetryFlushesAll) {
    // A few nodes in many row groups, cut at every check (each batch of a row group and each
    // group's close check, as they are encoded); enough nodes in one group for the memtable walk
    // to check on its way, cut at the walk's checks (the first ones) and the one after it.
    struct Case {
        uint64_t nodes;
        const char* group_rows;
        uint64_t last_cut;  // 0: every check
        uint64_t edges_per_node = 0;
    };
    // Enough nodes for indexes of several pages (their levels are built), cut at every check
    // too; and edge tables of a few hundred rows, whose inverse order and the commit's
    // last check are cut as well.
    const Case cases[] = {{kNodes, "8", 0}, {200, "100000", 0}, {1100, "100000", 3}, {200, "100000", 0, 4}};
    for (const auto& [nodes, group_rows, last_cut, edges_per_node] : cases) {
        SCOPED_TRACE(std::to_string(nodes) + " nodes");
        SetUp();  // a fresh namespace
        ::setenv("KORVEL_NODE_SST_ROW_GROUP_ROWS", group_rows, 1);
        auto s = open_session();
        fill(*s, nodes, edges_per_node);
        const SessionState before = state_of(*s);
        const auto memtable = contents(*memtable_of(*s));
        const Manifest manifest = s->manifest_state().manifest;

        uint64_t cancelled = 0;
        for (uint64_t at = 1;; ++at) {
            SCOPED_TRACE("cancelled at check " + std::to_string(at));
            auto [checks, r] = counted_flush(*s, last_cut && at > last_cut ? 0 : at);
            if (r.ok()) break;
            ASSERT_TRUE(r.error().is<storage_error::Cancelled>()) << r.error().message();
            ++cancelled;
            ASSERT_EQ(state_of(*s), before);
            ASSERT_EQ(contents(*memtable_of(*s)), memtable);
            ASSERT_EQ(s->manifest_state().manifest, manifest);
            ASSERT_LT(at, 100000u) << "the flush never ends";
        }
        // The flush that ran to its end is the one after the last cancel point.
        if (last_cut) {
            EXPECT_EQ(cancelled, last_cut);
        }
        EXPECT_GT(cancelled, 0u);
        const Manifest flushed = s->manifest_state().manifest;
        EXPECT_EQ(flushed.version, manifest.version + 1);
        EXPECT_EQ(memtable_of(*s)->size(), 0u);
        s.reset();
        auto again = open_session();
        EXPECT_EQ(again->manifest_state().manifest.ssts, flushed.ssts);
        for (uint64_t n = 1; n <= nodes; ++n) {
            auto got = again->snapshot().lookup_node_by_id(node_n(n));
            ASSERT_TRUE(got.ok() && got->has_value()) << n;
            EXPECT_EQ((*got)->properties.at("n"), Value::i64(static_cast<int64_t>(n)));
            if (edges_per_node == 0) continue;
            // Each node is the target of one edge of each weight: the inverse table.
            auto in = again->snapshot().in_edges("likes", node_n(n));
            ASSERT_TRUE(in.ok()) << in.error().message();
            EXPECT_EQ(in->size(), edges_per_node) << n;
        }
    }
}

// The table's finish checks once per row group it places: more groups, more checks.
TEST_P(FlushCancelTest, TableFinishChecksPerRowGroup) {
    auto count = [&](const char* group_rows) {
        SetUp();  // a fresh namespace
        ::setenv("KORVEL_NODE_SST_ROW_GROUP_ROWS", group_rows, 1);
        auto s = open_session();
        fill(*s);
        auto [checks, r] = counted_flush(*s, 0);
        EXPECT_TRUE(r.ok()) << r.error().message();
        return checks;
    };
    const uint64_t one_group = count("1000");
    const uint64_t many_groups = count("4");
    EXPECT_GE(many_groups, one_group + kNodes / 4 - 1);
}

// The edge tables check along their rows (the parse, the layout count and the rows of each
// table): more edges, more checks.
TEST_P(FlushCancelTest, EdgeTablesCheckAlongTheirRows) {
    auto count = [&](uint64_t edges_per_node) {
        SetUp();  // a fresh namespace
        auto s = open_session();
        fill(*s, 500, edges_per_node);
        auto [checks, r] = counted_flush(*s, 0);
        EXPECT_TRUE(r.ok()) << r.error().message();
        return checks;
    };
    const uint64_t few = count(0);
    const uint64_t many = count(40);  // 20,000 edges of each type: 4 checks in each pass
    // Two types, two tables each with two passes, and the parse shared by a type's tables.
    EXPECT_GE(many, few + 2 * (2 * 2 + 1) * 4);
}

INSTANTIATE_TEST_SUITE_P(Stores, FlushCancelTest, ::testing::ValuesIn(backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::testing
