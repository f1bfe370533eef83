// What reads learn about a manifest version's tables (locations, blooms, edge readers) is kept
// for every later snapshot of that version, within its budgets, and starts afresh with the next.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>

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

// Sources overlap across flushes (several tables hold versions of one edge), edges are rewritten
// and deleted in later tables and in the memtable: every way of testing the blooms (kept in the
// version's memo, a memo whose budget holds a few, none) gives the answers of a model.
TEST_F(TableMemoTest, ManyTablesAnswerAsTheModelWithAndWithoutKeptBlooms) {
    std::mt19937_64 rng(5);
    std::map<std::pair<uint64_t, uint64_t>, std::optional<int64_t>> model;  // (src, dst) -> w
    auto write = [&](uint64_t src, uint64_t dst) {
        if (rng() % 4 == 0) {
            ASSERT_TRUE(session->tombstone_edge("R", node_n(src), node_n(dst)).ok());
            model[{src, dst}] = std::nullopt;
            return;
        }
        const int64_t w = static_cast<int64_t>(rng() % 1000);
        // Tables get a bloom from 256 KiB on: the padding, hardly compressible, gets them one.
        std::string pad(40000, 'a');
        for (char& c : pad) c = static_cast<char>('0' + rng() % 64);
        PropertyMap props{{"w", Value::i64(w)}, {"pad", Value::str(pad)}};
        ASSERT_TRUE(session->upsert_edge("R", node_n(src), node_n(dst), std::move(props)).ok());
        model[{src, dst}] = w;
    };
    for (int f = 0; f < 14; ++f) {
        for (int i = 0; i < 12; ++i) write(rng() % 40, 100 + rng() % 6);
        commit();
        flush();
    }
    for (int i = 0; i < 10; ++i) write(rng() % 40, 100 + rng() % 6);
    commit();

    auto expected = [&](uint64_t node, bool incoming) {
        std::vector<std::pair<NodeId, int64_t>> out;
        for (const auto& [ends, w] : model) {
            if (w && (incoming ? ends.second : ends.first) == node) {
                out.emplace_back(node_n(incoming ? ends.first : ends.second), *w);
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    auto answers = [&](const Snapshot& snap, uint64_t node, bool incoming) {
        auto edges = incoming ? snap.in_edges("R", node_n(node)) : snap.out_edges("R", node_n(node));
        EXPECT_TRUE(edges.ok()) << edges.error().message();
        std::vector<std::pair<NodeId, int64_t>> out;
        if (!edges.ok()) return out;
        for (const auto& e : *edges) {
            auto w = e.properties.find("w");
            const int64_t* value = w == e.properties.end() ? nullptr : w->second.get_if<int64_t>();
            EXPECT_NE(value, nullptr);
            if (value) out.emplace_back(incoming ? e.src : e.dst, *value);
        }
        return out;
    };
    const size_t tables = session->manifest_state().manifest.ssts.size();
    struct Way {
        const char* name;
        std::shared_ptr<TableMemo> memo;  // none: the snapshot's own
        bool own = true;
    };
    const Way ways[] = {{"the version's memo", nullptr, true},
                        {"a memo holding few blooms", std::make_shared<TableMemo>(tables, 300, 0), false},
                        {"no memo", nullptr, false}};
    for (const Way& way : ways) {
        for (int pass = 0; pass < 2; ++pass) {  // the second pass answers from what the first kept
            for (uint64_t node : {uint64_t{0}, uint64_t{7}, uint64_t{19}, uint64_t{39}, uint64_t{41}, uint64_t{100},
                                  uint64_t{103}, uint64_t{105}}) {
                for (bool incoming : {false, true}) {
                    Snapshot snap = session->snapshot();
                    if (!way.own) snap.share_table_memo(way.memo);
                    EXPECT_EQ(answers(snap, node, incoming), expected(node, incoming))
                        << way.name << " pass " << pass << " node " << node << " incoming " << incoming;
                    auto partners = snap.sorted_partners("R", node_n(node), incoming, true);
                    ASSERT_TRUE(partners.ok());
                    std::vector<NodeId> want;
                    for (const auto& [p, w] : expected(node, incoming)) want.push_back(p);
                    EXPECT_EQ(*partners, want) << way.name << " node " << node;
                }
            }
        }
    }
    // Both memos were asked: the version's keeps every bloom, the small one some.
    int with_bloom = 0, kept_small = 0, kept_version = 0;
    const Snapshot later = session->snapshot();
    for (size_t p = 0; p < tables; ++p) {
        if (!session->manifest_state().manifest.ssts[p].bloom) continue;
        ++with_bloom;
        kept_small += ways[1].memo->bloom(p) != nullptr;
        kept_version += later.table_memo(p) && later.table_memo(p)->bloom(p) != nullptr;
    }
    EXPECT_GT(with_bloom, 5);
    EXPECT_EQ(kept_version, with_bloom);
    EXPECT_GT(kept_small, 0);
    EXPECT_LT(kept_small, with_bloom);
}

TEST(TableMemo, KeptBloomsAnswerAsTheirFilters) {
    std::mt19937_64 rng(3);
    auto id = [&] {
        NodeId k;
        for (auto& b : k.bytes) b = static_cast<uint8_t>(rng());
        return k;
    };
    std::vector<std::shared_ptr<const BloomFilter>> blooms;
    for (uint64_t keys : {1, 40, 1000}) {
        BloomFilter f = BloomFilter::with_capacity(keys, 10);
        for (uint64_t i = 0; i < keys; ++i) f.insert(id().as_bytes());
        blooms.push_back(std::make_shared<const BloomFilter>(std::move(f)));
    }
    TableMemo memo(5, 1000, 0);
    for (size_t p = 0; p < blooms.size(); ++p) memo.keep_bloom(p, blooms[p], 100);
    memo.keep_bloom(3, blooms[0], 901);  // past the budget: not kept
    for (int i = 0; i < 3000; ++i) {
        const NodeId k = id();
        const uint64_t h = BloomFilter::key_hash(k.as_bytes());
        for (size_t p = 0; p < blooms.size(); ++p) {
            ASSERT_EQ(memo.bloom_admits(p, h), blooms[p]->contains(k.as_bytes()));
        }
        ASSERT_EQ(memo.bloom_admits(3, h), std::nullopt);
        ASSERT_EQ(memo.bloom_admits(4, h), std::nullopt);
        ASSERT_EQ(memo.bloom_admits(9, h), std::nullopt);
    }
    // A filter without blocks rules nothing out.
    EXPECT_TRUE(BloomFilter::admits(nullptr, 0, 12345));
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
