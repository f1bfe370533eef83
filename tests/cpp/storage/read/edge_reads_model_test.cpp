// Edge reads against a model: random edge writes, commits and flushes through a writer session;
// after each step every edge read of the committed and the pending snapshot equals the model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <tuple>

#include "storage/cache/cache_env.h"
#include "storage/ingest/session_fixture.h"
#include "storage/read/edge_read_fixture.h"

namespace korvel {
namespace {

using testing::node_n;

// The newest version of one edge as the model knows it. A tombstone stays as an entry with `live`
// false, because it has to overwrite an older live version when pending writes are merged; readers
// of the model treat such an entry like a missing key.
struct ModelEdge {
    uint64_t lsn = 0;
    bool live = false;
    PropertyMap props;
    bool flushed = false;  // the version lives in an edge table (the adjacency drops properties)
};
using EdgeKey = std::tuple<std::string, NodeId, NodeId>;
using Model = std::map<EdgeKey, ModelEdge>;

// "R" is a prefix of "RX", so a read that matched types by prefix would return foreign edges and
// fail the comparison.
const std::vector<std::string> kTypes = {"R", "RX", "Q"};  // "Q" is never written
// The highest id, not the count: ids run from 0 to 7, which gives 64 ordered pairs per type,
// self-loops included. With so few keys, the random steps often overwrite or delete an edge that
// exists.
constexpr uint64_t kNodes = 7;

class EdgeModelTest : public testing::EdgeSessionTest {
protected:
    // The environment belongs to the whole process, so the switch is cleared even after a failed
    // test, or later tests would inherit it.
    void TearDown() override { unsetenv("KORVEL_ADJACENCY"); }

    // Every read of `snap` equals `model`, with the adjacency switch off and on; the adjacency
    // path runs over `adjacency`.
    void verify(const Snapshot& snap, const Model& model, const std::string& where) {
        // The variable has to be set before verify_reads(), which reads the switch when it
        // installs the adjacency cache.
        for (bool on : {false, true}) {
            if (on) {
                setenv("KORVEL_ADJACENCY", "1", 1);
            } else {
                unsetenv("KORVEL_ADJACENCY");
            }
            verify_reads(snap, model, where + (on ? " (adjacency)" : ""));
            // An ASSERT inside verify_reads() returns only from there, so the failure is passed on
            // by hand.
            if (HasFatalFailure()) return;
        }
    }

    // Takes the snapshot by value, since the setters below change it. Expected answers are derived
    // from the model alone, and the vectors are compared whole, so order counts as well as
    // content. For a type without edges each read must succeed with an empty answer.
    void verify_reads(Snapshot snap, const Model& model, const std::string& where) {
        SCOPED_TRACE(where);
        snap.set_adjacency_cache(adjacency, cache::adjacency_enabled());
        // As a client reads: its cache set keeps pages across snapshots.
        snap.set_sst_cache(pages);
        for (const auto& type : kTypes) {
            std::vector<EdgeRecord> all;
            // The map is ordered by type, source and destination, so `all` comes out in the order
            // the scans are expected to give, without a sort.
            for (const auto& [key, e] : model) {
                if (std::get<0>(key) == type && e.live) {
                    all.push_back({type, std::get<1>(key), std::get<2>(key), e.props, e.lsn});
                }
            }
            auto scan = snap.scan_edges_with_properties(type);
            ASSERT_TRUE(scan.ok()) << scan.error().message();
            EXPECT_EQ(*scan, all) << type;
            // The same edges and versions when no property is read.
            auto bare = snap.scan_edges_without_properties(type);
            ASSERT_TRUE(bare.ok()) << bare.error().message();
            std::vector<EdgeRecord> all_bare = all;
            for (auto& r : all_bare) r.properties.clear();
            EXPECT_EQ(*bare, all_bare) << type;
            auto count = snap.count_edges(type);
            ASSERT_TRUE(count.ok()) << count.error().message();
            EXPECT_EQ(*count, all.size()) << type;

            // Every node, and one twice, for the counts.
            std::vector<NodeId> nodes;
            // Node n sits at index n, so the counts gathered per node below line up with this
            // list. The repeated node 2 takes index 8.
            for (uint64_t n = 0; n <= kNodes; ++n) nodes.push_back(node_n(n));
            nodes.push_back(node_n(2));
            std::map<bool, std::vector<uint64_t>> want_counts;
            for (uint64_t n = 0; n <= kNodes; ++n) {
                for (bool incoming : {false, true}) {
                    std::vector<EdgeRecord> want;
                    for (const auto& r : all) {
                        if ((incoming ? r.dst : r.src) == node_n(n)) want.push_back(r);
                    }
                    // Orders by the node at the other end. With type, direction and node fixed, no
                    // two edges share a partner, so there are no ties for an unstable sort to
                    // shuffle.
                    std::sort(want.begin(), want.end(), [&](const EdgeRecord& a, const EdgeRecord& b) {
                        return incoming ? a.src < b.src : a.dst < b.dst;
                    });
                    std::vector<NodeId> partners;
                    std::vector<EdgeRecord> bare = want;  // as the adjacency gives table versions
                    for (auto& r : bare) {
                        partners.push_back(incoming ? r.src : r.dst);
                        // Only table versions lose their properties. An edge flushed with {w: 3}
                        // is expected bare, but once it is written again its model entry has
                        // `flushed` false and the new properties must show. at() cannot throw, as
                        // `r` was taken from the model.
                        if (model.at({type, r.src, r.dst}).flushed) r.properties.clear();
                    }
                    // The two explicit paths must give their own answer whatever the switch says;
                    // only edge_lookup() below is expected to follow it.
                    auto sst = snap.edge_lookup_via_sst(type, node_n(n), incoming);
                    ASSERT_TRUE(sst.ok()) << sst.error().message();
                    EXPECT_EQ(*sst, want) << type << " " << n << " " << incoming;
                    auto csr = snap.edge_lookup_via_csr(type, node_n(n), incoming);
                    ASSERT_TRUE(csr.ok()) << csr.error().message();
                    EXPECT_EQ(*csr, bare) << type << " " << n << " " << incoming;
                    auto dispatched = snap.edge_lookup(type, node_n(n), incoming);
                    ASSERT_TRUE(dispatched.ok()) << dispatched.error().message();
                    // Testing for presence is enough, because verify() either sets the variable to
                    // "1" or removes it.
                    EXPECT_EQ(*dispatched, std::getenv("KORVEL_ADJACENCY") ? bare : want);
                    want_counts[incoming].push_back(partners.size());
                    for (bool skip : {false, true}) {
                        auto p = snap.sorted_partners(type, node_n(n), incoming, skip);
                        ASSERT_TRUE(p.ok()) << p.error().message();
                        EXPECT_EQ(*p, partners);
                    }
                }
            }
            for (bool incoming : {false, true}) {
                // The expected count for the repeated node 2, at index 8 to match `nodes`.
                want_counts[incoming].push_back(want_counts[incoming][2]);
                for (bool skip : {false, true}) {
                    auto counts = snap.partner_counts(type, nodes, incoming, skip);
                    ASSERT_TRUE(counts.ok()) << counts.error().message();
                    EXPECT_EQ(*counts, want_counts[incoming]) << type << " " << incoming << " " << skip;
                }
            }

            // Every pair, in descending order and with one repeat, with and without properties.
            std::vector<EdgePointKey> keys;
            // The test compares before it decrements, so the body sees 7 down to 0 and the
            // unsigned counter never wraps inside it.
            for (uint64_t a = kNodes + 1; a-- > 0;) {
                for (uint64_t b = kNodes + 1; b-- > 0;) keys.push_back({node_n(a), node_n(b)});
            }
            // 65 keys in all, with (7, 7) both first and last. Answers have to follow the
            // request's positions, so a lookup that sorts or merges keys must map its results
            // back.
            keys.push_back(keys.front());
            for (bool with_properties : {true, false}) {
                auto got = snap.batch_edge_point_lookup_via_sst(type, keys, with_properties);
                ASSERT_TRUE(got.ok()) << got.error().message();
                // Fatal, because the loop below indexes `got` by key position.
                ASSERT_EQ(got->size(), keys.size());
                for (size_t i = 0; i < keys.size(); ++i) {
                    auto it = model.find({type, keys[i].src, keys[i].dst});
                    std::optional<EdgeRecord> want;
                    // An edge never written and a tombstoned one both give an empty optional. The
                    // LSN is expected even when properties are left out.
                    if (it != model.end() && it->second.live) {
                        want = EdgeRecord{type, keys[i].src, keys[i].dst,
                                          with_properties ? it->second.props : PropertyMap{}, it->second.lsn};
                    }
                    EXPECT_EQ((*got)[i], want) << type << " key " << i << " props " << with_properties;
                }
            }
        }
    }

    // Both caches serve every snapshot of a test, so an entry made for an earlier manifest version
    // must not answer for a later one.
    std::shared_ptr<AdjacencyCache> adjacency = std::make_shared<AdjacencyCache>(1ull << 30);
    std::shared_ptr<SstCache> pages = SstCache::create(1 << 20, 0, 0, 1 << 20, 0, 16 << 20, 0, 1 << 20, 0);
};

// `pending` holds writes since the last commit or flush, `committed` everything before. The fixed
// seed and plain modulo, with no library distribution, make each run repeat the same steps.
TEST_F(EdgeModelTest, RandomWritesCommitsAndFlushes) {
    std::mt19937_64 rng(20261214);
    Model committed, pending;
    // Pending entries replace committed ones whole, tombstones included, as the newer version
    // wins.
    auto merge_pending = [&] {
        for (auto& [k, e] : pending) committed[k] = e;
        pending.clear();
    };
    for (int step = 0; step < 260; ++step) {
        // Of 100 values, 55 upsert, 25 delete, 13 commit and 7 flush. Type and nodes are drawn for
        // each step, used or not, so a step always takes four draws.
        const uint64_t op = rng() % 100;
        const std::string type = kTypes[rng() % 2];
        const NodeId src = node_n(rng() % (kNodes + 1)), dst = node_n(rng() % (kNodes + 1));
        if (op < 55) {
            PropertyMap props{{"w", Value::i64(step)}};
            // An upsert replaces the whole property map: an edge written at step 3 with `w` and
            // `tag` and again at step 4 must have lost its `tag`.
            if (step % 3 == 0) props.emplace("tag", Value::str("s" + std::to_string(step)));
            auto lsn = session->upsert_edge(type, src, dst, props);
            ASSERT_TRUE(lsn.ok());
            pending[{type, src, dst}] = {*lsn, true, props, false};
        } else if (op < 80) {
            // The edge may never have existed; the delete must still succeed and return an LSN.
            auto lsn = session->tombstone_edge(type, src, dst);
            ASSERT_TRUE(lsn.ok());
            pending[{type, src, dst}] = {*lsn, false, {}, false};
        } else if (op < 93) {
            ASSERT_TRUE(session->commit_batch().ok());
            merge_pending();
            verify(session->snapshot(), committed, "after commit " + std::to_string(step));
        } else {
            flush();
            // A flush also commits what is pending, so the merge comes first and the loop then
            // marks those entries as flushed too.
            merge_pending();
            for (auto& [k, e] : committed) e.flushed = true;
            verify(session->snapshot(), committed, "after flush " + std::to_string(step));
        }
        // Skipped right after a commit or flush, when nothing is pending. The overlay goes into a
        // copy, so `committed` stays free of uncommitted writes.
        if (step % 17 == 0 && !pending.empty()) {
            Model visible = committed;
            for (auto& [k, e] : pending) visible[k] = e;
            verify(session->snapshot_with_pending(), visible, "pending at " + std::to_string(step));
        }
        // Stops at the first step that fails inside a helper, before later steps bury it in
        // follow-on errors.
        if (HasFatalFailure()) return;
    }
    // Several flushed generations of the same edges are merged by LSN.
    size_t tables = 0;
    for (const auto& d : session->manifest_state().manifest.ssts) tables += d.kind == SstKind::EdgesFwd;
    EXPECT_GE(tables, 4u);
}

TEST_F(EdgeModelTest, DispatchFollowsTheSwitchAndTheCache) {
    // Edge 1 to 2 goes into a table, while 1 to 3 is committed but not flushed. The adjacency path
    // thus drops `w` from the first only.
    ASSERT_TRUE(session->upsert_edge("R", node_n(1), node_n(2), {{"w", Value::i64(1)}}).ok());
    flush();
    ASSERT_TRUE(session->upsert_edge("R", node_n(1), node_n(3), {{"w", Value::i64(2)}}).ok());
    ASSERT_TRUE(session->commit_batch().ok());
    Snapshot snap = session->snapshot();
    snap.set_adjacency_cache(adjacency, cache::adjacency_enabled());
    auto sst = snap.edge_lookup_via_sst("R", node_n(1), false);
    auto csr = snap.edge_lookup_via_csr("R", node_n(1), false);
    ASSERT_TRUE(sst.ok() && csr.ok());
    ASSERT_EQ(sst->size(), 2u);
    // The cases below tell the paths apart by their answers, so they would prove nothing if both
    // were equal.
    ASSERT_NE(*sst, *csr);  // the table version has no properties on the adjacency path

    struct Case {
        const char* value;  // nullptr: unset
        bool adjacency;
    };
    // Case and surrounding spaces are ignored, and "2" shows that not every number turns the
    // switch on.
    for (const Case& c : std::vector<Case>{{nullptr, false}, {"0", false}, {"off", false}, {" TRUE ", true},
                                           {"on", true}, {"yes", true}, {"1", true}, {"2", false}}) {
        if (c.value) {
            setenv("KORVEL_ADJACENCY", c.value, 1);
        } else {
            unsetenv("KORVEL_ADJACENCY");
        }
        // The switch is read as the cache is set: a later change leaves the snapshot alone.
        snap.set_adjacency_cache(adjacency, cache::adjacency_enabled());
        // Set to the opposite of the expected choice, so a lookup that read the environment again
        // would take the other path and fail.
        setenv("KORVEL_ADJACENCY", c.adjacency ? "0" : "1", 1);
        auto got = snap.out_edges("R", node_n(1));
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, c.adjacency ? *csr : *sst) << (c.value ? c.value : "unset");
    }
    // Without a cache in the snapshot the switch changes nothing.
    snap.set_adjacency_cache(nullptr, true);
    auto got = snap.out_edges("R", node_n(1));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, *sst);
    // One adjacency per type, direction and manifest version, built once.
    setenv("KORVEL_ADJACENCY", "1", 1);
    snap.set_adjacency_cache(adjacency, cache::adjacency_enabled());
    // Taken as a difference, since the lookups above already built the outgoing adjacency in this
    // cache. The three calls below all need the incoming one for "R" at one version, hence a
    // single build.
    const auto before = adjacency->counters().builds;
    ASSERT_TRUE(snap.in_edges("R", node_n(2)).ok());
    ASSERT_TRUE(snap.in_edges("R", node_n(3)).ok());
    ASSERT_TRUE(snap.sorted_partners("R", node_n(2), true, false).ok());
    EXPECT_EQ(adjacency->counters().builds, before + 1);
}

}  // namespace
}  // namespace korvel
