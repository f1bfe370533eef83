// The lowering driver: UNION branches, the clause walk of one branch, UNWIND, CALL procedures
// and CALL subqueries.
#include <iterator>

#include "query/parser/printer.h"
#include "query/plan/lower.h"

namespace korvel::lower {

namespace {

using namespace cypher;
using plan::LowerErrorKind;

// Separates with a comma and a space and gives an empty string for no names; lower_query uses it
// to show both column lists in its UNION error.
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    return out;
}

// The case numbers are positions in the clause variant, so reordering or inserting alternatives
// there means renumbering here. Null means that the clause is not a schema command and lowering
// goes on.
const char* schema_statement_name(const Clause& c) {
    switch (c.node.index()) {
        case 10: return "CREATE VECTOR INDEX";
        case 11: return "CREATE FULLTEXT INDEX";
        case 12: return "DROP VECTOR INDEX";
        case 13: return "DROP INDEX";
        case 14: return "CREATE CONSTRAINT";
        case 15: return "CREATE INDEX";
        case 16: return "SHOW CONSTRAINTS / SHOW INDEXES";
        default: return nullptr;
    }
}

LowerResult<LogicalPlan> lower_unwind(UnwindClause& u, std::optional<LogicalPlan> current,
                                      Scope& scope) {
    LogicalPlan input = current ? std::move(*current) : LogicalPlan{plan::Empty{}};
    // The list is checked before the alias enters the scope, so it cannot refer to the name that
    // this same UNWIND introduces.
    auto bound = scope.require_bound(u.expr);
    if (!bound) return err(std::move(bound).error());
    if (!scope.insert(u.alias.name)) return err(plan::double_binding(u.alias.name, u.alias.span));
    return LogicalPlan{plan::Unwind{u.alias.name, std::move(u.expr), plan::box(std::move(input))}};
}

LowerResult<LogicalPlan> lower_call_procedure(CallProcedureClause& c,
                                              const std::optional<LogicalPlan>& current,
                                              Scope& scope) {
    if (current) return err(plan::invalid_pattern("CALL must be the first clause in a query", c.span));
    std::vector<plan::YieldColumn> yields;
    for (const auto& y : c.yields) {
        yields.push_back(plan::YieldColumn{y.name.name, y.alias ? y.alias->name : y.name.name});
    }
    // Each yielded name enters the scope in turn, so two columns with the same alias fail on the
    // second one, just like a name bound earlier.
    for (const auto& y : yields) {
        if (!scope.insert(y.alias)) return err(plan::double_binding(y.alias, c.span));
    }
    return LogicalPlan{plan::CallProcedure{c.name, std::move(c.args), std::move(yields), c.namespace_}};
}

// True when the body opens with a WITH that has at least one item that is a bare variable bound
// outside. With only a bound outside, WITH a, b is correlated and later fails on b, while WITH 1
// AS one is not correlated and is lowered as an independent query. An item such as a AS x also
// counts here, and is then refused by the stricter check in lower_call_subquery.
bool is_correlated(const Query& q, const Scope& outer) {
    const auto& clauses = q.first.clauses;
    if (clauses.empty() || outer.empty()) return false;
    const auto* with = clauses.front().get_if<WithClause>();
    if (!with || with->items.empty()) return false;
    for (const auto& item : with->items) {
        const auto* v = item.expr.get_if<Variable>();
        if (v && outer.contains(v->name.name)) return true;
    }
    return false;
}

// Lowers the body into its own plan, publishes the names it returns to the outer scope, then joins
// it to the outer plan. An uncorrelated body goes through lower_query with a fresh scope, a
// correlated one through lower_single_query on top of an Argument. The join is an optional Apply
// for a body without RETURN, a plain Apply when the body is correlated or writes, and otherwise a
// CrossProduct.
LowerResult<LogicalPlan> lower_call_subquery(CallSubqueryClause& c,
                                             std::optional<LogicalPlan> outer, Scope& scope) {
    Query& q = c.query;
    LogicalPlan sub;
    std::vector<std::string> exported;
    bool correlated = is_correlated(q, scope);
    // Read before the body is lowered, which consumes it.
    bool returns = !q.first.clauses.empty() && q.first.clauses.back().is<ReturnClause>();
    if (!correlated) {
        // No write-only wrapping is asked for, because a body without RETURN gets its
        // DiscardResult further down.
        auto lowered = lower_query(std::move(q), false);
        if (!lowered) return lowered;
        sub = std::move(lowered).value();
        if (returns) {
            NameSet names;
            plan::output_bindings(sub, names);
            exported.assign(names.begin(), names.end());
        }
    } else {
        if (!q.unions.empty()) {
            return err(plan::unsupported_feature(
                "a correlated CALL subquery (importing WITH) cannot use UNION yet", c.span));
        }
        // This reference stays usable below because only the clauses after the first are moved out
        // of the list.
        const auto& with = *q.first.clauses.front().get_if<WithClause>();
        bool plain = !with.where && with.order_by.empty() && !with.skip && !with.limit &&
                     !with.distinct;
        for (const auto& item : with.items) {
            plain = plain && !item.alias && item.expr.is<Variable>();
        }
        if (!plain) {
            return err(plan::unsupported_feature(
                "the importing WITH of a correlated CALL subquery may only list already-bound "
                "variables (no aliases, WHERE, ORDER BY, SKIP, LIMIT or DISTINCT)",
                with.span));
        }
        std::vector<std::string> imported;
        for (const auto& item : with.items) imported.push_back(item.expr.get_if<Variable>()->name.name);
        // The inner scope starts with the imported names alone, so other outer variables are not
        // bound inside the body.
        Scope inner;
        for (const auto& name : imported) {
            if (!scope.contains(name)) {
                return err(plan::invalid_pattern("CALL subquery imports a variable that is not bound in the outer query",
                                   with.span));
            }
            inner.insert(name);
        }
        // The importing WITH is dropped, since the Argument already supplies its variables. If
        // nothing follows it, the body is empty and the Argument itself becomes the subplan.
        std::vector<Clause> body(std::make_move_iterator(q.first.clauses.begin() + 1),
                                 std::make_move_iterator(q.first.clauses.end()));
        auto lowered = lower_single_query(body, inner, LogicalPlan{plan::Argument{imported}}, c.span);
        if (!lowered) return lowered;
        sub = std::move(lowered).value();
        exported = subquery_return_names(body, sub);
    }
    for (const auto& name : exported) scope.insert(name);

    if (!returns) {
        // A body without RETURN runs once per outer row and passes each row on once, whatever
        // it yields.
        LogicalPlan input = outer ? std::move(*outer) : LogicalPlan{plan::Empty{}};
        // DiscardResult leaves the subquery without rows, and the optional Apply then gives one
        // row for each input row. With 3 outer rows and a body that matches 5 times for each, 3
        // rows come out, not 15. No names are introduced, so the list is empty.
        return LogicalPlan{plan::Apply{
            plan::box(std::move(input)),
            plan::box(LogicalPlan{plan::DiscardResult{plan::box(std::move(sub))}}), true, {}}};
    }
    if (!outer) return sub;
    if (correlated || sub.contains_write()) {
        // A body that writes runs once per outer row, correlated or not.
        return LogicalPlan{
            plan::Apply{plan::box(std::move(*outer)), plan::box(std::move(sub)), false, {}}};
    }
    // The body neither reads outer variables nor writes, so pairing the two sides is enough: 3
    // outer rows and 2 body rows give 6.
    return LogicalPlan{plan::CrossProduct{plan::box(std::move(*outer)), plan::box(std::move(sub))}};
}

}  // namespace

Span clause_span(const Clause& c) {
    return std::visit(
        [](const auto& n) -> Span {
            using T = std::decay_t<decltype(n)>;
            // A WHERE is located by its expression; every other clause type must have a span
            // member, or this does not compile.
            if constexpr (std::is_same_v<T, WhereClause>) {
                return n.expr.span;
            } else {
                return n.span;
            }
        },
        c.node);
}

// The limit itself is allowed: a plan of 1000 levels passes and one of 1001 is refused.
LowerResult<void> check_depth(const LogicalPlan& p, Span span) {
    if (!plan::depth_exceeds(p, plan::kMaxPlanDepth)) return {};
    return err(plan::unsupported_feature(
        "plan nesting exceeds the limit of " + std::to_string(plan::kMaxPlanDepth), span));
}

// Decided by the last clause alone, so a branch that ends in MATCH or SET exposes nothing. A
// closing CALL subquery exposes rows only if its first query and all its UNION branches do, which
// is checked recursively.
bool returns_rows(const SingleQuery& q) {
    if (q.clauses.empty()) return false;
    const Clause& last = q.clauses.back();
    if (last.is<ReturnClause>() || last.is<CallProcedureClause>()) return true;
    if (const auto* sub = last.get_if<CallSubqueryClause>()) {
        if (!returns_rows(sub->query.first)) return false;
        for (const auto& u : sub->query.unions) {
            if (!returns_rows(u.query)) return false;
        }
        return true;
    }
    return false;
}

// An unaliased RETURN item is named by its printed expression, so this must run before lowering
// moves the expressions away. No value means the columns are unknown, as for a closing CALL
// subquery or a procedure without YIELD, and is different from an empty list.
std::optional<std::vector<std::string>> branch_columns(const std::vector<Clause>& clauses) {
    if (clauses.empty()) return std::nullopt;
    const Clause& last = clauses.back();
    if (const auto* r = last.get_if<ReturnClause>()) {
        std::vector<std::string> out;
        for (const auto& item : r->items) out.push_back(item.alias ? item.alias->name : to_string(item.expr));
        return out;
    }
    if (const auto* c = last.get_if<CallProcedureClause>(); c && !c->yields.empty()) {
        std::vector<std::string> out;
        for (const auto& y : c->yields) out.push_back(y.alias ? y.alias->name : y.name.name);
        return out;
    }
    return std::nullopt;
}

// May be called on a clause list that has been lowered already: it tests only the type of the last
// clause, which survives the move of its expressions, and takes the names from the plan.
std::vector<std::string> subquery_return_names(const std::vector<Clause>& clauses,
                                               const LogicalPlan& sub) {
    if (clauses.empty() || !clauses.back().is<ReturnClause>()) return {};
    NameSet names;
    plan::output_bindings(sub, names);
    return {names.begin(), names.end()};
}

// Threads one plan through the clauses: each takes the current plan as its input and leaves its
// result as the next one's, while the scope collects the bound names. The first error ends the
// walk.
LowerResult<LogicalPlan> lower_single_query(std::vector<Clause>& clauses, Scope& scope,
                                            std::optional<LogicalPlan> initial, Span span) {
    std::optional<LogicalPlan> current = std::move(initial);
    // Hands over the running plan, or Empty at the start of a branch. The reset matters because a
    // moved-from optional still counts as holding a value.
    auto input = [&]() {
        LogicalPlan p = current ? std::move(*current) : LogicalPlan{plan::Empty{}};
        current.reset();
        return p;
    };
    for (Clause& clause : clauses) {
        auto* node = &clause.node;
        Span cs = clause_span(clause);
        if (const char* schema = schema_statement_name(clause)) {
            return err(plan::unsupported_feature(std::string(schema) +
                                       " is a schema command and must be the sole statement; it "
                                       "cannot be lowered to a query plan",
                                   cs));
        }
        // These three act on variables that are already bound, so they cannot start a branch;
        // CREATE, MERGE and FOREACH can, and get Empty as input.
        bool needs_existing = clause.is<SetClause>() || clause.is<RemoveClause>() ||
                              clause.is<DeleteClause>();
        if (needs_existing && !current) {
            return err(plan::invalid_pattern("this clause requires a preceding MATCH/WITH/UNWIND", cs));
        }
        // Only a placeholder that the matching branch below overwrites. A new clause type needs
        // its own branch, or this default plan would replace the running one.
        LowerResult<LogicalPlan> next = LogicalPlan{};
        if (auto* m = std::get_if<MatchClause>(node)) {
            std::optional<LogicalPlan> in = std::move(current);
            current.reset();
            next = lower_match(*m, std::move(in), scope);
        } else if (auto* r = std::get_if<ReturnClause>(node)) {
            Projection p{&r->items, r->distinct, &r->order_by, &r->skip, &r->limit, nullptr};
            next = lower_projection(p, input(), scope);
        } else if (auto* w = std::get_if<WithClause>(node)) {
            Projection p{&w->items, w->distinct, &w->order_by, &w->skip, &w->limit, &w->where};
            next = lower_projection(p, input(), scope);
        } else if (clause.is<WhereClause>()) {
            return err(plan::invalid_pattern("free-standing WHERE clause should be attached to MATCH or WITH", cs));
        } else if (auto* u = std::get_if<UnwindClause>(node)) {
            std::optional<LogicalPlan> in = std::move(current);
            current.reset();
            next = lower_unwind(*u, std::move(in), scope);
        } else if (const auto* c = clause.get_if<CreateClause>()) {
            next = lower_create(*c, input(), scope);
        } else if (const auto* mg = clause.get_if<MergeClause>()) {
            next = lower_merge(*mg, input(), scope);
        } else if (const auto* s = clause.get_if<SetClause>()) {
            next = lower_set(*s, input(), scope);
        } else if (const auto* rm = clause.get_if<RemoveClause>()) {
            next = lower_remove(*rm, input(), scope);
        } else if (const auto* d = clause.get_if<DeleteClause>()) {
            next = lower_delete(*d, input(), scope);
        } else if (const auto* f = clause.get_if<ForeachClause>()) {
            next = lower_foreach(*f, input(), scope);
        } else if (auto* cs_ = std::get_if<CallSubqueryClause>(node)) {
            std::optional<LogicalPlan> in = std::move(current);
            current.reset();
            next = lower_call_subquery(*cs_, std::move(in), scope);
        } else if (auto* cp = std::get_if<CallProcedureClause>(node)) {
            // The running plan is passed by reference because it is only tested for presence; on
            // success there was none, so nothing is lost when the result replaces it.
            next = lower_call_procedure(*cp, current, scope);
        }
        if (!next) return next;
        // Checked after each clause, so the next one never receives a plan above the limit.
        auto depth = check_depth(*next, cs);
        if (!depth) return err(std::move(depth).error());
        current = std::move(next).value();
    }
    // Reached with no plan only when there are no clauses and no initial plan.
    if (!current) return err(plan::invalid_pattern("query produced no operators", span));
    return std::move(*current);
}

// Validates all branches first, while their clauses are still intact, then lowers them from left
// to right and adds the wrappers on top.
LowerResult<LogicalPlan> lower_query(Query q, bool wrap_write_only) {
    bool rows = returns_rows(q.first);
    for (const auto& u : q.unions) {
        if (returns_rows(u.query) != rows) {
            return err(plan::lower_error(
                LowerErrorKind::InvalidUnion,
                "UNION branches must either all expose result rows or all be write-only", q.span));
        }
    }
    if (rows && !q.unions.empty()) {
        auto first = branch_columns(q.first.clauses);
        if (first) {
            for (const auto& u : q.unions) {
                // The comparison is by position, so [a, b] and [b, a] do not match. A branch whose
                // columns are unknown is skipped, and if the first one's are unknown nothing is
                // compared.
                auto later = branch_columns(u.query.clauses);
                if (later && *later != *first) {
                    return err(plan::lower_error(
                        LowerErrorKind::InvalidUnion,
                        "UNION branches must return the same column names in the same order: "
                        "first branch returns [" + joined(*first) + "], a later branch returns [" +
                            joined(*later) + "]",
                        u.span));
                }
            }
        }
    }
    Scope scope;
    auto plan = lower_single_query(q.first.clauses, scope, std::nullopt, q.first.span);
    if (!plan) return plan;
    LogicalPlan current = std::move(plan).value();
    bool dedupe = false;
    for (auto& u : q.unions) {
        // A fresh scope per branch lets each one bind the same names without a double binding.
        Scope branch_scope;
        auto branch = lower_single_query(u.query.clauses, branch_scope, std::nullopt, u.query.span);
        if (!branch) return branch;
        // Builds a left-deep tree: A UNION B UNION C becomes Union(Union(A, B), C), one level
        // deeper per branch, hence the depth check in the loop.
        current = LogicalPlan{plan::Union{plan::box(std::move(current)),
                                          plan::box(std::move(branch).value()), u.all}};
        dedupe = dedupe || !u.all;
        auto depth = check_depth(current, u.span);
        if (!depth) return err(std::move(depth).error());
    }
    // Duplicates are removed by a single Distinct above the whole tree, not by one per Union.
    if (dedupe) current = LogicalPlan{plan::Distinct{plan::box(std::move(current))}};
    // A plan that neither returns rows nor writes, such as a lone MATCH, stays unwrapped.
    if (wrap_write_only && !rows && current.contains_write()) {
        current = LogicalPlan{plan::DiscardResult{plan::box(std::move(current))}};
    }
    return current;
}

}  // namespace korvel::lower
