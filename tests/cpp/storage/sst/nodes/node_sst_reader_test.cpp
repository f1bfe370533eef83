/*
 * Tests reading node tables from Parquet bytes in memory: opening them against a label's
 * declaration, choosing row groups from footer statistics, and fetching rows by ordinal, by node
 * id or through a projection. Small tables are written through the fixture's write_table, so the
 * ids and row-group sizes behind each expectation are known. Control runs from the bytes to an
 * opened reader or loaded footer metadata, then to a plan or selection, then to record batches
 * that ids_of or a row sink turns into comparable values. Failures are checked as returned results
 * by their text or its prefix, so the wording of those messages is pinned here too.
 */
#include "storage/sst/nodes/node_sst_reader.h"

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/metadata.h>

#include <cmath>
#include <random>

#include "node_sst_fixture.h"
#include "storage/sst/nodes/node_batch_decode.h"

namespace korvel {
namespace {

using test::live;
using test::nid;
using test::prop;
using K = DataType::Kind;
using Op = PropertyPredicate::Op;

// Flattens the node_id column of the batches into one list in batch and row order, so a comparison
// also checks the order of the rows. The cast is unchecked: the batches must hold a fixed-size
// binary column named node_id.
std::vector<NodeId> ids_of(const RecordBatches& batches) {
    std::vector<NodeId> out;
    for (const auto& b : batches) {
        auto& col = static_cast<const arrow::FixedSizeBinaryArray&>(*b->GetColumnByName("node_id"));
        for (int64_t i = 0; i < col.length(); ++i) out.push_back(*NodeId::from_bytes(col.GetView(i)));
    }
    return out;
}

// Ten rows, n = 0..9 in prop_n, in row groups of `rg` rows.
FinishedNodeSst ten_rows(uint64_t rg = 4) {
    std::vector<NodeSstRow> rows;
    // Row i gets id nid(i), LSN i + 1 and n = i, so a row's ordinal, id and property value are the
    // same number and expectations can be written in any of the three.
    for (uint64_t i = 0; i < 10; ++i) rows.push_back(live(nid(i), i + 1, {{"n", Value::i64(int64_t(i))}}, {0}));
    NodeSstWriterOptions o;
    o.max_row_group_rows = rg;
    return test::write_table(test::label({prop("n", DataType::of(K::Int64))}), rows, o);
}

// Writes one row under `written`, opens the bytes under `now` and returns the detail of the
// Corrupted error, or an empty string when the open succeeds. The row has no properties, so the
// outcome depends on the columns alone.
std::string open_error(const LabelDef& written, const LabelDef& now) {
    FinishedNodeSst f = test::write_table(written, {live(nid(1), 1, {})});
    auto r = NodeSstReader::open_in_memory(now, f.bytes);
    if (r.ok()) return "";
    auto* c = r.error().get_if<storage_error::Corrupted>();
    // Another kind of error comes back as marked text, so that it fails the caller's comparison
    // instead of passing for a successful open.
    if (!c) return "not corrupted: " + r.error().message();
    EXPECT_EQ(c->path, "<in-memory>");
    return c->detail;
}

// The counts in the messages are six columns that each table has plus one per declared property:
// [b] gives 7 and [a, b] gives 8. The count is compared before the columns, since a leading run
// with a wrong type is reported as a count mismatch and not as a type mismatch.
TEST(NodeSstReader, OpenChecksColumnsAgainstTheDeclaration) {
    auto a = prop("a", DataType::of(K::Int64));
    auto b = prop("b", DataType::of(K::Int64));
    // A table of [b] under a declaration of [a, b]: neither equal nor a leading run.
    EXPECT_EQ(open_error(test::label({b}), test::label({a, b})), "node SST has 7 columns, expected 8");
    // One property more than declared now.
    EXPECT_EQ(open_error(test::label({a, b}), test::label({a})), "node SST has 8 columns, expected 7");
    // Same names, another order.
    EXPECT_EQ(open_error(test::label({b, a}), test::label({a, b})),
              "node SST column mismatch: got prop_b: int64, want prop_a: int64");
    // Int64 stored, Int32 declared.
    EXPECT_EQ(open_error(test::label({prop("a", DataType::of(K::Int64))}), test::label({prop("a", DataType::of(K::Int32))})),
              "node SST column mismatch: got prop_a: int64, want prop_a: int32");
    // A leading run with another type is no leading run.
    EXPECT_EQ(open_error(test::label({prop("a", DataType::of(K::Int32))}), test::label({a, b})),
              "node SST has 7 columns, expected 8");
    // Nullability is not compared: the declared flag differs, the columns are equal.
    auto strict = a;
    // Only the declaration used for opening is made strict; the file keeps the nullable column it
    // was written with.
    strict.nullable = false;
    EXPECT_EQ(open_error(test::label({a}), test::label({strict})), "");
}

TEST(NodeSstReader, TableWrittenBeforeADeclarationStaysReadable) {
    // Written while only "a" was declared: "b" went to the overflow column.
    LabelDef before = test::label({prop("a", DataType::of(K::Int64))});
    // "b" is undeclared at this point, so the file has no prop_b column to read it from. The
    // second row lacks "b" altogether and must be dropped by the equality predicate.
    FinishedNodeSst f = test::write_table(before, {live(nid(1), 5, {{"a", Value::i64(1)}, {"b", Value::str("x")}}, {0}),
                                                   live(nid(2), 6, {{"a", Value::i64(2)}}, {0})});
    // CREATE INDEX declared "b" since.
    LabelDef after = before;
    // The new property goes at the end, which leaves the stored columns a leading run of the
    // declared ones. Put in front of "a" it would make the open fail on the column count.
    after.properties.push_back(prop("b", DataType::of(K::Utf8)));
    auto r = NodeSstReader::open_in_memory(after, f.bytes);
    ASSERT_TRUE(r.ok()) << r.error().message();

    NodeBatchScan scan;
    scan.properties = after.properties;
    scan.label_dictionary = {"Person"};
    scan.projection = std::vector<std::string>{"b"};
    // The value compared lives in the overflow column, so the predicate can only be decided row by
    // row after decoding. Statistics for "b" do not exist in this file and must not rule the row
    // group out.
    scan.predicates = {PropertyPredicate::compare("b", Op::Eq, StatScalar::utf8("x"))};
    auto reader = nodes::open_projected_reader(*r, scan.predicates, scan.projection);
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    ProjectedRowSink sink(scan);
    auto totals = nodes::visit_projected_batches(**reader, sink);
    ASSERT_TRUE(totals.ok()) << totals.error().message();
    ASSERT_EQ(sink.rows.size(), 1u);
    EXPECT_EQ(sink.rows[0].node_id, nid(1));
    // Only the projected "b" comes back: "a" is stored in the row and declared, but was not asked
    // for.
    EXPECT_EQ(sink.rows[0].properties, (PropertyMap{{"b", Value::str("x")}}));
    // Both rows were looked at although one matched, which shows that the row group was read and
    // the second row was filtered afterwards.
    EXPECT_EQ(totals->rows_examined, 2u);
}

TEST(NodeSstReader, DamagedBytesAndBadIndicesAreErrors) {
    // Three ways to be no Parquet file: no bytes, a magic with nothing before it, and a proper
    // closing magic whose preceding four length bytes are just "xxxx", a footer length far beyond
    // the 104 bytes present.
    for (std::string bytes : {std::string(), std::string("PAR1"), std::string(100, 'x') + "PAR1"}) {
        auto r = NodeSstReader::open_in_memory(test::label({}), SharedBytes(bytes));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message().rfind("invariant violation: parquet open: ", 0), 0u) << r.error().message();
    }
    FinishedNodeSst f = ten_rows(4);
    // A footer cut short: its length field points before the file's start.
    std::string cut(f.bytes.view().substr(f.bytes.size() - 200));
    // The last 200 bytes still end in a valid length and magic, so this reaches a later check than
    // the inputs above. Just the failure is asserted, not its text.
    EXPECT_FALSE(NodeSstReader::open_in_memory(test::label({}), SharedBytes(cut)).ok());
    auto meta = nodes::load_reader_metadata(f.bytes);
    ASSERT_TRUE(meta.ok());
    // The file has groups 0 to 2. Index 0 is valid and 7 is not, and the single bad index fails
    // the whole call instead of yielding a partial result.
    auto bad = nodes::read_row_groups_with_metadata(f.bytes, *meta, {0, 7});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message().rfind("invariant violation: parquet build: ", 0), 0u) << bad.error().message();
    // The index is checked against the footer even when there are no batches to split.
    auto split = nodes::split_batches_by_row_group(**meta, {9}, {});
    EXPECT_FALSE(split.ok());
}

// Damages a good file in 300 ways and runs each result through opening, reading and decoding. An
// error at any stage is an accepted outcome, and so is success, since a flipped byte may only
// change a value; the test passes by reaching its end.
TEST(NodeSstReader, CorruptedTablesFailWithoutCrashing) {
    FinishedNodeSst f = ten_rows(4);
    std::string good(f.bytes.view());
    // The fixed seed gives the same damage on each run, so a failing round can be reproduced.
    std::mt19937 rng(7);
    NodeBatchScan scan;
    scan.properties = {prop("n", DataType::of(K::Int64))};
    for (int round = 0; round < 300; ++round) {
        std::string bytes = good;
        // Rounds apply one to four changes in turn. The mask is 1 to 255 and never 0, so each XOR
        // really alters its byte, although two changes in a round may land on the same position.
        for (int k = 0; k < 1 + round % 4; ++k) bytes[rng() % bytes.size()] ^= static_cast<char>(1 + rng() % 255);
        auto r = NodeSstReader::open_in_memory(test::label(scan.properties), SharedBytes(bytes));
        if (!r.ok()) continue;
        auto batches = nodes::read_projected_batches(*r, {}, std::nullopt);
        if (!batches.ok()) continue;
        std::vector<ProjectedNodeRow> out;
        for (const auto& b : *batches) (void)nodes::decode_node_batch(*b, scan, out);
    }
}

// A selection is a list of runs, each a flag for selected and a row count. Ordinals 5, 3, 3, 4, 9
// of 10 rows become skip 0-2, take 3-5, skip 6-8, take 9: the input may be unsorted and repeated,
// neighbours merge into one run, and the counts add up to 10.
TEST(NodeSstReader, RowSelectionForOrdinals) {
    auto sel = nodes::row_selection_for_ordinals(10, {5, 3, 3, 4, 9});
    ASSERT_TRUE(sel.ok());
    EXPECT_EQ(*sel, (RowSelection{{false, 3}, {true, 3}, {false, 3}, {true, 1}}));
    // No ordinals give an empty selection, not one skipping run of 10 rows.
    auto none = nodes::row_selection_for_ordinals(10, {});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    // Valid ordinals end at 9. The valid 2 beside it does not save the call.
    auto past = nodes::row_selection_for_ordinals(10, {2, 10});
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().message(), "invariant violation: node locator row ordinal exceeds SST");
}

TEST(NodeSstReader, RowsByOrdinalAcrossRowGroups) {
    FinishedNodeSst f = ten_rows(4);
    auto meta = nodes::load_reader_metadata(f.bytes);
    ASSERT_TRUE(meta.ok());
    // Ordinal 3 closes the first row group, 4 and 5 open the second and 9 closes the third. Rows
    // come back in file order and once each, so callers cannot rely on the order or the repeats of
    // their request.
    auto rows = nodes::read_rows_by_ordinal(f.bytes, *meta, {5, 3, 3, 4, 9});
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(ids_of(*rows), (std::vector<NodeId>{nid(3), nid(4), nid(5), nid(9)}));
    auto empty = nodes::read_rows_by_ordinal(f.bytes, *meta, {});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    auto past = nodes::read_rows_by_ordinal(f.bytes, *meta, {10});
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().message(), "invariant violation: node locator row ordinal exceeds SST");
}

TEST(NodeSstReader, RowGroupChoiceAndSparseReadsByNodeId) {
    FinishedNodeSst f = ten_rows(4);  // row groups hold 0-3, 4-7, 8-9
    auto meta = nodes::load_reader_metadata(f.bytes);
    ASSERT_TRUE(meta.ok());
    struct Case { std::vector<NodeId> ids; std::vector<int> groups; };
    // Ids 3 and 4 sit on either side of a group boundary and must pick different groups. Id 20
    // lies above the last stored id and picks none, and a repeated id names its group once.
    for (const Case& c : std::vector<Case>{{{}, {}},
                                           {{nid(3)}, {0}},
                                           {{nid(4)}, {1}},
                                           {{nid(7), nid(8)}, {1, 2}},
                                           {{nid(0), nid(9)}, {0, 2}},
                                           {{nid(20)}, {}},
                                           {{nid(3), nid(3), nid(9)}, {0, 2}}}) {
        auto groups = nodes::row_groups_for_node_ids(**meta, c.ids);
        ASSERT_TRUE(groups.ok());
        EXPECT_EQ(*groups, c.groups) << c.ids.size();
    }
    // Id 42 is in no row and is passed over without an error. Group 1 is read as well although
    // none of the wanted ids is in it, so the filter has to work per row and not per group.
    auto wanted = std::make_shared<const NodeIdSet>(NodeIdSet{nid(1), nid(3), nid(8), nid(42)});
    auto rows = nodes::read_rows_by_node_ids(f.bytes, *meta, {0, 1, 2}, wanted);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(ids_of(*rows), (std::vector<NodeId>{nid(1), nid(3), nid(8)}));

    // The predicate is built from the file's real schema and then handed a batch with one int64
    // column. It must check the type when it evaluates, even for zero rows, and return an error
    // instead of treating other values as ids.
    auto bad = NodeIdSparsePredicate::make(*(*meta)->schema(), wanted);
    ASSERT_TRUE(bad.ok());
    auto other = arrow::RecordBatch::Make(arrow::schema({arrow::field("x", arrow::int64())}), 0,
                                          arrow::ArrayVector{*arrow::MakeArrayOfNull(arrow::int64(), 0)});
    auto flags = bad->evaluate(*other);
    ASSERT_FALSE(flags.ok());
    EXPECT_EQ(flags.error(), "node_id sparse predicate expected FixedSizeBinary(16)");
}

// Splitting assigns decoded batches back to row groups using the row counts in the footer, so
// batch limits need not match group limits and the totals must agree exactly.
TEST(NodeSstReader, SplitBatchesByRowGroup) {
    std::vector<NodeSstRow> rows;
    for (uint64_t i = 0; i < 8; ++i) rows.push_back(live(nid(i), 1, {}));
    NodeSstWriterOptions o;
    o.max_row_group_rows = 5;  // row groups of 5 and 3 rows
    FinishedNodeSst f = test::write_table(test::label({}), rows, o);
    auto meta = nodes::load_reader_metadata(f.bytes);
    ASSERT_TRUE(meta.ok());
    auto whole = nodes::read_row_groups_with_metadata(f.bytes, *meta, {0, 1});
    ASSERT_TRUE(whole.ok());
    // Only the first batch of each group is taken. This relies on such small groups decoding to
    // one batch each.
    auto all = arrow::ConcatenateRecordBatches({whole->at(0).batches[0], whole->at(1).batches[0]});
    ASSERT_TRUE(all.ok());
    auto b = *all;  // 8 rows

    // The slices hold rows 0-2 and 3-7, while the group boundary lies at row 5. The second slice
    // is cut there: group 0 gets batches of 3 and 2 rows, group 1 gets one batch with rows 5-7.
    auto split = nodes::split_batches_by_row_group(**meta, {0, 1}, {b->Slice(0, 3), b->Slice(3, 5)});
    ASSERT_TRUE(split.ok()) << split.error().message();
    ASSERT_EQ(split->size(), 2u);
    EXPECT_EQ(split->at(0).batches.size(), 2u);
    EXPECT_EQ(split->at(0).batches[0]->num_rows() + split->at(0).batches[1]->num_rows(), 5);
    EXPECT_EQ(split->at(1).batches.size(), 1u);
    EXPECT_EQ(split->at(1).batches[0]->num_rows(), 3);
    EXPECT_EQ(ids_of(split->at(1).batches), (std::vector<NodeId>{nid(5), nid(6), nid(7)}));

    // Nine rows are offered for the 5 + 3 the footer declares; the next call offers seven. Both
    // directions are errors, since a mismatch would put rows in the wrong group.
    auto more = nodes::split_batches_by_row_group(**meta, {0, 1}, {b, b->Slice(0, 1)});
    ASSERT_FALSE(more.ok());
    EXPECT_EQ(more.error().message(),
              "invariant violation: row-group split: decoded more rows than the footer declares");
    auto fewer = nodes::split_batches_by_row_group(**meta, {0, 1}, {b->Slice(0, 7)});
    ASSERT_FALSE(fewer.ok());
    EXPECT_EQ(fewer.error().message(),
              "invariant violation: row-group split: decoded fewer rows than the footer declares");
    auto none = nodes::split_batches_by_row_group(**meta, {}, {});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

// A table of three row groups: n in [0,3], [4,7], [8,9]; s in "a".."j"; x undeclared.
struct PruneFixture {
    FinishedNodeSst f;
    ParquetMetadata meta;
    LabelDef l = test::label({prop("n", DataType::of(K::Int64)), prop("d", DataType::of(K::Float64)),
                              prop("v", DataType::float_vector(2))});
    // d repeats n as a double, v is the same vector in each row, and x is not in the label, so it
    // has no column and no statistics. None of the rows lacks a value, which lets the footer rule
    // out is_null.
    PruneFixture() {
        std::vector<NodeSstRow> rows;
        for (uint64_t i = 0; i < 10; ++i)
            rows.push_back(live(nid(i), 1, {{"n", Value::i64(int64_t(i))}, {"d", Value::f64(double(i))},
                                            {"v", Value::vec({1, 2})}, {"x", Value::i64(1)}}));
        NodeSstWriterOptions o;
        o.max_row_group_rows = 4;
        f = test::write_table(l, rows, o);
        meta = *nodes::load_reader_metadata(f.bytes);
    }
    // Runs the planner on footer metadata alone and returns the groups it keeps. No column data is
    // read.
    std::vector<int> groups(std::vector<PropertyPredicate> preds) {
        return nodes::plan_projected_read(*meta, l.properties, preds, std::nullopt).row_groups;
    }
};

// A group may be dropped only when its statistics prove that no row can match. Wherever they
// cannot decide, as with an incomparable type, an undeclared property or a vector, all three
// groups must stay, since a wrongly dropped group would lose rows without an error.
TEST(NodeSstReader, StatisticsPruning) {
    PruneFixture t;
    const double nan = std::nan("");
    StatScalar nan64;
    nan64.kind = StatScalar::Kind::Float64;
    nan64.f = nan;
    struct Case { PropertyPredicate p; std::vector<int> groups; };
    // Two cases deserve care. In-list {9, 1} keeps group 1, whose range [4,7] holds neither value,
    // because the list counts by its span of 1 to 9; {8, 9} spans less and keeps group 2 only. For
    // NaN, equality keeps each group while less-than drops them all.
    std::vector<Case> cases = {
        {PropertyPredicate::compare("n", Op::Eq, StatScalar::int64(5)), {1}},
        {PropertyPredicate::compare("n", Op::Eq, StatScalar::int64(4)), {1}},
        {PropertyPredicate::compare("n", Op::Lt, StatScalar::int64(4)), {0}},
        {PropertyPredicate::compare("n", Op::Le, StatScalar::int64(4)), {0, 1}},
        {PropertyPredicate::compare("n", Op::Gt, StatScalar::int64(7)), {2}},
        {PropertyPredicate::compare("n", Op::Ge, StatScalar::int64(7)), {1, 2}},
        {PropertyPredicate::compare("n", Op::Eq, StatScalar::utf8("5")), {0, 1, 2}},  // incomparable
        {PropertyPredicate::is_null("n"), {}},
        {PropertyPredicate::is_not_null("n"), {0, 1, 2}},
        {PropertyPredicate::in("n", {}), {}},
        {PropertyPredicate::in("n", {StatScalar::int64(9), StatScalar::int64(1)}), {0, 1, 2}},
        {PropertyPredicate::in("n", {StatScalar::int64(8), StatScalar::int64(9)}), {2}},
        {PropertyPredicate::in("n", {StatScalar::int64(8), StatScalar::utf8("9")}), {0, 1, 2}},
        {PropertyPredicate::compare("d", Op::Eq, nan64), {0, 1, 2}},
        {PropertyPredicate::compare("d", Op::Lt, nan64), {}},
        {PropertyPredicate::compare("d", Op::Gt, *StatScalar::float64(8.5)), {2}},
        {PropertyPredicate::compare("x", Op::Eq, StatScalar::int64(100)), {0, 1, 2}},  // undeclared
        {PropertyPredicate::compare("v", Op::Eq, StatScalar::int64(100)), {0, 1, 2}},  // no flat column
    };
    for (const Case& c : cases)
        EXPECT_EQ(t.groups({c.p}), c.groups) << c.p.property << " op " << int(c.p.op);
    // Predicates are combined with and. n >= 2 drops nothing, as group 0 reaches 3, and d < 5
    // drops group 2 with its range [8,9], which leaves 0 and 1.
    EXPECT_EQ(t.groups({PropertyPredicate::compare("n", Op::Ge, StatScalar::int64(2)),
                        PropertyPredicate::compare("d", Op::Lt, *StatScalar::float64(5))}),
              (std::vector<int>{0, 1}));
}

TEST(NodeSstReader, ProjectionMasks) {
    PruneFixture t;
    // Turns the planned leaf indices into dotted column paths. Parquet counts leaves, not fields,
    // so a list column appears as its inner item.
    auto names = [&](const ProjectedReadPlan& plan) {
        std::vector<std::string> out;
        for (int leaf : *plan.leaves) out.push_back(t.meta->schema()->Column(leaf)->path()->ToDotString());
        return out;
    };
    // An empty projection is not the same as none: the five leaves needed for each row are still
    // read, but no property and no overflow.
    auto plan = nodes::plan_projected_read(*t.meta, t.l.properties, {}, std::vector<std::string>{});
    ASSERT_TRUE(plan.leaves.has_value());
    EXPECT_EQ(names(plan), (std::vector<std::string>{"node_id", "tombstone", "lsn", "__labels.list.item",
                                                     "__schema_version"}));
    // The properties are requested as v, n and planned as n, v, so leaves follow the order of the
    // file.
    plan = nodes::plan_projected_read(*t.meta, t.l.properties, {}, std::vector<std::string>{"v", "n"});
    EXPECT_EQ(names(plan), (std::vector<std::string>{"node_id", "tombstone", "lsn", "__labels.list.item",
                                                     "prop_n", "prop_v.list.item", "__schema_version"}));
    // A property without a column of its own can only be in the overflow.
    plan = nodes::plan_projected_read(*t.meta, t.l.properties, {PropertyPredicate::is_null("x")},
                                      std::vector<std::string>{"n"});
    EXPECT_EQ(names(plan).back(), "__schema_version");
    EXPECT_EQ(names(plan)[names(plan).size() - 2], "__overflow_json");
    // Without a projection there is no leaf list at all, as opposed to a list naming each leaf.
    EXPECT_FALSE(nodes::plan_projected_read(*t.meta, t.l.properties, {}, std::nullopt).leaves.has_value());

    auto r = NodeSstReader::open_in_memory(t.l, t.f.bytes);
    ASSERT_TRUE(r.ok());
    auto batches = nodes::read_projected_batches(*r, {PropertyPredicate::compare("n", Op::Gt, StatScalar::int64(7))},
                                                 std::vector<std::string>{"n"});
    ASSERT_TRUE(batches.ok()) << batches.error().message();
    EXPECT_EQ(ids_of(*batches), (std::vector<NodeId>{nid(8), nid(9)}));  // the last row group only
    // The five columns present under an empty projection plus prop_n.
    EXPECT_EQ((*batches)[0]->num_columns(), 6);
}

}  // namespace
}  // namespace korvel
