/*
 * Checks how edge tables are merged into an Adjacency and how AdjacencyCache keeps the results. A
 * build picks the manifest's tables by edge type and direction, reads them from the store under
 * the namespace's path, and merges their rows into sorted keys, each with a run of partners. Small
 * hand-made tables fix the merge rules, and random rows compare the compact form with a plain map.
 * The cache tests then cover the byte budget, the separation of stores, and concurrent or failing
 * builds.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "storage/cache/range_source.h"
#include "storage/sst/edges/adjacency.h"
#include "storage/sst/edges/edge_test_util.h"
#include "storage/store/memory_store.h"

namespace korvel {
namespace {

using edges_test::row;
using edges_test::seq;

// Encodes rows as a KNOWS table, ready to be put into a store.
std::string table(std::vector<EdgeWriteRow> rows, bool inverse = false) {
    EdgeSstWriterConfig c;
    c.edge_type = "KNOWS";
    c.inverse = inverse;
    auto bytes = edges_test::write_table(c, std::move(rows));
    EXPECT_TRUE(bytes.ok());
    return *bytes;
}

// The path is relative to the namespace: "a" here is the object "ns/a" in the store.
SstDescriptor descriptor(std::string path, SstKind kind, std::string scope = "KNOWS") {
    SstDescriptor d;
    d.kind = kind;
    d.scope = std::move(scope);
    d.path = std::move(path);
    return d;
}

TEST(Adjacency, BuildMergesTablesNewestLsnFirstTableOnTies) {
    StoreHandle store = make_memory_store();
    NamespacePaths paths("", "ns");
    // Table A (listed first): (1,2)@7, (1,3)@5 live, (4,5)@3.  Table B: (1,2)@9 tombstone,
    // (1,3)@5 tombstone, (6,7)@1.  Another edge type and the inverse kind are ignored.
    ASSERT_TRUE(store->put("ns/a", table({row(seq(1), seq(2), 7), row(seq(1), seq(3), 5), row(seq(4), seq(5), 3)}), PutMode{}).ok());
    ASSERT_TRUE(store->put("ns/b", table({row(seq(1), seq(2), 9, true), row(seq(1), seq(3), 5, true), row(seq(6), seq(7), 1)}), PutMode{}).ok());
    // Both ends are 9, so the row reads the same by either end. The object is listed twice below,
    // under another edge type and under the inverse kind.
    ASSERT_TRUE(store->put("ns/c", table({row(seq(9), seq(9), 1)}), PutMode{}).ok());
    Manifest m;
    m.version = 12;
    // The order counts: when two rows have the same LSN, the table listed first wins.
    m.ssts = {descriptor("a", SstKind::EdgesFwd), descriptor("b", SstKind::EdgesFwd),
              descriptor("c", SstKind::EdgesFwd, "OTHER"), descriptor("c", SstKind::EdgesInv)};
    int offered = 0;
    WholeObjectSource objects{nullptr, [&](const std::string&, const SharedBytes&) { ++offered; }};
    auto adj = adjacency::build_adjacency(m, paths, store, objects, "KNOWS", 0);
    ASSERT_TRUE(adj.ok()) << adj.error().message();
    // Only a and b were read; the two entries for c were passed over without fetching the object.
    EXPECT_EQ(offered, 2);
    EXPECT_EQ((*adj)->manifest_version, 12u);
    EXPECT_EQ((*adj)->keys, (std::vector<NodeId>{seq(1), seq(4), seq(6)}));
    // Run i spans offsets[i] to offsets[i + 1], so key 1 has entries 0 and 1, key 4 entry 2, and
    // key 6 entry 3. There is one more offset than there are keys.
    EXPECT_EQ((*adj)->offsets, (std::vector<uint32_t>{0, 2, 3, 4}));
    auto p = (*adj)->partners_of(seq(1));
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 2u);
    EXPECT_EQ(p->partner(0), seq(2));
    EXPECT_EQ(p->partner(1), seq(3));
    EXPECT_EQ(p->lsn(0), 9u);
    EXPECT_EQ(p->lsn(1), 5u);
    // Partner 2 is B's tombstone, as LSN 9 beats 7. Partner 3 is tied at 5, so A's live row
    // stands. Tombstones stay in the run and are only left out of the live count.
    EXPECT_TRUE(p->tombstone(0));
    EXPECT_FALSE(p->tombstone(1));
    EXPECT_EQ((*adj)->live, (std::vector<uint32_t>{1, 1, 1}));
    // One probe below the first key, two in the gaps and one past the last key.
    for (uint64_t absent : {0u, 2u, 5u, 7u}) EXPECT_FALSE((*adj)->partners_of(seq(absent))) << absent;

    auto inverse = adjacency::build_adjacency(m, paths, store, {}, "KNOWS", 1);
    ASSERT_TRUE(inverse.ok());
    EXPECT_EQ((*inverse)->keys, std::vector<NodeId>{seq(9)});
    auto none = adjacency::build_adjacency(m, paths, store, {}, "NOBODY", 0);
    ASSERT_TRUE(none.ok());
    // Without any table the closing offset is still there, so offsets is never empty.
    EXPECT_EQ((*none)->offsets, std::vector<uint32_t>{0});
    EXPECT_FALSE((*none)->partners_of(seq(1)));
}

TEST(Adjacency, BuildFailsOnAMissingOrDamagedTable) {
    StoreHandle store = make_memory_store();
    std::string bytes = table({row(seq(1), seq(2), 7)});
    // A single flipped bit is enough to be reported as corruption.
    bytes[70] ^= 1;
    ASSERT_TRUE(store->put("ns/bad", bytes, PutMode{}).ok());
    Manifest m;
    m.ssts = {descriptor("bad", SstKind::EdgesFwd)};
    auto r = adjacency::build_adjacency(m, NamespacePaths("", "ns"), store, {}, "KNOWS", 0);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<storage_error::Corrupted>());
    m.ssts = {descriptor("missing", SstKind::EdgesFwd)};
    r = adjacency::build_adjacency(m, NamespacePaths("", "ns"), store, {}, "KNOWS", 0);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_store(ObjectStoreError::Kind::NotFound));
}

TEST(Adjacency, TwoNamespacesOfOneStoreReadTheirOwnTables) {
    // The same relative table path under two namespaces (and one store prefix): each build
    // must read its own namespace's object, and whole objects are offered under its key.
    StoreHandle store = make_memory_store();
    ASSERT_TRUE(store->put("root/acme/sst/t", table({row(seq(1), seq(2), 4)}), PutMode{}).ok());
    ASSERT_TRUE(store->put("root/zeta/sst/t", table({row(seq(1), seq(3), 6), row(seq(5), seq(6), 7)}), PutMode{}).ok());
    // A decoy: a build that left out the prefix and the namespace would read this table and return
    // key 8.
    ASSERT_TRUE(store->put("sst/t", table({row(seq(8), seq(9), 1)}), PutMode{}).ok());
    Manifest m;
    m.ssts = {descriptor("sst/t", SstKind::EdgesFwd)};
    struct Case {
        std::string name_space;
        std::vector<NodeId> keys;
        NodeId partner;
    };
    for (const Case& c : {Case{"acme", {seq(1)}, seq(2)}, Case{"zeta", {seq(1), seq(5)}, seq(3)}}) {
        std::vector<std::string> offered;
        WholeObjectSource objects{nullptr, [&](const std::string& key, const SharedBytes&) { offered.push_back(key); }};
        auto adj = adjacency::build_adjacency(m, NamespacePaths("root", c.name_space), store, objects, "KNOWS", 0);
        ASSERT_TRUE(adj.ok()) << c.name_space << ": " << adj.error().message();
        EXPECT_EQ((*adj)->keys, c.keys) << c.name_space;
        auto p = (*adj)->partners_of(seq(1));
        ASSERT_TRUE(p) << c.name_space;
        ASSERT_EQ(p->size(), 1u);
        EXPECT_EQ(p->partner(0), c.partner);
        // The full store key is offered and not the relative path, which is the same for both
        // namespaces.
        EXPECT_EQ(offered, std::vector<std::string>{"root/" + c.name_space + "/sst/t"});
    }
}

TEST(Adjacency, CompactRunsAndCountsAgreeWithTheRows) {
    // Random tables: each run must give back exactly its rows (ids through the ordinals, LSNs
    // through narrow offsets or wide values) and each count the live rows of the key.
    struct Case {
        const char* name;
        uint64_t lsn_base;
        uint64_t lsn_spread;  // above 2^32: the LSNs no longer fit 32-bit offsets
    };
    // The high base stays in range: its largest LSN is UINT64_MAX - 5000 + 3999. It shows that the
    // spread, not the size of the LSNs, decides whether offsets fit.
    for (const Case& c : {Case{"narrow", 1, 1000}, Case{"high base", UINT64_MAX - 5000, 4000},
                          Case{"wide", 3, uint64_t{1} << 40}}) {
        // A fixed seed makes each run use the same rows.
        std::mt19937_64 rng(3);
        std::vector<EdgeScanRow> rows;
        std::map<NodeId, std::vector<EdgeScanRow>> by_key;
        for (uint64_t k = 0; k < 5000; ++k) {
            // Partners are an ascending sample of a shared pool, so ids repeat across keys.
            for (uint64_t j = 0, d = 1 + rng() % 4, next = rng() % 50; j < d; ++j, next += 1 + rng() % 30) {
                // Keys are even and rise, and each key's partners strictly rise, so the rows are
                // sorted and free of duplicates. Merging this one table must therefore keep every
                // row.
                EdgeScanRow r{seq(k * 2), seq(next), c.lsn_base + rng() % c.lsn_spread, rng() % 3 == 0};
                rows.push_back(r);
                by_key[r.key].push_back(r);
            }
        }
        auto adj = *adjacency::merge_tables({rows}, "KNOWS", 0, 1);
        // The narrow offsets are left empty when the spread is too wide for 32 bits.
        EXPECT_EQ(adj->lsn_offsets.empty(), c.lsn_spread > UINT32_MAX) << c.name;
        std::vector<NodeId> probes;
        for (int i = 0; i < 3001; ++i) probes.push_back(seq(rng() % 10002));  // odd ones are absent
        // No key has more than four rows, so a 99 that survives means a probe was skipped. Absent
        // keys must be set to 0.
        std::vector<uint64_t> counts(probes.size(), 99);
        adj->live_counts(probes, counts);
        for (size_t i = 0; i < probes.size(); ++i) {
            auto run = adj->partners_of(probes[i]);
            auto want = by_key.find(probes[i]);
            ASSERT_EQ(run.has_value(), want != by_key.end()) << c.name << " " << i;
            uint64_t live = 0;
            if (run) {
                ASSERT_EQ(run->size(), want->second.size()) << c.name;
                for (size_t j = 0; j < run->size(); ++j) {
                    const EdgeScanRow& r = want->second[j];
                    // Rebuilds the row from the compact run and compares it whole, so partner, LSN
                    // and tombstone flag are checked together.
                    EXPECT_EQ(EdgeScanRow({r.key, run->partner(j), run->lsn(j), run->tombstone(j)}), r) << c.name;
                    live += r.tombstone ? 0 : 1;
                }
            }
            EXPECT_EQ(counts[i], live) << c.name << " " << i;
        }
    }
}

// Each call makes a new namespace string, so a later lookup can only match by its text and not by
// its pointer.
AdjacencyKey key(uint64_t version, const StoreHandle& store, std::string ns = "memory://acme") {
    return AdjacencyKey{"KNOWS", std::make_shared<const std::string>(std::move(ns)), version, 0,
                        RangeCache::store_instance_id(store)};
}

// Each edge gets a key of its own, so the number of edges sets the size.
std::shared_ptr<const Adjacency> sized(size_t edges) {
    std::vector<EdgeScanRow> rows;
    for (size_t i = 0; i < edges; ++i) rows.push_back({seq(i), seq(i), 1, false});
    return *adjacency::merge_tables({rows}, "KNOWS", 0, 1);
}

TEST(AdjacencyCache, BudgetAndEvictionOrder) {
    StoreHandle store = make_memory_store();
    auto small = sized(1);
    const uint64_t one = small->estimated_bytes(key(5, store));
    {
        // Larger than the whole budget: used for this request only.
        AdjacencyCache cache(one - 1);
        auto got = cache.insert_after_build(key(5, store), small);
        // The caller still gets its adjacency although the cache did not keep it.
        EXPECT_EQ(got, small);
        EXPECT_EQ(cache.get(key(5, store)), nullptr);
        EXPECT_EQ(cache.counters().misses, 1u);
    }
    // Room for two and a half entries: the third insert must push one out.
    AdjacencyCache cache(2 * one + one / 2);
    cache.insert_after_build(key(8, store), sized(1));
    cache.insert_after_build(key(5, store), sized(1));
    cache.insert_after_build(key(9, store), sized(1));
    // Version 5 goes although 8 was inserted before it, so the lowest version is evicted here and
    // not the oldest insert.
    EXPECT_EQ(cache.get(key(5, store)), nullptr);
    EXPECT_NE(cache.get(key(8, store)), nullptr);
    EXPECT_NE(cache.get(key(9, store)), nullptr);
    EXPECT_EQ(cache.counters().evictions, 1u);
    EXPECT_EQ(cache.used_bytes(), 2 * one);
}

TEST(AdjacencyCache, StoresWithTheSameNamespaceNeverShare) {
    StoreHandle a = make_memory_store();
    StoreHandle b = make_memory_store();
    AdjacencyCache cache(1 << 20);
    cache.insert_after_build(key(1, a), sized(2));
    EXPECT_NE(cache.get(key(1, a)), nullptr);
    // Type, namespace, version and direction all match; only the store's instance id differs.
    EXPECT_EQ(cache.get(key(1, b)), nullptr);
}

TEST(AdjacencyCache, ConcurrentBuildersOfOneKeyBuildOnce) {
    StoreHandle store = make_memory_store();
    AdjacencyCache cache(1 << 20);
    std::atomic<int> builds{0};
    auto builder = [&]() -> StorageResult<std::shared_ptr<const Adjacency>> {
        ++builds;
        // Keeps the first build running long enough for the other threads to ask for the same key
        // meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return sized(3);
    };
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own slot and the vector never
    // reallocates.
    std::vector<std::shared_ptr<const Adjacency>> got(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { got[i] = *cache.get_or_build(key(3, store), builder); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(builds.load(), 1);
    // All callers share one object, not equal copies.
    for (const auto& g : got) EXPECT_EQ(g, got[0]);
    EXPECT_EQ(cache.counters().builds, 1u);

    // A failed build leaves nothing behind; the next caller builds again.
    int calls = 0;
    auto failing = [&]() -> StorageResult<std::shared_ptr<const Adjacency>> {
        ++calls;
        return err(StorageError::invariant("boom"));
    };
    EXPECT_FALSE(cache.get_or_build(key(4, store), failing).ok());
    EXPECT_FALSE(cache.get_or_build(key(4, store), failing).ok());
    // Had the first error been kept in the cache, the second call would not have run the builder.
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace korvel
