#include <unordered_set>
#include <utility>

#include "query/optimize/passes.h"
#include "query/optimize/rewrite_util.h"
#include "query/plan/expr_walk.h"

namespace korvel::optimize {

namespace {

using namespace plan;
using cypher::Expr;

void record_property_use(PropertyUses& uses, const std::string& v, const std::string& property) {
    PropertyUse& u = uses[v];
    if (!u.whole) u.properties.insert(property);
}

void mark_whole(PropertyUses& uses, const std::string& v) {
    PropertyUse& u = uses[v];
    u.whole = true;
    u.properties.clear();
}

void mark_chain(PropertyUses& uses, const cypher::PatternChain& c) {
    if (c.start.variable) mark_whole(uses, c.start.variable->name);
    for (const auto& hop : c.hops) {
        if (hop.relationship.variable) mark_whole(uses, hop.relationship.variable->name);
        if (hop.node.variable) mark_whole(uses, hop.node.variable->name);
    }
}

// Whether the hop's minimum may be 0 (a literal 0 or a parameter).
bool may_stay_put(const Expand& e) {
    return e.length && !(e.length->min.kind == cypher::RangeBound::Kind::Literal && e.length->min.value >= 1);
}

void collect_expr_property_uses(const Expr& root, PropertyUses& uses) {
    // A property read `v.k` records k and must not count its target as a use of v whole.
    std::unordered_set<const Expr*> property_targets;
    walk_expr(root, Reach::Patterns, [&](const Expr& e) {
        if (const auto* v = e.get_if<cypher::Variable>()) {
            if (!property_targets.count(&e)) mark_whole(uses, v->name.name);
        } else if (const auto* pa = e.get_if<cypher::PropertyAccess>()) {
            if (pa->target) {
                if (const auto* tv = pa->target->get_if<cypher::Variable>()) {
                    record_property_use(uses, tv->name.name, pa->key.name);
                    property_targets.insert(pa->target.get());
                }
            }
        } else if (const auto* pp = e.get_if<cypher::PatternPredicate>()) {
            mark_chain(uses, *pp->pattern);
        } else if (const auto* ex = e.get_if<cypher::ExistsSubquery>()) {
            for (const auto& path : ex->body.patterns) mark_chain(uses, path.chain);
        } else if (const auto* pc = e.get_if<cypher::PatternComprehension>()) {
            mark_chain(uses, *pc->pattern);
        }
        return true;
    });
}

void collect_create_items(const std::vector<CreateItem>& items, PropertyUses& uses) {
    for (const auto& item : items) {
        if (const auto* n = std::get_if<CreateNode>(&item)) {
            for (const auto& [k, e] : n->properties) collect_expr_property_uses(e, uses);
        } else {
            const auto& r = std::get<CreateRelationship>(item);
            mark_whole(uses, r.left);
            mark_whole(uses, r.right);
            for (const auto& [k, e] : r.properties) collect_expr_property_uses(e, uses);
        }
    }
}

void collect_set_item_uses(const PlanSetItem& item, PropertyUses& uses) {
    std::visit(
        [&](const auto& s) {
            mark_whole(uses, s.variable);
            if constexpr (requires { s.value; }) collect_expr_property_uses(s.value, uses);
        },
        item);
}

// (source, target) of every hop whose target may be its source node itself.
using StayingHops = std::vector<std::pair<std::string, std::string>>;

void collect_uses(const LogicalPlan& p, PropertyUses& uses, StayingHops& stays) {
    auto ex = [&](const Expr& e) { collect_expr_property_uses(e, uses); };
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, NodeScan>) {
                for (const auto& pred : n.predicates) record_property_use(uses, n.variable, pred.property);
            } else if constexpr (std::is_same_v<T, NodeById>) {
                ex(n.id);
            } else if constexpr (std::is_same_v<T, NodeByPropertyValue>) {
                record_property_use(uses, n.variable, n.property);
                ex(n.value);
            } else if constexpr (std::is_same_v<T, Expand>) {
                record_property_use(uses, n.source, "id");
                if (n.path_variable) mark_whole(uses, n.source);
                if (may_stay_put(n)) stays.emplace_back(n.source, n.target);
            } else if constexpr (std::is_same_v<T, Filter>) {
                ex(n.predicate);
            } else if constexpr (std::is_same_v<T, Project>) {
                for (const auto& item : n.items) ex(item.expr);
            } else if constexpr (std::is_same_v<T, Aggregate>) {
                for (const auto& k : n.group_keys) ex(k.expr);
                for (const auto& a : n.aggregates) {
                    if (a.function.arg) ex(*a.function.arg);
                    if (a.function.percentile) ex(*a.function.percentile);
                }
            } else if constexpr (std::is_same_v<T, TopN>) {
                for (const auto& k : n.keys) ex(k.expr);
            } else if constexpr (std::is_same_v<T, Unwind>) {
                ex(n.list);
            } else if constexpr (std::is_same_v<T, HashJoin> || std::is_same_v<T, HashSemiJoin>) {
                for (const auto& [l, r] : n.keys) ex(l), ex(r);
                if (n.residual) ex(*n.residual);
            } else if constexpr (std::is_same_v<T, PatternList>) {
                ex(n.projection);
            } else if constexpr (std::is_same_v<T, Create>) {
                collect_create_items(n.items, uses);
            } else if constexpr (std::is_same_v<T, Merge>) {
                collect_create_items(n.pattern, uses);
                for (const auto& s : n.on_create) collect_set_item_uses(s, uses);
                for (const auto& s : n.on_match) collect_set_item_uses(s, uses);
            } else if constexpr (std::is_same_v<T, plan::Set>) {
                for (const auto& s : n.items) collect_set_item_uses(s, uses);
            } else if constexpr (std::is_same_v<T, Remove>) {
                for (const auto& item : n.items) std::visit([&](const auto& r) { mark_whole(uses, r.variable); }, item);
            } else if constexpr (std::is_same_v<T, Delete>) {
                for (const auto& e : n.exprs) ex(e);
            } else if constexpr (std::is_same_v<T, Foreach>) {
                ex(n.list);
            } else if constexpr (std::is_same_v<T, MultiwayJoin>) {
                for (const auto& v : n.vars) {
                    record_property_use(uses, v.variable, "id");
                    for (const auto& pred : v.predicates) record_property_use(uses, v.variable, pred.property);
                }
            }
        },
        p.node);
    for_each_child(p, [&](const LogicalPlan& c) { collect_uses(c, uses, stays); });
}

// A zero-length match binds the target to the source node itself, so every use of the target
// is a use of the source; chains of such hops pass uses on until nothing changes.
void merge_staying_targets(PropertyUses& uses, const StayingHops& stays) {
    for (bool changed = true; changed;) {
        changed = false;
        for (const auto& [source, target] : stays) {
            auto t = uses.find(target);
            if (t == uses.end()) continue;
            const PropertyUse from = t->second;
            PropertyUse& to = uses[source];
            if (to.whole) continue;
            if (from.whole) {
                mark_whole(uses, source);
                changed = true;
                continue;
            }
            for (const auto& property : from.properties) changed |= to.properties.insert(property).second;
        }
    }
}

}  // namespace

void collect_scan_property_uses(const LogicalPlan& p, PropertyUses& uses) {
    StayingHops stays;
    collect_uses(p, uses, stays);
    merge_staying_targets(uses, stays);
}

void attach_scan_projections_in_place(LogicalPlan& p, const PropertyUses& uses) {
    if (auto* s = p.get_if<NodeScan>()) {
        auto it = uses.find(s->variable);
        if (it == uses.end()) return;
        if (it->second.whole) {
            // Read whole in this plan: any projection of an earlier iteration would drop data.
            s->projection.reset();
        } else {
            s->projection = std::vector<std::string>(it->second.properties.begin(), it->second.properties.end());
        }
        return;
    }
    rewrite_children_in_place(p, Descend::SkipBody,
                              [&](LogicalPlan& c) { attach_scan_projections_in_place(c, uses); });
}

LogicalPlan attach_scan_projections(LogicalPlan p, const PropertyUses& uses) {
    attach_scan_projections_in_place(p, uses);
    return p;
}

}  // namespace korvel::optimize
