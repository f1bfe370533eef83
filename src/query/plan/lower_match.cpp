// MATCH and OPTIONAL MATCH: pattern parts, named and shortest paths, the WHERE.
#include "query/plan/lower.h"

namespace korvel::lower {

namespace {

using namespace cypher;
using plan::LowerErrorKind;

// A named path over fixed hops, or over several hops some of which are variable-length: `p`
// is `__path` of the elements, a variable-length hop contributing its segment path.
LowerResult<LogicalPlan> lower_named_path(const PathPattern& part, std::optional<LogicalPlan> input,
                                          Scope& scope) {
    const Identifier& p = *part.path_variable;
    // Naming the anonymous elements changes the chain, and `part` is const, so the work is done on
    // a copy.
    PatternChain copy = part.chain;
    // Every element needs a name because `__path` refers to its arguments by variable. The counter
    // lives in the scope, so a second named path goes on numbering: with the counter at 0,
    // `(a)-[]->()` gets " anon0" for the relationship and " anon1" for the end node.
    auto name = [&](std::optional<Identifier>& v, Span span) {
        if (!v) v = Identifier{" anon" + std::to_string(scope.anon_counter++), span, false};
    };
    name(copy.start.variable, copy.start.span);
    bool var_length = false;
    for (auto& hop : copy.hops) {
        name(hop.relationship.variable, hop.relationship.span);
        name(hop.node.variable, hop.node.span);
        var_length = var_length || hop.relationship.length.has_value();
    }
    // One variable-length hop is the Expand's own path; among others each segment is bound
    // under a hidden name and spliced into `__path`.
    bool single_segment = var_length && copy.hops.size() == 1;
    std::vector<std::string> segments;
    PatternOptions options;
    // `lower_pattern` appends one entry per hop to this vector: a generated name for a
    // variable-length hop, an empty string for a fixed one.
    if (var_length && !single_segment) options.segments = &segments;
    auto lowered = lower_pattern(copy, std::move(input), options, scope);
    if (!lowered) return lowered;
    // The path name is bound after its pattern, so a map inside the pattern cannot read it through
    // this binding. A pattern element with the same name, as in `p = (p)-[r]->(b)`, is caught
    // here.
    if (!scope.insert(p.name)) return err(plan::double_binding(p.name, p.span));
    if (single_segment) return attach_path_variable(std::move(lowered).value(), p.name);
    FunctionCall call;
    call.name.push_back(Identifier{"__path", p.span, false});
    call.name_span = p.span;
    // Arguments alternate node, relationship or segment, node. `(a)-[r*1..2]->(b)-[s]->(c)` gives
    // a, __anon0, b, s, c when no `__anon` name is taken yet; with no hops the start node is the
    // sole argument.
    call.args.push_back(variable_expr(copy.start.variable->name, p.span));
    for (size_t i = 0; i < copy.hops.size(); ++i) {
        const auto& hop = copy.hops[i];
        // The vector stays empty when no hop is variable-length, so that is tested before
        // indexing.
        bool segment = !segments.empty() && !segments[i].empty();
        call.args.push_back(
            variable_expr(segment ? segments[i] : hop.relationship.variable->name, p.span));
        call.args.push_back(variable_expr(hop.node.variable->name, p.span));
    }
    std::vector<plan::ProjectItem> items;
    items.push_back(plan::ProjectItem{p.name, Expr(p.span, std::move(call))});
    return LogicalPlan{
        plan::Project{std::move(items), plan::box(std::move(lowered).value()), false, false}};
}

// Refuses every form the search cannot take, then lowers the hop as an ordinary pattern with a
// search mode set. Both endpoints are required to be bound, so the pattern continues from the
// source and its Expand is marked as having a bound target.
LowerResult<LogicalPlan> lower_shortest(const PathPattern& part, std::optional<LogicalPlan> input,
                                        Scope& scope) {
    if (!part.path_variable) {
        return err(plan::unsupported_feature(
            "shortestPath / allShortestPaths require a path variable (e.g. `MATCH p = "
            "shortestPath(...)`)",
            part.span));
    }
    const PatternChain& c = part.chain;
    if (c.hops.size() != 1) {
        return err(plan::unsupported_feature(
            "shortestPath accepts a single relationship hop; split multi-leg paths across "
            "separate MATCH clauses",
            part.span));
    }
    const RelationshipPattern& rel = c.hops[0].relationship;
    // A hop without a length is refused too. The kind is tested before the value because a
    // parameter bound has no number to compare at planning time. Only the upper end matters:
    // `*1..5` passes with 5.
    if (!rel.length || rel.length->max.kind == RangeBound::Kind::Parameter ||
        rel.length->max.value == kUnboundedLength) {
        return err(plan::unsupported_feature(
            "shortestPath requires a finite upper bound (e.g. `*..15` or `*1..5`); unbounded `*` "
            "is rejected",
            rel.span));
    }
    if (!c.start.variable) {
        return err(plan::unsupported_feature(
            "shortestPath source must reference a previously bound node (e.g. `MATCH (a:Person "
            "...) MATCH p = shortestPath((a)-[*..15]-(b))`)",
            c.start.span));
    }
    const NodePattern& end = c.hops[0].node;
    if (!end.variable) {
        return err(plan::unsupported_feature("shortestPath target must reference a previously bound node",
                               end.span));
    }
    // Both optionals were checked above, so taking their addresses is valid. The source comes
    // first, so when neither endpoint is bound the error names the source.
    for (const Identifier* v : {&*c.start.variable, &*end.variable}) {
        if (!scope.contains(v->name)) {
            return err(plan::unsupported_feature(
                "shortestPath endpoint `" + v->name +
                    "` must be bound by a previous MATCH in v0 (e.g. `MATCH (a:...), (b:...) "
                    "MATCH p = shortestPath((a)-[*..15]-(b))`)",
                v->span));
        }
    }
    const Identifier& p = *part.path_variable;
    // The endpoints are already in scope, so a path named after one of them fails here, and a
    // relationship variable with the path's name fails later in `lower_pattern`.
    if (!scope.insert(p.name)) return err(plan::double_binding(p.name, p.span));
    PatternOptions options;
    options.mode = part.kind == PathKind::ShortestPath ? ShortestPathMode::Shortest
                                                       : ShortestPathMode::AllShortest;
    auto lowered = lower_pattern(c, std::move(input), options, scope);
    if (!lowered) return lowered;
    return attach_path_variable(std::move(lowered).value(), p.name);
}

// The parts and the WHERE of a clause whose every match is required.
LowerResult<LogicalPlan> lower_required(MatchClause& m, std::optional<LogicalPlan> input,
                                        Scope& scope, bool optional_hops) {
    std::optional<LogicalPlan> current = std::move(input);
    for (const PathPattern& part : m.patterns) {
        LowerResult<LogicalPlan> next = LogicalPlan{};
        if (part.kind != PathKind::Plain) {
            next = lower_shortest(part, std::move(current), scope);
        } else if (part.path_variable) {
            next = lower_named_path(part, std::move(current), scope);
        } else {
            PatternOptions options;
            // `lower_match` passes true only after `single_optional_hop` has established that
            // there is one plain part, so the other two branches need no optional form.
            options.optional = optional_hops;
            next = lower_pattern(part.chain, std::move(current), options, scope);
        }
        if (!next) return next;
        // Every part stacks on the plan before it, so a clause with many parts is measured after
        // each one and stops at the first that is too deep.
        if (m.patterns.size() > kCheckedRun) {
            auto depth = check_depth(*next, part.span);
            if (!depth) return err(std::move(depth).error());
        }
        current = std::move(next).value();
    }
    if (m.where) {
        // Checked once all parts are lowered, so the WHERE may read a name from any of them,
        // whereas a property map sees only what is bound by its own point in the pattern.
        auto bound = scope.require_bound(*m.where);
        if (!bound) return err(std::move(bound).error());
        return lower_where(std::move(*current), std::move(*m.where), scope);
    }
    return std::move(*current);
}

// True for a `$params` map and for an empty `{}` as well. An optional hop skips the target's map,
// so a parameter map must take the general route, where it is reported.
bool has_map(const std::optional<PatternProperties>& p) { return p.has_value(); }

// One hop from a bound, unconstrained node, with nothing else to test: OptionalExpand gives
// exactly the optional rows.
bool single_optional_hop(const MatchClause& m, const std::optional<LogicalPlan>& input,
                         const Scope& scope) {
    if (m.patterns.size() != 1 || m.where || !input) return false;
    const PathPattern& part = m.patterns[0];
    if (part.kind != PathKind::Plain || part.path_variable || part.chain.hops.size() != 1) {
        return false;
    }
    const NodePattern& head = part.chain.start;
    const PatternHop& hop = part.chain.hops[0];
    // A filter for any of these would sit outside the optional expansion and drop the row that
    // should survive with nulls. Plain target labels may stay because the Expand carries them
    // itself: `(a)-[r:T]->(b:L)` with `a` bound qualifies, while `(b:L {x: 1})` does not.
    return head.variable && scope.contains(head.variable->name) && head.labels.names.empty() &&
           !has_map(head.properties) && !has_map(hop.relationship.properties) &&
           !has_map(hop.node.properties);
}

}  // namespace

LowerResult<LogicalPlan> lower_match(MatchClause& m, std::optional<LogicalPlan> input,
                                     Scope& scope) {
    if (!m.optional) return lower_required(m, std::move(input), scope, false);
    // Tested ahead of both routes, because the subplan below is lowered as required and would not
    // trigger the same check in `lower_pattern`.
    for (const PathPattern& part : m.patterns) {
        for (const PatternHop& hop : part.chain.hops) {
            if (hop.node.labels.any_of && hop.node.labels.names.size() >= 2) {
                return err(plan::unsupported_feature(
                    "a `|` label disjunction on the target of an OPTIONAL MATCH is not supported "
                    "yet",
                    hop.node.span));
            }
        }
    }
    if (single_optional_hop(m, input, scope)) return lower_required(m, std::move(input), scope, true);

    // The whole clause is optional: it runs as a subplan per input row, and a row for which it
    // finds nothing is kept once with every name the clause introduces null.
    NameSet mentioned;
    auto node_names = [&](const std::optional<Identifier>& v,
                          const std::optional<PatternProperties>& props) {
        if (v) mentioned.insert(v->name);
        if (const auto* map = props ? std::get_if<MapLiteral>(&*props) : nullptr) {
            for (const auto& e : map->entries) expr::collect_referenced(*e.value, mentioned);
        }
    };
    for (const PathPattern& part : m.patterns) {
        if (part.path_variable) mentioned.insert(part.path_variable->name);
        node_names(part.chain.start.variable, part.chain.start.properties);
        for (const auto& hop : part.chain.hops) {
            node_names(hop.relationship.variable, hop.relationship.properties);
            node_names(hop.node.variable, hop.node.properties);
        }
    }
    if (m.where) expr::collect_referenced(*m.where, mentioned);
    std::vector<std::string> imports;
    // Only names already bound outside are imported; the rest are introduced by the clause or
    // reported as unbound while it is lowered. With {a, c} in scope, `(a)-[r]->(b) WHERE b.x =
    // c.x` imports a and c and introduces b and r.
    for (const auto& n : mentioned) {
        if (scope.contains(n)) imports.push_back(n);
    }
    // The copy lets the clause's new names be found by comparison afterwards, and an error leaves
    // the caller's scope unchanged.
    Scope inner = scope;
    std::optional<LogicalPlan> start;
    // With nothing to import, the subplan starts from its own scan instead of an Argument.
    if (!imports.empty()) start = LogicalPlan{plan::Argument{std::move(imports)}};
    auto sub = lower_required(m, std::move(start), inner, false);
    if (!sub) return sub;
    std::vector<std::string> introduced;
    for (const auto& n : inner.names()) {
        if (!scope.contains(n)) introduced.push_back(n);
    }
    // The names must reach the outer scope before the vector is moved into the Apply. The counter
    // follows, so later named paths do not repeat a generated name.
    for (const auto& n : introduced) scope.insert(n);
    scope.anon_counter = inner.anon_counter;
    LogicalPlan outer = input ? std::move(*input) : LogicalPlan{plan::Empty{}};
    return LogicalPlan{plan::Apply{plan::box(std::move(outer)), plan::box(std::move(sub).value()),
                                   true, std::move(introduced)}};
}

}  // namespace korvel::lower
