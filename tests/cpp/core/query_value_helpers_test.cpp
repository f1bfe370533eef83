// Small conversions the executors share: query vectors as floats, term counts, the property
// recheck after an index probe, and the filter terms a vector index answers natively.
#include <gtest/gtest.h>

#include <limits>

#include "core/native_filter.h"
#include "core/property_match.h"
#include "core/runtime_value.h"
#include "core/term_counts.h"

namespace korvel::value_helpers_testing {
namespace {

RuntimeValue S(const char* s) { return RuntimeValue::string(s); }
RuntimeValue I(int64_t i) { return RuntimeValue::integer(i); }
RuntimeValue F(double f) { return RuntimeValue::float64(f); }
RuntimeValue B(bool b) { return RuntimeValue::boolean(b); }
RuntimeValue L(RuntimeList items) { return RuntimeValue::list(std::move(items)); }
RuntimeValue M(RuntimeMap entries) { return RuntimeValue::map(std::move(entries)); }

TEST(QueryVector, ToF32List) {
    struct Case {
        const char* what;
        RuntimeValue value;
        std::optional<std::vector<float>> floats;
    };
    // One element that is not a number makes the whole conversion fail instead of being skipped,
    // while an empty list succeeds with no floats. 16777217 is 2^24 + 1, halfway between two
    // floats, and rounds to the even one, 16777216. Int8 codes are multiplied out: -2 times 0.5 is
    // -1.
    const std::vector<Case> cases = {
        {"integers and floats", L({I(1), F(2.5)}), std::vector<float>{1.0f, 2.5f}},
        {"rounded to nearest", L({F(0.1), I(16777217)}), std::vector<float>{0.1f, 16777216.0f}},
        {"empty list", L({}), std::vector<float>{}},
        {"a string element", L({I(1), S("a")}), std::nullopt},
        {"a null element", L({RuntimeValue::null()}), std::nullopt},
        {"nested list", L({L({I(1)})}), std::nullopt},
        {"vector copied", RuntimeValue::vector({1.5f, -2.0f}), std::vector<float>{1.5f, -2.0f}},
        {"int8 codes times scale", RuntimeValue::vector8({-2, 0, 3}, 0.5f), std::vector<float>{-1.0f, 0.0f, 1.5f}},
        {"string", S("1,2"), std::nullopt},
        {"null", RuntimeValue::null(), std::nullopt},
        {"map", M({{"a", I(1)}}), std::nullopt},
    };
    // Compares the optionals themselves, so a failed conversion and an empty result are told
    // apart.
    for (const Case& c : cases) EXPECT_EQ(c.value.to_f32_list(), c.floats) << c.what;
}

TEST(TermCounts, CountsAndSaturates) {
    TermCounts t;
    t.add("a");
    t.add("a");
    t.add("b");
    EXPECT_EQ(t.counts.at("a"), 2u);
    EXPECT_EQ(t.counts.at("b"), 1u);
    // Set directly, as reaching the limit through add() would take over four billion calls. One
    // more add() must leave it there; a wrap would give 0.
    t.counts["a"] = std::numeric_limits<uint32_t>::max();
    t.add("a");
    EXPECT_EQ(t.counts.at("a"), std::numeric_limits<uint32_t>::max());
}

TEST(PropertyMatch, CypherEqualityOfTheStoredValue) {
    const PropertyMap props{{"i", Value::i64(1)}, {"s", Value::str("x")}, {"n", Value::null()}};
    struct Case {
        const char* name;
        RuntimeValue value;
        bool equal;
    };
    // Numbers compare across kinds, so a stored integer 1 equals 1.0, and text compares with its
    // case. Null equals nothing, not even a stored null, so a null probe is false for both i and
    // n.
    const std::vector<Case> cases = {
        {"i", F(1.0), true},  {"i", I(1), true},      {"i", I(2), false}, {"s", S("x"), true},
        {"s", S("X"), false}, {"missing", S("x"), false}, {"i", RuntimeValue::null(), false},
        {"n", RuntimeValue::null(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(property_equals_value(props, c.name, c.value), c.equal) << c.name;
}

// Joins terms with "; " and puts a space before each value. A term without values thus shows as
// "k:", which differs from the empty text of no terms at all.
std::string show_terms(const std::vector<NativeFilterTerm>& terms) {
    std::string out;
    for (const auto& t : terms) {
        out += (out.empty() ? "" : "; ") + t.property + ":";
        for (const Value& v : t.values) out += " " + RuntimeValue::from_value(v).debug();
    }
    return out;
}

TEST(NativeFilter, TermsFromTheFilterMap) {
    struct Case {
        const char* what;
        std::optional<RuntimeValue> filter;
        const char* terms;
    };
    // Operator names match in any case, as EQ and iN show, but only whole, so inn is skipped.
    // Under an operator map, eq takes a single value and gives no term for a list, while in takes
    // a list or a bare value. A list holding a number is dropped as a whole, not trimmed to the
    // values that fit. EQ comes before in although it is written second, because keys are taken in
    // ascending order.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, ""},
        {"not a map", S("status"), ""},
        {"scalars by ascending key", M({{"z", B(false)}, {"a", S("x")}}), "a: String(\"x\"); z: Bool(false)"},
        {"a list of strings and booleans", M({{"k", L({S("a"), B(true)})}}), "k: String(\"a\") Bool(true)"},
        {"an empty list is a term without values", M({{"k", L({})}}), "k:"},
        {"a list with a number gives no term", M({{"k", L({S("a"), I(1)})}}), ""},
        {"operator map: EQ and in, each a term, keys ascending",
         M({{"status", M({{"in", L({S("y"), S("z")})}, {"EQ", S("x")}})}}),
         "status: String(\"x\"); status: String(\"y\") String(\"z\")"},
        {"operator map: other operators and kinds skipped",
         M({{"rank", M({{"gt", I(3)}, {"eq", L({S("a")})}, {"in", L({I(1)})}, {"iN", B(true)}, {"inn", S("a")}})}}),
         "rank: Bool(true)"},
        {"numbers, nulls and dates give nothing",
         M({{"a", I(1)}, {"b", RuntimeValue::null()}, {"c", RuntimeValue::date(3)}}), ""},
    };
    // An absent filter goes in as a null pointer and gives no terms, just like a filter that is
    // not a map.
    for (const Case& c : cases)
        EXPECT_EQ(show_terms(native_filter_terms_from_map(c.filter ? &*c.filter : nullptr)), c.terms) << c.what;
}

}  // namespace
}  // namespace korvel::value_helpers_testing
