/*
 * Checks the built-in functions by calling them from expression text and comparing the rendered
 * value or error. Graph functions run against a shared row of nodes, a relationship, paths and
 * vectors, while the other groups need only literals. The tables pin down where a bad argument
 * yields Null and where it raises an error, which differs from function to function. Clock
 * functions have no fixed answer, so they are compared with the system clock within a tolerance.
 */
#include "query/exec/expr/functions.h"

#include <gtest/gtest.h>

#include <chrono>

#include "expr_test_util.h"

namespace korvel::expr {
namespace {

using namespace testing;
using RV = RuntimeValue;

// Sets only the last of the 16 bytes, so `id_of(1)` prints as a UUID of zeros ending in 1, the
// form the expected strings use.
NodeId id_of(uint8_t last) {
    NodeId id;
    id.bytes[15] = last;
    return id;
}

// Node `a` has labels and a property while `b` has neither, to cover the empty results. The
// relationship runs from `a` to `b` and holds a property `c` whose value is Null, which `keys` and
// `properties` must still list. Path items alternate node, relationship, node, so `p` has three
// items but length 1. `e` is a path with no items at all.
Row graph_row() {
    RV a = RV::node(NodeValue{id_of(1), {"A", "B"}, {{"name", RV::string("a")}}});
    RV b = RV::node(NodeValue{id_of(2), {}, {}});
    RV r = RV::rel(RelValue{"KNOWS", id_of(1), id_of(2), {{"w", RV::integer(1)}, {"c", RV()}}});
    return Row{{"a", a}, {"b", b}, {"r", r}, {"p", RV::path({a, r, b})},
               {"e", RV::path({})}, {"v8", RV::vector8({1, 2, 3}, 0.5f)},
               {"v", RV::vector({1, 2})}, {"bytes", RV::bytes("xy")}};
}

// Most mismatched kinds give Null here rather than an error: `id(1)`, `type(a)` and `size(e)` on a
// path. For a relationship, `id` joins the two end ids with a colon, while `elementId` puts the
// type in front and an arrow between them. `__label_eq` is case-sensitive and treats its arguments
// differently: a null first argument gives Null, a non-node gives false, and a label that is not a
// string is an error.
TEST(Functions, GraphFunctions) {
    const std::string ida = "00000000-0000-0000-0000-000000000001";
    const std::string idb = "00000000-0000-0000-0000-000000000002";
    check_all(
        {
            {"id(a)", "String(\"00000000-0000-0000-0000-000000000001\")"},
            {"id(r)",
             "String(\"00000000-0000-0000-0000-000000000001:00000000-0000-0000-0000-000000000002\")"},
            {"elementId(r)",
             "String(\"KNOWS-00000000-0000-0000-0000-000000000001->00000000-0000-0000-0000-"
             "000000000002\")"},
            {"elementid(a)", "String(\"00000000-0000-0000-0000-000000000001\")"},
            {"id(1)", "Null"},
            {"type(r)", "String(\"KNOWS\")"},
            {"type(a)", "Null"},
            {"labels(a)", "List([String(\"A\"), String(\"B\")])"},
            {"labels(b)", "List([])"},
            {"keys(a)", "List([String(\"name\")])"},
            {"keys(r)", "List([String(\"c\"), String(\"w\")])"},
            {"keys({z: 1, y: 2})", "List([String(\"y\"), String(\"z\")])"},
            {"properties(r)", "Map({\"c\": Null, \"w\": Integer(1)})"},
            {"properties({k: 1})", "Map({\"k\": Integer(1)})"},
            {"properties(1)", "Null"},
            {"size(nodes(p))", "Integer(2)"},
            {"type(relationships(p)[0])", "String(\"KNOWS\")"},
            {"length(p)", "Integer(1)"},
            {"size(e)", "Null"},
            {"size(v8)", "Integer(3)"},
            {"size(v)", "Integer(2)"},
            {"size(bytes)", "Null"},
            {"size({a: 1})", "Integer(1)"},
            {"__label_eq(a, 'A')", "Bool(true)"},
            {"__label_eq(a, 'a')", "Bool(false)"},
            {"__label_eq(null, 'A')", "Null"},
            {"__label_eq(1, 'A')", "Bool(false)"},
            {"__label_eq(a, 1)", "error: EvalError: __label_eq expects (node, string) at [7..23)"},
        },
        graph_row());
}

TEST(Functions, PathsSpliceAndNullOut) {
    Row row = graph_row();
    RV c = RV::node(NodeValue{id_of(3), {}, {}});
    RV r2 = RV::rel(RelValue{"T", id_of(2), id_of(3), {}});
    row.emplace("c", c);
    row.emplace("r2", r2);
    // A path argument is spliced in and the node where two pieces meet is kept once.
    RV spliced = value_of("__path(p, r2, c)", row);
    // Path `p` contributes a, r, b, and `r2` and `c` follow, so the result is a, r, b, r2, c.
    // Index 2 is therefore node 2 and index 4 is node 3. The kind and the size are asserted first
    // because the lines below dereference and index without checking.
    ASSERT_EQ(spliced.kind(), RV::Kind::Path);
    const RuntimeList& items = spliced.get_if<PathValue>()->items;
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[2].get_if<NodeValue>()->id, id_of(2));
    EXPECT_EQ(items[4].get_if<NodeValue>()->id, id_of(3));
    // The same node given twice in a row as plain arguments is also kept once: six arguments give
    // five items. A null piece, tested next, makes the whole path Null.
    RV joined = value_of("__path(a, r, b, b, r2, c)", row);
    EXPECT_EQ(joined.get_if<PathValue>()->items.size(), 5u);
    EXPECT_EQ(show(eval("__path(a, r, null)", row)), "Null");
    EXPECT_EQ(show(eval("length(__path(a, r, b))", row)), "Integer(1)");
}

// `round` takes halves away from zero, so -2.5 gives -3.0, and `sign` of NaN is 0. `abs` of the
// smallest integer is an error because its positive counterpart does not fit. `range` checks the
// types of start and end before it looks for nulls, so `range(null, 'x')` fails, but a null start
// or end wins over a bad step. Both ends are inclusive, so `range(1, 10000001)` has 10,000,001
// elements, one over the limit. Near the largest integer the range must stop without overflowing:
// from 9223372036854775806 a step of 5 leaves just the first element.
TEST(Functions, ListAndNumericFunctions) {
    check_all({
        {"head([1, 2])", "Integer(1)"},
        {"head([])", "Null"},
        {"last([1, 2])", "Integer(2)"},
        {"last([])", "Null"},
        {"tail([1, 2, 3])", "List([Integer(2), Integer(3)])"},
        {"tail([])", "List([])"},
        {"reverse([1, 2])", "List([Integer(2), Integer(1)])"},
        {"reverse('abc')", "String(\"cba\")"},
        {"reverse('héllo')", "String(\"olléh\")"},
        {"coalesce()", "Null"},
        {"coalesce(null, null, 2, 3)", "Integer(2)"},
        {"abs(-3)", "Integer(3)"},
        {"abs(-2.5)", "Float(2.5)"},
        {"abs(-9223372036854775807 - 1)",
         "error: EvalError: integer overflow in `abs` at [7..36)"},
        {"abs('x')", "Null"},
        {"sign(-0.5)", "Integer(-1)"},
        {"sign(0.0)", "Integer(0)"},
        {"sign(0.0 / 0.0)", "Integer(0)"},
        {"sign(7)", "Integer(1)"},
        {"sqrt(4)", "Float(2.0)"},
        {"ceil(3)", "Float(3.0)"},
        {"ceil(2.1)", "Float(3.0)"},
        {"floor(-2.1)", "Float(-3.0)"},
        {"round(-2.5)", "Float(-3.0)"},
        {"round(2.5)", "Float(3.0)"},
        {"round(2.4)", "Float(2.0)"},
        {"round(null)", "Null"},
        {"range(1, 5, 2)", "List([Integer(1), Integer(3), Integer(5)])"},
        {"range(5, 1, -2)", "List([Integer(5), Integer(3), Integer(1)])"},
        {"range(5, 1)", "List([])"},
        {"range(1, 3)", "List([Integer(1), Integer(2), Integer(3)])"},
        {"range(null, 2, 'x')", "Null"},
        {"range(1, null)", "Null"},
        {"range(1, 2, null)", "Null"},
        {"range(1, 2, 'x')", "error: EvalError: range() expects an integer, got STRING at [7..23)"},
        {"range(null, 'x')", "error: EvalError: range() expects an integer, got STRING at [7..23)"},
        {"range(null, 1, 'x')", "Null"},
        {"range(1, null, 'x')", "Null"},
        {"range(1, 2, 0)", "error: EvalError: range(): step must be non-zero at [7..21)"},
        {"range(1)",
         "error: EvalError: range(start, end[, step]) expects two or three integers at [7..15)"},
        {"range(0, 9223372036854775807)",
         "error: EvalError: range() would produce more than 10000000 elements at [7..36)"},
        {"size(range(9223372036854775806, 9223372036854775807))", "Integer(2)"},
        {"range(9223372036854775806, 9223372036854775807, 5)",
         "List([Integer(9223372036854775806)])"},
        {"range(1, 10000001)",
         "error: EvalError: range() would produce more than 10000000 elements at [7..25)"},
        {"range(10000000, 0, -1)",
         "error: EvalError: range() would produce more than 10000000 elements at [7..29)"},
    });
}

TEST(Functions, ArityOfOneArgumentFunctions) {
    // Names are in lower case because the error message prints the lower-cased name and is
    // compared with this text.
    const char* names[] = {"id", "elementid", "type", "labels", "keys", "properties", "nodes",
                           "relationships", "size", "length", "head", "last", "tail", "reverse",
                           "trim", "ltrim", "rtrim", "toupper", "tolower", "abs", "sign", "sqrt",
                           "ceil", "floor", "round", "tostring", "tointeger", "tofloat",
                           "toboolean", "vector"};
    for (const char* n : names) {
        // Tries one argument too few and one too many. `error_of` returns the message without its
        // span, so the expected text need not depend on the length of the name.
        for (const char* args : {"()", "(1, 2)"}) {
            std::string text = std::string(n) + args;
            EXPECT_EQ(error_of(text), "`" + std::string(n) + "` expects exactly 1 argument") << text;
        }
        // With the right count, a null argument gives Null for each function in the list.
        EXPECT_EQ(show(eval(std::string(n) + "(null)")), "Null") << n;
    }
}

// Lengths and offsets count characters, not UTF-8 bytes: 'héllo' takes six bytes but has size 5.
// Lengths past the end are cut short, and negative ones are errors. `replace` scans left to right
// without overlap, so 'aaa' with 'aa' replaced by 'b' is "ba", and an empty search string matches
// before, between and after the characters, giving "-a-b-". `substring` returns Null for a null
// first argument even when the argument count is wrong. In `replace`, a non-string argument is an
// error even if another is null. Trimming covers Unicode spaces such as U+3000.
TEST(Functions, TextFunctions) {
    check_all({
        {"toUpper('ß')", "String(\"SS\")"},
        {"toLower('ÀB')", "String(\"àb\")"},
        {"size('héllo')", "Integer(5)"},
        {"left('héllo', 2)", "String(\"hé\")"},
        {"right('héllo', 3)", "String(\"llo\")"},
        {"right('ab', 5)", "String(\"ab\")"},
        {"left('ab', 0)", "String(\"\")"},
        {"left(null, 1)", "Null"},
        {"left('a', null)", "Null"},
        {"left(1, 1)", "error: EvalError: left(string, length) expects a string and an integer at [7..17)"},
        {"left('a')", "error: EvalError: left(string, length) expects a string and an integer at [7..16)"},
        {"right('a', 'b')",
         "error: EvalError: right(string, length) expects an integer, got STRING at [7..22)"},
        {"left('a', -1)", "error: EvalError: left(string, length): length must be non-negative at [7..20)"},
        {"substring('hello', 1, 3)", "String(\"ell\")"},
        {"substring('hello', 1)", "String(\"ello\")"},
        {"substring('hello', 10)", "String(\"\")"},
        {"substring('héllo', 1, 1)", "String(\"é\")"},
        {"substring('hello', 2, 100)", "String(\"llo\")"},
        {"substring(null)", "Null"},
        {"substring(null, 1, 2, 3)", "Null"},
        {"substring('a', null)", "Null"},
        {"substring('hello', -1)",
         "error: EvalError: substring(string, start[, length]): start must be non-negative at [7..29)"},
        {"substring('hello', 1, -1)",
         "error: EvalError: substring(string, start[, length]): length must be non-negative at [7..32)"},
        {"substring('hello')",
         "error: EvalError: substring(string, start[, length]) expects a string and integer offsets at [7..25)"},
        {"substring()",
         "error: EvalError: substring(string, start[, length]) expects a string and integer offsets at [7..18)"},
        {"substring(1, 2)",
         "error: EvalError: substring(string, start[, length]) expects a string and integer offsets at [7..22)"},
        {"substring('a', 1.0)",
         "error: EvalError: substring(string, start[, length]) expects an integer, got FLOAT at [7..26)"},
        {"replace('ab', '', '-')", "String(\"-a-b-\")"},
        {"replace('aaa', 'aa', 'b')", "String(\"ba\")"},
        {"replace('héé', 'é', 'e')", "String(\"hee\")"},
        {"replace('a', null, 'b')", "Null"},
        {"replace('a', 1, null)",
         "error: EvalError: replace(string, search, replacement) expects three strings at [7..28)"},
        {"split('a,,b', ',')", "List([String(\"a\"), String(\"\"), String(\"b\")])"},
        {"split('', ',')", "List([String(\"\")])"},
        {"split('', '')", "List([])"},
        {"split('hé', '')", "List([String(\"h\"), String(\"é\")])"},
        {"split('a', null)", "Null"},
        {"split('a', 1)", "error: EvalError: split(string, delimiter) expects two strings at [7..20)"},
        {"trim('\u3000 a b\t\n')", "String(\"a b\")"},
        {"ltrim('  a ')", "String(\"a \")"},
        {"rtrim('  a ')", "String(\"  a\")"},
        {"trim(1)", "Null"},
    });
}

// Text that does not parse gives Null, not an error. `toInteger` treats overflow by source: the
// string '9223372036854775808' gives Null, while a float beyond the range is clamped to the
// nearest limit. Floats are cut towards zero, so -4.9 gives -4, and NaN gives 0. `toFloat` rejects
// 'nan(1)' and '0x10', which C's `strtod` would accept, so a plain switch to that function would
// break these cases. `toBoolean` ignores case and outer spaces in strings, and of the numbers
// tested only the integers 0 and 1 convert.
TEST(Functions, Conversions) {
    check_all({
        {"toString(1.0)", "String(\"1\")"},
        {"toString(null)", "Null"},
        {"toString(true)", "String(\"true\")"},
        {"toString('s')", "String(\"s\")"},
        {"toString(date('2024-03-05'))", "String(\"2024-03-05\")"},
        {"toString([1])", "error: EvalError: toString() expects a scalar value, got LIST at [7..20)"},
        {"toInteger(' 42 ')", "Integer(42)"},
        {"toInteger('+42')", "Integer(42)"},
        {"toInteger('-9223372036854775808')", "Integer(-9223372036854775808)"},
        {"toInteger('4.2')", "Null"},
        {"toInteger('4 2')", "Null"},
        {"toInteger('')", "Null"},
        {"toInteger('1e3')", "Null"},
        {"toInteger('9223372036854775808')", "Null"},
        {"toInteger(-4.9)", "Integer(-4)"},
        {"toInteger(1e300)", "Integer(9223372036854775807)"},
        {"toInteger(-1e300)", "Integer(-9223372036854775808)"},
        {"toInteger(9223372036854775807.0)", "Integer(9223372036854775807)"},
        {"toInteger(0.0 / 0.0)", "Integer(0)"},
        {"toInteger(true)", "Integer(1)"},
        {"toInteger([1])", "Null"},
        {"toFloat('1e3')", "Float(1000.0)"},
        {"toFloat(' -2.5 ')", "Float(-2.5)"},
        {"toFloat('.5')", "Float(0.5)"},
        {"toFloat('5.')", "Float(5.0)"},
        {"toFloat('+1')", "Float(1.0)"},
        {"toFloat('Infinity')", "Float(inf)"},
        {"toFloat('-inf')", "Float(-inf)"},
        {"toFloat('NaN')", "Float(NaN)"},
        {"toFloat('1e999')", "Float(inf)"},
        {"toFloat('1e-999')", "Float(0.0)"},
        {"toFloat('nan(1)')", "Null"},
        {"toFloat('0x10')", "Null"},
        {"toFloat('e5')", "Null"},
        {"toFloat('.')", "Null"},
        {"toFloat(true)", "Null"},
        {"toFloat(3)", "Float(3.0)"},
        {"toBoolean(' TRUE ')", "Bool(true)"},
        {"toBoolean('False')", "Bool(false)"},
        {"toBoolean('yes')", "Null"},
        {"toBoolean(2)", "Null"},
        {"toBoolean(0)", "Bool(false)"},
        {"toBoolean(1)", "Bool(true)"},
        {"toBoolean(1.0)", "Null"},
    });
}

// A Date holds days since 1970-01-01, and dates need two-digit months and days that exist in the
// calendar. Datetimes are normalised to UTC, so 10:00 at +02:00 prints as 08:00Z, and text without
// a zone is read as UTC. Fractions are cut to microseconds, not rounded: .1234567 becomes .123456.
// A fraction is rejected when no zone follows it. A leap second, 23:59:60, rolls into the next
// minute, here the next year. `localdatetime` shares the parser, so its parse errors name
// `datetime()`.
TEST(Functions, DatesAndTimes) {
    check_all({
        {"date('2024-02-29')", "Date(19782)"},
        {"date('2024-02-30')",
         "error: EvalError: date(): could not parse `2024-02-30` as YYYY-MM-DD at [7..25)"},
        {"date('2024-2-3')",
         "error: EvalError: date(): could not parse `2024-2-3` as YYYY-MM-DD at [7..23)"},
        {"date('2024-01-01x')",
         "error: EvalError: date(): could not parse `2024-01-01x` as YYYY-MM-DD at [7..26)"},
        {"date(null)", "Null"},
        {"date(date('1970-01-02'))", "Date(1)"},
        {"date(1)", "error: EvalError: date() takes no arguments or a single YYYY-MM-DD string at [7..14)"},
        {"date('a', 'b')",
         "error: EvalError: date() takes no arguments or a single YYYY-MM-DD string at [7..21)"},
        {"toString(datetime('2024-01-01T10:00:00+02:00'))", "String(\"2024-01-01T08:00:00Z\")"},
        {"toString(datetime('2024-01-01t10:00:00.1234567z'))",
         "String(\"2024-01-01T10:00:00.123456Z\")"},
        {"toString(datetime('2024-01-01 10:00:00Z'))", "String(\"2024-01-01T10:00:00Z\")"},
        {"toString(datetime('2024-01-01T10:00:00'))", "String(\"2024-01-01T10:00:00Z\")"},
        {"toString(datetime('2024-01-01 10:00:00'))", "String(\"2024-01-01T10:00:00Z\")"},
        {"toString(datetime('2024-01-01'))", "String(\"2024-01-01T00:00:00Z\")"},
        {"toString(localdatetime('2016-12-31T23:59:60Z'))", "String(\"2017-01-01T00:00:00Z\")"},
        {"datetime('2024-01-01T10:00:00.5')",
         "error: EvalError: datetime(): could not parse `2024-01-01T10:00:00.5` as an ISO-8601 "
         "datetime at [7..40)"},
        {"localdatetime('x')",
         "error: EvalError: datetime(): could not parse `x` as an ISO-8601 datetime at [7..25)"},
        {"localdatetime(1)",
         "error: EvalError: localdatetime() takes no arguments or a single ISO-8601 string at [7..23)"},
        {"datetime(null)", "Null"},
        {"timestamp(1)", "error: EvalError: timestamp() takes no arguments at [7..19)"},
    });
    // The clock functions agree with each other and with the system clock.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // `now` was read just before, in milliseconds, so the difference is only the time spent in
    // between. The 60,000 ms tolerance leaves a minute for a slow run.
    RV ts = value_of("timestamp()");
    ASSERT_EQ(ts.kind(), RV::Kind::Integer);
    EXPECT_LE(std::abs(*ts.get_if<int64_t>() - now), 60000);
    RV d = value_of("date()");
    ASSERT_EQ(d.kind(), RV::Kind::Date);
    // Dividing by 86,400,000 ms turns `now` into whole days since the epoch. One day of difference
    // is allowed because midnight can fall between the two clock readings.
    EXPECT_LE(std::abs(int64_t(d.get_if<DateDays>()->days) - now / 86400000), 1);
    RV dt = value_of("datetime()");
    ASSERT_EQ(dt.kind(), RV::Kind::DateTime);
    // The value is in microseconds, so it is divided by 1000 to compare in milliseconds.
    EXPECT_LE(std::abs(dt.get_if<DateTimeMicros>()->micros / 1000 - now), 60000);
}

}  // namespace
}  // namespace korvel::expr
