// Writer-session costs that must not grow with the memtable: taking a read snapshot, staging one
// write, and committing a batch (one WAL segment and one manifest version whatever its size);
// then a 1-node commit after many earlier ones.
// Usage: writer_bench [memtable sizes...]   (defaults: 1000 100000 1000000)
#include <cstdio>
#include <vector>

#include "bench_util.h"
#include "storage/ingest/writer_session.h"
#include "storage/store/memory_store.h"

using namespace korvel;
using bench::check;
using bench::Clock;
using bench::node;
using bench::ns_per;

int main(int argc, char** argv) {
    bench::program() = "writer_bench";
    const std::vector<uint64_t> sizes = bench::positional(argc, argv, {1000, 100000, 1000000});

    std::printf("%12s %14s %14s %16s %16s\n", "memtable", "snapshot ns", "stage ns",
                "commit 1 ns", "commit 1000 ns");
    for (uint64_t size : sizes) {
        NamespaceStore ns{make_memory_store(), NamespacePaths("", "bench")};
        auto opened = WriterSession::open(ns);
        check(opened.ok(), "open");
        WriterSession& s = **opened;
        // Fill the memtable in commits of 10000 writes.
        for (uint64_t n = 0; n < size; ++n) {
            check(s.upsert_node(node(n), {"L"}, PropertyMap{{"n", Value::i64(int64_t(n))}}).ok(),
                  "stage");
            if ((n + 1) % 10000 == 0 || n + 1 == size) check(s.commit_batch().ok(), "commit");
        }

        const uint64_t snaps = 10000;
        auto t = Clock::now();
        for (uint64_t i = 0; i < snaps; ++i) {
            auto snap = s.snapshot();
            check(snap.memtable()->size() == size, "snapshot size");
        }
        const double snapshot_ns = ns_per(t, snaps);

        const uint64_t stages = 10000;
        t = Clock::now();
        for (uint64_t i = 0; i < stages; ++i) {
            check(s.upsert_node(node(size + i), {"L"}, PropertyMap{{"n", Value::i64(1)}}).ok(),
                  "stage");
        }
        const double stage_ns = ns_per(t, stages);
        check(s.commit_batch().ok(), "commit");

        auto commit_of = [&](uint64_t batch) {
            const uint64_t rounds = 20;
            auto start = Clock::now();
            for (uint64_t r = 0; r < rounds; ++r) {
                for (uint64_t i = 0; i < batch; ++i) {
                    check(s.upsert_edge("E", node(i), node(r), {}).ok(), "stage edge");
                }
                check(s.commit_batch().ok(), "commit");
            }
            return ns_per(start, rounds);
        };
        const double commit1 = commit_of(1);
        const double commit1000 = commit_of(1000);
        std::printf("%12llu %14.0f %14.0f %16.0f %16.0f\n", (unsigned long long)size, snapshot_ns,
                    stage_ns, commit1, commit1000);
    }

    // A 1-node commit after many earlier 1-node commits: each adds a WAL segment the manifest
    // lists, so only writing the manifest body itself may grow with them. Medians of `--reps`
    // runs, each on a fresh namespace.
    const std::vector<uint64_t> levels = {0, 300, 1000, 3000};
    const uint64_t reps = bench::flag(argc, argv, "--reps", 5);
    std::vector<std::vector<double>> timings(levels.size());
    for (uint64_t rep = 0; rep < reps; ++rep) {
        NamespaceStore ns{make_memory_store(), NamespacePaths("", "bench")};
        auto opened = WriterSession::open(ns);
        check(opened.ok(), "open");
        WriterSession& s = **opened;
        uint64_t next = 0;
        auto commit_one = [&] {
            check(s.upsert_node(node(next++), {"L"}, PropertyMap{{"n", Value::i64(1)}}).ok(),
                  "stage");
            check(s.commit_batch().ok(), "commit");
        };
        uint64_t done = 0;
        for (size_t l = 0; l < levels.size(); ++l) {
            while (done < levels[l]) {
                commit_one();
                ++done;
            }
            const uint64_t rounds = 200;
            auto t = Clock::now();
            for (uint64_t r = 0; r < rounds; ++r) commit_one();
            done += rounds;
            timings[l].push_back(ns_per(t, rounds));
        }
    }
    std::printf("\n%16s %16s %10s   (median of %llu runs, load %.1f)\n", "earlier commits",
                "commit 1 ns", "x first", (unsigned long long)reps, bench::load_average());
    const double first = bench::median(timings[0]);
    for (size_t l = 0; l < levels.size(); ++l) {
        const double ns_commit = bench::median(timings[l]);
        std::printf("%16llu %16.0f %10.2f\n", (unsigned long long)levels[l], ns_commit,
                    ns_commit / first);
    }
    return 0;
}
