/*
 * Checks what a snapshot answers from its manifest, memtable and staged overlay, and which caches
 * and settings it carries. The plain tests build snapshots by hand from table descriptors and
 * memtable entries, over a memory store that holds no table objects, so a read that has to open a
 * table fails while one settled by metadata succeeds. The session tests write through a real
 * session and compare snapshots taken before and after staging, committing and reopening. Some
 * tests change environment variables, which belong to the whole process, so these must be set
 * before the snapshot or session under test is made and removed afterwards.
 */
#include "storage/read/snapshot.h"

#include <gtest/gtest.h>

#include "core/profile.h"
#include "core/write_records.h"
#include "storage/ingest/session_fixture.h"
#include "storage/store/memory_store.h"

namespace korvel {
namespace {

using testing::node_n;

// Builds the encoded form a memtable entry holds. Labels are positions in the label dictionary,
// not names: with the default one of snapshot_of, 0 is "A" and 1 is "B". The tests write a
// tombstone as a null pointer in place of a record.
std::shared_ptr<const std::string> record(std::vector<uint32_t> labels, int64_t n) {
    NodeWriteRecord rec;
    rec.labels = std::move(labels);
    rec.properties.emplace("n", Value::i64(n));
    return std::make_shared<const std::string>(rec.to_json());
}

// A Nodes table of `rows` rows (`tombstones` of them tombstones) over [lo, hi].
SstDescriptor node_table(std::string scope, uint64_t lo, uint64_t hi, uint64_t rows,
                         uint64_t tombstones = 0) {
    SstDescriptor d;
    d.kind = SstKind::Nodes;
    d.scope = std::move(scope);
    // Only a name: no object is stored under it. It is derived from the lower key alone, so two
    // tables with the same lower key would share a path.
    d.path = "sst/level0/t" + std::to_string(lo) + ".parquet";
    d.row_count = rows;
    // Both bounds belong to the range. They are not checked, so a case can give a table without
    // rows a reversed range such as 9 to 1.
    d.min_key = node_n(lo);
    d.max_key = node_n(hi);
    d.kind_specific.value = NodesStats{tombstones};
    return d;
}

// Keeps the totals consistent with the counts: {0, 3} and {1, 8} give two labels and 11 postings.
// A case that needs a mismatch has to overwrite the total afterwards.
LabelIndexDescriptor label_index(std::vector<std::pair<uint32_t, uint64_t>> counts) {
    LabelIndexDescriptor li;
    li.label_count = counts.size();
    for (const auto& [id, c] : counts) li.posting_count += c;
    // Moved last, because the size and the sum above are still read from it.
    li.per_label_counts = std::move(counts);
    return li;
}

// Assembles a snapshot without a session. Each call gets its own empty memory store. The order of
// the tables is kept in the manifest, and the positions returned by candidate_node_ssts and
// disjoint_node_ssts refer to it.
Snapshot snapshot_of(std::vector<SstDescriptor> ssts, Memtable memtable = {},
                     std::vector<std::string> labels = {"A", "B"}) {
    Manifest m;
    m.ssts = std::move(ssts);
    m.label_dict = LabelDict(std::move(labels));
    auto loaded = manifest::build_sst_level_index(ManifestPointer{}, std::nullopt, std::nullopt,
                                                  std::move(m));
    return Snapshot(std::move(loaded), std::make_shared<const Memtable>(std::move(memtable)),
                    NamespaceStore{make_memory_store(), NamespacePaths("root", "acme")});
}

// The committed record has LSN 7 and the staged entry is a tombstone, so is_tombstone tells which
// of them answered: at 6 the committed record wins, at 7 the tie goes to the overlay, and at 8 the
// overlay is newer.
TEST(Snapshot, NewestMemtableEntryPrefersTheOverlayBetweenEqualLsns) {
    for (uint64_t staged_lsn : {6u, 7u, 8u}) {
        Memtable committed;
        committed.insert(MemKey::node(node_n(1)), MemEntry{7, record({0}, 1)});
        auto snap = snapshot_of({}, committed);
        auto overlay = std::make_shared<Memtable>();
        overlay->insert(MemKey::node(node_n(1)), MemEntry{staged_lsn, nullptr});
        snap.set_overlay(overlay);
        auto e = snap.memtable_node_entry(node_n(1));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->is_tombstone(), staged_lsn >= 7) << staged_lsn;
        EXPECT_FALSE(snap.memtable_node_entry(node_n(2)));
    }
    EXPECT_EQ(snapshot_of({}).namespace_prefix(), "root/acme");
}

TEST(Snapshot, ReadsReconcileMemtableAndOverlay) {
    Memtable committed;
    committed.insert(MemKey::node(node_n(1)), MemEntry{1, record({0}, 1)});
    committed.insert(MemKey::node(node_n(2)), MemEntry{2, record({0, 1}, 2)});
    committed.insert(MemKey::node(node_n(3)), MemEntry{3, record({1}, 3)});
    // An edge among the nodes of the same memtable: the node scans below must pass over it.
    committed.insert(MemKey::edge("E", node_n(1), node_n(2)), MemEntry{4, record({}, 0)});
    auto snap = snapshot_of({}, committed);
    auto overlay = std::make_shared<Memtable>();
    overlay->insert(MemKey::node(node_n(2)), MemEntry{5, nullptr});        // deleted
    overlay->insert(MemKey::node(node_n(3)), MemEntry{6, record({0}, 33)});  // relabelled
    overlay->insert(MemKey::node(node_n(4)), MemEntry{7, record({1, 9}, 4)});
    snap.set_overlay(overlay);

    auto ids = [](const std::vector<NodeRecord>& nodes) {
        std::vector<NodeId> out;
        for (const auto& n : nodes) out.push_back(n.id);
        return out;
    };
    // Labels count only on the newest version of a node. Node 3 was committed with "B" and staged
    // with "A", so it appears here and must be gone from the scan of "B"; node 2 is gone from
    // both.
    EXPECT_EQ(ids(*snap.scan_label("A")), (std::vector<NodeId>{node_n(1), node_n(3)}));
    EXPECT_EQ(ids(*snap.scan_label("B")), (std::vector<NodeId>{node_n(4)}));
    EXPECT_EQ(ids(*snap.scan_all_nodes()), (std::vector<NodeId>{node_n(1), node_n(3), node_n(4)}));

    auto three = snap.lookup_node_by_id(node_n(3));
    ASSERT_TRUE(three.ok() && three->has_value());
    EXPECT_EQ((*three)->lsn, 6u);
    EXPECT_EQ((*three)->labels, (std::set<std::string>{"A"}));
    EXPECT_EQ((*three)->properties.at("n"), Value::i64(33));
    // Label ids beyond the dictionary are ignored.
    EXPECT_EQ((*snap.lookup_node_by_id(node_n(4)))->labels, (std::set<std::string>{"B"}));

    // Answers come back by position, with an empty slot for an id that does not qualify, so four
    // ids give four slots.
    auto batch = snap.batch_lookup_nodes("A", {node_n(2), node_n(4), node_n(1), node_n(9)});
    ASSERT_TRUE(batch.ok());
    ASSERT_EQ(batch->size(), 4u);
    EXPECT_FALSE((*batch)[0]);  // tombstoned
    EXPECT_FALSE((*batch)[1]);  // lacks the label
    EXPECT_TRUE((*batch)[2]);
    EXPECT_FALSE((*batch)[3]);  // never written
    // An empty label accepts a node whatever its labels are.
    EXPECT_TRUE(*snap.lookup_node("", node_n(4)));

    // A record that is not a write record fails the read instead of hiding the node.
    auto bad = std::make_shared<Memtable>(*overlay);
    bad->insert(MemKey::node(node_n(5)), MemEntry{8, std::make_shared<const std::string>("[")});
    // Replaces the earlier overlay. The new one started as a copy of it, so the unreadable record
    // of node 5 is the only difference.
    snap.set_overlay(bad);
    EXPECT_FALSE(snap.scan_all_nodes().ok());
    EXPECT_FALSE(snap.lookup_node_by_id(node_n(5)).ok());
}

TEST(Snapshot, NodeTablesAreReadNotIgnored) {
    // The descriptors name objects the store does not hold: a read that needs one fails with
    // the store's error instead of answering without it.
    auto snap = snapshot_of({node_table("A", 10, 20, 5), node_table("B", 30, 40, 0)});
    // Key 15 lies within 10 to 20, so the first table may hold the node and has to be opened.
    auto r = snap.lookup_node_by_id(node_n(15));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_store(ObjectStoreError::Kind::NotFound)) << r.error().message();
    auto none = snap.lookup_node_by_id(node_n(25));  // no table covers it: nothing is read
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    // The table of "A" claims five rows, so the scan has to read it and must pass the failure on
    // instead of returning an empty list.
    EXPECT_FALSE(snap.scan_label("A").ok());
    // No table of B has rows: answered without reading anything.
    EXPECT_TRUE(snap.scan_label("B")->empty());
    // Both ends of the range count as covered: 10 and 20 select the table at position 0, while 21
    // falls between the two tables and selects none.
    EXPECT_EQ(snap.candidate_node_ssts(node_n(10)), (std::vector<size_t>{0}));
    EXPECT_EQ(snap.candidate_node_ssts(node_n(20)), (std::vector<size_t>{0}));
    EXPECT_TRUE(snap.candidate_node_ssts(node_n(21)).empty());
}

// The cache has two limits, a weight budget of 1000 and at most two entries. The third insert
// weighs only 100, so it is the entry limit that evicts.
TEST(Snapshot, LruCacheEvictsTheLeastRecentlyUsed) {
    SnapshotLruCache<std::string, int> cache(1000, 2);
    auto v = std::make_shared<const int>(1);
    cache.insert("A", v, 100);
    cache.insert("B", v, 100);
    // A lookup counts as a use. It makes "B" the oldest entry; without it, "C" would push out "A".
    ASSERT_TRUE(cache.get("A"));
    cache.insert("C", v, 100);
    EXPECT_FALSE(cache.get("B"));
    EXPECT_TRUE(cache.get("A") && cache.get("C"));
    cache.insert("D", v, 1001);  // heavier than the budget: nothing changes
    EXPECT_EQ(cache.len(), 2u);
    EXPECT_EQ(cache.used_bytes(), 200u);
    // A replaced entry gives its weight back before eviction is decided: nothing is evicted.
    cache.insert("A", v, 900);
    // 200 - 100 + 900 = 1000: filling the budget exactly is allowed.
    EXPECT_EQ(cache.used_bytes(), 1000u);
    EXPECT_TRUE(cache.get("C"));
    // With a budget of zero even the lightest entry is refused, which turns the cache off.
    SnapshotLruCache<std::string, int> none(0, 2);
    none.insert("A", v, 1);
    EXPECT_EQ(none.len(), 0u);
}

TEST(Snapshot, BudgetsAreReadAtEveryConstruction) {
    ::setenv("KORVEL_SNAPSHOT_NODE_CACHE_MAX_BYTES", " +2048 ", 1);
    ::setenv("KORVEL_SNAPSHOT_ROW_GROUP_CACHE_MAX_BYTES", "2048x", 1);
    ::unsetenv("KORVEL_SNAPSHOT_EDGE_READER_CACHE_MAX_BYTES");
    ::setenv("KORVEL_CACHE_MAX_BYTES", "6400000", 1);
    // The variables have to be in place by now, since construction reads them.
    auto snap = snapshot_of({});
    // Surrounding spaces and a plus sign are accepted in a number.
    EXPECT_EQ(snap.budgets().node_cache, 2048u);
    EXPECT_EQ(snap.node_cache().capacity_bytes(), 2048u);
    // Trailing text spoils the whole value: the budget is 0, not the 2048 in front of it.
    EXPECT_EQ(snap.budgets().row_group_cache, 0u);
    // Without a variable of its own, this budget follows the overall one: 6400000 / 64 = 100000.
    EXPECT_EQ(snap.budgets().edge_reader_cache, 100000u);
    ::unsetenv("KORVEL_CACHE_MAX_BYTES");
    ::setenv("KORVEL_SNAPSHOT_NODE_CACHE_MAX_BYTES", "0", 1);
    auto zero = snapshot_of({});
    EXPECT_EQ(zero.budgets().node_cache, 0u);
    // With the overall variable gone as well, the budget falls back to 1 MiB.
    EXPECT_EQ(zero.budgets().edge_reader_cache, 1048576u);
    ::unsetenv("KORVEL_SNAPSHOT_NODE_CACHE_MAX_BYTES");
    ::unsetenv("KORVEL_SNAPSHOT_ROW_GROUP_CACHE_MAX_BYTES");
}

// A count can come from metadata only if no node can be counted twice or be hidden by a newer
// version. Each case gives the expected count for all nodes, "A", "B" and the unknown label "Z".
TEST(Snapshot, DisjointTablesAndMetadataCounts) {
    Memtable with_node;
    // Even a tombstone makes every count unknown, because the metadata cannot tell whether it
    // hides a row in a table. The edge entry below has no such effect on nodes.
    with_node.insert(MemKey::node(node_n(99)), MemEntry{1, nullptr});
    Memtable with_edge;
    with_edge.insert(MemKey::edge("E", node_n(1), node_n(2)), MemEntry{1, nullptr});
    // Makes a table without a scope that has 10 rows and 2 tombstones, so 8 live nodes. The
    // parameter is auto, so callers must spell out the vector type; a bare braced list could not
    // be deduced.
    auto li = [](auto counts) {
        auto t = node_table("", 50, 60, 10, 2);
        t.label_index = label_index(counts);
        return t;
    };
    auto bad_sum = li(std::vector<std::pair<uint32_t, uint64_t>>{{0, 3}});
    // The counts add up to 3, so a total of 4 contradicts them, and then not even the overall
    // count is given.
    bad_sum.label_index->posting_count = 4;
    // One row less two tombstones would wrap around in unsigned arithmetic, so the answer must be
    // unknown instead of a huge number.
    auto tomb_heavy = node_table("A", 1, 2, 1, 2);

    using Counts = std::vector<std::optional<uint64_t>>;  // all, "A", "B", "Z"
    // Unknown is not the same as zero: it means the metadata cannot settle the count.
    const std::nullopt_t no = std::nullopt;
    // For the scoped tables, "A" has 4 - 1 = 3 and "B" has 2, so 5 in all and 0 for "Z". Ranges 1
    // to 5 and 5 to 9 share key 5, so one node could be in both tables and no count is given. A
    // table without scope or label index settles only the overall count.
    struct Case {
        const char* name;
        std::vector<SstDescriptor> ssts;
        Memtable memtable;
        Counts want;
    } cases[] = {
        {"nothing at all", {}, {}, {0, 0, 0, 0}},
        {"edges only in the memtable", {}, with_edge, {0, 0, 0, 0}},
        {"a node in the memtable", {}, with_node, {no, no, no, no}},
        {"scoped tables", {node_table("A", 1, 5, 4, 1), node_table("B", 6, 9, 2)}, {}, {5, 3, 2, 0}},
        {"touching ranges", {node_table("A", 1, 5, 4), node_table("B", 5, 9, 2)}, {}, {no, no, no, no}},
        {"an empty table never spoils", {node_table("A", 1, 5, 4), node_table("B", 9, 1, 0)}, {}, {4, 4, 0, 0}},
        {"unscoped without label index", {node_table("", 1, 5, 4)}, {}, {4, no, no, no}},
        {"label index counts", {li(std::vector<std::pair<uint32_t, uint64_t>>{{0, 3}, {1, 8}})}, {}, {8, 3, 8, 0}},
        {"label index sum mismatch", {bad_sum}, {}, {no, no, no, no}},
        {"label id beyond the dictionary", {li(std::vector<std::pair<uint32_t, uint64_t>>{{2, 1}})}, {}, {no, no, no, no}},
        {"more tombstones than rows", {tomb_heavy}, {}, {no, no, no, no}},
    };
    for (auto& c : cases) {
        auto snap = snapshot_of(c.ssts, c.memtable);
        Counts got{snap.count_nodes_from_metadata(std::nullopt),
                   snap.count_nodes_from_metadata("A"), snap.count_nodes_from_metadata("B"),
                   snap.count_nodes_from_metadata("Z")};
        EXPECT_EQ(got, c.want) << c.name;
    }
    auto snap = snapshot_of({node_table("B", 6, 9, 2), node_table("A", 1, 5, 4)});
    // Positions come in key order, not in manifest order: the table at position 1 covers 1 to 5
    // and so precedes the one covering 6 to 9.
    EXPECT_EQ(snap.disjoint_node_ssts(), (std::vector<size_t>{1, 0}));
    EXPECT_EQ(snap.known_label_names(), (std::vector<std::string>{"A", "B"}));
}

using SessionSnapshotTest = testing::SessionTest;

// A session reads the snapshot settings once, when it opens: its snapshots never read the
// environment, which another thread may be changing.
TEST_P(SessionSnapshotTest, SettingsAreReadOnceWhenTheSessionOpens) {
    ::setenv("KORVEL_SNAPSHOT_NODE_CACHE_MAX_BYTES", "4096", 1);
    // Must be set before the session opens, which is when the value is taken.
    auto s = open_session();
    ASSERT_TRUE(s);
    ::setenv("KORVEL_SNAPSHOT_NODE_CACHE_MAX_BYTES", "8192", 1);
    EXPECT_EQ(s->snapshot().budgets().node_cache, 4096u);
    EXPECT_EQ(s->snapshot_with_pending().budgets().node_cache, 4096u);
    ::unsetenv("KORVEL_SNAPSHOT_NODE_CACHE_MAX_BYTES");
    // Removing the variable changes as little for the open session as giving it a new value did.
    EXPECT_EQ(s->snapshot().node_cache().capacity_bytes(), 4096u);
}

// Goes through three states: nothing staged, only an edge staged, and a node staged as well. Each
// decides whether the snapshot may still share what belongs to the committed generation.
TEST_P(SessionSnapshotTest, WhatEachSessionSnapshotCarries) {
    auto s = open_session();
    ASSERT_TRUE(s);
    auto plain = s->snapshot_with_pending();
    EXPECT_FALSE(plain.overlay());
    EXPECT_TRUE(plain.generation().has_value());
    EXPECT_FALSE(plain.unique_index_attached());
    EXPECT_EQ(plain.shared_node_cache(), s->node_cache());

    ASSERT_TRUE(s->upsert_edge("E", node_n(1), node_n(2), {}).ok());
    auto edges = s->snapshot_with_pending();
    EXPECT_TRUE(edges.overlay());
    EXPECT_TRUE(edges.generation().has_value());
    EXPECT_FALSE(edges.unique_index_attached());
    // A staged edge changes no node, so node answers shared across the generation remain valid.
    EXPECT_EQ(edges.shared_node_cache(), s->node_cache());

    put(*s, 1, {"Fresh"});  // a label the committed dictionary does not know yet
    auto nodes = s->snapshot_with_pending();
    EXPECT_TRUE(nodes.overlay());
    EXPECT_FALSE(nodes.generation().has_value());
    EXPECT_TRUE(nodes.unique_index_attached());
    // A staged node makes this snapshot's node answers differ from the committed ones, so it must
    // neither read nor fill the cache that other snapshots use.
    EXPECT_FALSE(nodes.shared_node_cache());
    EXPECT_EQ(nodes.scan_label("Fresh")->size(), 1u);
    EXPECT_TRUE(s->snapshot().scan_label("Fresh")->empty());  // staged writes stay out

    // Snapshots of one generation share its count cache; a new generation starts a new one.
    auto a = s->snapshot(), b = s->snapshot();
    EXPECT_EQ(a.count_cache(), b.count_cache());
    commit(*s);
    // Holding on to the old count cache after the commit would keep reporting the counts from
    // before node 1 existed.
    EXPECT_NE(s->snapshot().count_cache(), a.count_cache());
    // A snapshot taken before the commit still sees the state it was taken in.
    EXPECT_TRUE(a.scan_label("Fresh")->empty());
    EXPECT_EQ(s->snapshot().scan_label("Fresh")->size(), 1u);
}

// Node 1 has two labels, node 2 has one and node 3 has none. That gives 2 for "A", 1 for "B" and 3
// overall, so the overall count cannot be had by adding up the labels.
TEST_P(SessionSnapshotTest, CountsAreReconciledOnceAndKeptForTheGeneration) {
    auto s = open_session();
    ASSERT_TRUE(s);
    // A fresh namespace: recovery filled the counts from (empty) statistics.
    EXPECT_EQ(s->snapshot().count_cache()->get(std::nullopt), 0u);
    put(*s, 1, {"A", "B"});
    put(*s, 2, {"A"});
    put(*s, 3, {});
    commit(*s);
    auto snap = s->snapshot();
    EXPECT_EQ(*snap.count_nodes(std::string("A")), 2u);
    // One scan filled every label of the generation.
    EXPECT_EQ(snap.count_cache()->get(std::string("B")), 1u);
    EXPECT_EQ(snap.count_cache()->get(std::nullopt), 3u);
    EXPECT_EQ(*s->snapshot().count_nodes(std::string("Z")), 0u);

    // Reopening with unflushed nodes leaves the counts to be computed on demand.
    auto reopened = open_session();
    ASSERT_TRUE(reopened);
    // An empty answer means not yet computed; a zero would be taken as a real count.
    EXPECT_FALSE(reopened->snapshot().count_cache()->get(std::nullopt).has_value());
    EXPECT_EQ(*reopened->snapshot().count_nodes(std::nullopt), 3u);
}

TEST_P(SessionSnapshotTest, NodeCachesAnswerRepeatedLookupsOfOneGeneration) {
    auto s = open_session();
    ASSERT_TRUE(s && s->node_cache());
    put(*s, 1, {"A"});
    commit(*s);
    // A counter that has not been recorded yet reads as 0.
    auto count = [](const char* name) {
        auto t = profile::read_for_test(name);
        return t ? t->count : 0;
    };
    // The counters are shared by the whole process and other tests may have moved them, so the
    // checks below compare against these starting values.
    const uint64_t l1 = count("Snapshot::lookup_node.l1_hit"), l2 = count("Snapshot::lookup_node.l2_hit");
    auto a = s->snapshot();
    ASSERT_TRUE(*a.lookup_node("A", node_n(1)));
    EXPECT_FALSE(*a.lookup_node("B", node_n(1)));  // lacks the label: cached as absent
    EXPECT_TRUE(*a.lookup_node("", node_n(1)));
    EXPECT_FALSE(*a.lookup_node("B", node_n(1)));
    // Four lookups but one hit: the label is part of what is looked up, so the entry for "A" does
    // not answer for "B" or for the empty label. Only the second "B" repeats an earlier lookup.
    EXPECT_EQ(count("Snapshot::lookup_node.l1_hit"), l1 + 1);
    auto b = s->snapshot();  // same generation: the process-wide level answers
    ASSERT_TRUE(*b.lookup_node("A", node_n(1)));
    ASSERT_TRUE(*b.lookup_node("A", node_n(1)));
    // The new snapshot starts with an empty cache of its own, so its first lookup is answered by
    // the shared level, which also fills its own. The second lookup then hits there, bringing that
    // counter to two above the start.
    EXPECT_EQ(count("Snapshot::lookup_node.l2_hit"), l2 + 1);
    EXPECT_EQ(count("Snapshot::lookup_node.l1_hit"), l1 + 2);
    // A commit moves readers to a new generation: the old answer is not found again.
    ASSERT_TRUE(s->tombstone_node(node_n(1)).ok());
    commit(*s);
    EXPECT_FALSE(*s->snapshot().lookup_node("A", node_n(1)));
}

// Runs on the first backend only, so the list of backends must not be empty.
INSTANTIATE_TEST_SUITE_P(Stores, SessionSnapshotTest, ::testing::Values(testing::backends()[0]),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel
