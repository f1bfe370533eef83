// Scans over a large unflushed memtable (committed entries and a staged overlay), cut at each
// of their cancellation checks in turn: every cut reports Cancelled, and the read run again to
// its end gives the whole answer. A walk over the memtable looks at the read's limits every
// few thousand entries, so a cut can land inside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/query_deadline.h"
#include "storage/compact/compaction_test_util.h"
#include "storage/flush/check_counter.h"
#include "storage/ingest/session_fixture.h"
#include "storage/read/node_column_scan.h"
#include "storage/read/snapshot.h"

namespace korvel::testing {
namespace {

// What a read answered, comparable with what was written: one line per node or edge.
using Digest = std::vector<std::string>;

std::string node_line(const NodeId& id, int64_t v) { return id.to_string() + " v=" + std::to_string(v); }
std::string node_line(const NodeRecord& r) { return node_line(r.id, i64_of(r.properties.at("v"))); }
std::string edge_line(const NodeId& src, const NodeId& dst, int64_t w) {
    return src.to_string() + ">" + dst.to_string() + " w=" + std::to_string(w);
}

struct ScanCase {
    std::string name;
    std::function<StorageResult<Digest>(const Snapshot&)> read;
    Digest expected;
    // Cuts the read must offer at least: the memtable walks' checks with the ones after them.
    uint64_t min_cuts;
};

class MemtableScanCancelTest : public SessionTest {
protected:
    // Cuts `read` at check 1, 2, ... until it runs through; each cut must be a clean Cancelled.
    // Returns the number of cuts and leaves the whole answer in `answer`.
    static uint64_t cut_at_every_check(const std::function<StorageResult<Digest>()>& read, Digest& answer) {
        uint64_t cuts = 0;
        for (uint64_t at = 1;; ++at) {
            SCOPED_TRACE("cancelled at check " + std::to_string(at));
            StorageResult<Digest> r = Digest{};
            {
                CancelToken token;
                CheckCounter counter(token, at);
                const query_deadline::CancelScope scope(token);
                r = read();
            }
            if (r.ok()) {
                answer = std::move(*r);
                return cuts;
            }
            EXPECT_TRUE(r.error().is<storage_error::Cancelled>()) << r.error().message();
            if (!r.error().is<storage_error::Cancelled>()) return cuts;
            ++cuts;
            if (at >= 1000) {
                ADD_FAILURE() << "the read never ends";
                return cuts;
            }
        }
    }
};

TEST_P(MemtableScanCancelTest, CutAtEveryCheckThenAnsweredWhole) {
    // Committed and unflushed: nodes 1..12000 with label P, 300 with Q, edges n -> n+1 for
    // n in 1..9000. Staged on top: 2000 P nodes rewritten, 4000 new ones, node 5 and 500 edges
    // tombstoned, 1000 new edges.
    constexpr uint64_t kCommitted = 12000, kRewritten = 2000, kAdded = 4000, kEdges = 9000, kNewEdges = 1000;
    auto s = open_session();
    std::map<uint64_t, int64_t> nodes;
    std::map<uint64_t, int64_t> edges;  // src n: edge n -> n + 1
    auto node = [&](uint64_t n, int64_t v, const char* label = "P") {
        ASSERT_TRUE(s->upsert_node(node_n(n), {label}, PropertyMap{{"v", Value::i64(v)}}).ok());
        if (std::string(label) == "P") nodes[n] = v;
    };
    auto edge = [&](uint64_t n, int64_t w) {
        ASSERT_TRUE(s->upsert_edge("R", node_n(n), node_n(n + 1), PropertyMap{{"w", Value::i64(w)}}).ok());
        edges[n] = w;
    };
    for (uint64_t n = 1; n <= kCommitted; ++n) node(n, static_cast<int64_t>(n));
    for (uint64_t n = 1; n <= 300; ++n) node(100000 + n, 0, "Q");
    for (uint64_t n = 1; n <= kEdges; ++n) edge(n, static_cast<int64_t>(n));
    commit(*s);
    for (uint64_t n = 1; n <= kRewritten; ++n) node(n * 3, -static_cast<int64_t>(n));
    for (uint64_t n = 1; n <= kAdded; ++n) node(50000 + n, static_cast<int64_t>(n));
    ASSERT_TRUE(s->tombstone_node(node_n(5)).ok());
    nodes.erase(5);
    for (uint64_t n = 1; n <= 500; ++n) {
        ASSERT_TRUE(s->tombstone_edge("R", node_n(n * 2), node_n(n * 2 + 1)).ok());
        edges.erase(n * 2);
    }
    for (uint64_t n = 1; n <= kNewEdges; ++n) edge(30000 + n, 7);

    Digest node_digest, edge_digest, bare_edge_digest;
    for (const auto& [n, v] : nodes) node_digest.push_back(node_line(node_n(n), v));
    for (const auto& [n, w] : edges) {
        edge_digest.push_back(edge_line(node_n(n), node_n(n + 1), w));
        bare_edge_digest.push_back(edge_line(node_n(n), node_n(n + 1), 0));
    }
    std::sort(node_digest.begin(), node_digest.end());
    std::sort(edge_digest.begin(), edge_digest.end());
    std::sort(bare_edge_digest.begin(), bare_edge_digest.end());

    const uint64_t node_versions = kCommitted + 300 + kAdded;  // distinct ids in the memtable
    const uint64_t node_entries = node_versions / 4096;
    const uint64_t edge_walk = (kEdges + 500 + kNewEdges) / 4096;
    const uint64_t edge_merge = (kEdges + kNewEdges) / 1024 + 1;
    auto sorted = [](Digest d) {
        std::sort(d.begin(), d.end());
        return d;
    };
    const std::vector<ScanCase> cases = {
        // The memtable decoded, merged with the (absent) tables, then filtered by label.
        {"scan_label",
         [&](const Snapshot& snap) -> StorageResult<Digest> {
             Digest d;
             for (const NodeRecord& r : KORVEL_TRY(snap.scan_label("P"))) d.push_back(node_line(r));
             return sorted(std::move(d));
         },
         node_digest, 3 * node_entries},
        // The memtable decoded, then its records listed as the answer's rows.
        {"scan_label_columns",
         [&](const Snapshot& snap) -> StorageResult<Digest> {
             Digest d;
             const NodeColumnScan scan = KORVEL_TRY(snap.scan_label_columns("P"));
             for (const NodeRecord& r : scan.records) d.push_back(node_line(r));
             return sorted(std::move(d));
         },
         node_digest, 2 * node_entries},
        {"scan_edges_with_properties",
         [&](const Snapshot& snap) -> StorageResult<Digest> {
             Digest d;
             for (const EdgeRecord& e : KORVEL_TRY(snap.scan_edges_with_properties("R")))
                 d.push_back(edge_line(e.src, e.dst, i64_of(e.properties.at("w"))));
             return sorted(std::move(d));
         },
         edge_digest, edge_walk + edge_merge},
        {"scan_edges_without_properties",
         [&](const Snapshot& snap) -> StorageResult<Digest> {
             Digest d;
             for (const EdgeRecord& e : KORVEL_TRY(snap.scan_edges_without_properties("R")))
                 d.push_back(edge_line(e.src, e.dst, 0));
             return sorted(std::move(d));
         },
         bare_edge_digest, edge_walk + edge_merge},
        {"count_edges",
         [&](const Snapshot& snap) -> StorageResult<Digest> {
             return Digest{std::to_string(KORVEL_TRY(snap.count_edges("R")))};
         },
         Digest{std::to_string(edges.size())}, edge_walk + edges.size() / 4096},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Snapshot snap = s->snapshot_with_pending();
        Digest answer;
        const uint64_t cuts = cut_at_every_check([&] { return c.read(snap); }, answer);
        EXPECT_GE(cuts, c.min_cuts);
        EXPECT_EQ(answer, c.expected);
    }
}

TEST_P(MemtableScanCancelTest, EdgeCountOverOneTableCutInItsMemtableCorrection) {
    // One flushed table of 3000 edges, then 1000 of them tombstoned and 1500 added, committed
    // and unflushed: the count corrects the table's statistics by a point read per memtable edge.
    auto s = open_session();
    for (uint64_t n = 1; n <= 3000; ++n) ASSERT_TRUE(s->upsert_edge("R", node_n(n), node_n(n + 1), {}).ok());
    commit(*s);
    auto flushed = flush_session(*s, ns);
    ASSERT_TRUE(flushed.ok()) << flushed.error().message();
    for (uint64_t n = 1; n <= 1000; ++n) ASSERT_TRUE(s->tombstone_edge("R", node_n(n), node_n(n + 1)).ok());
    for (uint64_t n = 1; n <= 1500; ++n) ASSERT_TRUE(s->upsert_edge("R", node_n(10000 + n), node_n(n), {}).ok());
    commit(*s);

    const Snapshot snap = s->snapshot();
    Digest answer;
    const uint64_t cuts = cut_at_every_check(
        [&]() -> StorageResult<Digest> { return Digest{std::to_string(KORVEL_TRY(snap.count_edges("R")))}; },
        answer);
    EXPECT_GE(cuts, 2500u / 1024);
    EXPECT_EQ(answer, Digest{"3500"});
}

INSTANTIATE_TEST_SUITE_P(Stores, MemtableScanCancelTest, ::testing::Values(backends().front()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::testing
