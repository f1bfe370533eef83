// A writer process killed with SIGKILL at random moments: every reopen must succeed and hold
// exactly a prefix of the batches, including every batch whose commit had returned. The writer
// is this test binary re-executed (a fresh process, not a fork of the test's state).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "storage/ingest/session_fixture.h"
#include "storage/store/local_store.h"

namespace korvel {
namespace {

using testing::memtable_of;
using testing::node_n;

constexpr int kNamespaces = 2;
constexpr int kKillsPerNamespace = 150;  // 300 kills in all
constexpr uint64_t kBatchesPerChild = 40;
constexpr uint64_t kReady = UINT64_MAX;
constexpr const char* kDirVar = "KORVEL_CRASH_TEST_DIR";
constexpr const char* kFdVar = "KORVEL_CRASH_TEST_FD";

NamespaceStore open_ns(const std::string& dir) {
    auto store = LocalFileObjectStore::open(dir);
    if (!store.ok()) return NamespaceStore{nullptr, NamespacePaths("", "crash")};
    return NamespaceStore{StoreHandle(store.value()), NamespacePaths("", "crash")};
}

// The writer: continue the batch sequence from what the namespace holds, report each batch
// number once its commit returned, then wait to be killed. Runs only when re-executed.
TEST(CrashRecoveryWriter, CommitsUntilKilled) {
    const char* dir = std::getenv(kDirVar);
    const char* fd_text = std::getenv(kFdVar);
    if (dir == nullptr || fd_text == nullptr) GTEST_SKIP() << "runs only as the crash writer";
    const int fd = std::atoi(fd_text);
    auto s = WriterSession::open(open_ns(dir));
    if (!s.ok()) _exit(3);
    if (write(fd, &kReady, sizeof kReady) != sizeof kReady) _exit(6);
    uint64_t start = memtable_of(**s)->size();
    for (uint64_t b = start; b < start + kBatchesPerChild; ++b) {
        PropertyMap props{{"b", Value::i64(static_cast<int64_t>(b))}};
        if (!(*s)->upsert_node(node_n(b), {"B"}, std::move(props)).ok()) _exit(4);
        if (!(*s)->commit_batch().ok()) _exit(5);
        if (write(fd, &b, sizeof b) != sizeof b) _exit(6);
    }
    for (;;) pause();
}

pid_t spawn_writer(const std::string& dir, int fd) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    setenv(kDirVar, dir.c_str(), 1);
    setenv(kFdVar, std::to_string(fd).c_str(), 1);
    setenv("KORVEL_MEMTABLE_SNAPSHOT_EVERY", "3", 1);
    char filter[] = "--gtest_filter=CrashRecoveryWriter.CommitsUntilKilled";
    char name[] = "korvel_tests";
    char* argv[] = {name, filter, nullptr};
    execv("/proc/self/exe", argv);
    _exit(7);
}

TEST(CrashRecoveryTest, KilledWriterLeavesACommittedPrefix) {
    std::mt19937_64 rng(4242);
    for (int round = 0; round < kNamespaces; ++round) {
        const std::string dir = testing::fresh_dir();
        uint64_t floor = 0;
        for (int kill_no = 0; kill_no < kKillsPerNamespace; ++kill_no) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            pid_t pid = spawn_writer(dir, fds[1]);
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
            usleep(static_cast<useconds_t>(rng() % 60000));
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
            const MemtableView view = memtable_of(**reopened);
            const Memtable& m = *view;
            uint64_t i = 0;
            for (const auto& [key, entry] : m) {
                ASSERT_EQ(key, MemKey::node(node_n(i))) << "not a prefix at " << i;
                ASSERT_NE(entry.record, nullptr);
                ++i;
            }
            const uint64_t n = m.size();
            if (last_reported) {
                ASSERT_GT(n, *last_reported) << "a returned commit is missing";
            }
            ASSERT_GE(n, floor) << "committed batches disappeared";
            floor = n;
        }
        EXPECT_GT(floor, 0u);
    }
}

}  // namespace
}  // namespace korvel
