// The property equalities a predicate pins on one variable.
#include "query/exec/expr/expr_test_util.h"
#include "query/exec/expr/property_equalities.h"

namespace korvel::expr::testing {
namespace {

// Flattens the equalities pinned on `n` to text such as `a: v1 v2; b: v3`, in the order they were
// extracted, so one string comparison checks properties, values and order. An empty string means
// that nothing was pinned.
std::string pinned(const std::string& predicate, const Params& params = {}) {
    std::string out;
    for (const auto& [property, values] : extract_property_equalities(parse_return(predicate), "n", params)) {
        out += (out.empty() ? "" : "; ") + property + ":";
        for (const RuntimeValue& v : values) out += " " + v.debug();
    }
    return out;
}

// Only conjuncts joined by AND count, at any nesting, because a term under OR or NOT need not
// hold. Integers and floats pin nothing, whether literal or parameter, and one such element
// discards the whole IN list. The same goes for a missing parameter, another variable or a
// property on both sides. A property pinned twice stays as two entries and is not merged.
TEST(PropertyEqualities, ConjunctsOfStringAndBooleanConstants) {
    const Params params{{"s", RuntimeValue::string("p")},
                        {"i", RuntimeValue::integer(1)},
                        {"l", RuntimeValue::list({RuntimeValue::string("x"), RuntimeValue::boolean(true)})},
                        {"mixed", RuntimeValue::list({RuntimeValue::string("x"), RuntimeValue::integer(2)})}};
    struct Case {
        const char* predicate;
        const char* expected;
    } cases[] = {
        {"n.a = 'x'", "a: String(\"x\")"},
        {"true = n.b AND n.c = $s", "b: Bool(true); c: String(\"p\")"},
        {"n.a = 1 AND n.b = $i AND n.c = 1.5", ""},
        {"n.a IN ['x', false] AND n.b IN $l", "a: String(\"x\") Bool(false); b: String(\"x\") Bool(true)"},
        {"n.a IN $mixed AND n.b IN ['x', 1] AND n.c IN $missing", ""},
        {"n.a = 'x' OR n.b = 'y'", ""},
        {"m.a = 'x' AND NOT n.b = 'y' AND n.c = n.d", ""},
        {"(n.a = 'x' AND n.b = 'y') AND n.a = 'z'", "a: String(\"x\"); b: String(\"y\"); a: String(\"z\")"},
    };
    for (const Case& c : cases) EXPECT_EQ(pinned(c.predicate, params), c.expected) << c.predicate;
}

// This overload appends to a vector owned by the caller. Conjuncts it cannot express, such as
// `n.size > 3`, are skipped without losing the others.
TEST(PropertyEqualities, NativeFilterTermsAppendInConjunctOrder) {
    const Params params{{"kinds", RuntimeValue::list({RuntimeValue::string("a"), RuntimeValue::string("b")})},
                        {"k", RuntimeValue::string("p")}};
    struct Case {
        const char* predicate;
        const char* expected;
    } cases[] = {
        {"n.kind = 'a' AND n.flag = true AND n.size > 3", "kind: String(\"a\"); flag: Bool(true)"},
        {"'a' = n.kind", "kind: String(\"a\")"},
        {"n.kind = 'a' OR n.kind = 'b'", ""},
        {"n.kind = 1", ""},
        {"n.kind IN ['a', 'b']", "kind: String(\"a\") String(\"b\")"},
        {"n.kind IN ['a', 1]", ""},
        {"n.kind IN $kinds", "kind: String(\"a\") String(\"b\")"},
        // A list literal may hold parameters; a nested list or an expression is no constant.
        {"n.kind IN ['a', $k]", "kind: String(\"a\") String(\"p\")"},
        {"n.kind IN [['a']] AND n.x IN ['a' + 'b']", ""},
    };
    for (const Case& c : cases) {
        // The entry already present must survive, which shows that the call appends and does not
        // replace.
        std::vector<NativeFilterTerm> terms{{"earlier", {}}};
        // The parsed predicate is a temporary that ends with this statement, so the terms read
        // below may not point into it.
        extract_property_equalities(parse_return(c.predicate), "n", params, terms);
        std::string out;
        for (size_t i = 1; i < terms.size(); ++i) {
            out += (out.empty() ? "" : "; ") + terms[i].property + ":";
            // Terms hold Value, not RuntimeValue, so each is converted back for the debug text.
            for (const Value& v : terms[i].values) out += " " + RuntimeValue::from_value(v).debug();
        }
        EXPECT_EQ(terms[0].property, "earlier");
        EXPECT_EQ(out, c.expected) << c.predicate;
    }
}

// Numbers are accepted here, so the limit to strings and booleans belongs to the extraction, not
// to this function. A list may hold literals and parameters one level deep.
TEST(PropertyEqualities, ConstantValue) {
    const Params params{{"p", RuntimeValue::integer(4)}};
    EXPECT_EQ(constant_value(parse_return("1.5"), params), RuntimeValue::float64(1.5));
    EXPECT_EQ(constant_value(parse_return("$p"), params), RuntimeValue::integer(4));
    EXPECT_EQ(constant_value(parse_return("[1, $p]"), params),
              RuntimeValue::list({RuntimeValue::integer(1), RuntimeValue::integer(4)}));
    // None of these is folded, even where the result is fixed as in `1 + 2`; a missing parameter
    // gives no value instead of an error.
    for (const char* e : {"$missing", "n.x", "1 + 2", "[[1]]", "size('a')", "n"})
        EXPECT_FALSE(constant_value(parse_return(e), params).has_value()) << e;
}

}  // namespace
}  // namespace korvel::expr::testing
