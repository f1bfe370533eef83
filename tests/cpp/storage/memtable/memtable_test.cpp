/*
 * Checks the memtable's key order, its range lookups, its listing of edge types, and that a copy
 * keeps its contents while the source map changes. Tests insert entries under node or edge keys,
 * then read them back by iteration or by key. Where order matters, each entry carries its own LSN,
 * so a list of LSNs shows which entries were visited and in what order.
 */
#include "storage/memtable/memtable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/memtable/edge_types.h"

namespace korvel {
namespace {

NodeId nid(uint8_t first, uint8_t last = 0) {
    NodeId id;
    id.bytes[0] = first;
    id.bytes[15] = last;
    return id;
}

// Makes a live entry. Tombstones are written out in the tests as a MemEntry whose record is null.
MemEntry rec(uint64_t lsn, std::string json) {
    return MemEntry{lsn, std::make_shared<const std::string>(std::move(json))};
}

TEST(MemtableTest, KeyOrderNodesFirstThenEdgesByTypeSourceTarget) {
    Memtable m;
    // Inserted out of order on purpose.
    m.insert(MemKey::edge("b", nid(1), nid(2)), rec(1, "{}"));
    m.insert(MemKey::edge("a", nid(2), nid(1)), rec(2, "{}"));
    m.insert(MemKey::node(nid(0xff)), rec(3, "{}"));
    m.insert(MemKey::edge("ab", nid(0), nid(0)), rec(4, "{}"));
    m.insert(MemKey::edge("a", nid(1), nid(9)), rec(5, "{}"));
    m.insert(MemKey::node(nid(0x01)), MemEntry{6, nullptr});
    m.insert(MemKey::edge("a", nid(1), nid(3)), rec(7, "{}"));
    std::vector<uint64_t> lsns;
    for (const auto& [k, e] : m) lsns.push_back(e.lsn);
    // LSNs 6 and 3 are the nodes. Type "a" follows with source 1 (targets 3, then 9) and source 2,
    // then "ab" and "b".
    EXPECT_EQ(lsns, (std::vector<uint64_t>{6, 3, 7, 5, 2, 4, 1}));

    // Range of one type, and of one (type, source) prefix.
    std::vector<uint64_t> type_a;
    // The scan has no upper bound of its own: without the type check it would run on into "ab".
    // The end check comes first because the end iterator must not be dereferenced.
    for (auto it = m.edges_from("a"); it != m.end() && it->first.edge_type == "a"; ++it) {
        type_a.push_back(it->second.lsn);
    }
    EXPECT_EQ(type_a, (std::vector<uint64_t>{7, 5, 2}));
    std::vector<uint64_t> a_from_2;
    for (auto it = m.edges_from("a", nid(2));
         it != m.end() && it->first.edge_type == "a" && it->first.src == nid(2); ++it) {
        a_from_2.push_back(it->second.lsn);
    }
    EXPECT_EQ(a_from_2, (std::vector<uint64_t>{2}));
    EXPECT_EQ(m.first_edge()->second.lsn, 7u);
}

// The types found by skipping from one type to the next are exactly those a step over every
// edge key finds, whatever prefix relations, empty or NUL-holding names the types have.
TEST(MemtableTest, EdgeTypesMatchAWalkOverEveryEdge) {
    using namespace std::string_literals;
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"R"},
        {"R", "RX", "R\0"s, "R\0\0"s, ""},
        {"a", "ab", "abc", "b", "\xff", "\xff\xff"},
    };
    for (const auto& types : cases) {
        Memtable m;
        // A node sorts ahead of the edges, so first_edge has something to skip, and with no types
        // it must return end.
        m.insert(MemKey::node(nid(1)), rec(1, "{}"));
        uint64_t lsn = 2;
        for (const std::string& type : types) {
            for (uint8_t src = 0; src < 3; ++src) {
                m.insert(MemKey::edge(type, nid(src), nid(9)), rec(lsn++, "{}"));
                // This source differs from the one above only in its last byte, and the entry is a
                // tombstone, which the walk still visits.
                m.insert(MemKey::edge(type, nid(src, 1), nid(8)), MemEntry{lsn++, nullptr});
            }
        }
        std::vector<std::string> walked;
        for (auto it = m.first_edge(); it != m.end(); ++it) {
            // Comparing with the last type alone is enough because edges of one type are adjacent
            // in key order.
            if (walked.empty() || walked.back() != it->first.edge_type) walked.push_back(it->first.edge_type);
        }
        EXPECT_EQ(memtable_edge_types(m), walked) << types.size() << " types";
        // The listed types are distinct, so this catches a type that both ways of listing would
        // miss.
        EXPECT_EQ(walked.size(), types.size());
    }
}

TEST(MemtableTest, LaterWriteReplacesAndCopiesStayFrozen) {
    Memtable m;
    m.insert(MemKey::node(nid(1)), rec(1, "old"));
    auto view = std::make_shared<const Memtable>(m);
    m.insert(MemKey::node(nid(1)), rec(2, "new"));
    m.insert(MemKey::node(nid(2)), MemEntry{3, nullptr});
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(*m.get(MemKey::node(nid(1)))->record, "new");
    // A deleted key still returns an entry, unlike a key never written, for which get returns null
    // as in the last check.
    EXPECT_TRUE(m.get(MemKey::node(nid(2)))->is_tombstone());
    EXPECT_EQ(view->size(), 1u);
    EXPECT_EQ(*view->get(MemKey::node(nid(1)))->record, "old");
    EXPECT_EQ(view->get(MemKey::node(nid(2))), nullptr);
}

}  // namespace
}  // namespace korvel
