/*
 * Checks expression evaluation against expected results written as text. The table cases go
 * through shared helpers, which parse the text as the item of a RETURN, evaluate it against a row
 * and parameters, and render the value or error for a string comparison. Spans count from the R of
 * RETURN, so the expression itself starts at offset 7 and a lone `y` is reported at [7..8). The
 * long-chain test takes another path: it parses on the test thread, evaluates on a second thread
 * with a small stack, and passes input and result through one struct.
 */
#include "query/exec/expr/evaluate.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "expr_test_util.h"

namespace korvel::expr {
namespace {

using namespace testing;
using RV = RuntimeValue;

// Binding names are case-sensitive, so `x` and `X` are two row entries. A repeated map key keeps
// its last value, and maps print in key order whatever the source order. IS NULL turns a null into
// a Bool but does not absorb an error: in `(1/0) IS NULL` the division still fails, and its span
// [8..11) leaves out the parenthesis at 7.
TEST(Evaluate, LiteralsBindingsAndParameters) {
    Row row{{"x", RV::integer(5)}, {"X", RV::string("upper")}};
    Params params{{"p", RV::list({RV::integer(1)})}};
    check_all(
        {
            {"1", "Integer(1)"},
            {"1.5", "Float(1.5)"},
            {"'s'", "String(\"s\")"},
            {"true", "Bool(true)"},
            {"null", "Null"},
            {"x", "Integer(5)"},
            {"X", "String(\"upper\")"},
            {"$p", "List([Integer(1)])"},
            {"$p[0] + x", "Integer(6)"},
            {"y", "error: EvalError: binding `y` not bound at [7..8)"},
            {"$q", "error: EvalError: parameter `$q` not provided at [7..9)"},
            {"[1, x, 'a']", "List([Integer(1), Integer(5), String(\"a\")])"},
            {"{a: 1, a: 2}", "Map({\"a\": Integer(2)})"},
            {"{b: 1, a: x}", "Map({\"a\": Integer(5), \"b\": Integer(1)})"},
            {"x IS NULL", "Bool(false)"},
            {"null IS NULL", "Bool(true)"},
            {"null IS NOT NULL", "Bool(false)"},
            {"(1/0) IS NULL", "error: EvalError: integer division by zero at [8..11)"},
        },
        row, params);
}

// A deciding operand does not hide an error on the other side. `false` settles an AND even against
// null, yet `1/0 AND false` fails, and so does `true OR 1/0 > 0`. Adding short-circuiting would
// change these results.
TEST(Evaluate, BothSidesOfBooleanOperatorsAreEvaluated) {
    check_all({
        {"null AND false", "Bool(false)"},
        {"1/0 AND false", "error: EvalError: integer division by zero at [7..10)"},
        {"true OR 1/0 > 0", "error: EvalError: integer division by zero at [15..18)"},
    });
}

// A WHEN matches only on true, so a null or non-boolean condition such as `1` falls through
// without an error. The form with an operand compares by equality: 1 matches 1.0, but null does
// not match null. Its WHEN values are evaluated to be compared, which is why `CASE 1 WHEN 1/0`
// fails.
TEST(Evaluate, Case) {
    check_all({
        {"CASE WHEN null THEN 1 ELSE 2 END", "Integer(2)"},
        {"CASE null WHEN null THEN 1 ELSE 2 END", "Integer(2)"},
        {"CASE 1 WHEN 1.0 THEN 'a' END", "String(\"a\")"},
        {"CASE 2 WHEN 1 THEN 'a' END", "Null"},
        {"CASE WHEN 1 THEN 'a' ELSE 'b' END", "String(\"b\")"},
        {"CASE WHEN false THEN 1 WHEN true THEN 2 ELSE 3 END", "Integer(2)"},
        // Later alternatives are not evaluated once one matches.
        {"CASE WHEN true THEN 1 WHEN 1/0 THEN 2 END", "Integer(1)"},
        {"CASE WHEN false THEN 1/0 ELSE 0 END", "Integer(0)"},
        {"CASE 1 WHEN 1/0 THEN 1 END", "error: EvalError: integer division by zero at [19..22)"},
    });
}

// Quantifiers follow three-valued logic: a null predicate makes the answer Null unless another
// element decides it. So `all` over [1, null] is Null, while over [null, 0] the 0 gives false.
// `single` differs, as one match beside a null still gives true. In a WHERE filter a null
// predicate drops the element. If reduce uses one name for accumulator and element, the body sees
// the element, so the last case of that kind gives 2.
TEST(Evaluate, ComprehensionsQuantifiersAndReduce) {
    // The row's `x` shares its name with the loop variables, so the closing plain `x` case shows
    // that they leave the row binding untouched.
    Row row{{"x", RV::string("outer")}};
    check_all(
        {
            {"[x IN [1, 2, null] WHERE x > 1]", "List([Integer(2)])"},
            {"[x IN [1, 2] | x * 10]", "List([Integer(10), Integer(20)])"},
            {"[x IN [1, 2, 3] WHERE x <> 2 | x + 1]", "List([Integer(2), Integer(4)])"},
            {"[x IN null | x]", "Null"},
            {"[x IN 5 | x]",
             "error: EvalError: list comprehension requires a list, got INTEGER at [13..14)"},
            {"[y IN [1] | x]", "List([String(\"outer\")])"},
            {"all(x IN [] WHERE x > 0)", "Bool(true)"},
            {"any(x IN [] WHERE x > 0)", "Bool(false)"},
            {"none(x IN [] WHERE x > 0)", "Bool(true)"},
            {"single(x IN [] WHERE x > 0)", "Bool(false)"},
            {"all(x IN [1, null] WHERE x > 0)", "Null"},
            {"all(x IN [null, 0] WHERE x > 0)", "Bool(false)"},
            {"any(x IN [null, 1] WHERE x > 0)", "Bool(true)"},
            {"any(x IN [null, 0] WHERE x > 0)", "Null"},
            {"single(x IN [1, null] WHERE x = 1)", "Bool(true)"},
            {"single(x IN [1, 1] WHERE x = 1)", "Bool(false)"},
            {"none(x IN [null, 1] WHERE x = 1)", "Bool(false)"},
            {"none(x IN [null, 2] WHERE x = 1)", "Null"},
            // An early stop leaves the later elements unevaluated.
            {"any(x IN [1, 0] WHERE 1 / x = 1)", "Bool(true)"},
            {"all(x IN [1, 0] WHERE 1 / x = 1)",
             "error: EvalError: integer division by zero at [29..34)"},
            {"any(x IN 'a' WHERE true)",
             "error: EvalError: list quantifier requires a list, got STRING at [16..19)"},
            {"all(x IN null WHERE true)", "Null"},
            {"reduce(s = 0, x IN [1, 2, 3] | s + x)", "Integer(6)"},
            {"reduce(s = 0, x IN null | s + x)", "Null"},
            {"reduce(s = 7, x IN [] | s + x)", "Integer(7)"},
            {"reduce(s = '', x IN ['a', 'b'] | s + x)", "String(\"ab\")"},
            {"reduce(x = 0, x IN [1, 2] | x)", "Integer(2)"},
            {"reduce(s = 0, x IN {} | s)",
             "error: EvalError: reduce() requires a list, got MAP at [26..28)"},
            {"x", "String(\"outer\")"},
        },
        row);
}

// The body of a comprehension, quantifier or reduce sees every binding of the row it names,
// through nested bodies too, and its own variable over a row binding of the same name.
TEST(Evaluate, BindersSeeTheRowBindingsTheirBodiesName) {
    const auto ints = [](std::initializer_list<int64_t> xs) {
        RuntimeList out;
        for (int64_t x : xs) out.push_back(RV::integer(x));
        return RV::list(std::move(out));
    };
    // `y` and `s` are also used as binder names below, to test shadowing. With these values the
    // nested reduce for x = 2 starts at k = 10 and adds 1*2, 2*2 and 3*2, giving 22. `reduce(a =
    // s, ...)` starts from the row's "row" and appends y three times, giving "row555".
    Row row{{"xs", ints({1, 2, 3})}, {"k", RV::integer(10)}, {"y", RV::integer(5)}, {"s", RV::string("row")}};
    check_all(
        {
            {"[x IN xs WHERE x > 1 | x + k]", "List([Integer(12), Integer(13)])"},
            {"[x IN xs WHERE x > y - 4]", "List([Integer(2), Integer(3)])"},
            {"[x IN xs | [z IN xs WHERE z < x | z + k]]",
             "List([List([]), List([Integer(11)]), List([Integer(11), Integer(12)])])"},
            {"[x IN xs | reduce(a = k, z IN xs | a + z * x)]",
             "List([Integer(16), Integer(22), Integer(28)])"},
            {"[y IN xs | y]", "List([Integer(1), Integer(2), Integer(3)])"},
            {"[x IN xs | size(xs) + x]", "List([Integer(4), Integer(5), Integer(6)])"},
            {"all(x IN xs WHERE x < y)", "Bool(true)"},
            {"any(x IN xs WHERE x = k - 8)", "Bool(true)"},
            {"reduce(a = 0, x IN xs | a + x * k)", "Integer(60)"},
            {"reduce(s = 0, x IN xs | s + x)", "Integer(6)"},
            {"reduce(a = s, x IN xs | a + y)", "String(\"row555\")"},
            {"[x IN xs | missing]", "error: EvalError: binding `missing` not bound at [18..25)"},
        },
        row);
}

TEST(Evaluate, StorageFormsAndStarFail) {
    check_all({
        {"exists((a)-->())",
         "error: EvalError: `exists(...)` and `EXISTS { ... }` are not supported here: filter with them "
         "in a WHERE clause at [7..23)"},
        {"[(a)-->(b) | b]",
         "error: EvalError: a pattern comprehension is not supported here: make it a RETURN or WITH "
         "item of its own at [7..22)"},
    });
    // `rfind` with position 0 can match only at the start, so this checks the beginning of the
    // message and leaves the rest free.
    std::string m = error_of("EXISTS { MATCH (a) }");
    EXPECT_EQ(m.rfind("`exists(...)` and `EXISTS { ... }` are not supported here", 0), 0u) << m;
    EXPECT_EQ(error_of("count(*)"), "`*` is only valid inside `count(*)`");
}

TEST(Evaluate, FunctionNamesAreCaseInsensitive) {
    check_all({
        {"toUpper('a')", "String(\"A\")"},
        {"TOUPPER('a')", "String(\"A\")"},
        {"ToUpper('a')", "String(\"A\")"},
        {"FOO(1)", "error: EvalError: function `foo` is not supported at [7..13)"},
        {"a.b(1)", "error: EvalError: function `a.b` is not supported at [7..13)"},
        {"count(1)", "error: EvalError: aggregate function `count` is not supported here: use it in a RETURN or "
                     "WITH item at [7..15)"},
    });
    // The rendered text does not show the error kind, so it is checked directly: an unsupported
    // function gives 1, a wrong argument count gives 0.
    auto r = eval("FOO(1)");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, 1);
    auto r2 = eval("size(1, 2)");
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().kind, 0);
}

// Operator and property chains deeper than any stack could hold evaluate with a loop.
struct DeepRun {
    // Both pointers are borrowed, so the expression and the row must outlive the thread that reads
    // them.
    const cypher::Expr* e;
    const Row* row;
    EvalResult<RuntimeValue> result = RuntimeValue();
};

void* run_deep(void* arg) {
    auto* d = static_cast<DeepRun*>(arg);
    d->result = evaluate(*d->e, *d->row, {});
    return nullptr;
}

EvalResult<RuntimeValue> evaluate_on_small_stack(const cypher::Expr& e, const Row& row) {
    DeepRun run{&e, &row};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The size has to be set before the thread is created. 512 KiB is 524,288 bytes, under 3 bytes
    // for each of 200,000 operators, so an evaluator recursing once per operator would overflow.
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t t;
    EXPECT_EQ(pthread_create(&t, &attr, run_deep, &run), 0);
    // The thread writes into `run`, which lives in this frame, so the join must come before the
    // result is read and before the function returns.
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    return std::move(run.result);
}

TEST(Evaluate, LongChainsRunOnASmallStack) {
    std::string sum = "1";
    for (int i = 1; i < 200000; ++i) sum += " + 1";
    const cypher::Expr e = parse_return(sum);
    auto r = evaluate_on_small_stack(e, {});
    ASSERT_TRUE(r.ok()) << show(r);
    EXPECT_EQ(*r, RV::integer(200000));

    // m.a.a.a...: 100,000 links into a map nested as deep (built without recursion).
    std::string chain = "m";
    for (int i = 0; i < 100000; ++i) chain += ".a";
    const cypher::Expr p = parse_return(chain);
    // `m` is an empty map, so the first `.a` gives Null and each later link reads a property of
    // Null, which is Null again.
    Row row{{"m", RV::map({})}};
    auto r2 = evaluate_on_small_stack(p, row);
    ASSERT_TRUE(r2.ok()) << show(r2);
    EXPECT_EQ(*r2, RV());
}

}  // namespace
}  // namespace korvel::expr
