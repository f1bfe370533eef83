/*
 * Checks how runtime values become storable property values: which kinds pass through, how
 * exactly, and what each refusal says. The case tables go through two entry points:
 * to_storable_value also takes the parsed source expression and quotes it in its error, while
 * value_to_storable takes the value alone and words its refusal without one. The nesting test at
 * the end uses only the first.
 */
#include "query/exec/writer/storable.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "query/exec/expr/expr_test_util.h"

namespace korvel::writer {
namespace {

using expr::testing::parse_return;

// Default ids are enough, since the expected messages depend on the kind of entity and not on
// which one it is.
RuntimeValue a_node() { return RuntimeValue::node(NodeValue{NodeId(), {"A"}, {}}); }
RuntimeValue a_rel() { return RuntimeValue::rel(RelValue{"T", NodeId(), NodeId(), {}}); }

TEST(StorableValueTest, ConvertsEveryStorableKindUnchanged) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        RuntimeValue in;
        Value out;
    };
    // The byte strings pass their length of 2 explicitly: built from the bare literal, a
    // std::string would stop at the leading zero byte and be empty.
    const Case cases[] = {
        {RuntimeValue::null(), Value::null()},
        {RuntimeValue::boolean(true), Value::boolean(true)},
        {RuntimeValue::integer(INT64_MIN), Value::i64(INT64_MIN)},
        {RuntimeValue::string("\xc3\xa9t\xc3\xa9"), Value::str("\xc3\xa9t\xc3\xa9")},
        {RuntimeValue::date(-3), Value::date(-3)},
        {RuntimeValue::date_time(-7), Value::date_time(-7)},
        {RuntimeValue::bytes(std::string("\0\xff", 2)), Value::bytes(std::string("\0\xff", 2))},
        {RuntimeValue::vector({1.5f, -0.0f}), Value::vec({1.5f, -0.0f})},
        {RuntimeValue::vector8({1, -128}, 0.0625f), Value::vec_i8({1, -128}, 0.0625f)},
        {RuntimeValue::list({}), Value::list({})},
        {RuntimeValue::map({}), Value::map({})},
        {RuntimeValue::list({RuntimeValue::null(), RuntimeValue::integer(1)}),
         Value::list({Value::null(), Value::i64(1)})},
        {RuntimeValue::map({{"b", RuntimeValue::list({RuntimeValue::float64(0.5)})},
                            {"a", RuntimeValue::map({{"x", RuntimeValue::string("y")}})}}),
         Value::map({{"a", Value::map({{"x", Value::str("y")}})},
                     {"b", Value::list({Value::f64(0.5)})}})},
    };
    for (const auto& c : cases) {
        auto got = to_storable_value(c.in, parse_return("x"));
        ASSERT_TRUE(got.ok()) << c.in.debug() << ": " << got.error();
        // The debug text is compared besides equality, so a difference that shows only in the
        // printed form fails too.
        EXPECT_EQ(got->debug(), c.out.debug());
        EXPECT_EQ(*got, c.out) << c.in.debug();
        auto same = value_to_storable(c.in);
        ASSERT_TRUE(same.ok());
        EXPECT_EQ(*same, c.out);
    }
    // Floats keep their exact bits, NaN and the sign of zero included.
    for (double d : {-0.0, inf, -inf, nan}) {
        auto got = to_storable_value(RuntimeValue::float64(d), parse_return("x"));
        ASSERT_TRUE(got.ok());
        // Equality cannot serve here: NaN differs from itself, and -0.0 equals 0.0, so a lost sign
        // would go unseen. Comparing the 64-bit patterns catches both.
        EXPECT_EQ(std::bit_cast<uint64_t>(*got->get_if<double>()), std::bit_cast<uint64_t>(d));
    }
    // Unlike 0.0625 in the table, which is a power of two, 0.1 has no exact binary form, so a
    // scale that was rounded or recomputed on the way would show in its bits.
    auto q = to_storable_value(RuntimeValue::vector8({3}, 0.1f), parse_return("x"));
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(std::bit_cast<uint32_t>(q->get_if<Int8Vector>()->scale), std::bit_cast<uint32_t>(0.1f));
}

TEST(StorableValueTest, RefusesEntitiesAtAnyDepthNamingTheOutermostExpression) {
    struct Case {
        RuntimeValue in;
        const char* expr;
        const char* message;
        const char* round_trip;
    };
    // For a nested entity the two parts of the message come from different levels: with `[1, n]`
    // the quoted text is the whole list, but the kind is NODE, that of the element refused. A path
    // is refused as PATH itself, not as the node it holds.
    const Case cases[] = {
        {a_node(), "n", "property value at `n` is NODE \u2014 only scalars, lists, and string-keyed "
                        "maps are storable",
         "NODE is not storable (only scalars, lists, and string-keyed maps round-trip)"},
        {RuntimeValue::list({RuntimeValue::integer(1), a_node()}), "[1, n]",
         "property value at `[1, n]` is NODE \u2014 only scalars, lists, and string-keyed maps are "
         "storable",
         "NODE is not storable (only scalars, lists, and string-keyed maps round-trip)"},
        {RuntimeValue::map({{"k", RuntimeValue::list({a_rel()})}}), "{k: [r]}",
         "property value at `{k: [r]}` is RELATIONSHIP \u2014 only scalars, lists, and "
         "string-keyed maps are storable",
         "RELATIONSHIP is not storable (only scalars, lists, and string-keyed maps round-trip)"},
        {RuntimeValue::path({a_node()}), "p",
         "property value at `p` is PATH \u2014 only scalars, lists, and string-keyed maps are "
         "storable",
         "PATH is not storable (only scalars, lists, and string-keyed maps round-trip)"},
    };
    for (const auto& c : cases) {
        auto got = to_storable_value(c.in, parse_return(c.expr));
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), c.message);
        // The same values must fail without an expression too, still naming the inner kind.
        auto rt = value_to_storable(c.in);
        ASSERT_FALSE(rt.ok());
        EXPECT_EQ(rt.error(), c.round_trip);
    }
    // The dash is U+2014 in UTF-8.
    EXPECT_NE(std::string(cases[0].message).find("\xe2\x80\x94"), std::string::npos);
}

TEST(StorableValueTest, AValueDeeperThanARecordMayHoldFails) {
    RuntimeValue v = RuntimeValue::integer(1);
    // Each pass wraps the value so far in a one-element list, leaving the integer under 1000
    // lists. Moving through push_back matters: a braced list would copy its element, and so the
    // value built so far, on each pass.
    for (int i = 0; i < 1000; ++i) {
        RuntimeList outer;
        outer.push_back(std::move(v));
        v = RuntimeValue::list(std::move(outer));
    }
    auto got = to_storable_value(v, parse_return("x"));
    ASSERT_FALSE(got.ok());
    // This refusal concerns depth, not kind: lists and integers are storable on their own, so the
    // message names no kind.
    EXPECT_EQ(got.error(), "property value at `x` is nested deeper than a stored record may hold");
}

}  // namespace
}  // namespace korvel::writer
