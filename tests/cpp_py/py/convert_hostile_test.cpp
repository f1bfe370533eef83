// Python inputs built to hurt the conversions: containers that contain themselves and sequences
// that lie about their length. Each must end in a Python exception or a correct value, never in
// a crash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "py/convert.h"
#include "py/frame.h"
#include "py/pyref.h"
#include "py_test_util.h"

namespace korvel::py {
namespace {

// The value `expr` evaluates to, after `setup` ran.
Ref evaluate(const std::string& setup, const std::string& expr) {
    Ref globals = Ref::steal(PyDict_New());
    if (!globals) return Ref();
    Ref builtins = import("builtins");
    Ref ran = call_method(builtins.get(), "exec", {str(setup).get(), globals.get()});
    if (!ran) return Ref();
    return call_method(builtins.get(), "eval", {str(expr).get(), globals.get()});
}

TEST(ConvertHostile, ParametersNestedTooDeepAreAValueError) {
    const std::string refused = "ValueError: Cypher parameter nested deeper than 128 lists and maps";
    struct Case {
        const char* setup;
        const char* expr;
        std::string error;  // "" when the conversion succeeds
    };
    const Case cases[] = {
        {"a = []\na.append(a)", "a", refused},
        {"d = {}\nd['k'] = d", "[d]", refused},
        {"m = {}\nm['k'] = [m]", "m", refused},
        {"v = 1\nfor _ in range(128): v = [v]", "v", ""},
        {"v = 1\nfor _ in range(129): v = [v]", "v", refused},
        {"v = 1\nfor _ in range(100000): v = {'k': v}", "[v]", refused},
    };
    for (const auto& c : cases) {
        Ref value = evaluate(c.setup, c.expr);
        ASSERT_TRUE(value) << error_text();
        RuntimeValue out;
        bool ok = python_to_param(value.get(), out, "p");
        EXPECT_EQ(ok, c.error.empty()) << c.setup;
        EXPECT_EQ(error_text(), c.error) << c.setup;
    }
}

TEST(ConvertHostile, TextListsIgnoreTheClaimedLength) {
    // __len__ may claim anything; only the items that arrive count.
    const std::string setup = R"py(
import sys
class Lying:
    def __init__(self, n): self.n = n
    def __len__(self): return self.n
    def __getitem__(self, i):
        if i >= 2: raise IndexError
        return "AB"[i]
)py";
    for (const char* expr : {"Lying(sys.maxsize)", "Lying(2**40)", "Lying(0)"}) {
        Ref value = evaluate(setup, expr);
        ASSERT_TRUE(value) << error_text();
        std::vector<std::string> out;
        EXPECT_TRUE(extract_text_list(value.get(), "labels", out)) << expr << ": " << error_text();
        EXPECT_EQ(out, (std::vector<std::string>{"A", "B"})) << expr;
    }
}

}  // namespace
}  // namespace korvel::py
