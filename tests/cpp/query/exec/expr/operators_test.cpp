/*
 * Checks the expression operators along two paths. Most cases are query text that is parsed,
 * evaluated and compared with the debug text of the result or error, while the wide-integer sweep
 * calls the operator functions directly on values. An outcome is a value, Null for unknown or
 * unsupported operands, or an EvalError that carries the source span. Spans in the expected texts
 * count from the start of the parsed text, where seven characters stand before the expression, so
 * `1/0` covers [7..10). Cases that need variables pass a Row that binds them by name.
 */
#include "query/exec/expr/operators.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <random>

#include "expr_test_util.h"

namespace korvel::expr {
namespace {

using namespace testing;
using RV = RuntimeValue;

TEST(Operators, BooleanTruthTables) {
    // Operands: true, false, null, 1 and 'a'; anything but a boolean counts as unknown.
    const char* ops[] = {"true", "false", "null", "1", "'a'"};
    // Indexes 2 to 4 all map to U, so `1` and `'a'` have to behave just like null and give Null
    // instead of a type error.
    auto kind = [](int i) { return i == 0 ? 'T' : i == 1 ? 'F' : 'U'; };
    for (int a = 0; a < 5; ++a) {
        for (int b = 0; b < 5; ++b) {
            const char ka = kind(a), kb = kind(b);
            // One false operand settles an AND, so `null AND false` is false, while `null AND
            // true` stays unknown.
            const char* and_v = (ka == 'F' || kb == 'F')   ? "Bool(false)"
                                : (ka == 'T' && kb == 'T') ? "Bool(true)"
                                                           : "Null";
            // One true operand settles an OR, so `true OR 'a'` is true and `false OR 'a'` is Null.
            const char* or_v = (ka == 'T' || kb == 'T')   ? "Bool(true)"
                               : (ka == 'F' && kb == 'F') ? "Bool(false)"
                                                          : "Null";
            // Neither operand alone can settle an XOR, so one unknown side is enough for Null.
            const char* xor_v = (ka == 'U' || kb == 'U') ? "Null"
                                : (ka != kb)             ? "Bool(true)"
                                                         : "Bool(false)";
            std::string l = ops[a], r = ops[b];
            EXPECT_EQ(show(eval(l + " AND " + r)), and_v) << l << " AND " << r;
            EXPECT_EQ(show(eval(l + " OR " + r)), or_v) << l << " OR " << r;
            EXPECT_EQ(show(eval(l + " XOR " + r)), xor_v) << l << " XOR " << r;
        }
        const char* not_v = a == 0 ? "Bool(false)" : a == 1 ? "Bool(true)" : "Null";
        EXPECT_EQ(show(eval(std::string("NOT ") + ops[a])), not_v) << ops[a];
    }
}

// Integer division truncates toward zero, but integer `%` gives a remainder that is never
// negative: -7 / 2 is -3, and -7 % 3 is 2 because -7 = -3 * 3 + 2. Float `%` keeps the sign of the
// dividend, so -7.5 % 2 is -1.5. `^` gives a Float even for two integers. A null operand wins over
// a zero divisor, and `[1] + null` is Null, not a longer list. A string next to a list becomes an
// element at that end of it.
TEST(Operators, Arithmetic) {
    check_all({
        {"7 / 2", "Integer(3)"},
        {"-7 / 2", "Integer(-3)"},
        {"7.0 / 2", "Float(3.5)"},
        {"1 / 0.0", "Float(inf)"},
        {"null / 0", "Null"},
        {"7 % 3", "Integer(1)"},
        {"-7 % 3", "Integer(2)"},
        {"7 % -3", "Integer(1)"},
        {"-7 % -3", "Integer(2)"},
        {"-7.5 % 2", "Float(-1.5)"},
        {"2 ^ 3", "Float(8.0)"},
        {"2 ^ 2", "Float(4.0)"},
        {"2 - 0.5", "Float(1.5)"},
        {"3 * 1.5", "Float(4.5)"},
        {"1 + 2", "Integer(3)"},
        {"'a' + 'b'", "String(\"ab\")"},
        {"'a' + 1", "String(\"a1\")"},
        {"1 + 'a'", "String(\"1a\")"},
        {"'a' + 1.0", "String(\"a1\")"},
        {"'a' + true", "String(\"atrue\")"},
        {"'a' + [1]", "List([String(\"a\"), Integer(1)])"},
        {"[1] + 'a'", "List([Integer(1), String(\"a\")])"},
        {"[1] + [2, 3]", "List([Integer(1), Integer(2), Integer(3)])"},
        {"[1] + null", "Null"},
        {"-(1)", "Integer(-1)"},
        {"-(1.5)", "Float(-1.5)"},
        {"-('a')", "Null"},
        {"1 + null", "Null"},
    });
}

// An integer zero divisor is reported before the type of the left operand matters, so `'a' / 0`
// fails as a division by zero while `'a' / 2` fails as a type mismatch. A float zero divisor is no
// error, as `1 / 0.0` above shows. The type names in the message follow operand order.
TEST(Operators, ArithmeticErrorsCarryTheExpressionSpan) {
    check_all({
        {"1/0", "error: EvalError: integer division by zero at [7..10)"},
        {"1.5 / 0", "error: EvalError: integer division by zero at [7..14)"},
        {"'a' / 0", "error: EvalError: integer division by zero at [7..14)"},
        {"1 % 0", "error: EvalError: integer division by zero at [7..12)"},
        {"'a' + {k: 1}", "error: EvalError: cannot apply `+` between STRING and MAP at [7..19)"},
        {"{k: 1} + 'a'", "error: EvalError: cannot apply `+` between MAP and STRING at [7..19)"},
        {"1 + true", "error: EvalError: cannot apply `+` between INTEGER and BOOLEAN at [7..15)"},
        {"'a' - 1", "error: EvalError: cannot apply `-` between STRING and INTEGER at [7..14)"},
        {"true * 2", "error: EvalError: cannot apply `*` between BOOLEAN and INTEGER at [7..15)"},
        {"'a' / 2", "error: EvalError: cannot apply `/` between STRING and INTEGER at [7..14)"},
        {"[] % 2", "error: EvalError: cannot apply `%` between LIST and INTEGER at [7..13)"},
        {"'2' ^ 2", "error: EvalError: cannot apply `^` between STRING and INTEGER at [7..14)"},
    });
}

// The smallest integer is spelled -9223372036854775807 - 1. Negating it or dividing it by -1 would
// need 2^63, one more than the maximum, yet its remainder by -1 is simply 0. With that value as
// divisor, -5 % min is -5 + 2^63 = 9223372036854775803. Parentheses at the edge of an operand are
// not part of the span, which is why the division starts at 8 and the outer negation ends at 33.
TEST(Operators, IntegerOverflowFailsInsteadOfWrapping) {
    check_all({
        {"9223372036854775807 + 1",
         "error: EvalError: integer overflow in `+` at [7..30)"},
        {"9223372036854775807 * 2",
         "error: EvalError: integer overflow in `*` at [7..30)"},
        {"-9223372036854775807 - 2",
         "error: EvalError: integer overflow in `-` at [7..31)"},
        {"-(-9223372036854775807 - 1)",
         "error: EvalError: integer overflow in `-` at [7..33)"},
        {"(-9223372036854775807 - 1) / -1",
         "error: EvalError: integer overflow in `/` at [8..38)"},
        {"(-9223372036854775807 - 1) % -1", "Integer(0)"},
        {"(-9223372036854775807 - 1) % 3", "Integer(1)"},
        {"5 % (-9223372036854775807 - 1)", "Integer(5)"},
        {"-5 % (-9223372036854775807 - 1)", "Integer(9223372036854775803)"},
    });
}

// Every integer result is compared with a 128-bit reference: the value where it fits, the
// overflow error exactly where it does not.
TEST(Operators, IntegerArithmeticAgainstWideReference) {
    const int64_t kMin = std::numeric_limits<int64_t>::min();
    const int64_t kMax = std::numeric_limits<int64_t>::max();
    // The values sit on both sides of the limits: 3037000499 squared still fits in 64 bits, while
    // 3037000500 squared does not.
    std::vector<int64_t> samples = {0, 1, -1, 2, -2, 3, kMin, kMax, kMin + 1, kMax - 1,
                                    int64_t(1) << 32, -(int64_t(1) << 32), 3037000499,
                                    3037000500, -3037000500};
    // The fixed seed gives the same samples on each run, so a failing pair can be reproduced.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 400; ++i) {
        int64_t v = static_cast<int64_t>(rng());
        // Shifting by 0 to 63 bits spreads the magnitudes. Without it nearly all random values
        // would be huge and almost every product would overflow. A shift by 60, for example,
        // leaves a value from -8 to 7, with its sign kept.
        samples.push_back(v >> (rng() % 64));
    }
    // Only the bare message is compared below, so the span can be arbitrary.
    const cypher::Span span{1, 2};
    for (int64_t a : samples) {
        for (int64_t b : samples) {
            const RV l = RV::integer(a), r = RV::integer(b);
            // Compares one result with its exact 128-bit value. The bounds are inclusive, so a sum
            // equal to kMax must succeed and kMax + 1 must give the overflow message naming the
            // operator. A failed ASSERT leaves only this lambda, so the remaining operators and
            // pairs are still checked.
            auto check = [&](const char* op, EvalResult<RV> got, __int128 want, bool defined) {
                const bool fits = defined && want >= kMin && want <= kMax;
                if (fits) {
                    ASSERT_TRUE(got.ok()) << a << op << b << ": " << got.error().message;
                    ASSERT_EQ(*got, RV::integer(static_cast<int64_t>(want))) << a << op << b;
                } else if (defined) {
                    ASSERT_FALSE(got.ok()) << a << op << b;
                    ASSERT_EQ(got.error().message, std::string("integer overflow in `") + op + "`");
                }
            };
            // One operand is widened before the operation. Casting the finished 64-bit result
            // would be too late, as it would already have overflowed.
            check("+", add(l, r, span), __int128(a) + b, true);
            check("-", subtract(l, r, span), __int128(a) - b, true);
            check("*", multiply(l, r, span), __int128(a) * b, true);
            // A zero divisor would be undefined behaviour in the reference itself, so those pairs
            // are left to the textual cases.
            if (b != 0) {
                check("/", divide(l, r, span), __int128(a) / b, true);
                __int128 m = __int128(a) % b;
                // The C++ remainder takes the sign of the dividend, so a negative one is moved up
                // by the magnitude of b: for -7 and -3 it is -1, and -1 + 3 = 2. b is widened
                // before it is negated because -kMin does not fit in 64 bits.
                if (m < 0) m += b < 0 ? -__int128(b) : __int128(b);
                auto got = modulo(l, r, span);
                // The remainder is smaller in magnitude than b, so it fits and modulo has no
                // overflow case, not even for kMin % -1.
                ASSERT_TRUE(got.ok());
                ASSERT_EQ(*got, RV::integer(static_cast<int64_t>(m))) << a << " % " << b;
            }
        }
        auto neg = negate(RV::integer(a), span);
        // kMin is the one value without a positive counterpart in 64 bits.
        EXPECT_EQ(neg.ok(), a != kMin);
    }
}

// Ordering works among numbers, strings or booleans; mixed kinds and lists give Null, and so does
// a NaN operand. Integer and float compare by value at the top level, so `1 = 1.0` is true, but
// inside lists the kinds must agree as well, so `[1] = [1.0]` is false.
TEST(Operators, ComparisonsAndEquality) {
    check_all({
        {"1 < 'a'", "Null"},
        {"'a' < 'b'", "Bool(true)"},
        {"'ab' < 'abc'", "Bool(true)"},
        {"[1] < [2]", "Null"},
        {"1 < 1.5", "Bool(true)"},
        {"2 >= 2.0", "Bool(true)"},
        {"2 <= 1", "Bool(false)"},
        {"3 > 2", "Bool(true)"},
        {"null = null", "Null"},
        {"1 = 1.0", "Bool(true)"},
        {"[1] = [1.0]", "Bool(false)"},
        {"1 <> 2", "Bool(true)"},
        {"1 <> null", "Null"},
        {"0.0 / 0.0 < 1", "Null"},
        {"true < false", "Bool(false)"},
    });
}

// A null element turns a miss into unknown but cannot undo a hit: `1 IN [null]` is Null and `1 IN
// [null, 1]` is true. A null on the left gives Null even for an empty list. Elements are compared
// as with `=`, so `1.0 IN [1]` holds while the nested `[1.0]` does not match `[1]`. The string
// predicates are case-sensitive and give Null for operands that are not strings.
TEST(Operators, InAndStringPredicates) {
    check_all({
        {"1 IN [null]", "Null"},
        {"1 IN [null, 1]", "Bool(true)"},
        {"2 IN [1]", "Bool(false)"},
        {"null IN []", "Null"},
        {"1 IN null", "Null"},
        {"1 IN 1", "Null"},
        {"1.0 IN [1]", "Bool(true)"},
        {"[1] IN [[1.0], [1]]", "Bool(true)"},
        {"'abc' STARTS WITH 'ab'", "Bool(true)"},
        {"'abc' ENDS WITH 'bc'", "Bool(true)"},
        {"'abc' CONTAINS 'd'", "Bool(false)"},
        {"'abc' CONTAINS ''", "Bool(true)"},
        {"'Abc' STARTS WITH 'a'", "Bool(false)"},
        {"1 STARTS WITH 'a'", "Null"},
        {"'a' ENDS WITH null", "Null"},
    });
}

// A pattern has to match the whole string, and that applies to the alternation as a unit: `a|abc`
// matches 'abc', but `a|b` does not match 'ab'. `.` stands for one character, not one byte, as 'é'
// shows. The four backslashes shrink to two in the C++ literal and to one in the query string,
// which leaves an escaped dot for the regex.
TEST(Operators, RegularExpressions) {
    check_all({
        {"'abc' =~ 'b'", "Bool(false)"},
        {"'abc' =~ '.*b.*'", "Bool(true)"},
        {"'abc' =~ 'a|abc'", "Bool(true)"},
        {"'ab' =~ 'a|b'", "Bool(false)"},
        {"1 =~ '.*'", "Null"},
        {"'a' =~ null", "Null"},
        {"'é' =~ '.'", "Bool(true)"},
        {"'ab1@example.com' =~ 'a.*[0-9]@example\\\\.com'", "Bool(true)"},
        {"'ab1@exampleXcom' =~ 'a.*[0-9]@example\\\\.com'", "Bool(false)"},
    });
    std::string m = error_of("'abc' =~ '('");
    // A return of 0 from rfind limited to position 0 means that the message starts with this
    // prefix. The text after the colon is left open.
    EXPECT_EQ(m.rfind("invalid regular expression `(`: ", 0), 0u) << m;
    // A stray `)` cannot break out of the anchoring: the pattern alone must be well formed.
    m = error_of("'abx' =~ 'a)|(b'");
    // Pasted into a group, this pattern would give `(?:a)|(b)`, which is balanced and would be
    // accepted although the pattern alone is not.
    EXPECT_EQ(m.rfind("invalid regular expression `a)|(b`: ", 0), 0u) << m;
    // A pattern beyond the engine's memory bound is an error, not an abort.
    m = error_of("'a' =~ '((((a{100}){100}){100}){100})'");
    // The nested repeats multiply to 100^4, or 100 million copies of `a`.
    EXPECT_EQ(m.rfind("invalid regular expression", 0), 0u) << m;
}

// The final `!` rules out a match. A backtracking engine would try exponentially many ways to
// split the run of `a` between the two nested `+` before giving up.
TEST(Operators, RegularExpressionsRunInLinearTime) {
    Row row{{"s", RV::string(std::string(10000, 'a') + "!")}};
    const cypher::Expr e = parse_return("s =~ '(a+)+$'");
    // The expression is parsed before the clock starts, so the limit covers evaluation alone,
    // including any regex compilation done there.
    const auto start = std::chrono::steady_clock::now();
    auto r = evaluate(e, row, {});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, RV::boolean(false));
    EXPECT_LT(took, std::chrono::milliseconds(10));
}

TEST(Operators, KeyAccessIndexingAndSlicing) {
    NodeId a, b;
    // Setting the last byte makes the ids print as UUIDs ending in 1 and 2, which the `_id` cases
    // rely on.
    a.bytes[15] = 1;
    b.bytes[15] = 2;
    Row row{{"n", RV::node(NodeValue{a, {"A"}, {{"name", RV::string("x")}}})},
            {"r", RV::rel(RelValue{"T", a, b, {{"w", RV::integer(3)}}})},
            {"m", RV::map({{"k", RV::integer(1)}})}};
    // A negative index counts from the end, so `[1, 2, 3][-1]` is 3, and an index out of range
    // gives Null. Slices exclude their upper bound and are cut to the list: `[1, 2, 3, 4][1..-1]`
    // takes positions 1 and 2, and `[5..9]` on two elements is empty. A null bound acts as an open
    // one. Maps accept both `.k` and `['k']`, but nodes answer only to the dot form. The `_id` of
    // a relationship joins its two node ids with a colon.
    check_all({
        {"[1, 2, 3][-1]", "Integer(3)"},
        {"[1, 2, 3][3]", "Null"},
        {"[1, 2, 3][-4]", "Null"},
        {"[1, 2, 3][1.0]", "Null"},
        {"[1, 2, 3, 4][1..-1]", "List([Integer(2), Integer(3)])"},
        {"[1, 2][5..9]", "List([])"},
        {"[1, 2][null..1]", "List([Integer(1)])"},
        {"[1, 2, 3][..2]", "List([Integer(1), Integer(2)])"},
        {"[1, 2, 3][-2..]", "List([Integer(2), Integer(3)])"},
        {"[1, 2][2..1]", "List([])"},
        {"'abc'[0]", "Null"},
        {"'abc'[0..1]", "Null"},
        {"null[0]", "Null"},
        {"{a: 1}['a']", "Integer(1)"},
        {"{a: 1}.b", "Null"},
        {"m.k", "Integer(1)"},
        {"m['k']", "Integer(1)"},
        {"n.name", "String(\"x\")"},
        {"n.missing", "Null"},
        {"n._id", "String(\"00000000-0000-0000-0000-000000000001\")"},
        {"n['name']", "Null"},
        {"r.w", "Integer(3)"},
        {"r._id",
         "String(\"00000000-0000-0000-0000-000000000001:00000000-0000-0000-0000-000000000002\")"},
        {"(1).x", "Null"},
        {"null.x", "Null"},
        {"[[1, 2], [3]][0][1]", "Integer(2)"},
        {"{a: {b: [5]}}.a.b[0]", "Integer(5)"},
    }, row);
}

}  // namespace
}  // namespace korvel::expr
