// Pattern chains into scans, lookups, expansions and the filters that labels and property
// maps ask for.
#include <string>

#include "query/plan/lower.h"

namespace korvel::lower {

namespace {

using namespace cypher;
using plan::LowerErrorKind;

LowerError params_spread(const PropertiesParameter& p) {
    return plan::lower_error(
        LowerErrorKind::UnsupportedFeature,
        "$params spread in a MATCH pattern is not supported yet; list the keys explicitly in WHERE",
        p.span);
}

// Puts a Filter on top of `p` in place: the node moves once, into its box.
void stack_filter(LogicalPlan& p, Expr predicate) {
    // The old node has to be boxed before `emplace` destroys what `p` holds. Each call adds an
    // outer layer, so `{x: 1, y: 2}` ends as the y filter over the x filter.
    plan::PlanBox input = plan::box(std::move(p));
    p.node.emplace<plan::Filter>(std::move(predicate), std::move(input));
}

// Filters for every entry of a node's map, in written order; `skip_id` leaves `_id` out. A
// value may read only names bound before it: a later part's name has no value here yet.
LowerResult<void> filter_map(LogicalPlan& p, const std::string& name,
                             const std::optional<PatternProperties>& props, Span span,
                             bool skip_id, const Scope& scope) {
    if (!props) return {};
    if (const auto* param = std::get_if<PropertiesParameter>(&*props)) {
        return err(params_spread(*param));
    }
    for (const auto& entry : std::get<MapLiteral>(*props).entries) {
        // Runs before the `_id` skip, so the value given to a NodeById lookup is checked as well.
        auto bound = scope.require_bound(*entry.value);
        if (!bound) return err(std::move(bound).error());
        if (skip_id && entry.key.name == "_id") continue;
        stack_filter(p, property_equality(name, entry.key.name, *entry.value, span));
    }
    return {};
}

// Label filters for a node whose labels are not all enforced elsewhere: from the `first`-th
// label of a conjunction, or the whole disjunction.
void filter_labels(LogicalPlan& p, const std::string& name, const LabelExpression& labels,
                   size_t first, Span span) {
    // A disjunction is tested whole and ignores `first`, since no single label of it can be
    // enforced by the scan. For `:A:B` with `first` 1, the scan has taken A and one filter tests
    // B.
    if (labels.any_of && labels.names.size() >= 2) {
        stack_filter(p, label_disjunction(name, labels.names, span));
        return;
    }
    for (size_t i = first; i < labels.names.size(); ++i) {
        stack_filter(p, label_predicate(name, labels.names[i].name, span));
    }
}

bool has_id_entry(const MapLiteral& m) {
    for (const auto& e : m.entries) {
        if (e.key.name == "_id") return true;
    }
    return false;
}

// `all(x IN rels WHERE x.key = value)`: a map on a variable-length hop holds for every
// relationship of the segment.
Expr all_relationships(const std::string& rels, const std::string& x, const MapEntry& entry,
                       Span span) {
    // `x` must differ from every name in scope, or the quantifier would hide a variable that the
    // entry's value reads.
    Quantifier q;
    q.kind = QuantifierKind::All;
    q.variable = Identifier{x, span, false};
    q.list = box(variable_expr(rels, span));
    q.predicate = box(property_equality(x, entry.key.name, *entry.value, span));
    q.span = span;
    return Expr(span, std::move(q));
}

}  // namespace

LogicalPlan cross_with_input(std::optional<LogicalPlan> input, LogicalPlan leaf) {
    // Empty is the neutral side: paired with it, the other plan is returned unwrapped. Otherwise
    // the running plan goes on the left.
    if (!input || input->is<plan::Empty>()) return leaf;
    if (leaf.is<plan::Empty>()) return std::move(*input);
    return LogicalPlan{plan::CrossProduct{plan::box(std::move(*input)), plan::box(std::move(leaf))}};
}

Expr variable_expr(const std::string& name, Span span) {
    return Expr(span, Variable{Identifier{name, span, false}});
}

Expr property_equality(const std::string& variable, const std::string& key, const Expr& value,
                       Span span) {
    Expr target = variable_expr(variable, span);
    Expr access(span, PropertyAccess{box(std::move(target)), Identifier{key, span, false}, span});
    // `value` arrives by const reference, so the pattern keeps its own expression. The generated
    // nodes carry `span`, which ties them to the pattern element they came from.
    return Expr(span, BinaryOp{BinaryOperator::Equal, box(std::move(access)), box(value)});
}

Expr label_predicate(const std::string& variable, const std::string& label, Span span) {
    FunctionCall call;
    call.name.push_back(Identifier{"__label_eq", span, false});
    call.name_span = span;
    call.args.push_back(variable_expr(variable, span));
    call.args.emplace_back(span, Literal{label});
    return Expr(span, std::move(call));
}

Expr label_disjunction(const std::string& variable, const std::vector<Identifier>& labels,
                       Span span) {
    // Needs at least one label, because the first seeds the chain. The result leans left: A, B, C
    // becomes (A OR B) OR C.
    Expr acc = label_predicate(variable, labels.front().name, span);
    for (size_t i = 1; i < labels.size(); ++i) {
        acc = Expr(span, BinaryOp{BinaryOperator::Or, box(std::move(acc)),
                                  box(label_predicate(variable, labels[i].name, span))});
    }
    return acc;
}

// Returns the lowest free number but does not reserve it, so the caller must insert the name
// before asking for another. With `__anon0` in scope the result is `__anon1`.
std::string fresh_anon_name(const Scope& scope) {
    for (uint64_t i = 0;; ++i) {
        std::string name = "__anon" + std::to_string(i);
        if (!scope.contains(name)) return name;
    }
}

LogicalPlan attach_path_variable(LogicalPlan p, const std::string& name) {
    // Filters stacked on the Expand are looked through without recursion.
    LogicalPlan* cur = &p;
    while (auto* f = cur->get_if<plan::Filter>()) cur = f->input.get();
    // When the node under the filters is not an Expand, the plan comes back unchanged. With
    // several hops this would name only the last one, so callers use it for single-hop chains.
    if (auto* e = cur->get_if<plan::Expand>()) e->path_variable = name;
    return p;
}

// Builds the plan from the head outwards, one Expand per hop, each wrapped in the filters it needs
// before the next hop goes on top. Names enter `scope` as they are met and stay there on failure,
// so a caller that must undo them passes a copy.
LowerResult<LogicalPlan> lower_pattern(const PatternChain& chain, std::optional<LogicalPlan> input,
                                       const PatternOptions& options, Scope& scope) {
    const NodePattern& head = chain.start;
    std::string prev;  // the name of the node before the next relationship
    LogicalPlan current;
    if (head.variable && scope.contains(head.variable->name)) {
        // A bound head continues the running plan; its labels and map still constrain it.
        prev = head.variable->name;
        // A bound name without a running plan has to be supplied from outside, so an Argument
        // brings it in.
        current = input ? std::move(*input)
                        : LogicalPlan{plan::Argument{{prev}}};
        auto filtered = filter_map(current, prev, head.properties, head.span, false, scope);
        if (!filtered) return err(std::move(filtered).error());
        filter_labels(current, prev, head.labels, 0, head.span);
    } else {
        std::optional<std::string> scan_label;
        // The scan takes a single label, so a disjunction leaves it unlabelled and is filtered
        // afterwards.
        if (!head.labels.names.empty() && !head.labels.any_of) {
            scan_label = head.labels.names.front().name;
        }
        prev = head.variable ? head.variable->name : fresh_anon_name(scope);
        // Inserted before the map is checked, so a value may read the node itself, and the next
        // generated name will differ.
        if (!scope.insert(prev)) return err(plan::double_binding(prev, head.span));
        if (head.properties) {
            // Must come before the `std::get` below, which throws if the properties are not a map
            // literal.
            if (const auto* param = std::get_if<PropertiesParameter>(&*head.properties)) {
                return err(params_spread(*param));
            }
        }
        const MapLiteral* map = head.properties ? &std::get<MapLiteral>(*head.properties) : nullptr;
        if (map && has_id_entry(*map)) {
            // `(n:A|B {_id: 1})` is refused too, since a disjunction yields no scan label. A bound
            // head does not get this far; its `_id` is an ordinary equality filter.
            if (!scan_label) {
                return err(plan::lower_error(
                    LowerErrorKind::UnsupportedFeature,
                    "_id-lookup requires an explicit label (e.g. `MATCH (n:Label {_id: $x})`)",
                    head.span));
            }
            const Expr* id = nullptr;
            for (const auto& e : map->entries) {
                if (e.key.name == "_id") {
                    id = e.value.get();
                    break;
                }
            }
            // The running plan becomes the lookup's child rather than one side of a cross product,
            // so the id expression can read names from its rows.
            LogicalPlan base = input ? std::move(*input) : LogicalPlan{plan::Empty{}};
            current = LogicalPlan{
                plan::NodeById{plan::box(std::move(base)), scan_label, prev, *id}};
            // The lookup already enforces the id and the first label, so both are left out of the
            // filters.
            auto filtered = filter_map(current, prev, head.properties, head.span, true, scope);
            if (!filtered) return err(std::move(filtered).error());
            filter_labels(current, prev, head.labels, 1, head.span);
        } else {
            current = cross_with_input(std::move(input),
                                       LogicalPlan{plan::NodeScan{scan_label, prev, {}, {}}});
            auto filtered = filter_map(current, prev, head.properties, head.span, false, scope);
            if (!filtered) return err(std::move(filtered).error());
            filter_labels(current, prev, head.labels, 1, head.span);
        }
    }

    for (size_t h = 0; h < chain.hops.size(); ++h) {
        const RelationshipPattern& rel = chain.hops[h].relationship;
        const NodePattern& node = chain.hops[h].node;
        std::optional<std::vector<std::string>> types;
        if (!rel.types.empty()) {
            types.emplace();
            for (const auto& t : rel.types) types->push_back(t.name);
        }
        std::optional<std::string> rel_var;
        if (rel.variable) {
            rel_var = rel.variable->name;
            // A relationship name cannot be reused, unlike a node name: `(a)-[r]->(b)-[r]->(c)`
            // fails at the second r.
            if (!scope.insert(*rel_var)) return err(plan::double_binding(*rel_var, rel.span));
        }
        const MapLiteral* rel_map = nullptr;
        if (rel.properties) {
            if (const auto* param = std::get_if<PropertiesParameter>(&*rel.properties)) {
                return err(params_spread(*param));
            }
            rel_map = &std::get<MapLiteral>(*rel.properties);
            // An empty map tests nothing, so it neither forces a generated name nor blocks a
            // shortest-path search.
            if (rel_map->entries.empty()) rel_map = nullptr;
        }
        if (rel_map && options.mode != ShortestPathMode::Off) {
            // Filtering after the search would keep paths that are not the shortest matching.
            return err(plan::lower_error(
                LowerErrorKind::UnsupportedFeature,
                "a property map on the relationship of shortestPath / allShortestPaths is not "
                "supported yet",
                rel.span));
        }
        if (rel_map && !rel_var) {
            // The map is tested on the relationship, so it needs a name.
            rel_var = fresh_anon_name(scope);
            scope.insert(*rel_var);
        }
        std::string target = node.variable ? node.variable->name : fresh_anon_name(scope);
        // Decided before the insert below, which would make every target look bound. In
        // `(a)-[r]->(b)-[s]->(a)` the second hop finds `a` bound, so its Expand must arrive at
        // that node instead of binding a new one.
        bool target_bound = node.variable && scope.contains(target);
        if (!target_bound) scope.insert(target);
        if (options.optional && node.labels.any_of && node.labels.names.size() >= 2) {
            return err(plan::lower_error(
                LowerErrorKind::UnsupportedFeature,
                "a `|` label disjunction on the target of an OPTIONAL MATCH is not supported yet",
                node.span));
        }
        std::vector<std::string> target_labels;
        // Labels that must all hold go into the Expand; a disjunction is left to a filter above
        // it.
        if (!node.labels.any_of) {
            for (const auto& l : node.labels.names) target_labels.push_back(l.name);
        }
        std::optional<std::string> segment;
        if (options.segments) {
            // An entry is added even for a fixed hop, because `lower_named_path` indexes this
            // vector by hop number.
            options.segments->emplace_back();
            if (rel.length) {
                segment = fresh_anon_name(scope);
                scope.insert(*segment);
                options.segments->back() = *segment;
            }
        }
        // `prev` is not read again before it takes `target`'s name.
        plan::PlanBox below = plan::box(std::move(current));
        // `target` and `rel_var` are passed as copies because the filters below still use them.
        current.node.emplace<plan::Expand>(std::move(below), std::move(prev), target,
                                           std::move(target_labels), std::move(types), rel_var,
                                           std::move(segment), rel.length, options.optional,
                                           target_bound, rel.direction, options.mode);
        if (rel_map) {
            // This name exists only inside the quantifier, so it is not added to the scope and a
            // later hop may use it again. `-[r*1..3 {w: 1}]->` becomes `all(__anon0 IN r WHERE
            // __anon0.w = 1)` when that name is free.
            std::string x = rel.length ? fresh_anon_name(scope) : std::string();
            for (const auto& entry : rel_map->entries) {
                // The target is already in scope, so a relationship's map may read it: `(a)-[r {x:
                // b.y}]->(b)` is accepted.
                auto bound = scope.require_bound(*entry.value);
                if (!bound) return err(std::move(bound).error());
                stack_filter(current, rel.length ? all_relationships(*rel_var, x, entry, rel.span)
                                                 : property_equality(*rel_var, entry.key.name,
                                                                     *entry.value, rel.span));
            }
        }
        // A filter above an optional Expand would remove its null rows. Nothing is lost by
        // skipping it: `single_optional_hop` admits no target map, and a disjunction was refused
        // above.
        if (!options.optional) {
            auto filtered = filter_map(current, target, node.properties, node.span, false, scope);
            if (!filtered) return err(std::move(filtered).error());
            if (node.labels.any_of && node.labels.names.size() >= 2) {
                stack_filter(current, label_disjunction(target, node.labels.names, node.span));
            }
        }
        // Short chains are checked with their clause; a long one must stop at the limit.
        if (chain.hops.size() > kCheckedRun) {
            auto depth = check_depth(current, chain.span);
            if (!depth) return err(std::move(depth).error());
        }
        // Moved last, since the filters of this hop read `target`; the next hop starts from it.
        prev = std::move(target);
    }
    return current;
}

}  // namespace korvel::lower
