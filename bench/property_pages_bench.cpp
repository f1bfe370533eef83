// Node property pages: write the pages of a large node table, then read 1 property of 1,000
// random rows and every property of 1 row, counting pages fetched. The baseline in the same run
// is a full read of the projected properties (every page of them fetched and decoded), which is
// what a reader without page selection does.
// Usage: property_pages_bench [rows]   (default 1000000; 10 properties a row)
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "core/hash.h"
#include "storage/cache/range_source.h"
#include "storage/sst/node_props/reader.h"
#include "storage/sst/node_props/writer.h"
#include "storage/store/memory_store.h"

using namespace korvel;
using bench::check;
using bench::Clock;
using bench::median;
using bench::ms_since;

namespace {

// Written rows and the ids looked up later both go through this helper, so a row number maps to
// the same id on both sides.
NodeId node(uint64_t n) { return bench::node(n, 0x42); }

// These must match the keys row_props sets: the full projection is built from this list, and the
// point read checks its page count against the list's length.
const char* kNames[10] = {"age", "city", "created", "email", "name", "rank", "score", "tags", "title", "vec"};

// Each value depends on the row number alone, so repeated builds get identical input and their
// bytes can be compared.
PropertyMap row_props(uint64_t i) {
    PropertyMap m;
    m["age"] = Value::i64(static_cast<int64_t>(i % 97));
    m["city"] = Value::str("city-" + std::to_string(i % 1000));
    m["created"] = Value::date_time(static_cast<int64_t>(1700000000000000 + i));
    m["email"] = Value::str("user" + std::to_string(i) + "@example.com");
    // The multiplication runs in 64 bits before the remainder and scatters neighbouring rows: rows
    // 1, 2 and 3 give 427799, 855598 and 283394.
    m["name"] = Value::str("name " + std::to_string(i * 2654435761u % 1000003));
    // Row 0 and every 11th row after it hold a null, so this column mixes nulls with integers.
    m["rank"] = i % 11 == 0 ? Value::null() : Value::i64(static_cast<int64_t>(i));
    m["score"] = Value::f64(static_cast<double>(i % 1000) / 3.0);
    m["tags"] = Value::list({Value::str("t" + std::to_string(i % 7)), Value::str("u" + std::to_string(i % 13))});
    m["title"] = Value::str(i % 2 ? "engineer" : "analyst");
    m["vec"] = Value::vec({static_cast<float>(i % 5), 0.5f, -1.0f, static_cast<float>(i % 3)});
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    bench::program() = "property_pages_bench";
    const uint64_t rows = bench::positional(argc, argv, {1000000})[0];
    npp::Uuid uuid;
    uuid.fill(0x5A);
    auto limits = NodePropertyLimits::from_env();
    check(limits.ok(), "limits");

    // The write, timed without making the rows: row by row (one thread) and in batches of 4,096
    // rows as a flush hands them over (names built side by side), alternating, medians of 3.
    auto write_object = [&](size_t batch, double& ms) {
        // Sums only the time spent in push_rows; building the property maps happens between the
        // timed stretches.
        double push_ms = 0;
        auto w = NodePropertyPagesWriter::create(*limits, uuid);
        check(w.ok(), "writer");
        std::vector<PropertyMap> props;
        std::vector<NodePropertyRowRef> refs;
        for (uint64_t i = 0; i < rows; i += 4096) {
            const uint64_t end = std::min<uint64_t>(rows, i + 4096);
            props.clear();
            // The chunk is filled completely before any reference is taken, because the references
            // below point into this vector and growing it would leave them dangling.
            for (uint64_t k = i; k < end; ++k) props.push_back(row_props(k));
            auto t = Clock::now();
            // With batch 1 a full chunk takes 4,096 push_rows calls, with batch 4096 just one; the
            // rows and their order are the same either way.
            for (uint64_t k = i; k < end; k += batch) {
                refs.clear();
                // j is the row number in the whole table, while j - i is its place in the chunk:
                // in the chunk starting at 4096, row 4100 uses props[4].
                for (uint64_t j = k; j < std::min<uint64_t>(end, k + batch); ++j)
                    refs.push_back(NodePropertyRowRef{node(j), j, &props[j - i]});
                check(w->push_rows(refs).ok(), "push_rows");
            }
            push_ms += ms_since(t);
        }
        // Finishing is part of the cost of a write, so its time is added to the pushes before the
        // result is handed back through ms.
        auto t = Clock::now();
        auto built = std::move(*w).finish();
        check(built.ok(), "finish");
        ms = push_ms + ms_since(t);
        return std::move(*built);
    };
    // Rebuilds the whole object in memory by joining the parts in order, each read from offset 0
    // of its own file; a short read fails the check.
    auto object_of = [](const NodePropertyPagesBuilt& b) {
        std::string bytes;
        bytes.reserve(b.object_length);
        for (const auto& p : b.parts) {
            std::string part(p.length, '\0');
            check(::pread(p.file.get(), part.data(), part.size(), 0) == static_cast<ssize_t>(part.size()), "pread");
            bytes += part;
        }
        return bytes;
    };
    std::vector<double> row_ms, batch_ms;
    std::optional<NodePropertyPagesBuilt> built;
    uint64_t row_digest = 0;
    for (int r = 0; r < 3; ++r) {
        double ms = 0;
        auto one = write_object(1, ms);
        row_ms.push_back(ms);
        // One digest of the single-row build is enough as the reference; it is taken after the
        // timing has ended.
        if (r == 0) row_digest = xxh3_64(object_of(one));
        // Replaces the previous round's result, so after the loop the last batched build is the
        // one that gets checked, stored and read.
        built.emplace(write_object(4096, ms));
        batch_ms.push_back(ms);
    }
    const double write_ms = median(batch_ms);
    std::printf("write (load %.1f): row by row %.0f ms, batches of 4096 rows %.0f ms: %.2fx\n", bench::load_average(),
                median(row_ms), write_ms, median(row_ms) / write_ms);
    std::string object = object_of(*built);
    // The bytes are now in memory, so the part files can go; the page count and sort estimate
    // printed below are separate fields and stay valid.
    built->parts.clear();
    // How rows are grouped into push_rows calls must not change the output, otherwise the two
    // timings would compare different work.
    check(xxh3_64(object) == row_digest, "batches and single rows build the same bytes");
    std::printf("wrote %llu rows x 10 properties in %.0f ms: %llu bytes (xxh3 %016llx), %u pages, sort estimate %llu bytes\n",
                static_cast<unsigned long long>(rows), write_ms, static_cast<unsigned long long>(object.size()),
                static_cast<unsigned long long>(xxh3_64(object)), built->page_count,
                static_cast<unsigned long long>(built->estimated_sort_bytes));

    // Reads are served from a memory store, so the times below contain no disk access.
    StoreHandle store = make_memory_store();
    check(store->put("bench.npp", object, PutMode::create()).ok(), "put");
    object = std::string();
    auto meta = store->head("bench.npp");
    check(meta.ok(), "head");
    auto source = RangeCache::pinned_source(store, *meta);
    check(source.ok(), "pin");
    // The reader is opened with the same uuid and limits the writer was given.
    auto pages = NodePropertyPages::open(std::make_shared<PinnedByteSource>(*source), uuid, *limits);
    check(pages.ok(), "open");

    std::mt19937_64 rng(1);
    std::vector<NodeId> sample;
    // Rows are drawn with replacement and left unsorted, so the sample can hold duplicates; the
    // fixed seed repeats the same sample on each run with the same row count.
    for (int i = 0; i < 1000; ++i) sample.push_back(node(rng() % rows));
    const std::vector<std::string> one = {"email"};
    const std::vector<std::string> all(std::begin(kNames), std::end(kNames));
    // With the default size this is row 500017, whose rank is set because 500017 % 11 is 1. The
    // row exists only in tables of at least 35 rows.
    const NodeId point = node(rows / 2 + 17);

    const int reps = 5;
    std::vector<double> sel_ms, point_ms, full_one_ms, full_all_ms;
    NodePropertyReadOutput sel, pt;
    NodePropertyScrubSummary full_one, full_all;
    // The four reads take turns within each repetition, so a change in machine load affects
    // selective reads and baselines alike. Times become medians, while the page and byte counts
    // kept are those of the last repetition.
    for (int r = 0; r < reps; ++r) {
        auto t = Clock::now();
        auto s = (*pages)->read_properties(sample, one);
        sel_ms.push_back(ms_since(t));
        check(s.ok(), "1 property of 1000 rows");
        sel = std::move(*s);
        // The clock restarts after the check and the move, which keeps both out of the next
        // measurement.
        t = Clock::now();
        auto p = (*pages)->read_properties({point}, all);
        point_ms.push_back(ms_since(t));
        check(p.ok(), "all properties of 1 row");
        pt = std::move(*p);
        t = Clock::now();
        auto f1 = (*pages)->scrub_projection(one);
        full_one_ms.push_back(ms_since(t));
        check(f1.ok(), "full read of 1 property");
        full_one = *f1;
        t = Clock::now();
        auto fa = (*pages)->scrub_projection(all);
        full_all_ms.push_back(ms_since(t));
        check(fa.ok(), "full read of all properties");
        full_all = *fa;
    }
    // The point row has every property but one null at most: one page per property holds it.
    check(pt.pages_read == all.size(), "point read touches one page per property");
    std::printf("\n%-34s %10s %8s %12s %12s\n", "read", "median ms", "pages", "range reads", "bytes read");
    auto line = [](const char* what, double ms, uint64_t pages_n, uint64_t reads, uint64_t bytes) {
        std::printf("%-34s %10.2f %8llu %12llu %12llu\n", what, ms, static_cast<unsigned long long>(pages_n),
                    static_cast<unsigned long long>(reads), static_cast<unsigned long long>(bytes));
    };
    line("1 property of 1000 random rows", median(sel_ms), sel.pages_read, sel.range_reads_delta, sel.range_bytes_delta);
    line("  baseline: every page of it", median(full_one_ms), full_one.pages, full_one.range_reads_delta,
         full_one.range_bytes_delta);
    line("all properties of 1 row", median(point_ms), pt.pages_read, pt.range_reads_delta, pt.range_bytes_delta);
    line("  baseline: every page of them", median(full_all_ms), full_all.pages, full_all.range_reads_delta,
         full_all.range_bytes_delta);
    // The baseline is the numerator, so values above 1 favour the selective read: 50 ms against 5
    // ms prints 10.0x.
    std::printf("\nratios (baseline / selective): 1000 rows time %.1fx bytes %.1fx; point time %.1fx bytes %.1fx\n",
                median(full_one_ms) / median(sel_ms),
                static_cast<double>(full_one.range_bytes_delta) / static_cast<double>(sel.range_bytes_delta),
                median(full_all_ms) / median(point_ms),
                static_cast<double>(full_all.range_bytes_delta) / static_cast<double>(pt.range_bytes_delta));
    return 0;
}
