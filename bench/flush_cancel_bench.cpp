// How long a cancelled flush keeps running: the flush of a large memtable is cancelled after a
// growing delay, and the time from the cancel to the flush's return is the stretch of work it
// was in without a cancellation check. The largest such latency over the sweep bounds the
// longest stretch between checks (Ctrl-C should reach a flush within 100 ms).
// Usage: flush_cancel_bench [nodes] [--step-ms S]   (defaults: 2000000 nodes, 50 ms)
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "core/query_deadline.h"
#include "storage/flush/flush_driver.h"
#include "storage/ingest/writer_session.h"
#include "storage/store/memory_store.h"

using namespace korvel;
using bench::check;
using bench::Clock;

int main(int argc, char** argv) {
    bench::program() = "flush_cancel_bench";
    const uint64_t nodes = bench::positional(argc, argv, {2000000}).front();
    const uint64_t step_ms = bench::flag(argc, argv, "--step-ms", 50);

    NamespaceStore ns{make_memory_store(), NamespacePaths("", "bench")};
    auto opened = WriterSession::open(ns);
    check(opened.ok(), "open");
    WriterSession& s = **opened;
    for (uint64_t i = 0; i < nodes; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "person-%09llu", static_cast<unsigned long long>(i));
        PropertyMap props{{"name", Value::str(name)}, {"age", Value::i64(int64_t(i % 97))},
                          {"score", Value::f64(double(i) * 0.25)}};
        check(s.upsert_node(bench::node(i), {i % 3 ? "Person" : "Robot"}, props).ok(), "stage");
        if ((i + 1) % 10000 == 0) check(s.commit_batch().ok(), "commit");
    }
    check(s.commit_batch().ok(), "commit");

    std::printf("%10s %12s %10s   (%llu nodes, load %.1f)\n", "cancel ms", "latency ms", "outcome",
                static_cast<unsigned long long>(nodes), bench::load_average());
    double worst = 0, worst_at = 0;
    for (uint64_t delay = 0;; delay += step_ms) {
        CancelToken token;
        Clock::time_point cancelled_at{};
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            cancelled_at = Clock::now();
            token.cancel();
        });
        const auto start = Clock::now();
        auto flushed = [&] {
            const query_deadline::CancelScope scope(token);
            return s.flush([&](const LoadedManifest& cur, const uuid::Bytes&, const Memtable& frozen)
                               -> StorageResult<LoadedManifest> {
                auto out = KORVEL_TRY(flush::flush_memtable(ns, s.identity(), cur, frozen));
                return std::move(out.committed);
            });
        }();
        const auto end = Clock::now();
        canceller.join();
        if (flushed.ok()) {
            std::printf("%10llu %12s %10s   whole flush %.0f ms\n", static_cast<unsigned long long>(delay), "-",
                        "done", std::chrono::duration<double, std::milli>(end - start).count());
            break;
        }
        check(flushed.error().is<storage_error::Cancelled>(), "a cancelled flush reports Cancelled");
        const double latency = std::chrono::duration<double, std::milli>(end - cancelled_at).count();
        std::printf("%10llu %12.1f %10s\n", static_cast<unsigned long long>(delay), latency, "cancelled");
        if (latency > worst) worst = latency, worst_at = double(delay);
    }
    std::printf("longest cancel latency %.1f ms (cancel at %.0f ms)\n", worst, worst_at);
    return 0;
}
