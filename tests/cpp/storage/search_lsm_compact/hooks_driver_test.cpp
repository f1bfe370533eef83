// The compaction driver's prepare and install phases with the search-index hooks over
// hand-made namespaces (search indexes only, no Nodes tables): the prepared output is checked
// against the basis, replayed at install onto a manifest a flush moved meanwhile, and its
// rebased state committed with a fresh barrier object.
#include <gtest/gtest.h>

#include "stack_fixture.h"
#include "storage/compact/compaction_settings.h"
#include "storage/compact/install_prepared.h"
#include "storage/compact/prepare_compaction.h"
#include "storage/protocol/manifest_commit.h"
#include "storage/protocol/manifest_load.h"
#include "storage/protocol/writer_claim.h"
#include "storage/search_lsm/barrier_decoder.h"
#include "storage/search_lsm_compact/plan_physical.h"
#include "storage/search_lsm_compact/search_compaction_hooks.h"
#include "storage/store/memory_store.h"

namespace korvel::search_lsm_compact {
namespace {

using namespace search_compact_test;
using compact::PhysicalSearchOutput;

// Answers each name with an empty value, so the hooks fall back to their built-in settings and the
// test does not depend on the environment it runs in.
env::Lookup no_env() {
    return [](const char*) { return env::Value{}; };
}

// Each test starts from a namespace bootstrapped in memory. `loaded` holds the manifest that
// commit() wrote last, and prepare() takes it as the basis. An install commits without going
// through commit(), so `loaded` is stale afterwards and the tests read the result back with
// load_current.
class HooksDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns = NamespaceStore{make_memory_store(), NamespacePaths("", "acme")};
        auto base = manifest::bootstrap(ns, writer.writer_id);
        ASSERT_TRUE(base.ok()) << base.error().message();
        loaded = *base;
    }

    // Commits the search part of `m` as the next manifest.
    LoadedManifest commit(const Manifest& m) {
        // Starts from the last committed manifest, not from `m`, so that whatever is not copied
        // below carries over. In particular search_index_builds is not taken from `m`: build
        // records seen later come from an install, not from a fixture.
        Manifest next = loaded.manifest;
        next.version += 1;
        next.created_at = Timestamp::now();
        next.schema = m.schema;
        next.vector_indexes = m.vector_indexes;
        next.text_indexes = m.text_indexes;
        next.ssts = m.ssts;
        next.search_lsm = m.search_lsm;
        // `loaded` is the state this commit follows, and the version is one above it, so commits
        // have to go through here one after another for the chain to hold.
        auto done = manifest::commit(ns, writer, loaded, next);
        EXPECT_TRUE(done.ok()) << done.error().message();
        loaded = *done;
        return loaded;
    }

    // Reads `loaded` at the time of the call. A test must prepare before it commits its simulated
    // flush, or the basis would already contain that flush.
    StorageResult<compact::PreparedCompaction> prepare(const compact::SearchCompactionHooks& hooks) {
        return compact::prepare_compaction(compact::CompactionBasis{loaded, ns, writer},
                                           {compact::kDefaultBaseBytes, compact::kDefaultLevelRatio}, hooks);
    }

    // Runs that make the correct output with object for each plan.
    PlanRunner correct_runs(std::function<void(std::vector<PhysicalSearchOutput>&)> spoil = {}) {
        // The runner captures `this` and draws on the fixture's `ids` when the hooks call it
        // during prepare, so the fixture must outlive the hooks. `spoil` sees the finished outputs
        // last and may copy or damage them before prepare checks them.
        return [this, spoil](const Manifest&, const std::vector<SearchCompactionPlan>& plans)
                   -> StorageResult<std::vector<PhysicalSearchOutput>> {
            std::vector<PhysicalSearchOutput> out;
            for (const auto& p : plans) out.push_back(output_of(p, ids, true));
            if (spoil) spoil(out);
            return out;
        };
    }

    // A placeholder without a store; SetUp replaces it before a test body runs.
    NamespaceStore ns{nullptr, NamespacePaths("", "acme")};
    WriterIdentity writer{uuid::new_v7(), 0};
    LoadedManifest loaded;
    Ids ids;
};

TEST_F(HooksDriverTest, DeltaRunPreparedThenInstalledOverAFlush) {
    const Manifest basis = commit(stack(SearchIndexKind::Text, 1000, 6, ids, false)).manifest;
    ASSERT_EQ(validation_text(basis), "");
    std::vector<PhysicalSearchOutput> made;
    // `made` receives a copy of what the runner returned, which shows further down that it was
    // called for exactly one plan.
    const SearchLsmCompactionHooks hooks(
        correct_runs([&](std::vector<PhysicalSearchOutput>& out) { made = out; }), no_env());
    EXPECT_TRUE(*hooks.has_search_work(basis));
    // The vector index has no state at all.
    EXPECT_TRUE(*hooks.needs_index_build(basis));

    auto prepared = prepare(hooks);
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
    ASSERT_EQ(made.size(), 1u);
    ASSERT_EQ(prepared->physical_outputs.size(), 1u);
    const PhysicalSearchOutput& out = prepared->physical_outputs[0];
    EXPECT_EQ(out.plan.first_segment, 1u);
    // The output must account for itself completely: the objects it replaces are exactly those the
    // install removes, and its descriptor is the only one added.
    EXPECT_EQ(prepared->removed_sst_ids, out.replaced);
    EXPECT_EQ(prepared->added_ssts, std::vector<SstDescriptor>{*out.descriptor});

    // A flush appends a delta before the install.
    Manifest flushed = basis;
    // `flushed` starts as a copy of the basis, so each segment the plan selected is still there
    // unchanged. The new segment only follows them, which is the case the install can replay onto.
    const uuid::Bytes later = append_segment(flushed, SearchIndexKind::Text, ids, SearchSegmentRole::Delta, 1, 1, false);
    const LoadedManifest current = commit(flushed);
    auto installed = compact::install_prepared(*prepared, current, writer, ns, hooks);
    ASSERT_TRUE(installed.ok()) << installed.error().message();

    // Read back from the store, so the checks below look at what was really committed and not at a
    // value the install handed over.
    const LoadedManifest committed = *manifest::load_current(ns);
    const Manifest& after = committed.manifest;
    EXPECT_EQ(after.version, current.manifest.version + 1);
    EXPECT_EQ(validation_text(after), "");
    const SearchLsmState& s = after.search_lsm[0];
    // Segment 0 lies before the run and stays. The run from segment 1 onwards collapses into the
    // one output, and the flushed delta keeps its place behind it. Any other order would change
    // which segment counts as newer.
    EXPECT_EQ(segment_ids(s), (std::vector<uuid::Bytes>{basis.search_lsm[0].segments[0].sst_id, out.descriptor->id, later}));
    // The state is pinned by a new barrier object holding exactly it.
    ASSERT_TRUE(s.compat_barrier_sst_id);
    EXPECT_NE(*s.compat_barrier_sst_id, *basis.search_lsm[0].compat_barrier_sst_id);
    // The const_cast only satisfies the helper's parameter type; the manifest is looked up here
    // and not written.
    const SstDescriptor& barrier = sst_by_id(const_cast<Manifest&>(after), *s.compat_barrier_sst_id);
    auto bytes = ns.store->get(ns.paths.join({}) + "/" + barrier.path);
    ASSERT_TRUE(bytes.ok());
    auto decoded = search_lsm::decode_barrier_object(bytes->bytes);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, s);
    // Nothing more is due.
    EXPECT_FALSE(*hooks.has_search_work(after));
}

TEST_F(HooksDriverTest, ForcedBaseRewriteLeavesABuildRecord) {
    const Manifest basis = commit(stack(SearchIndexKind::Vector, 5, 2, ids, false)).manifest;
    const SearchLsmCompactionHooks hooks(
        correct_runs(),
        [](const char* name) {
            // Wrapping the name in a string_view compares the characters; a bare comparison with
            // the literal would compare pointers. The value has spaces around it, and the
            // BasePrefix plan asserted below shows that it still counts as switched on.
            return std::string_view(name) == "KORVEL_SEARCH_LSM_FORCE_BASE_COMPACTION" ? env::Value{" yes "} : env::Value{};
        });
    auto prepared = prepare(hooks);
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
    ASSERT_EQ(prepared->physical_outputs.size(), 1u);
    const PhysicalSearchOutput& out = prepared->physical_outputs[0];
    ASSERT_EQ(out.plan.kind, SearchCompactionKind::BasePrefix);
    ASSERT_EQ(prepared->base_build_states.size(), 1u);
    EXPECT_EQ(prepared->base_build_states[0].name, "emb");
    // The signature ties the build record to the catalog it was built under, so it must equal the
    // one computed from the basis's own schema and index descriptor.
    EXPECT_EQ(prepared->base_build_states[0].catalog_signature,
              search_lsm::vector_catalog_signature(basis.schema.labels, basis.vector_indexes[0]));

    Manifest flushed = basis;
    const uuid::Bytes later = append_segment(flushed, SearchIndexKind::Vector, ids, SearchSegmentRole::Delta, 1, 2, false);
    const LoadedManifest current = commit(flushed);
    auto installed = compact::install_prepared(*prepared, current, writer, ns, hooks);
    ASSERT_TRUE(installed.ok()) << installed.error().message();
    const LoadedManifest committed = *manifest::load_current(ns);
    const Manifest& after = committed.manifest;
    EXPECT_EQ(validation_text(after), "");
    const SearchLsmState& s = after.search_lsm[0];
    // Unlike a delta run, a base rewrite starts at segment 0, so nothing of the old stack remains
    // in front of the output. Only the segment flushed after the prepare follows it.
    EXPECT_EQ(segment_ids(s), (std::vector<uuid::Bytes>{out.descriptor->id, later}));
    EXPECT_EQ(s.base_frontier, std::optional<uint64_t>(3));
    // commit() never copies build records, so the ones found here were written by the install from
    // the prepared result.
    EXPECT_EQ(after.search_index_builds, prepared->base_build_states);
}

TEST_F(HooksDriverTest, InstallAbandonsWhenASelectedObjectChanged) {
    const Manifest basis = commit(stack(SearchIndexKind::Vector, 1000, 6, ids, false)).manifest;
    const SearchLsmCompactionHooks hooks(
        correct_runs(),
        no_env());
    auto prepared = prepare(hooks);
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
    Manifest moved = basis;
    // The id stays and only the path changes. A search by id would still find the object, so the
    // install has to compare the whole descriptor with the one it selected at prepare time.
    sst_by_id(moved, prepared->physical_outputs[0].replaced[2]).path += "-moved";
    const LoadedManifest current = commit(moved);
    auto installed = compact::install_prepared(*prepared, current, writer, ns, hooks);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().message(),
              "precondition failed: abandoning physical Search-LSM compaction: selected descriptor " +
                  uuid::to_string(prepared->physical_outputs[0].replaced[2]) + " changed, disappeared, or became ambiguous");
    // The version is still that of the simulated flush: a refused install leaves no manifest of
    // its own behind.
    EXPECT_EQ(manifest::load_current(ns)->manifest.version, current.manifest.version);
}

TEST_F(HooksDriverTest, PrepareRefusesABadOutputAndDefaultHooksPrepareNothing) {
    commit(stack(SearchIndexKind::Text, 1000, 6, ids, false));
    // The document count in the first output's statistics is raised by one, so it no longer equals
    // the sum over the replaced segments. The object itself is left as it was, which shows that
    // prepare compares the statistics with the sources.
    const SearchLsmCompactionHooks wrong(
        correct_runs([](std::vector<PhysicalSearchOutput>& out) { out[0].segment->stats.doc_count.delta += 1; }),
        no_env());
    auto refused = prepare(wrong);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "invariant violation: prepared DeltaRun statistics do not equal the authenticated source sum");

    // Without runs the pass prepares no search output, though the plan counts as work.
    const SearchLsmCompactionHooks idle({}, no_env());
    EXPECT_TRUE(*idle.has_search_work(loaded.manifest));
    auto nothing = prepare(idle);
    ASSERT_TRUE(nothing.ok()) << nothing.error().message();
    EXPECT_TRUE(nothing->physical_outputs.empty());
    EXPECT_TRUE(nothing->removed_sst_ids.empty());

    // A broken setting fails the prepare phase but not work detection.
    const SearchLsmCompactionHooks bad_env(
        [&](const Manifest&, const std::vector<SearchCompactionPlan>&) -> StorageResult<std::vector<PhysicalSearchOutput>> {
            return std::vector<PhysicalSearchOutput>{};
        },
        [](const char* name) {
            return std::string_view(name) == "KORVEL_SEARCH_LSM_MAX_SEGMENTS" ? env::Value{"1"} : env::Value{};
        });
    EXPECT_TRUE(*bad_env.has_search_work(loaded.manifest));
    auto failed = prepare(bad_env);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "precondition failed: KORVEL_SEARCH_LSM_MAX_SEGMENTS must be at least 2");
}

TEST(SearchLsmCompactionHooksAdapters, ReturnStorageErrorsInTheHookOrder) {
    Ids ids;
    const Manifest m = stack(SearchIndexKind::Text, 10, 2, ids);
    // No store, runner or environment is needed here: the adapters under test work on their
    // arguments alone.
    const SearchLsmCompactionHooks hooks;
    EXPECT_TRUE(hooks.validate_manifest(m).ok());
    Manifest broken = m;
    broken.search_lsm[0].generation_id = uuid::Bytes{};
    auto refused = hooks.validate_manifest(broken);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "invariant violation: " + validation_text(broken));

    const SearchLsmState& s = m.search_lsm[0];
    auto bytes = hooks.encode_barrier_object(s);
    ASSERT_TRUE(bytes.ok());
    EXPECT_TRUE(hooks.verify_barrier_footer(*bytes, s).ok());
    SearchLsmState other = s;
    // A single counter that is off by one is enough for a mismatch, so a barrier left from an
    // earlier step of the same generation cannot pass for the current one.
    other.next_event_seq += 1;
    auto mismatch = hooks.verify_barrier_footer(*bytes, other);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().message(),
              "invariant violation: search LSM compatibility barrier: footer state does not match the manifest generation");
    // ids() gives a new id on each call, so the expected descriptor below has to take its id from
    // `d` instead of drawing another.
    const SstDescriptor d = hooks.barrier_descriptor(s, ids(), 0, "sst/level0/x.slb", bytes->size());
    SstDescriptor canonical = search_lsm::barrier_descriptor(s, d.id, 0, "sst/level0/x.slb", bytes->size());
    canonical.created_at = d.created_at;  // stamped now
    EXPECT_EQ(d, canonical);
}

}  // namespace
}  // namespace korvel::search_lsm_compact
