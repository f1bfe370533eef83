// Full-base rewrites over a writer session's Nodes tables: the rebuilt bases equal one build of
// the final data, an index without members gets a proof that follows every winner, odd vectors
// are left out instead of failing the pass, and every failure of a fetch, delivery, build or
// upload ends the pass with its own error.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "../ingest/session_fixture.h"
#include "run_fixture.h"
#include "storage/cache/range_source.h"
#include "storage/compact/compaction_settings.h"
#include "storage/compact/source_fetch.h"
#include "storage/flush/cut_every_check.h"
#include "storage/search_lsm/barrier_encoder.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/validate_manifest.h"
#include "storage/search_lsm_compact/base_rewrite.h"
#include "storage/search_lsm_compact/rebase_output.h"
#include "storage/search_lsm_compact/run_plans.h"
#include "storage/search_lsm_compact/search_compaction_hooks.h"
#include "storage/search_lsm_compact/validate_output.h"
#include "storage/spool/index_build_settings.h"
#include "storage/sst/search_delta/search_delta_constants.h"
#include "storage/sst/nodes/node_sst_writer.h"
#include "storage/sst/text/v4/builder.h"
#include "storage/sst/vector/v5/external/build.h"
#include "storage/sst/vector/v6/v6_builder.h"

namespace korvel::base_rewrite_test {
namespace {

using delta_run_test::env_of;
using delta_run_test::read_fd;
using search_delta::kCanonicalSuppressionFingerprint;
using search_lsm_compact::PreparedSearchRun;
using testing::node_n;
namespace t4 = text_v4;
namespace v5x = sst::vector::v5_external;
namespace v6x = vector::v6_external;

// Few words, so random documents share many terms.
constexpr uint32_t kDim = 4;
const std::vector<std::string> kWords = {"alpha", "beta", "gamma", "delta", "eps", "zeta"};

// One node's newest write: labels and properties, or a tombstone (none).
using Write = std::optional<std::pair<std::string, PropertyMap>>;

// "" for a manifest the search store accepts, else the refusal.
std::string validation_text_of(const Manifest& m) {
    auto v = search_lsm::validate_manifest(m);
    return v ? std::string() : v.error().display();
}

// Pins the build memory at 1 MiB. With a text and a vector builder each gets 524288 bytes, the
// budget the reference builds must be given for their bytes to be compared.
std::map<std::string, std::string> share_vars() { return {{"KORVEL_INDEX_BUILD_MEMORY_BYTES", "1048576"}}; }

// Drives a writer session and keeps beside it what a flush with search indexes would leave:
// per-index state, delta segments and their descriptors. round() adds data and deltas,
// indexed_basis() or base_plan() turns the result into input for a rewrite, and the reference
// builders make the expected base from model. Both sides judge membership through document_of and
// vector_of.
class BaseRewriteTest : public testing::SessionTest {
protected:
    // Also called by hand between seeds. It does not clear the segments, coverage, event numbers,
    // descriptors or model, so a caller that starts over must empty those first.
    void SetUp() override {
        SessionTest::SetUp();
        session = open_session();
        ASSERT_TRUE(session);
        text.name = "docs";
        text.label = "Doc";
        text.properties = {"title", "body"};
        vector.name = "emb";
        vector.label = "Doc";
        vector.property = "emb";
        vector.dim = kDim;
        vector.metric = Metric::Cosine;
        vector.r = 16;
        vector.l_build = 32;
        for (auto kind : {SearchIndexKind::Text, SearchIndexKind::Vector}) {
            SearchLsmState& s = state(kind);
            s.index_name = kind == SearchIndexKind::Text ? "docs" : "emb";
            s.kind = kind;
            s.generation_id = uuid::new_v7();
            s.status = SearchLsmStatus::Active;
            // catalog() reads the text and vector descriptors, so both must be filled in before
            // the signature is taken from them.
            s.catalog_signature = *search_lsm::catalog_signature_for(catalog(), kind, s.index_name);
        }
        RangeCache::reset_process_cache_for_testing();
    }

    SearchLsmState& state(SearchIndexKind kind) { return kind == SearchIndexKind::Text ? text_state : vector_state; }

    // The session's current manifest with the two index descriptors put in. It is read afresh on
    // each call, so it shows tables flushed since the last one.
    Manifest catalog() const {
        Manifest m = session->manifest_state().manifest;
        m.text_indexes = {text};
        m.vector_indexes = {vector};
        return m;
    }

    // None for a tombstone or another label, so a node that is deleted or relabelled away counts
    // as leaving the index.
    std::optional<t4::TextV4Payload> document_of(const Write& w) const {
        if (!w || w->first != "Doc") return std::nullopt;
        return t4::document_from_row(text.properties, {}, true, w->second);
    }
    // Applies the same membership test, then leaves it to the extraction whether the property
    // yields a usable vector.
    std::optional<v6x::VectorV6Payload> vector_of(const Write& w) const {
        if (!w || w->first != "Doc") return std::nullopt;
        return v6x::extract_vector_payload(vector, {}, true, w->second);
    }

    // Writes and flushes the round, then records one delta per index the way a flush would.
    void round(const std::map<uint64_t, Write>& writes) {
        // These lists take only nodes whose indexed payload changed; a write that leaves it equal
        // still gets a new LSN in the Nodes table but no mutation here.
        std::vector<t4::TextV4Mutation> text_mutations;
        VectorMutations vector_mutations;
        int64_t live_delta = 0;
        for (const auto& [n, w] : writes) {
            auto lsn = w ? session->upsert_node(node_n(n), {w->first}, w->second) : session->tombstone_node(node_n(n));
            ASSERT_TRUE(lsn.ok()) << lsn.error().message();
            // The old version has to be read before the model is overwritten, because it becomes
            // the "before" side of the mutation.
            const Write before = model.contains(n) ? model[n].second : Write{};
            model[n] = {*lsn, w};
            t4::TextV4Mutation m{node_n(n), *lsn, document_of(before), document_of(w)};
            if (m.before != m.after) text_mutations.push_back(std::move(m));
            auto was = vector_of(before);
            auto now = vector_of(w);
            if (was != now) {
                // Counts how many vectors the round adds to the index: +1 when a node gains one,
                // -1 when it loses one, 0 when one vector replaces another. Two gains and one loss
                // give 1.
                live_delta += (now ? 1 : 0) - (was ? 1 : 0);
                // A removal keeps the fixed suppression fingerprint; a live vector replaces it
                // with the fingerprint of its own payload.
                v6x::VectorV6Mutation vm{node_n(n), *lsn, kCanonicalSuppressionFingerprint};
                if (now) vm.fingerprint = *v6x::payload_fingerprint(*now);
                vector_mutations.emplace_back(vm, now);
            }
        }
        // The ids known before the flush, so that the tables it adds can be told apart afterwards.
        std::set<uuid::Bytes> before;
        for (const auto& d : session->manifest_state().manifest.ssts) before.insert(d.id);
        commit(*session);
        auto flushed = testing::flush_session(*session, ns);
        ASSERT_TRUE(flushed.ok()) << flushed.error().message();
        // Every round changes both indexes (the caller makes sure), so each gets one delta.
        ASSERT_FALSE(text_mutations.empty());
        ASSERT_FALSE(vector_mutations.empty());
        for (auto kind : {SearchIndexKind::Text, SearchIndexKind::Vector}) {
            SearchLsmState& s = state(kind);
            // Coverage must name the same event as the delta. The store functions below advance
            // next_event_seq, so this loop has to run before them.
            const uint64_t event = s.next_event_seq;
            for (const auto& d : session->manifest_state().manifest.ssts) {
                // One flush may add more than one Nodes table; each new one is recorded under the
                // same event.
                if (d.kind != SstKind::Nodes || before.contains(d.id)) continue;
                SearchCoverage c;
                c.node_sst_id = d.id;
                c.node_sst_max_lsn = d.max_lsn;
                // Ranges exclude their end: the first round covers {0, 1}, the second {1, 2}.
                c.event_ranges = {{event, event + 1}};
                c.disposition = CoverageDisposition::segment();
                s.coverage.push_back(c);
            }
        }
        store_text_delta(std::move(text_mutations));
        store_vector_delta(vector_mutations, live_delta);
    }

    // Builds one text segment from the mutations, puts it in the store and appends its segment and
    // descriptor to the fixture. The event number moves on only after the build, which needs the
    // old one for its range.
    void store_text_delta(std::vector<t4::TextV4Mutation> mutations) {
        auto config = text_v4_external::config_from_env(256, 128, 3);
        ASSERT_TRUE(config.ok());
        t4::TextV4BuildContext context;
        const uint64_t event = text_state.next_event_seq;
        context.event_ranges = {{event, event + 1}};
        context.segment_id = uuid::new_v7();
        auto b = t4::TextV4ExternalBuilder::create(text_state, context, *config, true, std::nullopt);
        ASSERT_TRUE(b.ok()) << b.error().message();
        for (auto& m : mutations) ASSERT_TRUE(b->push_mutation(std::move(m)).ok());
        auto done = std::move(*b).finish();
        // finish() may succeed without a segment; round() has checked that there are mutations, so
        // one is required here.
        ASSERT_TRUE(done.ok() && *done);
        std::string bytes;
        SstDescriptor d = delta_run_test::store_delta(ns, (*done)->segment, SstKind::TextIndex, "docs",
                                                      "-text-index-docs.ft4", bytes);
        d.kind_specific.value = TextIndexStats{(*done)->segment.segment.live_payload_count, 0, 0};
        text_state.segments.push_back((*done)->segment.segment);
        text_state.next_event_seq = event + 1;
        descriptors.push_back(d);
    }

    using VectorMutations = std::vector<std::pair<v6x::VectorV6Mutation, std::optional<v6x::VectorV6Payload>>>;
    // The vector counterpart of store_text_delta. The builder is also given the net change in live
    // vectors, which round() has counted.
    void store_vector_delta(const VectorMutations& mutations, int64_t live_delta) {
        v6x::VectorV6BuildContext context;
        const uint64_t event = vector_state.next_event_seq;
        context.event_ranges = {{event, event + 1}};
        context.sst_id = uuid::new_v7();
        auto b = v6x::VectorV6ExternalBuilder::create(vector_state, vector, context, v6x::VectorV6BuildLimits{},
                                                      live_delta);
        ASSERT_TRUE(b.ok()) << b.error().message();
        // A null payload marks the node's vector as removed.
        for (const auto& [m, p] : mutations) ASSERT_TRUE(b->push(m, p ? &*p : nullptr).ok());
        auto done = std::move(*b).finish();
        ASSERT_TRUE(done.ok() && *done);
        const auto& seg = (*done)->segment;
        std::string bytes;
        SstDescriptor d =
            delta_run_test::store_delta(ns, seg, SstKind::VectorGraph, "emb", "-vector-graph-emb.vg6", bytes);
        d.kind_specific = *KindSpecificStats::vector_graph(
            {kDim, "cosine", seg.segment.live_payload_count, vector.r, vector.l_build, vector.alpha, 0});
        vector_state.segments.push_back(seg.segment);
        vector_state.next_event_seq = event + 1;
        descriptors.push_back(d);
    }

    // The catalog with both indexes' states, objects and barriers, as flushes leave it.
    Manifest indexed_basis() const {
        Manifest m = catalog();
        m.ssts.insert(m.ssts.end(), descriptors.begin(), descriptors.end());
        m.search_lsm.clear();
        // Works on copies, so the barrier ids stay out of the fixture's own states and each call
        // makes new ones.
        for (SearchLsmState s : {text_state, vector_state}) {
            s.compat_barrier_sst_id = uuid::new_v7();
            m.ssts.push_back(search_lsm::barrier_descriptor(s, *s.compat_barrier_sst_id, 0,
                                                            "sst/level0/" + s.index_name + ".slb", 100));
            m.search_lsm.push_back(s);
        }
        return m;
    }

    // A BasePrefix plan over the whole stack of one state.
    compact::SearchCompactionPlan base_plan(SearchIndexKind kind) {
        // The state is copied into the plan, so a plan made earlier does not follow later rounds.
        const SearchLsmState& s = state(kind);
        compact::SearchCompactionPlan p;
        p.state = s;
        p.kind = compact::SearchCompactionKind::BasePrefix;
        // Covers every event so far: {0, 2} after two rounds. The lower bound of 1 keeps the range
        // from being empty when there has been no event.
        p.owned_ranges = {{0, std::max<uint64_t>(s.next_event_seq, 1)}};
        p.coverage_digest = 7;
        p.hard_cap = 64;
        // Descriptors are picked in the order of the state's segments, whatever their order in the
        // shared list, which mixes both indexes.
        for (const auto& seg : s.segments)
            for (const auto& d : descriptors)
                if (d.id == seg.sst_id) p.selected_descriptors.push_back(d);
        return p;
    }

    // The FT4 base one build of the final data makes, with the rewrite's segment id.
    std::string reference_text(const compact::SearchCompactionPlan& plan, const uuid::Bytes& segment_id,
                               uint64_t budget) {
        auto config = text_v4_external::config_from_env(256, 128, 3);
        EXPECT_TRUE(config.ok());
        // The environment's budget is replaced by the share the rewrite's builder had, so that
        // both builds run under the same limit.
        config->memory_budget = budget;
        t4::TextV4BuildContext context;
        context.event_ranges = plan.owned_ranges;
        context.segment_id = segment_id;
        // A delta passes true here and gives each mutation its old and new document; this base
        // passes false and pushes the final documents alone, with no "before".
        auto b = t4::TextV4ExternalBuilder::create(plan.state, context, *config, false, std::nullopt);
        EXPECT_TRUE(b.ok());
        // The model is an ordered map, so nodes are pushed by rising number, and nodes that are
        // deleted or not in the index are skipped.
        for (const auto& [n, version] : model) {
            if (auto doc = document_of(version.second)) {
                EXPECT_TRUE(b->push_mutation({node_n(n), version.first, std::nullopt, *doc}).ok());
            }
        }
        auto done = std::move(*b).finish();
        EXPECT_TRUE(done.ok());
        // An empty string stands for a failed build or one without a base, so a comparison with
        // real bytes fails.
        return done.ok() && *done ? read_fd((*done)->segment.file.get()) : std::string();
    }

    // The V5 base one build of the final data makes.
    std::string reference_vector(uint64_t budget, uint64_t* points) {
        // Spools the final vectors, with no filter values, and builds the graph once. The point
        // count goes out through the pointer only when a base was built; callers set it to 0
        // beforehand.
        auto config = vector_v5_external::settings_from_env();
        EXPECT_TRUE(config.ok());
        config->memory_budget = budget;
        auto spool = v5x::SpoolWriter::create(*config);
        EXPECT_TRUE(spool.ok());
        for (const auto& [n, version] : model) {
            if (auto p = vector_of(version.second)) {
                EXPECT_TRUE(spool->push_row(node_n(n), p->vector, {}).ok());
            }
        }
        auto built = v5x::build(std::move(*spool), vector, compact::vector_build_settings(env_of({})));
        EXPECT_TRUE(built.ok());
        if (!built.ok() || !*built) return {};
        *points = (*built)->point_count;
        return read_fd((*built)->file.get());
    }

    std::string stored(const SstDescriptor& d) {
        auto got = ns.store->get(search_lsm_compact::object_location(ns.paths, d.path));
        EXPECT_TRUE(got.ok());
        return got.ok() ? got->bytes : std::string();
    }

    Write doc(std::mt19937_64& rng, std::string label = "Doc") {
        auto words = [&](int n) {
            std::string s;
            // With n of 0 this gives an empty string, so a body can be present and yet hold no
            // words.
            for (int i = 0; i < n; ++i) s += (i ? " " : "") + kWords[rng() % kWords.size()];
            return s;
        };
        PropertyMap p;
        p["title"] = Value::str(words(1 + static_cast<int>(rng() % 3)));
        // About half the documents have no body property at all.
        if (rng() % 2) p["body"] = Value::str(words(static_cast<int>(rng() % 5)));
        std::vector<float> v(kDim);
        // Components run from -10.0 to 9.9 in steps of 0.1, as the remainder 0 to 199 is shifted
        // by 100 and divided by 10.
        for (auto& x : v) x = static_cast<float>(static_cast<int>(rng() % 200) - 100) / 10.0f;
        // The store keeps no non-finite component; every other odd value reaches the tables.
        switch (rng() % 8) {
            case 0: v.push_back(1.0f); break;  // too long
            case 1: v.pop_back(); break;       // too short
            case 2: v.assign(kDim, 0.0f), v[0] = -0.0f; break;  // zero under cosine
            case 3: p["emb"] = Value::str("not a vector"); break;
            case 4: v.clear(); break;  // no vector at all
            case 5: p["emb"] = Value::vec_i8({3, -7, 0, 12}, 0.25f); break;
            default: break;
        }
        // Two of the cases have already set a property that is not a plain float vector, and it
        // must not be overwritten. An emptied v leaves the property out. Remainders 6 and 7 keep
        // the ordinary vector.
        if (!v.empty() && !p.contains("emb")) p["emb"] = Value::vec(v);
        return std::make_pair(label, p);
    }

    std::unique_ptr<WriterSession> session;
    TextIndexDescriptor text;
    VectorIndexDescriptor vector;
    // Each grows by one segment and one event per round, through the store functions.
    SearchLsmState text_state, vector_state;
    // Delta objects of both indexes, in the order they were stored; the Nodes tables are in the
    // session's manifest instead.
    std::vector<SstDescriptor> descriptors;
    std::map<uint64_t, std::pair<uint64_t, Write>> model;  // node -> (LSN, newest write)
};

// A valid document and vector, so every round changes both indexes.
Write anchor(uint64_t n) {
    // The vector has kDim components and the first is 1, so it is never a zero vector, which
    // cosine could not use.
    PropertyMap p;
    p["title"] = Value::str("anchor " + std::to_string(n));
    p["emb"] = Value::vec({1.0f, static_cast<float>(n), 2.0f, -1.0f});
    return std::make_pair(std::string("Doc"), p);
}

// Runs random histories through the compaction hooks and compares the uploaded bases, byte for
// byte, with a single build of the surviving data. It then installs the outputs in a manifest,
// which must still validate.
TEST_P(BaseRewriteTest, ForcedBasesEqualOneBuildOfTheFinalData) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        const int rounds = 2 + static_cast<int>(rng() % 3);
        for (int r = 0; r < rounds; ++r) {
            std::map<uint64_t, Write> writes;
            for (int i = 0, n = 1 + static_cast<int>(rng() % 30); i < n; ++i) {
                // Only 50 ids per seed, so later rounds often overwrite earlier ones and the merge
                // has versions to choose between. Seed 2 uses 2000 to 2049.
                const uint64_t id = 1000 * seed + rng() % 50;
                switch (rng() % 6) {
                    case 0: writes[id] = std::nullopt; break;
                    case 1: writes[id] = doc(rng, "Other"); break;  // relabelled away
                    default: writes[id] = doc(rng);
                }
            }
            // The anchor's id, such as 2900 for seed 2 and round 0, lies outside the random range,
            // so no random write replaces it and each round changes both indexes.
            writes[1000 * seed + 900 + static_cast<uint64_t>(r)] = anchor(static_cast<uint64_t>(r));
            round(writes);
        }
        const Manifest basis = indexed_basis();
        ASSERT_EQ(validation_text_of(basis), "");
        // Forces a base rewrite, so the test does not depend on the stack being deep enough to
        // call for one.
        const auto vars_env = env_of({{"KORVEL_SEARCH_LSM_FORCE_BASE_COMPACTION", "1"},
                                      {"KORVEL_INDEX_BUILD_MEMORY_BYTES", "1048576"}});
        const search_lsm_compact::SearchLsmCompactionHooks hooks(search_lsm_compact::plan_runner(ns, vars_env),
                                                                 vars_env);
        compact::PreparedCompaction prepared;
        auto done = hooks.prepare_search_outputs(basis, prepared);
        ASSERT_TRUE(done.ok()) << done.error().message();
        ASSERT_EQ(prepared.physical_outputs.size(), 2u);
        // Each accepted output is a base with its object, and a build record of the basis.
        EXPECT_EQ(prepared.base_build_states.size(), 2u);
        for (const auto& out : prepared.physical_outputs) {
            ASSERT_EQ(out.plan.kind, compact::SearchCompactionKind::BasePrefix);
            ASSERT_TRUE(out.descriptor && out.segment);
            // Reads the object back from the store, so the upload is checked along with the build.
            const std::string bytes = stored(*out.descriptor);
            EXPECT_EQ(bytes.size(), out.descriptor->size_bytes);
            const uint64_t share = 524288;  // 1 MiB between two builders
            if (out.plan.state.kind == SearchIndexKind::Text) {
                // Compared inside EXPECT_TRUE so that a mismatch does not print two binary files.
                EXPECT_TRUE(bytes == reference_text(out.plan, out.segment->sst_id, share)) << "text base differs";
                uint64_t docs = 0;
                for (const auto& [n, v] : model) docs += document_of(v.second) ? 1 : 0;
                EXPECT_EQ(std::get<TextIndexStats>(out.descriptor->kind_specific.value).doc_count, docs);
            } else {
                uint64_t points = 0;
                EXPECT_TRUE(bytes == reference_vector(share, &points)) << "vector base differs";
                // reference_vector has just filled in points, so this has to come after the
                // comparison.
                EXPECT_EQ(out.segment->live_payload_count, points);
            }
        }
        // The installed state reads back valid with the new base alone.
        Manifest installed = basis;
        // Outputs are installed one after the other, each rebased on the manifest the previous one
        // left. The replaced objects go out, the new base comes in, and the state of the same kind
        // is swapped for the rebased one.
        for (const auto& out : prepared.physical_outputs) {
            auto rebased = search_lsm_compact::rebase_prepared_output(installed, out, out.plan.state);
            ASSERT_TRUE(rebased.ok()) << rebased.error().message();
            std::erase_if(installed.ssts, [&](const SstDescriptor& d) {
                return std::find(out.replaced.begin(), out.replaced.end(), d.id) != out.replaced.end();
            });
            installed.ssts.push_back(*out.descriptor);
            for (auto& s : installed.search_lsm)
                if (s.kind == rebased->kind) s = *rebased;
        }
        EXPECT_EQ(validation_text_of(installed), "");
        // SetUp does not clear these. Emptying the model as well makes the next seed's references
        // cover its own writes alone.
        text_state = vector_state = SearchLsmState{};
        descriptors.clear();
        model.clear();
        SetUp();
    }
}

// The first round indexes two nodes and the second deletes both, so every delta is replaced and no
// base takes its place.
TEST_P(BaseRewriteTest, EmptiedIndexesBecomeProvenEmpty) {
    round({{1, anchor(1)}, {2, anchor(2)}});
    round({{1, std::nullopt}, {2, std::nullopt}});
    const Manifest basis = indexed_basis();
    ASSERT_EQ(validation_text_of(basis), "");
    const auto e =
        env_of({{"KORVEL_SEARCH_LSM_FORCE_BASE_COMPACTION", "1"}, {"KORVEL_INDEX_BUILD_MEMORY_BYTES", "1048576"}});
    const search_lsm_compact::SearchLsmCompactionHooks hooks(search_lsm_compact::plan_runner(ns, e), e);
    compact::PreparedCompaction prepared;
    auto done = hooks.prepare_search_outputs(basis, prepared);
    ASSERT_TRUE(done.ok()) << done.error().message();
    ASSERT_EQ(prepared.physical_outputs.size(), 2u);
    EXPECT_TRUE(prepared.added_ssts.empty());
    // Two rounds with one delta for each of two indexes make four objects, and all four must go.
    EXPECT_EQ(prepared.removed_sst_ids.size(), descriptors.size());
    Manifest installed = basis;
    for (const auto& out : prepared.physical_outputs) {
        ASSERT_FALSE(out.descriptor);
        ASSERT_TRUE(out.empty_proof);
        auto rebased = search_lsm_compact::rebase_prepared_output(installed, out, out.plan.state);
        ASSERT_TRUE(rebased.ok()) << rebased.error().message();
        // Nothing left but the proof that events 0 and 1 index nothing.
        EXPECT_TRUE(rebased->segments.empty());
        EXPECT_EQ(rebased->proven_empty_event_ranges, (std::vector<SearchEventRange>{{0, 2}}));
        std::erase_if(installed.ssts, [&](const SstDescriptor& d) {
            return std::find(out.replaced.begin(), out.replaced.end(), d.id) != out.replaced.end();
        });
        for (auto& s : installed.search_lsm)
            if (s.kind == rebased->kind) s = *rebased;
    }
    EXPECT_EQ(validation_text_of(installed), "");
}

TEST_P(BaseRewriteTest, IndexWithoutMembersGetsAProofOfEveryWinner) {
    std::mt19937_64 rng(5);
    std::map<uint64_t, Write> writes;
    // Every live node has the other label, so neither index has a member although the tables are
    // not empty.
    for (uint64_t n = 1; n <= 6; ++n) writes[n] = doc(rng, "Other");
    writes[7] = std::nullopt;
    for (const auto& [n, w] : writes) {
        auto lsn = w ? session->upsert_node(node_n(n), {w->first}, w->second) : session->tombstone_node(node_n(n));
        ASSERT_TRUE(lsn.ok());
    }
    commit(*session);
    ASSERT_TRUE(testing::flush_session(*session, ns).ok());
    // round() was not used, so there are no deltas. Setting the next event to 1 gives both plans
    // the owned range {0, 1}.
    text_state.next_event_seq = vector_state.next_event_seq = 1;
    const std::vector<compact::SearchCompactionPlan> plans = {base_plan(SearchIndexKind::Text),
                                                              base_plan(SearchIndexKind::Vector)};
    auto proofs = [&]() -> std::vector<uint64_t> {
        // catalog() is called inside the lambda, so a later call sees the tables flushed in
        // between while the plans stay the same. A changed proof can then come only from the data.
        auto runs = search_lsm_compact::rewrite_bases(catalog(), plans, ns, env_of(share_vars()));
        EXPECT_TRUE(runs.ok()) << runs.error().message();
        std::vector<uint64_t> out;
        if (!runs) return out;
        // Plan order, and one pass: the same peak of open table bytes in every output.
        EXPECT_EQ((*runs)[0].output.plan.state.kind, SearchIndexKind::Text);
        EXPECT_EQ((*runs)[1].output.plan.state.kind, SearchIndexKind::Vector);
        EXPECT_GT((*runs)[0].figures[9], 0u);
        EXPECT_EQ((*runs)[0].figures[9], (*runs)[1].figures[9]);
        for (auto& r : *runs) {
            EXPECT_FALSE(r.output.descriptor || r.output.segment || r.file.valid());
            EXPECT_TRUE(search_lsm_compact::validate_prepared_output(r.output).ok());
            // A missing proof becomes 0, which the checks below reject.
            out.push_back(r.output.empty_proof.value_or(0));
        }
        return out;
    };
    const auto first = proofs();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NE(first[0], 0u);
    EXPECT_NE(first[0], first[1]);  // the plans' identities differ
    // The proof depends on the data and the plan alone, so a second run must give the same values.
    EXPECT_EQ(proofs(), first);
    // Rewriting one non-member with the same content still moves its LSN, and so every proof.
    ASSERT_TRUE(session->upsert_node(node_n(3), {"Other"}, writes[3]->second).ok());
    commit(*session);
    ASSERT_TRUE(testing::flush_session(*session, ns).ok());
    const auto moved = proofs();
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_NE(moved[0], first[0]);
    EXPECT_NE(moved[1], first[1]);
}

// The rewrite runs beside the fetches under the caller's cancellation flag: cut at any check
// (between fetches, in the merge of the tables, in the text and vector builds) the pass fails
// as cancelled at once, with no check after the cut but one the other thread may be making;
// run whole afterwards it writes the bases one build of the data writes.
TEST_P(BaseRewriteTest, CancelledAtEveryCheckThenRunWhole) {
    std::mt19937_64 rng(11);
    for (int r = 0; r < 2; ++r) {
        std::map<uint64_t, Write> writes;
        // The first round writes all 2400 nodes and the second every third one, 800 more: 3200
        // versions in all. 800 nodes have two versions to choose between.
        for (uint64_t n = 1; n <= 2400; n += 1 + static_cast<uint64_t>(r) * 2) writes[n] = doc(rng);
        writes[5000 + static_cast<uint64_t>(r)] = anchor(static_cast<uint64_t>(r));
        round(writes);
    }
    const std::vector<compact::SearchCompactionPlan> plans = {base_plan(SearchIndexKind::Text),
                                                              base_plan(SearchIndexKind::Vector)};
    const uint64_t share = 524288;  // 1 MiB between two builders
    bool whole = false;
    // Each attempt rebuilds its input from the fixture and writes nothing to it, so the runs cut
    // short leave the final whole run the same data to work on.
    const uint64_t cancelled = korvel::testing::cut_at_every_check(
        [&] { return search_lsm_compact::rewrite_bases(catalog(), plans, ns, env_of(share_vars())); },
        [&](auto& runs) {
            // The checks in this callback count for nothing if it is not called, so the flag is
            // tested at the end.
            whole = true;
            ASSERT_EQ(runs->size(), 2u);
            for (auto& run : *runs) {
                // rewrite_bases hands back local files, not uploaded objects, so the bytes are
                // read from the descriptor.
                ASSERT_TRUE(run.output.segment && run.file.valid());
                const std::string bytes = read_fd(run.file.get());
                if (run.output.plan.state.kind == SearchIndexKind::Text) {
                    EXPECT_TRUE(bytes == reference_text(run.output.plan, run.output.segment->sst_id, share));
                } else {
                    uint64_t points = 0;
                    EXPECT_TRUE(bytes == reference_vector(share, &points));
                }
            }
        },
        [&](uint64_t at, uint64_t checks) { EXPECT_LE(checks, at + 1) << "the pass went on past the cut"; });
    // In the bound below, 3200 / 256 is 12 in whole numbers, so at least 22 cuts are expected.
    EXPECT_TRUE(whole);
    // A check per 256 of the 3,200 versions merged at least, and the builds' own.
    EXPECT_GE(cancelled, 3200u / 256 + 10);
}

// Inputs of the session's Nodes tables, fetched, for driving the rewrite by hand.
struct Fetched {
    // The two lists run in parallel: a position from activation_order picks both the input and its
    // bytes.
    std::vector<search_lsm_compact::BaseInput> inputs;
    std::vector<SharedBytes> bytes;
};

// Feeds the rewrite by hand, without the fetching side, to show that it checks what is delivered
// against the plan instead of trusting the sender.
TEST_P(BaseRewriteTest, DeliveryFaultsEndTheRun) {
    for (uint64_t round = 0; round < 3; ++round) {
        for (uint64_t n = 1; n <= 3; ++n) {
            // Rounds interleave their keys (10, 20, 30, then 11, 21, 31, then 12, 22, 32), so the
            // tables overlap and each has a different first key.
            ASSERT_TRUE(session->upsert_node(node_n(10 * n + round), {"Doc"}, anchor(n)->second).ok());
        }
        commit(*session);
        ASSERT_TRUE(testing::flush_session(*session, ns).ok());
    }
    const Manifest m = catalog();
    Fetched f;
    f.inputs = search_lsm_compact::base_inputs(m);
    for (const auto& d : m.ssts) {
        if (d.kind != SstKind::Nodes) continue;
        auto b = compact::fetch_source_sst(ns, d);
        ASSERT_TRUE(b.ok());
        f.bytes.push_back(*b);
    }
    ASSERT_GE(f.inputs.size(), 3u);
    // Worked out once from the unchanged inputs; the cases that alter an input still deliver in
    // this order.
    const auto order = search_lsm_compact::activation_order(f.inputs);
    text_state.next_event_seq = 1;
    const std::vector<compact::SearchCompactionPlan> plans = {base_plan(SearchIndexKind::Text)};

    struct Case {
        const char* name;
        std::function<void(search_lsm_compact::BaseFetchChannel&, std::vector<search_lsm_compact::BaseInput>&)> feed;
        std::string want;
    };
    // A delivery is a table's position with its bytes, so sending a wrong position shows as a
    // wrong order.
    auto send = [&](search_lsm_compact::BaseFetchChannel& c, uint64_t p) { c.send({p, f.bytes[p]}); };
    const std::vector<Case> cases = {
        {"in order", [&](auto& c, auto&) { for (auto p : order) send(c, p); }, "ok"},
        {"stream ends early", [&](auto& c, auto&) { send(c, order[0]); },
         "invariant violation: Search-LSM base fetch stream ended before all planned Nodes SSTs arrived"},
        {"out of order",
         [&](auto& c, auto&) {
             send(c, order[1]);
             send(c, order[0]);
         },
         "invariant violation: Search-LSM base fetch delivery disagrees with activation order"},
        {"first key is not min_key",
         [&](auto& c, auto& inputs) {
             // A manifest whose min_key lies below the table's first row.
             inputs[order[0]].min_key = node_n(0);
             // The lowered key belongs to the table that was already first, so the order still
             // holds and the mismatch with the first row is what gets reported.
             for (auto p : order) send(c, p);
         },
         "corrupted artefact at <search-lsm-compaction-input>: Nodes SST first key disagrees with manifest min_key"},
        {"table columns differ from the declaration",
         [&](auto& c, auto& inputs) {
             // Declares a column the table does not have; the bytes themselves are sound.
             inputs[order[0]].declared_properties.push_back({"extra", DataType::of(DataTypeKind::Utf8), true});
             for (auto p : order) send(c, p);
         },
         "corrupted artefact at <compaction-input>: node SST schema does not match the declared node schema"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, since feed may change the inputs.
        auto inputs = f.inputs;
        // Feeding ends before the rewrite starts, on the same thread, so the channel must hold
        // every table at once or send() would block for good.
        search_lsm_compact::BaseFetchChannel channel(16);
        c.feed(channel, inputs);
        // Closing tells the rewrite that nothing more will come; the early-ending case would
        // otherwise wait forever.
        channel.close_sender();
        auto r = search_lsm_compact::run_base_rewrite(search_lsm_compact::base_catalog(m), plans, inputs, channel,
                                                      {}, env_of(share_vars()));
        EXPECT_EQ(r ? "ok" : r.error().message(), c.want) << c.name;
    }
}

// Injects one failure per case into a full pass and expects its own error text, with nothing left
// in the prepared outputs.
TEST_P(BaseRewriteTest, FailuresEndThePass) {
    std::mt19937_64 rng(9);
    // More tables than the channel holds, so a feeder that kept sending would block.
    for (int r = 0; r < 4; ++r) {
        std::map<uint64_t, Write> writes;
        // Ids are apart from round to round (0 to 7, 100 to 107 and so on), so no write here
        // replaces an earlier one.
        for (uint64_t n = 0; n < 8; ++n) writes[100 * static_cast<uint64_t>(r) + n] = doc(rng);
        writes[1000 + static_cast<uint64_t>(r)] = anchor(static_cast<uint64_t>(r));
        round(writes);
    }
    const Manifest basis = indexed_basis();
    std::vector<std::string> nodes_paths;
    for (const auto& d : basis.ssts)
        if (d.kind == SstKind::Nodes) nodes_paths.push_back(d.path);
    ASSERT_GE(nodes_paths.size(), 4u);

    auto fail_upload = [&](std::string suffix) {
        // The suffix is captured by value because the rule outlives this call. Both kinds of
        // upload are covered, so the failure does not depend on how the object is sent.
        faulty->rule = [suffix](testing::StoreOp op, const std::string& key) -> std::optional<ObjectStoreError> {
            if ((op == testing::StoreOp::Put || op == testing::StoreOp::Multipart) && key.ends_with(suffix))
                return ObjectStoreError{ObjectStoreError::Kind::Generic, "injected error: upload"};
            return std::nullopt;
        };
    };
    struct Case {
        const char* name;
        std::map<std::string, std::string> vars;
        std::function<void()> arm;
        std::string want;  // a part of the error's display text
    };
    // The deltas were stored before any rule is armed, so ".ft4" hits only the new text base.
    // Vector deltas end in ".vg6", which ".vg" does not match. The damaged-table case comes last
    // because it alters the store for good, and a case after it could fail on that table instead.
    const std::vector<Case> cases = {
        {"upload of the text base fails", {}, [&] { fail_upload(".ft4"); }, "injected error: upload"},
        {"upload of the vector base fails", {}, [&] { fail_upload(".vg"); }, "injected error: upload"},
        {"a Nodes table cannot be fetched", {},
         [&] {
             // Fails the second table, so the pass already has other work under way when the error
             // comes.
             faulty->rule = [&](testing::StoreOp op, const std::string& key) -> std::optional<ObjectStoreError> {
                 if (op != testing::StoreOp::Put && key.ends_with(nodes_paths[1]))
                     return ObjectStoreError{ObjectStoreError::Kind::Generic, "injected error: fetch"};
                 return std::nullopt;
             };
         },
         "injected error: fetch"},
        {"the vector build refuses its settings", {{"KORVEL_VECTOR_BRANCH_FACTOR", "0"}}, [] {}, "branch"},
        {"no memory share for two builders", {{"KORVEL_INDEX_BUILD_MEMORY_BYTES", "65536"}}, [] {},
         "precondition failed"},
        // The rewrite stops at the first table; the feeder must stop too, and the rewrite's
        // own error is the outcome.
        {"the first table is damaged", {},
         [&] {
             // Every Nodes table is replaced, so whichever is opened first is damaged. The filler
             // has the original length, so the failure comes from opening the file and not from
             // its size.
             for (const auto& d : basis.ssts) {
                 if (d.kind != SstKind::Nodes) continue;
                 const auto key = search_lsm_compact::object_location(ns.paths, d.path);
                 auto got = plain.store->get(key);
                 ASSERT_TRUE(got.ok());
                 ASSERT_TRUE(plain.store->remove(key).ok());
                 ASSERT_TRUE(plain.store->put(key, std::string(got->bytes.size(), 'x'), PutMode::create()).ok());
             }
         },
         "parquet open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> vars = {{"KORVEL_SEARCH_LSM_FORCE_BASE_COMPACTION", "1"},
                                                   {"KORVEL_INDEX_BUILD_MEMORY_BYTES", "1048576"}};
        // A case's own settings override the two defaults, which is how the memory case shrinks
        // the budget to 65536.
        for (const auto& [k, v] : c.vars) vars[k] = v;
        const auto e = env_of(vars);
        c.arm();
        const search_lsm_compact::SearchLsmCompactionHooks hooks(search_lsm_compact::plan_runner(ns, e), e);
        compact::PreparedCompaction prepared;
        auto done = hooks.prepare_search_outputs(basis, prepared);
        // Disarmed before the assertions, so a failed one cannot leave the rule in place.
        faulty->rule = nullptr;
        ASSERT_FALSE(done.ok());
        EXPECT_NE(done.error().message().find(c.want), std::string::npos) << done.error().message();
        // Holds even when only one of the two uploads failed: the pass is accepted as a whole or
        // not at all.
        EXPECT_TRUE(prepared.physical_outputs.empty());
        EXPECT_TRUE(prepared.added_ssts.empty());
    }
    // A rewrite that dies (here on reading its settings) is reported as such, never as the
    // feeder's view of a closed channel.
    const env::Lookup throwing = [](const char* name) -> env::Value {
        // Only the memory setting throws; every other name reads as unset. The exception has to
        // come back as an error result, and its text must survive in the message.
        if (std::string_view(name) == "KORVEL_INDEX_BUILD_MEMORY_BYTES") throw std::runtime_error("settings gone");
        return std::nullopt;
    };
    const auto plans = std::vector<compact::SearchCompactionPlan>{base_plan(SearchIndexKind::Text)};
    auto died = search_lsm_compact::rewrite_bases(basis, plans, ns, throwing);
    ASSERT_FALSE(died.ok());
    EXPECT_EQ(died.error().message(), "invariant violation: Search-LSM base compaction build panicked: settings gone");
}

// ---- Hand-written Nodes tables: rows the session never writes (no label ids, equal versions
// in two tables, empty tables). Non-finite components cannot reach a table at all: the store
// refuses them and a row's JSON has no form for them.

struct Row {
    uint64_t node = 0;
    uint64_t lsn = 0;
    std::optional<NodeWriteRecord> record;  // none: a tombstone
};

// The label belongs to the table and decides membership for rows that carry no label ids of their
// own.
struct Table {
    std::string label;
    std::vector<Row> rows;
};

NodeWriteRecord record(std::vector<uint32_t> labels, PropertyMap properties) {
    NodeWriteRecord r;
    r.labels = std::move(labels);
    r.properties = std::move(properties);
    return r;
}

// Rewrites the hand tables for one index ("docs" or "emb" over label id 0, "Doc"): the rows
// written, or the error's display text.
std::string rewrite_tables(SearchIndexKind kind, const std::vector<Table>& tables) {
    // Writes each table to bytes, delivers them through a channel and runs the rewrite for one
    // index. The result is short text, such as "1" or "0 (proof)", so that a case can state its
    // outcome in one string.
    search_lsm_compact::BaseCatalog catalog;
    // Ids follow the position in this list: 0 is "Doc" and 1 is "Other".
    catalog.label_dict = LabelDict({"Doc", "Other"});
    TextIndexDescriptor text{"docs", "Doc", {"title"}};
    catalog.text_indexes = {text};
    // Two components and a Euclidean metric, unlike the fixture's cosine index; a zero vector is
    // therefore an ordinary member here.
    catalog.vector_indexes = {*VectorIndexDescriptor::make("emb", "Doc", "emb", 2, Metric::Euclidean, 16, 32, 1.2f,
                                                           Quantization::None)};
    std::vector<search_lsm_compact::BaseInput> inputs;
    // Room for every table, since all of them are sent before the rewrite begins to read.
    search_lsm_compact::BaseFetchChannel channel(tables.size() + 1);
    std::vector<SharedBytes> bytes;
    for (const auto& t : tables) {
        auto w = NodeSstWriter::create(LabelDef{t.label, {}}, NodeSstWriterOptions{}, 64);
        EXPECT_TRUE(w.ok());
        for (const auto& r : t.rows) {
            // A null payload is how a tombstone is written.
            auto payload = r.record ? std::make_shared<const std::string>(r.record->to_json()) : nullptr;
            EXPECT_TRUE((*w)->push_row(NodeSstRow{node_n(r.node), r.lsn, payload}).ok());
        }
        auto done = (*w)->finish();
        EXPECT_TRUE(done.ok()) << done.error().message();
        search_lsm_compact::BaseInput input;
        input.table_label = t.label;
        // An empty table has no first row to take the key from, so any key will do; the case that
        // uses it expects the table to be refused.
        input.min_key = t.rows.empty() ? node_n(0) : node_n(t.rows.front().node);
        input.size_bytes = done->bytes.size();
        inputs.push_back(input);
        bytes.push_back(done->bytes);
    }
    // Input positions keep the order of the test's list, which settles ties between equal
    // versions, while delivery follows the activation order.
    for (auto p : search_lsm_compact::activation_order(inputs)) channel.send({p, bytes[p]});
    channel.close_sender();
    compact::SearchCompactionPlan plan;
    plan.kind = compact::SearchCompactionKind::BasePrefix;
    plan.state.kind = kind;
    plan.state.index_name = kind == SearchIndexKind::Text ? "docs" : "emb";
    plan.state.generation_id = uuid::new_v7();
    plan.state.status = SearchLsmStatus::Active;
    plan.state.catalog_signature = "sig";
    plan.state.next_event_seq = 1;
    plan.owned_ranges = {{0, 1}};
    auto runs = search_lsm_compact::run_base_rewrite(catalog, {plan}, inputs, channel, {}, env_of(share_vars()));
    if (!runs) return runs.error().message();
    // The count comes from the run's figures, and the suffix shows whether it ended with a proof
    // instead of a base.
    return std::to_string((*runs)[0].figures[2]) + ((*runs)[0].output.empty_proof ? " (proof)" : "");
}

TEST(BaseRewriteTables, WinnersAndMembership) {
    const PropertyMap titled = {{"title", Value::str("x y")}};
    auto vec = [](std::vector<float> v) { return PropertyMap{{"emb", Value::vec(std::move(v))}}; };
    struct Case {
        const char* name;
        SearchIndexKind kind;
        std::vector<Table> tables;
        std::string want;
    };
    // A row reads as node, LSN, record. In the case of equal versions, both rows are node 1 at LSN
    // 5 and the earlier table decides: label id 0 first gives "1", label id 1 first gives "0
    // (proof)". Among the odd vectors, the string and those of one and three components drop out,
    // while {0, 0} and {1, 2} stay, which gives "2".
    const std::vector<Case> cases = {
        {"label id makes a member in any table", SearchIndexKind::Text, {{"Other", {{1, 5, record({0}, titled)}}}},
         "1"},
        {"no label ids: the table's label decides", SearchIndexKind::Text,
         {{"Doc", {{1, 5, record({}, titled)}}}, {"Other", {{2, 6, record({}, titled)}}}}, "1"},
        {"another label id is not a member", SearchIndexKind::Text, {{"Doc", {{1, 5, record({1}, titled)}}}},
         "0 (proof)"},
        {"a newer tombstone hides the live row", SearchIndexKind::Text,
         {{"Doc", {{1, 5, record({0}, titled)}}}, {"Doc", {{1, 9, std::nullopt}}}}, "0 (proof)"},
        {"a newer live row wins over an older tombstone", SearchIndexKind::Text,
         {{"Doc", {{1, 9, record({0}, titled)}}}, {"Doc", {{1, 5, std::nullopt}}}}, "1"},
        {"equal versions: the first input wins (member)", SearchIndexKind::Text,
         {{"Doc", {{1, 5, record({0}, titled)}}}, {"Doc", {{1, 5, record({1}, titled)}}}}, "1"},
        {"equal versions: the first input wins (not a member)", SearchIndexKind::Text,
         {{"Doc", {{1, 5, record({1}, titled)}}}, {"Doc", {{1, 5, record({0}, titled)}}}}, "0 (proof)"},
        {"odd vectors are left out", SearchIndexKind::Vector,
         {{"Doc",
           {{1, 5, record({0}, PropertyMap{{"emb", Value::str("1, 2")}})},
            {2, 5, record({0}, vec({1}))},
            {3, 5, record({0}, vec({1, 2, 3}))},
            {4, 5, record({0}, vec({0, 0}))},
            {5, 5, record({0}, vec({1, 2}))}}}},
         "2"},
        {"an empty table", SearchIndexKind::Text, {{"Doc", {}}},
         "invariant violation: manifest references an empty Nodes SST during Search-LSM compaction"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_tables(c.kind, c.tables), c.want) << c.name;
}

TEST(BaseRewriteParts, FilterValuesOfASpoolRow) {
    // The result has one entry per requested name, in the requested order. The string and the
    // boolean come through; the integer is given as an unset value, just like the missing
    // property.
    const PropertyMap row = {{"tag", Value::str("a")}, {"flag", Value::boolean(true)}, {"n", Value::i64(3)}};
    const auto got = search_lsm_compact::extract_base_document({"flag", "missing", "n", "tag"}, &row);
    const v5x::RowFilters want = {
        {"flag", Value::boolean(true)}, {"missing", Value()}, {"n", Value()}, {"tag", Value::str("a")}};
    EXPECT_EQ(got, want);
    // Without a row, each requested name still gets an entry, with an unset value.
    EXPECT_EQ(search_lsm_compact::extract_base_document({"tag"}, nullptr), (v5x::RowFilters{{"tag", Value()}}));
}

// Runs every TEST_P above once per store backend and names each run after it; the plain TEST cases
// run once.
INSTANTIATE_TEST_SUITE_P(Stores, BaseRewriteTest, ::testing::ValuesIn(testing::backends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel::base_rewrite_test
