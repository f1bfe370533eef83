// Whole passes over a writer session: reads before and after, what the install keeps and
// refuses, and the store faults a pass meets.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "compaction_test_util.h"
#include "storage/compact/compaction_driver.h"
#include "storage/compact/compaction_settings.h"
#include "storage/compact/leveled_plan.h"
#include "storage/ingest/session_compaction.h"
#include "storage/ingest/session_fixture.h"
#include "storage/spool/scoped_env.h"

namespace korvel {
namespace {

using testing::flush_session;
using testing::node_n;

// Builds small tables by staging writes and calling commit_and_flush, runs a pass, then checks the
// report, the manifest and the values read back. Most tests run the pass through the compact
// helper; two call prepare and install separately, so that the manifest can change in between.
// Store faults and read counts come from hooks on faulty, which a test clears before it goes on to
// its next checks, while plain is used to look at or alter the stored objects directly. Both
// mutexes belong to the fixture and are shared by the passes of a test.
class CompactionPassTest : public testing::SessionTest {
protected:
    // Returns the result unchecked, so tests can expect failures as well. The helper shares its
    // name with the namespace, but a name before :: is never looked up as a function, so
    // compact::run_compaction still resolves.
    StorageResult<CompactionReport> compact(WriterSession& s) {
        SessionCompaction session(s, writer_mutex);
        return compact::run_compaction(session, compaction_mutex);
    }
    // Only stages the write; commit_and_flush makes it durable. A failed ASSERT in these helpers
    // ends the helper and marks the test failed, but the calling test runs on.
    static void upsert(WriterSession& s, uint64_t n, int64_t v, std::vector<std::string> labels = {"Doc"}) {
        ASSERT_TRUE(s.upsert_node(node_n(n), labels, PropertyMap{{"v", Value::i64(v)}}).ok());
    }
    static void edge(WriterSession& s, uint64_t a, uint64_t b, int64_t w) {
        ASSERT_TRUE(s.upsert_edge("R", node_n(a), node_n(b), PropertyMap{{"w", Value::i64(w)}}).ok());
    }
    // Each call puts its writes into level 0 tables of their own, so the number of calls sets how
    // many versions of a key a pass has to merge.
    void commit_and_flush(WriterSession& s) {
        commit(s);
        auto f = flush_session(s, ns);
        ASSERT_TRUE(f.ok()) << f.error().message();
    }
    // Reads through a new snapshot at each call, so it sees the manifest of that moment. An absent
    // node and a failed lookup both give nullopt, but the failure is also recorded by the EXPECT.
    static std::optional<int64_t> value_of(const WriterSession& s, uint64_t n) {
        auto r = s.snapshot().lookup_node_by_id(node_n(n));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
        if (!r.ok() || !*r) return std::nullopt;
        return testing::i64_of((*r)->properties.at("v"));
    }
    // Maps each destination to its w value; a failed read is recorded and gives an empty map.
    static std::map<uint64_t, int64_t> out_of(const WriterSession& s, uint64_t n) {
        auto r = s.snapshot().out_edges("R", node_n(n));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
        std::map<uint64_t, int64_t> out;
        if (!r.ok()) return out;
        for (const auto& e : *r) {
            uint64_t dst = 0;
            // Folds the low eight id bytes with the highest first: bytes ending in 1, 44 give 1 *
            // 256 + 44 = 300.
            for (int i = 8; i < 16; ++i) dst = dst << 8 | e.dst.bytes[i];
            out[dst] = testing::i64_of(e.properties.at("w"));
        }
        return out;
    }
    static size_t tables_of(const WriterSession& s, SstKind kind) {
        size_t n = 0;
        // The comparison adds 0 or 1, and tables of every level count.
        for (const auto& d : s.manifest_state().manifest.ssts) n += d.kind == kind;
        return n;
    }

    std::mutex writer_mutex, compaction_mutex;
};

TEST_P(CompactionPassTest, EmptyNamespaceReportsNothingToDo) {
    auto s = open_session();
    auto r = compact(*s);
    ASSERT_TRUE(r.ok()) << r.error().message();
    CompactionReport want;
    // Every other field stays at its default, so the comparison below also proves that no count
    // moved and no manifest version was spent.
    want.manifest_version_before = want.manifest_version_after = s->manifest_state().manifest.version;
    EXPECT_EQ(*r, want);
}

// Three flushes bring 200 rows, 20 newer versions and 10 tombstones, 230 entries in all. The merge
// keeps one version for each of 200 ids and drops the ten deleted ones, which leaves 190 rows.
TEST_P(CompactionPassTest, LeveledMergeOfOneLabelKeepsNewestVersionsAndDropsTombstones) {
    auto s = open_session();
    for (uint64_t n = 1; n <= 200; ++n) upsert(*s, n, static_cast<int64_t>(n));
    commit_and_flush(*s);
    for (uint64_t n = 1; n <= 20; ++n) upsert(*s, n, 1000 + static_cast<int64_t>(n));
    commit_and_flush(*s);
    for (uint64_t n = 191; n <= 200; ++n) ASSERT_TRUE(s->tombstone_node(node_n(n)).ok());
    commit_and_flush(*s);
    // Taken while the three level 0 tables are still listed, and used after the pass has replaced
    // them.
    Snapshot before = s->snapshot();

    auto r = compact(*s);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->applied);
    EXPECT_EQ(r->l0_before, 3u);
    EXPECT_EQ(r->l0_after, 0u);
    EXPECT_EQ(r->source_ssts_removed, 3u);
    EXPECT_EQ(r->new_ssts_written, 1u);
    EXPECT_GT(r->manifest_version_after, r->manifest_version_before);
    EXPECT_EQ(tables_of(*s, SstKind::Nodes), 1u);
    const SstDescriptor& out = s->manifest_state().manifest.ssts.back();
    EXPECT_EQ(out.level, 1u);
    EXPECT_EQ(out.row_count, 190u) << "a single-scope bottom merge drops tombstones";
    EXPECT_TRUE(compact::in_current_shape(out, compact::scope_properties(s->manifest_state().manifest.schema, "")));

    for (uint64_t n = 1; n <= 200; ++n) {
        // Node 195 is expected to be absent, node 5 to read 1005 from the second flush, and node
        // 100 to keep its first value of 100.
        const std::optional<int64_t> want =
            n > 190 ? std::nullopt : std::optional<int64_t>(n <= 20 ? 1000 + static_cast<int64_t>(n) : static_cast<int64_t>(n));
        EXPECT_EQ(value_of(*s, n), want) << n;
        // The snapshot taken before the pass reads the same: no object it uses went away.
        auto old = before.lookup_node_by_id(node_n(n));
        ASSERT_TRUE(old.ok()) << old.error().message();
        EXPECT_EQ(*old ? std::optional<int64_t>(testing::i64_of((**old).properties.at("v"))) : std::nullopt, want) << n;
    }
    auto scanned = s->snapshot().scan_label("Doc");
    ASSERT_TRUE(scanned.ok());
    EXPECT_EQ(scanned->size(), 190u);

    // Back to back: the second pass starts where the first ended and finds nothing to do.
    auto second = compact(*s);
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_FALSE(second->applied);
    // Equal versions show that the first report named the manifest really in force when the next
    // pass began.
    EXPECT_EQ(second->manifest_version_before, r->manifest_version_after);
    EXPECT_EQ(second->l0_before, r->l0_after);

    // Reopened from the store, the answers stay.
    s.reset();
    // The earlier session is gone, so these reads depend on what the pass left in the store, not
    // on its memory.
    auto again = open_session();
    EXPECT_EQ(value_of(*again, 5), 1005);
    EXPECT_EQ(value_of(*again, 195), std::nullopt);
}

// The versions of an edge are spread over three flushes: 1 to 10 is written with 1, 2 and 3, while
// 1 to 19 is written and then tombstoned.
TEST_P(CompactionPassTest, EdgeMergeKeepsNewestValuesWithoutDuplicates) {
    auto s = open_session();
    for (uint64_t b = 10; b < 20; ++b) edge(*s, 1, b, 1);
    commit_and_flush(*s);
    for (uint64_t b = 10; b < 13; ++b) edge(*s, 1, b, 2);
    ASSERT_TRUE(s->tombstone_edge("R", node_n(1), node_n(19)).ok());
    commit_and_flush(*s);
    edge(*s, 1, 10, 3);
    edge(*s, 2, 10, 7);
    commit_and_flush(*s);

    auto r = compact(*s);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->applied);
    EXPECT_EQ(tables_of(*s, SstKind::EdgesFwd), 1u);
    EXPECT_EQ(tables_of(*s, SstKind::EdgesInv), 1u);
    // Destination 10 has the third flush's value, 11 and 12 the second's, 13 to 18 the first's,
    // and 19 is missing.
    std::map<uint64_t, int64_t> want{{10, 3}, {11, 2}, {12, 2}};
    for (uint64_t b = 13; b < 19; ++b) want[b] = 1;
    EXPECT_EQ(out_of(*s, 1), want);
    auto in = s->snapshot().in_edges("R", node_n(10));
    ASSERT_TRUE(in.ok());
    // One entry from node 1 and one from node 2; an older version of 1 to 10 that survived in the
    // inverse table would raise the count.
    EXPECT_EQ(in->size(), 2u);
}

// Node 1 is written under A, tombstoned, then written again under B. After the pass the last write
// must win over both the old value of 1 and the tombstone, and node 2, which was never deleted,
// must stay.
TEST_P(CompactionPassTest, TwoLabelsKeepTombstonesSoNothingResurrects) {
    auto s = open_session();
    upsert(*s, 1, 1, {"A"});
    upsert(*s, 2, 2, {"B"});
    commit_and_flush(*s);
    ASSERT_TRUE(s->tombstone_node(node_n(1)).ok());
    commit_and_flush(*s);
    upsert(*s, 1, 9, {"B"});
    commit_and_flush(*s);
    auto r = compact(*s);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(value_of(*s, 1), 9);
    EXPECT_EQ(value_of(*s, 2), 2);
}

// Before the pass, the fifty nodes lie in fifty tables, one for each flush. Afterwards one table
// holds them all, and a lookup must not touch a second one.
TEST_P(CompactionPassTest, LookupReadsOneNodesTableAfterFiftyFlushes) {
    auto s = open_session();
    for (uint64_t f = 0; f < 50; ++f) {
        upsert(*s, f, static_cast<int64_t>(f));
        commit_and_flush(*s);
    }
    auto r = compact(*s);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(tables_of(*s, SstKind::Nodes), 1u);
    // Distinct table ids among the objects a cold lookup reads.
    std::set<std::string> tables;
    // The first 32 characters of an object's file name are its table id, so a table and its side
    // objects count once. Writes and keys outside the sst directory are ignored.
    faulty->before = [&](testing::StoreOp op, const std::string& key) {
        if ((op == testing::StoreOp::Get || op == testing::StoreOp::GetRange || op == testing::StoreOp::Head) &&
            key.find("/sst/") != std::string::npos)
            tables.insert(std::string(paths::last_segment(key)).substr(0, 32));
    };
    s.reset();
    auto again = open_session();
    // Opening the session may read tables too; clearing here leaves only what the lookup itself
    // reads.
    tables.clear();
    EXPECT_EQ(value_of(*again, 37), 37);
    // The hook refers to a local set, so it must not stay installed after the test returns.
    faulty->before = nullptr;
    EXPECT_LE(tables.size(), 1u);
}

// Prepares one compaction, then offers it to install against three altered copies of the manifest.
// Each copy starts afresh from the session's state, so each refusal has a single cause.
TEST_P(CompactionPassTest, OutdatedBasisAbandonsAndLeavesTheManifest) {
    auto s = open_session();
    for (int f = 0; f < 2; ++f) {
        upsert(*s, 1 + f, f);
        edge(*s, 1, 2 + f, f);
        commit_and_flush(*s);
    }
    auto basis = compact::CompactionBasis{s->manifest_state(), s->store(), s->identity()};
    // Writes the merged tables to the store but leaves the manifest alone; listing them there is
    // the job of install_prepared.
    auto prepared = compact::prepare_compaction(basis, {compact::kDefaultBaseBytes, compact::kDefaultLevelRatio});
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
    // One merged table for each kind: nodes, forward edges and inverse edges.
    ASSERT_EQ(prepared->added_ssts.size(), 3u);
    // A schema change after the prepare phase.
    LoadedManifest current = s->manifest_state();
    // The inputs are all still listed in this copy, so the schema alone causes the refusal. Its
    // version number is not raised, so both versions in the message are equal.
    current.manifest.schema.labels["New"] = LabelDef{"New", {}};
    auto installed = compact::install_prepared(*prepared, current, s->identity(), ns);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().message(),
              "precondition failed: abandoning prepared compaction (basis v" +
                  std::to_string(basis.state.manifest.version) + "): schema changed in manifest v" +
                  std::to_string(current.manifest.version) + "; the prepared bodies are left for the orphan sweep");
    // A Nodes input gone from the manifest.
    current = s->manifest_state();
    // The edge tables stay, and the message expected here names the first input of the first nodes
    // rewrite, without the basis version.
    std::erase_if(current.manifest.ssts, [](const SstDescriptor& d) { return d.kind == SstKind::Nodes; });
    installed = compact::install_prepared(*prepared, current, s->identity(), ns);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().message(), "precondition failed: abandoning prepared compaction: Nodes input " +
                                               uuid::to_string(prepared->nodes_rewrites[0].inputs[0].id) +
                                               " is missing or ambiguous");
    // An edge input gone: the first missing one in removal order is named.
    current = s->manifest_state();
    std::erase_if(current.manifest.ssts, [](const SstDescriptor& d) { return d.kind == SstKind::EdgesFwd; });
    installed = compact::install_prepared(*prepared, current, s->identity(), ns);
    ASSERT_FALSE(installed.ok());
    uuid::Bytes first_edge{};
    // The removal list holds ids of all kinds, so each is looked up in the session's unaltered
    // manifest; the first forward edge table in list order is the one the message must name.
    for (const auto& id : prepared->removed_sst_ids) {
        const bool fwd = std::any_of(s->manifest_state().manifest.ssts.begin(), s->manifest_state().manifest.ssts.end(),
                                     [&](const SstDescriptor& d) { return d.id == id && d.kind == SstKind::EdgesFwd; });
        if (fwd) {
            first_edge = id;
            break;
        }
    }
    EXPECT_EQ(installed.error().message(),
              "precondition failed: abandoning prepared compaction (basis v" +
                  std::to_string(basis.state.manifest.version) + "): input SST " + uuid::to_string(first_edge) +
                  " is no longer referenced by manifest v" + std::to_string(current.manifest.version) +
                  "; the prepared bodies are left for the orphan sweep");
    // Nothing was committed, and the prepared table is in the store, unreferenced.
    EXPECT_EQ(manifest::load_current(plain)->manifest.version, basis.state.manifest.version);
    EXPECT_TRUE(plain.store->head(plain.paths.join({}) + "/" + prepared->added_ssts[0].path).ok());
}

// A flush lands between prepare and install. The install has to work from the manifest it finds
// then, replacing the two prepared inputs and keeping the newer table.
TEST_P(CompactionPassTest, InstallKeepsTablesFlushedMeanwhileAndSkipsFenceWithNothingToDo) {
    auto s = open_session();
    for (int f = 0; f < 2; ++f) {
        upsert(*s, 1 + f, f);
        commit_and_flush(*s);
    }
    auto basis = compact::CompactionBasis{s->manifest_state(), s->store(), s->identity()};
    auto prepared = compact::prepare_compaction(basis, {compact::kDefaultBaseBytes, compact::kDefaultLevelRatio});
    ASSERT_TRUE(prepared.ok());
    // This table is no input of the prepared merge, which was computed from the earlier state.
    upsert(*s, 3, 3);
    commit_and_flush(*s);
    const uuid::Bytes flushed = s->manifest_state().manifest.ssts.back().id;

    // Nothing to install: returned unchanged even for a fenced writer.
    compact::PreparedCompaction empty;
    // Epoch 0 against a manifest epoch five above the session's makes this writer outdated, yet an
    // empty compaction returns before that matters.
    WriterIdentity fenced = s->identity();
    fenced.epoch = 0;
    LoadedManifest high = s->manifest_state();
    high.manifest.epoch = s->identity().epoch + 5;
    auto nothing = compact::install_prepared(empty, high, fenced, ns);
    ASSERT_TRUE(nothing.ok());
    EXPECT_EQ(nothing->source_ssts_removed + nothing->new_ssts_written, 0u);

    SessionCompaction session(*s, writer_mutex);
    // The callback receives the session's manifest of this moment, not the basis, and that is how
    // the new table gets into the result.
    auto done = session.install([&](const LoadedManifest& cur, const WriterIdentity& w) {
        return compact::install_prepared(*prepared, cur, w, ns);
    });
    ASSERT_TRUE(done.ok()) << done.error().message();
    const auto& ssts = s->manifest_state().manifest.ssts;
    // Three tables were listed before: the two inputs become one output, and the late flush stays.
    ASSERT_EQ(ssts.size(), 2u);
    EXPECT_EQ(ssts[0].id, flushed) << "kept before the compaction's output";
    EXPECT_EQ(ssts[1].id, prepared->added_ssts[0].id);
    EXPECT_EQ(done->second, 1u) << "l0 after counts the table flushed meanwhile";
    EXPECT_EQ(value_of(*s, 3), 3);
    EXPECT_EQ(value_of(*s, 1), 0);
}

// Fails one store call in each case, chosen by operation and key ending, so that the pass breaks
// at a different stage, from reading its sources to writing the manifest body.
TEST_P(CompactionPassTest, StoreFaultsFailThePassAndKeepTheManifest) {
    struct FaultCase {
        const char* name;
        testing::StoreOp op;
        const char* suffix;
    };
    const std::vector<FaultCase> cases = {
        {"table upload", testing::StoreOp::Put, ".parquet"},
        {"label index upload", testing::StoreOp::Put, ".labelidx.pidx"},
        {"edge-point index upload", testing::StoreOp::Put, ".epidx"},
        {"locator upload", testing::StoreOp::Put, ".nloc2"},
        {"source read", testing::StoreOp::GetRange, "-nodes.parquet"},
        {"source size", testing::StoreOp::Head, "-nodes.parquet"},
        {"edge upload", testing::StoreOp::Put, ".csr"},
        {"manifest body", testing::StoreOp::Put, ".json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own namespace, because the pass at the end of the previous one has
        // already merged that namespace's tables.
        SetUp();
        auto s = open_session();
        for (int f = 0; f < 2; ++f) {
            upsert(*s, 1 + f, f);
            edge(*s, 1, 2 + f, f);
            commit_and_flush(*s);
        }
        const uint64_t version = s->manifest_state().manifest.version;
        // Set only after the flushes, which write objects with the same endings and would fail as
        // well.
        faulty->fail(c.op, c.suffix);
        auto r = compact(*s);
        // Cleared before the checks, since the reads and the second pass below go through the same
        // store.
        faulty->rule = nullptr;
        ASSERT_FALSE(r.ok());
        // The session's copy and the stored manifest are checked separately: neither may have
        // moved to a state that the failed pass did not finish.
        EXPECT_EQ(s->manifest_state().manifest.version, version);
        EXPECT_EQ(manifest::load_current(plain)->manifest.version, version);
        EXPECT_EQ(value_of(*s, 2), 1);
        // The next pass goes through.
        auto again = compact(*s);
        ASSERT_TRUE(again.ok()) << again.error().message();
        // Objects left by the failed attempt do not get in the way, and the level 0 tables are
        // still there to be merged.
        EXPECT_TRUE(again->applied);
    }
}

// The hook acts after the write has been carried out, so the store has the new pointer although
// the caller is handed an error. The pass must find this out and report success.
TEST_P(CompactionPassTest, LostCommitAnswerIsSettledFromThePointer) {
    auto s = open_session();
    for (int f = 0; f < 2; ++f) {
        upsert(*s, 1 + f, f);
        commit_and_flush(*s);
    }
    // The pointer is created but its answer lost: the pass is installed and reported.
    faulty->after_put = [](testing::StoreOp, const std::string& key) -> std::optional<ObjectStoreError> {
        if (key.find("/manifest/pointer/") != std::string::npos)
            return ObjectStoreError{ObjectStoreError::Kind::Generic, "Generic injected error: answer lost"};
        return std::nullopt;
    };
    auto r = compact(*s);
    faulty->after_put = nullptr;
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->applied);
    // The session must have moved on to the installed version; keeping the old one would leave it
    // behind the store.
    EXPECT_EQ(s->manifest_state().manifest.version, manifest::load_current(plain)->manifest.version);
    // Because the outcome was settled, the session stays usable, and the commit below proves it.
    EXPECT_FALSE(s->committer().poisoned());
    upsert(*s, 9, 9);
    commit(*s);
}

// Here the pointer write is stopped before it takes effect, but the error does not say so. Unlike
// a lost answer with the pointer in place, this cannot be settled, so the session refuses further
// work.
TEST_P(CompactionPassTest, UnknownInstallOutcomePoisonsTheSession) {
    auto s = open_session();
    for (int f = 0; f < 2; ++f) {
        upsert(*s, 1 + f, f);
        commit_and_flush(*s);
    }
    const uint64_t version = s->manifest_state().manifest.version;
    // Every pointer write fails without an answer: the pass cannot tell whether it landed.
    faulty->rule = [](testing::StoreOp op, const std::string& key) -> std::optional<ObjectStoreError> {
        if (op == testing::StoreOp::Put && key.find("/manifest/pointer/") != std::string::npos)
            return ObjectStoreError{ObjectStoreError::Kind::Generic, "Generic injected error: no answer"};
        return std::nullopt;
    };
    auto r = compact(*s);
    // From here on the store works again, so the refusals below come from the poisoned session
    // itself.
    faulty->rule = nullptr;
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<storage_error::CommitOutcomeUnknown>()) << r.error().message();
    EXPECT_TRUE(s->committer().poisoned());
    EXPECT_EQ(s->manifest_state().manifest.version, version);
    EXPECT_EQ(manifest::load_current(plain)->manifest.version, version);
    // Every later write and pass says to reopen; a reopened session reads the data.
    upsert(*s, 9, 9);
    // Staging the node still succeeded; the commit is where the poisoned state is reported.
    auto later = s->commit_batch();
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().message(), StorageError::precondition(kPoisonedMessage).message());
    auto again = compact(*s);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), StorageError::precondition(kPoisonedMessage).message());
    s.reset();
    auto reopened = open_session();
    EXPECT_EQ(value_of(*reopened, 1), 0);
    EXPECT_EQ(value_of(*reopened, 2), 1);
}

// Arranges one nodes table on each of three levels, then counts the tables that each lookup reads
// per level.
TEST_P(CompactionPassTest, DeeperLevelsHoldOneNodesTablePerLevelOnALookup) {
    // Level 1 holds two one-node tables but not two of 200 nodes: large flushes sink to level
    // 2, the small ones that follow stop at level 1, and a last flush stays at level 0.
    testing::ScopedEnv env({{"KORVEL_COMPACTION_BASE_BYTES", "4096"}, {"KORVEL_COMPACTION_LEVEL_RATIO", "2"}});
    auto s = open_session();
    auto bulk = [&](int64_t v) {
        for (uint64_t n = 0; n < 200; ++n) upsert(*s, n, v);
        commit_and_flush(*s);
    };
    auto one = [&](uint64_t n, int64_t v) {
        upsert(*s, n, v);
        commit_and_flush(*s);
    };
    auto pass = [&] {
        auto r = compact(*s);
        ASSERT_TRUE(r.ok()) << r.error().message();
    };
    // The first pass merges values 0 and 1 for all 200 nodes, and the second replaces them with 2.
    // The two single-node flushes then merge into level 1, and node 150 follows without a pass.
    bulk(0);
    bulk(1);
    pass();
    bulk(2);
    pass();
    one(5, 10);
    one(105, 11);
    pass();
    one(150, 12);
    std::map<std::string, uint32_t> level_of;  // table id (hex) to level
    std::set<uint32_t> levels;
    for (const auto& d : s->manifest_state().manifest.ssts) {
        if (d.kind != SstKind::Nodes) continue;
        level_of[std::string(paths::last_segment(d.path)).substr(0, 32)] = d.level;
        levels.insert(d.level);
    }
    // Three levels and three tables together mean exactly one nodes table on each level.
    ASSERT_EQ(levels, (std::set<uint32_t>{0, 1, 2}));
    ASSERT_EQ(level_of.size(), 3u);
    s.reset();
    auto again = open_session();
    // Nodes 0 and 199 are found only in the deepest table, 5 and 105 in level 1 and 150 in level
    // 0; the last three must hide the value 2 that lies below them.
    const std::map<uint64_t, int64_t> expected = {{0, 2}, {5, 10}, {105, 11}, {150, 12}, {199, 2}};
    for (const auto& [n, v] : expected) {
        // Starts empty for each node, so reads made for one lookup are not charged to the next.
        std::map<uint32_t, std::set<std::string>> read_by_level;
        faulty->before = [&](testing::StoreOp op, const std::string& key) {
            if (op != testing::StoreOp::Get && op != testing::StoreOp::GetRange && op != testing::StoreOp::Head) return;
            // Objects that belong to no nodes table, such as manifest files, are not in the map
            // and go uncounted.
            auto it = level_of.find(std::string(paths::last_segment(key)).substr(0, 32));
            if (it != level_of.end()) read_by_level[it->second].insert(it->first);
        };
        EXPECT_EQ(value_of(*again, n), v) << "node " << n;
        // The hook refers to a map that ends with this loop round, so it is removed before the
        // round closes.
        faulty->before = nullptr;
        for (const auto& [level, tables] : read_by_level) EXPECT_LE(tables.size(), 1u) << "node " << n << " level " << level;
    }
}

// Replaces a source table with a shorter body while the manifest keeps the old size. The pass must
// stop with an error that names the object and both sizes: a recorded size of 1000 would be
// reported against 999.
TEST_P(CompactionPassTest, CorruptedInputsAreNamedErrors) {
    auto s = open_session();
    for (int f = 0; f < 2; ++f) {
        upsert(*s, 1 + f, f);
        commit_and_flush(*s);
    }
    const SstDescriptor first = s->manifest_state().manifest.ssts[0];
    auto body = plain.store->get(plain.paths.join({}) + "/" + first.path);
    ASSERT_TRUE(body.ok());
    // One byte short of the size the manifest records.
    ASSERT_TRUE(plain.store->put(plain.paths.join({}) + "/" + first.path, body->bytes.substr(1), PutMode::overwrite()).ok());
    auto r = compact(*s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), StorageError::corrupted(first.path, "SST object size " +
                                                                            std::to_string(first.size_bytes - 1) +
                                                                            " disagrees with manifest size " +
                                                                            std::to_string(first.size_bytes))
                                       .message());
}

// Every test runs once for each store backend, with the backend's printed name in the test name.
INSTANTIATE_TEST_SUITE_P(Stores, CompactionPassTest, ::testing::ValuesIn(testing::backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel
