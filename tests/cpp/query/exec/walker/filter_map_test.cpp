// The `filter` option compiled into a predicate: the printed predicate or the refusal per map,
// and what the predicate keeps when evaluated over nodes.
#include <gtest/gtest.h>

#include "query/exec/expr/evaluate.h"
#include "query/exec/expr/expr_test_util.h"
#include "query/exec/walker/filter_map.h"
#include "query/parser/printer.h"

namespace korvel::walker::search_procs {
namespace {

using expr::testing::value_of;

std::string compiled(const RuntimeValue* filter) {
    auto r = parse_filter_map(filter);
    if (!r.ok()) return "error: " + r.error().get_if<exec_error::Eval>()->error.message;
    return *r ? cypher::to_string(**r) : "none";
}

TEST(FilterMap, CompilesEachMapOrRefusesIt) {
    struct Case {
        const char* map;  // Cypher text of the option
        const char* want;
    } cases[] = {
        {"{status: 'open'}", "(node.status = 'open')"},
        {"{year: {gte: 2000, lt: 2010}}", "((node.year >= 2000) AND (node.year < 2010))"},
        {"{tag: ['a', 'b']}", "(node.tag IN ['a', 'b'])"},
        {"{tag: {`in`: ['a', 'b']}}", "(node.tag IN ['a', 'b'])"},
        // Properties in byte order, so upper case before lower; one term per property.
        {"{b: 1, a: 2.5, B: true}", "(((node.B = TRUE) AND (node.a = 2.5)) AND (node.b = 1))"},
        // Operators in the byte order of their keys as written, matched in any case.
        {"{n: {lt: 9, GTE: 3, Ne: 5}}", "(((node.n >= 3) AND (node.n <> 5)) AND (node.n < 9))"},
        {"{n: {eq: [1, 2]}}", "(node.n = [1, 2])"},
        {"{n: []}", "(node.n IN [])"},
        {"{n: [[1], []]}", "(node.n IN [[1], []])"},
        {"{`Na me`: {lte: 'x'}}", "(node.Na me <= 'x')"},
        {"'x'", "error: `filter` must be a map of property \u2192 value or { op: value }"},
        {"null", "error: `filter` must be a map of property \u2192 value or { op: value }"},
        {"{}", "error: `filter` must not be empty"},
        {"{n: {}}", "error: `filter` `n`: a condition map needs at least one operator (eq|ne|gt|gte|lt|lte|in)"},
        {"{n: {between: [1, 2]}}", "error: `filter` `n`: unknown operator `between` (eq|ne|gt|gte|lt|lte|in)"},
        {"{n: {BETWEEN: 1}}", "error: `filter` `n`: unknown operator `between` (eq|ne|gt|gte|lt|lte|in)"},
        // The operator is judged before its value.
        {"{n: {bad: null}}", "error: `filter` `n`: unknown operator `bad` (eq|ne|gt|gte|lt|lte|in)"},
        {"{n: {`in`: 3}}", "error: `filter` `n.in` must be a list"},
        {"{n: {`IN`: 'a'}}", "error: `filter` `n.in` must be a list"},
        {"{n: null}", "error: `filter` values cannot be null (a null comparison matches no rows); omit the key instead"},
        {"{n: [1, null]}", "error: `filter` values cannot be null (a null comparison matches no rows); omit the key instead"},
        {"{n: {eq: null}}", "error: `filter` values cannot be null (a null comparison matches no rows); omit the key instead"},
        {"{n: [[null]]}", "error: `filter` values cannot be null (a null comparison matches no rows); omit the key instead"},
        {"{n: date('2020-01-01')}", "error: `filter` values must be scalars (string/number/bool) or lists of them"},
        {"{n: {gt: {a: 1}}}", "error: `filter` values must be scalars (string/number/bool) or lists of them"},
        {"{n: [vector([1.0])]}", "error: `filter` values must be scalars (string/number/bool) or lists of them"},
        // The first refusal in key order wins: a's null before b's unknown operator.
        {"{b: {x: 1}, a: null}", "error: `filter` values cannot be null (a null comparison matches no rows); omit the key instead"},
    };
    for (const Case& c : cases) {
        const RuntimeValue v = value_of(c.map);
        EXPECT_EQ(compiled(&v), c.want) << c.map;
    }
    EXPECT_EQ(compiled(nullptr), "none");
    const RuntimeValue empty_key = RuntimeValue::map({{"n", RuntimeValue::map({{"", RuntimeValue::integer(1)}})}});
    EXPECT_EQ(compiled(&empty_key), "error: `filter` `n`: unknown operator `` (eq|ne|gt|gte|lt|lte|in)");
}

TEST(FilterMap, ThePredicateKeepsOnlyNodesItHoldsTrueFor) {
    const RuntimeValue filter = value_of("{year: {gte: 2000, lt: 2010}, tag: ['a', 'b']}");
    auto predicate = parse_filter_map(&filter);
    ASSERT_TRUE(predicate.ok());
    struct Case {
        const char* properties;
        bool kept;
    } cases[] = {
        {"{year: 2005, tag: 'a'}", true},
        {"{year: 2005.0, tag: 'b'}", true},  // numbers compare across Integer and Float
        {"{year: 2010, tag: 'a'}", false},
        {"{year: 2005}", false},               // a missing property is null: dropped
        {"{year: '2005', tag: 'a'}", false},   // incomparable: null, dropped
        {"{year: 2001, tag: 'c'}", false},
    };
    for (const Case& c : cases) {
        NodeValue node{NodeId{}, {"Doc"}, *value_of(c.properties).get_if<RuntimeMap>()};
        const Row row{{"node", RuntimeValue::node(std::move(node))}};
        auto v = expr::evaluate(**predicate, row, {});
        ASSERT_TRUE(v.ok()) << c.properties;
        EXPECT_EQ(v->get_if<bool>() && *v->get_if<bool>(), c.kept) << c.properties;
    }
}

}  // namespace
}  // namespace korvel::walker::search_procs
