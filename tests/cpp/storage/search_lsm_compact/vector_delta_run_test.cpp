// Vector DeltaRuns over real delta objects and Nodes tables: the merged object holds exactly
// the newest version of every node, every damaged or disagreeing source stops the run, and the
// merge and its builder end in the documented order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include "../ingest/session_fixture.h"
#include "run_fixture.h"
#include "core/query_deadline.h"
#include "storage/cache/range_source.h"
#include "storage/compact/compaction_settings.h"
#include "storage/compact/object_names.h"
#include "storage/search_lsm/barrier_encoder.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/validate_manifest.h"
#include "storage/search_lsm_compact/delta_run_sources.h"
#include "storage/search_lsm_compact/plan_physical.h"
#include "storage/search_lsm_compact/run_plans.h"
#include "storage/search_lsm_compact/vector_delta_run.h"
#include "storage/spool/index_build_settings.h"
#include "storage/spool/spool_dir.h"
#include "storage/sst/search_delta/search_delta_constants.h"
#include "storage/sst/search_delta/version_writer.h"
#include "storage/sst/vector/v6/v6_builder.h"
#include "storage/sst/vector/v6/v6_decode.h"

namespace korvel {
namespace {

using search_delta::kCanonicalSuppressionFingerprint;
using search_delta::SearchVersionRecord;
using search_lsm_compact::PreparedSearchRun;
using testing::node_n;
using delta_run_test::env_of;
using delta_run_test::read_fd;
namespace v6x = vector::v6_external;

// ---- Version reconciliation over hand-written tables.

search_delta::SearchVersionTable table_of(const std::vector<SearchVersionRecord>& records) {
    // The table is written behind an eight-byte prefix, so the reader below gets the whole file
    // together with the ref from finish(), not a buffer that starts at the table. The expectations
    // here are EXPECT and not ASSERT because a function that returns a value cannot use ASSERT; a
    // failure is recorded and the helper runs on.
    auto file = spool::create_spool_file(spool::spool_dir());
    EXPECT_TRUE(file.ok());
    EXPECT_EQ(fs::write_all(file->get(), "KORVVG06"), 0);
    auto w = search_delta::SearchVersionWriter::create(std::move(*file));
    EXPECT_TRUE(w.ok());
    // Records go in exactly as listed. The tests list each source in ascending node order, with a
    // node at most once per source.
    for (const auto& r : records) EXPECT_TRUE(w->push(r).ok());
    auto done = std::move(*w).finish();
    EXPECT_TRUE(done.ok()) << done.error().message();
    auto source = std::make_shared<BytesSource>(SharedBytes(read_fd(done->file.get())));
    auto table = search_delta::SearchVersionTable::open(source, done->ref);
    EXPECT_TRUE(table.ok()) << table.error().message();
    return *table;
}

// The ordinal defaults to 0 for callers that fill it in later, as expected_versions() does for the
// fixture's model.
SearchVersionRecord live(uint64_t n, uint64_t lsn, uint64_t fp, uint64_t ordinal = 0) {
    return SearchVersionRecord::live(node_n(n), lsn, fp, ordinal);
}
// A suppression has no payload, so it takes no ordinal or fingerprint; all of them carry the one
// canonical suppression fingerprint.
SearchVersionRecord gone(uint64_t n, uint64_t lsn) {
    return SearchVersionRecord::suppress(node_n(n), lsn, kCanonicalSuppressionFingerprint);
}

// Every batch of a whole run, or the error's text.
std::string reconcile_all(std::vector<std::vector<SearchVersionRecord>> sources, uint64_t limit,
                          std::vector<std::vector<SearchVersionRecord>>* batches = nullptr,
                          uint64_t* touched = nullptr, uint64_t* records = nullptr) {
    // The out-parameters matter only on "ok": the two counts are left untouched by an error, while
    // batches may already hold what was returned before it.
    std::vector<search_delta::SearchVersionTable> tables;
    for (const auto& s : sources) tables.push_back(table_of(s));
    auto merge = search_lsm_compact::open_delta_sources(std::move(tables));
    if (!merge) return merge.error().message();
    while (true) {
        auto batch = search_lsm_compact::reconcile_delta_versions(*merge, limit);
        if (!batch) return batch.error().message();
        // An empty batch is the end signal. A batch limit of zero could not be told apart from
        // that end, which is why the merge has to refuse it.
        if (batch->empty()) break;
        if (batches) batches->push_back(*batch);
    }
    // Both counts are read after the last batch, so they cover the whole run: touched is the
    // number of distinct nodes, records the number of source rows.
    if (touched) *touched = merge->touched_count();
    if (records) *records = merge->source_record_count();
    return "ok";
}

// With a limit of 1 each winner comes back from its own call, so the merge must keep its place in
// all three sources between calls. The sources hold 3 + 3 + 2 = 8 records over 4 distinct nodes.
TEST(DeltaRunReconcile, NewestVersionOfEveryNodeWinsInNodeOrder) {
    std::vector<std::vector<SearchVersionRecord>> batches;
    uint64_t touched = 0, records = 0;
    // Node 1: lsn 5, 9, 7 across three sources; node 2 equal in two sources (the lower source's
    // ordinal stays); node 3 newest is a suppression; node 4 in one source only.
    ASSERT_EQ(reconcile_all({{live(1, 5, 11, 0), live(2, 6, 22, 1), live(3, 4, 33, 2)},
                             {live(1, 9, 12, 0), live(2, 6, 22, 7), gone(3, 8)},
                             {live(1, 7, 13, 0), live(4, 3, 44, 1)}},
                            1, &batches, &touched, &records),
              "ok");
    // Flattening the batches checks the order across batch borders as well as the winners
    // themselves.
    std::vector<SearchVersionRecord> flat;
    for (const auto& b : batches) {
        ASSERT_EQ(b.size(), 1u);
        flat.push_back(b[0]);
    }
    EXPECT_EQ(flat, (std::vector<SearchVersionRecord>{live(1, 9, 12, 0), live(2, 6, 22, 1), gone(3, 8),
                                                      live(4, 3, 44, 1)}));
    EXPECT_EQ(touched, 4u);
    EXPECT_EQ(records, 8u);
}

// The messages are compared in full, so a change of wording in the merge shows up here.
TEST(DeltaRunReconcile, RefusalsAndConflicts) {
    struct Case {
        const char* name;
        std::vector<std::vector<SearchVersionRecord>> sources;
        uint64_t limit;
        std::string want;
    };
    // The error text prints a NodeId as a list of its sixteen bytes; for node 7 the number sits in
    // the last one.
    const std::string id7 = "[00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 07]";
    // An LSN tie between sources is accepted only if both records describe the same version, as
    // for node 2 in the test above. Here the tie at LSN 5 differs in operation or in fingerprint,
    // and both forms give the same message.
    const std::vector<Case> cases = {
        {"one source", {{live(1, 1, 1)}}, 4,
         "invariant violation: DeltaRun physical merge requires at least two source runs"},
        {"batch limit 0", {{live(1, 1, 1)}, {live(2, 1, 1)}}, 0,
         "precondition failed: DeltaRun merge batch limit must be positive"},
        {"equal lsn, live against suppress", {{live(7, 5, 1)}, {gone(7, 5)}}, 4,
         "corrupted artefact at <search-delta-version-tables>: invariant violation: conflicting search versions "
         "for NodeId " + id7 + " at LSN 5"},
        {"equal lsn, other fingerprint", {{live(7, 5, 1)}, {live(7, 5, 2)}}, 4,
         "corrupted artefact at <search-delta-version-tables>: invariant violation: conflicting search versions "
         "for NodeId " + id7 + " at LSN 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(reconcile_all(c.sources, c.limit), c.want) << c.name;
}

// The model keeps the highest LSN per node in a map while the sources are generated, then compares
// it with the flattened output of the merge. The seed fixes every draw, so a reported seed
// reproduces its failure.
TEST(DeltaRunReconcile, RandomSourcesAgainstNewestVersionModel) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        std::mt19937_64 rng(seed);
        const size_t n_sources = 2 + rng() % 4;
        std::map<uint64_t, SearchVersionRecord> newest;
        std::vector<std::vector<SearchVersionRecord>> sources(n_sources);
        // Source k draws its LSNs from 25k + 1 to 25k + 50: the first from 1 to 50, the second
        // from 26 to 75, the third from 51 to 100. Neighbours overlap, so a later source does not
        // always hold the newer version.
        uint64_t lsn = 1, total = 0;
        for (auto& s : sources) {
            // The set removes duplicate ids and yields them in ascending order, as a version table
            // needs. At most 1500 of 3000 possible ids are wanted, so the filling loop ends.
            std::set<uint64_t> ids;
            const size_t n = 1 + rng() % 1500;  // several version pages
            while (ids.size() < n) ids.insert(1 + rng() % 3000);
            uint64_t ordinal = 0;
            for (uint64_t id : ids) {
                const uint64_t v = lsn + rng() % 50;
                // The ordinal advances only when the live branch is taken, so live rows are
                // numbered 0, 1, 2 without gaps and suppressions use no number. The fingerprint is
                // derived from LSN and id.
                const auto r = rng() % 4 == 0 ? gone(id, v) : live(id, v, v * 31 + id, ordinal++);
                s.push_back(r);
                // Comparing with the newest version alone finds every tie. Only neighbouring
                // sources can share an LSN, and a version older than the newest cannot tie: a
                // source two back ends at 25k, below this source's first LSN of 25k + 1.
                auto it = newest.find(id);
                // Equal LSNs would be a conflict; keep the model's stream free of them.
                if (it != newest.end() && it->second.lsn == v) {
                    s.pop_back();
                    // Giving the ordinal back keeps the numbering dense after a live record is
                    // dropped.
                    if (r.operation == SearchVersionRecord::Operation::Live) --ordinal;
                    continue;
                }
                if (it == newest.end() || it->second.lsn < v) newest[id] = r;
                ++total;
            }
            // Half of the 50-wide window, which is what makes neighbouring sources overlap.
            lsn += 25;
            if (s.empty()) {  // every record fell out: give the source one of its own
                // Ids above 5000 lie outside the random range of 1 to 3000, and the LSN base
                // differs per source, so this record meets no other. After the first source it
                // would be node 5026 at LSN 26.
                s.push_back(gone(5000 + lsn, lsn));
                newest[5000 + lsn] = s.back();
                ++total;
            }
        }
        std::vector<std::vector<SearchVersionRecord>> batches;
        uint64_t touched = 0, records = 0;
        // Limits from 1 to 700 put batch borders at varying places within the sources' pages.
        const uint64_t limit = 1 + rng() % 700;
        ASSERT_EQ(reconcile_all(sources, limit, &batches, &touched, &records), "ok") << "seed " << seed;
        std::vector<SearchVersionRecord> got, want;
        for (const auto& b : batches) {
            EXPECT_LE(b.size(), limit);
            got.insert(got.end(), b.begin(), b.end());
        }
        // The map iterates by node number, which is the order the merged batches must have.
        for (const auto& [id, r] : newest) want.push_back(r);
        EXPECT_EQ(got, want) << "seed " << seed;
        EXPECT_EQ(touched, want.size()) << "seed " << seed;
        EXPECT_EQ(records, total) << "seed " << seed;
    }
}

// Covers the three settings readers of a DeltaRun: the memory share per builder, the batch limit
// taken from that share, and the vector page settings.
TEST(DeltaRunReconcile, BuildSettingsFromEnvironment) {
    struct Case {
        std::optional<std::string> value;
        uint64_t builders;
        std::string want;
    };
    // The share is the total divided by the number of builders, rounded down: 268435456 / 3 gives
    // 89478485. The floor applies to the share and not to the total, so 131071 for two builders
    // fails at 65535 each while 131072 gives exactly 65536.
    const std::string var = "KORVEL_INDEX_BUILD_MEMORY_BYTES";
    const std::vector<Case> cases = {
        {std::nullopt, 0, "none"},
        {std::string("junk"), 0, "none"},  // not read for no builders
        {std::nullopt, 1, "268435456"},
        {std::nullopt, 3, "89478485"},
        {std::string(" +1048576 "), 2, "524288"},
        {std::string("0"), 1, "precondition failed: " + var + " must be greater than zero"},
        {std::string("-5"), 1, "precondition failed: " + var + " must be an exact positive byte count: invalid digit found in string"},
        {std::string(""), 1, "precondition failed: " + var + " must be an exact positive byte count: cannot parse integer from empty string"},
        {std::string("131071"), 2,
         "precondition failed: " + var + "=131071 cannot fund 2 concurrent search-index collectors: each requires at "
         "least 65536 bytes"},
        {std::string("131072"), 2, "65536"},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> vars;
        if (c.value) vars[var] = *c.value;
        auto share = index_build::memory_share_from_env(c.builders, env_of(vars));
        // Three outcomes are folded into one string: a refusal gives its message, an empty
        // optional gives "none", and a share gives its number.
        const std::string got = !share ? share.error().message() : *share ? std::to_string(**share) : "none";
        EXPECT_EQ(got, c.want) << (c.value ? *c.value : "<unset>") << " / " << c.builders;
    }
    // The limit stays well below what the share could hold as raw floats. 256 MiB holds 64 vectors
    // of 1048576 four-byte floats but the limit is 7, and 65536 bytes hold 4 vectors of 4096 but
    // the limit is 1. It must not reach zero, since the merge refuses that.
    EXPECT_EQ(search_lsm_compact::vector_batch_limit(256ull << 20, 768), 512u);
    EXPECT_EQ(search_lsm_compact::vector_batch_limit(256ull << 20, 1048576), 7u);
    EXPECT_EQ(search_lsm_compact::vector_batch_limit(65536, 768), 2u);
    EXPECT_EQ(search_lsm_compact::vector_batch_limit(65536, 4096), 1u);

    struct Settings {
        std::map<std::string, std::string> vars;
        uint64_t rows, branch;
        int32_t level;
    };
    // Unlike the memory variable, these settings never fail: a value that does not parse falls
    // back to its own default, independently of the others. Spaces are not trimmed, a lone plus
    // sign is no number, and 18446744073709551616 and 2147483648 are each one past their type's
    // range. Zero is accepted as a branch factor.
    const std::vector<Settings> settings = {
        {{}, 512, 8, 3},
        {{{"KORVEL_VECTOR_PAGE_ROWS", "+64"}, {"KORVEL_VECTOR_BRANCH_FACTOR", "0"}, {"KORVEL_VECTOR_PAGE_ZSTD_LEVEL", "-5"}},
         64, 0, -5},
        {{{"KORVEL_VECTOR_PAGE_ROWS", " 64"}, {"KORVEL_VECTOR_BRANCH_FACTOR", "-1"}, {"KORVEL_VECTOR_PAGE_ZSTD_LEVEL", "+"}},
         512, 8, 3},
        {{{"KORVEL_VECTOR_PAGE_ROWS", "18446744073709551616"}, {"KORVEL_VECTOR_PAGE_ZSTD_LEVEL", "2147483648"}}, 512, 8, 3},
        {{{"KORVEL_VECTOR_PAGE_ZSTD_LEVEL", "-2147483648"}}, 512, 8, INT32_MIN},
    };
    for (const auto& c : settings) {
        const auto got = compact::vector_build_settings(env_of(c.vars));
        EXPECT_EQ(got.target_rows_per_page, c.rows);
        EXPECT_EQ(got.branch_factor, c.branch);
        EXPECT_EQ(got.zstd_level, c.level);
    }
}

// ---- Whole vector DeltaRuns over a writer session's Nodes tables.

constexpr uint32_t kDim = 512;  // a 512 KiB share then reconciles 25 winners per batch

// One write of a round: a property value (possibly not an indexable vector), a tombstone, or a
// relabel away from the index's label.
struct Write {
    // Vec means only that the node keeps the label "Doc". Whether it ends up live in the delta
    // depends on the value, so a Vec holding a string becomes a suppression. Delete ignores the
    // value.
    enum Kind { Vec, Delete, Relabel } kind = Vec;
    Value value;
};

// Deterministic components between -5.00 and 4.99 in steps of 0.01. For seed 1 the first is 7919 %
// 1000 = 919, which becomes 9.19 - 5 = 4.19.
std::vector<float> vector_of(uint64_t seed) {
    std::vector<float> v(kDim);
    for (uint32_t i = 0; i < kDim; ++i) v[i] = static_cast<float>((seed * 7919 + i * 31) % 1000) / 100.0f - 5.0f;
    return v;
}

// Keeps two records of the same writes. The session and the object store hold the real Nodes
// tables and delta objects, while members and newest form the model that merged output is compared
// with. round() advances both sides together, and run() merges whatever stack of deltas has been
// built so far.
class VectorDeltaRunTest : public testing::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        session = open_session();
        ASSERT_TRUE(session);
        entry.name = "emb";
        entry.label = "Doc";
        entry.property = "emb";
        entry.dim = kDim;
        entry.metric = Metric::Euclidean;
        entry.r = 16;
        entry.l_build = 32;
        state.index_name = "emb";
        state.kind = SearchIndexKind::Vector;
        state.catalog_signature = "sig";
        state.generation_id = uuid::new_v7();
        state.status = SearchLsmStatus::Active;
        // Has to follow the filling of entry, because basis() copies entry into the manifest from
        // which the signature is computed. It replaces the placeholder set above.
        state.catalog_signature = *search_lsm::catalog_signature_for(basis(), SearchIndexKind::Vector, "emb");
        // The range cache belongs to the process and outlives a test, so it is emptied before each
        // one.
        RangeCache::reset_process_cache_for_testing();
    }

    std::set<uuid::Bytes> nodes_tables() const {
        // round() compares this set before and after a flush to find the tables which that flush
        // added.
        std::set<uuid::Bytes> out;
        for (const auto& d : session->manifest_state().manifest.ssts)
            if (d.kind == SstKind::Nodes) out.insert(d.id);
        return out;
    }

    // Writes the round through the session, flushes it, and builds its delta the way a flush
    // would: one version per written node, newest first wins. Returns the object's bytes.
    std::string round(const std::map<uint64_t, Write>& writes) {
        // The net change in the number of live vectors. The builder wants it at creation, before
        // any mutation is pushed, so the mutations are collected first and pushed later.
        int64_t delta = 0;
        std::vector<std::pair<v6x::VectorV6Mutation, std::optional<v6x::VectorV6Payload>>> mutations;
        // The map gives ascending node order, and the mutations reach the builder in that same
        // order.
        for (const auto& [n, w] : writes) {
            StorageResult<uint64_t> lsn = 0;
            if (w.kind == Write::Delete) {
                lsn = session->tombstone_node(node_n(n));
            } else {
                std::vector<std::string> labels = {w.kind == Write::Relabel ? "Other" : "Doc"};
                // The value is stored in the Nodes table even when it cannot be indexed; only the
                // delta treats such a node as suppressed.
                lsn = session->upsert_node(node_n(n), labels, PropertyMap{{"emb", w.value}});
            }
            EXPECT_TRUE(lsn.ok()) << lsn.error().message();
            if (!lsn) return {};
            std::optional<v6x::VectorV6Payload> payload;
            // Deletes and relabels never have a payload. A Vec may lack one too, for example with
            // a string or with a vector of kDim - 1 components.
            if (w.kind == Write::Vec) {
                payload = v6x::extract_vector_payload(entry, {}, true, PropertyMap{{"emb", w.value}});
            }
            const bool was = members.contains(n);
            // Only a change of membership counts; rewriting a live vector or suppressing an absent
            // node leaves delta alone. In the first merge test the rounds give +39, then -3 (nodes
            // 3 to 6 leave, node 50 joins), then +19, which adds up to 55.
            if (payload && !was) ++delta, members.insert(n);
            if (!payload && was) --delta, members.erase(n);
            // Starts as a suppression; the fingerprint is replaced just below if there is a
            // payload.
            v6x::VectorV6Mutation m{node_n(n), *lsn, kCanonicalSuppressionFingerprint};
            if (payload) m.fingerprint = *v6x::payload_fingerprint(*payload);
            // Overwriting without comparing LSNs relies on the session giving later writes higher
            // ones. The ordinal stays 0 here because the final one depends on all winners.
            newest[n] = payload ? live(n, *lsn, m.fingerprint) : gone(n, *lsn);
            mutations.emplace_back(m, payload);
        }
        commit(*session);
        // Taken after the commit and right before the flush, so the difference is exactly what
        // this flush produced.
        const auto before = nodes_tables();
        auto flushed = testing::flush_session(*session, ns);
        EXPECT_TRUE(flushed.ok()) << flushed.error().message();

        v6x::VectorV6BuildContext context;
        // The round's one event number is used for the coverage entries, the build context and the
        // segment alike; next_event_seq moves on only once the delta is stored.
        const uint64_t event = state.next_event_seq;
        // The flush's Nodes tables are covered by this round's event, as a flush records them.
        for (const auto& d : session->manifest_state().manifest.ssts) {
            if (d.kind != SstKind::Nodes || before.contains(d.id)) continue;
            SearchCoverage c;
            c.node_sst_id = d.id;
            c.node_sst_max_lsn = d.max_lsn;
            c.event_ranges = {{event, event + 1}};
            c.disposition = CoverageDisposition::segment();
            state.coverage.push_back(c);
        }
        context.event_ranges = {{event, event + 1}};
        context.sst_id = uuid::new_v7();
        auto b = v6x::VectorV6ExternalBuilder::create(state, entry, context, v6x::VectorV6BuildLimits{}, delta);
        EXPECT_TRUE(b.ok()) << b.error().message();
        // A null payload pointer marks a suppression.
        for (const auto& [m, p] : mutations) EXPECT_TRUE(b->push(m, p ? &*p : nullptr).ok());
        auto done = std::move(*b).finish();
        EXPECT_TRUE(done.ok() && *done);
        const auto& seg = (*done)->segment;
        std::string bytes;
        // store_delta also fills bytes with the object's content, which the damage test keeps as
        // its intact copy.
        SstDescriptor d = delta_run_test::store_delta(ns, seg, SstKind::VectorGraph, "emb", "-vector-graph-emb.vg6", bytes);
        d.kind_specific = *KindSpecificStats::vector_graph(
            {kDim, "euclidean", seg.segment.live_payload_count, entry.r, entry.l_build, entry.alpha, 0});
        // segments and descriptors grow together: index i in one describes the same object as
        // index i in the other, and the plan depends on that pairing.
        state.segments.push_back(seg.segment);
        state.next_event_seq = event + 1;
        descriptors.push_back(d);
        return bytes;
    }

    compact::SearchCompactionPlan plan() const { return delta_run_test::whole_stack_plan(state, descriptors); }

    // Reads the session's current manifest at each call, so Nodes tables flushed after the last
    // delta are included. The damage test uses this to make the basis newer than the deltas.
    Manifest basis() const {
        Manifest m = session->manifest_state().manifest;
        m.vector_indexes = {entry};
        return m;
    }

    // The default share of 524288 bytes gives batches of 25 winners at this dimension, so runs
    // over more nodes need several messages to the builder.
    StorageResult<PreparedSearchRun> run(const search_lsm_compact::DeltaRunBuilderProbe& probe = {},
                                         std::map<std::string, std::string> vars = {
                                             {"KORVEL_INDEX_BUILD_MEMORY_BYTES", "524288"}}) {
        return search_lsm_compact::merge_vector_delta_run(plan(), basis(), ns, env_of(vars), probe);
    }

    // The basis as a flush would have left it: the index's state, its objects and its barrier.
    Manifest indexed_basis() const {
        Manifest m = basis();
        // Works on a copy, so the barrier id does not enter the fixture's state. The id has to be
        // set before the barrier descriptor is derived from the copy.
        SearchLsmState s = state;
        s.compat_barrier_sst_id = uuid::new_v7();
        m.ssts.insert(m.ssts.end(), descriptors.begin(), descriptors.end());
        m.ssts.push_back(search_lsm::barrier_descriptor(s, *s.compat_barrier_sst_id, 0, "sst/level0/b.slb", 100));
        m.search_lsm = {s};
        return m;
    }

    // The merged object's version records, read back through the checked reader.
    std::vector<SearchVersionRecord> versions_of(PreparedSearchRun& out) {
        // Reads the prepared output file and not the store, so it also works for a run that was
        // never uploaded.
        const std::string bytes = read_fd(out.file.get());
        EXPECT_EQ(bytes.size(), out.length);
        auto source = std::make_shared<BytesSource>(SharedBytes(bytes));
        auto opened = vector::v6::open_segment(*source, state, *out.output.segment, entry);
        EXPECT_TRUE(opened.ok()) << opened.error().message();
        if (!opened) return {};
        auto table = search_delta::SearchVersionTable::open(source, opened->footer.binding.version_table);
        EXPECT_TRUE(table.ok());
        std::vector<SearchVersionRecord> all;
        // Pages are appended in index order, so the result also shows whether records are ordered
        // across page borders.
        for (uint32_t p = 0; p < table->ref().page_count; ++p) {
            auto page = table->read_page(p);
            EXPECT_TRUE(page.ok());
            all.insert(all.end(), page->begin(), page->end());
        }
        return all;
    }

    // The model's winners with the ordinals a fresh build gives its live rows.
    std::vector<SearchVersionRecord> expected_versions() const {
        std::vector<SearchVersionRecord> out;
        // Only live rows use up an ordinal: live, suppressed, live yields ordinals 0 and 1 for the
        // two live rows. The ordinals in the source deltas play no part, since the merged object
        // numbers its payloads anew.
        uint64_t ordinal = 0;
        for (const auto& [n, r] : newest) {
            out.push_back(r);
            if (r.operation == SearchVersionRecord::Operation::Live) out.back().payload_ordinal = ordinal++;
        }
        return out;
    }

    std::unique_ptr<WriterSession> session;
    VectorIndexDescriptor entry;
    // Holds the delta stack as the index would record it: segments, coverage and the next event
    // number.
    SearchLsmState state;
    std::vector<SstDescriptor> descriptors;
    // Nodes that currently have an indexable vector; its size is the live count expected of a
    // merge.
    std::set<uint64_t> members;
    // The last version of every node written, suppressions included, so it can be larger than
    // members.
    std::map<uint64_t, SearchVersionRecord> newest;
};

// The upper bound is exclusive: vectors(1, 40, 1) writes nodes 1 to 39. Different small seeds give
// a node different vectors, so a later round really changes the payload.
std::map<uint64_t, Write> vectors(uint64_t from, uint64_t to, uint64_t seed) {
    std::map<uint64_t, Write> out;
    for (uint64_t n = from; n < to; ++n) out[n] = {Write::Vec, Value::vec(vector_of(n * 1000 + seed))};
    return out;
}

// Three overlapping rounds of 39, 16 and 35 records leave 59 distinct nodes, of which 55 are live.
TEST_P(VectorDeltaRunTest, MergedDeltaHoldsTheNewestVersionOfEveryNode) {
    round(vectors(1, 40, 1));
    auto second = vectors(20, 30, 2);
    // Nodes 3 to 6 each leave the index in a different way and must all come out as suppressions.
    // Node 7 stays live because an int8 vector of the full dimension is indexable, and node 50 is
    // new.
    second[3] = {Write::Delete, {}};
    second[4] = {Write::Relabel, Value::vec(vector_of(4))};
    second[5] = {Write::Vec, Value::str("not a vector")};
    second[6] = {Write::Vec, Value::vec(std::vector<float>(kDim - 1, 1.0f))};  // wrong dimension
    second[7] = {Write::Vec, Value::vec_i8(std::vector<int8_t>(kDim, -3), 0.5f)};
    second[50] = {Write::Vec, Value::vec(vector_of(50))};
    round(second);
    round(vectors(25, 60, 3));

    auto out = run();
    ASSERT_TRUE(out.ok()) << out.error().message();
    const auto& seg = *out->output.segment;
    EXPECT_EQ(versions_of(*out), expected_versions());
    EXPECT_EQ(seg.mutation_count, newest.size());
    EXPECT_EQ(seg.live_payload_count, members.size());
    // The first round starts from an empty index, so here the summed changes equal the absolute
    // number of live nodes.
    EXPECT_EQ(seg.stats.live_count.delta, static_cast<int64_t>(members.size()));
    // The rounds used events 0, 1 and 2, and the merged segment covers them as one half-open
    // range.
    EXPECT_EQ(seg.event_ranges, (std::vector<SearchEventRange>{{0, 3}}));
    const SstDescriptor& d = *out->output.descriptor;
    EXPECT_EQ(d.id, seg.sst_id);
    EXPECT_EQ(d.path, "sst/level1/" + compact::simple_hex(seg.sst_id) + "-vector-graph-emb.vg6");
    EXPECT_EQ(d.level, 1u);
    // Rows count suppressions too: 59 here, against 55 live payloads.
    EXPECT_EQ(d.row_count, newest.size());
    EXPECT_EQ(d.size_bytes, out->length);
    EXPECT_EQ(d.min_key, node_n(1));
    EXPECT_EQ(d.max_key, node_n(59));
    EXPECT_EQ(out->output.replaced.size(), 3u);
    EXPECT_EQ(out->figures[3], newest.size());
    // Rows read, 39 + 16 + 35 = 90, against the 59 winners checked in the line above.
    EXPECT_EQ(out->figures[2], descriptors[0].row_count + descriptors[1].row_count + descriptors[2].row_count);

    // The uploaded object is found again at its descriptor's path.
    ASSERT_TRUE(search_lsm_compact::upload_prepared(ns, *out).ok());
    auto head = ns.store->head(search_lsm_compact::object_location(ns.paths, d.path));
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(head->size, d.size_bytes);
}

// Damages one source at a time and restores it in between, then leaves the objects intact and
// moves the Nodes tables on instead. The order matters: the later steps change the session for
// good, so a run over this fixture no longer succeeds after them.
TEST_P(VectorDeltaRunTest, DamagedOrDisagreeingSourcesStopTheRun) {
    round(vectors(1, 30, 1));
    const std::string second = round(vectors(10, 20, 2));
    const SstDescriptor victim = descriptors[1];
    const std::string location = search_lsm_compact::object_location(ns.paths, victim.path);
    // Errors found while reading a source name the descriptor's path. The size check further down
    // names the full object location instead.
    const std::string corrupted = "corrupted artefact at " + victim.path + ": invariant violation: ";

    vector::v6::Footer footer;
    {
        // The intact object is opened first to learn where its version table and first vector page
        // lie, so the flips hit those blocks whatever the layout.
        auto opened = vector::v6::open_segment(BytesSource(SharedBytes(second)), state, state.segments[1], entry);
        ASSERT_TRUE(opened.ok());
        footer = opened->footer;
    }
    struct Case {
        const char* name;
        uint64_t offset;
        std::string want_prefix;
    };
    const uint64_t size = second.size();
    // Where only the common prefix is given, the test requires that the right object is blamed and
    // leaves the exact check open.
    const std::vector<Case> flips = {
        {"magic", 2, corrupted + "vector v6 magic/trailer range probes are malformed"},
        {"version table", footer.binding.version_table.offset + 170, corrupted},
        {"vector page", footer.pages[0].block.offset + 3, corrupted},
        {"footer", size - 20 - 4, corrupted + "vector v6 footer checksum mismatch"},
        {"trailer", size - 6, corrupted},
    };
    for (const auto& c : flips) {
        std::string bad = second;
        // Flips a single bit and keeps the length, so the size comparison passes and the damage
        // has to be found while reading.
        bad[c.offset] = static_cast<char>(bad[c.offset] ^ 0x40);
        ASSERT_TRUE(ns.store->put(location, bad, PutMode::overwrite()).ok());
        // Emptied after the overwrite; otherwise ranges cached from the intact object could be
        // served and hide the damage.
        RangeCache::reset_process_cache_for_testing();
        auto out = run();
        ASSERT_FALSE(out.ok()) << c.name;
        EXPECT_TRUE(out.error().message().starts_with(c.want_prefix)) << c.name << ": " << out.error().message();
    }
    ASSERT_TRUE(ns.store->put(location, second, PutMode::overwrite()).ok());
    RangeCache::reset_process_cache_for_testing();
    // The intact object merges again, which shows that the failures above came from the flipped
    // bits alone.
    ASSERT_TRUE(run().ok());

    // One byte short: the HEAD disagrees before anything is read.
    ASSERT_TRUE(ns.store->put(location, second.substr(0, size - 1), PutMode::overwrite()).ok());
    auto short_run = run();
    ASSERT_FALSE(short_run.ok());
    EXPECT_EQ(short_run.error().message(),
              "corrupted artefact at " + location +
                  ": Search-LSM compaction source HEAD disagrees with descriptor (location=" + location +
                  ", size=" + std::to_string(size - 1) + ", expected_size=" + std::to_string(size) + ")");
    ASSERT_TRUE(ns.store->put(location, second, PutMode::overwrite()).ok());
    RangeCache::reset_process_cache_for_testing();

    // A node whose vector changed after its delta was written: the basis disagrees.
    ASSERT_TRUE(session->upsert_node(node_n(12), {"Doc"}, PropertyMap{{"emb", Value::vec(vector_of(777))}}).ok());
    commit(*session);
    ASSERT_TRUE(testing::flush_session(*session, ns).ok());
    auto changed = run();
    ASSERT_FALSE(changed.ok());
    EXPECT_TRUE(changed.error().message().starts_with(
        "corrupted artefact at <captured-nodes-snapshot>: vector payload for NodeId " +
        search_lsm_compact::node_id_list(node_n(12)) + " fingerprints to 0x"))
        << changed.error().message();
    // Gone from the index although the delta says it is live: membership.
    ASSERT_TRUE(session->tombstone_node(node_n(12)).ok());
    commit(*session);
    ASSERT_TRUE(testing::flush_session(*session, ns).ok());
    auto removed = run();
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().message(), "corrupted artefact at <captured-nodes-snapshot>: vector membership for NodeId " +
                                             search_lsm_compact::node_id_list(node_n(12)) +
                                             " disagrees with its source winner");
}

// Each case breaks one precondition of an otherwise valid two-delta plan and expects the message
// for exactly that one.
TEST_P(VectorDeltaRunTest, PlanAndCatalogRefusals) {
    round(vectors(1, 5, 1));
    round(vectors(3, 8, 2));
    struct Case {
        const char* name;
        std::function<void(compact::SearchCompactionPlan&, Manifest&)> edit;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"no catalog entry", [](auto&, Manifest& m) { m.vector_indexes.clear(); },
         "precondition failed: vector DeltaRun catalog entry is missing or ambiguous"},
        {"two catalog entries", [](auto&, Manifest& m) { m.vector_indexes.push_back(m.vector_indexes[0]); },
         "precondition failed: vector DeltaRun catalog entry is missing or ambiguous"},
        {"descriptor missing", [](compact::SearchCompactionPlan& p, auto&) { p.selected_descriptors.pop_back(); },
         "invariant violation: vector DeltaRun segment/descriptor cardinality differs"},
        {"text segment", [](compact::SearchCompactionPlan& p, auto&) {
             p.state.segments[0].format = SearchSegmentFormat::TextV4;
         },
         "invariant violation: vector DeltaRun selected a non-VG6 delta source"},
        {"one source", [](compact::SearchCompactionPlan& p, auto&) {
             // The descriptor is dropped together with the segment so that both counts stay equal;
             // otherwise the cardinality check would answer in place of the two-source check.
             p.first_segment = 1;
             p.selected_descriptors.erase(p.selected_descriptors.begin());
         },
         "invariant violation: DeltaRun physical merge requires at least two source runs"},
        {"descriptor rows", [](compact::SearchCompactionPlan& p, auto&) { p.selected_descriptors[0].row_count += 1; },
         "corrupted artefact at <search-delta-version-tables>: vector source version counts disagree with "
         "descriptors"},
    };
    for (const auto& c : cases) {
        // Plan and manifest are built afresh for every case, so one edit does not carry over into
        // the next.
        auto p = plan();
        Manifest m = basis();
        c.edit(p, m);
        auto out = search_lsm_compact::merge_vector_delta_run(p, m, ns, env_of({}));
        EXPECT_EQ(out.ok() ? "ok" : out.error().message(), c.want) << c.name;
    }
}

// Fixes which error is reported when the merge and its builder both stop. The probe runs before
// each message, numbered from 0, so a failure can be placed early or at the last batch.
TEST_P(VectorDeltaRunTest, BuilderFailuresAgainstMergeFailures) {
    round(vectors(1, 80, 1));  // 80 winners: four batches of 25 at the test's share
    round(vectors(1, 80, 2));
    struct Case {
        const char* name;
        std::function<StorageResult<void>(uint64_t)> before;
        std::string want;
    };
    // If the builder returns an error early, the merge finds its next send refused and that
    // refusal is reported. At message 3, the last one, nothing is left to send and the builder's
    // own error comes through. An exception is reported as a panic even when it happens on the
    // first message.
    const std::vector<Case> cases = {
        {"builder fails on its first message",
         [](uint64_t) -> StorageResult<void> { return err(StorageError::invariant("builder broke")); },
         "precondition failed: vector DeltaRun builder stopped before consuming all winners"},
        {"builder fails after the last message",
         [](uint64_t m) -> StorageResult<void> {
             if (m == 3) return err(StorageError::invariant("builder broke"));
             return {};
         },
         "invariant violation: builder broke"},
        {"builder crashes", [](uint64_t) -> StorageResult<void> { throw std::runtime_error("boom"); },
         "invariant violation: vector DeltaRun builder panicked: boom"},
    };
    for (const auto& c : cases) {
        search_lsm_compact::DeltaRunBuilderProbe probe{c.before};
        auto out = run(probe);
        EXPECT_EQ(out.ok() ? "ok" : out.error().message(), c.want) << c.name;
    }
    // A share below the builder's smallest budget: the builder refuses to start.
    auto tiny = run({}, {{"KORVEL_INDEX_BUILD_MEMORY_BYTES", "65536"}});
    ASSERT_FALSE(tiny.ok());
    // The same sources merge correctly after all these failures, so a failed run leaves nothing
    // behind that disturbs the next.
    auto fine = run();
    ASSERT_TRUE(fine.ok()) << fine.error().message();
    EXPECT_EQ(versions_of(*fine), expected_versions());
}

// The builder runs on a thread of its own under the caller's cancellation flag: a cancel
// raised while it builds reaches its checks, and the run reports the cancel, not the merge's
// refused send that follows it. Then a run never cancelled builds what it should.
TEST_P(VectorDeltaRunTest, ACancelReachesTheBuilderThread) {
    round(vectors(1, 80, 1));  // four batches of 25 winners
    round(vectors(1, 80, 2));
    // Cut while the merge still sends, and once it has sent everything.
    for (const uint64_t cut : {uint64_t{0}, uint64_t{3}}) {
        SCOPED_TRACE("cancelled before message " + std::to_string(cut));
        // A new token for each cut. It is declared before the scope so that it outlives it, and
        // the scope ends with the iteration, which leaves the last run without a cancel.
        CancelToken token;
        const query_deadline::CancelScope scope(token);
        // Empty means that the probe never reached the cut, which is different from reaching it
        // without seeing the cancel. The probe writes it by reference, so it is read only after
        // run() has returned.
        std::optional<bool> builder_sees_it;
        search_lsm_compact::DeltaRunBuilderProbe probe{[&](uint64_t m) -> StorageResult<void> {
            if (m == cut) {
                token.cancel();
                // Checked inside the probe, so it shows what the builder sees and not merely what
                // the caller sees.
                builder_sees_it = !query_deadline::check().ok();
            }
            return {};
        }};
        auto out = run(probe);
        EXPECT_EQ(builder_sees_it, std::optional<bool>(true));
        ASSERT_FALSE(out.ok());
        // The error's type is tested, because the refused send would also be a failure but not a
        // Cancelled one.
        EXPECT_TRUE(out.error().is<storage_error::Cancelled>()) << out.error().message();
    }
    auto fine = run();
    ASSERT_TRUE(fine.ok()) << fine.error().message();
    EXPECT_EQ(versions_of(*fine), expected_versions());
}

TEST_P(VectorDeltaRunTest, RandomRoundsMergeToTheNewestVersions) {
    int merged = 0;
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // Two to four rounds per seed, each with up to 60 draws. A node drawn twice in a round
        // keeps its last write, so a round may hold fewer.
        std::mt19937_64 rng(seed);
        const int rounds = 2 + static_cast<int>(rng() % 3);
        for (int r = 0; r < rounds; ++r) {
            std::map<uint64_t, Write> writes;
            const int n = 1 + static_cast<int>(rng() % 60);
            for (int i = 0; i < n; ++i) {
                // Each seed has its own 90 ids, such as 1000 to 1089 for seed 1. Nodes that
                // earlier seeds left in the session and in members therefore never meet the
                // current ones.
                const uint64_t id = 1000 * seed + rng() % 90;
                // Five of nine draws are special: a delete, a relabel, a number, a vector one
                // component too long and an int8 vector. The other four write a plain vector.
                switch (rng() % 9) {
                    case 0: writes[id] = {Write::Delete, {}}; break;
                    case 1: writes[id] = {Write::Relabel, Value::vec(vector_of(id))}; break;
                    case 2: writes[id] = {Write::Vec, Value::i64(static_cast<int64_t>(id))}; break;
                    case 3: writes[id] = {Write::Vec, Value::vec(std::vector<float>(kDim + 1, 0.5f))}; break;
                    case 4: writes[id] = {Write::Vec, Value::vec_i8(std::vector<int8_t>(kDim, 2), 0.25f)}; break;
                    default: writes[id] = {Write::Vec, Value::vec(vector_of(rng()))};
                }
            }
            round(writes);
        }
        if (state.segments.size() >= 2) {
            auto out = run();
            ASSERT_TRUE(out.ok()) << out.error().message();
            ++merged;
            EXPECT_EQ(versions_of(*out), expected_versions());
            int64_t delta = 0;
            // Compared with the sum of the source deltas and not with members.size(), since
            // members still holds nodes of earlier seeds.
            for (const auto& s : state.segments) delta += s.stats.live_count.delta;
            EXPECT_EQ(out->output.segment->stats.live_count.delta, delta);
        }
        // The next seed starts a new stack with its own events from 0; the session and its Nodes
        // tables carry on.
        state.segments.clear();
        descriptors.clear();
        newest.clear();
        state.next_event_seq = 0;
    }
    // Counts the merges that really ran, so the test cannot pass by skipping them.
    EXPECT_GE(merged, 3);
}

// Goes through the planner and the compaction hooks instead of calling the merge directly, and
// checks what they hand over for installation.
TEST_P(VectorDeltaRunTest, PlannedRunsPassTheInstallChecks) {
    // A base under the deltas (a DeltaRun never reads it): the planner then merges deltas.
    SearchSegmentRef base;
    // The base exists only as metadata: no object for it is put into the store.
    base.sst_id = uuid::new_v7();
    base.role = SearchSegmentRole::Base;
    base.format = SearchSegmentFormat::VectorV5Base;
    base.event_ranges = {{0, 1}};
    base.min_lsn = base.max_lsn = 1;
    // Large enough that the deltas do not make it stale.
    base.live_payload_count = base.mutation_count = 10000;
    base.stats = SearchSegmentStats::vector(SearchStatValue::of_absolute(10000));
    SstDescriptor d;
    d.id = base.sst_id;
    d.kind = SstKind::VectorGraph;
    d.scope = "emb";
    d.path = "sst/level1/" + compact::simple_hex(d.id) + "-vector-graph-emb.vg";
    d.size_bytes = 1000;
    d.row_count = 10000;
    d.min_lsn = d.max_lsn = 1;
    d.kind_specific =
        *KindSpecificStats::vector_graph({kDim, "euclidean", 10000, entry.r, entry.l_build, entry.alpha, 0});
    // Computed from the descriptor, so every field of d has to be set before this line.
    base.content_xxh3 = search_lsm::legacy_base_fingerprint(d, base.format, base.complete_filter_properties);
    state.segments.push_back(base);
    descriptors.push_back(d);
    // The base covers event 0, so the first round must use event 1 to keep the ranges from
    // overlapping.
    state.next_event_seq = 1;
    state.base_frontier = 1;

    round(vectors(1, 30, 1));
    round(vectors(10, 40, 2));
    round(vectors(35, 45, 3));
    const Manifest m = indexed_basis();
    // Validates the hand-made base and barrier first, so a mistake in this setup shows up here and
    // not as an odd planner result.
    auto valid = search_lsm::validate_manifest(m);
    ASSERT_TRUE(valid.ok()) << valid.error().display();
    // The stack has four segments, the base and three deltas, which is the maximum set here.
    const auto policy_env = env_of({{"KORVEL_SEARCH_LSM_MAX_SEGMENTS", "4"},
                                    {"KORVEL_SEARCH_LSM_COMPACT_SEGMENTS", "2"},
                                    {"KORVEL_INDEX_BUILD_MEMORY_BYTES", "524288"}});
    const search_lsm_compact::SearchLsmCompactionHooks hooks(search_lsm_compact::plan_runner(ns, policy_env),
                                                             policy_env);
    compact::PreparedCompaction prepared;
    auto done = hooks.prepare_search_outputs(m, prepared);
    ASSERT_TRUE(done.ok()) << done.error().message();
    ASSERT_EQ(prepared.physical_outputs.size(), 1u);
    const auto& out = prepared.physical_outputs[0];
    ASSERT_EQ(out.plan.kind, compact::SearchCompactionKind::DeltaRun);
    // Index 0 is the base and index 1 the oldest delta; the run begins after both.
    EXPECT_EQ(out.plan.first_segment, 2u);
    ASSERT_TRUE(out.descriptor);
    // The added and removed lists must name exactly this run's output and the sources it replaces.
    EXPECT_EQ(prepared.added_ssts, std::vector<SstDescriptor>{*out.descriptor});
    EXPECT_EQ(prepared.removed_sst_ids, out.replaced);
    // Nothing in this test uploads the output, so finding it in the store shows that the hook did.
    auto head = ns.store->head(search_lsm_compact::object_location(ns.paths, out.descriptor->path));
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(head->size, out.descriptor->size_bytes);
}

// Every TEST_P above runs once per storage backend. The parameter's name becomes the test suffix,
// so it has to be unique and valid in a test name.
INSTANTIATE_TEST_SUITE_P(Stores, VectorDeltaRunTest, ::testing::ValuesIn(testing::backends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel
