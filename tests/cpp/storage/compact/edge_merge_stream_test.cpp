// The edge merge reads property columns one page or record batch at a time: values stay right
// across page and batch boundaries and past skipped older versions, and a column with one row
// too few or too many is caught where its source reaches that row or its end.
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <gtest/gtest.h>

#include <map>

#include "core/compress.h"
#include "storage/compact/edge_merge.h"
#include "storage/compact/source_fetch.h"
#include "storage/protocol/faulty_store.h"
#include "storage/sst/edges/edge_reader.h"
#include "storage/sst/edges/edge_test_util.h"
#include "storage/store/memory_store.h"

namespace korvel {
namespace {

using edges_test::RawSection;
using edges_test::row;
using edges_test::seq;

// The name matches the "R" that the table writers and merge jobs use, and w is the one property
// declared.
EdgeTypeDef declared_w() {
    EdgeTypeDef def;
    def.name = "R";
    def.src_label = "A";
    def.dst_label = "B";
    PropertyDefRepr w;
    w.name = "w";
    def.properties.push_back(w);
    return def;
}

// The merged table's edges as (key, partner) -> (lsn, tombstone, w).
using Merged = std::map<std::pair<NodeId, NodeId>, std::tuple<uint64_t, bool, std::optional<std::string>>>;
// Column w is decoded apart from the edge rows and joined to them by position, so a merge that
// shifted the column by one row would show up as wrong values on its edges. If opening or decoding
// fails, the expectation is recorded and an empty map returned, so nothing is read through a
// missing result.
Merged read_merged(std::string bytes) {
    Merged out;
    auto r = EdgeSstReader::open(SharedBytes(std::move(bytes)));
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return out;
    auto w = EdgePropertyPages::decode_stream(**r, "w");
    EXPECT_TRUE(w.ok() && w->has_value());
    auto rows = (*r)->scan_edges();
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    if (!rows.ok() || !w.ok() || !w->has_value()) return out;
    for (size_t i = 0; i < rows->size(); ++i) {
        const auto& e = (*rows)[i];
        out[{e.key, e.partner}] = {e.lsn, e.tombstone, (**w)[i]};
    }
    return out;
}

// Runs a merge over tables held in memory. The tests here leave bottom false, and with that
// setting deleted edges are expected to stay in the output as tombstones.
StorageResult<std::optional<EdgeSstOutput>> merge(std::vector<std::string> inputs, bool bottom = false) {
    compact::EdgeMergeJob job;
    for (auto& b : inputs) job.inputs.emplace_back(std::move(b));
    job.edge_type = "R";
    job.declared = declared_w();
    job.bottom = bottom;
    return compact::merge_edge_ssts(std::move(job));
}

TEST(EdgeMergeStreams, ValuesFollowTheirEdgesAcrossManyPages) {
    // Two inputs over the same 50 keys x 60 partners: several pages per column each, the newer
    // input overwriting every third edge and deleting every seventh.
    EdgeSstWriterConfig cfg;
    cfg.edge_type = "R";
    cfg.property_names = {"w"};
    std::vector<EdgeWriteRow> older, newer;
    Merged want;
    for (uint64_t k = 0; k < 50; ++k)
        for (uint64_t p = 0; p < 60; ++p) {
            // Numbers the 3000 edges from 0 to 2999, so the remainders below pick overlapping but
            // predictable subsets.
            const uint64_t n = k * 60 + p;
            EdgeWriteRow a = row(seq(k), seq(1000 + p), 10);
            // Values are JSON text of mixed form: edge 7 gets the quoted string "old 7", while
            // edge 10 gets the bare number 10.
            a.values = {n % 5 ? "\"old " + std::to_string(n) + "\"" : std::to_string(n)};
            // Comes after the assignment above and overrides it, so edge 55 is null although it is
            // a multiple of 5. Nulls have to keep their row in the column for later values to stay
            // aligned.
            if (n % 11 == 0) a.values = {std::nullopt};
            older.push_back(a);
            want[{a.key, a.partner}] = {10, false, a.values[0]};
            // Selects 1286 edges: 1000 multiples of 3 and 429 of 7, less the 143 of both. For each
            // of them the merge has to step over the older value without using it, or the values
            // after it would land on the wrong edges.
            if (n % 3 == 0 || n % 7 == 0) {
                EdgeWriteRow b = row(seq(k), seq(1000 + p), 20, n % 7 == 0);
                // Tombstones carry a value too, and the merge is expected to keep it: edge 21 ends
                // up as a tombstone at LSN 20 with "new 21".
                b.values = {std::string("\"new " + std::to_string(n) + "\"")};
                newer.push_back(b);
                // Replaces the expectation set from the older row, since LSN 20 beats 10.
                want[{b.key, b.partner}] = {20, b.tombstone, b.values[0]};
            }
        }
    auto first = edges_test::write_table(cfg, older);
    auto second = edges_test::write_table(cfg, newer);
    ASSERT_TRUE(first.ok() && second.ok());
    // Plan order puts the newer table first; the LSN decides either way.
    for (bool newer_first : {true, false}) {
        SCOPED_TRACE(newer_first);
        // The braces copy both tables, so the second round merges the same bytes in the other
        // order.
        auto merged = newer_first ? merge({*second, *first}) : merge({*first, *second});
        ASSERT_TRUE(merged.ok()) << merged.error().message();
        ASSERT_TRUE(merged->has_value());
        auto bytes = std::move(**merged).read_all();
        ASSERT_TRUE(bytes.ok());
        EXPECT_EQ(read_merged(*bytes), want);
    }
}

TEST(EdgeMergeStreams, InputsFetchedInSmallChunksMergeAsTheTablesThemselves) {
    // Two tables of a few tens of KiB reach the merge through 512-byte reads into spool files.
    EdgeSstWriterConfig cfg;
    cfg.edge_type = "R";
    cfg.property_names = {"w"};
    std::vector<std::string> tables;
    // The two tables differ in density as well as in LSN. At LSN 4 the partner step is 1, giving
    // 50 partners per key and 2000 rows; at LSN 9 it is 2, giving 25 per key and 1000 rows, each
    // of which overwrites a row of the first table.
    for (uint64_t lsn : {4, 9}) {
        std::vector<EdgeWriteRow> rows;
        for (uint64_t k = 0; k < 40; ++k)
            for (uint64_t p = 0; p < 50; p += 1 + lsn % 2) {
                EdgeWriteRow r = row(seq(k), seq(100 + p), lsn);
                // The value shows which table it came from: LSN 4 yields 4000 to 5999, and LSN 9
                // starts at 9000.
                r.values = {std::to_string(lsn * 1000 + k * 50 + p)};
                rows.push_back(r);
            }
        auto t = edges_test::write_table(cfg, rows);
        ASSERT_TRUE(t.ok());
        tables.push_back(*t);
    }
    auto store = std::make_shared<testing::FaultyStore>(make_memory_store());
    uint64_t reads = 0;
    // Counts the ranged reads alone, so the puts that set up the tables do not add to the number
    // checked below.
    store->before = [&](testing::StoreOp op, const std::string&) { reads += op == testing::StoreOp::GetRange; };
    NamespaceStore ns{store, NamespacePaths("", "acme")};
    std::vector<std::string> fetched_bytes;
    compact::EdgeMergeJob fetched;
    for (size_t i = 0; i < tables.size(); ++i) {
        SstDescriptor d;
        d.path = "sst/level0/t" + std::to_string(i) + ".csr";
        d.size_bytes = tables[i].size();
        // The descriptor's path is relative to the namespace, while the raw store needs the full
        // key; the "acme/" prefix has to match the NamespacePaths above for the fetch to find the
        // table.
        ASSERT_TRUE(store->put("acme/" + d.path, tables[i], PutMode::create()).ok());
        auto got = compact::fetch_source_sst(ns, d, 512);
        ASSERT_TRUE(got.ok()) << got.error().message();
        fetched.inputs.push_back(*got);
    }
    // Reads of at most 512 bytes need at least total / 512 calls to cover both tables, so a fetch
    // that took each table in one piece would fail here.
    EXPECT_GE(reads, (tables[0].size() + tables[1].size()) / 512);
    fetched.edge_type = "R";
    fetched.declared = declared_w();
    auto from_spool = compact::merge_edge_ssts(std::move(fetched));
    auto in_memory = merge(tables);
    ASSERT_TRUE(from_spool.ok() && in_memory.ok());
    ASSERT_TRUE(from_spool->has_value() && in_memory->has_value());
    auto a = std::move(**from_spool).read_all();
    auto b = std::move(**in_memory).read_all();
    ASSERT_TRUE(a.ok() && b.ok());
    const Merged got = read_merged(*a);
    EXPECT_EQ(got, read_merged(*b));
    // The rows of the LSN 9 table all repeat edges of the other, so the result has 2000 edges and
    // not 3000. The count also rules out two equally empty maps passing the comparison above.
    EXPECT_EQ(got.size(), 40u * 50);
}

// Writes each inner vector as one record batch, which lets a case put batch borders where it wants
// them; an empty vector gives a batch of zero rows. With utf8 false the same bytes go into a
// binary column, so that only the declared type is at odds with the reader.
std::string ipc_stream(const std::vector<std::vector<std::optional<std::string>>>& batches, bool utf8 = true) {
    auto type = utf8 ? arrow::utf8() : arrow::binary();
    // The field is called v while the section holding the stream is called w. Cases with this
    // stream merge, so the two names need not agree.
    auto schema = arrow::schema({arrow::field("v", type)});
    auto sink = *arrow::io::BufferOutputStream::Create();
    auto writer = *arrow::ipc::MakeStreamWriter(sink, schema);
    for (const auto& rows : batches) {
        std::shared_ptr<arrow::Array> column;
        if (utf8) {
            arrow::StringBuilder b;
            for (const auto& r : rows) EXPECT_TRUE((r ? b.Append(*r) : b.AppendNull()).ok());
            column = *b.Finish();
        } else {
            arrow::BinaryBuilder b;
            for (const auto& r : rows) EXPECT_TRUE((r ? b.Append(*r) : b.AppendNull()).ok());
            column = *b.Finish();
        }
        EXPECT_TRUE(writer->WriteRecordBatch(*arrow::RecordBatch::Make(schema, column->length(), {column})).ok());
    }
    // Close writes the end-of-stream marker, so it has to come before the sink is finished and its
    // buffer taken.
    EXPECT_TRUE(writer->Close().ok());
    return (*sink->Finish())->ToString();
}

// A four-edge table from an earlier writer whose column "w" is the given IPC section.
std::string legacy_table(uint8_t codec, std::string stream) {
    EdgeSstWriterConfig c;
    c.edge_type = "R";
    // The table is written without properties, so its column comes solely from the section added
    // below. The tombstone (1, 4) counts as a row like the others, and the stream must hold four
    // values, one of them for the deleted edge.
    auto base = edges_test::write_table(c, {row(seq(1), seq(2), 3), row(seq(1), seq(4), 5, true), row(seq(6), seq(2), 7),
                                            row(seq(6), seq(3), 8)});
    EXPECT_TRUE(base.ok());
    std::vector<RawSection> keep;
    // Sections of kinds 7, 8 and 9 are dropped and the others carried over unchanged, before the
    // IPC section is appended.
    for (RawSection& s : edges_test::sections_of(*base))
        if (s.kind != 7 && s.kind != 8 && s.kind != 9) keep.push_back(std::move(s));
    keep.push_back({edges::kProperty, "w", codec, std::move(stream)});
    return edges_test::reassemble(*base, 1, keep);
}

TEST(EdgeMergeStreams, IpcColumnsAreReadOneBatchAtATime) {
    // Despite its name, empty holds "2.5"; the row without a value is the nullopt in want.
    const std::optional<std::string> one("1"), two("\"b\""), empty("2.5");
    const std::vector<std::optional<std::string>> want = {one, std::nullopt, empty, two};
    auto zstd = [](std::string s) { return *compress::zstd_compress(s, 3); };
    struct Case {
        std::string name;
        // The cases pair 0 with a bare IPC stream and 1 with a zstd frame around it. Codec 1 over
        // a bare stream fails in the reader, and 4 is refused as unknown before the stream
        // matters.
        uint8_t codec;
        std::string stream;
        std::string message;  // empty: merges into `want`
    } cases[] = {
        {"one batch", 0, ipc_stream({want}), ""},
        {"three batches, one empty", 0, ipc_stream({{one}, {}, {std::nullopt, empty, two}}), ""},
        {"zstd", 1, zstd(ipc_stream({{one, std::nullopt}, {empty, two}})), ""},
        {"empty batch after the last row", 1, zstd(ipc_stream({want, {}})), ""},
        {"one row short", 0, ipc_stream({{one, std::nullopt}, {empty}}),
         "corrupted artefact at <edges>: property stream w row count 3 != edge_count 4"},
        {"one row over", 0, ipc_stream({want, {two}}),
         "corrupted artefact at <edges>: property stream w carries more than edge_count 4 rows"},
        {"one row over in the batch", 1, zstd(ipc_stream({{one, std::nullopt, empty, two, two}})),
         "corrupted artefact at <edges>: property stream w carries more than edge_count 4 rows"},
        {"binary column", 0, ipc_stream({want}, false), "invariant violation: property IPC column (w) is not Utf8"},
        {"not a zstd frame", 1, ipc_stream({want}), "invariant violation: property IPC reader (w): "},
        {"unknown codec", 4, ipc_stream({want}), "corrupted artefact at <edges>: unknown codec 4 for property stream w"},
    };
    // What counts is the total of rows over all batches, not the number of batches. Batches of 2
    // and 1 rows are reported as 3 against 4 edges, and a fifth row is refused whether it shares a
    // batch with the others or follows in its own, while a trailing batch without rows is
    // accepted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto merged = merge({legacy_table(c.codec, c.stream)});
        if (!c.message.empty()) {
            ASSERT_FALSE(merged.ok());
            // Only the start is compared, because the zstd case goes on with the underlying
            // reader's own text after "(w): ".
            EXPECT_TRUE(merged.error().message().starts_with(c.message)) << merged.error().message();
            continue;
        }
        ASSERT_TRUE(merged.ok()) << merged.error().message();
        ASSERT_TRUE(merged->has_value());
        auto bytes = std::move(**merged).read_all();
        ASSERT_TRUE(bytes.ok());
        const Merged got = read_merged(*bytes);
        ASSERT_EQ(got.size(), 4u);
        size_t i = 0;
        // The map iterates by (key, partner), which is the order in which legacy_table lists its
        // rows, so the n-th entry must hold the n-th value of want, with null on the tombstone (1,
        // 4).
        for (const auto& [edge, value] : got) EXPECT_EQ(std::get<2>(value), want[i++]);
    }
}

}  // namespace
}  // namespace korvel
