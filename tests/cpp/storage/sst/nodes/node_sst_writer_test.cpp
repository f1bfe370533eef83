/*
 * Tests the writing of node tables: the order and schema it demands, the facts it reports about a
 * finished file, and the bytes it produces. Rows are pushed into a NodeSstWriter, gathered into
 * batches, encoded into Parquet row groups and returned with counts, key and LSN ranges, property
 * statistics and an optional bloom filter. The central rule is that the bytes do not depend on how
 * the work is scheduled, so files written with threads, without them or with several groups at
 * once are compared byte for byte, in part with a plain Arrow writer's output. Cancellation is
 * tested by counting the checks of one full write and then repeating the write with a cut at a
 * chosen check. Some tests change environment variables or limit thread starts, and undo this
 * before they end.
 */
#include "storage/sst/nodes/node_sst_writer.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>
#include <stdlib.h>

#include <filesystem>

#include "core/runtime/runtime.h"
#include "core/runtime/threads.h"
#include "node_sst_fixture.h"
#include "storage/flush/check_counter.h"
#include "storage/sst/nodes/arrow_bytes.h"
#include "storage/sst/nodes/node_parquet_writer.h"
#include "storage/sst/nodes/node_rows.h"
#include "storage/sst/nodes/node_sst_schema.h"

namespace korvel {
namespace {

using test::live;
using test::nid;
using test::prop;
using K = DataType::Kind;

// Parses the footer with the Parquet library itself, independently of the project's reader, so a
// fault shared by writer and reader cannot hide.
std::shared_ptr<parquet::FileMetaData> footer(const SharedBytes& bytes) {
    return parquet::ReadMetaData(nodes::open_bytes(bytes));
}

// Writes each inner list as one batch and returns the first error message, or an empty string. The
// writer is dropped without finish, since the order is checked before that.
std::string push_all_error(const LabelDef& l, const std::vector<std::vector<NodeSstRow>>& batches) {
    // The batch size is far above the row counts used, so batches end only where write_batch is
    // called and the row numbers in the messages can be predicted.
    auto w = NodeSstWriter::create(l, {}, 1 << 20);
    if (!w) return "create: " + w.error().message();
    for (const auto& batch : batches) {
        for (const auto& r : batch) {
            auto p = (*w)->push_row(r);
            if (!p) return p.error().message();
        }
        auto b = (*w)->write_batch();
        if (!b) return b.error().message();
    }
    return "";
}

TEST(NodeSstWriter, OrderingErrorsNameTheSecondOccurrence) {
    LabelDef l = test::label({});
    // The second argument of nid ends up in the first byte, so a sorts before b whatever the other
    // bytes hold.
    NodeId a = nid(5, 0x01), b = nid(5, 0x02);
    // Fills the next three bytes, because the messages show just the first four bytes of an id,
    // here 019a0bff, followed by an ellipsis.
    a.bytes[1] = 0x9a, a.bytes[2] = 0x0b, a.bytes[3] = 0xff;
    const std::string e = "invariant violation: node SST rows must be sorted by node_id ascending; observed ";
    // The same id twice in one batch.
    EXPECT_EQ(push_all_error(l, {{live(a, 1, {}), live(a, 2, {})}}),
              e + "019a0bff\xE2\x80\xA6 after 019a0bff\xE2\x80\xA6 at row 1");
    // A smaller id opening the next batch fails at its row 0.
    EXPECT_EQ(push_all_error(l, {{live(a, 1, {}), live(b, 1, {})}, {live(a, 3, {})}}),
              e + "019a0bff\xE2\x80\xA6 after 02000000\xE2\x80\xA6 at row 0");
    // An equal id is refused across a batch boundary too: the last id of one batch is remembered
    // for the next.
    EXPECT_EQ(push_all_error(l, {{live(a, 1, {})}, {live(a, 3, {})}}),
              e + "019a0bff\xE2\x80\xA6 after 019a0bff\xE2\x80\xA6 at row 0");
    // b and the next id differ only beyond the four bytes a message would show, so the comparison
    // has to use the whole id.
    EXPECT_EQ(push_all_error(l, {{live(a, 1, {}), live(b, 1, {})}, {live(nid(6, 0x02), 3, {})}}), "");
}

TEST(NodeSstWriter, RefusesReservedPropertyNamesBeforeAnyFile) {
    // Names that would collide with the table's own columns or prefixes, and the empty name. They
    // are refused on creation, before any row is pushed.
    for (std::string name : {"__x", "prop_x", "lsn", "node_id", "tombstone", ""}) {
        auto w = NodeSstWriter::create(test::label({prop(name, DataType::of(K::Int64))}), {}, 16);
        ASSERT_FALSE(w.ok()) << name;
        // rfind with position 0 matches only at the start, which makes this a prefix test: label
        // and property name are fixed, the reason after the colon is left open.
        EXPECT_EQ(w.error().message().rfind("invariant violation: label 'Person' contains invalid property '" +
                                                name + "': ",
                                            0),
                  0u)
            << w.error().message();
    }
}

TEST(NodeSstWriter, BatchChecksRefuseForeignBatches) {
    auto w = NodeSstWriter::create(test::label({}), {}, 16);
    ASSERT_TRUE(w.ok());
    // The foreign batch has no rows, so only a comparison of schemas can refuse it.
    auto other = arrow::RecordBatch::Make(arrow::schema({arrow::field("x", arrow::int64())}), 0,
                                          arrow::ArrayVector{*arrow::MakeArrayOfNull(arrow::int64(), 0)});
    auto r = (*w)->write_record_batch(other);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("invariant violation: node SST batch schema mismatch: expected ", 0), 0u);
}

TEST(NodeSstWriter, RowGroupSplits) {
    std::vector<NodeSstRow> rows;
    rows.reserve(300000);
    // Tombstones carry no properties or labels, which keeps so many rows cheap while ids and LSNs
    // still differ in each row.
    for (uint64_t i = 0; i < 300000; ++i) rows.push_back(test::tombstone(nid(i), i + 1));
    NodeSstWriterOptions o;
    // 131072 is eight batches of 16384, so the groups end between batches here. Two full groups
    // leave 300000 - 262144 = 37856 rows for the last.
    o.max_row_group_rows = 131072;
    FinishedNodeSst f = test::write_table(test::label({}), rows, o, 16384);
    auto meta = footer(f.bytes);
    ASSERT_EQ(meta->num_row_groups(), 3);
    EXPECT_EQ(meta->RowGroup(0)->num_rows(), 131072);
    EXPECT_EQ(meta->RowGroup(1)->num_rows(), 131072);
    EXPECT_EQ(meta->RowGroup(2)->num_rows(), 37856);
    EXPECT_EQ(f.row_count, 300000u);
    EXPECT_EQ(f.tombstone_count, 300000u);
    EXPECT_EQ(f.min_lsn, 1u);
    EXPECT_EQ(f.max_lsn, 300000u);
    // Tombstones have schema version 0, and it counts towards the minimum.
    EXPECT_EQ(f.schema_version_min, 0u);
    ASSERT_TRUE(f.bloom.has_value()) << f.bytes.size();  // well above 256 KiB
    // A bloom filter may claim ids it does not hold but must never deny one it does, so only
    // stored ids are asked for, sampled at every 997th.
    for (uint64_t i = 0; i < 300000; i += 997) EXPECT_TRUE(f.bloom->contains(nid(i).as_bytes()));
}

TEST(NodeSstWriter, WritesOnTheCallerWhenNoThreadStartsGiveTheSameFile) {
    // Many batches, so that writes overlap the next batch's conversion on the writer's thread.
    LabelDef l = test::label({prop("n", DataType::of(K::Int64)), prop("s", DataType::of(K::Utf8))});
    std::vector<NodeSstRow> rows;
    for (uint64_t i = 0; i < 20000; ++i)
        rows.push_back(i % 7 == 3 ? test::tombstone(nid(i), i + 1)
                                  : live(nid(i), i + 1, {{"n", Value::i64(int64_t(i % 31))},
                                                         {"s", Value::str("v" + std::to_string(i % 113))}}));
    NodeSstWriterOptions o;
    // Batches of 1000 do not divide 4096: the first group ends 96 rows into the fifth batch, so a
    // batch has to be split between two groups.
    o.max_row_group_rows = 4096;
    FinishedNodeSst threaded = test::write_table(l, rows, o, 1000);
    std::string inline_bytes;
    {
        // A runtime of its own that cannot start a worker: nothing is free to take the writes.
        ScopedThreadStartLimit no_threads(0);
        // The limit is already in force when this runtime is built, and the runtime is put in use
        // last. Destruction in reverse order first restores the former runtime and lifts the limit
        // at the end.
        Runtime workerless(1);
        Runtime::Use use(&workerless);
        inline_bytes = std::string(test::write_table(l, rows, o, 1000).bytes.view());
    }
    // Compares whole files, so any difference in page cuts, offsets or metadata shows as well, not
    // only a difference in rows.
    EXPECT_EQ(std::string(threaded.bytes.view()), inline_bytes);
    EXPECT_EQ(footer(threaded.bytes)->num_rows(), 20000);
}

// A table's write under a cancel token, cut at check `cancel_at` (0: never); the number of
// checks made and the outcome.
std::pair<uint64_t, StorageResult<FinishedNodeSst>> counted_write(const LabelDef& l, const std::vector<NodeSstRow>& rows,
                                                                 const NodeSstWriterOptions& o, uint64_t batch_rows,
                                                                 uint64_t cancel_at) {
    // Declared before the counter and the scope that refer to it, so it outlives both.
    CancelToken token;
    testing::CheckCounter counter(token, cancel_at);
    const query_deadline::CancelScope scope(token);
    // The lambda confines the early returns of KORVEL_TRY. A cancelled write ends here with its
    // error, and the count of checks can still be read afterwards.
    auto written = [&]() -> StorageResult<FinishedNodeSst> {
        auto w = KORVEL_TRY(NodeSstWriter::create(l, o, batch_rows));
        for (const NodeSstRow& r : rows) KORVEL_TRY(w->push_row(r));
        return w->finish();
    }();
    return {counter.checks(), std::move(written)};
}

TEST(NodeSstWriter, EncodingChecksPerBatchAndACutAtAnyCheckEndsTheWriteCancelled) {
    // The encoding of a row group's batches is waited for as one: each batch (and each group's
    // close) is a check of its own, on the writer's thread or, with none, on the caller.
    LabelDef l = test::label({prop("n", DataType::of(K::Int64)), prop("s", DataType::of(K::Utf8))});
    std::vector<NodeSstRow> rows;
    for (uint64_t i = 0; i < 1200; ++i)
        rows.push_back(live(nid(i), i + 1, {{"n", Value::i64(int64_t(i))}, {"s", Value::str("v" + std::to_string(i % 37))}}));
    NodeSstWriterOptions o;
    o.max_row_group_rows = 400;
    constexpr uint64_t kBatchRows = 100;
    // 1200 rows give 12 batches and 3 groups, so at least 15 checks are expected. It is a lower
    // bound, as the writer may check elsewhere too.
    const uint64_t batches = rows.size() / kBatchRows, groups = rows.size() / o.max_row_group_rows;
    const std::string expected(test::write_table(l, rows, o, kBatchRows).bytes.view());
    for (const bool threaded : {true, false}) {
        SCOPED_TRACE(threaded ? "on the writer's thread" : "on the caller");
        // Held in optionals outside the if, so that they last for the whole round. Filling them in
        // this order and destroying them in reverse keeps the runtime alive while it is in use.
        std::optional<ScopedThreadStartLimit> no_threads;
        std::optional<Runtime> workerless;
        std::optional<Runtime::Use> use;
        if (!threaded) {
            no_threads.emplace(0);
            workerless.emplace(1);
            use.emplace(&*workerless);
        }
        auto [checks, whole] = counted_write(l, rows, o, kBatchRows, 0);
        ASSERT_TRUE(whole.ok()) << whole.error().message();
        EXPECT_EQ(std::string(whole->bytes.view()), expected);
        EXPECT_GE(checks, batches + groups);
        // Cuts the write at each check in turn. This works because a write makes the same number
        // of checks each time, so every value of `at` is really reached; a write that missed its
        // cut would succeed and fail the assertion.
        for (uint64_t at = 1; at <= checks; ++at) {
            SCOPED_TRACE("cancelled at check " + std::to_string(at));
            auto [_, cut] = counted_write(l, rows, o, kBatchRows, at);
            ASSERT_FALSE(cut.ok());
            ASSERT_TRUE(cut.error().is<storage_error::Cancelled>()) << cut.error().message();
        }
        // A full write after all the cancelled ones must make the same checks and the same bytes,
        // which shows that a cut leaves nothing behind that affects the next write.
        auto [again_checks, again] = counted_write(l, rows, o, kBatchRows, 0);
        ASSERT_TRUE(again.ok()) << again.error().message();
        EXPECT_EQ(again_checks, checks);
        EXPECT_EQ(std::string(again->bytes.view()), expected);
    }
}

// The file one Arrow writer makes of `rows`, converted in batches of `batch_rows` as the
// writer converts them: what the side-by-side row groups must equal byte for byte.
std::string whole_file(const LabelDef& l, const std::vector<NodeSstRow>& rows, const NodeSstWriterOptions& o,
                       size_t batch_rows) {
    auto schema = nodes::node_sst_schema(l.properties);
    auto out = arrow::io::BufferOutputStream::Create();
    EXPECT_TRUE(out.ok());
    auto writer = nodes::open_parquet_writer(schema, *out, nodes::parquet_writer_properties(o));
    EXPECT_TRUE(writer.ok()) << writer.status().ToString();
    for (size_t from = 0; from < rows.size(); from += batch_rows) {
        // The last batch may be short: its end is limited to the number of rows. Without rows the
        // loop does not run, and the result is a file with a footer and no groups.
        std::vector<NodeSstRow> part(rows.begin() + from, rows.begin() + std::min(rows.size(), from + batch_rows));
        auto batch = flush::node_rows_to_batch(schema, l.properties, part);
        EXPECT_TRUE(batch.ok());
        EXPECT_TRUE((*writer)->WriteRecordBatch(**batch).ok());
    }
    // Close writes the footer and has to come before the buffer is taken, or the bytes would be no
    // complete Parquet file.
    EXPECT_TRUE((*writer)->Close().ok());
    auto bytes = (*out)->Finish();
    EXPECT_TRUE(bytes.ok());
    return (*bytes)->ToString();
}

TEST(NodeSstWriter, RowGroupsEncodedSideBySideGiveTheWholeFileBytes) {
    // Tombstones, nulls, labels and undeclared properties (the overflow column), so that every
    // column has pages, dictionaries and statistics of its own in each row group.
    LabelDef l = test::label({prop("n", DataType::of(K::Int64)), prop("s", DataType::of(K::Utf8)),
                              prop("d", DataType::of(K::Float64))});
    std::vector<NodeSstRow> rows;
    for (uint64_t i = 0; i < 5000; ++i) {
        // The moduli 11, 5, 3, 4, 6 and 9 make tombstones, missing values and overflow entries
        // fall in different rows, so the columns of a group have different null counts.
        if (i % 11 == 4) {
            rows.push_back(test::tombstone(nid(i), i + 1));
            continue;
        }
        PropertyMap p;
        // The multiplication scatters the values, so minimum and maximum differ between groups and
        // do not follow the row order.
        if (i % 5 != 0) p["n"] = Value::i64(int64_t(i * 7919 % 1000));
        if (i % 3 != 0) p["s"] = Value::str("name-" + std::to_string(i % 257));
        if (i % 4 == 1) p["d"] = Value::f64(double(i) / 8);
        if (i % 6 == 2) p["city"] = Value::str(i % 12 == 2 ? "Oslo" : "Lima");
        if (i % 9 == 7) p["extra"] = Value::list({Value::i64(int64_t(i)), Value::boolean(true)});
        rows.push_back(live(nid(i), i + 1, std::move(p), {uint32_t(i % 3)}, 1 + i % 2));
    }
    struct Case {
        const char* name;
        size_t rows;
        uint64_t group_rows;
        size_t batch_rows;
        uint64_t at_once;
        NodeSstWriterOptions::Codec codec;
    };
    using C = NodeSstWriterOptions::Codec;
    // In the first case the batch of rows 0-511 fills group 0 with 300 rows and gives 212 to group
    // 1, which takes its other 88 from the next batch. The remaining cases vary how many groups
    // are encoded at once, the codec, and the extremes of one-row groups and no rows.
    const Case cases[] = {
        {"groups cut inside batches", 5000, 300, 512, 3, C::Zstd},   // 17 groups: a long list header
        {"one group at a time", 5000, 300, 512, 1, C::Zstd},
        {"more slots than groups", 900, 400, 128, 5, C::Zstd},
        {"groups of whole batches", 4096, 1024, 256, 2, C::Snappy},
        {"one partial group", 1000, 131072, 333, 3, C::Zstd},
        {"groups of one row", 40, 1, 7, 3, C::Uncompressed},
        {"no rows", 0, 300, 512, 3, C::Zstd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<NodeSstRow> some(rows.begin(), rows.begin() + c.rows);
        NodeSstWriterOptions o;
        o.max_row_group_rows = c.group_rows;
        // Must affect only how many groups are in work together. The reference writer encodes one
        // after another, so any influence on the bytes would show.
        o.row_groups_at_once = c.at_once;
        o.compression = c.codec;
        const std::string expected = whole_file(l, some, o, c.batch_rows);
        FinishedNodeSst f = test::write_table(l, some, o, c.batch_rows);
        // The sizes are compared first because they make a short message. The contents are
        // compared as a bool, so a mismatch does not print two whole binary files.
        ASSERT_EQ(f.bytes.size(), expected.size());
        EXPECT_TRUE(f.bytes.view() == expected);
        EXPECT_EQ(footer(f.bytes)->num_rows(), int64_t(c.rows));
    }
}

TEST(NodeSstWriter, LargeBatchesEncodedInPiecesGiveTheWholeFileBytesAndCheckPerPiece) {
    // A batch far larger than the encoder's write batch goes to it in pieces, each a job that
    // checks as it starts: the file must be the one a single writer makes of whole batches, with
    // dictionaries, page cuts and statistics spanning the pieces, and a cut at any check fails.
    LabelDef l = test::label({prop("n", DataType::of(K::Int64)), prop("s", DataType::of(K::Utf8))});
    std::vector<NodeSstRow> rows;
    for (uint64_t i = 0; i < 30000; ++i) {
        PropertyMap p{{"n", Value::i64(int64_t(i * 7919 % 100000))}};
        // The first half repeats 50 names and the second draws on up to 20000, so the dictionary
        // grows sharply in the middle of the column, where pieces and groups also meet.
        if (i % 3 != 0) p["s"] = Value::str("name-" + std::to_string(i % (i < 15000 ? 50 : 20000)));
        rows.push_back(i % 17 == 3 ? test::tombstone(nid(i), i + 1) : live(nid(i), i + 1, std::move(p)));
    }
    struct Case {
        const char* name;
        uint64_t write_batch, group_rows;
        size_t batch_rows;
    };
    // A piece is 4096 rows rounded up to whole write batches: 5000 rows for write batches of 1000
    // and of 5000, 4662 for 777 (six of them), and 4096 for 64. Rounding matters because page cuts
    // follow write batches, so a piece that ended inside one would change the bytes.
    const Case cases[] = {
        {"pieces of whole write batches", 1000, 12000, 16384},
        {"a write batch larger than a piece", 5000, 30000, 16384},
        {"groups cut inside the pieces", 777, 7000, 9000},
        {"small pages", 64, 20000, 16384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeSstWriterOptions o;
        o.write_batch_size = c.write_batch;
        o.data_page_size_limit = 8192;  // many pages: their cuts follow the write batches
        o.max_row_group_rows = c.group_rows;
        const std::string expected = whole_file(l, rows, o, c.batch_rows);
        // With cancel_at 0 nothing is cut, so this one write supplies both the file to compare and
        // the number of checks for the loop below.
        auto [checks, written] = counted_write(l, rows, o, c.batch_rows, 0);
        ASSERT_TRUE(written.ok()) << written.error().message();
        ASSERT_EQ(written->bytes.size(), expected.size());
        EXPECT_TRUE(written->bytes.view() == expected);
        // One job at least per 4096 rows (rounded up to whole write batches), each a check.
        const uint64_t piece = (4096 + c.write_batch - 1) / c.write_batch * c.write_batch;
        // For the first case this is 30000 / 5000 = 6 checks at least.
        EXPECT_GE(checks, rows.size() / piece);
        // Every check of the first case, the last one of the others.
        for (uint64_t at = &c == cases ? 1 : checks; at <= checks; ++at) {
            SCOPED_TRACE("cancelled at check " + std::to_string(at));
            auto [_, cut] = counted_write(l, rows, o, c.batch_rows, at);
            ASSERT_FALSE(cut.ok());
            EXPECT_TRUE(cut.error().is<storage_error::Cancelled>()) << cut.error().message();
        }
    }
}

// Without rows there is no minimum or maximum to report, so the ranges are all zero. Readers of
// these facts must look at row_count first, since zero is also a possible value. The declared
// property still gets an entry, but without an estimate of its distinct values.
TEST(NodeSstWriter, EmptyTableIsValidParquetWithZeroStatistics) {
    FinishedNodeSst f = test::write_table(test::label({prop("a", DataType::of(K::Int64))}), {});
    auto meta = footer(f.bytes);
    EXPECT_EQ(meta->num_row_groups(), 0);
    EXPECT_EQ(f.row_count, 0u);
    EXPECT_EQ(f.min_lsn, 0u);
    EXPECT_EQ(f.max_lsn, 0u);
    EXPECT_EQ(f.schema_version_min, 0u);
    EXPECT_EQ(f.schema_version_max, 0u);
    EXPECT_EQ(f.min_key, (std::array<uint8_t, 16>{}));
    EXPECT_EQ(f.max_key, (std::array<uint8_t, 16>{}));
    EXPECT_FALSE(f.bloom.has_value());
    ASSERT_EQ(f.property_stats.size(), 1u);
    EXPECT_EQ(f.property_stats[0].name, "a");
    EXPECT_FALSE(f.property_stats[0].ndv_estimate.has_value());
}

TEST(NodeSstWriter, FactsOfMixedRows) {
    LabelDef l = test::label({prop("n", DataType::of(K::Int64)), prop("s", DataType::of(K::Utf8)),
                              prop("v", DataType::float_vector(2))});
    std::vector<NodeSstRow> rows = {
        live(nid(1), 10, {{"n", Value::i64(7)}, {"s", Value::str("b")}}, {0}, 3),
        test::tombstone(nid(2), 4),
        live(nid(3), 12, {{"n", Value::i64(-2)}, {"v", Value::vec({1, 2})}}, {0}, 9),
        live(nid(4), 11, {{"s", Value::str("a")}}, {0}, 3),
    };
    NodeSstWriterOptions o;
    // Rows 1 and 2 form the first group, 3 and 4 the second, while the batch of three rows crosses
    // the boundary.
    o.max_row_group_rows = 2;  // statistics come from two row groups
    FinishedNodeSst f = test::write_table(l, rows, o, 3);
    EXPECT_EQ(f.row_count, 4u);
    EXPECT_EQ(f.tombstone_count, 1u);
    // The minimum comes from the tombstone's LSN and the maximum from the third row, so the range
    // covers deletions and does not depend on row order.
    EXPECT_EQ(f.min_lsn, 4u);
    EXPECT_EQ(f.max_lsn, 12u);
    EXPECT_EQ(f.schema_version_min, 0u);  // the tombstone's 0
    EXPECT_EQ(f.schema_version_max, 9u);
    EXPECT_EQ(f.min_key, nid(1).bytes);
    EXPECT_EQ(f.max_key, nid(4).bytes);
    EXPECT_FALSE(f.bloom.has_value());  // small file
    ASSERT_EQ(f.property_stats.size(), 3u);
    const PropertyColumnStats& n = f.property_stats[0];
    // One null from each group: the tombstone and the fourth row. The minimum -2 comes from the
    // second group and the maximum 7 from the first, so taking either group alone would be wrong.
    EXPECT_EQ(n.null_count, 2u);
    EXPECT_EQ(n.min, StatScalar::int64(-2));
    EXPECT_EQ(n.max, StatScalar::int64(7));
    ASSERT_TRUE(n.ndv_estimate.has_value());
    // The estimate is stored as an encoded sketch, not as a number. Decoded it gives 2, for the
    // values 7 and -2; nulls are not counted as a value.
    auto sketch = HllSketch::decode(*n.ndv_estimate);
    ASSERT_TRUE(sketch.ok());
    EXPECT_EQ(sketch->estimate(), 2u);
    const PropertyColumnStats& s = f.property_stats[1];
    EXPECT_EQ(s.min, StatScalar::utf8("a"));
    EXPECT_EQ(s.max, StatScalar::utf8("b"));
    // The tombstone and the third row, which has no "s".
    EXPECT_EQ(s.null_count, 2u);
    const PropertyColumnStats& v = f.property_stats[2];  // vectors: no column of that name, no sketch
    EXPECT_FALSE(v.min.has_value());
    EXPECT_FALSE(v.ndv_estimate.has_value());
}

TEST(NodeSstWriter, FileCarriesExactArrowSchemaOnlyArrowMetadataAndChunkStatistics) {
    std::vector<PropertyDef> props = {
        prop("b", DataType::of(K::Bool)),         prop("i", DataType::of(K::Int32)),
        prop("l", DataType::of(K::Int64)),        prop("f", DataType::of(K::Float32)),
        prop("d", DataType::of(K::Float64)),      prop("s", DataType::of(K::Utf8)),
        prop("ls", DataType::of(K::LargeUtf8)),   prop("bin", DataType::of(K::Binary)),
        prop("day", DataType::of(K::Date32)),     prop("ts", DataType::of(K::TimestampMicrosUtc)),
        prop("fv", DataType::float_vector(2)),    prop("qv", DataType::int8_vector(2)),
        prop("j", DataType::of(K::Json))};
    PropertyMap full = {{"b", Value::boolean(true)},   {"i", Value::i64(1)},
                        {"l", Value::i64(2)},           {"f", Value::f64(0.5)},
                        {"d", Value::f64(2.5)},         {"s", Value::str("s")},
                        {"ls", Value::str("ls")},       {"bin", Value::bytes("\x01")},
                        {"day", Value::date(3)},        {"ts", Value::date_time(4)},
                        {"fv", Value::vec({1, 2})},     {"qv", Value::vec({1, -1})},
                        {"j", Value::list({})},         {"extra", Value::i64(1)}};
    // Each declared kind has a value in both rows, and "extra" fills the overflow column, so no
    // statistic is missing merely for lack of data.
    FinishedNodeSst f = test::write_table(test::label(props), {live(nid(1), 1, full, {2}), live(nid(2), 2, full, {1})});

    auto meta = footer(f.bytes);
    ASSERT_NE(meta->key_value_metadata(), nullptr);
    // The Arrow schema is the only key, so nothing else, such as counts or ranges, travels in the
    // file's own metadata.
    EXPECT_EQ(meta->key_value_metadata()->keys(), std::vector<std::string>{"ARROW:schema"});
    EXPECT_EQ(meta->schema()->group_node()->name(), "arrow_schema");

    auto made = parquet::arrow::FileReader::Make(arrow::default_memory_pool(),
                                                 parquet::ParquetFileReader::Open(nodes::open_bytes(f.bytes)),
                                                 parquet::default_arrow_reader_properties());
    ASSERT_TRUE(made.ok());
    std::unique_ptr<parquet::arrow::FileReader> reader = std::move(*made);
    std::shared_ptr<arrow::Schema> schema;
    ASSERT_TRUE(reader->GetSchema(&schema).ok());
    // Field names, types and nullability exactly as declared; the reader's own schema metadata
    // aside, no field carries metadata.
    EXPECT_TRUE(schema->WithMetadata(nullptr)->Equals(*nodes::node_sst_schema(props), true))
        << schema->ToString();
    for (const auto& field : schema->fields()) EXPECT_EQ(field->metadata(), nullptr) << field->name();

    for (int c = 0; c < meta->num_columns(); ++c) {
        auto chunk = meta->RowGroup(0)->ColumnChunk(c);
        auto stats = chunk->statistics();
        ASSERT_NE(stats, nullptr) << meta->schema()->Column(c)->path()->ToDotString();
        std::string path = meta->schema()->Column(c)->path()->ToDotString();
        // A chunk of nulls alone has no minimum or maximum to store, so HasMinMax is not demanded
        // for it. The label list is taken as not null outright, because both rows carry a label.
        bool all_null = path == "__labels.list.item" ? false : stats->null_count() == 2;
        if (!all_null) {
            EXPECT_TRUE(stats->HasMinMax()) << path;
        }
        EXPECT_TRUE(stats->HasNullCount()) << path;
    }
    // Reads all columns through Arrow, so the pages themselves must decode and not just the
    // footer.
    auto table = reader->ReadTable();
    ASSERT_TRUE(table.ok());
    EXPECT_EQ((*table)->num_rows(), 2);
}

TEST(NodeSstWriter, RowGroupRowsFromTheEnvironment) {
    struct Case { const char* value; uint64_t rows; };
    // Only a positive decimal number, with or without a plus sign, is accepted. Zero, an empty
    // text, a minus sign, a leading blank, trailing letters, a number too large for 64 bits and an
    // unset variable each fall back to 131072 and raise no error.
    for (Case c : {Case{"+500", 500}, Case{"500", 500}, Case{"0", 131072}, Case{"", 131072},
                   Case{"-5", 131072}, Case{" 500", 131072}, Case{"5x", 131072},
                   Case{"123456789012345678901234567890", 131072}, Case{nullptr, 131072}}) {
        if (c.value)
            setenv("KORVEL_NODE_SST_ROW_GROUP_ROWS", c.value, 1);
        else
            unsetenv("KORVEL_NODE_SST_ROW_GROUP_ROWS");
        EXPECT_EQ(flush::node_sst_row_group_rows(), c.rows) << (c.value ? c.value : "unset");
    }
    // The variable belongs to the whole process, so a value left behind would change the group
    // size in later tests that use the default.
    unsetenv("KORVEL_NODE_SST_ROW_GROUP_ROWS");
}

TEST(NodeSstWriter, DroppedWriterLeavesNothingInTheSpoolDirectory) {
    // The process id keeps test processes running at the same time out of each other's directory,
    // which has to be empty for the checks to mean anything.
    auto dir = std::filesystem::temp_directory_path() / ("korvel_nodes_spool_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    setenv("KORVEL_SPOOL_DIR", dir.c_str(), 1);
    {
        // With two rows to a batch, five rows fill more than two batches. The writer is then
        // dropped at the end of the block without finish, which is the case under test.
        auto w = NodeSstWriter::create(test::label({}), {}, 2);
        ASSERT_TRUE(w.ok());
        for (uint64_t i = 0; i < 5; ++i) ASSERT_TRUE((*w)->push_row(live(nid(i), 1, {})).ok());
        // Checked while the writer is still alive: even then no entry may be visible in the
        // directory.
        EXPECT_TRUE(std::filesystem::is_empty(dir));
    }
    FinishedNodeSst f = test::write_table(test::label({}), {live(nid(1), 1, {})});
    EXPECT_GT(f.bytes.size(), 0u);
    // A finished table leaves no entry either, although its bytes are still held by f.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    // Unset before the directory is removed, so that no later writer is pointed to a path that no
    // longer exists.
    unsetenv("KORVEL_SPOOL_DIR");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvel
