/*
 * Estimates how many rows each operator of a logical plan yields and what share of rows a
 * predicate keeps, using label, property and edge-type statistics. The estimate recurses through
 * the plan: an operator combines the rows and bindings of its inputs into its own. The bindings
 * tell which label or edge types a variable stands for, which is how a filter or join higher up
 * finds the right statistics. Where figures are absent, fixed guesses take their place. A
 * selectivity may come out as NaN, so operators check or clamp it before it scales rows.
 */
#include "query/cost/cardinality.h"

#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "core/utf8.h"
#include "query/cost/plan_exprs.h"
#include "query/plan/operator_exprs.h"

namespace korvel::cardinality {

namespace {

using namespace plan;
using cypher::BinaryOperator;
using cypher::Expr;


// fmax and fmin return the other operand when one is NaN, so NaN would come out as 0 here. Callers
// that want NaN treated differently have to test for it first.
double clamp01(double s) { return std::fmin(1.0, std::fmax(0.0, s)); }
// NaN reads as 0.5; anything else is clamped.
double usable(double s) { return std::isnan(s) ? 0.5 : clamp01(s); }
// Counts above 2^53 lose their low digits, which does not matter for an estimate.
double as_double(uint64_t v) { return static_cast<double>(v); }

// Null covers both a missing label and a label without statistics, so each caller picks its own
// fallback for the two together. The pointer refers into the view.
const LabelStatistics* label_stats(const StatisticsView& view, const std::optional<std::string>& label) {
    if (!label) return nullptr;
    auto it = view.label_stats.find(*label);
    return it == view.label_stats.end() ? nullptr : &it->second;
}

// `v.key` with v a Variable: (v, key).
std::optional<std::pair<std::string_view, std::string_view>> var_property(const Expr& e) {
    const auto* pa = e.get_if<cypher::PropertyAccess>();
    if (!pa || !pa->target) return std::nullopt;
    const auto* v = pa->target->get_if<cypher::Variable>();
    if (!v) return std::nullopt;
    // Both views point into the expression, so the pair must not outlive it.
    return std::make_pair(std::string_view(v->name.name), std::string_view(pa->key.name));
}

// Goes from the variable to its label's statistics and on to the property. Null means that the
// expression is not of the form v.key, that the variable has no known label, or that the property
// has no figures.
const PropertyStatistics* property_statistics_of(const Expr& e, const SelectivityContext& c) {
    auto vp = var_property(e);
    if (!vp) return nullptr;
    auto l = c.label_of.find(vp->first);
    if (l == c.label_of.end()) return nullptr;
    auto p = l->second->properties.find(vp->second);
    return p == l->second->properties.end() ? nullptr : &p->second;
}

// Assumes that values are spread evenly: 50 distinct values give 1 / 50 = 0.02. A missing or zero
// count falls back to 0.1, which also avoids dividing by zero.
double equal_selectivity(const PropertyStatistics& s) {
    return s.distinct_count && *s.distinct_count > 0 ? 1.0 / as_double(*s.distinct_count) : 0.1;
}

// Used when no statistics apply. Equal and NotEqual add up to 1; the range comparisons share 0.33.
double default_comparison(BinaryOperator op) {
    switch (op) {
        case BinaryOperator::Equal: return 0.1;
        case BinaryOperator::NotEqual: return 0.9;
        default: return 0.33;
    }
}

// Places a statistics value on a number line so that ranges can be interpolated. Dates and
// timestamps keep their stored integer, and kinds without such a position give nullopt.
std::optional<double> scalar_number(const StatScalar& s) {
    switch (s.kind) {
        case StatScalar::Kind::Bool: return s.b ? 1.0 : 0.0;
        case StatScalar::Kind::Int32:
        case StatScalar::Kind::Int64:
        case StatScalar::Kind::Date32:
        case StatScalar::Kind::TimestampMicrosUtc: return static_cast<double>(s.i);
        case StatScalar::Kind::Float32: return static_cast<double>(s.f32());
        case StatScalar::Kind::Float64: return s.f;
        default: return std::nullopt;
    }
}

// Share of rows for which the property compares as asked with a literal. Equality uses the
// distinct count; ranges use the literal's position between the column's minimum and maximum.
double comparison_selectivity(BinaryOperator op, const PropertyStatistics& s, const cypher::Literal& lit) {
    // A null literal has no position to compare with, so it takes the fixed guess even when
    // statistics exist.
    if (std::holds_alternative<std::monostate>(lit.value)) return default_comparison(op);
    if (op == BinaryOperator::Equal) return equal_selectivity(s);
    if (op == BinaryOperator::NotEqual) return 1.0 - equal_selectivity(s);
    if (!s.min || !s.max || std::holds_alternative<std::string>(lit.value)) return 0.33;
    auto lo = scalar_number(*s.min), hi = scalar_number(*s.max);
    if (!lo || !hi) return 0.33;  // texts and bytes have no numeric position
    // Null and text literals have already returned, so v is taken from the numeric or boolean
    // value.
    double v = 0;
    if (const auto* i = std::get_if<int64_t>(&lit.value)) v = static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&lit.value)) v = *d;
    if (const auto* b = std::get_if<bool>(&lit.value)) v = *b ? 1.0 : 0.0;
    bool below = op == BinaryOperator::LessThan || op == BinaryOperator::LessOrEqual;
    if (*lo < *hi) {
        // With a minimum of 0 and a maximum of 200, x < 50 gives 50 / 200 = 0.25 and x > 50 gives
        // 0.75. A literal outside the range is clamped, so x < 300 gives 1. Strict and non-strict
        // comparisons count the same.
        double f = clamp01((v - *lo) / (*hi - *lo));
        return below ? f : 1.0 - f;
    }
    // Without a span there is nothing to interpolate and the division would be by zero, so the
    // answer is all or nothing. If minimum and maximum are both 7, a literal of 9 gives 1 for
    // "below" and 0 for "above".
    if (below) return *hi <= v ? 1.0 : 0.0;
    return v <= *lo ? 1.0 : 0.0;
}

// The operator after swapping the two sides: 5 < n.x becomes n.x > 5. Equal and NotEqual are
// symmetric and stay as they are.
BinaryOperator mirror(BinaryOperator op) {
    switch (op) {
        case BinaryOperator::LessThan: return BinaryOperator::GreaterThan;
        case BinaryOperator::GreaterThan: return BinaryOperator::LessThan;
        case BinaryOperator::LessOrEqual: return BinaryOperator::GreaterOrEqual;
        case BinaryOperator::GreaterOrEqual: return BinaryOperator::LessOrEqual;
        default: return op;
    }
}

bool is_comparison(BinaryOperator op) {
    return op == BinaryOperator::Equal || op == BinaryOperator::NotEqual ||
           op == BinaryOperator::LessThan || op == BinaryOperator::GreaterThan ||
           op == BinaryOperator::LessOrEqual || op == BinaryOperator::GreaterOrEqual;
}

double comparison_rule(const cypher::BinaryOp& b, const SelectivityContext& c) {
    // Succeeds only for a property with statistics on one side and a literal on the other; nullopt
    // lets the caller go on to the next form.
    auto try_side = [&](const Expr& prop, const Expr& value, BinaryOperator op) -> std::optional<double> {
        const auto* lit = value.get_if<cypher::Literal>();
        if (!lit || !var_property(prop)) return std::nullopt;
        const PropertyStatistics* s = property_statistics_of(prop, c);
        if (!s) return std::nullopt;
        return comparison_selectivity(op, *s, *lit);
    };
    if (auto s = try_side(*b.left, *b.right, b.op)) return *s;
    // With the literal on the left the operator has to be mirrored, or 5 < n.x would be estimated
    // as n.x < 5.
    if (auto s = try_side(*b.right, *b.left, mirror(b.op))) return *s;
    // Reached, for example, when two properties are compared or the property has no statistics.
    return default_comparison(b.op);
}

// The selectivity of a node that is not And / Or / Xor / Not.
double leaf_selectivity(const Expr& e, const SelectivityContext& c) {
    using namespace cypher;
    // As a predicate, true keeps every row, while false and null keep none. Other literals get the
    // neutral 0.5.
    if (const auto* lit = e.get_if<Literal>()) {
        if (const auto* b = std::get_if<bool>(&lit->value)) return *b ? 1.0 : 0.0;
        return std::holds_alternative<std::monostate>(lit->value) ? 0.0 : 0.5;
    }
    if (e.is<Unary>()) return 0.5;  // Negate; Not is handled by the caller's loop
    if (const auto* b = e.get_if<BinaryOp>()) {
        return is_comparison(b->op) ? comparison_rule(*b, c) : 0.5;
    }
    // Each list item counts as one equality, duplicates included: 3 items against 12 distinct
    // values give 0.25. Without statistics an item weighs 0.1, so ten or more reach the cap of 1.
    // A right side that is not a literal list gives 0.5.
    if (const auto* in = e.get_if<In>()) {
        const auto* list = in->right->get_if<ListLiteral>();
        if (!list) return 0.5;
        double n = as_double(list->items.size());
        if (const PropertyStatistics* s = property_statistics_of(*in->left, c);
            s && s->distinct_count && *s->distinct_count > 0) {
            return std::fmin(n / as_double(*s->distinct_count), 1.0);
        }
        return std::fmin(0.1 * n, 1.0);
    }
    if (e.is<StringPredicate>()) return 0.1;
    // The share of nulls among the recorded values: 20 nulls and 80 others give 0.2, and 0.8 for
    // the negated form. If nothing was recorded, the 0.05 stays and a division by zero is avoided.
    if (const auto* n = e.get_if<IsNull>()) {
        double s = 0.05;
        if (const PropertyStatistics* st = property_statistics_of(*n->operand, c)) {
            double sum = as_double(st->null_count) + as_double(st->non_null_count);
            s = sum == 0 ? 0.05 : as_double(st->null_count) / sum;
        }
        return n->negated ? 1.0 - s : s;
    }
    if (const auto* f = e.get_if<FunctionCall>()) {
        if (!cost::is_label_eq_call(*f)) return 0.5;
        // A label test that cannot be judged returns 1 and so leaves the row count alone. The test
        // for zero nodes also guards the division below, where 250 labelled nodes out of 1000 give
        // 0.25.
        if (f->args.size() < 2 || !c.view || c.view->total_nodes == 0) return 1.0;
        const auto* lit = f->args[1].get_if<Literal>();
        const auto* name = lit ? std::get_if<std::string>(&lit->value) : nullptr;
        if (!name) return 1.0;
        auto it = c.view->label_stats.find(*name);
        if (it == c.view->label_stats.end()) return 1.0;
        return as_double(it->second.node_count) / as_double(c.view->total_nodes);
    }
    return 0.5;
}

// A label without statistics counts as 0 nodes, so a scan of it is estimated at zero rows.
double node_count_of(const StatisticsView& view, const std::optional<std::string>& label) {
    const LabelStatistics* l = label_stats(view, label);
    return l ? as_double(l->node_count) : 0.0;
}

// Expected matches for one looked-up value under one label. A unique property gives at most 1.
// Otherwise 600 non-null values with 200 distinct ones give 3, and with no distinct count a tenth
// of them, 60.
double label_lookup_rows(const StatisticsView& view, const std::string& label, const std::string& property) {
    auto l = view.label_stats.find(label);
    if (l == view.label_stats.end()) return 0;
    auto p = l->second.properties.find(property);
    if (p == l->second.properties.end()) return 0;
    const PropertyStatistics& s = p->second;
    if (s.unique) return s.non_null_count > 0 || l->second.node_count > 0 ? 1.0 : 0.0;
    if (s.distinct_count && *s.distinct_count > 0) {
        return as_double(s.non_null_count) / as_double(*s.distinct_count);
    }
    return 0.1 * as_double(s.non_null_count);
}

// The degree of one hop from the view's edge-type figures.
double expansion_degree(const Expand& e, const StatisticsView& view) {
    // Average number of edges followed per node in the pattern's direction; an undirected hop can
    // use edges both ways, so it adds the two.
    auto dirdeg = [&](const statistics::EdgeTypeStatistics& t) {
        switch (e.direction) {
            case cypher::Direction::Right: return t.avg_out_degree;
            case cypher::Direction::Left: return t.avg_in_degree;
            case cypher::Direction::Undirected: return t.avg_out_degree + t.avg_in_degree;
        }
        return 0.0;
    };
    double d = 2;
    if (e.edge_types && !e.edge_types->empty()) {
        double listed = as_double(e.edge_types->size());
        // Without figures for the listed types each one is taken to add 2 edges per node.
        d = 2 * listed;
        if (!view.edge_type_stats.empty()) {
            bool found = false;
            double sum = 0;
            for (const auto& t : *e.edge_types) {
                auto it = view.edge_type_stats.find(t);
                if (it == view.edge_type_stats.end()) continue;
                // Tracked apart from the sum, because a type recorded with degree 0 must give 0
                // and not the guess. Once one type is found, unknown ones add nothing: degree 3
                // plus an unknown type gives 3, while two unknown types give 4.
                found = true;
                sum += std::fmax(dirdeg(it->second), 0.0);
            }
            if (found) d = std::fmax(0.0, sum);
        }
    } else if (!view.edge_type_stats.empty()) {
        // With no types listed, any edge may be followed, so the degrees of all types are added. A
        // sum that is not positive leaves the guess of 2.
        double sum = 0;
        for (const auto& [name, t] : view.edge_type_stats) sum += dirdeg(t);
        if (sum > 0) d = sum;
    }
    if (e.length) {
        // A parameter or an enormous maximum weighs as 64 hops; the cap bounds either way.
        double hops = 64;
        if (e.length->max.kind == cypher::RangeBound::Kind::Literal && e.length->max.value < 2147483648u) {
            hops = e.length->max.value;
        }
        // Just the upper bound of the length counts: degree 3 with at most 4 hops gives 3^4 = 81,
        // while 10 hops would give 59049 and are cut to 10000.
        d = std::fmin(std::pow(d, hops), 10000.0);
    }
    return d;
}

// try_emplace leaves existing names alone, so the left side's binding wins where both sides have
// one. left is taken by value to let callers move theirs in.
Bindings merged(Bindings left, const Bindings& right) {
    for (const auto& [name, b] : right) left.try_emplace(name, b);
    return left;
}

// Project items (or Aggregate keys) over the input's bindings.
template <class Items, class ExprOf, class NameOf>
void bind_items(Bindings& out, const Items& items, const Bindings& in, ExprOf expr_of, NameOf name_of) {
    // An item that is a plain variable passes its binding on under the new name, so after n AS m
    // the variable m still has n's label. Any other expression gets an empty binding, which also
    // replaces an older one of that name. Reading from in while writing to out lets two names be
    // swapped.
    for (const auto& item : items) {
        VarBinding b;
        if (const auto* v = expr_of(item).template get_if<cypher::Variable>()) {
            if (auto it = in.find(v->name.name); it != in.end()) b = it->second;
        }
        out[name_of(item)] = std::move(b);
    }
}

// Gives later operators the labels and types of what a write creates. A node keeps just its first
// label, as a binding holds one, and a relationship without a variable has no name to bind.
void bind_create_items(Bindings& out, const std::vector<CreateItem>& items) {
    for (const auto& item : items) {
        if (const auto* n = std::get_if<CreateNode>(&item)) {
            VarBinding b;
            if (!n->labels.empty()) b.label = n->labels.front();
            out[n->variable] = std::move(b);
        } else {
            const auto& r = std::get<CreateRelationship>(item);
            if (r.variable) out[*r.variable] = VarBinding{std::nullopt, std::vector<std::string>{r.rel_type}};
        }
    }
}

// Distinct rows are at most the product of the items' distinct counts and at most the input.
// Counts of 10 and 5 give 50 for 1000 input rows, but 30 for 30 rows. Items without an estimate
// are left out of the product.
double distinct_projection_rows(double in, const std::vector<ProjectItem>& items, const StatisticsView& view,
                                const Bindings& bindings) {
    // No input stays at zero; without this exit the floor of 1 below would invent a row.
    if (in == 0) return 0;
    bool any = false;
    double product = 1;
    for (const auto& item : items) {
        if (auto est = property_estimate(item.expr, view, bindings)) {
            any = true;
            product *= *est;
        }
    }
    if (any) return std::fmax(std::fmin(product, in), 1.0);
    // With no usable item the input is raised to the power 0.7, so 1000 rows become about 126.
    return std::fmax(std::pow(in, 0.7), 1.0);
}

// Takes the smaller of two upper bounds for a join of many edges at once: one from the edge
// counts, one from the product of the node counts. The result is at least 1.
double multiway_rows(const MultiwayJoin& m, const StatisticsView& view) {
    if (m.vars.empty()) return 1;
    // Without edges nothing links the variables, so their node counts multiply, with 1000 standing
    // in for a label without statistics.
    if (m.edges.empty()) {
        double product = 1;
        for (const auto& v : m.vars) {
            const LabelStatistics* l = label_stats(view, v.label);
            product *= l ? std::fmax(as_double(l->node_count), 1.0) : 1000.0;
        }
        return std::fmax(product, 1.0);
    }
    // Counts how many edges of the pattern touch each variable. An index outside the list is
    // skipped here and below.
    std::vector<size_t> degree(m.vars.size(), 0);
    for (const auto& e : m.edges) {
        if (e.from_idx < degree.size()) ++degree[e.from_idx];
        if (e.to_idx < degree.size()) ++degree[e.to_idx];
    }
    // Adds logarithms in place of multiplying roots of the edge counts. In a triangle each
    // variable has degree 2, so three edge sets of 1000 give 1000^(3/2), about 31623 rows.
    double log_sum = 0;
    for (const auto& e : m.edges) {
        double c = 0;
        if (!view.edge_type_stats.empty()) {
            for (const auto& t : e.edge_types) {
                if (auto it = view.edge_type_stats.find(t); it != view.edge_type_stats.end()) {
                    c += as_double(it->second.edge_count);
                }
            }
        }
        // A count of zero, recorded or missing, becomes 1000 per listed type. log(0) would be
        // minus infinity and would pull the whole bound down to nothing.
        if (c == 0) c = 1000.0 * std::fmax(as_double(e.edge_types.size()), 1.0);
        size_t df = e.from_idx < degree.size() ? degree[e.from_idx] : 0;
        size_t dt = e.to_idx < degree.size() ? degree[e.to_idx] : 0;
        // The floor of 1 keeps the division defined when an index was out of range and its degree
        // reads as 0.
        log_sum += std::log(c) / std::fmax(as_double(std::min(df, dt)), 1.0);
    }
    double bound = std::fmax(std::exp(log_sum), 1.0);
    double product = 1;
    for (const auto& v : m.vars) {
        const LabelStatistics* l = label_stats(view, v.label);
        // A variable without label statistics makes the product infinite, so the edge bound
        // decides. In the triangle above, 20 nodes per label give 8000, which is below 31623 and
        // wins.
        product *= l ? std::fmax(as_double(l->node_count), 1.0) : std::numeric_limits<double>::infinity();
    }
    double rows = product < bound ? product : bound;  // bound when the comparison is undefined
    return std::fmax(rows, 1.0);
}

// One branch per operator kind, each filling in rows and bindings. Bindings that a branch does not
// set are lost to the operators above it, and their predicates then fall back to fixed guesses.
PlanEstimate estimate_node(const LogicalPlan& p, const StatisticsView& view) {
    PlanEstimate out;
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            auto input = [&](const PlanBox& b) { return estimate(*b, view); };
            if constexpr (std::is_same_v<T, NodeScan>) {
                // A scan without a label visits all nodes; one with a label that has no statistics
                // starts from 0.
                double base = n.label ? node_count_of(view, n.label) : as_double(view.total_nodes);
                SelectivityContext c;
                c.view = &view;
                if (const LabelStatistics* l = label_stats(view, n.label)) c.label_of[n.variable] = l;
                for (const auto& pred : n.predicates) {
                    // Predicates are taken as independent, so their shares multiply: 1000 nodes
                    // with shares of 0.1 and 0.33 leave 33.
                    base *= usable(predicate_selectivity(scan_property_expr(n.variable, pred), c));
                }
                out.rows = base;
                out.bindings[n.variable] = VarBinding{n.label, std::nullopt};
            } else if constexpr (std::is_same_v<T, NodeById>) {
                // Looking up by id is counted as one node per input row, so the row count passes
                // through.
                out = input(n.input);
                if (std::isnan(out.rows)) out.rows = 1;
                out.bindings[n.variable] = VarBinding{n.label, std::nullopt};
            } else if constexpr (std::is_same_v<T, NodeByPropertyValue>) {
                out = input(n.input);
                // A unique lookup finds one node per input row and value. With 2 input rows, 3
                // listed values and a factor of 4 for a non-unique property the estimate is 24.
                if (n.any_of_list) out.rows *= list_items(n.value);
                if (n.non_unique) out.rows *= lookup_factor(view, n.label, n.property);
                VarBinding b;
                if (!n.label.empty()) b.label = n.label;
                out.bindings[n.variable] = std::move(b);
            } else if constexpr (std::is_same_v<T, Expand>) {
                out = input(n.input);
                double d = expansion_degree(n, view);
                // An optional expansion keeps its input row when nothing matches, so a degree of 0
                // must not wipe out the estimate.
                if (!(n.optional && d == 0)) out.rows *= d;
                VarBinding t;
                if (!n.target_labels.empty()) t.label = n.target_labels.front();
                out.bindings[n.target] = std::move(t);
                if (n.rel_variable) out.bindings[*n.rel_variable] = VarBinding{std::nullopt, n.edge_types};
            } else if constexpr (std::is_same_v<T, Filter>) {
                out = input(n.input);
                double s = predicate_selectivity(n.predicate, selectivity_context(view, out.bindings));
                // NaN is tested first because clamp01 would turn it into 0 and the filter would
                // seem to drop every row.
                out.rows = std::isnan(s) ? 0.5 * out.rows : std::fmax(out.rows * clamp01(s), 0.0);
            } else if constexpr (std::is_same_v<T, Project>) {
                PlanEstimate in = input(n.input);
                out.rows = n.distinct ? distinct_projection_rows(in.rows, n.items, view, in.bindings) : in.rows;
                // Without replace, the input's names stay visible beside the new ones. The items
                // are still resolved against the input's own bindings.
                if (!n.replace) out.bindings = in.bindings;
                bind_items(
                    out.bindings, n.items, in.bindings, [](const ProjectItem& i) -> const Expr& { return i.expr; },
                    [](const ProjectItem& i) { return i.name; });
            } else if constexpr (std::is_same_v<T, DiscardResult>) {
                out.rows = 0;
            } else if constexpr (std::is_same_v<T, Aggregate>) {
                PlanEstimate in = input(n.input);
                if (n.group_keys.empty()) {
                    // Aggregation without keys gives one row even for empty input.
                    out.rows = 1;
                } else {
                    double product = 1;
                    for (const auto& k : n.group_keys) {
                        // A key without an estimate counts as 1 and leaves the product as it is.
                        // Keys with 4 and 10 distinct values give 40 groups for 1000 rows, but 25
                        // for 25 rows.
                        product *= property_estimate(k.expr, view, in.bindings).value_or(1.0);
                    }
                    out.rows = std::fmax(std::fmin(product, in.rows), 1.0);
                }
                bind_items(
                    out.bindings, n.group_keys, in.bindings, [](const GroupKey& k) -> const Expr& { return k.expr; },
                    [](const GroupKey& k) { return k.name; });
                for (const auto& a : n.aggregates) out.bindings[a.name] = VarBinding{};
            } else if constexpr (std::is_same_v<T, TopN>) {
                out = input(n.input);
                // The skip is taken off before the limit applies: 100 rows with skip 95 and limit
                // 10 leave 5. A skip that is not a literal counts as 0, and a limit that is not a
                // literal is ignored.
                double skip = n.skip.kind == CountValue::Kind::Literal ? as_double(n.skip.value) : 0.0;
                out.rows = std::fmax(out.rows - skip, 0.0);
                if (n.limit.kind == CountValue::Kind::Literal && n.limit.value != kNoLimit) {
                    out.rows = std::fmin(out.rows, as_double(n.limit.value));
                }
            } else if constexpr (std::is_same_v<T, Distinct>) {
                out = input(n.input);
                // The power raises values below 1, 0.5 to about 0.62, so the minimum stops
                // Distinct from adding rows.
                out.rows = std::fmin(std::pow(out.rows, 0.7), out.rows);
            } else if constexpr (std::is_same_v<T, Union>) {
                PlanEstimate l = input(n.left), r = input(n.right);
                // Without all, half of the smaller side is taken to be duplicates: 100 and 40 rows
                // give 120, against 140 with all.
                out.rows = n.all ? l.rows + r.rows
                                 : std::fmax(l.rows, r.rows) + 0.5 * std::fmin(l.rows, r.rows);
                // A name survives only if both sides have it, and it then carries the left side's
                // binding.
                for (auto& [name, b] : l.bindings) {
                    if (r.bindings.count(name)) out.bindings.emplace(name, std::move(b));
                }
            } else if constexpr (std::is_same_v<T, Unwind>) {
                out = input(n.input);
                out.rows *= list_items(n.list);
                out.bindings[n.variable] = VarBinding{};
            } else if constexpr (std::is_same_v<T, Empty>) {
                out.rows = 1;
            } else if constexpr (std::is_same_v<T, CrossProduct>) {
                PlanEstimate l = input(n.left), r = input(n.right);
                out.rows = l.rows * r.rows;
                out.bindings = merged(std::move(l.bindings), r.bindings);
            } else if constexpr (std::is_same_v<T, HashJoin>) {
                PlanEstimate l = input(n.left), r = input(n.right);
                double k = 1;
                for (const auto& [lk, rk] : n.keys) {
                    // Each key divides the cross product by the larger distinct count of its two
                    // sides: 1000 by 200 rows with counts of 50 and 200 give 200000 / 200 = 1000.
                    // A side without an estimate counts as 1, so if both lack one the key reduces
                    // nothing.
                    double a = property_estimate(lk, view, l.bindings).value_or(1.0);
                    double b = property_estimate(rk, view, r.bindings).value_or(1.0);
                    k *= std::fmax(std::fmax(a, b), 1.0);
                }
                out.rows = std::fmax(l.rows * r.rows / k, 0.0);
                out.bindings = merged(std::move(l.bindings), r.bindings);
                if (n.residual) {
                    // Judged against the merged bindings, since the residual may refer to
                    // variables of both sides.
                    double s = predicate_selectivity(*n.residual, selectivity_context(view, out.bindings));
                    out.rows *= usable(s);
                }
            } else if constexpr (std::is_same_v<T, HashSemiJoin> || std::is_same_v<T, SemiApply>) {
                PlanEstimate l, r;
                if constexpr (std::is_same_v<T, HashSemiJoin>) {
                    l = input(n.left), r = input(n.right);
                } else {
                    l = input(n.input), r = input(n.subquery);
                }
                // The share of left rows that find a match, taken as right rows over left rows and
                // capped at 1. With 100 left and 30 right rows the plain form keeps 30 and the
                // anti form 70; with 300 right rows they keep 100 and 0.
                double q = 0;
                if (l.rows > 0) {
                    q = r.rows / l.rows;
                    // NaN is kept out of the clamp, which would make it 0 and let the anti form
                    // keep every left row. The check below then sets the rows to 0 for both forms.
                    if (!std::isnan(q)) q = clamp01(q);
                }
                out.rows = n.anti ? std::fmax(l.rows * (1 - q), 0.0) : std::fmax(l.rows * q, 0.0);
                if (std::isnan(q)) out.rows = 0;
                // The right side is just tested for a match, so its variables are not visible
                // above.
                out.bindings = std::move(l.bindings);
            } else if constexpr (std::is_same_v<T, Argument>) {
                out.rows = 1;
                // Outer variables enter a subquery without their labels, so predicates on them
                // inside it use the fixed guesses and not label statistics.
                for (const auto& v : n.variables) out.bindings[v] = VarBinding{};
            } else if constexpr (std::is_same_v<T, Apply>) {
                PlanEstimate l = input(n.input), r = input(n.subquery);
                // The subquery's figure is per input row, and the floor of 1 keeps an empty
                // subquery from lowering the input's count.
                out.rows = l.rows * std::fmax(r.rows, 1.0);
                out.bindings = merged(std::move(l.bindings), r.bindings);
            } else if constexpr (std::is_same_v<T, PatternList>) {
                out = input(n.input);
                input(n.subquery);
                out.bindings[n.alias] = VarBinding{};
            } else if constexpr (std::is_same_v<T, Create>) {
                out = input(n.input);
                // The writing operators count as yielding no rows, so products above them are 0 as
                // well. Their bindings are still passed on.
                out.rows = 0;
                bind_create_items(out.bindings, n.items);
            } else if constexpr (std::is_same_v<T, Merge>) {
                out = input(n.input);
                out.rows = 0;
                bind_create_items(out.bindings, n.pattern);
            } else if constexpr (std::is_same_v<T, plan::Set> || std::is_same_v<T, Remove> ||
                                 std::is_same_v<T, Delete>) {
                out = input(n.input);
                out.rows = 0;
            } else if constexpr (std::is_same_v<T, Foreach>) {
                out = input(n.input);
            } else if constexpr (std::is_same_v<T, MultiwayJoin>) {
                out.rows = multiway_rows(n, view);
                for (const auto& v : n.vars) out.bindings[v.variable] = VarBinding{v.label, std::nullopt};
            } else if constexpr (std::is_same_v<T, EdgeTypeCount>) {
                out.rows = 1;
                out.bindings[n.alias] = VarBinding{};
            } else if constexpr (std::is_same_v<T, VectorSearch>) {
                // A search returns at most k rows; 10 stands in when k is not a literal.
                out.rows = n.k.kind == CountValue::Kind::Literal ? as_double(n.k.value) : 10.0;
                out.bindings[n.variable] = VarBinding{};
                out.bindings[n.score_alias] = VarBinding{};
            } else if constexpr (std::is_same_v<T, CallProcedure>) {
                // Nothing is known here about what a procedure yields, so a fixed 1000 is assumed.
                out.rows = 1000;
                for (const auto& y : n.yields) out.bindings[y.alias] = VarBinding{};
            } else {
                // A kind missing here would plan with no estimate and no bindings.
                static_assert(plan::detail::kUnlistedOperator<T>,
                              "estimate the new operator's rows and bindings here");
            }
        },
        p.node);
    return out;
}

}  // namespace

PlanEstimate estimate(const LogicalPlan& p, const StatisticsView& view) { return estimate_node(p, view); }

// Combines the parts of a predicate as if they were independent. The walk down collects the
// operators from the outside in, and the loop after the leaf applies them in reverse. For (a AND
// b) OR c with shares 0.1, 0.5 and 0.2, the And gives 0.05 and the Or then 0.05 + 0.2 - 0.01 =
// 0.24.
double predicate_selectivity(const Expr& e, const SelectivityContext& c) {
    using namespace cypher;
    // Walk down the left spine of And / Or / Xor and through Not, so a long chain costs no
    // stack; right operands are one level each.
    struct Step {
        enum class Kind : uint8_t { And, Or, Xor, Not } kind;
        const Expr* right = nullptr;
    };
    std::vector<Step> steps;
    const Expr* cur = &e;
    for (;;) {
        if (const auto* b = cur->get_if<BinaryOp>();
            b && (b->op == BinaryOperator::And || b->op == BinaryOperator::Or || b->op == BinaryOperator::Xor)) {
            Step::Kind k = b->op == BinaryOperator::And ? Step::Kind::And
                           : b->op == BinaryOperator::Or ? Step::Kind::Or
                                                         : Step::Kind::Xor;
            steps.push_back({k, b->right.get()});
            cur = b->left.get();
            continue;
        }
        if (const auto* u = cur->get_if<Unary>(); u && u->op == UnaryOp::Not) {
            steps.push_back({Step::Kind::Not, nullptr});
            cur = u->operand.get();
            continue;
        }
        break;
    }
    double s = leaf_selectivity(*cur, c);
    // Counts down because the last step pushed is the innermost operator, the one directly around
    // the leaf.
    for (size_t i = steps.size(); i-- > 0;) {
        const Step& step = steps[i];
        if (step.kind == Step::Kind::Not) {
            s = 1 - s;
            continue;
        }
        // Recursion happens just for right operands, so its depth follows how far the tree nests
        // to the right.
        double r = predicate_selectivity(*step.right, c);
        switch (step.kind) {
            case Step::Kind::And: s = s * r; break;
            // The overlap is subtracted once for Or, as rows meeting both sides were counted
            // twice. Xor subtracts it twice because those rows do not qualify at all.
            case Step::Kind::Or: s = s + r - s * r; break;
            case Step::Kind::Xor: s = s + r - 2 * s * r; break;
            case Step::Kind::Not: break;
        }
    }
    return s;
}

// Resolves each variable's label once, so that later property lookups start at the label's
// statistics. Variables without any are left out. The context points into the view, which has to
// outlive it.
SelectivityContext selectivity_context(const StatisticsView& view, const Bindings& bindings) {
    SelectivityContext c;
    c.view = &view;
    for (const auto& [name, b] : bindings) {
        if (const LabelStatistics* l = label_stats(view, b.label)) c.label_of.emplace(name, l);
    }
    return c;
}

// Estimates how many different values an expression can take. A bare variable counts its nodes or
// edges, and v.key gives the property's distinct count. nullopt means unknown and not zero, and
// callers treat the two differently.
std::optional<double> property_estimate(const Expr& e, const StatisticsView& view, const Bindings& bindings) {
    if (const auto* v = e.get_if<cypher::Variable>()) {
        auto it = bindings.find(v->name.name);
        if (it == bindings.end()) return std::nullopt;
        const VarBinding& b = it->second;
        if (b.label) {
            const LabelStatistics* l = label_stats(view, b.label);
            if (!l) return std::nullopt;
            return as_double(l->node_count);
        }
        if (b.edge_types && !b.edge_types->empty() && !view.edge_type_stats.empty()) {
            double sum = 0;
            for (const auto& t : *b.edge_types) {
                if (auto et = view.edge_type_stats.find(t); et != view.edge_type_stats.end()) {
                    sum += as_double(et->second.edge_count);
                }
            }
            // No recorded edges is reported as unknown, so that a caller multiplying estimates is
            // not handed a zero.
            if (sum == 0) return std::nullopt;
            return sum;
        }
        return std::nullopt;
    }
    auto vp = var_property(e);
    if (!vp) return std::nullopt;
    auto it = bindings.find(vp->first);
    if (it == bindings.end()) return std::nullopt;
    const LabelStatistics* l = label_stats(view, it->second.label);
    if (!l) return std::nullopt;
    auto p = l->properties.find(vp->second);
    if (p == l->properties.end() || !p->second.distinct_count) return std::nullopt;
    return as_double(*p->second.distinct_count);
}

// Turns a statistics value into a literal expression so that scan predicates can be judged by the
// same rules as parsed ones. Dates and timestamps become their stored integer, the same scale that
// scalar_number uses for minimum and maximum.
Expr scalar_literal(const StatScalar& s) {
    using K = StatScalar::Kind;
    switch (s.kind) {
        case K::Bool: return cost::make_literal(s.b);
        case K::Int32:
        case K::Int64:
        case K::Date32:
        case K::TimestampMicrosUtc: return cost::make_literal(s.i);
        case K::Float32: return cost::make_literal(static_cast<double>(s.f32()));
        case K::Float64: return cost::make_literal(s.f);
        case K::Utf8:
        case K::LargeUtf8: return cost::make_literal(s.bytes);
        case K::Binary: {
            std::string text;
            for (size_t i = 0; i < s.bytes.size();) {
                auto [cp, len] = utf8::decode(s.bytes, i);
                // Bytes that do not form a valid sequence become the Unicode replacement
                // character, so the literal's text is valid UTF-8.
                if (utf8::sequence_length(std::string_view(s.bytes).substr(i)) == 0) cp = 0xFFFD;
                utf8::append(text, static_cast<uint32_t>(cp));
                i += len;
            }
            return cost::make_literal(std::move(text));
        }
        default: break;
    }
    // Kinds without a literal form become null, which makes a comparison use the fixed guess.
    return cost::make_literal(std::monostate{});
}

// Rebuilds a scan's predicate as an expression on its variable, so that predicate_selectivity
// treats it like one in a Filter.
Expr scan_property_expr(const std::string& variable, const PropertyPredicate& p) {
    using namespace cypher;
    using Op = PropertyPredicate::Op;
    Expr prop = cost::make_property(variable, p.property);
    auto compare = [&](BinaryOperator op) {
        // Moves prop away, so compare can be called once per invocation; each case returns
        // straight after it. A missing operand becomes a null literal and so gets the fixed guess.
        return Expr(Span{}, BinaryOp{op, box(std::move(prop)),
                                     box(p.operand ? scalar_literal(*p.operand) : cost::make_literal(std::monostate{}))});
    };
    switch (p.op) {
        case Op::Eq: return compare(BinaryOperator::Equal);
        case Op::Lt: return compare(BinaryOperator::LessThan);
        case Op::Le: return compare(BinaryOperator::LessOrEqual);
        case Op::Gt: return compare(BinaryOperator::GreaterThan);
        case Op::Ge: return compare(BinaryOperator::GreaterOrEqual);
        // The flag is the negated field: false for IS NULL, true for IS NOT NULL.
        case Op::IsNull: return Expr(Span{}, IsNull{box(std::move(prop)), false});
        case Op::IsNotNull: return Expr(Span{}, IsNull{box(std::move(prop)), true});
        case Op::In: {
            ListLiteral list;
            for (const auto& v : p.list) list.items.push_back(scalar_literal(v));
            return Expr(Span{}, In{box(std::move(prop)), box(Expr(Span{}, std::move(list)))});
        }
    }
    return prop;
}

// How many elements a list expression is taken to have: the exact length for a literal list, 0 for
// null, and a guess of 5 for anything else, such as a parameter.
double list_items(const Expr& list) {
    if (const auto* l = list.get_if<cypher::ListLiteral>()) return as_double(l->items.size());
    if (const auto* lit = list.get_if<cypher::Literal>(); lit && std::holds_alternative<std::monostate>(lit->value)) {
        return 0;
    }
    return 5;
}

// Matches per looked-up value, for scaling the rows of a non-unique lookup. Without a label the
// figures of all labels are added, so 3 and 0.5 give 3.5. The floor of 1 keeps a lookup from
// shrinking its input, even when the label or property has no statistics.
double lookup_factor(const StatisticsView& view, const std::string& label, const std::string& property) {
    double x = 0;
    if (!label.empty()) {
        x = label_lookup_rows(view, label, property);
    } else {
        for (const auto& [name, l] : view.label_stats) x += label_lookup_rows(view, name, property);
    }
    return std::fmax(x, 1.0);
}

}  // namespace korvel::cardinality
