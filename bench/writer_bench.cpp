// Writer-session costs that must not grow with the memtable: taking a read snapshot, staging one
// write, and committing a batch (one WAL segment and one manifest version whatever its size);
// then a 1-node commit after many earlier ones; then reopening a file:// namespace after many
// commits (the ratio to sqlite3 is printed by write_bench.py, which runs both).
// Usage: writer_bench [memtable sizes...] [--reps R] [--only commit|reopen]
//                     [--commits N] [--dir PATH | --keep PATH]
//   (defaults: 1000 100000 1000000, 1000 commits, /tmp; --keep builds the reopened namespaces
//   in PATH only when missing and leaves them there)
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "bench_util.h"
#include "core/blake3.h"
#include "storage/ingest/writer_session.h"
#include "storage/protocol/manifest_codec.h"
#include "storage/store/memory_store.h"
#include "storage/store/store_uri.h"

using namespace korvel;
using bench::check;
using bench::Clock;
using bench::node;
using bench::ns_per;

namespace {

const char* const kCities[] = {"Oslo", "Lima", "Pune", "Kyiv", "Perth", "Quito", "Accra", "Hanoi"};

// The node shape write_bench.py uses: five properties.
PropertyMap person(uint64_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "person-%09llu", static_cast<unsigned long long>(i));
    return PropertyMap{{"name", Value::str(name)},
                       {"age", Value::i64(int64_t(i % 97))},
                       {"score", Value::f64(double(i) * 0.25)},
                       {"active", Value::boolean(i % 3 == 0)},
                       {"city", Value::str(kCities[i % 8])}};
}

std::unique_ptr<WriterSession> open_file(const std::string& root) {
    auto opened = store_uri::open_store("file://" + root + "?ns=bench");
    check(opened.ok(), "open store");
    NamespaceStore ns{opened->store, NamespacePaths(opened->prefix, opened->namespace_name)};
    auto session = WriterSession::open(ns);
    check(session.ok(), "open session");
    return std::move(*session);
}

// Opens a file:// namespace after `commits` commits of 10 nodes, without memtable snapshots and
// with one every 64 commits. Each figure is the median of `reps` opens in this process after
// one unmeasured open (which builds the process-wide caches); every open claims the namespace
// anew, as a Client does.
// `keep`: the namespaces live in `dir` itself, are built only when missing and are kept (to
// profile the opens alone); otherwise they go into a fresh directory removed at the end.
void bench_reopen(const std::string& dir, bool keep, uint64_t commits, uint64_t reps) {
    std::string tmpl = dir + "/writer-bench-XXXXXX";
    if (keep) {
        tmpl = dir;
    } else {
        check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    }
    std::printf("\n%34s %12s %12s   (median of %llu opens, load %.1f)\n", "reopen (file://)",
                "ms", "first ms", (unsigned long long)reps, bench::load_average());
    for (uint64_t every : {uint64_t{0}, uint64_t{64}}) {
        const std::string root = tmpl + "/every-" + std::to_string(every);
        ::setenv("KORVEL_MEMTABLE_SNAPSHOT_EVERY", std::to_string(every).c_str(), 1);
        if (!keep || !std::filesystem::exists(root)) {
            auto s = open_file(root);
            for (uint64_t c = 0; c < commits; ++c) {
                for (uint64_t i = 0; i < 10; ++i) {
                    check(s->upsert_node(node(c * 10 + i), {"Person"}, person(c * 10 + i)).ok(),
                          "stage");
                }
                check(s->commit_batch().ok(), "commit");
            }
        }
        std::vector<double> took;
        double first = 0;
        for (uint64_t r = 0; r <= reps; ++r) {
            auto t = Clock::now();
            auto s = open_file(root);
            (r == 0 ? first : took.emplace_back()) = bench::ms_since(t);
        }
        const std::string label = std::to_string(commits) + " commits, " +
                                  (every ? "snapshot every " + std::to_string(every) : "no snapshots");
        std::printf("%34s %12.2f %12.2f\n", label.c_str(), bench::median(took), first);
    }
    ::unsetenv("KORVEL_MEMTABLE_SNAPSHOT_EVERY");
    if (!keep) std::filesystem::remove_all(tmpl);
}

}  // namespace

int main(int argc, char** argv) {
    bench::program() = "writer_bench";
    const std::string only = bench::text_flag(argc, argv, "--only");
    const uint64_t reps = bench::flag(argc, argv, "--reps", 5);
    const std::string dir = bench::text_flag(argc, argv, "--dir");
    const std::string keep = bench::text_flag(argc, argv, "--keep");
    auto reopen = [&] {
        bench_reopen(!keep.empty() ? keep : dir.empty() ? "/tmp" : dir, !keep.empty(),
                     bench::flag(argc, argv, "--commits", 1000), reps);
    };
    if (only == "reopen") {
        reopen();
        return 0;
    }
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
    std::vector<std::vector<double>> timings(levels.size());
    // What encoding and digesting the manifest body alone costs at each level (with the list
    // text kept from the previous encode, as the committer keeps it), the digest's part of it,
    // and the body's size.
    std::vector<std::vector<double>> body_timings(levels.size());
    std::vector<std::vector<double>> digest_timings(levels.size());
    std::vector<size_t> body_bytes(levels.size());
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

            const Manifest& m = s.manifest_state().manifest;
            WalListText list_text;
            check(manifest_codec::encode_manifest(m, list_text).ok(), "encode");
            auto digest = [](const std::string& body) {
                const blake3::Digest d = blake3::hash(body);
                asm volatile("" : : "r"(d.data()) : "memory");
            };
            t = Clock::now();
            for (uint64_t r = 0; r < rounds; ++r) {
                auto body = manifest_codec::encode_manifest(m, list_text);
                check(body.ok(), "encode");
                body_bytes[l] = body->size();
                digest(*body);
            }
            body_timings[l].push_back(ns_per(t, rounds));
            auto body = manifest_codec::encode_manifest(m, list_text);
            check(body.ok(), "encode");
            t = Clock::now();
            for (uint64_t r = 0; r < rounds; ++r) digest(*body);
            digest_timings[l].push_back(ns_per(t, rounds));
        }
    }
    std::printf("\n%16s %16s %10s %12s %12s %12s %12s   (median of %llu runs, load %.1f)\n",
                "earlier commits", "commit 1 ns", "x first", "body bytes", "body ns", "digest ns",
                "rest ns", (unsigned long long)reps, bench::load_average());
    const double first = bench::median(timings[0]);
    for (size_t l = 0; l < levels.size(); ++l) {
        const double ns_commit = bench::median(timings[l]);
        const double ns_body = bench::median(body_timings[l]);
        std::printf("%16llu %16.0f %10.2f %12zu %12.0f %12.0f %12.0f\n",
                    (unsigned long long)levels[l], ns_commit, ns_commit / first, body_bytes[l],
                    ns_body, bench::median(digest_timings[l]), ns_commit - ns_body);
    }
    if (only.empty()) reopen();
    return 0;
}
