// A writer that commits, flushes and compacts in a loop, killed with SIGKILL at random moments,
// most of them inside a pass (its prepare and, at its end, its install): every reopen succeeds, every commit that returned reads back, no table is listed twice and
// every object a manifest lists exists. The writer is this test binary re-executed.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>

#include "soak.h"
#include "compaction_test_util.h"
#include "storage/compact/compaction_driver.h"
#include "storage/ingest/session_compaction.h"
#include "storage/ingest/session_fixture.h"
#include "storage/store/local_store.h"

namespace korvel {
namespace {

using testing::node_n;

const int kKills = testing::soak_rounds(300, 6);
constexpr const char* kDirVar = "KORVEL_COMPACT_CRASH_DIR";
constexpr const char* kFdVar = "KORVEL_COMPACT_CRASH_FD";
// Besides the number of each returned commit, the writer reports where its passes begin and end.
constexpr uint64_t kPassStarts = UINT64_MAX;
constexpr uint64_t kPassEnds = UINT64_MAX - 1;

NamespaceStore crash_ns(const std::string& dir) {
    auto store = LocalFileObjectStore::open(dir);
    return NamespaceStore{store.ok() ? StoreHandle(store.value()) : nullptr, NamespacePaths("", "crash")};
}

uint64_t held_nodes(const WriterSession& s) {
    auto all = s.snapshot().scan_label("B");
    return all.ok() ? all->size() : UINT64_MAX;
}

void report(int fd, uint64_t v) {
    if (write(fd, &v, sizeof v) != sizeof v) _exit(6);
}

// Runs only when re-executed: batch after batch, a flush every second and a pass every sixth.
TEST(CompactionCrashWriter, WritesFlushesAndCompactsUntilKilled) {
    const char* dir = std::getenv(kDirVar);
    const char* fd_text = std::getenv(kFdVar);
    if (dir == nullptr || fd_text == nullptr) GTEST_SKIP() << "runs only as the crash writer";
    const int fd = std::atoi(fd_text);
    auto s = WriterSession::open(crash_ns(dir));
    if (!s.ok()) _exit(3);
    std::mutex writer_mutex, compaction_mutex;
    for (uint64_t b = held_nodes(**s);; ++b) {
        if (!(*s)->upsert_node(node_n(b), {"B"}, PropertyMap{{"b", Value::i64(static_cast<int64_t>(b))}}).ok()) _exit(4);
        if (!(*s)->commit_batch().ok()) _exit(5);
        report(fd, b);
        if (b % 2 == 1 && !testing::flush_session(**s, (*s)->store()).ok()) _exit(7);
        if (b % 6 == 5) {
            report(fd, kPassStarts);
            SessionCompaction session(**s, writer_mutex);
            if (!compact::run_compaction(session, compaction_mutex).ok()) _exit(8);
            report(fd, kPassEnds);
        }
    }
}

pid_t spawn_writer(const std::string& dir, int fd) {
    return testing::spawn_test_child("CompactionCrashWriter.WritesFlushesAndCompactsUntilKilled",
                                     {{kDirVar, dir}, {kFdVar, std::to_string(fd)},
                                      {"KORVEL_COMPACTION_BASE_BYTES", "4096"}});
}

// Every object a descriptor names.
std::vector<std::string> listed_objects(const SstDescriptor& d) {
    std::vector<std::string> out{d.path};
    if (d.bloom) out.push_back(d.bloom->path);
    if (d.label_index) out.push_back(d.label_index->path);
    if (d.node_locator) {
        out.push_back(d.node_locator->path);
        if (d.node_locator->property_pages) out.push_back(d.node_locator->property_pages->path);
    }
    for (const auto& u : d.unique_property_indices) out.push_back(u.path);
    for (const auto& e : d.equality_property_indices) out.push_back(e.path);
    return out;
}

TEST(CompactionCrashTest, KilledPassesLeaveEveryCommitAndAConsistentManifest) {
    const uint64_t seed = testing::soak_seed(5353);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const std::string dir = testing::fresh_dir();
    uint64_t floor = 0;
    bool compacted = false;
    int in_pass = 0;  // kills that landed between a pass's start and its end
    // The running estimate of one pass's duration, refined by every pass the writer finishes.
    std::chrono::steady_clock::duration pass_time = std::chrono::milliseconds(50);
    for (int kill_no = 0; kill_no < kKills; ++kill_no) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = spawn_writer(dir, fds[1]);
        ASSERT_GT(pid, 0);
        close(fds[1]);
        // A quarter of the kills come at any moment; the rest wait for a pass to begin and land
        // inside it, half of them in its last third, where the install runs.
        const auto started = std::chrono::steady_clock::now();
        const auto since = [](auto t) { return std::chrono::steady_clock::now() - t; };
        const bool any_moment = rng() % 4 == 0;
        const auto blind = std::chrono::microseconds(100000 + rng() % 900000);
        const bool late = rng() % 2 == 0;
        const double at = (late ? 2.0 / 3 : 0.0) + (rng() % 1000) / 1000.0 * (late ? 1.0 / 3 : 2.0 / 3);
        std::optional<uint64_t> last;
        bool in_a_pass = false;
        std::chrono::steady_clock::time_point pass_began{};
        while (true) {
            if (any_moment && since(started) >= blind) break;
            if (in_a_pass && since(pass_began) >= pass_time * at) break;
            if (since(started) > std::chrono::seconds(5)) break;  // a writer stuck before its pass
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 1) <= 0) continue;
            uint64_t v;
            if (read(fds[0], &v, sizeof v) != sizeof v) break;  // the writer died on its own
            if (v == kPassStarts) {
                in_a_pass = true;
                pass_began = std::chrono::steady_clock::now();
            } else if (v == kPassEnds) {
                // Learn how long a pass takes; the next one is the target.
                if (in_a_pass) pass_time = (pass_time + since(pass_began)) / 2;
                in_a_pass = false;
            } else {
                last = v;
            }
        }
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
        uint64_t v;
        while (read(fds[0], &v, sizeof v) == sizeof v)
            if (v != kPassStarts && v != kPassEnds) last = v;
        close(fds[0]);
        in_pass += in_a_pass;

        const NamespaceStore ns = crash_ns(dir);
        auto reopened = WriterSession::open(ns);
        ASSERT_TRUE(reopened.ok()) << reopened.error().message();
        const WriterSession& s = **reopened;
        const uint64_t held = held_nodes(s);
        if (last) {
            ASSERT_GT(held, *last) << "a returned commit is missing";
        }
        ASSERT_GE(held, floor) << "committed batches disappeared";
        floor = held;
        for (uint64_t n = 0; n < held; ++n) {
            auto got = s.snapshot().lookup_node_by_id(node_n(n));
            ASSERT_TRUE(got.ok() && got->has_value()) << "node " << n;
            ASSERT_EQ(testing::i64_of((*got)->properties.at("b")), static_cast<int64_t>(n));
        }
        std::set<uuid::Bytes> ids;
        for (const auto& d : s.manifest_state().manifest.ssts) {
            ASSERT_TRUE(ids.insert(d.id).second) << "table listed twice: " << uuid::to_string(d.id);
            compacted = compacted || d.level > 0;
            for (const auto& path : listed_objects(d))
                ASSERT_TRUE(ns.store->head(ns.paths.join({}) + "/" + path).ok()) << "missing " << path;
        }
    }
    EXPECT_GT(floor, 0u);
    // A sample of a few rounds may end each one before its pass; the full run must install some.
    if (testing::soak_mode()) {
        EXPECT_TRUE(compacted) << "no pass was installed in any round";
        EXPECT_GT(in_pass, kKills / 2) << "too few kills landed inside a pass";
    }
}

}  // namespace
}  // namespace korvel
