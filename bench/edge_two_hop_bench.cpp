// Two-hop expansion counts through the snapshot API, for bench/edge_read_bench.py: opens the
// namespace at a store URI, reads the node ids (one 36-character id per line) from a file, and
// for each id counts the partners of its partners, with multiplicity: the sorted partner list
// of the id, then the partner counts of that list.
// Whether the adjacency is used follows KORVEL_ADJACENCY at start. Prints one line per
// repetition: "seconds total_count cpu_seconds adjacency_cache_bytes" (the CPU time tells more
// than the wall time on a crowded machine; the bytes are 0 without an adjacency cache). Run by hand:
//   KORVEL_ADJACENCY=1 ./build/cpp/edge_two_hop_bench file:///tmp/x?ns=acme R ids.txt [reps]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "storage/ingest/writer_session.h"
#include "storage/read/edge_adjacency.h"
#include "storage/store/store_uri.h"

using namespace korvel;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s uri edge_type ids_file [reps]\n", argv[0]);
        return 2;
    }
    const std::string edge_type = argv[2];
    const int reps = argc > 4 ? std::atoi(argv[4]) : 3;
    auto opened = store_uri::open_store(argv[1]);
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
        return 1;
    }
    NamespaceStore ns{opened->store, NamespacePaths(opened->prefix, opened->namespace_name)};
    auto session = WriterSession::open(ns);
    if (!session) {
        std::fprintf(stderr, "session: %s\n", session.error().message().c_str());
        return 1;
    }
    std::vector<NodeId> ids;
    std::ifstream in(argv[3]);
    for (std::string line; std::getline(in, line);) {
        if (auto id = NodeId::parse(line)) ids.push_back(*id);
    }
    // As a client's reads do: blooms and whole objects through a client cache set.
    auto cache = SstCache::for_client(64ull << 20);
    for (int r = 0; r < reps; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const std::clock_t cpu_start = std::clock();
        Snapshot snap = (*session)->snapshot();
        snap.set_sst_cache(cache);
        uint64_t total = 0;
        for (const NodeId& id : ids) {
            auto first = snap.sorted_partners(edge_type, id, false, false);
            if (!first) {
                std::fprintf(stderr, "read: %s\n", first.error().message().c_str());
                return 1;
            }
            // The second hop counts the partners of the whole first-hop list in one call.
            auto second = snap.partner_counts(edge_type, *first, false, false);
            if (!second) {
                std::fprintf(stderr, "read: %s\n", second.error().message().c_str());
                return 1;
            }
            for (uint64_t n : *second) total += n;
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
        const auto adjacency = edge_adjacency::process_cache();
        std::printf("%.6f %llu %.6f %llu\n", secs, static_cast<unsigned long long>(total), cpu,
                    static_cast<unsigned long long>(adjacency ? adjacency->used_bytes() : 0));
        std::fflush(stdout);
    }
    return 0;
}
