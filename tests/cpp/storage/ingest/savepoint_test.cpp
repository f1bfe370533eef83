// Savepoints inside the staged batch: a rollback brings back the batch, its overlay and the
// unique-index claims exactly as they were, and never reuses an LSN.
#include <gtest/gtest.h>

#include <random>

#include "storage/flush/cut_every_check.h"
#include "storage/ingest/session_fixture.h"

namespace korvel {
namespace {

using testing::contents;
using testing::memtable_of;
using testing::node_n;
using testing::SessionTest;

using SavepointTest = SessionTest;

// What a rollback must restore: the batch's WAL records (LSN and bytes, staging order), its
// overlay, and every answer of the index under the constraints probed.
struct Observed {
    std::vector<std::pair<uint64_t, std::string>> records;
    std::map<std::string, std::pair<uint64_t, std::string>> overlay;
    bool node_writes = false;
    std::vector<std::pair<int, std::string>> probes;  // (kind, holder) per constraint and key
    bool operator==(const Observed&) const = default;
};

const UniqueConstraintKey kByN{"L", {"n"}};  // complete map
const UniqueConstraintKey kByS{"L", {"s"}};  // partial map, seeded by batch lookups
constexpr int kValues = 6;
constexpr uint64_t kNodes = 8;

std::string s_value(int v) { return std::string(1, static_cast<char>('a' + v)); }

Observed observe(const WriterSession& s) {
    Observed o;
    for (const auto& r : s.staged().encode_records()) o.records.emplace_back(r.lsn, std::string(r.payload));
    o.overlay = contents(*s.staged().overlay());
    o.node_writes = s.staged().has_node_writes();
    for (int v = 0; v < kValues; ++v) {
        auto add = [&](const UniqueConstraintKey& c, UniqueKey key) {
            auto p = s.constraints().probe(c, key, std::nullopt);
            EXPECT_TRUE(p.ok());
            o.probes.emplace_back(p.ok() ? static_cast<int>(p->kind) : -1,
                                  p.ok() && p->kind == UniqueProbe::Kind::Taken ? p->holder.to_string() : "");
        };
        add(kByN, UniqueKey{{UniqueKeyPart::integer(v)}});
        add(kByS, UniqueKey{{UniqueKeyPart::string(s_value(v))}});
    }
    return o;
}

// One random write: a node upsert (both unique properties), a node tombstone or an edge upsert.
void random_write(WriterSession& s, std::mt19937& rng) {
    const uint64_t node = rng() % kNodes;
    switch (rng() % 4) {
        case 0:
        case 1: {
            PropertyMap props{{"n", Value::i64(static_cast<int64_t>(rng() % kValues))},
                              {"s", Value::str(s_value(static_cast<int>(rng() % kValues)))}};
            ASSERT_TRUE(s.upsert_node(node_n(node), {"L"}, std::move(props)).ok());
            break;
        }
        case 2:
            ASSERT_TRUE(s.tombstone_node(node_n(node)).ok());
            break;
        default:
            ASSERT_TRUE(s.upsert_edge("E", node_n(node), node_n(rng() % kNodes),
                                      PropertyMap{{"w", Value::i64(1)}})
                            .ok());
    }
}

// Random writes before and after a savepoint, against the state observed at each point: the
// rollback restores the savepoint's state, a discard afterwards the committed one, and the
// next commit holds exactly the writes staged before the savepoint.
TEST_P(SavepointTest, RollbackRestoresTheBatchAndTheIndexAgainstAModel) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto s = open_session();
        ASSERT_TRUE(s);
        // Committed nodes, then the two maps: complete for "n", partial (seeded) for "s".
        for (uint64_t n = 0; n < kNodes / 2; ++n) {
            ASSERT_TRUE(s->upsert_node(node_n(n), {"L"},
                                       PropertyMap{{"n", Value::i64(static_cast<int64_t>(n))},
                                                   {"s", Value::str(s_value(static_cast<int>(n)))}})
                            .ok());
        }
        commit(*s);
        ASSERT_TRUE(s->reserve_unique_keys("L", {{"n", Value::i64(0)}}, std::nullopt).ok());
        std::vector<std::string> seeds;
        for (int v = 0; v < kValues; ++v) seeds.push_back(s_value(v));
        ASSERT_TRUE(s->reserve_unique_keys_batch("L", "s", seeds).ok());
        ASSERT_TRUE(s->constraints().has_complete_map(kByN));
        ASSERT_TRUE(s->constraints().has_map(kByS) && !s->constraints().has_complete_map(kByS));

        const Observed committed = observe(*s);
        const int before = static_cast<int>(rng() % 6);
        for (int i = 0; i < before; ++i) random_write(*s, rng);
        const Observed at_savepoint = observe(*s);
        auto sp = s->savepoint();
        ASSERT_TRUE(sp.ok());
        const int after = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < after; ++i) random_write(*s, rng);
        const uint64_t next_lsn = s->versions().next_lsn();

        ASSERT_TRUE(s->rollback_to(*sp).ok());
        EXPECT_EQ(observe(*s), at_savepoint);
        EXPECT_EQ(s->versions().next_lsn(), next_lsn);  // LSNs are not reused
        EXPECT_TRUE(s->constraints().has_map(kByS));  // restored, not dropped

        if (rng() % 2 == 0) {
            ASSERT_TRUE(s->discard_pending().ok());
            EXPECT_EQ(observe(*s), committed);
        } else {
            auto memtable_before = contents(*memtable_of(*s));
            for (const auto& [key, entry] : at_savepoint.overlay) memtable_before[key] = entry;
            if (!at_savepoint.records.empty()) commit(*s);
            EXPECT_EQ(contents(*memtable_of(*s)), memtable_before);
        }
    }
}

// A map built or seeded after the savepoint may hold the answers of writes the rollback takes
// back: it is dropped, so memory no longer decides and the next reservation scans again.
TEST_P(SavepointTest, MapsBuiltAfterTheSavepointAreDropped) {
    auto s = open_session();
    ASSERT_TRUE(s);
    put(*s, 1);
    auto sp = s->savepoint();
    ASSERT_TRUE(sp.ok());
    put(*s, 2);
    // A scan of the label now sees the staged node 2 holding n = 2.
    auto r = s->reserve_unique_keys("L", {{"n", Value::i64(2)}}, std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->kind, UniqueCheck::Kind::Taken);
    ASSERT_TRUE(s->rollback_to(*sp).ok());
    EXPECT_FALSE(s->constraints().has_map(kByN));
    r = s->reserve_unique_keys("L", {{"n", Value::i64(2)}}, std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->kind, UniqueCheck::Kind::Free);
    r = s->reserve_unique_keys("L", {{"n", Value::i64(1)}}, std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->kind, UniqueCheck::Kind::Taken);
    EXPECT_EQ(r->holder, node_n(1));
}

// A savepoint ends with its batch: after a commit or a discard, rolling back to it is refused
// and changes nothing. A newer savepoint replaces an older one in the index, yet the batch
// still comes back.
TEST_P(SavepointTest, EndedSavepointsAreRefused) {
    auto s = open_session();
    ASSERT_TRUE(s);
    auto sp = s->savepoint();
    ASSERT_TRUE(sp.ok());
    put(*s, 1);
    commit(*s);
    put(*s, 2);
    auto r = s->rollback_to(*sp);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invariant violation: savepoint of an earlier staged batch");
    EXPECT_EQ(s->staged().size(), 1u);

    sp = s->savepoint();
    ASSERT_TRUE(sp.ok());
    ASSERT_TRUE(s->discard_pending().ok());
    put(*s, 3);
    EXPECT_FALSE(s->rollback_to(*sp).ok());
    EXPECT_EQ(s->staged().size(), 1u);

    auto first = s->savepoint();
    ASSERT_TRUE(first.ok());
    put(*s, 4);
    ASSERT_TRUE(s->savepoint().ok());
    r = s->rollback_to(*first);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("unique index savepoint"), std::string::npos);
    EXPECT_EQ(s->staged().size(), 1u);
}

// A cancelled bulk upsert stages none of its rows, though the index saw them: until its caller
// rolls back to the savepoint before it, a commit is refused, and the rollback frees its keys.
TEST_P(SavepointTest, ACancelledBulkUpsertIsTakenBackWhole) {
    auto s = open_session();
    ASSERT_TRUE(s);
    put(*s, 1);
    commit(*s);
    ASSERT_TRUE(s->reserve_unique_keys("L", {{"n", Value::i64(0)}}, std::nullopt).ok());
    ASSERT_TRUE(s->constraints().has_complete_map(kByN));
    put(*s, 2);
    const Observed before = observe(*s);
    constexpr uint64_t kRows = 10000;  // the rows are checked every 4,096
    auto probe_row = [&] {
        auto p = s->constraints().probe(kByN, UniqueKey{{UniqueKeyPart::integer(100)}}, std::nullopt);
        EXPECT_TRUE(p.ok());
        return p.ok() ? p->kind : UniqueProbe::Kind{};
    };
    std::optional<Savepoint> sp;
    const uint64_t cuts = testing::cut_at_every_check(
        [&] {
            std::vector<WriterSession::NodeUpsert> rows;
            for (uint64_t n = 100; n < 100 + kRows; ++n)
                rows.push_back({node_n(n), PropertyMap{{"n", Value::i64(static_cast<int64_t>(n))}}});
            sp = *s->savepoint();
            return s->upsert_nodes({"L"}, std::move(rows));
        },
        [&](const auto&) {
            EXPECT_EQ(s->staged().size(), 1 + kRows);
            auto outcome = s->commit_batch();
            ASSERT_TRUE(outcome.ok()) << outcome.error().message();
            EXPECT_EQ(memtable_of(*s)->size(), 2 + kRows);
        },
        [&](uint64_t, uint64_t) {
            EXPECT_EQ(s->staged().size(), 1u);
            EXPECT_EQ(probe_row(), UniqueProbe::Kind::Taken);
            auto refused = s->commit_batch();
            ASSERT_FALSE(refused.ok());
            EXPECT_NE(refused.error().message().find("not taken back"), std::string::npos);
            ASSERT_TRUE(s->rollback_to(*sp).ok());
            EXPECT_EQ(observe(*s), before);
            EXPECT_NE(probe_row(), UniqueProbe::Kind::Taken);
        });
    EXPECT_EQ(cuts, kRows / 4096);
}

INSTANTIATE_TEST_SUITE_P(Stores, SavepointTest, ::testing::Values(testing::backends()[0]),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel
