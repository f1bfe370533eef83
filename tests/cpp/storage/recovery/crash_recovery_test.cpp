// A writer process killed with SIGKILL at random moments: every reopen must succeed and hold
// exactly a prefix of the batches, including every batch whose commit had returned. The writer
// is this test binary re-executed (a fresh process, not a fork of the test's state).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "storage/flush/flush_driver.h"
#include "storage/ingest/session_fixture.h"
#include "storage/store/local_store.h"
#include "storage/store/power_cut_store.h"
#include "soak.h"

namespace korvel {
namespace {

using testing::memtable_of;
using testing::node_n;

constexpr int kNamespaces = 2;
// 300 kills in all under scripts/soak; a sample of 30 with a fresh seed in CI.
const int kKillsPerNamespace = testing::soak_rounds(150, 15);
constexpr uint64_t kBatchesPerChild = 40;
constexpr uint64_t kReady = UINT64_MAX;
constexpr const char* kDirVar = "KORVEL_CRASH_TEST_DIR";
constexpr const char* kFdVar = "KORVEL_CRASH_TEST_FD";
constexpr const char* kFlushVar = "KORVEL_CRASH_TEST_FLUSH_EVERY";

NamespaceStore ns_over(StoreHandle store) { return NamespaceStore{std::move(store), NamespacePaths("", "crash")}; }

NamespaceStore open_ns(const std::string& dir) {
    auto store = LocalFileObjectStore::open(dir);
    return ns_over(store.ok() ? StoreHandle(store.value()) : nullptr);
}

// The batches a namespace holds: level-0 tables holding node_n(0..) in turn, then the memtable
// continuing the sequence. A gap, an overlap or a record missing is a failure.
::testing::AssertionResult held_batches(const WriterSession& s, uint64_t& n) {
    std::vector<const SstDescriptor*> tables;
    for (const auto& d : s.manifest_state().manifest.ssts) tables.push_back(&d);
    std::sort(tables.begin(), tables.end(), [](auto* a, auto* b) { return a->min_key < b->min_key; });
    n = 0;
    for (const auto* d : tables) {
        if (d->row_count == 0 || d->min_key != node_n(n) || d->max_key != node_n(n + d->row_count - 1))
            return ::testing::AssertionFailure() << "tables do not hold a prefix at " << n;
        n += d->row_count;
    }
    const MemtableView view = memtable_of(s);
    for (const auto& [key, entry] : *view) {
        if (!(key == MemKey::node(node_n(n))) || entry.record == nullptr)
            return ::testing::AssertionFailure() << "not a prefix at " << n;
        ++n;
    }
    return ::testing::AssertionSuccess();
}

enum class BatchStep { StageFailed, CommitFailed, FlushFailed, Done };

// Commits batch `b` (node_n(b) alone), then flushes when the batch count reaches a multiple of
// `flush_every` (0: never). The batch is committed once the step is FlushFailed or Done.
BatchStep write_batch(WriterSession& s, uint64_t b, uint64_t flush_every) {
    PropertyMap props{{"b", Value::i64(static_cast<int64_t>(b))}};
    if (!s.upsert_node(node_n(b), {"B"}, std::move(props)).ok()) return BatchStep::StageFailed;
    if (!s.commit_batch().ok()) return BatchStep::CommitFailed;
    if (flush_every != 0 && (b + 1) % flush_every == 0) {
        auto flushed = s.flush([&s](const LoadedManifest& cur, const uuid::Bytes&, const Memtable& frozen)
                                   -> StorageResult<LoadedManifest> {
            auto out = KORVEL_TRY(flush::flush_memtable(s.store(), s.identity(), cur, frozen));
            return std::move(out.committed);
        });
        if (!flushed.ok()) return BatchStep::FlushFailed;
    }
    return BatchStep::Done;
}

// The writer: continue the batch sequence from what the namespace holds, report each batch
// number once its commit returned, flush every few batches when asked, then wait to be killed.
// Runs only when re-executed.
TEST(CrashRecoveryWriter, CommitsUntilKilled) {
    const char* dir = std::getenv(kDirVar);
    const char* fd_text = std::getenv(kFdVar);
    if (dir == nullptr || fd_text == nullptr) GTEST_SKIP() << "runs only as the crash writer";
    const int fd = std::atoi(fd_text);
    auto s = WriterSession::open(open_ns(dir));
    if (!s.ok()) _exit(3);
    if (write(fd, &kReady, sizeof kReady) != sizeof kReady) _exit(6);
    const char* flush_text = std::getenv(kFlushVar);
    const uint64_t flush_every = flush_text ? std::strtoull(flush_text, nullptr, 10) : 0;
    uint64_t start = 0;
    if (!held_batches(**s, start)) _exit(9);
    for (uint64_t b = start; b < start + kBatchesPerChild; ++b) {
        switch (write_batch(**s, b, flush_every)) {
            case BatchStep::StageFailed: _exit(4);
            case BatchStep::CommitFailed: _exit(5);
            case BatchStep::FlushFailed:
                if (write(fd, &b, sizeof b) != sizeof b) _exit(6);
                _exit(8);
            case BatchStep::Done: break;
        }
        if (write(fd, &b, sizeof b) != sizeof b) _exit(6);
    }
    for (;;) pause();
}

pid_t spawn_writer(const std::string& dir, int fd, uint64_t flush_every) {
    return testing::spawn_test_child("CrashRecoveryWriter.CommitsUntilKilled",
                                     {{kDirVar, dir},
                                      {kFlushVar, std::to_string(flush_every)},
                                      {kFdVar, std::to_string(fd)},
                                      {"KORVEL_MEMTABLE_SNAPSHOT_EVERY", "3"}});
}

class CrashRecoveryTest : public ::testing::TestWithParam<uint64_t> {};

// Parameter: flush after every so many batches (0: never).
TEST_P(CrashRecoveryTest, KilledWriterLeavesACommittedPrefix) {
    const uint64_t seed = testing::soak_seed(4242);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    bool saw_table = false;
    for (int round = 0; round < kNamespaces; ++round) {
        const std::string dir = testing::fresh_dir();
        uint64_t floor = 0;
        for (int kill_no = 0; kill_no < kKillsPerNamespace; ++kill_no) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            pid_t pid = spawn_writer(dir, fds[1], GetParam());
            ASSERT_GT(pid, 0);
            close(fds[1]);
            // Mostly kill while commits run; sometimes while the writer is still opening.
            if (rng() % 4 != 0) {
                uint64_t ready = 0;
                if (read(fds[0], &ready, sizeof ready) != sizeof ready || ready != kReady) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                    FAIL() << "writer failed to open";
                }
            }
            // A flush takes longer than a commit: give the flushing writer time to finish some.
            usleep(static_cast<useconds_t>(rng() % (GetParam() == 0 ? 60000 : 250000)));
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
            std::optional<uint64_t> last_reported;
            uint64_t b;
            while (read(fds[0], &b, sizeof b) == sizeof b) {
                if (b != kReady) last_reported = b;
            }
            close(fds[0]);

            auto reopened = WriterSession::open(open_ns(dir));
            ASSERT_TRUE(reopened.ok()) << reopened.error().message();
            uint64_t n = 0;
            ASSERT_TRUE(held_batches(**reopened, n));
            saw_table = saw_table || !(*reopened)->manifest_state().manifest.ssts.empty();
            if (last_reported) {
                ASSERT_GT(n, *last_reported) << "a returned commit is missing";
            }
            ASSERT_GE(n, floor) << "committed batches disappeared";
            floor = n;
        }
        EXPECT_GT(floor, 0u);
    }
    EXPECT_EQ(saw_table, GetParam() != 0);
}

INSTANTIATE_TEST_SUITE_P(Flushes, CrashRecoveryTest, ::testing::Values(uint64_t{0}, uint64_t{3}));

// The same writer on a machine that loses power after a random number of fsyncs: what was not
// flushed (file bytes or directory entries) is gone on restart. Every restart must open and hold
// a prefix of the batches that includes every batch whose commit returned, so the store must
// flush in the right order. The writer runs in this process; the next writer continues on the
// restarted disk. Parameter: flush after every so many batches (0: never).
class PowerCutRecoveryTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(PowerCutRecoveryTest, LostPowerLeavesACommittedPrefix) {
    const int kPowerCuts = testing::soak_rounds(24, 8);
    constexpr uint64_t kMaxSyncsBeforeCut = 400;  // a writer makes about ten per batch
    setenv("KORVEL_MEMTABLE_SNAPSHOT_EVERY", "3", 1);
    const uint64_t seed = testing::soak_seed(GetParam() + 99);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    std::string dir = testing::fresh_dir();
    ASSERT_TRUE(LocalFileObjectStore::open(dir).ok());
    uint64_t floor = 0;
    int cuts = 0;
    for (int round = 0; round < kPowerCuts; ++round) {
        auto machine = testing::PowerCutStore::open(dir, rng() % kMaxSyncsBeforeCut);
        ASSERT_TRUE(machine.ok()) << machine.error().message;
        std::shared_ptr<testing::PowerCutStore> store = std::move(machine).value();
        std::optional<uint64_t> last_returned;
        {
            auto s = WriterSession::open(ns_over(store));
            if (s.ok()) {
                uint64_t start = 0;
                ASSERT_TRUE(held_batches(**s, start));
                for (uint64_t b = start; b < start + kBatchesPerChild; ++b) {
                    BatchStep step = write_batch(**s, b, GetParam());
                    if (step == BatchStep::Done || step == BatchStep::FlushFailed) last_returned = b;
                    if (step != BatchStep::Done) break;
                }
            }
            ASSERT_TRUE(s.ok() || store->power_lost()) << s.error().message();
        }
        cuts += store->power_lost() ? 1 : 0;
        const std::string restarted = testing::fresh_dir();
        ASSERT_TRUE(store->materialize(restarted));
        store.reset();

        auto reopened = WriterSession::open(open_ns(restarted));
        ASSERT_TRUE(reopened.ok()) << "round " << round << ": " << reopened.error().message();
        uint64_t n = 0;
        ASSERT_TRUE(held_batches(**reopened, n)) << "round " << round;
        if (last_returned) {
            ASSERT_GT(n, *last_returned) << "round " << round << ": a returned commit is lost";
        }
        ASSERT_GE(n, floor) << "round " << round << ": committed batches disappeared";
        floor = n;
        dir = restarted;
    }
    EXPECT_GT(floor, 0u);
    EXPECT_GT(cuts, kPowerCuts / 2) << "the power should mostly go while the writer works";
}

INSTANTIATE_TEST_SUITE_P(Flushes, PowerCutRecoveryTest, ::testing::Values(uint64_t{0}, uint64_t{3}));

}  // namespace
}  // namespace korvel
