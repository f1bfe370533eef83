// Tables written by earlier versions: format 1.0/1.1 objects without edge ordinals, page
// checksums or binding, and property columns stored as Arrow IPC streams. The fixtures are
// built here from tables of the current writer.
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <gtest/gtest.h>

#include "core/compress.h"
#include "storage/cache/range_source.h"
#include "storage/protocol/faulty_store.h"
#include "storage/sst/edges/edge_test_util.h"
#include "storage/sst/edges/paged_reader.h"
#include "storage/store/memory_store.h"

namespace korvel {
namespace {

using edges_test::RawSection;
using edges_test::row;
using edges_test::seq;

std::string ipc_stream(const std::shared_ptr<arrow::Array>& column) {
    auto schema = arrow::schema({arrow::field("v", column->type())});
    auto sink = *arrow::io::BufferOutputStream::Create();
    auto writer = *arrow::ipc::MakeStreamWriter(sink, schema);
    EXPECT_TRUE(writer->WriteRecordBatch(*arrow::RecordBatch::Make(schema, column->length(), {column})).ok());
    EXPECT_TRUE(writer->Close().ok());
    auto buf = *sink->Finish();
    return buf->ToString();
}

std::shared_ptr<arrow::Array> utf8(const std::vector<std::optional<std::string>>& rows) {
    arrow::StringBuilder b;
    for (const auto& r : rows) EXPECT_TRUE((r ? b.Append(*r) : b.AppendNull()).ok());
    return *b.Finish();
}

const std::vector<std::optional<std::string>> kRows = {std::string("1"), std::nullopt, std::string(""),
                                                      std::string("\"x\"")};

std::string base_table() {
    EdgeSstWriterConfig c;
    c.edge_type = "KNOWS";
    auto b = edges_test::write_table(c, {row(seq(1), seq(2), 3), row(seq(1), seq(4), 5, true), row(seq(6), seq(2), 7),
                                         row(seq(6), seq(3), 8)});
    return *b;
}

// The table as format 1.`minor` without kinds `drop`, plus `extra` sections at the end.
std::string legacy(uint8_t minor, std::vector<uint16_t> drop, std::vector<RawSection> extra = {}) {
    std::vector<RawSection> keep;
    for (RawSection& s : edges_test::sections_of(base_table()))
        if (std::find(drop.begin(), drop.end(), s.kind) == drop.end()) keep.push_back(std::move(s));
    for (RawSection& s : extra) keep.push_back(std::move(s));
    return edges_test::reassemble(base_table(), minor, keep);
}

TEST(LegacyEdgeTables, VersionRulesOfBothReaders) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string message;  // empty: opens
    } cases[] = {
        {"1.1 without 7, 8, 9", legacy(1, {7, 8, 9}), ""},
        {"1.0 without 7, 8, 9", legacy(0, {7, 8, 9}), ""},
        {"1.2 without 7", legacy(2, {7, 8, 9}), "edge SST v1.2 is missing its edge ordinal section"},
        {"1.2 without 8", legacy(2, {8, 9}), "edge SST v1.2 is missing its page checksum directory"},
    };
    for (const Case& c : cases) {
        auto whole = EdgeSstReader::open(SharedBytes(c.bytes));
        StoreHandle store = make_memory_store();
        ASSERT_TRUE(store->put("t", c.bytes, PutMode{}).ok());
        auto paged = PagedEdgeReader::open(std::make_shared<PinnedByteSource>(*RangeCache::pinned_source(store, *store->head("t"))));
        if (c.message.empty()) {
            ASSERT_TRUE(whole.ok()) << c.name << ": " << whole.error().message();
            ASSERT_TRUE(paged.ok()) << c.name << ": " << paged.error().message();
            EXPECT_FALSE((*paged)->ranged());
            continue;
        }
        ASSERT_FALSE(whole.ok()) << c.name;
        EXPECT_EQ(whole.error().message(), "corrupted artefact at <edges>: " + c.message);
        ASSERT_FALSE(paged.ok()) << c.name;
        EXPECT_EQ(paged.error().message(), "corrupted artefact at t: " + c.message);
    }
}

TEST(LegacyEdgeTables, UnrangedReaderAnswersFromTheWholeObject) {
    const std::string bytes = legacy(1, {7, 8, 9}, {{edges::kProperty, "w", 0, ipc_stream(utf8(kRows))}});
    auto store = std::make_shared<testing::FaultyStore>(make_memory_store());
    int gets = 0;
    store->before = [&](testing::StoreOp op, const std::string&) { gets += op == testing::StoreOp::GetRange; };
    ASSERT_TRUE(store->put("t", bytes, PutMode{}).ok());
    auto paged = PagedEdgeReader::open(std::make_shared<PinnedByteSource>(*RangeCache::pinned_source(store, *store->head("t"))));
    ASSERT_TRUE(paged.ok()) << paged.error().message();
    auto rows = (*paged)->read_edge_metadata(seq(1));
    ASSERT_TRUE(rows.ok() && rows->has_value());
    EXPECT_EQ((*rows)->tombstones, (std::vector<uint8_t>{0, 1}));
    auto pt = (*paged)->point_lookup(seq(6), seq(3));
    ASSERT_TRUE(pt.ok() && pt->has_value());
    EXPECT_EQ(**pt, (EdgePointRow{8, 3, false}));
    const int after_load = gets;
    auto props = (*paged)->read_property_rows("w", 1, 4);
    ASSERT_TRUE(props.ok() && props->has_value()) << (props.ok() ? "" : props.error().message());
    EXPECT_EQ(**props, PropertyRows(kRows.begin() + 1, kRows.end()));
    EXPECT_EQ(gets, after_load);  // the whole object was already loaded once
    const EdgeSectionEntry* keys = (*paged)->footer().find(edges::kKeyIds);
    auto refused = (*paged)->read_section_pages(*keys, 0, 1);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "corrupted artefact at t: partial edge section read refused because this "
                                         "wire version has no page checksums");
    EXPECT_TRUE((*paged)->read_section_pages(*keys, 5, 5).ok());
}

TEST(LegacyEdgeTables, IpcPropertyStreams) {
    auto zstd = [](std::string s) { return *compress::zstd_compress(s, 3); };
    arrow::Int64Builder ints;
    ASSERT_TRUE(ints.AppendValues({1, 2, 3, 4}).ok());
    const std::string ok_stream = ipc_stream(utf8(kRows));
    std::string no_columns;
    {
        auto schema = arrow::schema(arrow::FieldVector{});
        auto sink = *arrow::io::BufferOutputStream::Create();
        auto writer = *arrow::ipc::MakeStreamWriter(sink, schema);
        ASSERT_TRUE(writer->WriteRecordBatch(*arrow::RecordBatch::Make(schema, 4, arrow::ArrayVector{})).ok());
        ASSERT_TRUE(writer->Close().ok());
        no_columns = (*sink->Finish())->ToString();
    }
    struct Case {
        std::string name;
        RawSection section;
        std::string message;  // empty: reads kRows
    } cases[] = {
        {"raw", {edges::kProperty, "w", 0, ok_stream}, ""},
        {"zstd", {edges::kProperty, "w", 1, zstd(ok_stream)}, ""},
        {"int64", {edges::kProperty, "w", 0, ipc_stream(*ints.Finish())}, "invariant violation: property IPC column (w) is not Utf8"},
        {"short", {edges::kProperty, "w", 0, ipc_stream(utf8({std::string("1")}))},
         "corrupted artefact at <edges>: property stream w row count 1 != edge_count 4"},
        {"codec 4", {edges::kProperty, "w", 4, ok_stream}, "corrupted artefact at <edges>: unknown codec 4 for property stream w"},
        {"no columns", {edges::kProperty, "w", 0, no_columns}, "corrupted artefact at <edges>: property IPC batch (w) has no columns"},
    };
    for (const Case& c : cases) {
        auto r = EdgeSstReader::open(SharedBytes(legacy(1, {7, 8, 9}, {c.section})));
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
        auto col = EdgePropertyPages::decode_stream(**r, "w");
        if (c.message.empty()) {
            ASSERT_TRUE(col.ok() && col->has_value()) << c.name;
            EXPECT_EQ(**col, kRows);
            EXPECT_FALSE((**col)[1].has_value());  // a null is no value, never an empty text
            continue;
        }
        ASSERT_FALSE(col.ok()) << c.name;
        EXPECT_EQ(col.error().message(), c.message) << c.name;
    }
    // A damaged property section does not fail open; reading it does.
    std::string bytes = legacy(1, {7, 8, 9}, {{edges::kProperty, "w", 0, ok_stream}});
    {
        auto intact = EdgeSstReader::open(SharedBytes(bytes));
        ASSERT_TRUE(intact.ok());
        bytes[(*intact)->footer().find(edges::kProperty, "w")->offset + 10] ^= 1;
    }
    auto r = EdgeSstReader::open(SharedBytes(bytes));
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto col = EdgePropertyPages::decode_stream(**r, "w");
    ASSERT_FALSE(col.ok());
    EXPECT_EQ(col.error().message(), "corrupted artefact at <edges>: section 'w' (kind 0x0100) xxhash mismatch");
}

}  // namespace
}  // namespace korvel
