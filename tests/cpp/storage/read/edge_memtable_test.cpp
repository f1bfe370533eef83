// The walks over memtable edges: ranges, order, the overlay after the committed map, filters.
#include <gtest/gtest.h>

#include <cstring>

#include "storage/ingest/session_fixture.h"
#include "storage/read/edge_read_fixture.h"

namespace korvel {
namespace {

using testing::node_n;
using testing::snapshot_over;

NodeId filled(uint8_t b) {
    NodeId id;
    std::memset(id.bytes.data(), b, 16);
    return id;
}

MemEntry live(uint64_t lsn) { return MemEntry{lsn, std::make_shared<const std::string>("{}")}; }

struct Seen {
    std::string type;
    NodeId src, dst;
    uint64_t lsn;
    bool tombstone;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> drain(MemtableEdgeIter it) {
    std::vector<Seen> out;
    while (auto item = it.next()) {
        out.push_back({item->key->edge_type, item->key->src, item->key->dst, item->entry->lsn,
                       item->entry->is_tombstone()});
    }
    EXPECT_FALSE(it.next());  // stays finished
    EXPECT_FALSE(it.next());
    return out;
}

class MemtableEdgesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Nodes, a type whose name is a prefix of another, ids at both extremes, a self-loop.
        committed.insert(MemKey::node(node_n(1)), live(1));
        committed.insert(MemKey::node(filled(0xFF)), live(2));
        committed.insert(MemKey::edge("R", node_n(1), node_n(2)), live(3));
        committed.insert(MemKey::edge("R", node_n(1), filled(0x00)), live(4));
        committed.insert(MemKey::edge("R", node_n(1), filled(0xFF)), live(5));
        committed.insert(MemKey::edge("R", node_n(2), node_n(2)), live(6));
        committed.insert(MemKey::edge("R", filled(0x00), node_n(2)), live(7));
        committed.insert(MemKey::edge("RX", node_n(1), node_n(2)), live(8));
        committed.insert(MemKey::edge("Q", node_n(1), node_n(2)), live(9));
        overlay = std::make_shared<Memtable>();
        overlay->insert(MemKey::edge("R", node_n(1), node_n(2)), MemEntry{20, nullptr});
        overlay->insert(MemKey::edge("R", node_n(3), node_n(2)), live(21));
        overlay->insert(MemKey::edge("RX", filled(0xFF), node_n(2)), live(22));
    }
    Memtable committed;
    std::shared_ptr<Memtable> overlay;
};

TEST_F(MemtableEdgesTest, DirectionsAndOverlayOrder) {
    auto snap = snapshot_over(make_memory_store(), {}, committed);
    const NodeId n1 = node_n(1), n2 = node_n(2), zero = filled(0), ones = filled(0xFF);

    // Committed only: outgoing by dst, incoming by src; the self-loop shows in both.
    EXPECT_EQ(drain(snap.memtable_edges("R", n1, false)),
              (std::vector<Seen>{{"R", n1, zero, 4, false}, {"R", n1, n2, 3, false}, {"R", n1, ones, 5, false}}));
    EXPECT_EQ(drain(snap.memtable_edges("R", n2, true)),
              (std::vector<Seen>{{"R", zero, n2, 7, false}, {"R", n1, n2, 3, false}, {"R", n2, n2, 6, false}}));
    EXPECT_EQ(drain(snap.memtable_edges("R", n2, false)), (std::vector<Seen>{{"R", n2, n2, 6, false}}));
    // Extreme ids are inside the ranges in both directions.
    EXPECT_EQ(drain(snap.memtable_edges("R", zero, false)).size(), 1u);
    EXPECT_EQ(drain(snap.memtable_edges("R", ones, true)).size(), 1u);

    // With the overlay: the committed entries of the range first, then the staged ones, so an
    // edge deleted in the batch comes twice, its tombstone last.
    snap.set_overlay(overlay);
    EXPECT_EQ(drain(snap.memtable_edges("R", n1, false)),
              (std::vector<Seen>{{"R", n1, zero, 4, false}, {"R", n1, n2, 3, false}, {"R", n1, ones, 5, false},
                                 {"R", n1, n2, 20, true}}));
    EXPECT_EQ(drain(snap.memtable_edges("R", n2, true)),
              (std::vector<Seen>{{"R", zero, n2, 7, false}, {"R", n1, n2, 3, false}, {"R", n2, n2, 6, false},
                                 {"R", n1, n2, 20, true}, {"R", node_n(3), n2, 21, false}}));
    // A type whose name is a prefix of another sees only its own edges, and the other type
    // only its own.
    EXPECT_EQ(drain(snap.memtable_edges("RX", n2, true)),
              (std::vector<Seen>{{"RX", n1, n2, 8, false}, {"RX", ones, n2, 22, false}}));
    EXPECT_EQ(drain(snap.memtable_edge_walk("RX")).size(), 2u);
    std::vector<Seen> walk = drain(snap.memtable_edge_walk("R"));
    ASSERT_EQ(walk.size(), 7u);
    EXPECT_EQ(walk[0].src, zero);
    EXPECT_EQ(walk.back().lsn, 21u);
    for (const auto& s : walk) EXPECT_EQ(s.type, "R");
}

TEST_F(MemtableEdgesTest, EmptyTypesNodesOnlyAndSkipping) {
    Memtable nodes_only;
    nodes_only.insert(MemKey::node(node_n(1)), live(1));
    nodes_only.insert(MemKey::node(filled(0xFF)), live(2));
    auto bare = snapshot_over(make_memory_store(), {}, nodes_only);
    EXPECT_TRUE(drain(bare.memtable_edge_walk("")).empty());
    EXPECT_TRUE(drain(bare.memtable_edges("", node_n(1), true)).empty());
    bare.set_overlay(overlay);
    EXPECT_TRUE(drain(bare.memtable_edges("NONE", node_n(2), true)).empty());
    EXPECT_TRUE(drain(bare.memtable_edge_walk("Q")).empty());

    auto snap = snapshot_over(make_memory_store(), {}, committed);
    snap.set_overlay(overlay);
    const std::vector<Seen> all = drain(snap.memtable_edges("R", node_n(2), true));
    // Skipping counts only the items that pass the filter, across the switch to the overlay.
    for (size_t n = 0; n <= all.size() + 1; ++n) {
        auto it = snap.memtable_edges("R", node_n(2), true);
        auto item = it.nth(n);
        if (n < all.size()) {
            ASSERT_TRUE(item) << n;
            EXPECT_EQ(item->entry->lsn, all[n].lsn) << n;
        } else {
            EXPECT_FALSE(item) << n;
        }
        auto again = snap.memtable_edges("R", node_n(2), true);
        EXPECT_EQ(again.advance_by(n), std::min(n, all.size()));
    }
    auto it = snap.memtable_edges("R", node_n(1), false);
    EXPECT_FALSE(it.size_hint().second);  // the overlay is not open yet
    while (it.next()) {
    }
    EXPECT_EQ(it.size_hint(), (std::pair<size_t, std::optional<size_t>>{0, 0}));
}

}  // namespace
}  // namespace korvel
