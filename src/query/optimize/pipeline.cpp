/*
 * Drives a plan through the rewrite passes until it stops changing. The edge-type count rewrite
 * runs once up front; after it, each iteration copies the plan, lets the passes change it in place
 * one after another, and compares the result with the copy. The order within an iteration matters,
 * because later passes look for shapes that earlier ones leave behind. `run_to_fixed_point` is the
 * same loop for a caller's own iteration function.
 */
#include "query/optimize/pipeline.h"

#include <utility>

#include "core/query_switches.h"
#include "query/optimize/passes.h"

namespace korvel::optimize {

namespace {

using namespace plan;

// count(*) or count(r) over one typed hop from an unlabelled, unfiltered scan.
std::optional<LogicalPlan> count_shape(const Aggregate& a) {
    if (!a.group_keys.empty() || a.aggregates.size() != 1) return std::nullopt;
    const AggregateFunction& f = a.aggregates[0].function;
    if (f.kind != AggregateFunction::Kind::Count) return std::nullopt;
    const auto* e = a.input->get_if<Expand>();
    if (!e) return std::nullopt;
    if (f.arg) {
        const auto* v = f.arg->get_if<cypher::Variable>();
        // A non-optional hop binds its relationship on every row, so count(r) equals count(*); a
        // count of another variable or expression is turned away.
        if (!v || !e->rel_variable || v->name.name != *e->rel_variable) return std::nullopt;
    }
    if (e->optional || e->length || e->path_variable || !e->target_labels.empty() || !e->edge_types ||
        e->edge_types->empty() || e->direction == cypher::Direction::Undirected || e->target_bound ||
        e->shortest != ShortestPathMode::Off) {
        return std::nullopt;
    }
    const auto* s = e->input->get_if<NodeScan>();
    if (!s || s->label || !s->predicates.empty() || s->variable != e->source) return std::nullopt;
    return LogicalPlan{EdgeTypeCount{*e->edge_types, a.aggregates[0].name}};
}

}  // namespace

LogicalPlan edge_type_count(LogicalPlan p) {
    // Down a chain of Project / TopN / Distinct, by a loop.
    LogicalPlan* cur = &p;
    for (;;) {
        if (auto* a = cur->get_if<Aggregate>()) {
            // Only the first Aggregate on the way down is tried; whether or not it matches, the
            // search ends there.
            if (auto count = count_shape(*a)) *cur = std::move(*count);
            return p;
        }
        if (auto* n = cur->get_if<Project>()) {
            cur = n->input.get();
        } else if (auto* t = cur->get_if<TopN>()) {
            cur = t->input.get();
        } else if (auto* d = cur->get_if<Distinct>()) {
            cur = d->input.get();
        } else {
            return p;
        }
    }
}

LogicalPlan optimize_plan(LogicalPlan p, const StatisticsView& view) {
    return optimize_plan(std::move(p), view, OptimizeOptions{}, nullptr);
}

LogicalPlan run_to_fixed_point(LogicalPlan p, const Iteration& iteration, size_t* iterations) {
    LogicalPlan current = std::move(p);
    size_t count = 0;
    for (;;) {
        LogicalPlan next = iteration(current);
        // The last iteration, which only confirms that nothing changes, is counted too: a plan
        // that changes twice and then settles reports 3.
        ++count;
        bool unchanged = next == current;
        current = std::move(next);
        if (unchanged || count == kMaxIterations) break;
    }
    if (iterations) *iterations = count;
    return current;
}

LogicalPlan optimize_plan(LogicalPlan p, const StatisticsView& view, const OptimizeOptions& options,
                          OptimizeReport* report) {
    const query_switches::Switches switches =
        options.switches ? *options.switches : query_switches::read(options.env ? *options.env : env::process());
    LogicalPlan current = edge_type_count(std::move(p));
    size_t iterations = 0;
    for (;;) {
        // The passes rewrite `current` in place; the copy tells whether the iteration changed it.
        const LogicalPlan before = current;
        unique_lookup::rewrite_in_place(current, view);
        unique_lookup::rewrite_filters_in_place(current, view);
        vector_search::rewrite_in_place(current, view);
        vector_search::rewrite_candidate_in_place(current, view.vector_indexes);
        predicate_pushdown_in_place(current, {});
        normalize::normalize_predicates_in_place(current);
        // Runs after pushdown has moved one-sided conjuncts into the inputs and normalization has
        // merged stacked Filters, so what is left over a CrossProduct is mainly the conditions
        // that join its sides.
        hash_join::rewrite_in_place(current, view);
        decorrelation::decorrelate_in_place(current);
        cost_rewrite::rewrite_in_place(current, view);
        if (switches.wcoj && switches.factorize) {
            multiway_join::rewrite_in_place(current);
        }
        // Starts empty in each iteration and is filled after the other rewrites, since uses are
        // only ever added and must describe the plan as it now stands.
        PropertyUses uses;
        collect_scan_property_uses(current, uses);
        attach_scan_projections_in_place(current, uses);
        ++iterations;
        if (current == before || iterations == kMaxIterations) break;
    }
    if (report) report->iterations = iterations;
    return current;
}

}  // namespace korvel::optimize
