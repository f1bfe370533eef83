/*
 * Pins the JSON form of the schema catalog in both directions: the exact bytes a Schema is written
 * as, and which texts read back or are refused, with the full error message. The table tests send
 * each text through a fixture helper that yields one string, either the rewritten text or the
 * error, so accepted and refused inputs share a table. Reading is looser than writing: arrays,
 * single-key objects and unknown members are taken in, but one fixed form comes out. The tests
 * share no state, so their order does not matter.
 */
#include "storage/manifest/schema.h"

#include <gtest/gtest.h>

#include "manifest_fixtures.h"

namespace korvel {
namespace {

using manifest_test::read;
using manifest_test::read_error;
using manifest_test::rewrite;
using manifest_test::write;

// An empty catalog still writes its four members, constraints included. Reading is less strict:
// the second text leaves constraints out and must still equal a default Schema.
TEST(Schema, EmptyCatalogText) {
    Schema s;
    EXPECT_EQ(write(s), R"({"version":0,"labels":{},"edge_types":{},"constraints":[]})");
    EXPECT_EQ(*read<Schema>(R"({"version":0,"labels":{},"edge_types":{}})"), s);
}

// Insertion order is scrambled on purpose. The labels go in as b, é, a, ab, B and must come out as
// B, a, ab, b, é, because the lead bytes are 0x42, 0x61, 0x61, 0x62 and 0xC3, and the shorter a
// sorts before ab. Properties and constraints are lists and keep the order they were given.
TEST(Schema, WritesMapsInByteOrderAndListsInDeclaredOrder) {
    Schema s;
    s.version = 3;
    // Byte order puts non-ASCII names (lead byte 0xC3 here) after every ASCII name.
    for (const char* name : {"b", "\xc3\xa9", "a", "ab", "B"}) s.labels.emplace(name, LabelDef{name, {}});
    // The flags after the type are nullable, unique, indexed. The two properties use opposite
    // patterns, so a writer that ignored a flag and printed a constant would fail on one of them.
    // Score stands before name to show that the list is not sorted.
    s.labels["a"].properties = {
        PropertyDef{"score", DataType::of(DataType::Kind::Float64), true, false, true},
        PropertyDef{"name", DataType::float_vector(128), false, true, false}};
    s.edge_types.emplace("R", EdgeTypeDef{"R", "a", "b", {}});
    // c2 comes before c1 so that sorting by name would break the expected text. c1 lists no
    // properties, and the reader must accept that too.
    s.constraints = {Constraint{"c2", "a", {"name"}, ConstraintKind::Unique},
                     Constraint{"c1", "b", {}, ConstraintKind::Unique}};
    const std::string text = write(s);
    EXPECT_EQ(text,
              R"({"version":3,"labels":{"B":{"name":"B","properties":[]},)"
              R"("a":{"name":"a","properties":[{"name":"score","data_type":"Float64","nullable":true,"unique":false,"indexed":true},)"
              R"({"name":"name","data_type":{"FloatVector":{"dim":128}},"nullable":false,"unique":true,"indexed":false}]},)"
              R"("ab":{"name":"ab","properties":[]},"b":{"name":"b","properties":[]},)"
              "\"\xc3\xa9\":{\"name\":\"\xc3\xa9\",\"properties\":[]}},"
              R"("edge_types":{"R":{"name":"R","src_label":"a","dst_label":"b","properties":[]}},)"
              R"("constraints":[{"name":"c2","label":"a","properties":["name"],"kind":"Unique"},)"
              R"({"name":"c1","label":"b","properties":[],"kind":"Unique"}]})");
    // The same text must read back to an equal value, which also shows that the raw UTF-8 key
    // survives without escaping.
    EXPECT_EQ(*read<Schema>(text), s);
}

// A type without parameters is written as a bare string, and a vector type as an object with one
// key that holds its dim. The reader also takes the object form with null for the plain types, and
// an array for the dim.
TEST(Schema, DataTypeForms) {
    struct Case { std::string text; std::string result; };  // result: written form or error
    // The dim is limited by its u32 range alone: 0 and 4294967295 pass, 4294967296 fails. An
    // unknown member beside dim is skipped, but a second dim is an error. An object with two type
    // names fails with "trailing characters", since one key is read and then the closing brace is
    // expected. Type names are case-sensitive, so int64 is unknown.
    const Case cases[] = {
        {R"("Bool")", R"("Bool")"},
        {R"("TimestampMicrosUtc")", R"("TimestampMicrosUtc")"},
        {R"("Json")", R"("Json")"},
        {R"({"Int64":null})", R"("Int64")"},
        {R"({"Int64":0})", "invalid type: integer `0`, expected unit variant"},
        {R"({"FloatVector":{"dim":3,"extra":[1]}})", R"({"FloatVector":{"dim":3}})"},
        {R"({"Int8Vector":[7]})", R"({"Int8Vector":{"dim":7}})"},
        {R"({"Int8Vector":{"dim":0}})", R"({"Int8Vector":{"dim":0}})"},
        {R"({"FloatVector":{"dim":4294967295}})", R"({"FloatVector":{"dim":4294967295}})"},
        {R"({"FloatVector":{"dim":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"FloatVector":{}})", "missing field `dim`"},
        {R"({"FloatVector":{"dim":1,"dim":2}})", "duplicate field `dim`"},
        {R"({"FloatVector":[]})", "invalid length 0, expected struct variant DataType::FloatVector with 1 element"},
        {R"({"FloatVector":[1,2]})", "trailing characters"},
        {R"({"FloatVector":3})", "invalid type: integer `3`, expected struct variant DataType::FloatVector"},
        {R"("Int8Vector")", "invalid type: unit variant, expected struct variant"},
        {R"("int64")",
         "unknown variant `int64`, expected one of `Bool`, `Int32`, `Int64`, `Float32`, `Float64`, "
         "`Utf8`, `LargeUtf8`, `Binary`, `Date32`, `TimestampMicrosUtc`, `FloatVector`, "
         "`Int8Vector`, `Json`"},
        {R"({"Int64":null,"Bool":null})", "trailing characters"},
        {"5", "invalid type: integer `5`, expected enum DataType"},
    };
    // The input is streamed into the failure output because the rows have no names of their own.
    for (const auto& c : cases) {
        EXPECT_EQ(rewrite<DataType>(c.text), c.result) << c.text;
    }
    // Two vector types are equal only when both element kind and dim agree.
    EXPECT_EQ(DataType::float_vector(3), DataType::float_vector(3));
    EXPECT_NE(DataType::float_vector(3), DataType::float_vector(4));
    EXPECT_NE(DataType::float_vector(3), DataType::int8_vector(3));
    // The number equals the zero-based place of Int8Vector in the variant list of the error above:
    // Bool is 0, FloatVector 10, Int8Vector 11.
    EXPECT_EQ(DataType::int8_vector(3).code(), 11);
}

// Only the outcome is compared here, and read_error gives "ok" for a text that reads without
// error.
TEST(Schema, RecordReadingRules) {
    struct Case { std::string text; std::string message; };
    // Omission and null are different things: constraints may be absent, but null is refused. A
    // label must list its properties, while an edge type may leave them out. In array form members
    // go by position, so [0,{},{}] merely lacks the optional constraints, [0,{}] lacks the
    // required edge_types and reports length 2, and a fifth element is trailing text.
    const Case cases[] = {
        // Defaults and required members.
        {R"({"version":0,"labels":{}})", "missing field `edge_types`"},
        {R"({"labels":{},"edge_types":{}})", "missing field `version`"},
        {R"({"version":0,"labels":{"L":{"name":"L"}},"edge_types":{}})", "missing field `properties`"},
        {R"({"version":0,"labels":{},"edge_types":{"E":{"name":"E","src_label":"a","dst_label":"b"}}})", "ok"},
        {R"({"version":0,"labels":{},"edge_types":{"E":{"name":"E","src_label":"a"}}})", "missing field `dst_label`"},
        {R"({"version":0,"labels":{},"edge_types":{},"constraints":null})", "invalid type: null, expected a sequence"},
        {R"({"version":0,"version":0,"labels":{},"edge_types":{}})", "duplicate field `version`"},
        {R"({"version":-1,"labels":{},"edge_types":{}})", "invalid value: integer `-1`, expected u64"},
        {R"({"version":0,"labels":[],"edge_types":{}})", "invalid type: sequence, expected a map"},
        {R"([0,{},{}])", "ok"},
        {R"([0,{}])", "invalid length 2, expected struct Schema with 4 elements"},
        {R"([0,{},{},[],1])", "trailing characters"},
        {R"(1)", "invalid type: integer `1`, expected struct Schema"},
        // Constraints.
        {R"({"version":0,"labels":{},"edge_types":{},"constraints":[{"name":"c","label":"L","properties":[],"kind":"Unique"}]})", "ok"},
        {R"({"version":0,"labels":{},"edge_types":{},"constraints":[{"name":"c","label":"L","properties":[],"kind":{"Unique":null}}]})", "ok"},
        {R"({"version":0,"labels":{},"edge_types":{},"constraints":[{"name":"c","label":"L","properties":[],"kind":"unique"}]})", "unknown variant `unique`, expected `Unique`"},
        {R"({"version":0,"labels":{},"edge_types":{},"constraints":[{"name":"c","label":"L","kind":"Unique"}]})", "missing field `properties`"},
        {R"({"version":0,"labels":{},"edge_types":{},"constraints":[["c","L",["p"]]]})", "invalid length 3, expected struct Constraint with 4 elements"},
        {R"({"version":0,"labels":{},"edge_types":{},"constraints":[["c","L",["p"],"Unique"]]})", "ok"},
        {R"({"version":0,"labels":{},"edge_types":{},"constraints":[{"name":"c","name":"d","label":"L","properties":[],"kind":"Unique"}]})", "duplicate field `name`"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<Schema>(c.text), c.message) << c.text;
}

// Covers two layers: the shape of the record, then the rules for its name. Name errors carry the
// "schema error:" prefix, which sets them apart from errors of the JSON shape.
TEST(Schema, PropertyReadingRules) {
    struct Case { std::string text; std::string result; };  // written form or error
    // The three flags default to false in both object and array form, so ["age","Int32"] is
    // complete while ["age"] is not. The prefix rules need the whole prefix: "_" and "prop" pass,
    // "__" and "prop_" fail even with nothing after them. The engine column names are refused as
    // whole names.
    const Case cases[] = {
        {R"({"name":"age","data_type":"Int32"})",
         R"({"name":"age","data_type":"Int32","nullable":false,"unique":false,"indexed":false})"},
        {R"(["age","Int32"])",
         R"({"name":"age","data_type":"Int32","nullable":false,"unique":false,"indexed":false})"},
        {R"(["age","Int32",true,false,true])",
         R"({"name":"age","data_type":"Int32","nullable":true,"unique":false,"indexed":true})"},
        {R"({"data_type":"Int32","indexed":true,"name":"x","other":{"a":[1]}})",
         R"({"name":"x","data_type":"Int32","nullable":false,"unique":false,"indexed":true})"},
        {R"(["age"])", "invalid length 1, expected struct PropertyDefRepr with 5 elements"},
        {R"({"name":"age"})", "missing field `data_type`"},
        {R"({"name":"age","data_type":"Int32","nullable":null})", "invalid type: null, expected a boolean"},
        {R"(["age","Int32",true,false,true,false])", "trailing characters"},
        // Names go through the property-name rules.
        {R"({"name":"_","data_type":"Bool"})",
         R"({"name":"_","data_type":"Bool","nullable":false,"unique":false,"indexed":false})"},
        {R"({"name":"prop","data_type":"Bool"})",
         R"({"name":"prop","data_type":"Bool","nullable":false,"unique":false,"indexed":false})"},
        {R"({"name":"","data_type":"Bool"})", "schema error: property name must be non-empty"},
        {R"({"name":"__","data_type":"Bool"})", "schema error: property name '__' uses the reserved '__' prefix"},
        {R"({"name":"prop_","data_type":"Bool"})", "schema error: property name 'prop_' uses the reserved 'prop_' prefix"},
        {R"(["prop_x","Bool"])", "schema error: property name 'prop_x' uses the reserved 'prop_' prefix"},
        {R"({"name":"lsn","data_type":"Bool"})", "schema error: property name 'lsn' collides with an engine-managed column"},
        {R"({"name":"node_id","data_type":"Bool"})", "schema error: property name 'node_id' collides with an engine-managed column"},
        {R"({"name":"tombstone","data_type":"Bool"})", "schema error: property name 'tombstone' collides with an engine-managed column"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rewrite<PropertyDef>(c.text), c.result) << c.text;
    }
    // A refused name fails the whole catalog.
    EXPECT_EQ(read_error<Schema>(R"({"version":0,"labels":{"L":{"name":"L","properties":[{"name":"lsn","data_type":"Bool"}]}},"edge_types":{}})"),
              "schema error: property name 'lsn' collides with an engine-managed column");
}

// Map keys follow other rules than record members: a repeated member is an error, but a repeated
// key replaces the earlier entry.
TEST(Schema, MapKeysAreKeptAsRead) {
    auto s = read<Schema>(
        R"({"version":1,"labels":{"A":{"name":"first","properties":[]},"B":{"name":"other","properties":[]},)"
        R"("A":{"name":"second","properties":[]}},"edge_types":{}})");
    // Stops the test here on a failed read, since the lines below use the value.
    ASSERT_TRUE(s.ok()) << s.error().message;
    ASSERT_EQ(s->labels.size(), 2u);
    // The later of the two A entries wins.
    EXPECT_EQ(s->labels.at("A").name, "second");
    // The key B and the inner name "other" disagree, and the reader neither refuses nor corrects
    // this.
    EXPECT_EQ(s->labels.at("B").name, "other");
}

}  // namespace
}  // namespace korvel
