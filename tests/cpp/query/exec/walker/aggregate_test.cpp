// Grouping and the aggregate functions: the edge cases of each function, group order, and a
// random comparison with a reference computed independently.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "query/exec/walker/aggregate.h"
#include "query/exec/walker/walker_fixture.h"
#include "soak.h"

namespace korvel::walker::testing {
namespace {

using Kind = plan::AggregateFunction::Kind;

// Without an argument `arg` stays unset, the form that counts rows. Over {null, 1} it gives
// Integer(2), where fn(Kind::Count, "x") skips the null and gives Integer(1).
plan::AggregateFunction fn(Kind kind, std::optional<std::string> arg, bool distinct = false) {
    plan::AggregateFunction f;
    f.kind = kind;
    f.distinct = distinct;
    if (arg) f.arg = ex(*arg);
    return f;
}
// The flag picks the divisor, n for the population and n - 1 for a sample. A single value gives
// Float(0.0) in both forms.
plan::AggregateFunction stdev(bool population) {
    auto f = fn(Kind::StDev, "x");
    f.population = population;
    return f;
}
// `p` is expression text rather than a number, so a case can also pass a string or null as the
// percentile and expect the error for it.
plan::AggregateFunction percentile(bool continuous, const std::string& p) {
    auto f = fn(Kind::Percentile, "x");
    f.continuous = continuous;
    f.percentile = ex(p);
    return f;
}
// The binding must be named x, since the aggregates built above read that name. An empty list
// gives no rows at all, not a row with a null.
Rows value_rows(const std::vector<RuntimeValue>& xs) {
    Rows rows;
    for (const RuntimeValue& x : xs) rows.push_back(Row{{"x", x}});
    return rows;
}
// Folds a result or its failure into one text, so a table can expect either. The debug text names
// the kind, so Integer(1) and Float(1.0) do not compare equal.
std::string agg(const plan::AggregateFunction& f, const std::vector<RuntimeValue>& xs) {
    auto r = aggregate_statistics(f, value_rows(xs), {});
    return r.ok() ? r->debug() : "error: " + r.error().message();
}

TEST(WalkerAggregate, FunctionsOverValues) {
    using V = RuntimeValue;
    // `i1` and `f1` are the same number in two kinds. DISTINCT keeps them apart: {1, 1.0, 2, 2}
    // counts 3, and {1, 1, 1.0} sums to 1 + 1.0 = Float(2.0).
    const V i1 = V::integer(1), i2 = V::integer(2), f1 = V::float64(1.0), null = V::null();
    // One more integer overflows the sum. With a float between the two the expected result is a
    // rounded Float instead of the error.
    const V max = V::integer(std::numeric_limits<int64_t>::max());
    // The mean is 5 and the squared differences add up to 32, so the population deviation is
    // sqrt(32 / 8) = 2 and the sample one sqrt(32 / 7), about 2.138.
    const std::vector<V> dev{V::integer(2), V::integer(4), V::integer(4), V::integer(4),
                             V::integer(5), V::integer(5), V::integer(7), V::integer(9)};
    const std::vector<V> four{V::integer(1), V::integer(2), V::integer(3), V::integer(4)};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Input order matters to some cases, and the percentile ones include unsorted values. A
    // percentile out of range is an error over numbers, but over nothing except nulls the result
    // is Null.
    struct Case {
        plan::AggregateFunction f;
        std::vector<V> xs;
        std::string expected;
    } cases[] = {
        {fn(Kind::Count, std::nullopt), {null, i1}, "Integer(2)"},
        {fn(Kind::Count, "x"), {null, i1}, "Integer(1)"},
        {fn(Kind::Count, "x", true), {i1, f1, i2, i2}, "Integer(3)"},
        {fn(Kind::Sum, "x"), {i1, V::float64(2.5)}, "Float(3.5)"},
        {fn(Kind::Sum, "x"), {i1, i2}, "Integer(3)"},
        {fn(Kind::Sum, "x"), {}, "Integer(0)"},
        {fn(Kind::Sum, "x"), {max, i1},
         "error: runtime: integer overflow in sum(); cast an operand with                              toFloat() "
         "to aggregate beyond 64-bit range"},
        {fn(Kind::Sum, "x"), {max, f1, i1}, "Float(9.223372036854776e18)"},
        {fn(Kind::Sum, "x"), {i1, V::string("a")}, "error: runtime: sum/avg requires numeric values, got STRING"},
        {fn(Kind::Sum, "x", true), {i1, i1, f1}, "Float(2.0)"},
        {fn(Kind::Avg, "x"), {i1, i2}, "Float(1.5)"},
        {fn(Kind::Avg, "x"), {null, null}, "Null"},
        {fn(Kind::Min, "x"), {V::string("a"), i1}, "String(\"a\")"},
        {fn(Kind::Max, "x"), {V::string("a"), i1}, "Integer(1)"},
        {fn(Kind::Max, "x"), {i1, f1}, "Float(1.0)"},
        {fn(Kind::Min, "x"), {i1, f1}, "Integer(1)"},
        // NaN sorts after every number.
        {fn(Kind::Max, "x"), {V::integer(5), V::float64(nan), V::integer(3)}, "Float(NaN)"},
        {fn(Kind::Min, "x"), {V::integer(5), V::float64(nan), V::integer(3)}, "Integer(3)"},
        {fn(Kind::Collect, "x"), {i1, null, f1}, "List([Integer(1), Float(1.0)])"},
        {fn(Kind::Collect, "x", true), {i1, i1, f1}, "List([Integer(1), Float(1.0)])"},
        {stdev(false), dev, "Float(2.138089935299395)"},
        {stdev(true), dev, "Float(2.0)"},
        {stdev(false), {i1}, "Float(0.0)"},
        {stdev(true), {i1}, "Float(0.0)"},
        {stdev(true), {V::boolean(true)}, "error: runtime: stdevp() requires numeric values, got BOOLEAN"},
        {percentile(true, "0.5"), four, "Float(2.5)"},
        {percentile(false, "0.5"), four, "Integer(2)"},
        {percentile(false, "0.5"), {i1, i2, V::integer(3)}, "Integer(2)"},
        {percentile(false, "0"), {V::integer(3), i1, i2}, "Integer(1)"},
        {percentile(false, "1"), {V::integer(3), i1, i2}, "Integer(3)"},
        {percentile(true, "1"), {V::integer(3), i1, i2}, "Float(3.0)"},
        {percentile(false, "1.5"), four, "error: runtime: percentile must be between 0.0 and 1.0, got 1.5"},
        {percentile(false, "2.0"), four, "error: runtime: percentile must be between 0.0 and 1.0, got 2"},
        {percentile(false, "'a'"), four,
         "error: runtime: percentile must be a number between 0.0 and 1.0, got STRING"},
        {percentile(false, "null"), four, "error: runtime: percentile must be a number between 0.0 and 1.0, got NULL"},
        {percentile(false, "2.0"), {null, null}, "Null"},
        {percentile(true, "0.5"), {V::string("a")}, "error: runtime: percentileCont() requires numeric values, got STRING"},
    };
    for (const Case& c : cases) EXPECT_EQ(agg(c.f, c.xs), c.expected) << c.expected;
}

TEST(WalkerAggregate, EmptyInputAndGroups) {
    const std::vector<plan::AggregateItem> all{
        {"c", fn(Kind::Count, std::nullopt)}, {"s", fn(Kind::Sum, "x")},   {"a", fn(Kind::Avg, "x")},
        {"mn", fn(Kind::Min, "x")},           {"mx", fn(Kind::Max, "x")},  {"l", fn(Kind::Collect, "x")},
        {"sd", stdev(false)},                 {"p", percentile(true, "0.5")}};
    // With no group keys, an empty input still gives one row. Count and sum start at 0 and collect
    // at an empty list, while the others have no value to report.
    EXPECT_EQ(show(aggregate_rows({}, {}, all, {})),
              "{a: Null, c: Integer(0), l: List([]), mn: Null, mx: Null, p: Null, s: Integer(0), sd: Null}");
    const std::vector<plan::GroupKey> by_g{{ex("g"), "g"}};
    // With a group key there is no group without a row, so the same empty input gives no rows.
    EXPECT_EQ(show(aggregate_rows({}, by_g, all, {})), "");
    // Groups come out in the byte order of their keys, 1 and 1.0 apart; input bindings are dropped.
    Rows rows;
    // Five rows make four groups, as only "b" repeats. The first element spells out std::pair so
    // that the list's type can be deduced; the braced ones after it convert to that type.
    for (auto [g, x] : {std::pair{RuntimeValue::string("b"), 1}, {RuntimeValue::integer(1), 2},
                        {RuntimeValue::float64(1.0), 3}, {RuntimeValue::string("b"), 4}, {RuntimeValue::string("a"), 5}})
        rows.push_back(Row{{"g", g}, {"x", RuntimeValue::integer(x)}, {"other", RuntimeValue::null()}});
    auto grouped = aggregate_rows(rows, by_g, {{"s", fn(Kind::Sum, "x")}}, {});
    ASSERT_TRUE(grouped.ok());
    std::vector<std::string> keys;
    for (const Row& r : *grouped) {
        std::string k;
        RuntimeValue::canonical_key(k, r.at("g"));
        keys.push_back(k + "|");
        // Only g and s may remain; x and other belong to the input rows.
        EXPECT_EQ(r.size(), 2u);
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // The sorted check accepts equal neighbours, so this count is what catches a "b" group split
    // in two or 1 and 1.0 merged.
    EXPECT_EQ(grouped->size(), 4u);
    for (const Row& r : *grouped) {
        // The rows of "b" are not adjacent in the input, and their sum is 1 + 4 = 5.
        if (r.at("g") == RuntimeValue::string("b")) {
            EXPECT_EQ(r.at("s"), RuntimeValue::integer(5));
        }
    }
}

// The reference: sums in 128 bits, statistics in long double, percentiles over a sorted copy.
struct Reference {
    // sum, min, max and pdisc hold text in the form `agg` returns, except that a sum leaving the
    // 64-bit range reads "overflow".
    std::string sum, avg, min, max, stdev, stdevp, pdisc, pcont;
};
Reference reference(const std::vector<int64_t>& xs, double p) {
    Reference r;
    // The early return also guards the code below, where front(), back() and the rank need at
    // least one value.
    if (xs.empty()) return {"Integer(0)", "Null", "Null", "Null", "Null", "Null", "Null", "Null"};
    // The running sum is checked, so an overflow on the way counts even when the total fits.
    __int128 sum = 0;
    bool overflow = false;
    for (int64_t x : xs) {
        sum += x;
        // Once set, the flag stays set: for the largest integer, 1, -1 the total fits again but
        // the second step did not.
        overflow = overflow || sum > std::numeric_limits<int64_t>::max() || sum < std::numeric_limits<int64_t>::min();
    }
    r.sum = overflow ? "overflow" : RuntimeValue::integer(static_cast<int64_t>(sum)).debug();
    r.avg = overflow ? "overflow" : "";
    std::vector<int64_t> sorted = xs;
    std::sort(sorted.begin(), sorted.end());
    r.min = RuntimeValue::integer(sorted.front()).debug();
    r.max = RuntimeValue::integer(sorted.back()).debug();
    const size_t n = xs.size();
    // The rank counts from 1: p = 0.5 over four values gives ceil(2.0) = 2, so sorted[1]; over
    // three it gives ceil(1.5) = 2 as well.
    size_t t = static_cast<size_t>(std::ceil(p * double(n)));
    // p = 0 gives rank 0, which must become 1 or the index below would wrap around.
    t = std::max<size_t>(1, std::min(t, n));
    r.pdisc = RuntimeValue::integer(sorted[t - 1]).debug();
    return r;
}

TEST(WalkerAggregate, AgreesWithAReferenceOnRandomIntegers) {
    const uint64_t seed = korvel::testing::soak_seed(4444);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const int rounds = korvel::testing::soak_rounds(2000, 200);
    for (int round = 0; round < rounds; ++round) {
        // From 0 to 11 values, so the empty input comes up too.
        std::vector<int64_t> xs(rng() % 12);
        const bool huge = rng() % 4 == 0;
        // Huge rounds draw from all 64 bits and make sums overflow; the others stay within -1000
        // to 1000.
        for (int64_t& x : xs) x = huge ? static_cast<int64_t>(rng()) : static_cast<int64_t>(rng() % 2001) - 1000;
        const double p = double(rng() % 11) / 10;
        std::vector<RuntimeValue> values;
        // The order of `xs` is kept, because whether a running sum overflows depends on it.
        for (int64_t x : xs) values.push_back(RuntimeValue::integer(x));
        const Reference want = reference(xs, p);
        const std::string sum = agg(fn(Kind::Sum, "x"), values);
        EXPECT_EQ(sum.starts_with("error: runtime: integer overflow") ? "overflow" : sum, want.sum);
        EXPECT_EQ(agg(fn(Kind::Min, "x"), values), want.min);
        EXPECT_EQ(agg(fn(Kind::Max, "x"), values), want.max);
        // p is a whole number of tenths, so the six decimals of std::to_string parse back to the
        // same double and both sides use the same rank.
        EXPECT_EQ(agg(percentile(false, std::to_string(p)), values), want.pdisc);
        // A single value would make the sample divisor n - 1 zero, and huge values could overflow
        // the integer subtraction in the interpolation.
        if (xs.size() < 2 || huge) continue;
        // Small integers: the mean, deviations and interpolation are exact enough to compare closely.
        long double mean = 0;
        for (int64_t x : xs) mean += x;
        mean /= xs.size();
        long double squares = 0;
        for (int64_t x : xs) squares += (x - mean) * (x - mean);
        auto sd = aggregate_statistics(stdev(false), value_rows(values), {});
        ASSERT_TRUE(sd.ok());
        EXPECT_NEAR(*sd->get_if<double>(), double(std::sqrt(squares / (xs.size() - 1))), 1e-9);
        std::vector<int64_t> sorted = xs;
        std::sort(sorted.begin(), sorted.end());
        const long double l = p * (xs.size() - 1);
        // l is at most n - 1, so both indexes are in range. When l is whole they coincide and the
        // result is that element.
        const size_t lo = size_t(std::floor(l)), hi = size_t(std::ceil(l));
        // For 1, 2, 3, 4 and p = 0.5, l is 1.5, so the value lies halfway between sorted[1] and
        // sorted[2]: (3 - 2) * 0.5 + 2 = 2.5.
        const long double cont = (sorted[hi] - sorted[lo]) * (l - lo) + sorted[lo];
        auto pc = aggregate_statistics(percentile(true, std::to_string(p)), value_rows(values), {});
        ASSERT_TRUE(pc.ok());
        EXPECT_NEAR(*pc->get_if<double>(), double(cont), 1e-9);
        auto avg = aggregate_statistics(fn(Kind::Avg, "x"), value_rows(values), {});
        ASSERT_TRUE(avg.ok());
        EXPECT_NEAR(*avg->get_if<double>(), double(mean), 1e-9);
    }
}

}  // namespace
}  // namespace korvel::walker::testing
