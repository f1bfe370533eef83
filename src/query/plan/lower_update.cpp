// CREATE, MERGE, SET, REMOVE, DELETE and FOREACH into write operators over the running plan.
#include "query/plan/lower.h"

namespace korvel::lower {

namespace {

using namespace cypher;
using plan::LowerErrorKind;

// Shared by SET and REMOVE for a property whose owner is not a plain variable, as in `a.b.c`,
// where the owner is `a.b`.
LowerError set_target_error(Span span) {
    return plan::unsupported_feature(
        "SET target must be a direct binding property (e.g. `a.prop = ...`)", span);
}

// The written map as entries, or the parameter written in its place.
void properties_of(const std::optional<PatternProperties>& props, plan::PropertyEntries& entries,
                   std::optional<Expr>& param) {
    // At most one of the two outputs is filled, and both stay untouched when no properties are
    // written. The expressions are copied, so the pattern stays usable.
    if (!props) return;
    if (const auto* p = std::get_if<PropertiesParameter>(&*props)) {
        param = Expr(p->span, Parameter{p->name});
        return;
    }
    for (const auto& e : std::get<MapLiteral>(*props).entries) {
        entries.emplace_back(e.key.name, *e.value);
    }
}

// A node to create, or the name of the bound node it refers to (which creates nothing).
LowerResult<std::string> lower_create_node(const NodePattern& node,
                                           std::vector<plan::CreateItem>& items, Scope& scope) {
    std::string name;
    if (node.variable) {
        name = node.variable->name;
        // A bound node returns before the label check, so `(a)` needs no label in `MATCH (a)
        // CREATE (a)-[:R]->(b:B)`. New names go into the scope at once, so a second mention in the
        // same clause refers to the first node instead of creating another.
        if (scope.contains(name)) return name;
    } else {
        name = fresh_anon_name(scope);
    }
    scope.insert(name);
    if (node.labels.names.empty()) {
        return err(plan::invalid_pattern("CREATE node must carry at least one label", node.span));
    }
    plan::CreateNode item;
    item.variable = name;
    for (const auto& l : node.labels.names) item.labels.push_back(l.name);
    properties_of(node.properties, item.properties, item.properties_param);
    items.emplace_back(std::move(item));
    return name;
}

// The empty item only signals success; callers test the result and drop it. Its type matches
// `lower_set_item`, so an error can be returned from there unchanged.
LowerResult<plan::PlanSetItem> bound_target(const Identifier& v, const Scope& scope) {
    if (!scope.contains(v.name)) return err(plan::binding_not_found(v));
    return plan::PlanSetItem{};
}

}  // namespace

// Used by both CREATE and MERGE. Items are appended so that each relationship follows both of its
// ends: `(a:A)-[:R]->(b:B)-[:S]->(c:C)` gives a, b, R, c, S. An end that was already bound adds no
// item and is referred to by name.
LowerResult<void> lower_create_path(const PathPattern& part, std::vector<plan::CreateItem>& items,
                                    Scope& scope) {
    auto prev = lower_create_node(part.chain.start, items, scope);
    if (!prev) return err(std::move(prev).error());
    std::string left = std::move(prev).value();
    for (const auto& hop : part.chain.hops) {
        auto next = lower_create_node(hop.node, items, scope);
        if (!next) return err(std::move(next).error());
        const RelationshipPattern& rel = hop.relationship;
        // Unlike a node, a relationship variable may not be reused, and a false result from
        // `insert` means the name was taken. The hop's node is bound first, so in
        // `(a:A)-[b:R]->(b:B)` the error falls on the relationship.
        if (rel.variable && !scope.insert(rel.variable->name)) {
            return err(plan::double_binding(rel.variable->name, rel.variable->span));
        }
        if (rel.types.size() != 1) {
            return err(plan::invalid_pattern("CREATE relationship must have exactly one type", rel.span));
        }
        if (rel.direction == Direction::Undirected) {
            return err(plan::invalid_pattern("CREATE relationship must be directed (use `->` or `<-`)", rel.span));
        }
        // Any written length is refused, whatever its bounds, because a created hop is exactly one
        // relationship.
        if (rel.length) return err(plan::invalid_pattern("CREATE does not accept variable-length patterns", rel.span));
        plan::CreateRelationship item;
        item.rel_type = rel.types[0].name;
        item.left = left;
        // `right` has to be a copy, since the same name is moved into `left` below to start the
        // next hop.
        item.right = next.value();
        if (rel.variable) item.variable = rel.variable->name;
        properties_of(rel.properties, item.properties, item.properties_param);
        // `left` and `right` follow the written order even for `<-`; the direction alone tells
        // which end is the source.
        item.direction = rel.direction;
        items.emplace_back(std::move(item));
        left = std::move(next).value();
    }
    return {};
}

// Serves SET as well as the ON CREATE and ON MATCH actions of MERGE. The target is checked before
// the value, so when both are unbound the error names the target. Values are copied from the const
// item.
LowerResult<plan::PlanSetItem> lower_set_item(const SetItem& item, const Scope& scope) {
    if (const auto* sp = std::get_if<cypher::SetProperty>(&item)) {
        const auto* v = sp->property.target->get_if<Variable>();
        if (!v) return err(set_target_error(sp->property.target->span));
        if (!scope.contains(v->name.name)) return err(plan::binding_not_found(v->name));
        auto bound = scope.require_bound(sp->value);
        if (!bound) return err(std::move(bound).error());
        return plan::PlanSetItem{plan::SetProperty{v->name.name, sp->property.key.name, sp->value}};
    }
    if (const auto* rp = std::get_if<cypher::ReplaceProperties>(&item)) {
        if (auto t = bound_target(rp->variable, scope); !t) return t;
        auto bound = scope.require_bound(rp->value);
        if (!bound) return err(std::move(bound).error());
        return plan::PlanSetItem{plan::ReplaceProperties{rp->variable.name, rp->value}};
    }
    if (const auto* mp = std::get_if<cypher::MergeProperties>(&item)) {
        if (auto t = bound_target(mp->variable, scope); !t) return t;
        auto bound = scope.require_bound(mp->value);
        if (!bound) return err(std::move(bound).error());
        return plan::PlanSetItem{plan::MergeProperties{mp->variable.name, mp->value}};
    }
    // The last alternative is taken without a test, so a new kind of SetItem needs its own branch
    // above, or `std::get` throws here. Labels hold no expression, which leaves only the target to
    // check.
    const auto& al = std::get<cypher::AddLabels>(item);
    if (auto t = bound_target(al.variable, scope); !t) return t;
    plan::AddLabels out{al.variable.name, {}};
    for (const auto& l : al.labels) out.labels.push_back(l.name);
    return plan::PlanSetItem{std::move(out)};
}

// All patterns of the clause fill one item list and share the scope, so `CREATE (a:A),
// (a)-[:R]->(b:B)` yields a, b and R, with `a` created once.
LowerResult<LogicalPlan> lower_create(const CreateClause& c, LogicalPlan input, Scope& scope) {
    std::vector<plan::CreateItem> items;
    for (const auto& part : c.patterns) {
        if (part.path_variable) {
            return err(plan::unsupported_feature("path bindings inside CREATE are not yet supported", part.span));
        }
        auto r = lower_create_path(part, items, scope);
        if (!r) return err(std::move(r).error());
    }
    return LogicalPlan{plan::Create{std::move(items), plan::box(std::move(input))}};
}

LowerResult<LogicalPlan> lower_merge(const MergeClause& c, LogicalPlan input, Scope& scope) {
    if (c.pattern.path_variable) {
        return err(plan::unsupported_feature("path bindings inside MERGE are not yet supported", c.pattern.span));
    }
    plan::Merge m;
    // The pattern is lowered as things to create, so the label, type and direction rules of CREATE
    // hold for MERGE too. It must run before the actions, because it binds the names that `ON
    // CREATE SET a.x = 1` refers to.
    auto r = lower_create_path(c.pattern, m.pattern, scope);
    if (!r) return err(std::move(r).error());
    for (const auto& action : c.actions) {
        for (const auto& item : action.items) {
            auto set = lower_set_item(item, scope);
            if (!set) return err(std::move(set).error());
            (action.on_create ? m.on_create : m.on_match).push_back(std::move(set).value());
        }
    }
    m.input = plan::box(std::move(input));
    return LogicalPlan{std::move(m)};
}

// Items keep their written order, and the scope is only read: SET binds nothing.
LowerResult<LogicalPlan> lower_set(const SetClause& c, LogicalPlan input, Scope& scope) {
    std::vector<plan::PlanSetItem> items;
    for (const auto& item : c.items) {
        auto set = lower_set_item(item, scope);
        if (!set) return err(std::move(set).error());
        items.push_back(std::move(set).value());
    }
    return LogicalPlan{plan::Set{std::move(items), plan::box(std::move(input))}};
}

// Each item is either labels or one property. The target must be a bound variable in both cases,
// and the scope does not change.
LowerResult<LogicalPlan> lower_remove(const RemoveClause& c, LogicalPlan input, Scope& scope) {
    std::vector<plan::PlanRemoveItem> items;
    for (const auto& item : c.items) {
        if (const auto* rl = std::get_if<cypher::RemoveLabels>(&item)) {
            if (!scope.contains(rl->variable.name)) return err(plan::binding_not_found(rl->variable));
            plan::RemoveLabels out{rl->variable.name, {}};
            for (const auto& l : rl->labels) out.labels.push_back(l.name);
            items.emplace_back(std::move(out));
            continue;
        }
        const auto& prop = std::get<cypher::RemoveProperty>(item).property;
        const auto* v = prop.target->get_if<Variable>();
        if (!v) return err(set_target_error(prop.span));
        if (!scope.contains(v->name.name)) {
            return err(plan::lower_error(LowerErrorKind::BindingNotFound,
                                         "binding `" + v->name.name + "` is not in scope",
                                         prop.target->span));
        }
        items.emplace_back(plan::RemoveProperty{v->name.name, prop.key.name});
    }
    return LogicalPlan{plan::Remove{std::move(items), plan::box(std::move(input))}};
}

LowerResult<LogicalPlan> lower_delete(const DeleteClause& c, LogicalPlan input, Scope& scope) {
    // Every expression is checked before the plan is built. Deleting does not unbind, so the names
    // stay in scope for later clauses.
    for (const auto& e : c.exprs) {
        auto bound = scope.require_bound(e);
        if (!bound) return err(std::move(bound).error());
    }
    return LogicalPlan{plan::Delete{c.exprs, plan::box(std::move(input)), c.detach}};
}

LowerResult<LogicalPlan> lower_foreach(const ForeachClause& c, LogicalPlan input, Scope& scope) {
    // The list is checked before the loop variable is bound, so in `FOREACH (x IN x | ...)` the
    // second `x` must already exist outside.
    auto bound = scope.require_bound(c.list);
    if (!bound) return err(std::move(bound).error());
    std::vector<std::string> args(scope.names().begin(), scope.names().end());
    args.push_back(c.variable.name);
    // The body is a separate plan that grows from this leaf, which supplies the outer names and
    // the loop variable. Each clause then takes the plan so far as its input, so the last clause
    // ends up on top.
    LogicalPlan body{plan::Argument{std::move(args)}};
    // `insert` returns false for a name that was already there. Remembering this keeps an outer
    // variable of the same name in scope when the loop variable is erased at the end.
    bool was_bound = !scope.insert(c.variable.name);
    for (const auto& clause : c.body) {
        // A placeholder: every branch assigns it or returns. The scope is passed on with the loop
        // variable in it, so a nested FOREACH can use the outer one.
        LowerResult<LogicalPlan> next = LogicalPlan{};
        if (const auto* x = clause.get_if<CreateClause>()) {
            next = lower_create(*x, std::move(body), scope);
        } else if (const auto* x = clause.get_if<MergeClause>()) {
            next = lower_merge(*x, std::move(body), scope);
        } else if (const auto* x = clause.get_if<SetClause>()) {
            next = lower_set(*x, std::move(body), scope);
        } else if (const auto* x = clause.get_if<RemoveClause>()) {
            next = lower_remove(*x, std::move(body), scope);
        } else if (const auto* x = clause.get_if<DeleteClause>()) {
            next = lower_delete(*x, std::move(body), scope);
        } else if (const auto* x = clause.get_if<ForeachClause>()) {
            next = lower_foreach(*x, std::move(body), scope);
        } else {
            return err(plan::unsupported_feature(
                "FOREACH body may only contain CREATE, SET, MERGE, REMOVE, DELETE, or a nested "
                "FOREACH",
                clause_span(clause)));
        }
        if (!next) return next;
        // Each clause adds at least one level to the body, so the depth is checked as it grows,
        // not once at the end.
        auto depth = check_depth(*next, c.span);
        if (!depth) return err(std::move(depth).error());
        body = std::move(next).value();
    }
    if (!was_bound) scope.erase(c.variable.name);
    return LogicalPlan{plan::Foreach{c.variable.name, c.list, plan::box(std::move(input)),
                                     plan::box(std::move(body))}};
}

}  // namespace korvel::lower
