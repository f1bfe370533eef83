// Snapshots read on several threads while the writer keeps committing: each one
// shows exactly the batches committed before it was taken, however the writer moves on. Run it
// under ThreadSanitizer (scripts/tsan) to check the state snapshots share with the session.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "storage/ingest/session_fixture.h"
#include "storage/store/memory_store.h"

namespace korvel {
namespace {

using testing::node_n;

struct Published {
    uint64_t batches = 0;
    std::optional<Snapshot> snapshot;
};

// The first fault found in `snap`, which must hold node_n(0 .. batches-1) under label "B".
std::string check_snapshot(const Snapshot& snap, uint64_t batches) {
    auto count = snap.count_nodes(std::string("B"));
    if (!count.ok() || *count != batches) return "count " + std::to_string(count.ok() ? *count : 0);
    auto last = snap.lookup_node_by_id(node_n(batches - 1));
    if (!last.ok() || !last->has_value()) return "last batch missing";
    auto n = (*last)->properties.find("n");
    if (n == (*last)->properties.end() || !(n->second == Value::i64(static_cast<int64_t>(batches - 1))))
        return "last batch has the wrong value";
    auto next = snap.lookup_node_by_id(node_n(batches));
    if (!next.ok() || next->has_value()) return "a later batch shows";
    auto all = snap.scan_label("B");
    if (!all.ok()) return "scan failed: " + all.error().message();
    if (all->size() != batches) return "scan holds " + std::to_string(all->size());
    return "";
}

TEST(ConcurrentSnapshotReadsTest, ReadersSeeWholeBatchesWhileTheWriterCommits) {
    constexpr uint64_t kBatches = 200;
    constexpr int kReaders = 4;
    auto opened = WriterSession::open(NamespaceStore{make_memory_store(), NamespacePaths("", "conc")});
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    WriterSession& s = **opened;

    std::mutex mu;
    Published latest;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> checked{0};
    std::string failure;
    std::vector<std::thread> readers;
    struct StopReaders {  // also when an assertion below returns early
        std::atomic<bool>& done;
        std::vector<std::thread>& readers;
        ~StopReaders() {
            done = true;
            for (auto& t : readers) t.join();
        }
    } stop{done, readers};
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                Published p;
                {
                    std::lock_guard lock(mu);
                    p = latest;
                }
                if (!p.snapshot) continue;
                std::string fault = check_snapshot(*p.snapshot, p.batches);
                checked.fetch_add(1);
                if (!fault.empty()) {
                    std::lock_guard lock(mu);
                    failure = "after " + std::to_string(p.batches) + " batches: " + fault;
                }
            }
        });
    }

    for (uint64_t b = 0; b < kBatches; ++b) {
        ASSERT_TRUE(s.upsert_node(node_n(b), {"B"}, PropertyMap{{"n", Value::i64(static_cast<int64_t>(b))}}).ok());
        ASSERT_TRUE(s.commit_batch().ok());
        Published next{b + 1, s.snapshot()};
        std::lock_guard lock(mu);
        latest = std::move(next);
    }
    // Let the readers look at the final state too before stopping them.
    while (checked.load() < kBatches) std::this_thread::yield();
    done = true;
    std::lock_guard lock(mu);
    EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace korvel
