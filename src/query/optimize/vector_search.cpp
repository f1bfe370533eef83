/*
 * Replaces a TopN that sorts nodes by similarity or distance to one query vector with a search of
 * a matching vector index. The tree is walked bottom up, and each TopN reached is matched against
 * a fixed shape: an optional Project, an optional Filter and a labelled node source. The new plan
 * is built from copies, so a mismatch at any step leaves the old one as it was. Lookups by a
 * non-unique property also count as sources; their condition moves into the filter of the search.
 */
#include <utility>

#include "query/cost/plan_exprs.h"
#include "query/optimize/passes.h"

namespace korvel::vector_search {

namespace {

using namespace plan;
using cypher::Expr;

// An ordering call taken apart: the stored vector as `variable.property`, and the call's other
// argument as `query`.
struct DistanceOrder {
    std::string property, variable;
    VectorMetric metric = VectorMetric::Cosine;
    Expr query;
};

struct VectorSearchSource {
    std::string label, variable;
    std::optional<Expr> filter;
};

std::optional<DistanceOrder> match_distance_order(const Expr& e) {
    const auto* f = e.get_if<cypher::FunctionCall>();
    if (!f) return std::nullopt;
    std::string name = cost::ascii_lower(cost::join_dotted_name(*f));
    VectorMetric metric = VectorMetric::Cosine;
    if (name == "cosine_similarity") {
        metric = VectorMetric::Cosine;
    } else if (name == "dot_product") {
        metric = VectorMetric::Dot;
    } else if (name == "euclidean_distance") {
        metric = VectorMetric::Euclidean;
    } else {
        return std::nullopt;
    }
    if (f->args.size() != 2) return std::nullopt;
    auto var_property = [](const Expr& a) -> const cypher::PropertyAccess* {
        const auto* pa = a.get_if<cypher::PropertyAccess>();
        return pa && pa->target && pa->target->is<cypher::Variable>() ? pa : nullptr;
    };
    const auto* p0 = var_property(f->args[0]);
    const auto* p1 = var_property(f->args[1]);
    // Exactly one argument must be a property of a variable. `cosine_similarity(n.e, $q)` and
    // `cosine_similarity($q, n.e)` give the same result, while `cosine_similarity(a.e, b.e)` is
    // refused because neither side stands out as the query.
    if ((p0 != nullptr) == (p1 != nullptr)) return std::nullopt;
    const auto* pa = p0 ? p0 : p1;
    DistanceOrder d;
    d.property = pa->key.name;
    d.variable = pa->target->get_if<cypher::Variable>()->name.name;
    d.metric = metric;
    d.query = p0 ? f->args[1] : f->args[0];
    return d;
}

// A larger cosine or dot product means closer, but a smaller Euclidean distance does, so only that
// one sorts ascending.
bool wants_descending(VectorMetric m) { return m != VectorMetric::Euclidean; }

// `variable.property = value` (`IN value` for a list lookup), every span the value's.
Expr equality_predicate(const NodeByPropertyValue& n) {
    cypher::Span s = n.value.span;
    Expr var(s, cypher::Variable{cypher::Identifier{n.variable, s, false}});
    Expr prop(s, cypher::PropertyAccess{cypher::box(std::move(var)), cypher::Identifier{n.property, s, false}, s});
    if (n.any_of_list) return Expr(s, cypher::In{cypher::box(std::move(prop)), cypher::box(n.value)});
    return Expr(s, cypher::BinaryOp{cypher::BinaryOperator::Equal, cypher::box(std::move(prop)), cypher::box(n.value)});
}

// A scan must name its label, because indexes are matched by label. A property lookup qualifies
// only over Empty: with another input its value could read variables that the search does not
// have. Lookups by a unique property stay as they are.
std::optional<VectorSearchSource> source_of_leaf(const LogicalPlan& p) {
    if (const auto* s = p.get_if<NodeScan>(); s && s->label && s->predicates.empty()) {
        return VectorSearchSource{*s->label, s->variable, std::nullopt};
    }
    if (const auto* n = p.get_if<NodeByPropertyValue>();
        n && n->non_unique && !n->label.empty() && n->input->is<Empty>()) {
        return VectorSearchSource{n->label, n->variable, equality_predicate(*n)};
    }
    return std::nullopt;
}

// Looks through at most one Filter. Over a lookup of `n.k = 'a'`, the predicate `n.x > 1` gives
// the filter `n.k = 'a' AND n.x > 1`.
std::optional<VectorSearchSource> extract_source(const LogicalPlan& p) {
    if (const auto* f = p.get_if<Filter>()) {
        auto s = source_of_leaf(*f->input);
        if (!s) return std::nullopt;
        if (!s->filter) {
            s->filter = f->predicate;
        } else {
            cypher::Span span = f->predicate.span;
            s->filter = Expr(span, cypher::BinaryOp{cypher::BinaryOperator::And, cypher::box(std::move(*s->filter)),
                                                    cypher::box(f->predicate)});
        }
        return s;
    }
    return source_of_leaf(p);
}

bool same_order(const DistanceOrder& a, const DistanceOrder& b) {
    return a.metric == b.metric && a.property == b.property && a.variable == b.variable;
}

// The VectorSearch for `t`, and the Project between it and the source, which stays above.
std::optional<LogicalPlan> build_vector_search(const TopN& t, const std::vector<VectorIndexDescriptor>& indexes) {
    // The search receives a limit but no skip, so only a literal 0 passes; a count of another kind
    // has no value to test here.
    if (!(t.skip.kind == CountValue::Kind::Literal && t.skip.value == 0)) return std::nullopt;
    // A literal kNoLimit gives the search no bound. A limit that is not a literal passes and is
    // handed on unresolved.
    if (t.limit.kind == CountValue::Kind::Literal && t.limit.value == kNoLimit) return std::nullopt;
    if (t.keys.size() != 1) return std::nullopt;
    auto order = match_distance_order(t.keys[0].expr);
    // The sort must ask for the closest nodes first; `cosine_similarity` in ascending order asks
    // for the farthest and keeps its TopN.
    if (!order || t.keys[0].descending != wants_descending(order->metric)) return std::nullopt;
    std::string alias = "score";
    const LogicalPlan* below = t.input.get();
    const Project* project = nullptr;
    // A DISTINCT Project is not stepped over: its limit counts rows after duplicates are removed,
    // while a search below it would count them before. extract_source then finds no source and the
    // plan stays.
    if (const auto* p = below->get_if<Project>(); p && !p->distinct) {
        project = p;
        for (const auto& item : p->items) {
            auto d = match_distance_order(item.expr);
            if (d && same_order(*d, *order)) {
                alias = item.name;
                break;
            }
        }
        below = p->input.get();
    }
    auto source = extract_source(*below);
    if (!source || source->variable != order->variable) return std::nullopt;
    NameSet refs;
    expr::collect_referenced(order->query, refs);
    // The search has no input plan, so no row could supply a variable to the query vector.
    if (!refs.empty()) return std::nullopt;
    const VectorIndexDescriptor* index = nullptr;
    for (const auto& d : indexes) {
        // Metrics are compared by number, so the enumerators on both sides must stay numbered
        // alike.
        if (d.label == source->label && d.property == order->property &&
            static_cast<uint8_t>(d.metric) == static_cast<uint8_t>(order->metric)) {
            index = &d;
            break;
        }
    }
    if (!index) return std::nullopt;
    if (source->filter) {
        NameSet filter_refs;
        expr::collect_referenced(*source->filter, filter_refs);
        for (const auto& r : filter_refs) {
            // The filter moves into the search, where the source node is the one variable bound.
            if (r != source->variable) return std::nullopt;
        }
    }
    LogicalPlan search{VectorSearch{order->variable, order->property, alias, source->label, t.limit,
                                    std::move(order->query), std::move(source->filter), order->metric}};
    if (!project) return search;
    // The Project's columns are still wanted above the search.
    Project kept{project->items, box(std::move(search)), project->distinct, project->replace};
    return LogicalPlan{std::move(kept)};
}

// Handles children before their parent. Node kinds not listed here are neither changed nor
// descended into.
void walk(LogicalPlan& p, const std::vector<VectorIndexDescriptor>& indexes) {
    // A TopN child was already tried at the end of its own walk. The second try meets either the
    // replacement or the same mismatch, so it changes nothing.
    auto both = [&](PlanBox& b) {
        walk(*b, indexes);
        rewrite_candidate_in_place(*b, indexes);
    };
    auto& node = p.node;
    if (auto* n = std::get_if<Filter>(&node)) {
        walk(*n->input, indexes);
        rewrite_candidate_in_place(p, indexes);
        return;
    }
    if (auto* n = std::get_if<Project>(&node)) {
        walk(*n->input, indexes);
        rewrite_candidate_in_place(p, indexes);
        return;
    }
    if (auto* n = std::get_if<TopN>(&node)) {
        walk(*n->input, indexes);
        // `n` points into `p` and may dangle after this call, hence the return straight after it.
        rewrite_candidate_in_place(p, indexes);
        return;
    }
    if (auto* n = std::get_if<Aggregate>(&node)) {
        both(n->input);
    } else if (auto* d = std::get_if<Distinct>(&node)) {
        both(d->input);
    } else if (auto* u = std::get_if<Unwind>(&node)) {
        both(u->input);
    } else if (auto* un = std::get_if<Union>(&node)) {
        both(un->left), both(un->right);
    } else if (auto* cp = std::get_if<CrossProduct>(&node)) {
        both(cp->left), both(cp->right);
    } else if (auto* hj = std::get_if<HashJoin>(&node)) {
        both(hj->left), both(hj->right);
    } else if (auto* sa = std::get_if<SemiApply>(&node)) {
        both(sa->input), both(sa->subquery);
    } else if (auto* ap = std::get_if<Apply>(&node)) {
        both(ap->input), both(ap->subquery);
    }
}

}  // namespace

void rewrite_candidate_in_place(LogicalPlan& p, const std::vector<VectorIndexDescriptor>& indexes) {
    if (const auto* t = p.get_if<TopN>()) {
        // `built` owns copies of what it took from `*t`, so `p` can be overwritten although `t`
        // points into it.
        if (auto built = build_vector_search(*t, indexes)) p = std::move(*built);
    }
}

LogicalPlan rewrite_candidate(LogicalPlan p, const std::vector<VectorIndexDescriptor>& indexes) {
    rewrite_candidate_in_place(p, indexes);
    return p;
}

void rewrite_in_place(LogicalPlan& p, const StatisticsView& view) { walk(p, view.vector_indexes); }

LogicalPlan rewrite(LogicalPlan p, const StatisticsView& view) {
    rewrite_in_place(p, view);
    return p;
}

}  // namespace korvel::vector_search
