// Node reads against a dictionary model: random upserts, tombstones, commits and flushes (node
// tables that overlap and that do not), and after every step lookups, batch lookups, label
// scans, membership and counts must give the model's answers, also with the node locators and
// label indexes damaged or deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "core/query_deadline.h"
#include "storage/ingest/session_fixture.h"
#include "storage/read/node_table_access.h"
#include "storage/read/snapshot.h"
#include "soak.h"

namespace korvel::testing {
namespace {

// What a live node should look like. A node that was never written or has been tombstoned has no
// entry in the Model at all. The map is ordered by NodeId, so walking it yields the id order that
// scan results are compared against.
struct ModelNode {
    std::set<std::string> labels;
    PropertyMap properties;
};
using Model = std::map<NodeId, ModelNode>;

// The batch loop in verify names these three by index, so a label added here is not batch-tested
// until it is listed there as well.
const std::vector<std::string> kLabels = {"A", "B", "C"};

// Keeps the expected state beside the real session. Writes go to the session and to a staged list,
// apply folds that list into the Model once a commit or flush has succeeded, and verify compares
// the reads of new snapshots with the Model. The cache member also carries the counters that show
// which read path answered, so replacing it restarts the counts.
class NodeReadsModelTest : public SessionTest {
protected:
    StorageResult<LoadedManifest> flush(WriterSession& s) { return flush_session(s, ns); }

    // Replays the staged writes in the order they were made, so the last write to an id wins: an
    // upsert followed by a tombstone of node 4 leaves no node 4. An empty optional stands for a
    // tombstone, and erasing an id the model lacks does nothing. Clearing the list keeps a write
    // from being replayed after the next commit.
    static void apply(Model& model, std::vector<std::pair<NodeId, std::optional<ModelNode>>>& staged) {
        for (auto& [id, node] : staged) {
            if (node)
                model[id] = *node;
            else
                model.erase(id);
        }
        staged.clear();
    }

    static std::vector<NodeId> ids_of(const std::vector<NodeRecord>& nodes) {
        std::vector<NodeId> out;
        for (const auto& n : nodes) out.push_back(n.id);
        return out;
    }

    // Checks one answer against the model, where an empty label accepts a node whatever its
    // labels. A failed ASSERT returns only from this helper, so callers carry on and the failure
    // has to be noticed through HasFailure.
    static void expect_node(const std::optional<NodeRecord>& got, const Model& model, const NodeId& id,
                            const std::string& label, const std::string& where) {
        auto m = model.find(id);
        const bool live = m != model.end() && (label.empty() || m->second.labels.count(label));
        ASSERT_EQ(got.has_value(), live) << where << " " << id.to_string() << " label '" << label << "'";
        // From here on got is dereferenced, which is valid only because presence was just asserted
        // to equal live.
        if (!live) return;
        EXPECT_EQ(got->id, id) << where;
        EXPECT_EQ(got->labels, m->second.labels) << where;
        EXPECT_EQ(got->properties, m->second.properties) << where;
    }

    // Every read of a fresh snapshot against the model.
    void verify(WriterSession& s, const Model& model, uint64_t max_id, std::mt19937_64& rng, bool client_cache,
                const std::string& where) {
        // The model holds committed writes only, so verify must run after apply and with nothing
        // left staged.
        Snapshot snap = s.snapshot();
        snap.set_sst_cache(client_cache ? cache : nullptr);
        for (uint64_t n = 1; n <= max_id; ++n) {
            auto any = snap.lookup_node_by_id(node_n(n));
            ASSERT_TRUE(any.ok()) << where << ": " << any.error().message();
            expect_node(*any, model, node_n(n), "", where + " by id");
            // The label is drawn at random for each id, so over many steps a node is asked for
            // under labels it has and labels it lacks.
            const std::string& label = kLabels[rng() % kLabels.size()];
            auto one = snap.lookup_node(label, node_n(n));
            ASSERT_TRUE(one.ok()) << one.error().message();
            expect_node(*one, model, node_n(n), label, where + " lookup");
        }
        // Batches under every label and none: in random order with repeats, ascending without
        // repeats (answered in place), and of one id. Each on a fresh snapshot with and without
        // the shared node cache, and again after every other id of it was read alone, so that
        // the caches answer some of the batch and the tables the rest.
        std::vector<NodeId> shuffled;
        // Ids are drawn from 1 to max_id + 3. The last three are never written, so a batch can
        // contain ids that must come back empty.
        for (uint64_t k = 0; k < max_id; ++k) shuffled.push_back(node_n(1 + rng() % (max_id + 3)));
        std::vector<NodeId> ascending = shuffled;
        std::sort(ascending.begin(), ascending.end());
        // Removing repeats this way relies on the sort above, because std::unique drops only
        // adjacent equal elements.
        ascending.erase(std::unique(ascending.begin(), ascending.end()), ascending.end());
        // The one-id batch takes the first shuffled id, so max_id must be at least 1.
        const std::vector<NodeId> batches[] = {shuffled, ascending, {shuffled.front()}};
        for (const std::string& label : {std::string(), kLabels[0], kLabels[1], kLabels[2]}) {
            for (const auto& batch : batches) {
                for (const bool shared : {false, true}) {
                    for (const bool warmed : {true, false}) {
                        Snapshot fresh = s.snapshot();
                        fresh.set_sst_cache(client_cache ? cache : nullptr);
                        // Detaches the shared node cache from this snapshot alone, so answers left
                        // there by earlier snapshots cannot hide a wrong table read.
                        if (!shared) fresh.set_shared_node_cache(nullptr, 0);
                        // Steps over positions, not distinct ids: in the shuffled batch an id
                        // warmed at an even position may appear again at an odd one.
                        for (size_t i = 0; warmed && i < batch.size(); i += 2)
                            ASSERT_TRUE(fresh.lookup_node(label, batch[i]).ok());
                        auto got = fresh.batch_lookup_nodes(label, batch);
                        ASSERT_TRUE(got.ok()) << where << ": " << got.error().message();
                        ASSERT_EQ(got->size(), batch.size());
                        const std::string how = where + " batch of " + std::to_string(batch.size()) +
                                                (shared ? " shared" : "") + (warmed ? " warmed" : "");
                        // Answers are matched by position, so a repeated id must be answered at
                        // each place it occurs.
                        for (size_t i = 0; i < batch.size(); ++i) expect_node((*got)[i], model, batch[i], label, how);
                    }
                }
            }
        }
        for (const std::string& label : kLabels) {
            std::vector<NodeId> want;
            // Collected in ascending id order, which makes the comparison below check the order of
            // the scan as well as its content.
            for (const auto& [id, node] : model)
                if (node.labels.count(label)) want.push_back(id);
            auto scanned = snap.scan_label(label);
            ASSERT_TRUE(scanned.ok()) << where << ": " << scanned.error().message();
            EXPECT_EQ(ids_of(*scanned), want) << where << " scan " << label;
            for (const auto& r : *scanned) expect_node(r, model, r.id, label, where + " scan");
            auto counted = snap.count_nodes(label);
            ASSERT_TRUE(counted.ok()) << counted.error().message();
            EXPECT_EQ(*counted, want.size()) << where << " count " << label;

            std::vector<NodeId> probe;
            for (uint64_t n = 1; n <= max_id + 2; ++n) probe.push_back(node_n(n));
            auto member = snap.label_membership({label}, probe);
            ASSERT_TRUE(member.ok()) << member.error().message();
            // An empty optional means membership was declined, which is a valid outcome, so
            // nothing is compared. The tests check through the counters when declining is allowed.
            if (*member) {
                for (size_t i = 0; i < probe.size(); ++i) {
                    auto m = model.find(probe[i]);
                    EXPECT_EQ((**member)[i], m != model.end() && m->second.labels.count(label) > 0)
                        << where << " membership " << label << " " << i;
                }
            }
        }
        // Projected reads: the tables' property pages serve them where they can, and the answers
        // are the model's either way.
        const auto below = PropertyPredicate::compare("n", PropertyPredicate::Op::Lt, StatScalar::int64(500));
        for (const std::string& label : kLabels) {
            std::vector<NodeRecord> want;
            for (const auto& [id, node] : model) {
                if (!node.labels.count(label)) continue;
                // Only property s is copied into the expected record, since the scan below
                // projects just that one. The two trailing zeros are never compared.
                NodeRecord r{id, node.labels, {}, 0, 0};
                if (auto s = node.properties.find("s"); s != node.properties.end()) r.properties.insert(*s);
                want.push_back(std::move(r));
            }
            auto projected = snap.scan_label_with(std::vector<std::string>{"s"}, label, {});
            ASSERT_TRUE(projected.ok()) << where << ": " << projected.error().message();
            ASSERT_EQ(ids_of(*projected), ids_of(want)) << where << " projected " << label;
            for (size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ((*projected)[i].labels, want[i].labels) << where;
                EXPECT_EQ((*projected)[i].properties, want[i].properties) << where;
            }
            // Filters on n although n is not projected, so the read must evaluate the predicate on
            // a property it does not return. Each node in the model needs an int64 n here, because
            // at throws when the key is absent.
            std::erase_if(want, [&](const NodeRecord& r) {
                return !(*model.at(r.id).properties.at("n").get_if<int64_t>() < 500);
            });
            // The limit, 1 to 6, is applied after the filter: it counts matching nodes, not nodes
            // examined. With matches 2, 5 and 9 and a limit of 2, the answer must be 2 and 5.
            const size_t limit = 1 + rng() % 6;
            if (want.size() > limit) want.resize(limit);
            auto limited = snap.scan_label_projected_limited(label, std::vector<std::string>{"s"}, {below}, limit);
            ASSERT_TRUE(limited.ok()) << where << ": " << limited.error().message();
            ASSERT_EQ(ids_of(*limited), ids_of(want)) << where << " limited " << label;
            for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*limited)[i].properties, want[i].properties) << where;
        }
        auto all = snap.scan_all_nodes();
        ASSERT_TRUE(all.ok()) << all.error().message();
        EXPECT_EQ(all->size(), model.size()) << where;
        auto total = snap.count_nodes(std::nullopt);
        ASSERT_TRUE(total.ok());
        EXPECT_EQ(*total, model.size()) << where;
    }

    // Reads the cache currently held by the fixture. Reads made with a null cache or through an
    // earlier one do not show up in it.
    uint64_t counter(size_t i) const { return cache->counters().get(i); }

    std::shared_ptr<SstCache> cache = SstCache::for_client(64 << 20);

    // Damages or deletes every node locator, label index and property pages object of the namespace.
    void spoil_accelerators(bool remove) {
        // The parquet tables are left intact, so right answers must still be obtainable from their
        // rows.
        for (const auto& key : keys("acme/sst")) {
            if (!key.ends_with(".nloc2") && !key.ends_with(".pidx") && !key.ends_with(".npp")) continue;
            if (remove) {
                ASSERT_TRUE(inner->remove(key).ok());
                continue;
            }
            // The flips below land at offsets 100, 4196, 8292 and so on; an object of 100 bytes or
            // fewer is written back unchanged.
            std::string bytes = read(key);
            // A flipped byte in every page region: checksums fail, sizes stay.
            for (size_t at = 100; at < bytes.size(); at += 4096) bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
            write(key, bytes);
        }
    }
};

TEST_P(NodeReadsModelTest, RandomWritesFlushesAndReadsAgreeWithTheModel) {
    const std::vector<uint64_t> seeds =
        testing::soak_mode() ? std::vector<uint64_t>{1, 2, 3} : std::vector<uint64_t>{testing::soak_seed(1)};
    for (uint64_t seed : seeds) {
        KORVEL_SEED_TRACE(seed);
        // GoogleTest has already run SetUp once before the body. It is run again for each seed and
        // paired with the TearDown at the end of the loop.
        SetUp();
        std::mt19937_64 rng(seed);
        auto s = open_session();
        ASSERT_TRUE(s);
        Model committed, staged_view;
        // A list rather than a map, because the same id can be written several times before a
        // commit and the order decides the result.
        std::vector<std::pair<NodeId, std::optional<ModelNode>>> staged;
        const uint64_t max_id = 40;
        // Even seeds run the step checks with the client cache, odd seeds without it.
        bool client_cache = seed % 2 == 0;
        for (int step = 0; step < 60; ++step) {
            const int op = static_cast<int>(rng() % 10);
            // A window of ids per stretch of steps, so some flushed tables are disjoint.
            const uint64_t lo = 1 + (static_cast<uint64_t>(step) / 15) * 10 % max_id;
            // The window starts at 1, 11, 21 and 31 for the four stretches of 15 steps and spans
            // 12 ids, capped at 40. Step 20 gives lo = 11 and ids 11 to 22. Neighbouring windows
            // share two ids, so tables from adjacent stretches may still overlap.
            const uint64_t n = std::min<uint64_t>(max_id, lo + rng() % 12);
            // Out of ten draws, five upsert, two tombstone, two commit and one flushes. Reads are
            // checked only after a commit or flush.
            if (op < 5) {
                ModelNode node;
                // Each label is a coin toss, so a node may end up with none; it is then found by
                // id or a full scan but by no label.
                for (const auto& l : kLabels)
                    if (rng() % 2) node.labels.insert(l);
                node.properties.emplace("n", Value::i64(static_cast<int64_t>(rng() % 1000)));
                if (rng() % 2) node.properties.emplace("s", Value::str("v" + std::to_string(rng() % 50)));
                auto r = s->upsert_node(node_n(n), {node.labels.begin(), node.labels.end()}, node.properties, 0);
                ASSERT_TRUE(r.ok()) << r.error().message();
                staged.emplace_back(node_n(n), node);
            } else if (op < 7) {
                // The id may never have been written or may already be gone; both the session and
                // the model have to accept that.
                ASSERT_TRUE(s->tombstone_node(node_n(n)).ok());
                staged.emplace_back(node_n(n), std::nullopt);
            } else {
                if (op == 9) {
                    // No commit_batch comes first: the staged list is applied afterwards just as
                    // for a commit, so the flush is expected to make the staged writes visible
                    // itself.
                    auto f = flush(*s);
                    ASSERT_TRUE(f.ok()) << f.error().message();
                } else {
                    ASSERT_TRUE(s->commit_batch().ok());
                }
                apply(committed, staged);
                verify(*s, committed, max_id, rng, client_cache,
                       "seed " + std::to_string(seed) + " step " + std::to_string(step));
                // A fatal assertion inside verify ends only verify. Without this check the steps
                // would go on and bury the first failure under later ones.
                if (HasFailure()) return;
            }
        }
        ASSERT_TRUE(s->commit_batch().ok());
        apply(committed, staged);
        ASSERT_TRUE(flush(*s).ok());
        EXPECT_GE(s->manifest_state().manifest.ssts.size(), 2u);
        // A new cache starts its counters at zero, so the expectations below measure only the
        // verify that follows.
        cache = SstCache::for_client(64 << 20);
        verify(*s, committed, max_id, rng, true, "flushed");
        // The shortcuts were taken: exact records, and label indexes wherever tables are disjoint.
        EXPECT_GT(counter(node_tables::kIndexLookups), 0u);
        // Whether the tables end up disjoint depends on the seed. Membership must then be answered
        // each time if they are, and declined each time if they are not.
        const bool disjoint = s->snapshot().disjoint_node_ssts().has_value();
        // Every table's pages serve all its rows.
        {
            Snapshot snap = s->snapshot();
            for (size_t p : snap.node_sst_positions()) {
                const SstDescriptor& d = snap.manifest().ssts[p];
                // These are the only two properties this test writes, so the pages are asked for
                // everything the rows hold.
                auto rows = snap.sst_rows_with_pages(d, snap.declared_label_def(d.scope), {"n", "s"});
                ASSERT_TRUE(rows.ok()) << rows.error().message();
                ASSERT_TRUE(rows->has_value());
                EXPECT_EQ((*rows)->size(), d.row_count);
            }
        }
        EXPECT_EQ(counter(node_tables::kMembershipAnswers) > 0, disjoint);
        EXPECT_EQ(counter(node_tables::kMembershipDeclines) > 0, !disjoint);
        // The same answers from a reopened session, with the accelerators damaged, then gone.
        s.reset();
        s = open_session();
        spoil_accelerators(false);
        verify(*s, committed, max_id, rng, client_cache, "damaged accelerators");
        spoil_accelerators(true);
        s.reset();
        s = open_session();
        // Blocks cached before the deletion could still answer, and old counts would spoil the
        // zero checks below, so this stage gets a new cache.
        cache = SstCache::for_client(64 << 20);
        verify(*s, committed, max_id, rng, true, "no accelerators");
        EXPECT_EQ(counter(node_tables::kIndexLookups), 0u);
        EXPECT_EQ(counter(node_tables::kMembershipAnswers), 0u);
        // With the label indexes gone, membership must be declined even where the tables are
        // disjoint.
        EXPECT_GT(counter(node_tables::kMembershipDeclines), 0u);
        TearDown();
    }
}

TEST_P(NodeReadsModelTest, DisjointTablesAnswerFromTheirLabelIndexes) {
    // Two tables with disjoint key ranges and more postings per label than one chunk holds.
    auto s = open_session();
    Model model;
    std::mt19937_64 rng(5);
    for (uint64_t half : {0u, 1u}) {
        // The halves cover 1 to 700 and 701 to 1400, each flushed by itself, so the two tables
        // share no id.
        for (uint64_t n = 1 + half * 700; n <= 700 + half * 700; ++n) {
            std::vector<std::string> labels = n % 3 ? std::vector<std::string>{"A"} : std::vector<std::string>{"A", "B"};
            // Replaces the labels rather than adding one: 21 is divisible by 3 and by 7 and
            // carries only C, so it counts for neither A nor B.
            if (n % 7 == 0) labels = {"C"};
            PropertyMap props{{"n", Value::i64(static_cast<int64_t>(n))}};
            ASSERT_TRUE(s->upsert_node(node_n(n), labels, props, 0).ok());
            model[node_n(n)] = ModelNode{{labels.begin(), labels.end()}, props};
        }
        ASSERT_TRUE(flush(*s).ok());
    }
    ASSERT_TRUE(s->snapshot().disjoint_node_ssts());
    verify(*s, model, 1400, rng, true, "disjoint");
    EXPECT_GT(counter(node_tables::kMembershipAnswers), 0u);
    EXPECT_EQ(counter(node_tables::kMembershipDeclines), 0u);
    // A projected, filtered label scan through the index keeps only what was asked.
    auto snap = s->snapshot();
    auto projected = snap.scan_label_with(std::vector<std::string>{}, "B",
                                          {PropertyPredicate::compare("n", PropertyPredicate::Op::Lt,
                                                                      StatScalar::int64(30))});
    ASSERT_TRUE(projected.ok()) << projected.error().message();
    ASSERT_EQ(projected->size(), 8u);  // 3, 6, ..., 27 without 21
    // The empty projection must drop n even though the filter had to read it.
    EXPECT_TRUE(projected->front().properties.empty());
    auto limited = snap.label_index_candidates(*snap.disjoint_node_ssts(), "A", {}, std::nullopt, 3);
    ASSERT_TRUE(limited.ok() && *limited);
    EXPECT_EQ(ids_of(**limited), (std::vector<NodeId>{node_n(1), node_n(2), node_n(3)}));
}

TEST_P(NodeReadsModelTest, ExpiredDeadlineFailsTableReadsButNotCachedAnswers) {
    auto s = open_session();
    for (uint64_t n = 1; n <= 5; ++n) put(*s, n, {"A"});
    ASSERT_TRUE(flush(*s).ok());
    Snapshot snap = s->snapshot();
    snap.set_sst_cache(nullptr);
    // Read before the deadline is installed, so that this snapshot already holds the answer for
    // node 1.
    ASSERT_TRUE(*snap.lookup_node("A", node_n(1)));
    // The deadline is the current moment, so it has passed by the time of any later check. It
    // stays in force until the test body ends, covering each read below.
    query_deadline::Scope passed(query_deadline::Clock::now());
    auto cached = snap.lookup_node("A", node_n(1));
    ASSERT_TRUE(cached.ok());
    EXPECT_TRUE(cached->has_value());
    auto timed_out = [](const auto& r) {
        return !r.ok() && r.error().template is<storage_error::Timeout>() &&
               r.error().message() == "read query exceeded its deadline";
    };
    // Nodes 2 and 3 have not been read through this snapshot, so these lookups need the table and
    // must meet the deadline.
    EXPECT_TRUE(timed_out(snap.lookup_node("A", node_n(2))));
    EXPECT_TRUE(timed_out(snap.batch_lookup_nodes("A", {node_n(3)})));
    EXPECT_TRUE(timed_out(snap.scan_label("A")));
}

TEST_P(NodeReadsModelTest, MissingTableIsAStoreErrorWhileMissingIndexesAreNot) {
    auto s = open_session();
    for (uint64_t n = 1; n <= 5; ++n) put(*s, n, {"A"});
    ASSERT_TRUE(flush(*s).ok());
    const SstDescriptor d = s->manifest_state().manifest.ssts.at(0);
    // Set after the flush, so the table was written normally and only later reads of it fail.
    faulty->fail(StoreOp::Get, ".parquet", ObjectStoreError::Kind::NotFound);
    Snapshot snap = s->snapshot();
    snap.set_sst_cache(nullptr);
    // The label index lists the nodes and their exact records answer them: no table row is read.
    auto listed = snap.label_index_candidates(*snap.disjoint_node_ssts(), "A", {}, std::nullopt, std::nullopt);
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    ASSERT_TRUE(*listed);
    EXPECT_EQ((*listed)->size(), 5u);
    // A point read is answered from its exact record as well.
    auto point = snap.lookup_node_by_id(node_n(2));
    ASSERT_TRUE(point.ok()) << point.error().message();
    ASSERT_TRUE(point->has_value());
    EXPECT_EQ((*point)->id, node_n(2));
    // Without the locator the table's rows answer, and a missing table is the store's error.
    faulty->rule = [](StoreOp, const std::string& key) -> std::optional<ObjectStoreError> {
        // Both the rows and the exact records are now unavailable, whatever the operation, which
        // leaves no source for the node.
        if (key.ends_with(".parquet") || key.ends_with(".nloc2"))
            return ObjectStoreError{ObjectStoreError::Kind::NotFound, "injected: " + key};
        return std::nullopt;
    };
    // A new snapshot is needed because the first one may already hold node answers from the reads
    // above.
    Snapshot later = s->snapshot();
    later.set_sst_cache(nullptr);
    auto missing = later.lookup_node_by_id(node_n(3));
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is_store(ObjectStoreError::Kind::NotFound)) << missing.error().message();
}

INSTANTIATE_TEST_SUITE_P(Stores, NodeReadsModelTest, ::testing::ValuesIn(testing::backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::testing
