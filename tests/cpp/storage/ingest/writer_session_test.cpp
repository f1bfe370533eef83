/*
 * Exercises a writer session from staging through commit, once for each storage backend. A write
 * takes an LSN, goes into the pending batch and becomes visible in the batch's overlay; a commit
 * then writes a WAL segment, advances the manifest and moves the entries into the memtable that
 * snapshots read. Discarding drops the batch but never gives LSNs back. The tests also follow the
 * state that must move in step with the batch: the label dictionary, the cached node counts and
 * the unique index. Some sessions are built directly from a RecoveredState, to choose the starting
 * LSN, tables or memtable.
 */
#include "storage/ingest/writer_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <set>

#include "storage/ingest/session_fixture.h"
#include "storage/manifest/wal_segment_descriptor.h"

namespace korvel {
namespace {

using testing::memtable_of;
using testing::contents;
using testing::node_n;
using testing::SessionTest;

class WriterSessionTest : public SessionTest {};

TEST_P(WriterSessionTest, NewNamespaceStartsAtLsnOneAndSegmentOne) {
    auto s = open_session();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->versions().next_lsn(), 1u);
    EXPECT_EQ(s->committer().next_wal_seq(), 1u);
    EXPECT_EQ(put(*s, 1), 1u);
    auto out = commit(*s);
    EXPECT_EQ(out.seq, 1u);
    EXPECT_EQ(out.last_lsn, 1u);
    EXPECT_EQ(out.count, 1u);
    EXPECT_TRUE(exists(ns.paths.wal_segment_path(1)));
}

// LSNs 1 and 2 go to the same node and 3 to the edge tombstone, so three writes are staged under
// two overlay keys. The discard empties both but does not rewind the counter, which is why node 5
// gets LSN 4.
TEST_P(WriterSessionTest, OverlayShowsTheBatchAndDiscardKeepsLsnsMoving) {
    auto s = open_session();
    ASSERT_TRUE(s);
    EXPECT_EQ(put(*s, 1), 1u);
    EXPECT_EQ(put(*s, 1), 2u);  // same key again: both staged, overlay holds the second
    auto view_before = s->staged().overlay();
    ASSERT_TRUE(s->tombstone_edge("KNOWS", node_n(1), node_n(2)).ok());
    EXPECT_EQ(s->staged().size(), 3u);
    EXPECT_EQ(s->staged().overlay()->size(), 2u);
    EXPECT_EQ(s->staged().overlay()->get(MemKey::node(node_n(1)))->lsn, 2u);
    EXPECT_EQ(view_before->size(), 1u);  // a held overlay never changes
    EXPECT_TRUE(s->staged().has_node_writes());

    ASSERT_TRUE(s->discard_pending().ok());
    EXPECT_EQ(s->staged().size(), 0u);
    EXPECT_EQ(s->staged().overlay()->size(), 0u);
    EXPECT_FALSE(s->staged().has_node_writes());
    EXPECT_EQ(put(*s, 5), 4u);
    auto commit_result = s->commit_batch();
    ASSERT_TRUE(commit_result.ok());
    // Only node 5 may arrive here; an entry left over from the discarded batch would make the size
    // larger.
    EXPECT_EQ(contents(*memtable_of(*s)).size(), 1u);
}

// Label ids are positions in order of first use across the session: B is 0, A is 1, and C, first
// seen on node 2, is 2. Node 1's list B, A, B therefore maps to 0, 1, 0 and is stored as 0, 1.
TEST_P(WriterSessionTest, NodeLabelsBecomeSortedIdsWithoutRepeats) {
    auto s = open_session();
    ASSERT_TRUE(s);
    put(*s, 1, {"B", "A", "B"});
    put(*s, 2, {"A", "C"});
    EXPECT_EQ(s->versions().label_dict().names(), (std::vector<std::string>{"B", "A", "C"}));
    auto rec = NodeWriteRecord::from_json(*s->staged().overlay()->get(MemKey::node(node_n(1)))->record);
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ(rec->labels, (std::vector<uint32_t>{0, 1}));
    auto out = commit(*s);
    // The commit has to publish the new names together with the records, because the stored ids
    // mean nothing without the dictionary.
    EXPECT_EQ(s->manifest_state().manifest.label_dict.names(),
              (std::vector<std::string>{"B", "A", "C"}));
    EXPECT_EQ(out.manifest_version, s->manifest_state().pointer.version);
}

TEST_P(WriterSessionTest, LsnSaturatesAtTheTop) {
    auto s = open_session();
    ASSERT_TRUE(s);
    // The eighth initializer is the next LSN to hand out. Starting it at the largest value shows
    // that the counter stays there instead of wrapping to 0, which would order new writes before
    // old ones.
    RecoveredState st{ns, s->manifest_state(), s->identity(), {}, 0, 0, false, UINT64_MAX, 1, 0};
    WriterSession top(std::move(st));
    EXPECT_EQ(put(top, 1), UINT64_MAX);
    EXPECT_EQ(put(top, 2), UINT64_MAX);
}

// Staging many writes at once must leave exactly the batch the single calls leave, up to and
// including a failing write: the same LSNs (a failed write consumes one, leaving a gap), labels,
// records, overlay, replaced writes and segment bytes; into an empty overlay (the nodes) and a
// filled one (the edges); also where the LSN counter saturates.
TEST_P(WriterSessionTest, BulkUpsertsStageWhatSingleCallsStage) {
    auto s = open_session();
    ASSERT_TRUE(s);
    const std::vector<uint64_t> ids = {5, 3, 9, 3, 1, 7, 5};  // 3 and 5 written twice
    // From 7 all LSNs are distinct. From UINT64_MAX - 2 the first three writes take the last three
    // values and each later one shares UINT64_MAX.
    for (uint64_t first_lsn : {uint64_t{7}, UINT64_MAX - 2}) {
        // An empty optional means that no write fails; 4 makes the fifth write fail, in the nodes
        // and again in the edges.
        for (std::optional<size_t> bad : {std::optional<size_t>(), std::optional<size_t>(4)}) {
            SCOPED_TRACE("first lsn " + std::to_string(first_lsn) + (bad ? ", failing write" : ""));
            // Both sessions start from the same recovered state and neither commits, so they can
            // share the namespace without seeing each other's writes.
            auto fresh = [&] {
                return std::make_unique<WriterSession>(RecoveredState{
                    ns, s->manifest_state(), s->identity(), {}, 0, 0, false, first_lsn, 1, 0});
            };
            auto props = [&](size_t i) {
                PropertyMap p{{"i", Value::i64(static_cast<int64_t>(i))}, {"s", Value::str("x")}};
                // An empty optional never equals an index, so the clean round adds no bad value.
                if (bad == i) p["v"] = Value::vec({std::nanf("")});  // cannot be stored
                return p;
            };
            auto one = fresh(), many = fresh();
            std::optional<std::string> one_nodes, one_edges;
            // Stops at the first error, as a bulk call does. With a start of 7 and a failure at
            // index 4, nodes take 7 to 10, the failed one uses 11, edges take 12 to 15 and the
            // failed one 16, which leaves 17 as the next LSN and eight staged writes.
            for (size_t i = 0; i < ids.size() && !one_nodes; ++i) {
                auto r = one->upsert_node(node_n(ids[i]), {"B", "A"}, props(i), 0);
                if (!r) one_nodes = r.error().message();
            }
            for (size_t i = 0; i < ids.size() && !one_edges; ++i) {
                auto r = one->upsert_edge("T", node_n(ids[i]), node_n(2 * ids[i]), props(i), 0);
                if (!r) one_edges = r.error().message();
            }
            std::vector<WriterSession::NodeUpsert> nodes;
            std::vector<WriterSession::EdgeUpsert> edges;
            for (size_t i = 0; i < ids.size(); ++i) {
                nodes.push_back({node_n(ids[i]), props(i)});
                edges.push_back({node_n(ids[i]), node_n(2 * ids[i]), props(i)});
            }
            // The nodes in two calls: the second joins an overlay already filled (rewriting
            // 3 and 5) while a reader holds the first's, which must not change.
            std::vector<WriterSession::NodeUpsert> later(std::make_move_iterator(nodes.begin() + 3),
                                                         std::make_move_iterator(nodes.end()));
            // Drops the tail whose elements were just moved into the second call's list. The first
            // call gets indexes 0 to 2 and the second 3 to 6, so a failure at index 4 falls on the
            // second element of the second call.
            nodes.resize(3);
            auto many_nodes = many->upsert_nodes({"B", "A"}, std::move(nodes), 0);
            const MemtableView held = many->staged().overlay();
            const auto held_contents = contents(*held);
            if (many_nodes.ok()) many_nodes = many->upsert_nodes({"B", "A"}, std::move(later), 0);
            EXPECT_EQ(contents(*held), held_contents);
            // Runs even after a node failure, because the single-call session also goes on to its
            // edges.
            auto many_edges = many->upsert_edges("T", std::move(edges), 0);
            // Success becomes nullopt and failure its message, so one comparison checks both the
            // outcome and the exact error text.
            EXPECT_EQ(many_nodes.ok() ? std::nullopt : std::optional(many_nodes.error().message()), one_nodes);
            EXPECT_EQ(many_edges.ok() ? std::nullopt : std::optional(many_edges.error().message()), one_edges);

            EXPECT_EQ(many->versions().next_lsn(), one->versions().next_lsn());
            EXPECT_EQ(many->versions().label_dict().names(), one->versions().label_dict().names());
            EXPECT_EQ(many->staged().size(), one->staged().size());
            EXPECT_EQ(contents(*many->staged().overlay()), contents(*one->staged().overlay()));
            auto one_body = one->staged().encode_segment(1);
            auto many_body = many->staged().encode_segment(1);
            ASSERT_TRUE(one_body.ok() && many_body.ok());
            // Byte equality can only be asked for while each record has its own LSN to fix its
            // place in the segment.
            if (first_lsn == 7) {
                EXPECT_EQ(*many_body->bytes(), *one_body->bytes());
            } else {
                // Writes that share the saturated LSN have no order among them: the same
                // records, in some order.
                auto payloads = [](const WriterSession& w) {
                    std::vector<std::string> out;
                    for (const auto& r : w.staged().encode_records()) out.emplace_back(r.payload);
                    // Sorting removes the order before comparing, but repeated payloads still
                    // count, so a lost or doubled record is noticed.
                    std::sort(out.begin(), out.end());
                    return out;
                };
                EXPECT_EQ(payloads(*many), payloads(*one));
                EXPECT_EQ(many_body->size(), one_body->size());
            }
            // The body built in place is the frame of the batch's records.
            EXPECT_EQ(*one_body->bytes(), *WalFrame::encode(one->staged().encode_records()));
            for (const auto& r : one->staged().encode_records()) {
                if (r.payload.size() > 4 && r.payload[0] == 0) {  // a node key
                    // Labels are also kept beside the batch, looked up by LSN, so they are
                    // compared separately from the payload bytes.
                    auto a = one->staged().node_labels(r.lsn), b = many->staged().node_labels(r.lsn);
                    EXPECT_TRUE(std::ranges::equal(a, b)) << "lsn " << r.lsn;
                }
            }
        }
    }
}

// Committing an empty batch succeeds with no value, creates no object and does not count towards
// the next snapshot.
TEST_P(WriterSessionTest, EmptyCommitWritesNothingAndSnapshotsSeeOnlyCommitted) {
    auto s = open_session();
    ASSERT_TRUE(s);
    auto before_keys = keys();
    auto empty = s->commit_batch();
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->has_value());
    EXPECT_EQ(keys(), before_keys);
    EXPECT_EQ(s->committer().commits_since_snapshot(), 0u);

    put(*s, 1);
    // Taken while node 1 is only staged. The view has to stay empty after the commit as well,
    // since a snapshot is fixed when it is made.
    auto old_view = s->snapshot().memtable();
    commit(*s);
    EXPECT_EQ(old_view->size(), 0u);
    EXPECT_EQ(s->snapshot().memtable()->size(), 1u);
    put(*s, 2);
    auto second = commit(*s);
    // The empty commit used no segment number: node 1 went into segment 1 and node 2 into segment
    // 2.
    EXPECT_EQ(second.seq, 2u);
    EXPECT_EQ(s->manifest_state().manifest.wal_segments.size(), 2u);
}

TEST_P(WriterSessionTest, RecordsThatCouldNotBeReadBackAreRefused) {
    auto s = open_session();
    ASSERT_TRUE(s);
    // Records are stored as JSON, which has no way to write NaN. The write has to fail here, at
    // staging, and not later when the segment is read back.
    auto r = s->upsert_node(node_n(1), {"L"}, PropertyMap{{"v", Value::vec({std::nanf("")})}});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().template is<storage_error::Core>());
    EXPECT_EQ(s->staged().size(), 0u);
}

// Counts are carried through a node commit with the previous versions read from the committed
// state, and dropped (not wrong) when those cannot be read.
TEST_P(WriterSessionTest, NodeCountsCarryAcrossCommits) {
    for (bool unreadable : {false, true}) {
        auto s = open_session();
        ASSERT_TRUE(s);
        put(*s, 1, {"A", "B"});
        put(*s, 2, {"A"});
        if (unreadable) {
            // A committed record that cannot be decoded: node 3's previous version is unknown.
            auto bad = std::make_shared<const std::string>("{not json");
            // Stages the entry directly, with an LSN taken by hand, because upsert_node would
            // build a valid record itself.
            ASSERT_TRUE(s->stage_write(WalEntry{MemKey::node(node_n(3)), bad, s->take_lsn()}).ok());
        } else {
            put(*s, 3, {});
        }
        commit(*s);
        auto gen = s->snapshot().generation_state();
        // Seeds the cache for the current generation; the second commit then has counts to carry
        // forward. The same state object is read again after that commit, under its new generation
        // number.
        gen->insert_counts(gen->generation(), 3, {{"A", 2}, {"B", 1}});
        ASSERT_TRUE(s->tombstone_node(node_n(1)).ok());
        ASSERT_TRUE(s->tombstone_node(node_n(3)).ok());
        put(*s, 5, {"B"});
        commit(*s);
        auto cache = gen->count_cache(gen->generation());
        ASSERT_TRUE(cache);
        if (unreadable) {
            // Asking with nullopt gives the total over all labels.
            EXPECT_FALSE(cache->get(std::nullopt).has_value());
        } else {
            EXPECT_EQ(cache->get(std::nullopt), 2u);
            EXPECT_EQ(cache->get(std::string("A")), 1u);
            EXPECT_EQ(cache->get(std::string("B")), 1u);
        }
        // GoogleTest sets the fixture up once per test, so it is rebuilt by hand between the two
        // rounds. The last SetUp is paired with the framework's own TearDown.
        TearDown();
        SetUp();
    }
}

// Nodes the session generated are counted without a previous version, while committed nodes
// written in the same batch (ids on both sides of the generated ones) still subtract theirs.
TEST_P(WriterSessionTest, GeneratedNodesCountBesideRewrittenCommittedOnes) {
    auto s = open_session();
    ASSERT_TRUE(s);
    NodeId high;
    high.bytes.fill(0xff);
    put(*s, 1, {"A"});
    ASSERT_TRUE(s->upsert_node(high, {"A"}, {}).ok());
    commit(*s);
    auto gen = s->snapshot().generation_state();
    gen->insert_counts(gen->generation(), 2, {{"A", 2}});

    const NodeId a = s->generate_node_id();
    const NodeId b = s->generate_node_id();
    const NodeId gone = s->generate_node_id();
    // These two checks confirm that the committed ids lie on both sides of the generated ones,
    // which the case depends on.
    ASSERT_LT(node_n(1), a);
    ASSERT_LT(gone, high);
    ASSERT_TRUE(s->upsert_node(a, {"A"}, {}).ok());
    ASSERT_TRUE(s->upsert_node(b, {"B"}, {}).ok());
    ASSERT_TRUE(s->upsert_node(gone, {"A"}, {}).ok());
    put(*s, 1, {"B"});
    // Second write of b in the same batch: only its final labels may count, so the B from its
    // first write must not remain.
    ASSERT_TRUE(s->upsert_node(b, {"A"}, {}).ok());
    ASSERT_TRUE(s->tombstone_node(gone).ok());
    ASSERT_TRUE(s->tombstone_node(high).ok());
    commit(*s);

    auto cache = gen->count_cache(gen->generation());
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->get(std::nullopt), 3u);
    EXPECT_EQ(cache->get(std::string("A")), 2u);
    EXPECT_EQ(cache->get(std::string("B")), 1u);
}

// Staged node writes are recorded in the unique index; a discard rolls them back and a commit
// keeps them.
TEST_P(WriterSessionTest, StagingFeedsTheUniqueIndex) {
    auto s = open_session();
    ASSERT_TRUE(s);
    UniqueConstraintKey c{"L", {"n"}};
    // With no L node anywhere, the reservation installs the constraint's (empty) complete map.
    ASSERT_TRUE(s->reserve_unique_keys("L", {{"n", Value::i64(0)}}, std::nullopt).ok());
    ASSERT_TRUE(s->constraints().has_complete_map(c));
    auto probe = [&](int64_t v) {
        return s->constraints().probe(c, UniqueKey{{UniqueKeyPart::integer(v)}}, std::nullopt)->kind;
    };
    put(*s, 7);
    EXPECT_EQ(probe(7), UniqueProbe::Kind::Taken);
    ASSERT_TRUE(s->discard_pending().ok());
    EXPECT_EQ(probe(7), UniqueProbe::Kind::Free);
    put(*s, 8);
    commit(*s);
    // Nothing is staged any more, so this discard must not roll back what the commit has already
    // settled for node 8.
    ASSERT_TRUE(s->discard_pending().ok());
    EXPECT_EQ(probe(8), UniqueProbe::Kind::Taken);
    ASSERT_TRUE(s->tombstone_node(node_n(8)).ok());
    // The tombstone is still only staged, yet it already frees the value for later writes in the
    // batch.
    EXPECT_EQ(probe(8), UniqueProbe::Kind::Free);
}

// An index that fails mid-update refuses all later use. A node write it cannot record is
// staged nowhere, and a batch whose pointer exists is reported committed although the index
// cannot settle it.
TEST_P(WriterSessionTest, AFailingUniqueIndexStagesNothingAndCannotUndoACommit) {
    auto s = open_session();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->reserve_unique_keys("L", {{"n", Value::i64(0)}}, std::nullopt).ok());
    put(*s, 1);
    auto index = s->constraints().index();
    try {
        (void)index->apply_upsert(node_n(99), {"L"},
                                  [](const UniqueConstraintKey&) -> std::optional<UniqueKey> {
                                      throw std::runtime_error("update interrupted");
                                  });
    } catch (const std::runtime_error&) {
    }
    const uint64_t lsn_before = s->versions().next_lsn();
    auto upsert = s->upsert_node(node_n(2), {"L"}, PropertyMap{{"n", Value::i64(2)}});
    auto tombstone = s->tombstone_node(node_n(1));
    for (const auto* r : {&upsert, &tombstone}) {
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(r->error().message(), "invariant violation: unique index lock");
    }
    EXPECT_EQ(s->versions().next_lsn(), lsn_before + 2);  // LSNs are consumed all the same
    // The one entry left is node 1's write, staged before the index failed; the refused tombstone
    // must not have replaced it.
    EXPECT_EQ(s->staged().size(), 1u);
    EXPECT_EQ(s->staged().overlay()->size(), 1u);

    auto committed = s->commit_batch();
    ASSERT_TRUE(committed.ok()) << committed.error().message();
    ASSERT_TRUE(committed->has_value());
    EXPECT_EQ((*committed)->count, 1u);
    EXPECT_EQ(memtable_of(*s)->size(), 1u);
    EXPECT_EQ(s->staged().size(), 0u);
}

// Depth is the largest number of level 0 tables in one scope, not their sum: A has 3, B has 2, and
// A's level 1 table does not count, so the result is 3. Edge type names are merged, sorted, from
// the memtable (M), the staged batch (P), the schema (S) and the edge tables' scopes (T and U);
// node scopes stay out.
TEST_P(WriterSessionTest, LevelZeroDepthAndEdgeTypeNames) {
    auto s = open_session();
    ASSERT_TRUE(s);
    LoadedManifest m = s->manifest_state();
    auto sst = [](SstKind kind, std::string scope, uint32_t level) {
        SstDescriptor d;
        d.kind = kind;
        d.scope = std::move(scope);
        d.level = level;
        return d;
    };
    m.manifest.ssts = {sst(SstKind::Nodes, "A", 0),    sst(SstKind::Nodes, "A", 0),
                       sst(SstKind::Nodes, "A", 0),    sst(SstKind::Nodes, "B", 0),
                       sst(SstKind::Nodes, "B", 0),    sst(SstKind::Nodes, "A", 1),
                       sst(SstKind::EdgesFwd, "T", 1), sst(SstKind::EdgesInv, "U", 2)};
    m.manifest.schema.edge_types["S"] = EdgeTypeDef{"S", "A", "B", {}};
    Memtable mem;
    // The entry has no record, but its key alone is enough to contribute the type name M.
    mem.insert(MemKey::edge("M", node_n(1), node_n(2)), MemEntry{1, nullptr});
    RecoveredState st{ns, m, s->identity(), mem, 1, 0, false, 2, 1, 0};
    WriterSession w(std::move(st));
    ASSERT_TRUE(w.tombstone_edge("P", node_n(1), node_n(2)).ok());
    EXPECT_EQ(w.versions().l0_depth(), 3u);
    EXPECT_EQ(w.edge_type_names(), (std::vector<std::string>{"M", "P", "S", "T", "U"}));
    m.manifest.ssts.clear();
    WriterSession empty(RecoveredState{ns, m, s->identity(), {}, 0, 0, false, 1, 1, 0});
    EXPECT_EQ(empty.versions().l0_depth(), 0u);
}

// The parameter's printed form becomes part of each test name, so it has to be unique and made of
// characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Stores, WriterSessionTest, ::testing::ValuesIn(testing::backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel
