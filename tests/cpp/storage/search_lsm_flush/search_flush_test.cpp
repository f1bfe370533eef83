// The search-index flush: its settings and budgets, and flushes through the writer session that
// give every text and vector index its delta, coverage and barrier in the flush's commit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "search_flush_fixture.h"
#include "storage/flush/check_counter.h"
#include "storage/sst/search_delta/search_delta_constants.h"
#include "storage/store/memory_store.h"
#include "storage/sst/text/v4/document.h"
#include "storage/sst/vector/v6/v6_payload.h"

namespace korvel::testing {
namespace {

using Op = search_delta::SearchVersionRecord::Operation;
namespace sf = search_lsm_flush;

// Tests the settings parsers, budget split, chunking and object keys as plain functions, then runs
// whole flushes through a session on each store backend. The parsers read from a lookup built over
// a map, while tests that flush set real variables with ScopedEnv. A flush test creates indexes,
// upserts, commits and flushes, then compares the manifest and the version records read from the
// segments. Tests of failing flushes also check that the writes stay in the memtable, because a
// later flush has to pick them up from there.
env::Lookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> env::Value {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// Turns a value or an error message into one string, so that a table of cases can hold both kinds
// of outcome in a single column.
template <class T>
std::string outcome(const StorageResult<T>& r) {
    if (!r) return r.error().message();
    return std::to_string(*r);
}

TEST(SearchFlushSettings, MaxSegmentsAndBuildMemory) {
    const std::string seg = "precondition failed: KORVEL_SEARCH_LSM_MAX_SEGMENTS ";
    const std::string mem = "precondition failed: KORVEL_INDEX_BUILD_MEMORY_BYTES ";
    struct Case {
        const char* var;
        std::optional<std::string> value;
        std::string expected;
    };
    // The two settings parse differently. The segment limit ignores surrounding whitespace, even a
    // no-break space, and lowers 100 to 32, but refuses anything under 2. The memory setting
    // refuses a leading space. Both accept a plus sign.
    const Case cases[] = {
        {sf::kMaxSegmentsVar, std::nullopt, "8"},
        {sf::kMaxSegmentsVar, "+5", "5"},
        {sf::kMaxSegmentsVar, " 5 ", "5"},
        {sf::kMaxSegmentsVar, "\u00a05\t", "5"},
        {sf::kMaxSegmentsVar, "100", "32"},
        {sf::kMaxSegmentsVar, "2", "2"},
        {sf::kMaxSegmentsVar, "1", seg + "must be at least 2"},
        {sf::kMaxSegmentsVar, "0", seg + "must be at least 2"},
        {sf::kMaxSegmentsVar, "  ", seg + "must be an exact integer: cannot parse integer from empty string"},
        {sf::kMaxSegmentsVar, "-3", seg + "must be an exact integer: invalid digit found in string"},
        {sf::kMaxSegmentsVar, "99999999999999999999", seg + "must be an exact integer: number too large to fit in target type"},
        {sf::kMaxSegmentsVar, "\xff", seg + "is not valid UTF-8"},
        {sf::kBuildMemoryVar, std::nullopt, "67108864"},
        {sf::kBuildMemoryVar, "+1048576", "1048576"},
        {sf::kBuildMemoryVar, " 1048576", mem + "must be an exact byte count: invalid digit found in string"},
        {sf::kBuildMemoryVar, "", mem + "must be an exact byte count: cannot parse integer from empty string"},
        {sf::kBuildMemoryVar, "0", mem + "must be positive"},
        {sf::kBuildMemoryVar, "\xfe", mem + "is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> vars;
        // An unset variable stays out of the map and yields the default, which is not the same as
        // an empty value: that one is an error.
        if (c.value) vars[c.var] = *c.value;
        const auto env = env_of(vars);
        const std::string got = std::string(c.var) == sf::kMaxSegmentsVar ? outcome(sf::max_segments_from_env(env))
                                                                           : outcome(sf::build_memory_from_env(env));
        EXPECT_EQ(got, c.expected) << c.var << "=" << c.value.value_or("<unset>");
    }
}

TEST(SearchFlushSettings, BudgetSplit) {
    const std::string refused = "precondition failed: KORVEL_INDEX_BUILD_MEMORY_BYTES=";
    struct Case {
        uint64_t budget, indexes;
        std::string expected;  // "share/chunk" or the error
    };
    // The expected shares are half the budget divided by the number of indexes, and the chunk is a
    // quarter of the whole budget. For 2097152 bytes and 2 indexes that gives 524288 and 524288.
    // One byte less leaves a share of 524287, just under the minimum, so the split is refused.
    const Case cases[] = {
        {1048575, 1, refused + "1048575 cannot fund 1 concurrent search builders; each requires at least 524288 bytes"},
        {1048576, 1, "524288/262144"},
        {2097151, 2, refused + "2097151 cannot fund 2 concurrent search builders; each requires at least 524288 bytes"},
        {2097152, 2, "524288/524288"},
        {67108864, 2, "16777216/16777216"},
    };
    for (const Case& c : cases) {
        auto r = sf::split_budget(c.budget, c.indexes);
        const std::string got =
            r ? std::to_string(r->builder_share) + "/" + std::to_string(r->chunk_budget) : r.error().message();
        EXPECT_EQ(got, c.expected) << c.budget << " for " << c.indexes;
    }
}

TEST(SearchFlushSettings, ChunksHoldAtMost512MutationsWithinTheBudget) {
    constexpr uint64_t kBudget = 262144;  // a quarter of 1 MiB
    // Tombstones without a record weigh little, so the count limit decides: the first chunk ends
    // before index 512 and the second holds the one left over.
    std::vector<FlushedNodeMutation> tombstones(513);
    auto first = sf::chunk_end(tombstones, 0, kBudget);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, 512u);
    EXPECT_EQ(*sf::chunk_end(tombstones, 512, kBudget), 513u);

    // A record of 262080 bytes weighs exactly the budget and stands alone; one byte more fails.
    std::vector<FlushedNodeMutation> big(3);
    // The error text below counts 262145 bytes for a record of 262081, so a mutation costs 64
    // bytes beyond its record. Here 262080 + 64 is exactly 262144.
    big[1].record = std::make_shared<const std::string>(262080, 'x');
    // The chunk starting at 0 stops before the big record, and the one starting at 1 stops right
    // after it, since neither neighbour fits beside it.
    EXPECT_EQ(*sf::chunk_end(big, 0, kBudget), 1u);
    EXPECT_EQ(*sf::chunk_end(big, 1, kBudget), 2u);
    big[1].record = std::make_shared<const std::string>(262081, 'x');
    EXPECT_EQ(outcome(sf::chunk_end(big, 1, kBudget)),
              "precondition failed: one node mutation requires 262145 bytes, above the 262144-byte search "
              "before-image chunk budget");
}

// The input checks come first; without an index nothing else is read, not even a bad setting.
TEST(SearchFlushSettings, InputChecksAndNoIndexes) {
    ScopedEnv bad(sf::kMaxSegmentsVar, "0");
    const NamespaceStore ns{make_memory_store(), NamespacePaths("", "acme")};
    const LoadedManifest empty = manifest::build_sst_level_index(ManifestPointer{}, std::nullopt, std::nullopt, Manifest{});
    SstDescriptor nodes;
    nodes.kind = SstKind::Nodes;
    nodes.row_count = 1;
    std::vector<FlushedNodeMutation> one(1);
    // The sum of states and uploads must be zero when no index exists, so "ok: 0" means that the
    // flush produced no search work at all.
    auto run = [&](const std::vector<FlushedNodeMutation>& m, const SstDescriptor& d) {
        auto r = sf::flush_search_indexes(m, d, empty, empty.manifest.schema, ns);
        return r ? std::string("ok: ") + std::to_string(r->states.size() + r->uploads.size()) : r.error().message();
    };
    EXPECT_EQ(run({}, nodes), "invariant violation: search flush requires one non-empty Nodes SST");
    // Each bad descriptor is a copy of the good one with a single field changed, so its message
    // can only come from the check on that field.
    SstDescriptor edges = nodes;
    edges.kind = SstKind::EdgesFwd;
    EXPECT_EQ(run(one, edges), "invariant violation: search flush requires one non-empty Nodes SST");
    SstDescriptor miscounted = nodes;
    miscounted.row_count = 2;
    EXPECT_EQ(run(one, miscounted), "invariant violation: search flush Nodes descriptor/row count diverged");
    EXPECT_EQ(run(one, nodes), "ok: 0");
}

// The index kind selects both the middle part of the key and its extension. The upload failure
// test further down matches on ".ft4" to hit text segments only.
TEST(SearchFlushSettings, DeltaObjectKey) {
    const uuid::Bytes id = *uuid::parse("0190c5b2-3a4f-7d6e-8f01-23456789abcd");
    EXPECT_EQ(sf::delta_object_key(id, SearchIndexKind::Text, "docs"),
              "sst/level0/0190c5b2-3a4f-7d6e-8f01-23456789abcd-text-index-docs.ft4");
    EXPECT_EQ(sf::delta_object_key(id, SearchIndexKind::Vector, "emb"),
              "sst/level0/0190c5b2-3a4f-7d6e-8f01-23456789abcd-vector-graph-emb.vg6");
}

PropertyMap doc(std::string title, std::string body, std::optional<std::vector<float>> vec = std::nullopt,
                std::string tag = "t") {
    PropertyMap p{{"title", Value::str(std::move(title))}, {"body", Value::str(std::move(body))},
                  {"tag", Value::str(std::move(tag))}};
    // Without a vector the property is left out entirely, so the node has no vec value at all.
    if (vec) p.emplace("vec", Value::vec(*vec));
    return p;
}

TEST_P(SearchFlushTest, FlushGivesEveryIndexItsDeltaCoverageAndBarrier) {
    auto s = open_session();
    create_indexes(*s, true, true);
    upsert(*s, 1, {"Doc"}, doc("alpha", "one two", std::vector<float>{1, 0, 0}));
    upsert(*s, 2, {"Doc"}, doc("beta", "three", std::vector<float>{0, 1, 0}));
    upsert(*s, 3, {"Doc"}, doc("gamma", "four five six"));  // no vector
    upsert(*s, 4, {"Other"}, doc("delta", "seven", std::vector<float>{0, 0, 1}));
    commit(*s);
    flush_ok(*s);

    // This is a copy, so the pointers taken into it below stay good while the session flushes
    // again.
    const Manifest m = s->manifest_state().manifest;
    EXPECT_EQ(validation(m), "");
    const SstDescriptor* nodes = nullptr;
    for (const auto& d : m.ssts)
        if (d.kind == SstKind::Nodes) nodes = &d;
    ASSERT_NE(nodes, nullptr);
    for (SearchIndexKind kind : {SearchIndexKind::Vector, SearchIndexKind::Text}) {
        const SearchLsmState* st = state_of(m, kind);
        ASSERT_NE(st, nullptr);
        // Created before any Nodes table: nothing to build, the generation is active at once.
        EXPECT_EQ(st->status, SearchLsmStatus::Active);
        EXPECT_EQ(st->next_event_seq, 1u);
        ASSERT_EQ(st->coverage.size(), 1u);
        EXPECT_EQ(st->coverage[0].node_sst_id, nodes->id);
        // Ranges are half open: the first flush spent event 0, written as {0, 1}, and the next
        // event is 1.
        EXPECT_EQ(st->coverage[0].event_ranges, (std::vector<SearchEventRange>{{0, 1}}));
        EXPECT_EQ(st->coverage[0].disposition.kind, CoverageDisposition::Kind::Segment);
        ASSERT_EQ(st->segments.size(), 1u);
        const SstDescriptor* seg = descriptor(m, st->segments[0].sst_id);
        ASSERT_NE(seg, nullptr);
        EXPECT_EQ(seg->path, sf::delta_object_key(seg->id, kind, st->index_name));
        ASSERT_TRUE(st->compat_barrier_sst_id);
        ASSERT_NE(descriptor(m, *st->compat_barrier_sst_id), nullptr);
        // The barrier must exist as a stored object and not merely as an entry in the manifest.
        EXPECT_TRUE(plain.store->head(sf::join_relative(plain.paths, descriptor(m, *st->compat_barrier_sst_id)->path)).ok());
    }
    const auto text = newest(m, SearchIndexKind::Text);
    const auto vec = newest(m, SearchIndexKind::Vector);
    // Nodes 1, 2 and 3 carry text and only 1 and 2 a vector. Node 4 has another label and was not
    // indexed before, so it gets no record, not even a suppressing one.
    EXPECT_EQ(text.size(), 3u);
    EXPECT_EQ(vec.size(), 2u);
    EXPECT_FALSE(text.contains(node_n(4)));
    EXPECT_FALSE(vec.contains(node_n(3)));
    const auto& t = std::get<TextIndexStats>(descriptor(m, state_of(m, SearchIndexKind::Text)->segments[0].sst_id)
                                                 ->kind_specific.value);
    EXPECT_EQ(t.doc_count, 3u);
    EXPECT_EQ(t.total_len, 9u);  // alpha one two / beta three / gamma four five six

    // A flush that touches no indexed node still spends an event and replaces the barrier.
    const uuid::Bytes old_barrier = *state_of(m, SearchIndexKind::Text)->compat_barrier_sst_id;
    upsert(*s, 5, {"Other"}, doc("x", "y"));
    commit(*s);
    flush_ok(*s);
    const Manifest m2 = s->manifest_state().manifest;
    EXPECT_EQ(validation(m2), "");
    for (SearchIndexKind kind : {SearchIndexKind::Vector, SearchIndexKind::Text}) {
        const SearchLsmState* st = state_of(m2, kind);
        ASSERT_NE(st, nullptr);
        // No second segment is added. The new Nodes table is covered by a ProvenEmpty entry
        // instead, and event 1 is recorded as {1, 2}.
        EXPECT_EQ(st->segments.size(), 1u);
        EXPECT_EQ(st->next_event_seq, 2u);
        EXPECT_EQ(st->proven_empty_event_ranges, (std::vector<SearchEventRange>{{1, 2}}));
        ASSERT_EQ(st->coverage.size(), 2u);
        EXPECT_EQ(st->coverage[1].disposition.kind, CoverageDisposition::Kind::ProvenEmpty);
        EXPECT_EQ(st->coverage[1].disposition.classifier_version, 1u);
        EXPECT_NE(st->coverage[1].disposition.before_after_digest, 0u);
    }
    EXPECT_EQ(descriptor(m2, old_barrier), nullptr);
    EXPECT_NE(*state_of(m2, SearchIndexKind::Text)->compat_barrier_sst_id, old_barrier);

    // A reopen reads the same state back.
    s.reset();
    auto again = open_session();
    EXPECT_EQ(again->manifest_state().manifest.search_lsm, m2.search_lsm);
}

// Each node is one case: its image in the first flush, then in the second, and what the second
// flush's vector delta must say about it.
TEST_P(SearchFlushTest, VectorActions) {
    // (A non-finite component never reaches a flush: the write refuses it.)
    using Vec = std::optional<std::vector<float>>;
    // `record` is what the second delta must hold for the node, and `live` is how the case moves
    // the count of live vectors.
    struct Case {
        const char* what;
        std::vector<std::string> before_labels;
        Vec before;
        std::vector<std::string> after_labels;  // empty with `tombstone`
        Vec after;
        std::string after_tag = "t";
        bool tombstone = false;
        std::optional<Op> record;  // none: no record
        int live = 0;
    };
    // A Suppress record is expected only where the first image was indexed, so a node that was not
    // served before needs none. An unchanged vector writes nothing, but a new filter value alone
    // calls for a Live record although the live count stays the same.
    const std::vector<Case> cases = {
        {"gains the label", {"Other"}, std::vector<float>{1, 2, 3}, {"Doc"}, std::vector<float>{1, 2, 3}, "t", false, Op::Live, 1},
        {"loses the label", {"Doc"}, std::vector<float>{1, 2, 3}, {"Other"}, std::vector<float>{1, 2, 3}, "t", false, Op::Suppress, -1},
        {"is deleted", {"Doc"}, std::vector<float>{1, 2, 3}, {}, std::nullopt, "t", true, Op::Suppress, -1},
        {"same vector and filters", {"Doc"}, std::vector<float>{1, 2, 3}, {"Doc"}, std::vector<float>{1, 2, 3}, "t", false, std::nullopt, 0},
        {"same vector, other filter value", {"Doc"}, std::vector<float>{1, 2, 3}, {"Doc"}, std::vector<float>{1, 2, 3}, "u", false, Op::Live, 0},
        {"another vector", {"Doc"}, std::vector<float>{1, 2, 3}, {"Doc"}, std::vector<float>{3, 2, 1}, "t", false, Op::Live, 0},
        {"wrong dimension", {"Doc"}, std::vector<float>{1, 2, 3}, {"Doc"}, std::vector<float>{1, 2}, "t", false, Op::Suppress, -1},
        {"vector removed", {"Doc"}, std::vector<float>{1, 2, 3}, {"Doc"}, std::nullopt, "t", false, Op::Suppress, -1},
        {"all zero under cosine", {"Doc"}, std::vector<float>{1, 2, 3}, {"Doc"}, std::vector<float>{0, 0, 0}, "t", false, Op::Suppress, -1},
        {"never had a vector", {"Doc"}, std::nullopt, {"Doc"}, std::vector<float>{0, 0, 0}, "t", false, std::nullopt, 0},
        {"new node with a vector", {}, std::nullopt, {"Doc"}, std::vector<float>{0, 1, 0}, "t", false, Op::Live, 1},
    };
    auto s = open_session();
    create_indexes(*s, false, true);
    for (size_t i = 0; i < cases.size(); ++i) {
        // A case without earlier labels is a node that does not exist yet, so it is skipped in the
        // first flush. Node ids are the case index plus one in both passes.
        if (cases[i].before_labels.empty()) continue;
        upsert(*s, i + 1, cases[i].before_labels, doc("x", "y", cases[i].before));
    }
    commit(*s);
    flush_ok(*s);
    for (size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].tombstone) {
            ASSERT_TRUE(s->tombstone_node(node_n(i + 1)).ok());
        } else {
            upsert(*s, i + 1, cases[i].after_labels, doc("x", "y", cases[i].after, cases[i].after_tag));
        }
    }
    commit(*s);
    flush_ok(*s);

    const Manifest m = s->manifest_state().manifest;
    EXPECT_EQ(validation(m), "");
    const SearchLsmState* st = state_of(m, SearchIndexKind::Vector);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->segments.size(), 2u);
    std::map<NodeId, Op> second;
    // Only the second segment is read, since merging it with the first would hide which nodes the
    // second flush left without a record.
    for (const auto& r : versions(m, *st, st->segments[1])) second[r.node_id] = r.operation;
    int live = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto it = second.find(node_n(i + 1));
        const std::optional<Op> got = it == second.end() ? std::nullopt : std::optional<Op>(it->second);
        EXPECT_EQ(got, cases[i].record) << cases[i].what;
        live += cases[i].live;
    }
    // The count is relative to the earlier segments and can be negative. The first flush leaves 8
    // live vectors; the second gains 2 and loses 5, which makes -3 and leaves 5.
    EXPECT_EQ(st->segments[1].stats.live_count, SearchStatValue::of_delta(live));
}

TEST_P(SearchFlushTest, UnchangedTextAddsNoTokens) {
    auto s = open_session();
    create_indexes(*s, true, false);
    upsert(*s, 1, {"Doc"}, doc("a", "b c"));
    commit(*s);
    flush_ok(*s);
    // This write reaches the second flush but must not count its three tokens again, so the new
    // segment's total is 2, from "x" and "y" alone, and not 5.
    upsert(*s, 1, {"Doc"}, doc("a", "b c"));  // the same document again
    upsert(*s, 2, {"Doc"}, doc("x", "y"));
    commit(*s);
    flush_ok(*s);
    const Manifest m = s->manifest_state().manifest;
    const SearchLsmState* st = state_of(m, SearchIndexKind::Text);
    ASSERT_EQ(st->segments.size(), 2u);
    EXPECT_EQ(std::get<TextIndexStats>(descriptor(m, st->segments[1].sst_id)->kind_specific.value).total_len, 2u);
}

TEST_P(SearchFlushTest, SegmentCapRefusesOnlyNonEmptyDeltas) {
    // The limit is set to the lowest accepted value, so two rounds are enough to reach it.
    ScopedEnv cap(sf::kMaxSegmentsVar, "2");
    auto s = open_session();
    create_indexes(*s, true, true);
    for (uint64_t round = 1; round <= 2; ++round) {
        upsert(*s, round, {"Doc"}, doc("w" + std::to_string(round), "b", std::vector<float>{1, 0, 0}));
        commit(*s);
        flush_ok(*s);
    }
    // Both indexes hold 2 segments: an empty delta still flushes.
    upsert(*s, 10, {"Other"}, doc("x", "y"));
    commit(*s);
    flush_ok(*s);

    upsert(*s, 11, {"Doc"}, doc("new", "text"));  // text only: the vector delta stays empty
    commit(*s);
    // Taken before the refused flush, so the comparison below shows that nothing was committed.
    const uint64_t version = s->manifest_state().pointer.version;
    auto r = flush(*s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "precondition failed: search index 'docs' has 2 active segments and KORVEL_SEARCH_LSM_MAX_SEGMENTS=2; "
              "compact it before flushing another delta");
    EXPECT_EQ(s->manifest_state().pointer.version, version);
    // The earlier flushes emptied the memtable, so the one entry is node 11, kept for a later
    // attempt.
    EXPECT_EQ(memtable_of(*s)->size(), 1u);
}

TEST_P(SearchFlushTest, FailedSegmentUploadCommitsNothingAndARetrySucceeds) {
    auto s = open_session();
    create_indexes(*s, true, true);
    upsert(*s, 1, {"Doc"}, doc("alpha", "beta", std::vector<float>{1, 0, 0}));
    upsert(*s, 2, {"Doc"}, doc("gamma", "delta"));
    commit(*s);
    const Manifest before = s->manifest_state().manifest;
    // Only the text segment's upload is made to fail, so one index's failure must hold back the
    // vector index and the Nodes table as well.
    faulty->fail(StoreOp::Put, ".ft4");
    auto r = flush(*s);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("injected"), std::string::npos) << r.error().message();
    EXPECT_EQ(s->manifest_state().manifest, before);
    // The session's own manifest was checked above; this loads the stored one, which could differ
    // if a commit had gone through without the session noticing.
    auto stored = manifest::load_current(plain);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->manifest, before);
    EXPECT_EQ(memtable_of(*s)->size(), 2u);
    // The writes must stay readable between the failed flush and the retry, not just be counted in
    // the memtable.
    auto found = s->snapshot().lookup_node_by_id(node_n(2));
    ASSERT_TRUE(found.ok() && found->has_value());

    // The rule stays in force until it is cleared, so without this the retry would fail on the
    // same upload.
    faulty->rule = nullptr;
    flush_ok(*s);
    const Manifest m = s->manifest_state().manifest;
    EXPECT_EQ(validation(m), "");
    EXPECT_EQ(newest(m, SearchIndexKind::Text).size(), 2u);
    // Node 2 was written without a vector, so the vector index holds node 1 alone.
    EXPECT_EQ(newest(m, SearchIndexKind::Vector).size(), 1u);
    EXPECT_EQ(memtable_of(*s)->size(), 0u);
}

// A text change too large for the builder's share fails the flush and keeps the write; a larger
// budget lets the same flush through.
TEST_P(SearchFlushTest, OversizedTextChangeNeedsALargerBudget) {
    auto s = open_session();
    create_indexes(*s, true, true);
    std::string body;
    for (int i = 0; i < 10000; ++i) body += "word" + std::to_string(i % 97) + " ";
    upsert(*s, 1, {"Doc"}, doc("big", body));
    commit(*s);
    {
        // This is the smallest budget that funds two builders, at 524288 bytes each. The split
        // therefore succeeds, and the failure comes from the size of this one record.
        ScopedEnv small(sf::kBuildMemoryVar, "2097152");
        auto r = flush(*s);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().message().find("per-record workspace"), std::string::npos) << r.error().message();
        EXPECT_EQ(memtable_of(*s)->size(), 1u);
        auto found = s->snapshot().lookup_node_by_id(node_n(1));
        ASSERT_TRUE(found.ok() && found->has_value());
    }
    // The smaller setting ended with its block. This budget gives each of the two builders
    // 16777216 bytes, 32 times as much as before.
    ScopedEnv large(sf::kBuildMemoryVar, "67108864");
    flush_ok(*s);
    EXPECT_EQ(newest(s->manifest_state().manifest, SearchIndexKind::Text).size(), 1u);
}

// An index flushed before this flush path existed (its namespace has Nodes tables the index
// never saw) starts a building generation; a change to the label's filterable properties
// replaces every index's generation and retires its barrier.
TEST_P(SearchFlushTest, UncoveredTablesAndSchemaChangesStartBuildingGenerations) {
    auto s = open_session();
    create_indexes(*s, true, true);
    upsert(*s, 1, {"Doc"}, doc("old", "write", std::vector<float>{1, 0, 0}));
    commit(*s);
    ASSERT_TRUE(flush_session(*s, ns).ok());  // no search work
    // The indexes are declared and a Nodes table exists, but no state covers it. This is the
    // history that makes the next flush start a Building generation.
    ASSERT_TRUE(s->manifest_state().manifest.search_lsm.empty());

    upsert(*s, 2, {"Doc"}, doc("new", "write", std::vector<float>{0, 1, 0}));
    commit(*s);
    flush_ok(*s);
    Manifest m = s->manifest_state().manifest;
    EXPECT_EQ(validation(m), "");
    for (SearchIndexKind kind : {SearchIndexKind::Vector, SearchIndexKind::Text}) {
        ASSERT_NE(state_of(m, kind), nullptr);
        EXPECT_EQ(state_of(m, kind)->status, SearchLsmStatus::Building);
    }
    // Both ids are copied out because `m` is assigned anew after the second flush, which would
    // leave pointers into it of no use.
    const uuid::Bytes vector_generation = state_of(m, SearchIndexKind::Vector)->generation_id;
    const uuid::Bytes text_barrier = *state_of(m, SearchIndexKind::Text)->compat_barrier_sst_id;

    // A new filterable property on Doc changes the text signature (and so the validation).
    Manifest next = m;
    next.version += 1;
    next.writer_id = s->identity().writer_id;
    // The property is declared like tag, as an indexed string. No node carries it, so the schema
    // alone brings about the new generations.
    next.schema.labels.at("Doc").properties.push_back(search_lsm_test::prop("kind", DataTypeKind::Utf8, true, false));
    ASSERT_TRUE(s->commit_schema_change(next, WriterSession::SchemaChange::Create).ok());
    upsert(*s, 3, {"Doc"}, doc("third", "write", std::vector<float>{0, 0, 1}));
    commit(*s);
    flush_ok(*s);
    m = s->manifest_state().manifest;
    EXPECT_EQ(validation(m), "");
    EXPECT_NE(state_of(m, SearchIndexKind::Vector)->generation_id, vector_generation);
    // The old barrier belonged to the replaced generation and must leave the manifest with it.
    EXPECT_EQ(descriptor(m, text_barrier), nullptr);
    EXPECT_EQ(state_of(m, SearchIndexKind::Text)->status, SearchLsmStatus::Building);
    // The replacement does not continue the old event count: it starts at 0, and this flush has
    // spent that first event.
    EXPECT_EQ(state_of(m, SearchIndexKind::Text)->next_event_seq, 1u);
}

// An index one event short of the u64 range flushes once more, then refuses.
TEST_P(SearchFlushTest, EventSequenceExhaustion) {
    auto s = open_session();
    create_indexes(*s, true, false);
    // The node is outside the index, so the flush yields no segment and event 0 is proven empty.
    // That lets the range below be stretched without a segment having to account for the events.
    upsert(*s, 1, {"Other"}, doc("a", "b"));
    commit(*s);
    flush_ok(*s);

    // The one Nodes table so far proves all but the last event empty.
    constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max() - 1;
    Manifest next = s->manifest_state().manifest;
    next.version += 1;
    next.writer_id = s->identity().writer_id;
    SearchLsmState& st = next.search_lsm.at(0);
    // The next event, the proven empty ranges and the table's coverage describe the same events,
    // so they are changed together: with half-open ranges {0, kLast} ends just before kLast.
    st.next_event_seq = kLast;
    st.proven_empty_event_ranges = {{0, kLast}};
    st.coverage.at(0).event_ranges = {{0, kLast}};
    for (auto& d : next.ssts) {
        // The barrier's descriptor is derived from the state, so it is built again after the edits
        // while the stored object keeps its id, path and size.
        if (d.id == *st.compat_barrier_sst_id) d = search_lsm::barrier_descriptor(st, d.id, 0, d.path, d.size_bytes);
    }
    // Checked before the commit, so that a mistake in the hand-made state shows up here and not as
    // a puzzling flush error.
    ASSERT_EQ(validation(next), "");
    ASSERT_TRUE(s->commit_schema_change(next, WriterSession::SchemaChange::Create).ok());

    upsert(*s, 2, {"Doc"}, doc("c", "d"));
    commit(*s);
    flush_ok(*s);
    // The flush spent event 2^64 - 2 and the counter now stands at the maximum. Spending that one
    // too would need a next value of 2^64, which does not fit, so the following flush is refused.
    EXPECT_EQ(s->manifest_state().manifest.search_lsm.at(0).next_event_seq, std::numeric_limits<uint64_t>::max());
    upsert(*s, 3, {"Doc"}, doc("e", "f"));
    commit(*s);
    auto r = flush(*s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "precondition failed: search event sequence exhausted u64");
    EXPECT_EQ(memtable_of(*s)->size(), 1u);
}

// A flush with search indexes cut at its checks (the batches of documents, the before-image
// reads, between the indexes' segments, before the commit) commits nothing and keeps the
// memtable; the flush that then runs whole gives each index the version of every document,
// read back after a reopen. The before-image reads check about twice a document, so the cuts
// are the first checks, a stride through the middle and each of the last, counted on a whole
// flush of the same writes in a namespace of its own.
TEST_P(SearchFlushTest, ACancelAtItsChecksCommitsNothingAndARetryIndexesEveryDocument) {
    constexpr uint64_t kDocs = 600;  // two batches of documents
    auto fill = [&](WriterSession& s) {
        create_indexes(s, true, true);
        for (uint64_t n = 1; n <= kDocs; ++n) {
            // The first component runs from 1 to 13, so no vector is all zeros and the cosine
            // index serves each of the 600 nodes.
            const float x = static_cast<float>(n % 13) + 1;
            upsert(s, n, {"Doc"}, doc("title " + std::to_string(n), "w" + std::to_string(n % 7) + " body",
                                      std::vector<float>{x, 1, 0}));
        }
        commit(s);
    };
    // Flushes once with a cancel set for check number `at` and returns the checks counted together
    // with the result. With 0 the flush runs whole, which gives the total. Token, scope and
    // counter end with the call, so they do not affect a later flush.
    auto cut_at = [&](WriterSession& s, uint64_t at) {
        CancelToken token;
        const query_deadline::CancelScope scope(token);
        CheckCounter counter(token, at);
        auto r = flush(s);
        return std::make_pair(counter.checks(), std::move(r));
    };
    uint64_t total = 0;
    {
        auto s = open_session();
        fill(*s);
        auto [checks, r] = cut_at(*s, 0);
        ASSERT_TRUE(r.ok()) << r.error().message();
        total = checks;
    }
    // With fewer checks the early and late cuts would nearly cover the whole range and the stride
    // would test little.
    ASSERT_GT(total, 20u);
    std::vector<uint64_t> cuts;
    // With a total of 1200 the stride is 1200 / 24 + 1 = 51. That gives checks 1 to 8, the 23
    // multiples from 51 to 1173, and 1192 to 1200, which makes 40 cuts.
    for (uint64_t at = 1; at <= total; ++at)
        if (at <= 8 || at + 8 >= total || at % (total / 24 + 1) == 0) cuts.push_back(at);

    // The counting run committed its documents, so the cuts need an empty namespace filled with
    // the same writes.
    SetUp();  // a fresh namespace
    auto s = open_session();
    fill(*s);
    const Manifest before = s->manifest_state().manifest;
    const size_t entries = memtable_of(*s)->size();
    uint64_t cancelled = 0;
    bool done = false;
    for (uint64_t at : cuts) {
        SCOPED_TRACE("cancelled at check " + std::to_string(at) + " of " + std::to_string(total));
        auto [checks, r] = cut_at(*s, at);
        // A cut beyond the last check lets the flush commit. The loop has to stop there, because
        // the memtable is then empty and further cuts would not test the same work.
        if (r.ok()) {
            done = true;  // the flush made fewer checks this time
            break;
        }
        ASSERT_TRUE(r.error().is<storage_error::Cancelled>()) << r.error().message();
        ++cancelled;
        // Checked after every cut, so each following attempt starts from the same manifest and the
        // same entries.
        ASSERT_EQ(s->manifest_state().manifest, before);
        ASSERT_EQ(memtable_of(*s)->size(), entries);
    }
    // Every cut but perhaps the very last ones of a flush that checked a little less.
    EXPECT_GE(cancelled + 2, cuts.size());
    // Skipped when a cut already let the flush through, since the version check below expects
    // exactly one commit.
    if (!done) {
        auto r = flush(*s);
        ASSERT_TRUE(r.ok()) << r.error().message();
    }

    const Manifest m = s->manifest_state().manifest;
    // One step up from the manifest before the cuts shows that the cancelled attempts used no
    // version of their own.
    EXPECT_EQ(m.version, before.version + 1);
    EXPECT_EQ(validation(m), "");
    for (SearchIndexKind kind : {SearchIndexKind::Vector, SearchIndexKind::Text}) {
        const auto got = newest(m, kind);
        // Each document must appear once per index and be live, even though it went through many
        // abandoned flushes first.
        ASSERT_EQ(got.size(), kDocs);
        for (const auto& [id, r] : got) EXPECT_EQ(r.operation, Op::Live);
    }
    s.reset();
    auto again = open_session();
    EXPECT_EQ(again->manifest_state().manifest.search_lsm, m.search_lsm);
}

INSTANTIATE_TEST_SUITE_P(Stores, SearchFlushTest, ::testing::ValuesIn(backends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel::testing
