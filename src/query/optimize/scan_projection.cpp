/*
 * Works out which properties of each variable a plan reads and limits every NodeScan it reaches to
 * those. Collection walks the whole plan, adding uses from expressions and from what operators
 * read by themselves, and notes hops that may match with zero length. Uses of such a hop's target
 * are then passed back to its source. Attaching is a separate walk, which must come after
 * collection is complete, since a use anywhere in the plan can widen a scan. Uses are keyed by
 * variable name alone, so scans that bind the same name share one entry.
 */
#include <unordered_set>
#include <utility>

#include "query/optimize/passes.h"
#include "query/optimize/rewrite_util.h"
#include "query/plan/expr_walk.h"
#include "query/plan/operator_exprs.h"

namespace korvel::optimize {

namespace {

using namespace plan;
using cypher::Expr;

// Once a variable is whole, its property set stays empty: `mark_whole` clears it and later reads
// add nothing.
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
    // Relies on a property access being visited before its target. Targets are remembered by
    // address, so in `[n.age, n]` the first n is skipped and the second still marks n whole. In
    // `a.b.c` only the inner access has a variable as its target, so b is recorded for a.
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

// A created relationship's end nodes are written whole; the property maps are expressions.
void collect_create_items(const std::vector<CreateItem>& items, PropertyUses& uses) {
    for (const auto& item : items) {
        if (const auto* r = std::get_if<CreateRelationship>(&item)) {
            mark_whole(uses, r->left);
            mark_whole(uses, r->right);
        }
    }
}

void collect_set_targets(const std::vector<PlanSetItem>& items, PropertyUses& uses) {
    for (const auto& item : items) std::visit([&](const auto& s) { mark_whole(uses, s.variable); }, item);
}

// (source, target) of every hop whose target may be its source node itself.
using StayingHops = std::vector<std::pair<std::string, std::string>>;

// Adds the uses of this node and, through the recursion, of its children. `stays` gathers hops
// from the top of the plan down.
void collect_uses(const LogicalPlan& p, PropertyUses& uses, StayingHops& stays) {
    for_each_expr(p, [&](const Expr& e, ExprSite) { collect_expr_property_uses(e, uses); });
    // What the operators read or write besides their expressions.
    if (const auto* n = p.get_if<NodeScan>()) {
        // Pushdown has taken these terms out of the Filters, yet the scan needs their properties
        // to test them.
        for (const auto& pred : n->predicates) record_property_use(uses, n->variable, pred.property);
    } else if (const auto* v = p.get_if<NodeByPropertyValue>()) {
        record_property_use(uses, v->variable, v->property);
    } else if (const auto* x = p.get_if<Expand>()) {
        // A hop reads its source's id even if no expression mentions the source, so a source used
        // for nothing else is still narrowed to `id`.
        record_property_use(uses, x->source, "id");
        // The path value contains the source node itself, not just some of its properties.
        if (x->path_variable) mark_whole(uses, x->source);
        if (may_stay_put(*x)) stays.emplace_back(x->source, x->target);
    } else if (const auto* c = p.get_if<Create>()) {
        collect_create_items(c->items, uses);
    } else if (const auto* m = p.get_if<Merge>()) {
        collect_create_items(m->pattern, uses);
        collect_set_targets(m->on_create, uses);
        collect_set_targets(m->on_match, uses);
    } else if (const auto* s = p.get_if<plan::Set>()) {
        collect_set_targets(s->items, uses);
    } else if (const auto* r = p.get_if<Remove>()) {
        for (const auto& item : r->items) std::visit([&](const auto& i) { mark_whole(uses, i.variable); }, item);
    } else if (const auto* j = p.get_if<MultiwayJoin>()) {
        for (const auto& v : j->vars) {
            record_property_use(uses, v.variable, "id");
            for (const auto& pred : v.predicates) record_property_use(uses, v.variable, pred.property);
        }
    }
    for_each_child(p, [&](const LogicalPlan& c) { collect_uses(c, uses, stays); });
}

// A zero-length match binds the target to the source node itself, so every use of the target
// is a use of the source; chains of such hops pass uses on until nothing changes.
void merge_staying_targets(PropertyUses& uses, const StayingHops& stays) {
    // Ends even on cyclic hops, because property sets only grow and a variable turns whole once.
    // With hops (b, c) and (a, b) and a read of `c.name`, b receives `name` and then a does; a
    // second round finds nothing new.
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
            // `|=` evaluates the insert every time; a short-circuiting `||` would stop adding
            // properties after the first new one.
            for (const auto& property : from.properties) changed |= to.properties.insert(property).second;
        }
    }
}

}  // namespace

// Adds to `uses` without clearing it, so the caller decides whether to start from an empty map.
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
            // Replaces the earlier projection instead of extending it, so properties no longer
            // read drop out. Uses of name and age give [age, name].
            s->projection = std::vector<std::string>(it->second.properties.begin(), it->second.properties.end());
        }
        return;
    }
    // The body of a Foreach keeps its scans as they are, although collection has counted its uses;
    // subqueries of the other operators are entered.
    rewrite_children_in_place(p, Descend::SkipBody,
                              [&](LogicalPlan& c) { attach_scan_projections_in_place(c, uses); });
}

LogicalPlan attach_scan_projections(LogicalPlan p, const PropertyUses& uses) {
    attach_scan_projections_in_place(p, uses);
    return p;
}

}  // namespace korvel::optimize
