// Lookup of one node by an indexed string property over flushed nodes, warm and cold, against
// sqlite3 with an index on the same column, on the same data in the same run.
// Usage: property_lookup_bench [--nodes N] [--lookups K] [--reps R] [--data DIR] [--only warm|cold|trace]
//        (defaults 1000000 2000 5; with --data the built data is kept in DIR and reused;
//        --only runs korvel's warm or cold passes alone, for a profiler; trace counts the store
//        reads and bytes of one cold pass per object, untimed)
// The store is the one a "file://" namespace opens. Warm: repeated lookups on one snapshot of an
// open session. Cold: a reopened session (or connection) on a newly opened store, with the
// process's page cache emptied as a new process would find it (korvel's byte-range and node
// caches, sqlite3's connection cache),
// looking up values it has not read yet; the OS page cache stays warm for both. A run that
// builds the data first reads its files back into the OS page cache (and says how much of them
// was not there): a flush can leave the pages of objects it just wrote out of the page cache
// (a local store that shifts a spool file's blocks to make room in front drops that file's
// cached pages), which would make the building run's cold lookups read the disk.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "core/profile.h"
#include "storage/flush/flush_driver.h"
#include "storage/cache/node_cache.h"
#include "storage/cache/range_source.h"
#include "storage/ingest/schema_edits.h"
#include "storage/ingest/writer_session.h"
#include "storage/protocol/manifest_commit.h"
#include "storage/store/local_store.h"

using namespace korvel;
using bench::check;
using bench::Clock;

namespace {

std::string email(uint64_t n) { return "user" + std::to_string(n) + "@example.org"; }

std::unique_ptr<WriterSession> open(const NamespaceStore& ns) {
    auto s = WriterSession::open(ns);
    check(s.ok(), "open session");
    return std::move(s).value();
}

// A session as a newly started process would open it: no byte ranges or nodes cached in the
// process.
std::unique_ptr<WriterSession> open_cold(const NamespaceStore& ns) {
    RangeCache::reset_process_cache_for_testing();
    if (auto nodes = NodeCache::global()) nodes->clear();
    return open(ns);
}

// The same, through a store opened afresh on the directory, so that no file a store keeps open
// or mapped from earlier passes serves this one.
std::unique_ptr<WriterSession> open_cold(const std::string& root, const NamespacePaths& paths) {
    auto store = LocalFileObjectStore::open(root);
    check(store.ok(), "open store");
    return open_cold(NamespaceStore{std::move(store).value(), paths});
}

double korvel_pass(WriterSession& s, const std::vector<std::string>& values);

// Counts the reads each stored object gets, by the object's suffix (what follows the table's
// name), for --only trace.
class CountingStore final : public ObjectStore {
public:
    struct Tally {
        uint64_t reads = 0;
        uint64_t bytes = 0;
    };
    explicit CountingStore(StoreHandle inner) : inner_(std::move(inner)) {}

    std::map<std::string, Tally> take() {
        std::lock_guard lock(mu_);
        return std::exchange(tallies_, {});
    }

    StoreResult<GetResult> get(const std::string& path) override {
        auto got = inner_->get(path);
        if (got) note(path, got->bytes.size());
        return got;
    }
    StoreResult<std::string> get_range(const std::string& path, ByteRange range) override {
        auto got = inner_->get_range(path, range);
        if (got) note(path, got->size());
        return got;
    }
    StoreResult<RangedGet> get_opts(const std::string& path, const GetOptions& options) override {
        auto got = inner_->get_opts(path, options);
        if (got) note(path, got->bytes.size());
        return got;
    }
    StoreResult<ObjectMeta> head(const std::string& path) override { return inner_->head(path); }
    StoreResult<PutResult> put(const std::string& path, std::string_view payload, const PutMode& mode) override {
        return inner_->put(path, payload, mode);
    }
    StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& path) override {
        return inner_->put_multipart(path);
    }
    StoreResult<std::vector<ObjectMeta>> list(const std::string& prefix) override { return inner_->list(prefix); }
    StoreResult<ListResult> list_with_delimiter(const std::string& prefix) override {
        return inner_->list_with_delimiter(prefix);
    }
    StoreResult<void> remove(const std::string& path) override { return inner_->remove(path); }
    StoreResult<void> copy(const std::string& from, const std::string& to, CopyMode mode) override {
        return inner_->copy(from, to, mode);
    }
    std::string display() const override { return inner_->display(); }
    std::string debug() const override { return inner_->debug(); }

private:
    void note(const std::string& path, uint64_t bytes) {
        const auto slash = path.rfind('/');
        std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
        if (auto dot = name.find("nodes"); dot != std::string::npos) name = name.substr(dot + 5);
        std::lock_guard lock(mu_);
        Tally& t = tallies_[name];
        t.reads += 1;
        t.bytes += bytes;
    }

    StoreHandle inner_;
    std::mutex mu_;
    std::map<std::string, Tally> tallies_;
};

// One cold pass through a counting store: store reads and bytes per lookup, by object.
void trace_cold(const NamespaceStore& ns, const std::vector<std::string>& values) {
    auto counting = std::make_shared<CountingStore>(ns.store);
    NamespaceStore traced{counting, ns.paths};
    auto s = open_cold(traced);
    counting->take();
    korvel_pass(*s, values);
    const double n = static_cast<double>(values.size());
    double reads = 0, bytes = 0;
    std::printf("%-22s %12s %12s\n", "object", "reads/lookup", "bytes/lookup");
    for (const auto& [name, t] : counting->take()) {
        std::printf("%-22s %12.2f %12.0f\n", name.c_str(), static_cast<double>(t.reads) / n,
                    static_cast<double>(t.bytes) / n);
        reads += static_cast<double>(t.reads);
        bytes += static_cast<double>(t.bytes);
    }
    std::printf("%-22s %12.2f %12.0f\n", "all", reads / n, bytes / n);
}

void build_korvel(const NamespaceStore& ns, uint64_t nodes) {
    {
        auto first = open(ns);
        const LoadedManifest& cur = first->manifest_state();
        Manifest next = cur.manifest;
        next.version += 1;
        check(schema_edit::declare_property(next.schema, "Person", "email", DataType::of(DataType::Kind::Utf8), true,
                                            false)
                  .ok(),
              "declare");
        check(manifest::commit(ns, first->identity(), cur, next).ok(), "schema commit");
    }
    auto s = open(ns);
    for (uint64_t n = 0; n < nodes; ++n) {
        check(s->upsert_node(bench::node(n + 1), {"Person"}, PropertyMap{{"email", Value::str(email(n))}}).ok(), "stage");
        if ((n + 1) % 20000 == 0 || n + 1 == nodes) check(s->commit_batch().ok(), "commit");
    }
    auto flushed = s->flush([&](const LoadedManifest& cur, const uuid::Bytes&, const Memtable& frozen)
                                -> StorageResult<LoadedManifest> {
        auto out = KORVEL_TRY(flush::flush_memtable(ns, s->identity(), cur, frozen));
        return std::move(out.committed);
    });
    check(flushed.ok(), "flush");
}

void build_sqlite(const std::string& path, uint64_t nodes) {
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite open");
    check(sqlite3_exec(db, "CREATE TABLE person(id INTEGER PRIMARY KEY, email TEXT); BEGIN;", nullptr, nullptr,
                       nullptr) == SQLITE_OK,
          "sqlite create");
    sqlite3_stmt* ins = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO person VALUES(?, ?)", -1, &ins, nullptr) == SQLITE_OK, "prepare");
    for (uint64_t n = 0; n < nodes; ++n) {
        const std::string e = email(n);
        sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(n + 1));
        sqlite3_bind_text(ins, 2, e.data(), static_cast<int>(e.size()), SQLITE_TRANSIENT);
        check(sqlite3_step(ins) == SQLITE_DONE, "insert");
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    check(sqlite3_exec(db, "COMMIT; CREATE INDEX person_email ON person(email);", nullptr, nullptr, nullptr) ==
              SQLITE_OK,
          "sqlite index");
    sqlite3_close(db);
}

// Bytes of the files under `dir` that were not in the OS page cache; reads them all into it.
uint64_t read_into_page_cache(const std::filesystem::path& dir) {
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    uint64_t missing = 0;
    std::vector<char> buf(1 << 20);
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file() || e.file_size() == 0) continue;
        const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        check(fd >= 0, "open data file");
        const size_t len = e.file_size();
        if (void* map = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0); map != MAP_FAILED) {
            std::vector<unsigned char> resident((len + page - 1) / page);
            if (::mincore(map, len, resident.data()) == 0)
                for (unsigned char r : resident) missing += (r & 1) ? 0 : page;
            ::munmap(map, len);
        }
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
        ::close(fd);
    }
    return missing;
}

// ns per lookup of `values` on a snapshot of the session.
double korvel_pass(WriterSession& s, const std::vector<std::string>& values) {
    Snapshot snap = s.snapshot();
    auto t = Clock::now();
    for (const auto& v : values) {
        auto got = snap.lookup_node_by_property("Person", "email", v);
        check(got.ok() && got->has_value(), "korvel lookup");
    }
    return bench::ns_per(t, values.size());
}

double sqlite_pass(sqlite3* db, const std::vector<std::string>& values) {
    sqlite3_stmt* q = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT id, email FROM person WHERE email = ?", -1, &q, nullptr) == SQLITE_OK,
          "prepare select");
    auto t = Clock::now();
    for (const auto& v : values) {
        sqlite3_bind_text(q, 1, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        check(sqlite3_step(q) == SQLITE_ROW, "sqlite lookup");
        sqlite3_reset(q);
    }
    const double ns = bench::ns_per(t, values.size());
    sqlite3_finalize(q);
    return ns;
}

// Which path answered (timed only with KORVEL_PROFILE_DUMP=1; node cache hits always counted).
void print_paths() {
    for (const char* scope : {"Snapshot::lookup_node_by_property", "Snapshot::lookup_node_by_property.sidecar",
                              "Snapshot::batch_lookup_nodes", "Snapshot::batch_lookup_nodes.l1_hit",
                              "Snapshot::batch_lookup_nodes.l2_hit"}) {
        if (auto totals = profile::read_for_test(scope)) {
            std::printf("%s: %llu calls, %.0f ns each\n", scope, static_cast<unsigned long long>(totals->count),
                        static_cast<double>(totals->total_nanos) / static_cast<double>(std::max<uint64_t>(totals->count, 1)));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench::program() = "property_lookup_bench";
    const uint64_t nodes = bench::flag(argc, argv, "--nodes", 1000000);
    const uint64_t lookups = bench::flag(argc, argv, "--lookups", 2000);
    const uint64_t reps = bench::flag(argc, argv, "--reps", 5);
    // --data DIR keeps the built store and database there and reuses them on the next run.
    const std::string keep = bench::text_flag(argc, argv, "--data");
    const std::string only = bench::text_flag(argc, argv, "--only");
    check(nodes > 0 && lookups > 0 && reps > 0 &&
              (only.empty() || only == "warm" || only == "cold" || only == "trace"),
          "arguments");
    const auto dir = !keep.empty() ? std::filesystem::path(keep)
                                   : std::filesystem::temp_directory_path() /
                                         ("property_lookup_bench." + std::to_string(::getpid()));
    uint64_t built_nodes = 0;
    if (!keep.empty()) std::ifstream(dir / "built") >> built_nodes;
    const bool reuse = built_nodes == nodes;
    check(built_nodes == 0 || reuse, "--data holds another node count");
    std::filesystem::create_directories(dir / "store");
    const std::string root = std::filesystem::canonical(dir / "store").string();
    auto store = LocalFileObjectStore::open(root);
    check(store.ok(), "open store");
    NamespaceStore ns{std::move(store).value(), NamespacePaths("", "bench")};
    const std::string db_path = (dir / "sqlite.db").string();

    double korvel_build = 0, sqlite_build = 0;
    if (!reuse) {
        auto t = Clock::now();
        build_korvel(ns, nodes);
        korvel_build = bench::ms_since(t) / 1000;
        t = Clock::now();
        build_sqlite(db_path, nodes);
        sqlite_build = bench::ms_since(t) / 1000;
        if (!keep.empty()) std::ofstream(dir / "built") << nodes << "\n";
        std::printf("built files not in the OS page cache: %.1f MiB (read back in)\n",
                    static_cast<double>(read_into_page_cache(dir)) / 1048576.0);
    }
    std::printf("nodes %llu, lookups %llu per pass, %llu reps; build: korvel %.1f s, sqlite %.1f s%s (load %.2f)\n",
                static_cast<unsigned long long>(nodes), static_cast<unsigned long long>(lookups),
                static_cast<unsigned long long>(reps), korvel_build, sqlite_build, reuse ? " (reused)" : "",
                bench::load_average());

    std::mt19937_64 rng(42);
    auto draw = [&] {
        std::vector<std::string> v;
        for (uint64_t i = 0; i < lookups; ++i) v.push_back(email(rng() % nodes));
        return v;
    };
    if (only == "trace") {
        trace_cold(ns, draw());
        if (keep.empty()) std::filesystem::remove_all(dir);
        return 0;
    }
    if (!only.empty()) {
        // Warm: one session reads its values once, then again every rep; cold: a fresh one per rep.
        std::vector<double> times;
        const auto warm_values = draw();
        auto warm = open(ns);
        if (only == "warm") korvel_pass(*warm, warm_values);
        for (uint64_t r = 0; r < reps; ++r) {
            times.push_back(only == "warm" ? korvel_pass(*warm, warm_values) : korvel_pass(*open_cold(root, ns.paths), draw()));
        }
        print_paths();
        std::printf("korvel %s alone: %.0f ns per lookup (median of %llu reps, load %.2f)\n", only.c_str(),
                    bench::median(times), static_cast<unsigned long long>(reps), bench::load_average());
        if (keep.empty()) std::filesystem::remove_all(dir);
        return 0;
    }
    std::vector<double> kw, sw, kc, sc;
    for (uint64_t r = 0; r < reps; ++r) {
        // Cold: a fresh session and connection, values not read before in this process.
        const auto cold = draw();
        auto s = open_cold(root, ns.paths);
        kc.push_back(korvel_pass(*s, cold));
        sqlite3* db = nullptr;
        check(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "sqlite reopen");
        sc.push_back(sqlite_pass(db, cold));
        // Warm: the same values again on the same session and connection.
        kw.push_back(korvel_pass(*s, cold));
        sw.push_back(sqlite_pass(db, cold));
        sqlite3_close(db);
    }
    const double load = bench::load_average();
    std::printf("%-6s %14s %14s %8s\n", "", "korvel ns", "sqlite3 ns", "ratio");
    std::printf("%-6s %14.0f %14.0f %8.2f\n", "warm", bench::median(kw), bench::median(sw), bench::median(kw) / bench::median(sw));
    std::printf("%-6s %14.0f %14.0f %8.2f\n", "cold", bench::median(kc), bench::median(sc), bench::median(kc) / bench::median(sc));
    std::printf("medians of %llu reps; goal: korvel within 2x of sqlite3 per lookup (load %.2f)\n",
                static_cast<unsigned long long>(reps), load);
    print_paths();
    if (keep.empty()) std::filesystem::remove_all(dir);
    return 0;
}
