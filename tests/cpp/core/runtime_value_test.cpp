/*
 * Checks the partial order of runtime values, their debug text and their conversion from stored
 * values. Each test is a table of literal cases walked by one loop, with the debug text used as
 * the failure message in the ordering and conversion tests. Values outside the ordered kinds, or
 * of kinds that do not mix, must report unordered and not some arbitrary order.
 */
#include "core/runtime_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvel {
namespace {

using RV = RuntimeValue;
constexpr auto kLess = std::partial_ordering::less;
constexpr auto kEq = std::partial_ordering::equivalent;
constexpr auto kGreater = std::partial_ordering::greater;
constexpr auto kNone = std::partial_ordering::unordered;

// Gives each ordering a word so that a failed check prints "less" or "incomparable". The last
// return covers unordered, the one value left after the three tests above it.
const char* name(std::partial_ordering o) {
    if (o == kLess) return "less";
    if (o == kEq) return "equal";
    if (o == kGreater) return "greater";
    return "incomparable";
}

NodeId id(uint8_t last) {
    NodeId n;
    n.bytes[15] = last;
    return n;
}

// Integers and floats compare with each other by number; any other mix of kinds in the table is
// unordered, as is null or NaN on either side, even against itself.
TEST(RuntimeValueOrder, PartialCmp) {
    const double nan = std::nan("");
    struct Case {
        RV a;
        RV b;
        std::partial_ordering expected;
    };
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: against a float it rounds to 2^53
    // and compares equal, while against the integer 2^53 it is still greater. Strings compare by
    // byte, so "B" (0x42) comes before "a" (0x61), and a prefix such as "ab" before "abc". Lists,
    // maps, bytes, vectors, nodes and paths are unordered even against an identical value.
    const Case cases[] = {
        {RV::integer(1), RV::float64(1.0), kEq},
        {RV::float64(1.0), RV::integer(1), kEq},
        {RV::integer(2), RV::float64(1.5), kGreater},
        {RV::float64(-0.5), RV::integer(0), kLess},
        {RV::integer(9007199254740993), RV::float64(9007199254740992.0), kEq},
        {RV::integer(9007199254740993), RV::integer(9007199254740992), kGreater},
        {RV::integer(-3), RV::integer(2), kLess},
        {RV::float64(nan), RV::float64(nan), kNone},
        {RV::float64(nan), RV::integer(1), kNone},
        {RV::float64(-0.0), RV::float64(0.0), kEq},
        {RV::float64(-std::numeric_limits<double>::infinity()), RV::float64(-1e308), kLess},
        {RV::boolean(false), RV::boolean(true), kLess},
        {RV::boolean(true), RV::boolean(true), kEq},
        {RV::string("ab"), RV::string("abc"), kLess},
        {RV::string("ab"), RV::string("aa"), kGreater},
        {RV::string("B"), RV::string("a"), kLess},
        {RV::string("\xc3\xa9"), RV::string("z"), kGreater},  // bytes, unsigned
        {RV::string(""), RV::string(""), kEq},
        {RV::date(-1), RV::date(0), kLess},
        {RV::date_time(5), RV::date_time(5), kEq},
        {RV::null(), RV::null(), kNone},
        {RV::null(), RV::integer(1), kNone},
        {RV::integer(1), RV::null(), kNone},
        {RV::boolean(true), RV::integer(1), kNone},
        {RV::date(1), RV::date_time(1), kNone},
        {RV::string("1"), RV::integer(1), kNone},
        {RV::list({RV::integer(1)}), RV::list({RV::integer(1)}), kNone},
        {RV::map({}), RV::map({}), kNone},
        {RV::bytes("a"), RV::bytes("a"), kNone},
        {RV::vector({1.0f}), RV::vector({1.0f}), kNone},
        {RV::vector8({1}, 1.0f), RV::vector8({1}, 1.0f), kNone},
        {RV::node({id(1), {}, {}}), RV::node({id(1), {}, {}}), kNone},
        {RV::path({}), RV::path({}), kNone},
    };
    for (const auto& c : cases) {
        // Compares the names and not the orderings themselves, which keeps the failure output
        // readable.
        EXPECT_STREQ(name(RV::partial_cmp(c.a, c.b)), name(c.expected))
            << c.a.debug() << " vs " << c.b.debug();
    }
}

TEST(RuntimeValueDebug, Texts) {
    // The quote inside the second label checks that escaping also applies to strings nested in a
    // node, not just to a string value on its own.
    NodeValue node{id(1), {"Person", "A\"b"}, {{"age", RV::integer(7)}}};
    RelValue rel{"KNOWS", id(1), id(2), {}};
    struct Case {
        RV v;
        std::string text;
    };
    // A float always shows that it is one: 2.0 keeps its decimal part, and 1e20 and 1e-5 use
    // exponent form. Bytes print as unsigned decimals, so \xff becomes 255. An int8 vector prints
    // its raw codes beside the scale without multiplying them, and map entries print in key order
    // whatever order they were given in.
    const Case cases[] = {
        {RV::null(), "Null"},
        {RV::boolean(true), "Bool(true)"},
        {RV::integer(-5), "Integer(-5)"},
        {RV::float64(1.5), "Float(1.5)"},
        {RV::float64(1e20), "Float(1e20)"},
        {RV::float64(0.5), "Float(0.5)"},
        {RV::float64(2.0), "Float(2.0)"},
        {RV::float64(0.00001), "Float(1e-5)"},
        {RV::float64(std::nan("")), "Float(NaN)"},
        {RV::float64(-std::numeric_limits<double>::infinity()), "Float(-inf)"},
        {RV::string("say \"hi\"\n"), "String(\"say \\\"hi\\\"\\n\")"},
        {RV::date(19000), "Date(19000)"},
        {RV::date_time(1700000000000000), "DateTime(1700000000000000)"},
        {RV::bytes("\x01\x02\xff"), "Bytes([1, 2, 255])"},
        {RV::vector({0.5f, 1.0f}), "Vector([0.5, 1.0])"},
        {RV::vector8({1, -2}, 0.5f), "Vector8 { codes: [1, -2], scale: 0.5 }"},
        {RV::list({RV::integer(1), RV::null()}), "List([Integer(1), Null])"},
        {RV::map({{"b", RV::null()}, {"a", RV::list({})}}), "Map({\"a\": List([]), \"b\": Null})"},
        {RV::node(node),
         "Node(NodeValue { id: NodeId(00000000-0000-0000-0000-000000000001), labels: "
         "[\"Person\", \"A\\\"b\"], properties: {\"age\": Integer(7)} })"},
        {RV::rel(rel),
         "Rel(RelValue { edge_type: \"KNOWS\", src: NodeId(00000000-0000-0000-0000-000000000001), "
         "dst: NodeId(00000000-0000-0000-0000-000000000002), properties: {} })"},
        {RV::path({RV::node({id(3), {}, {}})}),
         "Path([Node(NodeValue { id: NodeId(00000000-0000-0000-0000-000000000003), labels: [], "
         "properties: {} })])"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.v.debug(), c.text);
    // An absent optional prints None, which keeps it distinct from a present null value, whose own
    // text is Null.
    EXPECT_EQ(debug_optional(std::nullopt), "None");
    EXPECT_EQ(debug_optional(RV::integer(1)), "Some(Integer(1))");
}

TEST(RuntimeValueFromValue, EveryVariant) {
    // Used inside a list below, so one case goes through list, map and int8 vector and proves that
    // the conversion recurses.
    PropertyMap m{{"k", Value::vec_i8({3}, 0.25f)}};
    struct Case {
        Value v;
        RV rv;
    };
    const Case cases[] = {
        {Value::null(), RV::null()},
        {Value::boolean(false), RV::boolean(false)},
        {Value::i64(-9), RV::integer(-9)},
        {Value::f64(0.5), RV::float64(0.5)},
        {Value::str("s"), RV::string("s")},
        {Value::bytes("b"), RV::bytes("b")},
        {Value::vec({1.5f}), RV::vector({1.5f})},
        {Value::vec_i8({1, -1}, 2.0f), RV::vector8({1, -1}, 2.0f)},
        {Value::date(3), RV::date(3)},
        {Value::date_time(4), RV::date_time(4)},
        {Value::list({Value::i64(1), Value::map(m)}),
         RV::list({RV::integer(1), RV::map({{"k", RV::vector8({3}, 0.25f)}})})},
    };
    // This comparison has to accept two vectors with the same content, which runtime_values_equal
    // does not do according to the key tests; that function could not stand in for == here.
    for (const auto& c : cases) EXPECT_EQ(RV::from_value(c.v), c.rv) << c.v.debug();
}

}  // namespace
}  // namespace korvel
