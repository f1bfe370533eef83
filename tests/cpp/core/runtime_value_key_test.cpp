/*
 * Checks how runtime values compare, how they turn into canonical key strings, what type names
 * they report, and how stored records become nodes and relationships. Small builders make ids,
 * nodes and relationships from one byte, and the table tests run each row through the function
 * under test. The equality table and the key tests belong together: keys follow the stricter view
 * in which integer 1 and float 1.0 differ, yet identify a node by id and a relationship by type
 * and endpoints, leaving properties out. No state is shared between tests, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/runtime_value.h"

namespace korvel {
namespace {

using RV = RuntimeValue;

// Sets just the final byte, so id_of(7) prints as 00000000-0000-0000-0000-000000000007; the key
// table relies on the other fifteen bytes being zero.
NodeId id_of(uint8_t last) {
    NodeId id;
    id.bytes[15] = last;
    return id;
}

// The label is fixed to "A", so two nodes built here can differ in id and properties alone.
RV node(uint8_t id, RuntimeMap props = {}) {
    return RV::node(NodeValue{id_of(id), {"A"}, std::move(props)});
}

RV rel(std::string type, uint8_t src, uint8_t dst, RuntimeMap props = {}) {
    return RV::rel(RelValue{std::move(type), id_of(src), id_of(dst), std::move(props)});
}

// Starts from an empty string on each call, so the result holds the key of this one value and can
// be compared or concatenated by the tests.
std::string key(const RV& v) {
    std::string out;
    RV::canonical_key(out, v);
    return out;
}

// The two equalities differ in both directions. Cypher equality accepts 1 = 1.0 at the top level
// but not inside a list or map, rejects null = null yet accepts [null] = [null], and looks at a
// node's id without its properties. Structural equality wants the same kind and the same
// properties, and accepts null against null.
TEST(RuntimeValueEquality, CypherAndStructuralEqualityTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        RV a, b;
        bool cypher, structural;
    };
    // Vectors and paths are unequal under Cypher equality even when both sides are built alike,
    // while structural equality accepts them. NaN fails under both, and 0.0 against -0.0 passes
    // under both.
    const Case cases[] = {
        {"1 = 1.0", RV::integer(1), RV::float64(1.0), true, false},
        {"[1] = [1.0]", RV::list({RV::integer(1)}), RV::list({RV::float64(1.0)}), false, false},
        {"[null] = [null]", RV::list({RV()}), RV::list({RV()}), true, true},
        {"null = null", RV(), RV(), false, true},
        {"1 = null", RV::integer(1), RV(), false, false},
        {"0.0 = -0.0", RV::float64(0.0), RV::float64(-0.0), true, true},
        {"NaN = NaN", RV::float64(nan), RV::float64(nan), false, false},
        {"'a' = 'a'", RV::string("a"), RV::string("a"), true, true},
        {"bytes", RV::bytes("ab"), RV::bytes("ab"), true, true},
        {"string vs bytes", RV::string("ab"), RV::bytes("ab"), false, false},
        {"maps", RV::map({{"a", RV::integer(1)}}), RV::map({{"a", RV::integer(1)}}), true, true},
        {"maps 1 vs 1.0", RV::map({{"a", RV::integer(1)}}), RV::map({{"a", RV::float64(1)}}),
         false, false},
        {"nodes by id", node(1, {{"p", RV::integer(1)}}), node(1, {{"p", RV::integer(2)}}), true,
         false},
        {"different nodes", node(1), node(2), false, false},
        {"rels by endpoints", rel("T", 1, 2, {{"p", RV::integer(1)}}), rel("T", 1, 2), true,
         false},
        {"rels of two types", rel("T", 1, 2), rel("U", 1, 2), false, false},
        {"vectors", RV::vector({1, 2}), RV::vector({1, 2}), false, true},
        {"int8 vectors", RV::vector8({1, 2}, 0.5f), RV::vector8({1, 2}, 0.5f), false, true},
        {"paths", RV::path({node(1)}), RV::path({node(1)}), false, true},
        {"dates", RV::date(3), RV::date(3), true, true},
        {"date vs date-time", RV::date(0), RV::date_time(0), false, false},
        {"bool vs int", RV::boolean(true), RV::integer(1), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runtime_values_equal(c.a, c.b), c.cypher) << c.what;
        // Swapping the operands checks that Cypher equality is symmetric, which matters for mixed
        // rows such as 1 against 1.0 or 1 against null.
        EXPECT_EQ(runtime_values_equal(c.b, c.a), c.cypher) << c.what << " (swapped)";
        EXPECT_EQ(RV::structural_eq(c.a, c.b), c.structural) << c.what;
    }
}

// Expected keys are written out in full, so a change to a tag, a separator or the hex case fails
// here even if keys would still be distinct.
TEST(RuntimeValueKey, CanonicalKeysAreByteExact) {
    NodeId n = id_of(7);
    struct Case {
        RV v;
        std::string key;
    };
    // Lengths count bytes: "héllo" has five letters, but é takes two bytes in UTF-8, hence S6. Map
    // entries come out in key order, so {b, a} gives 1=a before 1=b. A float key is the hex of its
    // bits with -0.0 folded into 0.0, whereas vector elements keep the sign: -0.0f is written as
    // 80000000. For int8 vectors the bits of the scale come first (0.5 is 3f000000), then the
    // count, then the codes, with -1 as ff.
    const Case cases[] = {
        {RV(), "Z;"},
        {RV::boolean(true), "B1"},
        {RV::boolean(false), "B0"},
        {RV::integer(-42), "I-42;"},
        {RV::integer(std::numeric_limits<int64_t>::min()), "I-9223372036854775808;"},
        {RV::float64(1.0), "F3ff0000000000000;"},
        {RV::float64(0.0), "F0000000000000000;"},
        {RV::float64(-0.0), "F0000000000000000;"},
        {RV::string("héllo"), "S6:héllo"},
        {RV::list({RV::integer(1), RV()}), "L2:I1;Z;"},
        {RV::map({{"b", RV::integer(1)}, {"a", RV::boolean(true)}}), "M2:1=aB11=bI1;"},
        {RV::node(NodeValue{n, {}, {}}), "N00000000-0000-0000-0000-000000000007;"},
        {RV::rel(RelValue{"KNOWS", n, id_of(8), {{"x", RV::integer(1)}}}),
         "R5:KNOWS00000000-0000-0000-0000-000000000007>00000000-0000-0000-0000-000000000008;"},
        {RV::date(-1), "D-1;"},
        {RV::date_time(1500), "T1500;"},
        {RV::bytes(std::string("\x00\xff", 2)), "Y2:00ff"},
        {RV::vector({1.0f, -0.0f}), "V2:3f80000080000000"},
        {RV::vector8({1, -1}, 0.5f), "W3f000000:2:01ff"},
        {RV::path({RV::node(NodeValue{n, {}, {}})}), "P1:N00000000-0000-0000-0000-000000000007;"},
    };
    for (const Case& c : cases) EXPECT_EQ(key(c.v), c.key) << c.v.debug();
}

TEST(RuntimeValueKey, KeysSeparateWhatGroupingSeparates) {
    // Integer and float keys stay apart although Cypher equality treats 1 and 1.0 as equal.
    EXPECT_NE(key(RV::integer(0)), key(RV::float64(0.0)));
    EXPECT_NE(key(RV::integer(1)), key(RV::float64(1.0)));
    EXPECT_EQ(key(RV::float64(0.0)), key(RV::float64(-0.0)));
    // Properties do not enter the key, so the same node or relationship seen with and without them
    // yields one key.
    EXPECT_EQ(key(node(1, {{"p", RV::integer(1)}})), key(node(1)));
    EXPECT_EQ(key(rel("T", 1, 2, {{"p", RV::integer(1)}})), key(rel("T", 1, 2)));
    // Concatenated keys of several values stay unambiguous.
    EXPECT_NE(key(RV::string("ab")) + key(RV::string("c")),
              key(RV::string("a")) + key(RV::string("bc")));
    // The count after L marks where a list ends: a list holding one empty list gives L1:L0: while
    // two empty lists in a row give L0:L0:.
    EXPECT_NE(key(RV::list({RV::list({})})) , key(RV::list({})) + key(RV::list({})));
}

// Names depend on the kind and not on the content, so empty values still report their type; float
// and int8 vectors share the name VECTOR.
TEST(RuntimeValueKey, TypeNames) {
    EXPECT_EQ(RV().type_name(), "NULL");
    EXPECT_EQ(RV::boolean(true).type_name(), "BOOLEAN");
    EXPECT_EQ(RV::integer(1).type_name(), "INTEGER");
    EXPECT_EQ(RV::float64(1).type_name(), "FLOAT");
    EXPECT_EQ(RV::string("").type_name(), "STRING");
    EXPECT_EQ(RV::list({}).type_name(), "LIST");
    EXPECT_EQ(RV::map({}).type_name(), "MAP");
    EXPECT_EQ(node(1).type_name(), "NODE");
    EXPECT_EQ(rel("T", 1, 2).type_name(), "RELATIONSHIP");
    EXPECT_EQ(RV::date(0).type_name(), "DATE");
    EXPECT_EQ(RV::date_time(0).type_name(), "DATETIME");
    EXPECT_EQ(RV::bytes("").type_name(), "BYTES");
    EXPECT_EQ(RV::vector({}).type_name(), "VECTOR");
    EXPECT_EQ(RV::vector8({}, 1).type_name(), "VECTOR");
    EXPECT_EQ(RV::path({}).type_name(), "PATH");
}

// Feeds the same property map through both record conversions, including a nested list, whose
// elements must be converted as well.
TEST(RuntimeValueKey, StoredRecordsBecomeNodesAndRelationships) {
    PropertyMap props{{"age", Value::i64(3)}, {"tags", Value::list({Value::str("x")})}};
    RV n = RV::from_node_record(id_of(1), {"B", "A"}, props);
    const NodeValue& nv = *n.get_if<NodeValue>();
    EXPECT_EQ(nv.id, id_of(1));
    // Labels go in as B, A and are expected back sorted.
    EXPECT_EQ(nv.labels, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(nv.properties.at("age"), RV::integer(3));
    EXPECT_EQ(nv.properties.at("tags"), RV::list({RV::string("x")}));
    RV r = RV::from_rel_record("T", id_of(1), id_of(2), props);
    const RelValue& rv = *r.get_if<RelValue>();
    EXPECT_EQ(rv.edge_type, "T");
    EXPECT_EQ(rv.src, id_of(1));
    EXPECT_EQ(rv.dst, id_of(2));
    EXPECT_EQ(rv.properties.size(), 2u);
}

}  // namespace
}  // namespace korvel
