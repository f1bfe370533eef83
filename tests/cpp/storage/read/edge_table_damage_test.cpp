// Damage of a flushed edge table is reported under the table's own key by every edge read (the
// whole-table scan and the adjacency included), never under the format routines' placeholder.
#include <gtest/gtest.h>

#include "storage/cache/cache_env.h"
#include "storage/ingest/session_fixture.h"
#include "storage/read/flip_sweep.h"
#include "storage/read/snapshot.h"

namespace korvel::testing {
namespace {

class EdgeTableDamageTest : public SessionTest {};

TEST_P(EdgeTableDamageTest, EveryFlippedByteAnswersAsBeforeOrNamesTheTable) {
    auto s = open_session();
    for (uint64_t n = 1; n <= 6; ++n)
        ASSERT_TRUE(s->upsert_edge("KNOWS", node_n(n), node_n(n + 1), PropertyMap{{"w", Value::i64(static_cast<int64_t>(n))}})
                        .ok());
    commit(*s);
    ASSERT_TRUE(flush_session(*s, ns).ok());
    std::string key;
    for (const SstDescriptor& d : s->manifest_state().manifest.ssts)
        if (d.kind == SstKind::EdgesFwd) key = "acme/" + d.path;
    ASSERT_FALSE(key.empty());
    const std::string intact = read(key);

    auto reads = [&] {
        std::vector<std::string> out;
        auto adjacency = std::make_shared<AdjacencyCache>(16 << 20);
        // Read as a new process would: the readers that earlier snapshots of this version
        // opened and checked over the intact bytes are not reused.
        Snapshot snap = s->snapshot();
        snap.share_table_memo(nullptr);
        auto add = [&](const auto& got, auto&& render) {
            out.push_back(got.ok() ? render(*got) : "error: " + got.error().message());
        };
        auto edges = [](const std::vector<EdgeRecord>& list) {
            std::string text;
            for (const auto& e : list) {
                text += e.src.to_string() + ">" + e.dst.to_string() + " " + std::to_string(e.lsn) + " ";
                append_debug(text, e.properties);
                text += ";";
            }
            return text;
        };
        add(snap.scan_edges_with_properties("KNOWS"), edges);
        add(snap.edge_lookup_via_sst("KNOWS", node_n(3), false), edges);
        add(snap.count_edges("KNOWS"), [](uint64_t n) { return std::to_string(n); });
        snap.set_adjacency_cache(adjacency, cache::adjacency_enabled());
        add(snap.edge_lookup_via_csr("KNOWS", node_n(3), false), edges);
        return out;
    };
    const std::vector<std::string> want = reads();
    for (const auto& answer : want) ASSERT_FALSE(answer.starts_with("error")) << answer;

    const size_t failed = sweep_flips(key, intact, [&](const std::string& b) { write(key, b); }, reads, want);
    // Most bytes are checked (sections, page checksums, footer); the count from statistics and
    // the ranged lookup read only part of the table.
    EXPECT_GT(failed, intact.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(Stores, EdgeTableDamageTest, ::testing::Values(backends().front()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::testing
