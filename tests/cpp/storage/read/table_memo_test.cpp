// What reads learn about a manifest version's tables (locations, blooms, edge readers) is kept
// for every later snapshot of that version, within its budgets, and starts afresh with the next.
#include <gtest/gtest.h>

#include "storage/ingest/session_fixture.h"
#include "storage/read/edge_read_fixture.h"
#include "storage/read/table_memo.h"
#include "storage/sst/bloom/bloom_filter.h"

namespace korvel {
namespace {

using testing::node_n;

class TableMemoTest : public testing::EdgeSessionTest {
protected:
    // Flush f holds the edges of sources 10f..10f+2, each to its first three multiples of 100.
    void flush_edges(uint64_t f) {
        for (uint64_t s = 10 * f; s < 10 * f + 3; ++s) {
            for (uint64_t k = 1; k <= 3; ++k) ASSERT_TRUE(session->upsert_edge("R", node_n(s), node_n(100 * k + s), {}).ok());
        }
        commit();
        flush();
    }
    std::vector<NodeId> partners(const Snapshot& snap, uint64_t source) {
        auto edges = snap.out_edges("R", node_n(source));
        EXPECT_TRUE(edges.ok()) << edges.error().message();
        std::vector<NodeId> out;
        if (edges.ok()) {
            for (const auto& e : *edges) out.push_back(e.dst);
        }
        return out;
    }
    int edge_table_heads() {
        int n = 0;
        for (const auto& d : session->manifest_state().manifest.ssts) {
            if (d.kind == SstKind::EdgesFwd) n += tally->heads("acme/" + d.path);
        }
        return n;
    }
};

TEST_F(TableMemoTest, SnapshotsOfOneVersionOpenEachTableOnce) {
    for (uint64_t f = 0; f < 3; ++f) flush_edges(f);
    auto read_all = [&] {
        // A snapshot per call, as the client's reads take them.
        for (uint64_t f = 0; f < 3; ++f) {
            for (uint64_t s = 10 * f; s < 10 * f + 4; ++s) {
                std::vector<NodeId> want;
                if (s < 10 * f + 3) want = {node_n(100 + s), node_n(200 + s), node_n(300 + s)};
                EXPECT_EQ(partners(session->snapshot(), s), want) << s;
            }
        }
    };
    read_all();
    const int heads = edge_table_heads();
    EXPECT_GT(heads, 0);
    read_all();
    read_all();
    EXPECT_EQ(edge_table_heads(), heads) << "later snapshots of the version reopened a table";

    // A new version: its snapshots see the new table and the old ones, through a new memo.
    ASSERT_TRUE(session->tombstone_edge("R", node_n(0), node_n(100)).ok());
    flush_edges(3);
    EXPECT_EQ(partners(session->snapshot(), 0), (std::vector<NodeId>{node_n(200), node_n(300)}));
    EXPECT_EQ(partners(session->snapshot(), 31), (std::vector<NodeId>{node_n(131), node_n(231), node_n(331)}));
}

TEST(TableMemo, KeepsWithinItsBudgetsAndRendersALocationOnce) {
    auto bloom = std::make_shared<const BloomFilter>(BloomFilter::with_capacity(10, 10));
    TableMemo none(3, 0, 0);
    none.keep_bloom(0, bloom, 1);
    none.keep_edge_reader(0, nullptr, 1);
    EXPECT_EQ(none.bloom(0), nullptr);
    EXPECT_EQ(none.bloom_bytes(), 0u);

    TableMemo memo(3, 100, 100);
    memo.keep_bloom(0, bloom, 60);
    memo.keep_bloom(0, std::make_shared<const BloomFilter>(BloomFilter::with_capacity(5, 10)), 10);  // first stays
    memo.keep_bloom(1, bloom, 41);  // past the budget
    memo.keep_bloom(2, bloom, 40);
    memo.keep_bloom(7, bloom, 0);  // not a listed table
    EXPECT_EQ(memo.bloom(0), bloom);
    EXPECT_EQ(memo.bloom(1), nullptr);
    EXPECT_EQ(memo.bloom(2), bloom);
    EXPECT_EQ(memo.bloom(7), nullptr);
    EXPECT_EQ(memo.bloom_bytes(), 100u);

    int renders = 0;
    auto render = [&] {
        ++renders;
        return std::string("ns/sst/level0/t.csr");
    };
    const std::string& first = memo.location(1, render);
    EXPECT_EQ(&memo.location(1, render), &first);
    EXPECT_EQ(first, "ns/sst/level0/t.csr");
    EXPECT_EQ(renders, 1);
}

}  // namespace
}  // namespace korvel
