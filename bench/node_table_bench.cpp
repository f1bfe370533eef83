// Node-table write and full read of N node rows with five declared properties, against the
// Parquet library writing and reading the same Arrow table with the same settings, in one run.
// Prints medians of several repetitions and the ratios (ours / library). The Arrow table of the
// last write is saved to the given path so bench/node_table_bench.py can time pyarrow on it.
// Usage: node_table_bench [rows=1000000] [reps=5] [out=/tmp/korvel_node_table_bench.parquet]
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/io/memory.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/write_records.h"
#include "storage/sst/nodes/arrow_bytes.h"
#include "storage/sst/nodes/node_batch_decode.h"
#include "storage/sst/nodes/node_rows.h"
#include "storage/sst/nodes/node_sst_schema.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/sst/nodes/node_sst_writer.h"

using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

// Generates rows once, then in each repetition writes them with NodeSstWriter, converts them to
// columns alone, reads the written bytes back and decodes the batches into rows, timing each stage
// on its own. The bytes of the last repetition are then loaded as an Arrow table, which the
// Parquet library writes and reads under matching settings. The second half therefore depends on
// the first having run at least once. Timed work stays in memory; the file is saved only after the
// last timing.
void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "node_table_bench: %s failed\n", what.c_str());
        std::exit(1);
    }
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The vector must not be empty, since the middle element is read without a test. For an even count
// it takes the upper of the two middle values: {1, 2, 3, 4} gives 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Stores n big-endian in bytes 8 to 15, so that comparing ids byte by byte orders them as their
// numbers: 258 puts 1 in bytes[14] and 2 in bytes[15]. The rows below are thus generated in
// ascending id order.
NodeId node(uint64_t n) {
    NodeId id;
    for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
    id.bytes[0] = 0x01;
    return id;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    // Must be at least 1: the medians need a sample, and the library's half needs the bytes of a
    // finished write.
    int reps = argc > 2 ? std::atoi(argv[2]) : 5;
    std::string out = argc > 3 ? argv[3] : "/tmp/korvel_node_table_bench.parquet";
    using K = DataType::Kind;
    // The property names and value kinds here have to agree with the records generated below.
    LabelDef label{"Person",
                   {{"age", DataType::of(K::Int64), true, false, false},
                    {"score", DataType::of(K::Float64), true, false, false},
                    {"name", DataType::of(K::Utf8), true, false, false},
                    {"active", DataType::of(K::Bool), true, false, false},
                    {"born", DataType::of(K::Date32), true, false, false}}};

    std::vector<NodeSstRow> input;
    input.reserve(rows);
    for (uint64_t i = 0; i < rows; ++i) {
        NodeWriteRecord rec;
        rec.schema_version = 1;
        rec.labels = {0};
        // The values depend only on i, so runs with the same row count use the same data. Columns
        // differ in how often they repeat: age has 97 distinct values and name 50000, while score
        // differs in each row. Row 100 gets age 3, score 25.0, "person-100", active false and day
        // 100.
        rec.properties = {{"age", Value::i64(int64_t(i % 97))},
                          {"score", Value::f64(double(i) * 0.25)},
                          {"name", Value::str("person-" + std::to_string(i % 50000))},
                          {"active", Value::boolean(i % 3 == 0)},
                          {"born", Value::date(int32_t(i % 20000))}};
        // Records are serialized to JSON here, before any clock starts, so the write timing does
        // not include it.
        input.push_back({node(i), i + 1, std::make_shared<const std::string>(rec.to_json())});
    }
    NodeSstWriterOptions options;  // Zstandard level 6, 131072-row groups, 1 MiB pages
    // Sizes the Bloom filter for the actual number of rows, one key per row.
    options.bloom_expected_keys = rows;

    std::vector<double> write_s, read_s, decode_s, convert_s, peer_write_s, peer_read_s;
    const auto schema = nodes::node_sst_schema(label.properties);
    SharedBytes bytes;
    for (int r = 0; r < reps; ++r) {
        auto t = Clock::now();
        auto w = NodeSstWriter::create(label, options, 16384);
        check(w.ok(), "create");
        for (const NodeSstRow& row : input) check((*w)->push_row(row).ok(), "push");
        auto done = (*w)->finish();
        check(done.ok(), "finish");
        write_s.push_back(seconds_since(t));
        bytes = done->bytes;

        // The writer's first stage alone: rows to columns, batch by batch as the writer does.
        t = Clock::now();
        // The min cuts the last batch short: 1000000 rows make 61 full batches and one of 576.
        // Copying rows into the slice is inside the timing.
        for (size_t from = 0; from < input.size(); from += 16384) {
            std::vector<NodeSstRow> slice(input.begin() + from, input.begin() + std::min(input.size(), from + 16384));
            check(flush::node_rows_to_batch(schema, label.properties, slice).ok(), "convert");
        }
        convert_s.push_back(seconds_since(t));

        t = Clock::now();
        // Opening is timed together with reading, as it is for the library below.
        auto reader = NodeSstReader::open_in_memory(label, bytes);
        check(reader.ok(), "open");
        auto batches = nodes::read_projected_batches(*reader, {}, std::nullopt);
        check(batches.ok(), "read");
        read_s.push_back(seconds_since(t));

        t = Clock::now();
        NodeBatchScan scan;
        scan.properties = label.properties;
        // The records carry label 0, and "Person" is entry 0 of this dictionary.
        scan.label_dictionary = {"Person"};
        std::vector<ProjectedNodeRow> decoded;
        decoded.reserve(rows);
        for (const auto& b : *batches) check(nodes::decode_node_batch(*b, scan, decoded).ok(), "decode");
        // Guards against a decode that succeeds but loses or repeats rows, which would make its
        // time meaningless.
        check(decoded.size() == rows, "decoded rows");
        decode_s.push_back(seconds_since(t));
    }

    // The library on the same Arrow table with the same writer settings.
    auto reader = NodeSstReader::open_in_memory(label, bytes);
    auto batches = nodes::read_projected_batches(*reader, {}, std::nullopt);
    // Dereferencing a failed Arrow result aborts the process. This overload takes the schema from
    // the first batch, so the row count must be at least 1.
    auto table = *arrow::Table::FromRecordBatches(*batches);
    // Repeats the compression, level and row-group length of the writer options above, so that the
    // ratio compares implementations and not settings. The page size is left at the library's
    // default.
    auto props = parquet::WriterProperties::Builder()
                     .version(parquet::ParquetVersion::PARQUET_2_6)
                     ->data_page_version(parquet::ParquetDataPageVersion::V2)
                     ->compression(parquet::Compression::ZSTD)
                     ->compression_level(6)
                     ->max_row_group_length(131072)
                     ->build();
    auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
    for (int r = 0; r < reps; ++r) {
        auto t = Clock::now();
        auto sink = *arrow::io::BufferOutputStream::Create();
        // The library starts from a table already in columns, whereas our write starts from rows;
        // the separate conversion timing shows how much work that stage is. With 131072 rows to a
        // group, 1000000 rows make 8 groups, the last with 82496.
        check(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 131072, props, arrow_props).ok(),
              "peer write");
        auto buf = *sink->Finish();
        peer_write_s.push_back(seconds_since(t));

        t = Clock::now();
        auto in = std::make_shared<arrow::io::BufferReader>(buf);
        auto fr = parquet::arrow::OpenFile(in, arrow::default_memory_pool());
        check(fr.ok(), "peer open");
        check((*fr)->ReadTable().ok(), "peer read");
        peer_read_s.push_back(seconds_since(t));
    }
    {
        // Saves the bytes our writer produced, not the library's output.
        std::ofstream f(out, std::ios::binary);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    double w = median(write_s), rd = median(read_s), d = median(decode_s);
    double pw = median(peer_write_s), pr = median(peer_read_s);
    std::printf("rows %llu, %d repetitions, file %zu bytes (%s)\n", (unsigned long long)rows, reps, bytes.size(),
                out.c_str());
    // A ratio above 1 means ours is slower: 2.0 s against 1.6 s prints 1.25.
    std::printf("write  ours %.3f s  parquet %.3f s  ratio %.2f\n", w, pw, w / pw);
    std::printf("read   ours %.3f s  parquet %.3f s  ratio %.2f\n", rd, pr, rd / pr);
    std::printf("rows to columns alone %.3f s (the write's first stage, overlapped with the Parquet write)\n",
                median(convert_s));
    std::printf("decode to node rows %.3f s (not part of the ratio)\n", d);
    // Repeats our three medians as one JSON object, so a program can read them without parsing the
    // text above.
    std::printf("{\"write_s\": %.6f, \"read_s\": %.6f, \"decode_s\": %.6f}\n", w, rd, d);
    return 0;
}
