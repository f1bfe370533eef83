// The property equalities a predicate pins on one variable.
#include "query/exec/expr/expr_test_util.h"
#include "query/exec/expr/property_equalities.h"

namespace korvel::expr::testing {
namespace {

std::string pinned(const std::string& predicate, const Params& params = {}) {
    std::string out;
    for (const auto& [property, values] : extract_property_equalities(parse_return(predicate), "n", params)) {
        out += (out.empty() ? "" : "; ") + property + ":";
        for (const RuntimeValue& v : values) out += " " + v.debug();
    }
    return out;
}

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

}  // namespace
}  // namespace korvel::expr::testing
