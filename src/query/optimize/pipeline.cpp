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
    const env::Lookup& lookup = options.env ? *options.env : env::process();
    size_t iterations = 0;
    LogicalPlan out = run_to_fixed_point(
        edge_type_count(std::move(p)),
        [&](LogicalPlan next) {
            next = unique_lookup::rewrite(std::move(next), view);
            next = unique_lookup::rewrite_filters(std::move(next), view);
            next = vector_search::rewrite(std::move(next), view);
            next = vector_search::rewrite_candidate(std::move(next), view.vector_indexes);
            next = predicate_pushdown(std::move(next), {});
            next = normalize::normalize_predicates(std::move(next));
            next = hash_join::rewrite(std::move(next), view);
            next = decorrelation::decorrelate(std::move(next));
            next = cost_rewrite::rewrite(std::move(next), view);
            // FACTORIZE is read only when WCOJ is on; both afresh in every iteration.
            if (query_switches::wcoj_enabled(lookup) && query_switches::factorize_enabled(lookup)) {
                next = multiway_join::rewrite(std::move(next));
            }
            PropertyUses uses;
            collect_scan_property_uses(next, uses);
            return attach_scan_projections(std::move(next), uses);
        },
        &iterations);
    if (report) report->iterations = iterations;
    return out;
}

}  // namespace korvel::optimize
