/*
 * Checks the JSON text of node and edge write records: what the writer produces, what the reader
 * accepts, and the message it gives when it refuses. The table tests pass text to node_outcome and
 * edge_outcome, which flatten a read into one string, so values and errors are compared the same
 * way. For nodes, the outcome also depends on two reader entry points agreeing, one returning a
 * record and one filling fields the caller passes in. The remaining tests hold the writer's layout
 * against a slightly altered text, find the nesting limit, and send records through the writer and
 * back through the reader.
 */
#include "core/write_records.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(WriteRecordJson, WriterText) {
    NodeWriteRecord node;
    // Given as name then age, but the expected text has age first: properties come out in key
    // order, not in the order they were listed.
    node.properties = {{"name", Value::str("x")}, {"age", Value::i64(7)}};
    node.schema_version = 3;
    node.labels = {0, 2};
    EXPECT_EQ(node.to_json(),
              "{\"properties\":{\"age\":7,\"name\":\"x\"},\"schema_version\":3,\"labels\":[0,2]}");
    // Default records still write each field, so an empty map, a zero version and an empty label
    // list appear in the text instead of being left out.
    EXPECT_EQ(NodeWriteRecord{}.to_json(),
              "{\"properties\":{},\"schema_version\":0,\"labels\":[]}");
    EXPECT_EQ(EdgeWriteRecord{}.to_json(), "{\"properties\":{},\"schema_version\":0}");
    EdgeWriteRecord edge;
    edge.properties = {{"w", Value::f64(0.5)}, {"d", Value::date(1)}};
    // The largest uint64_t. Passing it through a signed integer or a double would change the
    // digits expected below.
    edge.schema_version = 18446744073709551615ull;
    EXPECT_EQ(edge.to_json(),
              "{\"properties\":{\"d\":{\"$date\":1},\"w\":0.5},\"schema_version\":"
              "18446744073709551615}");
}

// The outcome of reading `text` as a node and as an edge record: "props|version|labels" of the
// record, or the error's message. A node is also read into fields left from another record, as a
// reader that reuses them does: it must read the same, and a failure must leave them empty.
std::string node_outcome(std::string_view text) {
    // The three fields start with values that no default would give, so a reader that appends to
    // them, or leaves a field alone when the text lacks it, shows up as a difference. For "{}" the
    // version must go from 42 to 0.
    PropertyMap properties{{"stale", Value::i64(1)}};
    uint64_t version = 42;
    std::vector<uint32_t> labels{99};
    auto into = NodeWriteRecord::read_json(text, properties, version, labels);
    auto r = NodeWriteRecord::from_json(text);
    if (!r) {
        // Both entry points must fail together. The returned text matches no expected outcome in
        // the table, so a disagreement fails the calling test.
        if (into || !properties.empty() || version != 0 || !labels.empty()) return "reused fields differ";
        return "error: " + r.error().message;
    }
    if (!into || properties != r->properties || version != r->schema_version || labels != r->labels)
        return "reused fields differ";
    std::string out;
    append_debug(out, r->properties);
    out += "|" + std::to_string(r->schema_version) + "|";
    // A comma follows each label, the last one too: labels [1,2] end the outcome with "1,2,", and
    // an empty list ends it with the bar.
    for (uint32_t l : r->labels) out += std::to_string(l) + ",";
    return out;
}

std::string edge_outcome(std::string_view text) {
    auto r = EdgeWriteRecord::from_json(text);
    if (!r) return "error: " + r.error().message;
    std::string out;
    append_debug(out, r->properties);
    // There is no bar after the version because an edge record has no labels; an empty edge reads
    // as "{}|0" where a node gives "{}|0|".
    return out + "|" + std::to_string(r->schema_version);
}

// The same text is read as both kinds. To an edge, `labels` is just an unknown name, so a
// repeated, negative or oversized label list that fails as a node is skipped and the edge reads as
// "{}|0". A skipped value must still be well-formed JSON: "[1,}" under an unknown name fails for
// both.
TEST(WriteRecordJson, ReaderRules) {
    struct Case {
        const char* text;
        const char* node;
        const char* edge;
    };
    // Names match by exact case, and a repeated known name is reported as soon as the name is
    // read, before its colon is looked for. A record may also be an array of its fields in order:
    // missing trailing elements take defaults, while one element too many gives "trailing
    // characters". That is why "[{},7,[1,2]]" is a full node but too long for an edge.
    const Case cases[] = {
        {"{}", "{}|0|", "{}|0"},
        {" {\"schema_version\":5}\n", "{}|5|", "{}|5"},
        {"{\"labels\":[3],\"schema_version\":2,\"properties\":{\"a\":1}}", "{\"a\": I64(1)}|2|3,",
         "{\"a\": I64(1)}|2"},
        {"{\"labels\":[1],\"labels\":[2]}", "error: duplicate field `labels`", "{}|0"},
        {"{\"properties\":{},\"properties\":{}}", "error: duplicate field `properties`",
         "error: duplicate field `properties`"},
        {"{\"schema_version\":1,\"schema_version\"}", "error: duplicate field `schema_version`",
         "error: duplicate field `schema_version`"},
        {"{\"properties\":{},\"note\":[1,{\"a\":2}],\"schema_version\":1}", "{}|1|", "{}|1"},
        {"{\"note\":[1,}", "error: expected value", "error: expected value"},
        {"{\"note\" 1}", "error: expected `:`", "error: expected `:`"},
        {"{\"note\"", "error: EOF while parsing an object", "error: EOF while parsing an object"},
        {"{\"Labels\":\"x\",\"labels\":[4294967295]}", "{}|0|4294967295,", "{}|0"},
        {"{\"schema_version\":-1}", "error: invalid value: integer `-1`, expected u64",
         "error: invalid value: integer `-1`, expected u64"},
        {"{\"schema_version\":1.0}", "error: invalid type: floating point `1.0`, expected u64",
         "error: invalid type: floating point `1.0`, expected u64"},
        {"{\"schema_version\":null}", "error: invalid type: null, expected u64",
         "error: invalid type: null, expected u64"},
        {"{\"labels\":[4294967296]}", "error: invalid value: integer `4294967296`, expected u32",
         "{}|0"},
        {"{\"labels\":[-1]}", "error: invalid value: integer `-1`, expected u32", "{}|0"},
        {"{\"labels\":{}}", "error: invalid type: map, expected a sequence", "{}|0"},
        {"{\"properties\":[]}", "error: invalid type: sequence, expected a map",
         "error: invalid type: sequence, expected a map"},
        {"[{},7,[1,2]]", "{}|7|1,2,", "error: trailing characters"},
        {"[{},7]", "{}|7|", "{}|7"},
        {"[]", "{}|0|", "{}|0"},
        {"[{\"a\":true}]", "{\"a\": Bool(true)}|0|", "{\"a\": Bool(true)}|0"},
        {"[{},7,[],0]", "error: trailing characters", "error: trailing characters"},
        {"[{},-7]", "error: invalid value: integer `-7`, expected u64",
         "error: invalid value: integer `-7`, expected u64"},
        {"null", "error: invalid type: null, expected struct NodeWriteRecord",
         "error: invalid type: null, expected struct EdgeWriteRecord"},
        {"\"x\"", "error: invalid type: string \"x\", expected struct NodeWriteRecord",
         "error: invalid type: string \"x\", expected struct EdgeWriteRecord"},
        {"", "error: EOF while parsing a value", "error: EOF while parsing a value"},
        {"{} x", "error: trailing characters", "error: trailing characters"},
        {"{\"properties\":{}", "error: EOF while parsing an object",
         "error: EOF while parsing an object"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(node_outcome(c.text), c.node) << c.text;
        EXPECT_EQ(edge_outcome(c.text), c.edge) << c.text;
    }
}

TEST(WriteRecordJson, WriterLayoutReadsAsTheGeneralReaderReadsIt) {
    // A record in the writer's own compact layout is read without the general reader where that
    // gives the same answer. The same text with one space after its opening brace is read the
    // general way only: the two must agree on every value, and on every error.
    auto nested = [](int lists) {
        std::string v = "1";
        for (int i = 0; i < lists; ++i) v = "{\"$list\":[" + v + "]}";
        return v;
    };
    struct Case {
        std::string properties;  // the property map's text
        std::string labels = "";
    };
    // Beside plain values, the rows hold the places where a shortcut could part from the general
    // reader: escapes, integers at and past the 64-bit bounds, leading zeros, dates at and past
    // the 32-bit bounds, keys out of order or repeated, and broken syntax. The last four keep the
    // properties empty and vary the labels alone.
    const Case cases[] = {
        {"{}"},
        {"{\"a\":\"plain text\",\"b\":true,\"c\":false,\"d\":null,\"e\":-12}", "0,7,4294967295"},
        {"{\"s\":\"tab\\tquote\\\"\",\"u\":\"h\\u00e9\",\"v\":\"\xc3\xa9\"}"},
        {"{\"big\":999999999999999999,\"bigger\":9223372036854775807,\"over\":9223372036854775808}"},
        {"{\"n\":-999999999999999999,\"m\":-9223372036854775808}"},
        {"{\"z\":-0}"},
        {"{\"z\":007}"},
        {"{\"f\":1.5,\"g\":1e3,\"h\":-0.0}"},
        {"{\"d\":{\"$date\":-2147483648},\"e\":{\"$date\":2147483647}}"},
        {"{\"d\":{\"$date\":2147483648}}"},
        {"{\"d\":{\"$date\":1,\"x\":2}}"},
        {"{\"t\":{\"$datetime\":5},\"m\":{\"$map\":{\"k\":1}},\"l\":{\"$list\":[1,\"x\"]}}"},
        {"{\"deep\":" + nested(62) + "}"},
        {"{\"deeper\":" + nested(63) + "}"},
        {"{\"b\":1,\"a\":2}"},
        {"{\"a\":1,\"a\":2}"},
        {"{\"\":1}"},
        {"{\"a\":tru}"},
        {"{\"a\":1,}"},
        {"{\"a\":{\"$nope\":1}}"},
        {"{}", "-1"},
        {"{}", "4294967296"},
        {"{}", "01"},
        {"{}", "1,"},
    };
    for (const Case& c : cases) {
        for (const char* version : {"0", "18", "999999999999999999", "18446744073709551615", "-1"}) {
            // The opening brace is left out so that both texts are built from one body and differ
            // by a single space. Each row is combined with each version, so a bad version also
            // meets bad properties, and the error reported must still be the same one.
            const std::string body = "\"properties\":" + c.properties + ",\"schema_version\":" + version +
                                     ",\"labels\":[" + c.labels + "]}";
            EXPECT_EQ(node_outcome("{" + body), node_outcome("{ " + body)) << body;
        }
    }
}

TEST(WriteRecordJson, NestingCountsRecordAndProperties) {
    // The record's object and its properties object take two of the 127 levels.
    auto nested = [](int lists) {
        std::string v = "1";
        for (int i = 0; i < lists; ++i) v = "{\"$list\":[" + v + "]}";
        return "{\"properties\":{\"p\":" + v + "}}";
    };
    EXPECT_TRUE(NodeWriteRecord::from_json(nested(62)));  // 2 + 124 levels
    auto deep = NodeWriteRecord::from_json(nested(63));   // 2 + 126 levels
    // Stops the test if the read succeeded, since the next line asks for an error that would not
    // be there.
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(WriteRecordJson, RoundTripsWithSurroundingWhitespace) {
    NodeWriteRecord node;
    // One property for each of several value kinds. The float parts, such as 0.25 and 0.125, are
    // exact in binary, so comparing for equality after the trip through text is not a matter of
    // rounding.
    node.properties = {{"tags", Value::list({Value::str("a"), Value::bytes("\x00")})},
                       {"emb", Value::vec({0.25f, -1.0f})},
                       {"q", Value::vec_i8({1, -1}, 0.125f)},
                       {"m", Value::map({{"k", Value::date_time(-1)}})}};
    node.schema_version = 9;
    node.labels = {4, 1, 4294967295u};
    EdgeWriteRecord edge{node.properties, 12};
    for (const char* tail : {"", " ", "\n\r\t ", " x", "\n}"}) {
        // A tail is acceptable when it holds nothing but JSON whitespace. The empty tail counts
        // too, because the search finds no other character and returns npos.
        bool ok = std::string_view(tail).find_first_not_of(" \n\r\t") == std::string_view::npos;
        auto n = NodeWriteRecord::from_json(node.to_json() + tail);
        auto e = EdgeWriteRecord::from_json(edge.to_json() + tail);
        // Must stop on a mismatch: the branches below dereference the result or take its error
        // according to `ok`, not according to the result itself.
        ASSERT_EQ(n.ok(), ok) << tail;
        ASSERT_EQ(e.ok(), ok) << tail;
        if (ok) {
            EXPECT_EQ(*n, node);
            EXPECT_EQ(*e, edge);
        } else {
            EXPECT_EQ(n.error().message, "trailing characters");
        }
    }
    // Either reader accepts the other kind's text.
    auto as_edge = EdgeWriteRecord::from_json(node.to_json());
    ASSERT_TRUE(as_edge);
    EXPECT_EQ(as_edge->properties, node.properties);
    // The edge's text has no labels, so the node reader leaves them at their default, an empty
    // list.
    auto as_node = NodeWriteRecord::from_json(edge.to_json());
    ASSERT_TRUE(as_node);
    EXPECT_TRUE(as_node->labels.empty());
}

}  // namespace
}  // namespace korvel
