// Whole-type edge reads over flushed tables, cut at each of their cancellation checks in turn:
// every cut reports Cancelled, the reads run again to their end give the whole answer, and a
// table's rows are decoded a run at a time between checks (a large table decoded at once is a
// long stretch without one).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "storage/compact/compaction_test_util.h"
#include "storage/flush/cut_every_check.h"
#include "storage/ingest/session_fixture.h"
#include "storage/read/snapshot.h"
#include "storage/sst/edges/edge_reader.h"

namespace korvel::testing {
namespace {

using Digest = std::vector<std::string>;

class TableScanCancelTest : public SessionTest {};

// Checks made while decoding a table of `rows` edges of one partner each.
uint64_t decode_checks(uint64_t rows) { return rows == 0 ? 0 : (rows - 1) / EdgeSstReader::kScanRowsPerCall; }

TEST_P(TableScanCancelTest, EdgeReadsOverTablesCutAtEveryCheck) {
    // Table A: edges n -> n+1 (w = n) for n in 1..20000. Table B: 2000 of them rewritten, 500
    // others tombstoned, 1000 new. Unflushed: 800 more.
    constexpr uint64_t kFirst = 20000, kRewritten = 2000, kTombstoned = 500, kAdded = 1000, kUnflushed = 800;
    auto s = open_session();
    std::map<uint64_t, int64_t> model;  // src n: edge n -> n + 1
    auto edge = [&](uint64_t n, int64_t w) {
        ASSERT_TRUE(s->upsert_edge("R", node_n(n), node_n(n + 1), PropertyMap{{"w", Value::i64(w)}}).ok());
        model[n] = w;
    };
    auto flush = [&] {
        commit(*s);
        auto flushed = flush_session(*s, ns);
        ASSERT_TRUE(flushed.ok()) << flushed.error().message();
    };
    for (uint64_t n = 1; n <= kFirst; ++n) edge(n, static_cast<int64_t>(n));
    flush();
    for (uint64_t n = 1; n <= kRewritten; ++n) edge(n * 3, -static_cast<int64_t>(n));
    for (uint64_t n = 1; n <= kTombstoned; ++n) {
        ASSERT_TRUE(s->tombstone_edge("R", node_n(10000 + n), node_n(10001 + n)).ok());
        model.erase(10000 + n);
    }
    for (uint64_t n = 1; n <= kAdded; ++n) edge(30000 + n, 7);
    flush();
    for (uint64_t n = 1; n <= kUnflushed; ++n) edge(40000 + n, 9);
    commit(*s);

    Digest with_w, bare;
    for (const auto& [n, w] : model) {
        const std::string line = node_n(n).to_string() + ">" + node_n(n + 1).to_string();
        with_w.push_back(line + " w=" + std::to_string(w));
        bare.push_back(line);
    }
    const uint64_t table_b = kRewritten + kTombstoned + kAdded;
    const uint64_t decoded = decode_checks(kFirst) + decode_checks(table_b);
    const uint64_t keys = kFirst + kAdded + kUnflushed;  // distinct edges over all sources
    // Each table: two checks around its object's read and one once opened, the scan one more
    // before its columns; the merge one per 1024 edges; the count one per 1024 rows of each
    // table and per 4096 edges counted.
    const uint64_t scan_checks = decoded + 4 * 2 + keys / 1024;
    const uint64_t count_checks =
        decoded + 3 * 2 + (kFirst + 1023) / 1024 + (table_b + 1023) / 1024 + keys / 4096;

    struct Case {
        std::string name;
        std::function<StorageResult<Digest>(const Snapshot&)> read;
        Digest expected;
        uint64_t min_cuts;
    };
    const std::vector<Case> cases = {
        {"scan_edges_with_properties",
         [](const Snapshot& snap) -> StorageResult<Digest> {
             Digest d;
             for (const EdgeRecord& e : KORVEL_TRY(snap.scan_edges_with_properties("R")))
                 d.push_back(e.src.to_string() + ">" + e.dst.to_string() + " w=" +
                             std::to_string(i64_of(e.properties.at("w"))));
             return d;
         },
         with_w, scan_checks},
        {"scan_edges_without_properties",
         [](const Snapshot& snap) -> StorageResult<Digest> {
             Digest d;
             for (const EdgeRecord& e : KORVEL_TRY(snap.scan_edges_without_properties("R")))
                 d.push_back(e.src.to_string() + ">" + e.dst.to_string());
             return d;
         },
         bare, scan_checks},
        {"count_edges",
         [](const Snapshot& snap) -> StorageResult<Digest> {
             return Digest{std::to_string(KORVEL_TRY(snap.count_edges("R")))};
         },
         Digest{std::to_string(model.size())}, count_checks},
    };
    const Snapshot snap = s->snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Digest answer;
        const uint64_t cuts = cut_at_every_check(
            [&] { return c.read(snap); }, [&](const StorageResult<Digest>& whole) { answer = *whole; },
            [](uint64_t, uint64_t) {});
        EXPECT_GE(cuts, c.min_cuts);
        EXPECT_EQ(answer, c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, TableScanCancelTest, ::testing::Values(backends().front()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::testing
