/*
 * Checks how Arrow record batches of node rows are decoded into projected rows, and how malformed
 * input is refused. The batches come from the flush-side `node_rows_to_batch`, so they start with
 * the layout the writer produces; columns are then dropped or replaced where a test needs a batch
 * the writer would not make. A `NodeBatchScan` carries the labels, projection, predicates and
 * limit, and is changed step by step against the same batch. The visitor test adds a reader and a
 * sink, and watches how many batches are pulled.
 */
#include "storage/sst/nodes/node_batch_decode.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "core/query_deadline.h"
#include "node_sst_fixture.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/sst/nodes/node_sst_schema.h"

namespace korvel {
namespace {

using test::live;
using test::nid;
using test::prop;
using K = DataType::Kind;
using Op = PropertyPredicate::Op;

// The same `props` go to the schema and to the converter, so the columns and the values laid into
// them come from one declaration.
std::shared_ptr<arrow::RecordBatch> batch_of(const std::vector<PropertyDef>& props, const std::vector<NodeSstRow>& rows) {
    auto b = flush::node_rows_to_batch(nodes::node_sst_schema(props), props, rows);
    EXPECT_TRUE(b.ok());
    return *b;
}

// A reader handing out fixed batches.
class Batches : public arrow::RecordBatchReader {
public:
    explicit Batches(RecordBatches b) : b_(std::move(b)) {}
    std::shared_ptr<arrow::Schema> schema() const override { return b_.empty() ? nullptr : b_[0]->schema(); }
    // The end of the stream is an OK status with a null batch, as Arrow readers signal it; reading
    // on gives null again.
    arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
        *out = next_ < b_.size() ? b_[next_++] : nullptr;
        return arrow::Status::OK();
    }
    size_t& next() { return next_; }

private:
    RecordBatches b_;
    size_t next_ = 0;
};

TEST(NodeBatchDecode, FixedColumnsAreRequired) {
    auto good = batch_of({}, {live(nid(1), 1, {})});
    NodeBatchScan scan;
    std::vector<ProjectedNodeRow> out;
    // A null `replacement` removes the column; otherwise a column of the same name but another
    // Arrow type takes its place. Both must give the same "missing" message, so a type mismatch is
    // reported like an absent column.
    struct Case { std::string column; std::shared_ptr<arrow::DataType> replacement; std::string message; };
    for (const Case& c : std::vector<Case>{{"lsn", arrow::int64(), "lsn column missing"},
                                           {"lsn", nullptr, "lsn column missing"},
                                           {"node_id", arrow::binary(), "node_id column missing"},
                                           {"tombstone", nullptr, "tombstone column missing"},
                                           {"__schema_version", arrow::int64(), "__schema_version column missing"}}) {
        int i = good->schema()->GetFieldIndex(c.column);
        std::shared_ptr<arrow::RecordBatch> b;
        if (c.replacement)
            b = *good->SetColumn(i, arrow::field(c.column, c.replacement), *arrow::MakeArrayOfNull(c.replacement, 1));
        else
            b = *good->RemoveColumn(i);
        auto r = nodes::decode_node_batch(*b, scan, out);
        ASSERT_FALSE(r.ok()) << c.column;
        EXPECT_EQ(r.error().message(), "invariant violation: " + c.message);
    }
    // The overflow column is optional.
    auto no_overflow = *good->RemoveColumn(good->schema()->GetFieldIndex("__overflow_json"));
    EXPECT_TRUE(nodes::decode_node_batch(*no_overflow, scan, out).ok());
}

TEST(NodeBatchDecode, RowsLabelsProjectionAndOverflow) {
    std::vector<PropertyDef> props = {prop("a", DataType::of(K::Int64)), prop("s", DataType::of(K::Utf8))};
    auto b = batch_of(props, {live(nid(1), 3, {{"a", Value::i64(1)}, {"x", Value::str("o")}}, {1, 0, 7}, 2),
                              test::tombstone(nid(2), 4),
                              live(nid(3), 5, {{"s", Value::str("t")}}, {1}, 2)});
    NodeBatchScan scan;
    scan.properties = props;
    scan.label_dictionary = {"A", "B"};
    std::vector<ProjectedNodeRow> out;
    auto examined = nodes::decode_node_batch(*b, scan, out);
    ASSERT_TRUE(examined.ok());
    EXPECT_EQ(*examined, 3u);  // the tombstone is examined, never returned
    ASSERT_EQ(out.size(), 2u);
    // Label ids index `label_dictionary`: 1 gives B and 0 gives A, while 7 lies past its two
    // entries and yields no label. The undeclared "x" comes back from the overflow beside the
    // typed "a".
    EXPECT_EQ(out[0], (ProjectedNodeRow{nid(1), {"A", "B"}, {{"a", Value::i64(1)}, {"x", Value::str("o")}}, 3, 2}));
    EXPECT_EQ(out[1].labels, (std::set<std::string>{"B"}));

    out.clear();
    scan.label_filter = "A";
    // Only the first row carries label A. The projected name has no typed column, so the
    // projection has to reach into the overflow too.
    scan.projection = std::vector<std::string>{"x"};
    ASSERT_TRUE(nodes::decode_node_batch(*b, scan, out).ok());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].properties, (PropertyMap{{"x", Value::str("o")}}));

    // An empty projection: no properties, so only IsNull terms can select rows.
    out.clear();
    scan.label_filter.reset();
    scan.projection = std::vector<std::string>{};
    scan.predicates = {PropertyPredicate::is_null("a")};
    ASSERT_TRUE(nodes::decode_node_batch(*b, scan, out).ok());
    // Row 1 stores a = 1, yet it matches: with nothing projected, "a" counts as null in both live
    // rows. `is_not_null` below is the mirror case and selects none.
    EXPECT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].properties.empty());
    out.clear();
    scan.predicates = {PropertyPredicate::is_not_null("a")};
    ASSERT_TRUE(nodes::decode_node_batch(*b, scan, out).ok());
    EXPECT_TRUE(out.empty());

    // Predicates see every property; `keep` trims what is returned.
    out.clear();
    scan.projection.reset();
    scan.predicates = {PropertyPredicate::compare("x", Op::Eq, StatScalar::utf8("o"))};
    // The predicate needs "x" and `keep` omits it, so trimming has to come after matching; in the
    // other order the row would be lost.
    scan.keep = std::set<std::string>{"a"};
    ASSERT_TRUE(nodes::decode_node_batch(*b, scan, out).ok());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].properties, (PropertyMap{{"a", Value::i64(1)}}));
}

TEST(NodeBatchDecode, OverflowValueReplacesTypedValue) {
    // A batch built by hand where both the typed column and the overflow hold "a".
    std::vector<PropertyDef> props = {prop("a", DataType::of(K::Int64))};
    // The converter puts a declared value in its typed column and leaves the overflow null, so the
    // clash has to be made by replacing the overflow cell.
    auto b = batch_of(props, {live(nid(1), 1, {{"a", Value::i64(1)}})});
    arrow::StringBuilder sb;
    ASSERT_TRUE(sb.Append(R"({"a":"from overflow"})").ok());
    auto col = *sb.Finish();
    int i = b->schema()->GetFieldIndex("__overflow_json");
    b = *b->SetColumn(i, b->schema()->field(i), col);
    NodeBatchScan scan;
    scan.properties = props;
    std::vector<ProjectedNodeRow> out;
    ASSERT_TRUE(nodes::decode_node_batch(*b, scan, out).ok());
    EXPECT_EQ(out.at(0).properties.at("a"), Value::str("from overflow"));

    // A broken overflow text is the JSON error.
    arrow::StringBuilder bad;
    ASSERT_TRUE(bad.Append("{oops").ok());
    b = *b->SetColumn(i, b->schema()->field(i), *bad.Finish());
    out.clear();
    auto r = nodes::decode_node_batch(*b, scan, out);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<storage_error::Json>());
}

TEST(NodeBatchDecode, VisitorStopsAtTheLimitAndHonoursTheDeadline) {
    // Batches of 6 rows, 4 of which match.
    RecordBatches batches;
    for (uint64_t b = 0; b < 5; ++b) {
        std::vector<NodeSstRow> rows;
        for (uint64_t i = 0; i < 6; ++i)
            rows.push_back(live(nid(b * 10 + i), 1, {{"m", Value::boolean(i < 4)}}));
        batches.push_back(batch_of({}, rows));
    }
    NodeBatchScan scan;
    // Four matches each from the first two batches leave two to find, and ids 20 and 21 supply
    // them at the start of the third.
    scan.limit = 10;
    scan.predicates = {PropertyPredicate::compare("m", Op::Eq, StatScalar::boolean(true))};
    Batches reader(batches);
    ProjectedRowSink sink(scan);
    auto totals = nodes::visit_projected_batches(reader, sink);
    ASSERT_TRUE(totals.ok());
    EXPECT_EQ(sink.rows.size(), 10u);
    EXPECT_EQ(sink.rows.back().node_id, nid(21));  // the third batch's second match
    // Rows read count whole batches, 3 x 6, even though the last four rows of the third were not
    // examined.
    EXPECT_EQ(totals->rows_read, 18u);
    EXPECT_EQ(totals->rows_examined, 14u);  // 6 + 6 + 2: no row past the one that filled it
    EXPECT_EQ(reader.next(), 3u);

    // A passed deadline stops the visit after the first batch unless it filled the sink.
    Batches again(batches);
    NodeBatchScan unlimited;
    ProjectedRowSink all(unlimited);
    // Installed only now, so the first visit ran without it. The time point is already reached
    // when the visitor checks it.
    query_deadline::Scope deadline(std::chrono::steady_clock::now());
    auto late = nodes::visit_projected_batches(again, all);
    ASSERT_FALSE(late.ok());
    EXPECT_TRUE(late.error().is<storage_error::Timeout>());
    EXPECT_EQ(late.error().message(), "read query exceeded its deadline");
    // Without a limit the sink cannot fill, so the deadline is reported, but the first batch's six
    // rows stay in the sink.
    EXPECT_EQ(all.rows.size(), 6u);
}

TEST(NodeBatchDecode, ColumnValueTypeChecks) {
    auto ints = *arrow::MakeArrayOfNull(arrow::int64(), 1);
    arrow::Int64Builder one;
    ASSERT_TRUE(one.Append(7).ok());
    auto seven = *one.Finish();
    auto r = nodes::column_value_at(*seven, 0, DataType::of(K::Bool));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invariant violation: expected BooleanArray");
    // A null cell is absent before the class is looked at.
    auto null_of_other_class = nodes::column_value_at(*ints, 0, DataType::of(K::Bool));
    ASSERT_TRUE(null_of_other_class.ok());
    EXPECT_FALSE(null_of_other_class->has_value());
    auto null_cell = nodes::column_value_at(*ints, 0, DataType::of(K::Int64));
    ASSERT_TRUE(null_cell.ok());
    EXPECT_FALSE(null_cell->has_value());
    // An int8 vector cell is a four-byte float followed by one byte per component: 4 + 4 = 8 for
    // dimension 4, while seven bytes would fit dimension 3.
    arrow::FixedSizeBinaryBuilder seven_wide(arrow::fixed_size_binary(7));
    ASSERT_TRUE(seven_wide.Append("abcdefg").ok());
    auto wrong_dim = nodes::column_value_at(**seven_wide.Finish(), 0, DataType::int8_vector(4));
    ASSERT_FALSE(wrong_dim.ok());
    EXPECT_EQ(wrong_dim.error().message(),
              "invariant violation: Int8Vector byte width mismatch: expected 8, got 7");
}

}  // namespace
}  // namespace korvel
