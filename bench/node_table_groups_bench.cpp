// The node table of a flush (rows whose properties are all undeclared, so they go to the
// overflow column) written with 1, 2, 3 and 4 row groups encoded at once, in turn, in one run.
// Prints the median write time of each against one at a time, and the rows-to-columns stage
// alone, which bounds what encoding more groups at once can gain.
// Usage: node_table_groups_bench [rows=1000000] [reps=5] [counts=1,2,3,4]
//   (the first count is the baseline of the ratios)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/write_records.h"
#include "storage/sst/nodes/node_rows.h"
#include "storage/sst/nodes/node_sst_schema.h"
#include "storage/sst/nodes/node_sst_writer.h"

using namespace korvel;
using bench::check;
using bench::Clock;
using bench::median;
using bench::node;

namespace {
double seconds_since(Clock::time_point t) { return bench::ms_since(t) / 1e3; }
}  // namespace

int main(int argc, char** argv) {
    bench::program() = "node_table_groups_bench";
    const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
    const char* cities[] = {"Oslo", "Lima", "Pune", "Kyiv", "Perth", "Quito", "Accra", "Hanoi"};
    std::vector<NodeSstRow> input;
    input.reserve(rows);
    for (uint64_t i = 0; i < rows; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "person-%09llu", static_cast<unsigned long long>(i));
        const NodeWriteRecord rec{{{"age", Value::i64(int64_t(i % 97))},
                                   {"score", Value::f64(double(i) * 0.25)},
                                   {"name", Value::str(name)},
                                   {"active", Value::boolean(i % 3 == 0)},
                                   {"city", Value::str(cities[i % 8])}},
                                  1,
                                  {0}};
        input.push_back({node(i, 0x01), i + 1, std::make_shared<const std::string>(rec.to_json())});
    }
    // The flush's settings.
    NodeSstWriterOptions options;
    options.bloom_expected_keys = rows;
    constexpr uint64_t kBatchRows = 16384;
    const LabelDef label{};

    std::vector<uint64_t> at_once;
    for (const char* p = argc > 3 ? argv[3] : "1,2,3,4"; *p;) {
        char* end = nullptr;
        const uint64_t n = std::strtoull(p, &end, 10);
        check(end != p && n > 0, "counts (a list like 1,2,3)");
        at_once.push_back(n);
        p = *end == ',' ? end + 1 : end;
    }
    check(!at_once.empty(), "counts");
    std::vector<std::vector<double>> write_s(at_once.size());
    std::vector<double> convert_s;
    size_t file_bytes = 0;
    const auto schema = nodes::node_sst_schema(label.properties);
    for (int r = 0; r < reps; ++r) {
        for (size_t k = 0; k < at_once.size(); ++k) {
            options.row_groups_at_once = at_once[k];
            auto t = Clock::now();
            auto w = NodeSstWriter::create(label, options, kBatchRows);
            check(w.ok(), "create");
            for (const NodeSstRow& row : input) check((*w)->push_row(row).ok(), "push");
            auto done = (*w)->finish();
            check(done.ok(), "finish");
            write_s[k].push_back(seconds_since(t));
            file_bytes = done->bytes.size();
        }
        auto t = Clock::now();
        for (size_t from = 0; from < input.size(); from += kBatchRows) {
            std::vector<NodeSstRow> slice(input.begin() + from,
                                          input.begin() + std::min<size_t>(input.size(), from + kBatchRows));
            check(flush::node_rows_to_batch(schema, label.properties, slice).ok(), "convert");
        }
        convert_s.push_back(seconds_since(t));
    }
    std::printf("rows %llu, %d repetitions, file %zu bytes, load %.2f\n", static_cast<unsigned long long>(rows), reps,
                file_bytes, bench::load_average());
    const double base = median(write_s[0]);
    for (size_t k = 0; k < at_once.size(); ++k)
        std::printf("row groups at once %llu: write %.3f s  (%.2fx of one at a time)\n",
                    static_cast<unsigned long long>(at_once[k]), median(write_s[k]), median(write_s[k]) / base);
    std::printf("rows to columns alone %.3f s\n", median(convert_s));
    return 0;
}
