/*
 * Checks that rows of a node table held in memory decode to the right live, tombstone or not-found
 * outcome, one id at a time and in batches merged into a version map. Each test writes a small
 * table with the fixture, then either gives its bytes to find_node_row or turns them into record
 * batches with all_rows and calls the row decoders directly. Error cases drop a column first or
 * declare a property differently than it was written. The tests share only the constant label
 * dictionary.
 */
#include "storage/read/node_row_decode.h"

#include <arrow/api.h>
#include <parquet/metadata.h>
#include <gtest/gtest.h>

#include "../sst/nodes/node_sst_fixture.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/sst/nodes/node_sst_schema.h"

namespace korvel {
namespace {

using test::nid;
using K = DataType::Kind;

// Rows store labels as positions in this list, so valid ids here are 0 to 2. The entries are
// unsorted, which keeps a position distinct from alphabetical rank.
const std::vector<std::string> kDictionary = {"b", "a", "c"};

// Asks for every row group by index and flattens the batches of all groups into the one list the
// row decoders take.
std::vector<std::shared_ptr<arrow::RecordBatch>> all_rows(const SharedBytes& bytes) {
    auto meta = nodes::load_reader_metadata(bytes);
    EXPECT_TRUE(meta.ok());
    std::vector<int> groups;
    for (int g = 0; g < (*meta)->num_row_groups(); ++g) groups.push_back(g);
    auto read = nodes::read_row_groups_with_metadata(bytes, *meta, groups);
    EXPECT_TRUE(read.ok());
    std::vector<std::shared_ptr<arrow::RecordBatch>> out;
    for (auto& g : *read)
        for (auto& b : g.batches) out.push_back(b);
    return out;
}

// RemoveColumn builds a new batch and leaves b untouched, so one batch can be stripped in several
// ways and calls can be nested. The column must exist, since an unknown name gives index -1 and an
// error.
std::shared_ptr<arrow::RecordBatch> without(const std::shared_ptr<arrow::RecordBatch>& b, const std::string& name) {
    auto r = b->RemoveColumn(b->schema()->GetFieldIndex(name));
    EXPECT_TRUE(r.ok());
    return *r;
}

TEST(NodeRowDecode, PointDecodeOfLiveTombstoneAndMissingRows) {
    const LabelDef person = test::label({test::prop("age", DataType::of(K::Int32)), test::prop("w", DataType::of(K::Float32))});
    // age2 and extra are not declared on the label, so they have no typed column and come back
    // through the overflow. 1.5 is exact in Float32, so the later equality check needs no
    // tolerance.
    auto t = test::write_table(person, {test::live(nid(1), 5, {{"age", Value::i64(-1)}, {"w", Value::f64(1.5)}, {"age2", Value::str("x")}}, {2, 0, 2}),
                                        test::tombstone(nid(2), 6),
                                        test::live(nid(3), 7, {{"extra", Value::boolean(true)}}, {9}),
                                        test::live(nid(4), 8, {}, {})},
                               {}, 2);
    // Whole object: statistics prune, the row decodes with typed and overflow properties.
    auto one = nodes::find_node_row(t.bytes, person.properties, nid(1), kDictionary, "Person");
    ASSERT_TRUE(one.ok()) << one.error().message();
    ASSERT_EQ(one->kind, PointOutcome::Kind::Live);
    // Ids 2, 0, 2 map to c, b, c, and the repeat collapses in the set.
    EXPECT_EQ(one->record->labels, (std::set<std::string>{"b", "c"}));
    EXPECT_EQ(one->record->properties,
              (PropertyMap{{"age", Value::i64(-1)}, {"age2", Value::str("x")}, {"w", Value::f64(1.5)}}));
    EXPECT_EQ(one->record->lsn, 5u);
    auto gone = nodes::find_node_row(t.bytes, person.properties, nid(2), kDictionary, "Person");
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(gone->kind, PointOutcome::Kind::Tombstone);
    EXPECT_EQ(gone->lsn, 6u);
    // An id the table does not hold is a successful NotFound, distinct from both an error and a
    // tombstone.
    auto absent = nodes::find_node_row(t.bytes, person.properties, nid(99), kDictionary, "Person");
    ASSERT_TRUE(absent.ok());
    EXPECT_EQ(absent->kind, PointOutcome::Kind::NotFound);
    // Out-of-range label ids and an empty list fall back to the table's label.
    for (uint64_t n : {3u, 4u}) {
        auto fallback = nodes::find_node_row(t.bytes, person.properties, nid(n), kDictionary, "Person");
        ASSERT_TRUE(fallback.ok());
        EXPECT_EQ(fallback->record->labels, (std::set<std::string>{"Person"})) << n;
        // With an empty fallback name the label set stays empty instead of holding an empty
        // string.
        auto none = nodes::find_node_row(t.bytes, person.properties, nid(n), kDictionary, "");
        EXPECT_TRUE(none->record->labels.empty()) << n;
    }
    EXPECT_EQ(nodes::decode_node_row({}, person.properties, nid(1), kDictionary, "")->kind,
              PointOutcome::Kind::NotFound);
}

TEST(NodeRowDecode, StructuralFaultsAreInvariantErrors) {
    const LabelDef person = test::label({test::prop("age", DataType::of(K::Int64))});
    auto t = test::write_table(person, {test::live(nid(1), 5, {{"age", Value::i64(3)}}), test::tombstone(nid(2), 6)});
    auto rows = all_rows(t.bytes);
    ASSERT_EQ(rows.size(), 1u);
    // A tombstone needs only the leading columns; a live row needs every declared column.
    auto lean = without(without(rows[0], "__overflow_json"), "prop_age");
    auto tomb = nodes::decode_node_row({lean}, person.properties, nid(2), kDictionary, "");
    ASSERT_TRUE(tomb.ok()) << tomb.error().message();
    EXPECT_EQ(tomb->kind, PointOutcome::Kind::Tombstone);
    // Only prop_age is removed and the overflow column stays, so the error can only concern the
    // declared property.
    auto live = nodes::decode_node_row({without(rows[0], "prop_age")}, person.properties, nid(1), kDictionary, "");
    ASSERT_FALSE(live.ok());
    EXPECT_EQ(live.error().message(), "invariant violation: missing column prop_age");
    // The batch decoder checks the reserved columns before any row, wanted or not.
    NodeVersionMap versions;
    for (const char* name : {"lsn", "__overflow_json", "__schema_version"}) {
        // Unlike the point decode of a tombstone above, this refuses a batch lacking
        // __overflow_json even though no id is wanted.
        auto r = nodes::decode_node_rows({without(rows[0], name)}, person.properties, kDictionary, "", {}, versions);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), std::string("invariant violation: ") + name + " column missing");
    }
    // A vector column of another dimension than declared.
    const LabelDef vec3 = test::label({test::prop("v", DataType::float_vector(3))});
    auto v = test::write_table(vec3, {test::live(nid(1), 1, {{"v", Value::vec({1, 2, 3})}})});
    auto bad = nodes::find_node_row(v.bytes, {test::prop("v", DataType::float_vector(4))}, nid(1), kDictionary, "");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "invariant violation: FloatVector dim mismatch: expected 4, got 3");
}

TEST(NodeRowDecode, BatchDecodeKeepsTheNewestWantedVersion) {
    const LabelDef bare{"", {}};
    // LSNs 9, 10 and 11 are compared with the seeded versions below: equal, newer and newer.
    auto t = test::write_table(bare, {test::live(nid(1), 9, {{"x", Value::i64(1)}}), test::live(nid(2), 10, {}),
                                      test::tombstone(nid(3), 11)});
    auto rows = all_rows(t.bytes);
    NodeVersionMap versions;
    versions[nid(1)] = NodeVersion{9, std::nullopt};   // equal LSN: stays
    versions[nid(2)] = NodeVersion{4, std::nullopt};   // older: replaced
    versions[nid(3)] = NodeVersion{5, NodeRecord{}};   // older live: replaced by the tombstone
    ASSERT_TRUE(nodes::decode_node_rows(rows, {}, kDictionary, "", {}, versions).ok());
    EXPECT_FALSE(versions[nid(2)].record);  // nothing wanted, nothing changed
    ASSERT_TRUE(nodes::decode_node_rows(rows, {}, kDictionary, "", {nid(1), nid(2), nid(3)}, versions).ok());
    // The table's row for node 1 is live, so a record here would mean that an equal LSN had
    // replaced the entry.
    EXPECT_FALSE(versions[nid(1)].record);
    ASSERT_TRUE(versions[nid(2)].record);
    EXPECT_EQ(versions[nid(2)].lsn, 10u);
    EXPECT_EQ(versions[nid(3)].lsn, 11u);
    EXPECT_FALSE(versions[nid(3)].record);
    // Node ids of a range; an empty range checks nothing.
    auto ids = nodes::collect_node_ids(*rows[0]->column(0), 1, 3);
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(*ids, (std::vector<NodeId>{nid(2), nid(3)}));
    // The values are 8 bytes wide, while node ids take 16. Range 1 to 1 succeeds with no ids, but
    // 0 to 1 covers a row and fails.
    auto narrow = *arrow::MakeArrayOfNull(arrow::fixed_size_binary(8), 2);
    EXPECT_TRUE(nodes::collect_node_ids(*narrow, 1, 1)->empty());
    EXPECT_FALSE(nodes::collect_node_ids(*narrow, 0, 1).ok());
}

}  // namespace
}  // namespace korvel
