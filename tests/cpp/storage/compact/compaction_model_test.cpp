// Random node and edge writes, tombstones, commits, flushes, compactions and reopens against a
// plain map model: after every step, lookups, label scans and both edge directions agree.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include "soak.h"
#include "compaction_test_util.h"
#include "storage/compact/compaction_driver.h"
#include "storage/ingest/session_compaction.h"
#include "storage/ingest/session_fixture.h"

namespace korvel {
namespace {

using testing::flush_session;
using testing::node_n;

// Runs random steps on a session while two pairs of maps hold the expected state, one pair for
// what is committed and one for what is staged. The first write after a commit copies the
// committed pair into the staged pair, and later writes change only that copy. A step that is not
// a write commits first, promotes the staged pair, then flushes, compacts or reopens, and check
// compares the session with the committed pair. Write steps skip the check, so several of them can
// gather in one batch.
struct ModelNode {
    std::string label;
    int64_t v = 0;
};
using EdgeKey = std::tuple<std::string, uint64_t, uint64_t>;

class CompactionModelTest : public testing::SessionTest {
protected:
    // Walks the full id range rather than the model's keys, so a node that should be gone is asked
    // for too. A failed ASSERT here returns from check alone, which is why the caller tests
    // HasFatalFailure afterwards.
    void check(const WriterSession& s, const std::map<uint64_t, ModelNode>& nodes,
               const std::map<EdgeKey, int64_t>& edges, uint64_t ids) {
        Snapshot snap = s.snapshot();
        // Counted from the model during the id walk and compared with the scans below; a label
        // without live nodes reads as 0 through operator[].
        std::map<std::string, size_t> per_label;
        for (uint64_t n = 0; n < ids; ++n) {
            auto got = snap.lookup_node_by_id(node_n(n));
            ASSERT_TRUE(got.ok()) << got.error().message();
            auto it = nodes.find(n);
            ASSERT_EQ(got->has_value(), it != nodes.end()) << "node " << n;
            if (it == nodes.end()) continue;
            ++per_label[it->second.label];
            EXPECT_EQ((*got)->labels, std::set<std::string>{it->second.label}) << n;
            EXPECT_EQ(testing::i64_of((*got)->properties.at("v")), it->second.v) << n;
        }
        for (const char* label : {"A", "B"}) {
            auto scanned = snap.scan_label(label);
            ASSERT_TRUE(scanned.ok()) << scanned.error().message();
            EXPECT_EQ(scanned->size(), per_label[label]) << label;
        }
        for (const char* type : {"R", "S"}) {
            for (uint64_t n = 0; n < ids; ++n) {
                std::map<uint64_t, int64_t> want_out, want_in, got_out, got_in;
                // An edge is expected whether or not its end nodes are live, since a node
                // tombstone erases nothing from the edge maps.
                for (const auto& [k, w] : edges) {
                    if (std::get<0>(k) != type) continue;
                    if (std::get<1>(k) == n) want_out[std::get<2>(k)] = w;
                    if (std::get<2>(k) == n) want_in[std::get<1>(k)] = w;
                }
                auto out = snap.out_edges(type, node_n(n));
                auto in = snap.in_edges(type, node_n(n));
                ASSERT_TRUE(out.ok() && in.ok());
                // The last id byte alone names the neighbour, which holds for ids below 256; the
                // test uses 0 to 23.
                for (const auto& e : *out) got_out[e.dst.bytes[15]] = testing::i64_of(e.properties.at("w"));
                for (const auto& e : *in) got_in[e.src.bytes[15]] = testing::i64_of(e.properties.at("w"));
                EXPECT_EQ(got_out, want_out) << type << " out of " << n;
                EXPECT_EQ(got_in, want_in) << type << " into " << n;
            }
        }
    }
    std::mutex writer_mutex, compaction_mutex;
};

TEST_P(CompactionModelTest, ReadsMatchTheModelThroughCompactions) {
    const uint64_t seed = testing::soak_seed(777);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const int steps = testing::soak_rounds(400, 70);
    // Few ids make steps hit the same nodes and edges again, so versions and tombstones of one key
    // pile up across tables.
    constexpr uint64_t kIds = 24;
    // Small levels, so several passes build deeper levels.
    ::setenv("KORVEL_COMPACTION_BASE_BYTES", "20000", 1);
    auto s = open_session();
    std::map<uint64_t, ModelNode> nodes, staged_nodes;
    std::map<EdgeKey, int64_t> edges, staged_edges;
    bool dirty = false;
    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Out of 20 values, 0-6 upsert a node, 7-8 tombstone one, 9-11 upsert an edge, 12-13
        // tombstone one, 14-15 flush, 16-18 compact and 19 reopens.
        const int op = static_cast<int>(rng() % 20);
        const uint64_t a = rng() % kIds, b = rng() % kIds;
        const int64_t v = static_cast<int64_t>(rng() % 1000);
        if (op < 7) {
            const std::string label = rng() % 2 ? "A" : "B";
            ASSERT_TRUE(s->upsert_node(node_n(a), {label}, PropertyMap{{"v", Value::i64(v)}}).ok());
            // The copy must come before dirty is set: once it is true, the staged maps hold
            // earlier writes of this batch and must be kept.
            staged_nodes = dirty ? staged_nodes : nodes;
            staged_edges = dirty ? staged_edges : edges;
            // Replaces the whole entry, label included, so a node written as A and then as B must
            // leave the scan of A.
            staged_nodes[a] = ModelNode{label, v};
            dirty = true;
            continue;
        }
        if (op < 9) {
            ASSERT_TRUE(s->tombstone_node(node_n(a)).ok());
            staged_nodes = dirty ? staged_nodes : nodes;
            staged_edges = dirty ? staged_edges : edges;
            staged_nodes.erase(a);
            dirty = true;
            continue;
        }
        if (op < 14) {
            const std::string type = rng() % 2 ? "R" : "S";
            staged_nodes = dirty ? staged_nodes : nodes;
            staged_edges = dirty ? staged_edges : edges;
            if (op < 12) {
                ASSERT_TRUE(s->upsert_edge(type, node_n(a), node_n(b), PropertyMap{{"w", Value::i64(v)}}).ok());
                staged_edges[{type, a, b}] = v;
            } else {
                ASSERT_TRUE(s->tombstone_edge(type, node_n(a), node_n(b)).ok());
                // The edge may never have existed; the tombstone is still written, and the erase
                // then changes nothing.
                staged_edges.erase({type, a, b});
            }
            dirty = true;
            continue;
        }
        // Every step below commits what is staged first.
        auto committed = s->commit_batch();
        ASSERT_TRUE(committed.ok()) << committed.error().message();
        // Two steps in a row without a write commit an empty batch, which must succeed and leaves
        // the model as it is.
        if (dirty) {
            nodes = staged_nodes;
            edges = staged_edges;
            dirty = false;
        }
        if (op < 16) {
            auto f = flush_session(*s, ns);
            ASSERT_TRUE(f.ok()) << f.error().message();
        } else if (op < 19) {
            SessionCompaction session(*s, writer_mutex);
            auto r = compact::run_compaction(session, compaction_mutex);
            ASSERT_TRUE(r.ok()) << r.error().message();
        } else {
            // The old session is destroyed before the next one opens; the commit above means no
            // staged write is lost with it.
            s.reset();
            s = open_session();
        }
        check(*s, nodes, edges, kIds);
        if (HasFatalFailure()) break;
    }
    ::unsetenv("KORVEL_COMPACTION_BASE_BYTES");
}

INSTANTIATE_TEST_SUITE_P(Stores, CompactionModelTest, ::testing::ValuesIn(testing::backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel
