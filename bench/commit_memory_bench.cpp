// The memory and time of a large commit: the resident memory when the commit starts, its peak
// during the commit (the kernel's high-water mark, reset just before), and the commit's time.
// Two commits on a file:// store: the rows of a Parquet node load, and a write statement
// (UNWIND ... CREATE) whose commit is measured from the moment the statement has run.
// Usage: commit_memory_bench [load_nodes] [--create-rows R]
//   (defaults: 500000 loaded nodes, 1000000 created rows)
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_util.h"
#include "core/runtime/runtime.h"
#include "query/session/request.h"
#include "storage/cache/sst_cache.h"
#include "storage/ingest/writer_session.h"
#include "storage/parquet_loader/parquet_loader.h"
#include "storage/read/edge_reader_cache.h"
#include "storage/store/store_uri.h"

using namespace korvel;
using bench::check;
using bench::Clock;

namespace {

// The resident memory now, in MiB (VmRSS).
double rss_mib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0.0;
}

// Starts the high-water mark again from the resident memory now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A Parquet file of `n` nodes (node_id, v, s).
void write_nodes(const std::string& path, uint64_t n) {
    arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
    arrow::Int64Builder v;
    arrow::StringBuilder s;
    for (uint64_t i = 0; i < n; ++i) {
        check(ids.Append(bench::node(i, 1).bytes.data()).ok(), "arrow append");
        check(v.Append(int64_t(i)).ok(), "arrow append");
        check(s.Append("text " + std::to_string(i)).ok(), "arrow append");
    }
    std::shared_ptr<arrow::Array> a, b, c;
    check(ids.Finish(&a).ok() && v.Finish(&b).ok() && s.Finish(&c).ok(), "arrow finish");
    auto schema = arrow::schema({arrow::field("node_id", a->type()), arrow::field("v", b->type()),
                                 arrow::field("s", c->type())});
    auto table = arrow::Table::Make(schema, {a, b, c});
    auto out = arrow::io::FileOutputStream::Open(path).ValueOrDie();
    check(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 65536).ok(), "write parquet");
    check(out->Close().ok(), "close parquet");
}

struct Measure {
    double start_mib = 0;
    Clock::time_point start;
    void begin() {
        start_mib = rss_mib();
        reset_peak();
        start = Clock::now();
    }
    void report(const char* name) const {
        const double ms = bench::ms_since(start);
        const double peak = bench::peak_rss_mib();
        std::printf("%-28s %10.1f %12.1f %12.1f %12.1f\n", name, ms, start_mib, peak, peak - start_mib);
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    bench::program() = "commit_memory_bench";
    const uint64_t load_nodes = bench::positional(argc, argv, {500000}).front();
    const uint64_t create_rows = bench::flag(argc, argv, "--create-rows", 1000000);

    char tmpl[] = "/tmp/commit_memory_XXXXXX";
    check(::mkdtemp(tmpl) != nullptr, "temporary directory");
    const std::string dir = tmpl;
    {
        auto opened = store_uri::open_store("file://" + dir + "/store?ns=mem");
        check(opened.ok(), "open store");
        NamespaceStore ns{opened->store, NamespacePaths(opened->prefix, opened->namespace_name)};
        auto session = WriterSession::open(ns);
        check(session.ok(), "open session");
        WriterSession& s = **session;
        Runtime runtime(Runtime::default_workers());
        const Runtime::Use on(&runtime);

        std::printf("%-28s %10s %12s %12s %12s   (load %.1f)\n", "commit", "ms", "start MiB", "peak MiB",
                    "growth MiB", bench::load_average());

        const std::string nodes_file = dir + "/nodes.parquet";
        write_nodes(nodes_file, load_nodes);
        check(parquet_loader::load_nodes(s, "P", nodes_file, 0).ok(), "load nodes");
        Measure loaded;
        loaded.begin();
        check(s.commit_batch().ok(), "commit");
        loaded.report("loaded nodes");

        session::RequestSetting setting;
        setting.runtime = &runtime;
        setting.cache = SstCache::for_client(64ull << 20);
        setting.edge_readers = EdgeReaderCache::from_env();
        Measure created;
        // Asked once the statement has run, just before its commit.
        setting.still_awaited = [&] {
            created.begin();
            return true;
        };
        auto r = session::run_query("UNWIND range(1, $n) AS i CREATE (:T {i: i, name: 'n' + toString(i)})", setting,
                                    s, {{"n", RuntimeValue::integer(int64_t(create_rows))}});
        if (!r.ok()) std::fprintf(stderr, "  %s\n", r.error().message.c_str());
        check(r.ok(), "UNWIND CREATE");
        created.report("UNWIND CREATE (its commit)");
    }
    std::filesystem::remove_all(dir);
    return 0;
}
