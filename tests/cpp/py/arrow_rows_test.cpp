/*
 * Checks how rows of RuntimeValue become an Arrow table: which Arrow type each column gets from
 * the values in it, which mixtures are refused, and what stands in for unbound columns. Most tests
 * build rows by hand, convert them through table_of and compare single columns with expect_column,
 * which parses the expected array from JSON. The refusal cases call rows_to_table directly because
 * they need its status. The last test sends tables through export_stream and reads them back
 * through Arrow's C stream interface.
 */
#include "query/exec/arrow_rows.h"

#include <arrow/api.h>
#include <arrow/c/bridge.h>
#include <arrow/json/from_string.h>
#include <arrow/type.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::arrow_rows {
namespace {

using RV = RuntimeValue;

// Different arguments give ids that differ in the last byte, which is enough to tell the endpoints
// of a path apart.
NodeId id(uint8_t last) {
    NodeId n;
    n.bytes[15] = last;
    return n;
}

// A failed conversion is recorded here and comes back as nullptr, so callers assert on the pointer
// before they use it.
std::shared_ptr<arrow::Table> table_of(const std::vector<std::string>& columns,
                                       const std::vector<Row>& rows) {
    auto t = rows_to_table(columns, rows);
    EXPECT_TRUE(t.ok()) << t.status().ToString();
    return t.ok() ? *t : nullptr;
}

// An ASSERT in this helper leaves only the helper, not the calling test, so the checks on later
// columns still run.
void expect_column(const arrow::Table& t, int i, const std::shared_ptr<arrow::DataType>& type,
                   const std::string& json) {
    auto expected = arrow::json::ArrayFromJSONString(type, json);
    ASSERT_TRUE(expected.ok()) << expected.status().ToString();
    auto column = t.column(i);
    // Only chunk 0 is compared below, so a column split into several chunks must fail here instead
    // of passing on its first part.
    ASSERT_EQ(column->num_chunks(), 1);
    EXPECT_TRUE(column->type()->Equals(type))
        << t.field(i)->name() << ": " << column->type()->ToString() << " vs " << type->ToString();
    EXPECT_TRUE(column->chunk(0)->Equals(**expected))
        << t.field(i)->name() << ": " << column->chunk(0)->ToString() << "\nexpected "
        << (*expected)->ToString();
}

TEST(ArrowRows, ColumnsInOrderWithTypesAndNulls) {
    std::vector<Row> rows = {
        {{"s", RV::string("a")},
         {"i", RV::integer(-5)},
         {"f", RV::float64(1.5)},
         {"b", RV::boolean(true)},
         {"d", RV::date(-1)},
         {"t", RV::date_time(-1)},
         {"y", RV::bytes(std::string("\x00\xff", 2))},
         {"unnamed", RV::integer(1)}},
        {{"s", RV::null()}, {"i", RV::integer(7)}},  // the other columns are unbound
    };
    // Column order is the given order, not the rows' name order; "unnamed" is left out.
    std::vector<std::string> columns = {"t", "s", "i", "f", "b", "d", "y"};
    auto t = table_of(columns, rows);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->num_columns(), 7);
    ASSERT_EQ(t->num_rows(), 2);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(t->field(i)->name(), columns[i]);
    // The -1 passes through unscaled: one microsecond before the epoch here, and one day before it
    // in the date32 column below. The second row never binds "t", which gives the null.
    expect_column(*t, 0, arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), "[-1, null]");
    expect_column(*t, 1, arrow::utf8(), R"(["a", null])");
    expect_column(*t, 2, arrow::int64(), "[-5, 7]");
    expect_column(*t, 3, arrow::float64(), "[1.5, null]");
    expect_column(*t, 4, arrow::boolean(), "[true, null]");
    expect_column(*t, 5, arrow::date32(), "[-1, null]");
    auto bytes = arrow::json::ArrayFromJSONString(arrow::binary(), R"(["\u0000\u00ff", null])");
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(t->column(6)->type()->id(), arrow::Type::BINARY);
    auto got = std::static_pointer_cast<arrow::BinaryArray>(t->column(6)->chunk(0));
    EXPECT_EQ(got->GetString(0), std::string("\x00\xff", 2));
    EXPECT_TRUE(got->IsNull(1));
}

TEST(ArrowRows, MixedKindsWidenOrFail) {
    enum Refusal { kNone, kInvalid, kTypeError };
    struct Case {
        // The values fill one column from top to bottom, so their position here is the order in
        // which the conversion meets the kinds.
        std::vector<RV> values;
        std::shared_ptr<arrow::DataType> type;  // null when the column must be refused
        std::string json;
        // The status class of a refusal, as pyarrow.array raises ArrowInvalid or
        // ArrowTypeError for the same Python values.
        Refusal refusal = kInvalid;
    };
    // At the top level the first kind decides the status class: text then integer is a type error,
    // but integer then text is invalid. Integer then boolean is a type error, while boolean then
    // integer is invalid. For the double limit, 2^53 = 9007199254740992 is exact and accepted with
    // either sign, but 2^53 + 1 has no double of its own and is refused, whether it comes before
    // the float or after it, and inside a list too.
    const Case cases[] = {
        {{RV::integer(1), RV::float64(2.5)}, arrow::float64(), "[1.0, 2.5]"},
        {{RV::string("a"), RV::bytes("b")}, arrow::binary(), R"(["a", "b"])"},
        {{RV::null(), RV::null()}, arrow::null(), "[null, null]"},
        {{RV::null(), RV::boolean(false)}, arrow::boolean(), "[null, false]"},
        {{RV::integer(1), RV::string("a")}, nullptr, ""},
        {{RV::boolean(true), RV::integer(1)}, nullptr, ""},
        {{RV::list({RV::integer(1)}), RV::integer(2)}, nullptr, ""},
        {{RV::map({}), RV::string("x")}, nullptr, ""},
        {{RV::list({RV::integer(1)}), RV::list({RV::string("x")})}, nullptr, ""},
        {{RV::list({RV::string("x")}), RV::list({RV::integer(1)})}, nullptr, ""},
        // A column that begins with text, bytes or dates refuses other kinds as a type error.
        {{RV::string("a"), RV::integer(1)}, nullptr, "", kTypeError},
        {{RV::null(), RV::string("a"), RV::list({})}, nullptr, "", kTypeError},
        {{RV::bytes("a"), RV::float64(1.5)}, nullptr, "", kTypeError},
        {{RV::date(1), RV::date_time(1)}, nullptr, "", kTypeError},
        {{RV::date_time(1), RV::boolean(true)}, nullptr, "", kTypeError},
        {{RV::integer(1), RV::boolean(true)}, nullptr, "", kTypeError},
        // Inside lists and structs the pair of kinds decides, whichever comes first.
        {{RV::list({RV::boolean(true)}), RV::list({RV::integer(1)})}, nullptr, "", kTypeError},
        {{RV::map({{"k", RV::string("a")}}), RV::map({{"k", RV::date(1)}})}, nullptr, "",
         kTypeError},
        {{RV::list({RV::date(1)}), RV::list({RV::bytes("a")})}, nullptr, "", kTypeError},
        {{RV::list({RV::date(1)}), RV::list({RV::integer(1)})}, nullptr, ""},
        // Integers join a float column only where a double holds them exactly.
        {{RV::float64(0.5), RV::integer(int64_t{1} << 53), RV::integer(-(int64_t{1} << 53))},
         arrow::float64(), "[0.5, 9007199254740992.0, -9007199254740992.0]"},
        {{RV::integer((int64_t{1} << 53) + 1), RV::float64(0.5)}, nullptr, ""},
        {{RV::list({RV::float64(0.5), RV::integer(-(int64_t{1} << 53) - 1)})}, nullptr, ""},
    };
    for (const Case& c : cases) {
        std::vector<Row> rows;
        for (const RV& v : c.values) rows.push_back(Row{{"c", v}});
        auto t = rows_to_table({"c"}, rows);
        if (c.type == nullptr) {
            ASSERT_FALSE(t.ok()) << c.values[0].debug();
            // Both classes are checked, so a refusal with some third status code fails one of
            // these two lines.
            EXPECT_EQ(t.status().IsTypeError(), c.refusal == kTypeError) << t.status().ToString();
            EXPECT_EQ(t.status().IsInvalid(), c.refusal == kInvalid) << t.status().ToString();
            const std::string& m = t.status().message();
            // Mixed kinds are reported with the column name, integers that a double cannot hold
            // with the range message. Either text is accepted for any refused case.
            EXPECT_TRUE(m.find("column 'c' mixes") != std::string::npos ||
                        m.find("outside of the range exactly representable") != std::string::npos)
                << m;
            continue;
        }
        ASSERT_TRUE(t.ok()) << t.status().ToString();
        expect_column(**t, 0, c.type, c.json);
    }
}

TEST(ArrowRows, NestedValues) {
    // The labels are given as "b", "a" but expected sorted, with the first of the sorted list,
    // "a", as the single "label". The bare node covers the other end: no labels gives an empty
    // string and an empty list, not nulls.
    NodeValue node{id(1), {"b", "a"}, {{"k", RV::integer(1)}}};
    NodeValue bare{id(2), {}, {}};
    RelValue rel{"T", id(1), id(2), {{"w", RV::float64(0.5)}}};
    std::vector<Row> rows = {
        {{"l", RV::list({RV::integer(1), RV::null()})},
         {"v", RV::vector({0.5f, 2.0f})},
         {"q", RV::vector8({127, -127}, 0.5f)},
         {"m", RV::map({{"z", RV::integer(1)}, {"a", RV::list({})}})},
         {"n", RV::node(node)},
         {"p", RV::path({RV::node(node), RV::rel(rel), RV::node(bare)})}},
        {{"l", RV::list({})},
         {"v", RV::list({RV::integer(3)})},
         {"m", RV::map({{"b", RV::string("x")}})},
         {"n", RV::node(bare)}},
    };
    auto t = table_of({"l", "v", "q", "m", "n", "p"}, rows);
    ASSERT_TRUE(t);
    expect_column(*t, 0, arrow::list(arrow::int64()), "[[1, null], []]");
    // The first row holds a float vector and the second a plain list with the integer 3; the two
    // share one list type and the integer widens to 3.0.
    expect_column(*t, 1, arrow::list(arrow::float64()), "[[0.5, 2.0], [3.0]]");
    // A quantized vector is expanded by its scale: 127 * 0.5 = 63.5. The second row has no "q", so
    // its whole list is null rather than empty.
    expect_column(*t, 2, arrow::list(arrow::float64()), "[[63.5, -63.5], null]");
    // Struct fields are the union of the keys, in first-seen order.
    expect_column(*t, 3,
                  arrow::struct_({arrow::field("a", arrow::list(arrow::null())),
                                  arrow::field("z", arrow::int64()),
                                  arrow::field("b", arrow::utf8())}),
                  R"([{"a": [], "z": 1, "b": null}, {"a": null, "z": null, "b": "x"}])");
    auto node_type = arrow::struct_({arrow::field("_kind", arrow::utf8()),
                                     arrow::field("id", arrow::utf8()),
                                     arrow::field("label", arrow::utf8()),
                                     arrow::field("labels", arrow::list(arrow::utf8())),
                                     arrow::field("properties", arrow::struct_({arrow::field(
                                                                    "k", arrow::int64())}))});
    // The ids are spliced into the raw JSON strings below, so the expectations follow whatever
    // text form to_string gives.
    const std::string id1 = id(1).to_string(), id2 = id(2).to_string();
    expect_column(*t, 4, node_type,
                  R"([{"_kind": "node", "id": ")" + id1 +
                      R"(", "label": "a", "labels": ["a", "b"], "properties": {"k": 1}},
                      {"_kind": "node", "id": ")" + id2 +
                      R"(", "label": "", "labels": [], "properties": {"k": null}}])");
    // A path mixes node and relationship structs: one struct type with all their fields.
    auto path_item = arrow::struct_({
        arrow::field("_kind", arrow::utf8()),
        arrow::field("id", arrow::utf8()),
        arrow::field("label", arrow::utf8()),
        arrow::field("labels", arrow::list(arrow::utf8())),
        arrow::field("properties", arrow::struct_({arrow::field("k", arrow::int64()),
                                                   arrow::field("w", arrow::float64())})),
        arrow::field("edge_type", arrow::utf8()),
        arrow::field("src", arrow::utf8()),
        arrow::field("dst", arrow::utf8()),
    });
    // Fields a path item does not have are left out of this JSON and read as null: edge_type, src
    // and dst for nodes, and id, label and labels for the relationship. The properties struct is
    // the union of k and w for the same reason, so the bare node still has a properties struct,
    // with both members null. The second row binds no path and gets a null list.
    expect_column(
        *t, 5, arrow::list(path_item),
        R"([[{"_kind": "node", "id": ")" + id1 +
            R"(", "label": "a", "labels": ["a", "b"], "properties": {"k": 1, "w": null}},
             {"_kind": "rel", "edge_type": "T", "src": ")" + id1 + R"(", "dst": ")" + id2 +
            R"(", "properties": {"k": null, "w": 0.5}},
             {"_kind": "node", "id": ")" + id2 +
            R"(", "label": "", "labels": [], "properties": {}}], null])");
}

TEST(ArrowRows, EmptyShapes) {
    // Known columns but no rows: every column is empty and of the null type.
    auto t = table_of({"a", "b"}, {});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->num_rows(), 0);
    ASSERT_EQ(t->num_columns(), 2);
    // No value was seen to choose a type from, so null is the only type that claims nothing about
    // the data.
    EXPECT_TRUE(t->column(0)->type()->Equals(arrow::null()));
    // No columns: no rows, whatever the number of stored rows.
    t = table_of({}, {Row{{"x", RV::integer(1)}}, Row{}});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->num_columns(), 0);
    EXPECT_EQ(t->num_rows(), 0);
}

TEST(ArrowRows, StreamExportRoundTrips) {
    std::vector<Row> rows;
    for (int i = 0; i < 5; ++i) {
        rows.push_back(Row{{"i", RV::integer(i)}, {"s", RV::string(std::to_string(i))}});
    }
    // The empty shape matters by itself: with no data to carry them, the column names and null
    // types must survive through the stream's schema alone.
    for (const auto& shape : {std::vector<Row>{}, rows}) {
        auto t = table_of({"i", "s"}, shape);
        ASSERT_TRUE(t);
        ArrowArrayStream stream{};
        ASSERT_TRUE(export_stream(t, &stream).ok());
        // The import takes over the stream and its release callback, so the test must not release
        // the struct itself.
        auto reader = arrow::ImportRecordBatchReader(&stream);
        ASSERT_TRUE(reader.ok()) << reader.status().ToString();
        auto back = (*reader)->ToTable();
        ASSERT_TRUE(back.ok()) << back.status().ToString();
        // Table equality compares schema and values and ignores chunk boundaries, so the reader
        // may cut its batches differently.
        EXPECT_TRUE((*back)->Equals(*t)) << (*back)->ToString();
    }
}

}  // namespace
}  // namespace korvel::arrow_rows
