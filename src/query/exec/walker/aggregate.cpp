/*
 * Rows are split into groups by a byte key built from their grouping values, and each aggregate
 * then makes its own pass over a group's rows. Such a pass evaluates the argument per row, drops
 * nulls and, where asked, repeats, and reduces the remaining values to one result; a count without
 * an argument just takes the number of rows. A group's rows therefore have to stay whole until its
 * last aggregate is done. Long loops tick so that a query's limits can end them, and the first
 * error ends the whole aggregation.
 */
#include "query/exec/walker/aggregate.h"

#include <algorithm>
#include <cmath>
#include "query/exec/walker/text_of.h"
#include <map>
#include <set>
#include <string>

#include "core/stable_sort.h"
#include "query/exec/expr/evaluate.h"
#include "query/exec/expr/value_text.h"
#include "query/exec/walker/value_order.h"

namespace korvel::walker {

namespace {

using Kind = plan::AggregateFunction::Kind;

// The grouping values come from the row that created the group; later rows with the same key add
// only themselves.
struct Group {
    std::vector<RuntimeValue> values;
    Rows rows;
};

// The non-null argument values in row order; with `distinct`, the first of each canonical key.
ExecResult<std::vector<RuntimeValue>> collect_values(const cypher::Expr& arg, bool distinct,
                                                     std::span<const Row> rows, const Params& params) {
    std::vector<RuntimeValue> out;
    std::set<std::string, std::less<>> seen;
    std::string key;
    InstalledTicker ticker;
    for (const Row& row : rows) {
        KORVEL_TRY(ticker.tick());
        RuntimeValue v = KORVEL_TRY(expr::evaluate(arg, row, params));
        if (v.is_null()) continue;
        if (distinct) {
            // canonical_key appends to the string, so the last row's key has to be cleared first.
            key.clear();
            RuntimeValue::canonical_key(key, v);
            if (!seen.insert(key).second) continue;
        }
        out.push_back(std::move(v));
    }
    return out;
}

std::string_view stdev_name(const plan::AggregateFunction& f) { return f.population ? "stdevp" : "stdev"; }
std::string_view percentile_name(const plan::AggregateFunction& f) {
    return f.continuous ? "percentileCont" : "percentileDisc";
}

// Stops at the first value that is neither Integer nor Float. Integers beyond 2^53 may be rounded:
// 9007199254740993 becomes 9007199254740992.
ExecResult<std::vector<double>> as_doubles(const std::vector<RuntimeValue>& values, std::string_view function) {
    std::vector<double> out;
    out.reserve(values.size());
    for (const RuntimeValue& v : values) {
        if (const int64_t* i = v.get_if<int64_t>()) {
            out.push_back(static_cast<double>(*i));
        } else if (const double* d = v.get_if<double>()) {
            out.push_back(*d);
        } else {
            return err(runtime_error(text_of(function, "() requires numeric values, got ", v.type_name())));
        }
    }
    return out;
}

// Takes two passes, the mean first and then the squared distances from it. For 2, 4, 4, 4, 5, 5,
// 7, 9 the mean is 5 and the squares add up to 32, so stdevp gives sqrt(32 / 8) = 2 and stdev
// gives sqrt(32 / 7), about 2.14.
ExecResult<RuntimeValue> standard_deviation(const plan::AggregateFunction& f, std::span<const Row> rows,
                                            const Params& params) {
    const auto values = KORVEL_TRY(collect_values(*f.arg, f.distinct, rows, params));
    const auto xs = KORVEL_TRY(as_doubles(values, stdev_name(f)));
    const size_t n = xs.size();
    if (n == 0) return RuntimeValue::null();
    // A single value has no spread; returning here also keeps the n - 1 divisor from being zero.
    if (n == 1) return RuntimeValue::float64(0.0);
    double sum = 0;
    for (double x : xs) sum += x;
    const double mean = sum / static_cast<double>(n);
    double squares = 0;
    for (double x : xs) squares += (x - mean) * (x - mean);
    const double divisor = static_cast<double>(f.population ? n : n - 1);
    return RuntimeValue::float64(std::sqrt(squares / divisor));
}

ExecResult<RuntimeValue> percentile(const plan::AggregateFunction& f, std::span<const Row> rows,
                                    const Params& params) {
    // Repeats are kept whatever `distinct` says, since they shift the rank.
    auto values = KORVEL_TRY(collect_values(*f.arg, false, rows, params));
    if (values.empty()) return RuntimeValue::null();
    // The percentile is evaluated once, on the group's first row, and holds for the whole group. A
    // non-empty value list guarantees that this row exists; with no values the result is null and
    // a bad percentile goes unreported.
    const RuntimeValue pv = KORVEL_TRY(expr::evaluate(*f.percentile, rows.front(), params));
    double p = 0;
    if (const int64_t* i = pv.get_if<int64_t>()) {
        p = static_cast<double>(*i);
    } else if (const double* d = pv.get_if<double>()) {
        p = *d;
    } else {
        return err(runtime_error(text_of("percentile must be a number between 0.0 and 1.0, got ", pv.type_name())));
    }
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(p >= 0.0 && p <= 1.0))
        return err(runtime_error(text_of("percentile must be between 0.0 and 1.0, got ", expr::float_text(p))));
    // Converting ahead of the branch makes both kinds refuse non-numeric values.
    auto xs = KORVEL_TRY(as_doubles(values, percentile_name(f)));
    const size_t n = xs.size();
    if (f.continuous) {
        // NaN sorts after every number, as ORDER BY puts it.
        korvel::stable_sort(xs.begin(), xs.end(), [](double a, double b) {
            return compare_values(RuntimeValue::float64(a), RuntimeValue::float64(b)) < 0;
        });
        // The fractional rank lies between two neighbours and is interpolated. For 10, 20, 30, 40
        // and p = 0.5, l is 1.5, lo 1 and hi 2, giving (30 - 20) * 0.5 + 20 = 25. As p is at most
        // 1, hi stays within n - 1.
        const double l = p * static_cast<double>(n - 1);
        const auto lo = static_cast<size_t>(std::floor(l));
        const auto hi = static_cast<size_t>(std::ceil(l));
        return RuntimeValue::float64((xs[hi] - xs[lo]) * (l - static_cast<double>(lo)) + xs[lo]);
    }
    // The discrete kind sorts the original values, not the doubles, so an Integer comes back as an
    // Integer.
    korvel::stable_sort(values.begin(), values.end(),
                [](const RuntimeValue& a, const RuntimeValue& b) { return compare_values(a, b) < 0; });
    // Nearest rank, counted from 1: four values and p = 0.5 give position 2, the second smallest.
    // p = 0 gives 0, which is raised to 1 below so that the smallest value is returned.
    const double t = std::ceil(p * static_cast<double>(n));
    size_t position = t <= 0 ? 0 : static_cast<size_t>(t);
    position = std::min(position, n);
    if (position == 0) position = 1;
    return values[position - 1];
}

}  // namespace

ExecResult<RuntimeValue> aggregate_sum_avg(std::span<const RuntimeValue> values) {
    int64_t whole = 0;
    double real = 0;
    bool floating = false;
    for (const RuntimeValue& v : values) {
        if (const int64_t* i = v.get_if<int64_t>()) {
            if (floating) {
                real += static_cast<double>(*i);
            } else if (__builtin_add_overflow(whole, *i, &whole)) {
                return err(runtime_error(
                    "integer overflow in sum(); cast an operand with                              "
                    "toFloat() to aggregate beyond 64-bit range"));
            }
        } else if (const double* d = v.get_if<double>()) {
            if (!floating) {
                floating = true;
                real = static_cast<double>(whole);
            }
            real += *d;
        } else {
            return err(runtime_error(text_of("sum/avg requires numeric values, got ", v.type_name())));
        }
    }
    return floating ? RuntimeValue::float64(real) : RuntimeValue::integer(whole);
}

ExecResult<RuntimeValue> aggregate_statistics(const plan::AggregateFunction& f, std::span<const Row> rows,
                                              const Params& params) {
    // Without an argument count takes every row; with one it counts only non-null values.
    if (f.kind == Kind::Count && !f.arg) return RuntimeValue::integer(static_cast<int64_t>(rows.size()));
    if (!f.arg) return err(runtime_error("aggregate function has no argument"));
    switch (f.kind) {
        case Kind::Count: {
            const auto values = KORVEL_TRY(collect_values(*f.arg, f.distinct, rows, params));
            return RuntimeValue::integer(static_cast<int64_t>(values.size()));
        }
        case Kind::Sum: {
            const auto values = KORVEL_TRY(collect_values(*f.arg, f.distinct, rows, params));
            return aggregate_sum_avg(values);
        }
        case Kind::Avg: {
            const auto values = KORVEL_TRY(collect_values(*f.arg, f.distinct, rows, params));
            // Nothing to average gives null, where sum gives 0; this also keeps the division below
            // from dividing by zero.
            if (values.empty()) return RuntimeValue::null();
            // The average inherits the sum's rules, so Integers whose sum overflows fail here as
            // well.
            const RuntimeValue sum = KORVEL_TRY(aggregate_sum_avg(values));
            const double total = sum.get_if<int64_t>() ? static_cast<double>(*sum.get_if<int64_t>())
                                                       : *sum.get_if<double>();
            return RuntimeValue::float64(total / static_cast<double>(values.size()));
        }
        case Kind::Min:
        case Kind::Max: {
            // `distinct` is not passed on, as a repeat cannot move the extreme.
            auto values = KORVEL_TRY(collect_values(*f.arg, false, rows, params));
            if (values.empty()) return RuntimeValue::null();
            // min keeps the earlier of equal values, max the later one.
            size_t best = 0;
            for (size_t i = 1; i < values.size(); ++i) {
                const auto c = compare_values(values[best], values[i]);
                if (f.kind == Kind::Min ? c > 0 : c <= 0) best = i;
            }
            return std::move(values[best]);
        }
        case Kind::Collect: {
            // Keeps row order; a group with only null arguments gives an empty list, not null.
            auto values = KORVEL_TRY(collect_values(*f.arg, f.distinct, rows, params));
            return RuntimeValue::list(std::move(values));
        }
        case Kind::StDev: return standard_deviation(f, rows, params);
        case Kind::Percentile:
            if (!f.percentile) return err(runtime_error("percentile aggregate has no percentile"));
            return percentile(f, rows, params);
    }
    return err(runtime_error("unknown aggregate function"));
}

// Works in two phases: every row is moved into its group first, then the groups are reduced in key
// order. Without grouping items every row gets the empty key and lands in one group.
RowsResult aggregate_rows(Rows rows, const std::vector<plan::GroupKey>& groups,
                          const std::vector<plan::AggregateItem>& aggregates, const Params& params,
                          const plan::OutputSlots& slots) {
    const OutputBinder out_slots(slots);
    std::map<std::string, Group> by_key;  // byte order of the keys
    std::string key;
    InstalledTicker ticker;
    for (Row& row : rows) {
        KORVEL_TRY(ticker.tick());
        key.clear();
        std::vector<RuntimeValue> values;
        values.reserve(groups.size());
        for (const plan::GroupKey& g : groups) {
            values.push_back(KORVEL_TRY(expr::evaluate(g.expr, row, params)));
            RuntimeValue::canonical_key(key, values.back());
            key += '|';
        }
        // An existing group is left as it is, so its first row's values stand for it. The row is
        // moved in only after the grouping expressions have read it.
        auto [it, created] = by_key.try_emplace(key);
        if (created) it->second.values = std::move(values);
        it->second.rows.push_back(std::move(row));
    }
    Rows out;
    // With no rows there is no group to reduce, yet an ungrouped query still owes one row, such as
    // count 0 or sum 0. A grouped query over no rows falls through and gives none.
    if (groups.empty() && by_key.empty()) {
        Row row = out_slots.fresh(aggregates.size());
        for (size_t i = 0; i < aggregates.size(); ++i) {
            out_slots.bind(row, groups.size() + i, aggregates[i].name,
                           KORVEL_TRY(aggregate_statistics(aggregates[i].function, {}, params)));
        }
        out.push_back(std::move(row));
        return out;
    }
    out.reserve(by_key.size());
    for (auto& [group_key, group] : by_key) {
        KORVEL_TRY(ticker.tick());
        Row row = out_slots.fresh(groups.size() + aggregates.size());
        // Grouping values take the first slots and aggregates follow from groups.size(), so with
        // two keys the first aggregate is bound at 2. Moving the values out is fine because each
        // group is visited once.
        for (size_t i = 0; i < groups.size(); ++i) out_slots.bind(row, i, groups[i].name, std::move(group.values[i]));
        for (size_t i = 0; i < aggregates.size(); ++i) {
            out_slots.bind(row, groups.size() + i, aggregates[i].name,
                           KORVEL_TRY(aggregate_statistics(aggregates[i].function, group.rows, params)));
        }
        out.push_back(std::move(row));
        // The group's rows are done with: freed between the checks, not all at once at the end.
        KORVEL_TRY(release_rows(group.rows));
    }
    return out;
}

}  // namespace korvel::walker
