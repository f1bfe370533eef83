// Lookups of nodes by property value through every source: memtable candidates, side-cars
// (paged, whole-object, missing), the generation memo and scans.
#include <gtest/gtest.h>

#include "storage/read/property_read_fixture.h"

namespace korvel::testing {
namespace {

using PropertyLookupTest = PropertyReadTest;

// Node 1 and 2 hold "twin" (2 written later), 3 holds the integer 5, 4 holds "5", 5 is
// tombstoned after the flush, 6 moves from "old" to "new" after the flush, 7 is a B node
// holding "twin".
void build_scenario(WriterSession& s, const std::function<StorageResult<LoadedManifest>(WriterSession&)>& flush) {
    upsert(s, 1, {"A"}, {{"name", Value::str("twin")}});
    upsert(s, 3, {"A"}, {{"name", Value::i64(5)}});
    upsert(s, 4, {"A"}, {{"name", Value::str("5")}});
    upsert(s, 5, {"A"}, {{"name", Value::str("gone")}});
    upsert(s, 6, {"A"}, {{"name", Value::str("old")}});
    upsert(s, 7, {"B"}, {{"name", Value::str("twin")}});
    ASSERT_TRUE(s.commit_batch().ok());
    ASSERT_TRUE(flush(s).ok());
    upsert(s, 2, {"A"}, {{"name", Value::str("twin")}});
    upsert(s, 6, {"A"}, {{"name", Value::str("new")}});
    ASSERT_TRUE(s.tombstone_node(node_n(5)).ok());
    ASSERT_TRUE(s.commit_batch().ok());
}

TEST_P(PropertyLookupTest, EveryPathGivesTheSameAnswers) {
    auto s = open_session();
    ASSERT_TRUE(s);
    build_scenario(*s, [&](WriterSession& w) { return flush(w); });
    if (HasFailure()) return;
    // The flushed table offers an equality side-car for the property, so the first stage reads it.
    bool offered = false;
    for (const auto& d : s->manifest_state().manifest.ssts) {
        offered = offered || complete_equality_sidecar(d, "name") != nullptr;
    }
    ASSERT_TRUE(offered);
    struct Case {
        const char* value;
        std::optional<uint64_t> one;     // the winner among A nodes
        std::vector<uint64_t> all_a;     // every A holder, ascending
        std::vector<uint64_t> any;       // every holder of any label, ascending
    };
    const Case cases[] = {
        {"twin", 2, {1, 2}, {1, 2, 7}},
        {"5", 4, {4}, {4}},  // the integer 5 never matches the text
        {"gone", std::nullopt, {}, {}},
        {"old", std::nullopt, {}, {}},
        {"new", 6, {6}, {6}},
        {"nobody", std::nullopt, {}, {}},
    };
    const char* stages[] = {"side-cars", "memo", "whole-object side-cars", "no side-cars"};
    for (const char* stage : stages) {
        if (std::string(stage) == "whole-object side-cars") delete_companions();
        if (std::string(stage) == "no side-cars") delete_sidecars();
        std::vector<std::string> values;
        for (const auto& c : cases) values.push_back(c.value);
        values.push_back("twin");  // a repeated value gets an equal answer
        Snapshot snap = s->snapshot();
        auto batch = snap.batch_lookup_nodes_by_property("A", "name", values);
        ASSERT_TRUE(batch.ok()) << stage << ": " << batch.error().message();
        ASSERT_EQ(batch->size(), values.size());
        auto any = snap.batch_lookup_nodes_by_property_any_label("name", values);
        ASSERT_TRUE(any.ok()) << stage << ": " << any.error().message();
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            const std::string where = std::string(stage) + " '" + c.value + "'";
            auto one = snap.lookup_node_by_property("A", "name", c.value);
            ASSERT_TRUE(one.ok()) << where << ": " << one.error().message();
            ASSERT_EQ(one->has_value(), c.one.has_value()) << where;
            if (c.one) {
                EXPECT_EQ((*one)->id, node_n(*c.one)) << where;
            }
            ASSERT_EQ((*batch)[i].has_value(), c.one.has_value()) << where << " batch";
            if (c.one) {
                EXPECT_EQ((*batch)[i]->id, node_n(*c.one)) << where << " batch";
            }
            auto all = snap.lookup_nodes_by_property("A", "name", c.value);
            ASSERT_TRUE(all.ok()) << where;
            std::vector<NodeId> want, want_any;
            for (uint64_t n : c.all_a) want.push_back(node_n(n));
            for (uint64_t n : c.any) want_any.push_back(node_n(n));
            EXPECT_EQ(ids_of(*all), want) << where << " all";
            EXPECT_EQ(ids_of((*any)[i]), want_any) << where << " any label";
        }
        EXPECT_EQ((*batch)[values.size() - 1], (*batch)[0]) << stage;
        EXPECT_EQ(ids_of((*any)[values.size() - 1]), ids_of((*any)[0])) << stage;
    }
}

TEST_P(PropertyLookupTest, NewestCandidateWins) {
    auto s = open_session();
    ASSERT_TRUE(s);
    upsert(*s, 9, {"A"}, {{"name", Value::str("v")}});
    upsert(*s, 3, {"A"}, {{"name", Value::str("v")}});
    ASSERT_TRUE(s->commit_batch().ok());
    Snapshot snap = s->snapshot();
    std::map<std::string, std::set<NodeId>> candidates{{"v", {node_n(3), node_n(9)}}};
    auto got = snap.verify_property_candidates("A", "name", {"v"}, candidates);
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE((*got)[0].has_value());
    EXPECT_EQ((*got)[0]->id, node_n(3));  // written last: greater LSN
}

TEST_P(PropertyLookupTest, MemoIsFilledByAScanAndRefusedAfterTheGenerationMoves) {
    auto s = open_session();
    ASSERT_TRUE(s);
    upsert(*s, 1, {"A"}, {{"tag", Value::str("c1")}});
    ASSERT_TRUE(s->commit_batch().ok());
    ASSERT_TRUE(flush(*s).ok());  // "tag" is not declared: the table has no side-car for it
    Snapshot snap = s->snapshot();
    const uint64_t g = *snap.memo_generation();
    auto found = snap.lookup_node_by_property("A", "tag", "c1");
    ASSERT_TRUE(found.ok() && found->has_value());
    auto state = snap.generation_state();
    auto table = state->property_lookup_memo()->get("A", "tag", g);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->at("c1"), node_n(1));
    EXPECT_EQ(state->property_lookup_memo()->get("B", "tag", g), nullptr);

    // A table computed under g and offered after a commit advanced the generation is dropped.
    Snapshot stale = s->snapshot();
    auto memo_before = state->property_lookup_memo();
    upsert(*s, 2, {"A"}, {{"tag", Value::str("c2")}});
    ASSERT_TRUE(s->commit_batch().ok());
    auto late = std::make_shared<PropertyValueTable>(PropertyValueTable{{"c1", node_n(1)}});
    memo_before->insert("A", "tag", late, g);
    state->property_lookup_memo()->insert("A", "tag", late, g);
    EXPECT_EQ(state->property_lookup_memo()->get("A", "tag", g + 1), nullptr);
    EXPECT_TRUE(state->property_lookup_memo()->empty());
    // The stale snapshot still answers (by scanning) and stores nothing.
    auto again = stale.lookup_node_by_property("A", "tag", "c1");
    ASSERT_TRUE(again.ok() && again->has_value());
    EXPECT_TRUE(state->property_lookup_memo()->empty());
    // A fresh snapshot sees the commit.
    auto fresh = s->snapshot().lookup_node_by_property("A", "tag", "c2");
    ASSERT_TRUE(fresh.ok() && fresh->has_value());
    EXPECT_EQ((*fresh)->id, node_n(2));
}

TEST_P(PropertyLookupTest, IndexedIdsWithLimitsAndCaps) {
    auto s = open_session();
    ASSERT_TRUE(s);
    // Five flushed A nodes hold "v" and flag true; node 2's value then changes in the memtable.
    for (uint64_t n = 1; n <= 5; ++n) upsert(*s, n, {"A"}, {{"name", Value::str("v")}, {"flag", Value::boolean(true)}});
    ASSERT_TRUE(s->commit_batch().ok());
    ASSERT_TRUE(flush(*s).ok());
    using K = IndexedIds::Kind;
    struct Case {
        const char* name;
        std::string property;
        Value value;
        std::optional<uint64_t> limit, cap, prefix;
        K want;
        std::vector<uint64_t> ids;
        bool after_change = false;
    };
    const Case cases[] = {
        {"all holders", "name", Value::str("v"), {}, {}, {}, K::Ids, {1, 2, 3, 4, 5}},
        {"boolean key", "flag", Value::boolean(true), {}, {}, {}, K::Ids, {1, 2, 3, 4, 5}},
        {"limit 2 reads 2 postings", "name", Value::str("v"), 2, {}, 2, K::Ids, {1, 2}},
        {"limit 0", "name", Value::str("v"), 0, {}, {}, K::Ids, {}},
        {"null value", "name", Value::null(), {}, {}, {}, K::Ids, {}},
        {"integer value needs a scan", "name", Value::i64(1), {}, {}, {}, K::None, {}},
        {"undeclared property", "other", Value::str("v"), {}, {}, {}, K::None, {}},
        {"cap below the postings", "name", Value::str("v"), {}, 4, {}, K::None, {}},
        {"cap at the postings", "name", Value::str("v"), {}, 5, {}, K::Ids, {1, 2, 3, 4, 5}},
        {"cut list fails to verify", "name", Value::str("v"), 2, {}, 2, K::Unconfirmed, {}, true},
        {"uncut list drops the changed node", "name", Value::str("v"), {}, {}, {}, K::Ids, {1, 3, 4, 5}, true},
    };
    bool changed = false;
    for (const auto& c : cases) {
        if (c.after_change && !changed) {
            upsert(*s, 2, {"A"}, {{"name", Value::str("w")}});
            ASSERT_TRUE(s->commit_batch().ok());
            changed = true;
        }
        auto got = s->snapshot().indexed_node_ids_by_property_value("A", c.property, c.value, c.limit, c.cap, c.prefix);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
        EXPECT_EQ(got->kind, c.want) << c.name;
        std::vector<NodeId> want;
        for (uint64_t n : c.ids) want.push_back(node_n(n));
        if (c.want == K::Ids) {
            EXPECT_EQ(got->ids, want) << c.name;
        }
    }
    // A tolerated side-car failure leaves it to the caller's scan.
    delete_sidecars();
    auto gone = s->snapshot().indexed_node_ids_by_property_value("A", "name", Value::str("v"), {}, {}, {});
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(gone->kind, K::None);
}

TEST_P(PropertyLookupTest, StagedWritesAnswerThroughTheUniqueIndex) {
    auto s = open_session();
    ASSERT_TRUE(s);
    upsert(*s, 1, {"A"}, {{"code", Value::str("c")}});
    ASSERT_TRUE(s->commit_batch().ok());
    ASSERT_TRUE(flush(*s).ok());
    upsert(*s, 1, {"A"}, {{"code", Value::str("moved")}});
    upsert(*s, 2, {"A"}, {{"code", Value::str("c")}});
    Snapshot pending = s->snapshot_with_pending();
    ASSERT_TRUE(pending.unique_index_attached());
    auto owners = pending.unique_owner_lookup("A", "code", Value::str("c"));
    ASSERT_TRUE(owners.ok() && owners->has_value());
    EXPECT_EQ(**owners, std::vector<NodeId>{node_n(2)});
    auto none = pending.unique_owner_lookup("A", "code", Value::null());
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    auto one = pending.lookup_node_by_property("A", "code", "c");
    ASSERT_TRUE(one.ok() && one->has_value());
    EXPECT_EQ((*one)->id, node_n(2));
    auto batch = pending.batch_lookup_nodes_by_property("A", "code", {"moved", "c", "x"});
    ASSERT_TRUE(batch.ok());
    EXPECT_EQ((*batch)[0]->id, node_n(1));
    EXPECT_EQ((*batch)[1]->id, node_n(2));
    EXPECT_FALSE((*batch)[2].has_value());
    // The committed view still sees the flushed holder.
    auto committed = s->snapshot().lookup_node_by_property("A", "code", "c");
    ASSERT_TRUE(committed.ok() && committed->has_value());
    EXPECT_EQ((*committed)->id, node_n(1));
}

// A snapshot keeps the memtable candidates it gathered; a copy that is then given the staged
// batch must gather them again, or it would miss the staged holders.
TEST_P(PropertyLookupTest, CopyGivenTheStagedBatchSeesItsHolders) {
    auto s = open_session();
    ASSERT_TRUE(s);
    upsert(*s, 1, {"A"}, {{"name", Value::str("kept")}});
    ASSERT_TRUE(s->commit_batch().ok());
    ASSERT_TRUE(flush(*s).ok());
    upsert(*s, 3, {"A"}, {{"name", Value::str("later")}});
    ASSERT_TRUE(s->commit_batch().ok());
    upsert(*s, 2, {"A"}, {{"name", Value::str("staged")}});
    Snapshot committed = s->snapshot();
    for (const char* value : {"kept", "later", "staged"}) {
        auto before = committed.lookup_node_by_property("A", "name", value);
        ASSERT_TRUE(before.ok()) << value;
        EXPECT_EQ(before->has_value(), std::string(value) != "staged") << value;
    }
    Snapshot copy = committed;
    copy.set_overlay(s->snapshot_with_pending().overlay());
    auto staged = copy.lookup_node_by_property("A", "name", "staged");
    ASSERT_TRUE(staged.ok() && staged->has_value());
    EXPECT_EQ((*staged)->id, node_n(2));
    auto many = copy.batch_lookup_nodes_by_property("A", "name", {"staged", "later"});
    ASSERT_TRUE(many.ok());
    ASSERT_TRUE((*many)[0] && (*many)[1]);
    EXPECT_EQ((*many)[0]->id, node_n(2));
    EXPECT_EQ((*many)[1]->id, node_n(3));
    // The original still answers from what it gathered.
    EXPECT_FALSE(committed.lookup_node_by_property("A", "name", "staged")->has_value());
}

TEST_P(PropertyLookupTest, DirectWriteUniqueCheckSeesFlushedHolders) {
    auto s = open_session();
    ASSERT_TRUE(s);
    upsert(*s, 1, {"A"}, {{"code", Value::str("taken")}});
    ASSERT_TRUE(s->commit_batch().ok());
    ASSERT_TRUE(flush(*s).ok());
    s.reset();
    s = open_session();  // nothing in memory: only the flushed table knows the holder
    ASSERT_TRUE(s);
    struct Case {
        const char* name;
        std::string value;
        std::optional<NodeId> exclude;
        UniqueCheck::Kind want;
    };
    const Case cases[] = {
        {"another id", "taken", node_n(2), UniqueCheck::Kind::Taken},
        {"a new node", "taken", std::nullopt, UniqueCheck::Kind::Taken},
        {"the holder itself", "taken", node_n(1), UniqueCheck::Kind::Free},
        {"a free value", "free", node_n(2), UniqueCheck::Kind::Free},
    };
    for (const auto& c : cases) {
        auto r = s->reserve_unique_keys("A", {{"code", Value::str(c.value)}}, c.exclude);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
        EXPECT_EQ(r->kind, c.want) << c.name;
        if (c.want == UniqueCheck::Kind::Taken) {
            EXPECT_EQ(r->holder, node_n(1)) << c.name;
        }
    }
    auto merged = s->reserve_unique_keys_batch("A", "code", {"taken", "free"});
    ASSERT_TRUE(merged.ok()) << merged.error().message();
    ASSERT_TRUE((*merged)[0].has_value());
    EXPECT_EQ((*merged)[0]->id, node_n(1));
    EXPECT_FALSE((*merged)[1].has_value());
}

// A unique side-car keeps one node per value over every label it indexes. When that node is
// not a node of the label asked for, the answer must come from the table rows. The flushed
// table is rescoped to label C (declaring no columns, so its rows still decode) to have its
// unique side-car offered to C lookups.
TEST_P(PropertyLookupTest, UniqueSidecarEntryOfAnotherLabelIsNotTheAnswer) {
    {
        auto s = open_session();
        ASSERT_TRUE(s);
        upsert(*s, 1, {"C"}, {{"code", Value::str("shared")}});
        upsert(*s, 9, {"B"}, {{"code", Value::str("shared")}});
        upsert(*s, 5, {"C"}, {{"code", Value::str("own")}});
        ASSERT_TRUE(s->commit_batch().ok());
        ASSERT_TRUE(flush(*s).ok());
    }
    {
        auto w = open_session();
        ASSERT_TRUE(w);
        const LoadedManifest& cur = w->manifest_state();
        Manifest next = cur.manifest;
        next.version += 1;
        bool scoped = false;
        for (auto& d : next.ssts) {
            if (d.kind != SstKind::Nodes || d.unique_property_indices.empty()) continue;
            d.scope = "C";
            d.label_index.reset();
            scoped = true;
        }
        ASSERT_TRUE(scoped);
        ASSERT_TRUE(manifest::commit(ns, w->identity(), cur, next).ok());
    }
    auto s = open_session();
    ASSERT_TRUE(s);
    Snapshot snap = s->snapshot();
    bool offered = false;
    for (size_t pos : snap.node_sst_positions()) {
        offered = offered || indexed_property(snap.manifest().ssts[pos], "C", "code").unique != nullptr;
    }
    ASSERT_TRUE(offered);
    auto one = snap.lookup_node_by_property("C", "code", "shared");
    ASSERT_TRUE(one.ok()) << one.error().message();
    ASSERT_TRUE(one->has_value());
    EXPECT_EQ((*one)->id, node_n(1));
    auto batch = s->snapshot().batch_lookup_nodes_by_property("C", "code", {"shared", "own", "none"});
    ASSERT_TRUE(batch.ok()) << batch.error().message();
    ASSERT_TRUE((*batch)[0].has_value());
    EXPECT_EQ((*batch)[0]->id, node_n(1));
    ASSERT_TRUE((*batch)[1].has_value());
    EXPECT_EQ((*batch)[1]->id, node_n(5));
    EXPECT_FALSE((*batch)[2].has_value());
    // Tombstoned after the flush: the side-car still names node 5, the read does not return it.
    ASSERT_TRUE(s->tombstone_node(node_n(5)).ok());
    ASSERT_TRUE(s->commit_batch().ok());
    auto gone = s->snapshot().lookup_node_by_property("C", "code", "own");
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value());
}

// A flushed table holds every label, so its unique side-car keeps one node per value over all of
// them. A label that declares the property unique is still answered from it after a reopen,
// without the label scan that fills the memo; an entry naming a node of another label, a
// tombstoned node or a node whose value moved is not the answer.
TEST_P(PropertyLookupTest, DeclaredUniqueIsAnsweredFromAFlushedTablesSidecar) {
    {
        auto s = open_session();
        ASSERT_TRUE(s);
        for (uint64_t n = 1; n <= 40; ++n) upsert(*s, n, {"A"}, {{"code", Value::str("c" + std::to_string(n))}});
        upsert(*s, 90, {"B"}, {{"code", Value::str("b-only")}});
        ASSERT_TRUE(s->commit_batch().ok());
        ASSERT_TRUE(flush(*s).ok());
    }
    auto s = open_session();  // nothing in memory: only the flushed table knows the holders
    ASSERT_TRUE(s);
    bool unscoped = false;
    for (const auto& d : s->manifest_state().manifest.ssts) {
        unscoped = unscoped || (d.kind == SstKind::Nodes && d.scope.empty() && !d.unique_property_indices.empty());
    }
    ASSERT_TRUE(unscoped);
    auto memo_of = [&](Snapshot& snap) {
        return snap.generation_state()->property_lookup_memo()->get("A", "code", *snap.memo_generation());
    };
    struct Case {
        const char* value;
        std::optional<uint64_t> want;
    };
    // "b-only" comes last: its entry names a B node, which might hide an A holder in the same
    // table, so that lookup scans.
    const Case cases[] = {{"c1", 1}, {"c40", 40}, {"c17", 17}, {"nobody", std::nullopt}, {"b-only", std::nullopt}};
    {
        Snapshot snap = s->snapshot();
        std::vector<std::string> values;
        for (const auto& c : cases) values.push_back(c.value);
        values.pop_back();
        auto batch = snap.batch_lookup_nodes_by_property("A", "code", values);
        ASSERT_TRUE(batch.ok()) << batch.error().message();
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            if (i == values.size()) {
                EXPECT_EQ(memo_of(snap), nullptr) << "the lookups scanned the label";
                auto last = snap.batch_lookup_nodes_by_property("A", "code", {c.value});
                ASSERT_TRUE(last.ok() && last->size() == 1);
                batch->push_back(last->front());
            }
            auto one = snap.lookup_node_by_property("A", "code", c.value);
            ASSERT_TRUE(one.ok()) << c.value << ": " << one.error().message();
            for (const auto* got : {&*one, &(*batch)[i]}) {
                ASSERT_EQ(got->has_value(), c.want.has_value()) << c.value;
                if (c.want) {
                    EXPECT_EQ((*got)->id, node_n(*c.want)) << c.value;
                }
            }
        }
    }
    // Node 17 is deleted and node 1 moves to another value: the side-car still names them.
    ASSERT_TRUE(s->tombstone_node(node_n(17)).ok());
    upsert(*s, 1, {"A"}, {{"code", Value::str("moved")}});
    ASSERT_TRUE(s->commit_batch().ok());
    Snapshot snap = s->snapshot();
    for (const auto& [value, want] : std::vector<std::pair<std::string, std::optional<uint64_t>>>{
             {"c17", std::nullopt}, {"c1", std::nullopt}, {"moved", 1}, {"c2", 2}}) {
        auto one = snap.lookup_node_by_property("A", "code", value);
        ASSERT_TRUE(one.ok()) << value << ": " << one.error().message();
        auto batch = snap.batch_lookup_nodes_by_property("A", "code", {value});
        ASSERT_TRUE(batch.ok()) << value << ": " << batch.error().message();
        for (const auto* got : {&*one, &(*batch)[0]}) {
            ASSERT_EQ(got->has_value(), want.has_value()) << value;
            if (want) {
                EXPECT_EQ((*got)->id, node_n(*want)) << value;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, PropertyLookupTest, ::testing::ValuesIn(testing::backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::testing
