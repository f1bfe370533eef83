// The lowering: the syntax tree of one request into one LogicalPlan, or the first LowerError.
// Every step takes the running plan by value and returns the new one; the Scope of the single
// query being lowered is changed in place. The tree is consumed: expressions move into the plan
// instead of being copied. Lowering reads no storage and keeps no state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "query/parser/query.h"
#include "query/plan/analysis.h"
#include "query/plan/logical_plan.h"
#include "query/plan/lower_error.h"

namespace korvel::lower {

using cypher::Clause;
using cypher::Expr;
using cypher::Span;
using plan::LogicalPlan;
using plan::LowerError;
using plan::LowerResult;
using plan::Scope;
using plan::ShortestPathMode;

// ---- Driver --------------------------------------------------------------------------------

// A whole request with its UNION branches. `wrap_write_only`: a plan that returns no rows and
// writes is wrapped in DiscardResult (the request driver's call; not for CALL bodies).
LowerResult<LogicalPlan> lower_query(cypher::Query q, bool wrap_write_only = true);
// One clause list, from `initial` (absent at a branch start; an Argument for a correlated body).
LowerResult<LogicalPlan> lower_single_query(std::vector<Clause>& clauses, Scope& scope,
                                            std::optional<LogicalPlan> initial, Span span);
// Whether the branch's last clause exposes rows.
bool returns_rows(const cypher::SingleQuery& q);
// The column names of a branch for the UNION check; none when its last clause defines none.
std::optional<std::vector<std::string>> branch_columns(const std::vector<Clause>& clauses);
// Names exported by a CALL body: the plan's output bindings when it ends in RETURN, else none.
std::vector<std::string> subquery_return_names(const std::vector<Clause>& clauses,
                                               const LogicalPlan& sub);
// Lists up to this long (hops, parts, conjuncts) are checked for depth once, with their
// clause; longer ones after every element, so that no plan grows far past the limit.
inline constexpr size_t kCheckedRun = 64;
// The source range of a clause.
Span clause_span(const Clause& c);
// UnsupportedFeature "plan nesting exceeds the limit of {}" when `p` is too deep to run.
LowerResult<void> check_depth(const LogicalPlan& p, Span span);

// ---- Clauses -------------------------------------------------------------------------------

LowerResult<LogicalPlan> lower_match(cypher::MatchClause& m, std::optional<LogicalPlan> input,
                                     Scope& scope);

struct Projection {
    std::vector<cypher::ProjectionItem>* items;
    bool distinct = false;
    std::vector<cypher::SortItem>* order_by;
    const std::optional<Expr>* skip;
    const std::optional<Expr>* limit;
    std::optional<Expr>* where;  // WITH only
};
LowerResult<LogicalPlan> lower_projection(const Projection& p, LogicalPlan input, Scope& scope);

LowerResult<LogicalPlan> lower_create(const cypher::CreateClause& c, LogicalPlan input, Scope& scope);
LowerResult<LogicalPlan> lower_merge(const cypher::MergeClause& c, LogicalPlan input, Scope& scope);
LowerResult<LogicalPlan> lower_set(const cypher::SetClause& c, LogicalPlan input, Scope& scope);
LowerResult<LogicalPlan> lower_remove(const cypher::RemoveClause& c, LogicalPlan input, Scope& scope);
LowerResult<LogicalPlan> lower_delete(const cypher::DeleteClause& c, LogicalPlan input, Scope& scope);
LowerResult<LogicalPlan> lower_foreach(const cypher::ForeachClause& c, LogicalPlan input,
                                       Scope& scope);

// ---- Patterns ------------------------------------------------------------------------------

struct PatternOptions {
    bool optional = false;  // hops become OptionalExpand
    ShortestPathMode mode = ShortestPathMode::Off;
    // Bind every variable-length hop's segment under a fresh hidden name, written here per hop
    // (empty for other hops): the parts of a named path over several hops.
    std::vector<std::string>* segments = nullptr;
};
// One pattern chain on top of `input`; registers the chain's names in `scope`.
LowerResult<LogicalPlan> lower_pattern(const cypher::PatternChain& chain,
                                       std::optional<LogicalPlan> input,
                                       const PatternOptions& options, Scope& scope);
// The input, or the new leaf alone when there is none (or it is Empty), else a CrossProduct.
LogicalPlan cross_with_input(std::optional<LogicalPlan> input, LogicalPlan leaf);
// A Variable expression of `name` at `span`.
Expr variable_expr(const std::string& name, Span span);
// `variable.key = value`, every new node at `span`.
Expr property_equality(const std::string& variable, const std::string& key, const Expr& value,
                       Span span);
// `__label_eq(variable, 'label')`.
Expr label_predicate(const std::string& variable, const std::string& label, Span span);
// The label predicates folded left-nested with OR.
Expr label_disjunction(const std::string& variable, const std::vector<cypher::Identifier>& labels,
                       Span span);
// "__anon{}" with the smallest number whose name is not bound; not inserted.
std::string fresh_anon_name(const Scope& scope);
// The topmost Expand (looking through Filters) binds the path value under `name`.
LogicalPlan attach_path_variable(LogicalPlan p, const std::string& name);

// The WHERE of MATCH or WITH: pattern predicates and EXISTS become (Anti)SemiApply, the other
// conjuncts one Filter on top. `scope` is read only.
LowerResult<LogicalPlan> lower_where(LogicalPlan input, Expr predicate, const Scope& scope);
// The Argument of a correlated subplan of `e`: every bound name it mentions (none: absent).
std::optional<LogicalPlan> correlated_argument(const Expr& e, const Scope& scope);
// Folds conjuncts into a left-deep AND, each node spanning from the first term's start.
Expr conjoin(std::vector<Expr> terms);

// ---- Projection helpers --------------------------------------------------------------------

// The aggregate a call denotes: none for any other expression, or an arity error.
LowerResult<std::optional<plan::AggregateFunction>> recognize_aggregate(const Expr& e);
// Whether `lower_name` (lower case) names an aggregate function that recognize_aggregate knows.
bool is_aggregate_name(std::string_view lower_name);
// `e` with each aggregate call replaced by Variable "__agg{n}", the call appended to `list`.
LowerResult<Expr> extract_aggregates(Expr e, std::vector<plan::AggregateItem>& list);
// Whether `e` mentions a Variable whose name begins "__agg".
bool references_aggregate(const Expr& e);
// UnsupportedFeature at the first pattern comprehension inside `e`.
LowerResult<void> reject_nested_pattern_comprehensions(const Expr& e);
// UnsupportedFeature naming `exists(...)` or `EXISTS { ... }` found in `e`: only a WHERE runs them.
LowerResult<void> reject_pattern_predicates(const Expr& e);
// `e` with each Variable named by a key of `aliases` (and not in `kept`) replaced by its
// expression; a binder of the name hides it inside its body.
using AliasMap = std::map<std::string, const Expr*, std::less<>>;
Expr substitute_aliases(Expr e, const AliasMap& aliases, const NameSet& kept);
// SKIP / LIMIT: a non-negative integer literal or a parameter.
LowerResult<std::optional<plan::CountValue>> lower_skip_limit(const std::optional<Expr>& e);

// ---- Write items ---------------------------------------------------------------------------

LowerResult<void> lower_create_path(const cypher::PathPattern& part,
                                    std::vector<plan::CreateItem>& items, Scope& scope);
LowerResult<plan::PlanSetItem> lower_set_item(const cypher::SetItem& item, const Scope& scope);

}  // namespace korvel::lower
