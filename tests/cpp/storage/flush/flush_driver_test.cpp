// Flushes driven through the writer session on memory and file stores, with injected faults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/query_deadline.h"
#include "storage/flush/build_gate.h"
#include "storage/flush/flush_driver.h"
#include "storage/build/flush_settings.h"
#include "storage/ingest/session_fixture.h"

namespace korvel::testing {
namespace {

// Runs each test here once per store backend. The tests need a real session, because most of them
// check that the manifest, the memtable and the stored objects agree after a flush.
class FlushDriverTest : public SessionTest {
protected:
    StorageResult<LoadedManifest> flush(WriterSession& s) { return flush_session(s, ns); }
    // Lists the store itself, not the manifest, so it also shows objects that a failed flush
    // uploaded and no version refers to.
    std::vector<std::string> level0() { return keys("acme/sst/level0"); }
    // Checks the inclusive range through the session's snapshot, so the same call works whether a
    // node is still in the memtable or already in a table. A fatal failure leaves only this
    // helper, and the calling test goes on.
    void expect_nodes(WriterSession& s, uint64_t from, uint64_t to) {
        for (uint64_t n = from; n <= to; ++n) {
            auto got = s.snapshot().lookup_node_by_id(node_n(n));
            ASSERT_TRUE(got.ok()) << got.error().message();
            ASSERT_TRUE(got->has_value()) << n;
            EXPECT_EQ((*got)->properties.at("n"), Value::i64(static_cast<int64_t>(n)));
        }
    }
};

TEST_P(FlushDriverTest, FlushCommitsOneVersionWithoutWalAndSurvivesReopen) {
    auto s = open_session();
    // Odd nodes carry one label and even nodes two, so 2 and 4 are the rows with B.
    for (uint64_t n = 1; n <= 5; ++n) put(*s, n, n % 2 ? std::vector<std::string>{"A"} : std::vector<std::string>{"A", "B"});
    commit(*s);
    // Read after the commit, so the one version added below is the flush alone.
    const uint64_t before = s->manifest_state().pointer.version;
    auto done = flush(*s);
    ASSERT_TRUE(done.ok()) << done.error().message();
    // A copy, because the session is destroyed before the reopened manifest is compared with it.
    const Manifest m = s->manifest_state().manifest;
    EXPECT_EQ(m.version, before + 1);
    EXPECT_EQ(m.writer_id, s->identity().writer_id);
    EXPECT_TRUE(m.wal_segments.empty());
    ASSERT_EQ(m.ssts.size(), 1u);
    EXPECT_EQ(m.ssts[0].kind, SstKind::Nodes);
    EXPECT_EQ(m.ssts[0].row_count, 5u);
    EXPECT_EQ(memtable_of(*s)->size(), 0u);
    // Objects listed under level 0: table, label index, node locator, property pages.
    EXPECT_GE(level0().size(), 4u);
    // Side objects carry the id of their table in the key, which ties each of them to the one
    // table the manifest lists.
    for (const auto& key : level0()) EXPECT_NE(key.find(uuid::to_string(m.ssts[0].id)), std::string::npos) << key;

    // Writes after the flush land in the WAL; a reopen finds the table and replays the rest.
    put(*s, 6);
    commit(*s);
    // Drops the first session with its memtable, so the second one can only know what the store
    // holds.
    s.reset();
    auto again = open_session();
    const Manifest& reopened = again->manifest_state().manifest;
    ASSERT_EQ(reopened.ssts.size(), 1u);
    EXPECT_EQ(reopened.ssts[0], m.ssts[0]);
    EXPECT_EQ(reopened.wal_segments.size(), 1u);
    auto replayed = contents(*memtable_of(*again));
    // Only node 6 may come back. If nodes 1 to 5 were replayed too, the new version would still
    // list the WAL that the flush made redundant.
    ASSERT_EQ(replayed.size(), 1u);
    EXPECT_EQ(replayed.begin()->first, "n:" + node_n(6).to_string());
}

// Flushing nothing is a success, not an error: the call returns ok, the version stays the same and
// no object is uploaded.
TEST_P(FlushDriverTest, EmptyMemtableMakesNoVersion) {
    auto s = open_session();
    const uint64_t before = s->manifest_state().pointer.version;
    ASSERT_TRUE(flush(*s).ok());
    EXPECT_EQ(s->manifest_state().pointer.version, before);
    EXPECT_TRUE(level0().empty());
}

TEST_P(FlushDriverTest, FencedWriterWritesNothing) {
    auto s = open_session();
    put(*s, 1);
    commit(*s);
    LoadedManifest cur = s->manifest_state();
    WriterIdentity stale = s->identity();
    // Puts the manifest one epoch ahead of the writer, as if a newer writer had taken over. Only
    // this local copy changes, which is why the driver is called directly and not through the
    // session.
    cur.manifest.epoch = stale.epoch + 1;
    Memtable m;
    // One entry keeps the memtable from being empty, so the empty case cannot be what leaves level
    // 0 bare.
    m.insert(MemKey::node(node_n(9)), MemEntry{1, nullptr});
    auto r = flush::flush_memtable(ns, stale, cur, m);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(std::holds_alternative<storage_error::Fenced>(r.error().variant()));
    // No object at all means the epoch is compared before the first upload.
    EXPECT_TRUE(level0().empty());
}

TEST_P(FlushDriverTest, FailedUploadLeavesNoVersionAndTheNextFlushSucceeds) {
    auto s = open_session();
    for (uint64_t n = 1; n <= 3; ++n) put(*s, n);
    commit(*s);
    const uint64_t before = s->manifest_state().pointer.version;
    // Breaks one of the table's side objects. The fault stays in force until the rule is cleared
    // below.
    faulty->fail(StoreOp::Put, ".nloc2");
    auto r = flush(*s);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("injected"), std::string::npos) << r.error().message();
    EXPECT_EQ(s->manifest_state().pointer.version, before);
    // The rows must stay in memory after a failure: reads still need them, and the next flush
    // builds its table from them.
    EXPECT_EQ(memtable_of(*s)->size(), 3u);
    // The other uploads all ran: their objects stay behind, listed by no manifest.
    EXPECT_GE(level0().size(), 3u);
    expect_nodes(*s, 1, 3);

    faulty->rule = nullptr;
    ASSERT_TRUE(flush(*s).ok());
    EXPECT_EQ(s->manifest_state().pointer.version, before + 1);
    // The retry lists its own table only. What the failed attempt left behind is not picked up.
    EXPECT_EQ(s->manifest_state().manifest.ssts.size(), 1u);
    EXPECT_EQ(memtable_of(*s)->size(), 0u);
}

TEST_P(FlushDriverTest, GateTimeoutKeepsTheMemtable) {
    auto s = open_session();
    put(*s, 1);
    commit(*s);
    // The plus sign is accepted, so the gate gives up after one second, the figure quoted in the
    // message below.
    setenv("KORVEL_FLUSH_BUILD_GATE_TIMEOUT_SECS", "+1", 1);
    {
        // The gate is shared by the whole process, so holding its permit here makes the flush
        // wait. The permit goes back when this block ends, and the flush after the block depends
        // on that.
        auto held = flush::BuildGate::process().acquire(1);
        ASSERT_TRUE(held.ok());
        auto r = flush(*s);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(),
                  "precondition failed: flush build gate saturated for 1s: another corpus-sized build is still "
                  "running (possibly wedged on local spool I/O); this flush attempt is abandoned and will be "
                  "retried");
        EXPECT_EQ(memtable_of(*s)->size(), 1u);
        expect_nodes(*s, 1, 1);
    }
    // The environment belongs to the process, so the setting would otherwise carry over into later
    // tests.
    unsetenv("KORVEL_FLUSH_BUILD_GATE_TIMEOUT_SECS");
    ASSERT_TRUE(flush(*s).ok());
    EXPECT_EQ(memtable_of(*s)->size(), 0u);
}

// A flush waiting for a gate another build holds sees its cancellation within a moment, long
// before the gate's timeout, and keeps the memtable for the next flush.
TEST_P(FlushDriverTest, ACancelReachesAFlushWaitingForTheGate) {
    auto s = open_session();
    put(*s, 1);
    commit(*s);
    // Far longer than the ten seconds allowed below, so a flush that returns in time was stopped
    // by the cancel and not by the timeout.
    setenv("KORVEL_FLUSH_BUILD_GATE_TIMEOUT_SECS", "60", 1);
    {
        auto held = flush::BuildGate::process().acquire(1);
        ASSERT_TRUE(held.ok());
        CancelToken token;
        std::thread canceller([&] {
            // Gives the flush time to reach the gate, so the cancel finds it waiting.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            token.cancel();
        });
        const auto start = std::chrono::steady_clock::now();
        StorageResult<LoadedManifest> r = [&] {
            // The scope ends with the lambda, so the cancelled token does not affect the later
            // flush.
            const query_deadline::CancelScope scope(token);
            return flush(*s);
        }();
        const auto waited = std::chrono::steady_clock::now() - start;
        // Joined before the first fatal assertion: such an assertion returns from the test, and
        // destroying a thread that is still joinable ends the process.
        canceller.join();
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is<storage_error::Cancelled>()) << r.error().message();
        EXPECT_LT(waited, std::chrono::seconds(10));
        EXPECT_EQ(memtable_of(*s)->size(), 1u);
    }
    unsetenv("KORVEL_FLUSH_BUILD_GATE_TIMEOUT_SECS");
    ASSERT_TRUE(flush(*s).ok());
    EXPECT_EQ(memtable_of(*s)->size(), 0u);
    expect_nodes(*s, 1, 1);
}

TEST_P(FlushDriverTest, NodesThenEdgeTablesByTypeName) {
    auto s = open_session();
    put(*s, 1);
    put(*s, 2);
    // Type b is staged before a, so tables listed in order of insertion would fail the comparison.
    // Within a type, the forward table comes before the inverse one.
    ASSERT_TRUE(s->upsert_edge("b", node_n(1), node_n(2), {}).ok());
    ASSERT_TRUE(s->upsert_edge("a", node_n(2), node_n(1), {}).ok());
    commit(*s);
    ASSERT_TRUE(flush(*s).ok());
    std::vector<std::pair<SstKind, std::string>> listed;
    for (const auto& d : s->manifest_state().manifest.ssts) listed.emplace_back(d.kind, d.scope);
    EXPECT_EQ(listed, (std::vector<std::pair<SstKind, std::string>>{{SstKind::Nodes, ""},
                                                                    {SstKind::EdgesFwd, "a"},
                                                                    {SstKind::EdgesInv, "a"},
                                                                    {SstKind::EdgesFwd, "b"},
                                                                    {SstKind::EdgesInv, "b"}}));
    EXPECT_EQ(memtable_of(*s)->size(), 0u);
}

// A manifest put of a flush fails. The pointer's put applied with its answer lost (a plain
// error, or a retry that found the slot taken) has committed the flush; never applied, the
// outcome is unknown to the session, which then refuses further commits instead of failing each
// as a lost race. A body put that failed leaves no body behind (withdrawn when it was applied)
// and fails the flush plainly, so the next flush succeeds.
TEST_P(FlushDriverTest, LostManifestAnswers) {
    using Kind = ObjectStoreError::Kind;
    // Committed means the flush reports success, Unknown that the session is poisoned, and Failed
    // that the same session may simply flush again.
    enum Outcome { Committed, Unknown, Failed };
    struct Case {
        const char* name;
        const char* key;
        // Chooses the hook: true injects the error after the put has reached the store, false
        // injects it in place of the put.
        bool applied;
        Kind kind;
        Outcome want;
    } cases[] = {{"pointer applied, answer lost", "/pointer/p", true, Kind::Generic, Committed},
                 {"pointer applied, retry found it taken", "/pointer/p", true, Kind::AlreadyExists, Committed},
                 {"pointer not applied", "/pointer/p", false, Kind::Generic, Unknown},
                 {"body applied, answer lost", "/manifest/v", true, Kind::Generic, Failed},
                 {"body not applied", "/manifest/v", false, Kind::Generic, Failed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the fixture up again, so that no case starts from the versions or the poisoned
        // session of the one before.
        SetUp();
        auto s = open_session();
        for (uint64_t n = 1; n <= 3; ++n) put(*s, n);
        commit(*s);
        const uint64_t before = s->manifest_state().pointer.version;
        // Holds its own copy of the case. Only puts whose key contains the case's fragment fail;
        // an empty result lets the operation through.
        FaultyStore::Rule fault = [c](StoreOp op, const std::string& key) -> std::optional<ObjectStoreError> {
            if (op == StoreOp::Put && key.find(c.key) != std::string::npos)
                return ObjectStoreError{c.kind, "Generic injected error: lost answer at " + key};
            return std::nullopt;
        };
        (c.applied ? faulty->after_put : faulty->rule) = fault;
        auto r = flush(*s);
        // Both hooks are cleared before the checks, since the commits, flushes and reopens below
        // need a store that answers normally.
        faulty->after_put = nullptr;
        faulty->rule = nullptr;
        if (c.want == Committed) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(s->manifest_state().pointer.version, before + 1);
            EXPECT_EQ(memtable_of(*s)->size(), 0u);
            expect_nodes(*s, 1, 3);
            put(*s, 4);
            // The flush took before + 1, so this commit must take before + 2. That shows the
            // session went on from the flushed version although the answer to its put was lost.
            EXPECT_EQ(commit(*s).manifest_version, before + 2);
            s.reset();
            auto again = open_session();
            expect_nodes(*again, 1, 4);
            continue;
        }
        ASSERT_FALSE(r.ok());
        // The error type and the poisoned state go together: both hold in the Unknown case and
        // neither in the Failed ones.
        EXPECT_EQ(r.error().is<storage_error::CommitOutcomeUnknown>(), c.want == Unknown) << r.error().message();
        EXPECT_EQ(s->committer().poisoned(), c.want == Unknown);
        expect_nodes(*s, 1, 3);
        if (c.want == Unknown) {
            EXPECT_TRUE(r.error().message().starts_with("commit outcome unknown: ")) << r.error().message();
            put(*s, 4);
            auto refused = s->commit_batch();
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error().message(), std::string("precondition failed: ") + kPoisonedMessage);
        } else {
            // The next flush writes this same version number, so a body left here would stand in
            // its way.
            EXPECT_FALSE(exists(ns.paths.manifest_body_path(before + 1)));
            ASSERT_TRUE(flush(*s).ok());
            EXPECT_EQ(s->manifest_state().pointer.version, before + 1);
        }
        s.reset();
        auto again = open_session();
        // In the Unknown case the pointer never moved, so the nodes come back from the WAL. In the
        // Failed cases they come from the table of the second flush.
        expect_nodes(*again, 1, 3);
    }
}

TEST(FlushGate, TimeoutSetting) {
    // Zero, a negative number, a fraction, a leading space, an unset variable and a value one past
    // the largest 64-bit number all fall back to 600. A leading plus is allowed, so "+30" gives
    // 30.
    struct Case {
        const char* value;
        uint64_t secs;
    } cases[] = {{"0", 600}, {"-5", 600}, {"1.5", 600}, {" 7", 600}, {"+30", 30}, {"30", 30},
                 {"18446744073709551616", 600}, {nullptr, 600}};
    for (const auto& c : cases) {
        if (c.value) {
            setenv("KORVEL_FLUSH_BUILD_GATE_TIMEOUT_SECS", c.value, 1);
        } else {
            unsetenv("KORVEL_FLUSH_BUILD_GATE_TIMEOUT_SECS");
        }
        EXPECT_EQ(flush::gate_timeout(), c.secs) << (c.value ? c.value : "unset");
    }
    unsetenv("KORVEL_FLUSH_BUILD_GATE_TIMEOUT_SECS");
}

TEST(FlushGate, ThrowingStepReleasesThePermit) {
    // The exception does not reach the caller: it becomes an error result that carries the
    // exception's text.
    auto r = flush::run_gated<int>([]() -> StorageResult<int> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invariant violation: flush SST build task failed: boom");
    // Succeeds only if the throwing step gave its permit back. A leaked permit would block later
    // builds in this process.
    auto p = flush::BuildGate::process().acquire(1);
    EXPECT_TRUE(p.ok());
}

INSTANTIATE_TEST_SUITE_P(Stores, FlushDriverTest, ::testing::ValuesIn(backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::testing
