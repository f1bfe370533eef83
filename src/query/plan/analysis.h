// Read-only analyses of plans and expressions that the lowering, the optimizer and the
// executors share. Pure functions: they write only into the set or list the caller passes and
// never fail. Plan walks recurse per level (plans are at most kMaxPlanDepth deep); expression
// walks keep an explicit stack.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/parser/ast.h"
#include "query/plan/logical_plan.h"

namespace korvel {

using NameSet = std::set<std::string, std::less<>>;

namespace plan {

// Adds every binding name the rows produced by `p` carry.
void output_bindings(const LogicalPlan& p, NameSet& out);
// False when a node of the subtree is Aggregate, TopN, Distinct, Union, Unwind, CrossProduct,
// HashJoin, HashSemiJoin, SemiApply, PatternList, Create, Merge, Set, Remove or Delete.
bool is_simple_pipeline(const LogicalPlan& p);

// Adds the variables the plan's expressions and write items reference. With
// `include_delete_targets` cleared, a DELETE of a bare variable does not count.
void collect_expression_variables(const LogicalPlan& p, NameSet& out, bool include_delete_targets);
// Relationship variables bound by Expand, Create and Merge.
void collect_relationship_variables(const LogicalPlan& p, NameSet& out);
// Node variables bound by scans, lookups, Expand targets, Create and Merge items, MultiwayJoin
// and VectorSearch.
void collect_node_variables(const LogicalPlan& p, NameSet& out);
// In the relationship set and not in the node set.
bool relationship_only(std::string_view name, const NameSet& rels, const NameSet& nodes);
// Whether a write plan writes anything other than relationships bound as relationships (node
// creation, node properties or labels, node deletion).
bool write_read_binding_overlap(const LogicalPlan& p);

// How much of each matched relationship an expansion reads: 0 none, 1 full, 2 identity only.
// `referenced` is collect_expression_variables with delete targets, `values` without.
uint8_t relationship_need(const NameSet& referenced, const NameSet& values,
                          const std::optional<std::string>& rel_variable, bool path_requested);
// Whether an expansion need only check the target's labels (the target node is never read).
bool expand_label_check_only(const NameSet& referenced, std::string_view target,
                             size_t target_label_count, bool path_requested,
                             const std::optional<cypher::VariableLength>& length,
                             bool target_bound);

}  // namespace plan

namespace expr {

// Adds every variable name `e` mentions, names it binds itself included (a superset of its
// free variables); patterns' variables and map values count.
void collect_referenced(const cypher::Expr& e, NameSet& out);
// Appends a copy of each AND-conjunct of `e`, left to right.
void flatten_and(const cypher::Expr& e, std::vector<cypher::Expr>& out);
// The same conjuncts moved out of `e`, which is left empty.
void take_conjuncts(cypher::Expr&& e, std::vector<cypher::Expr>& out);
// (predicates mentioning no name of `names`, predicates mentioning one), order kept.
std::pair<std::vector<cypher::Expr>, std::vector<cypher::Expr>> split_by_variables(
    std::vector<cypher::Expr> predicates, const NameSet& names);
// Adds the variables an evaluation of `e` reads: every Variable outside pattern forms (those
// are operators by execution time), comprehension and quantifier bodies included.
void collect_variables(const cypher::Expr& e, NameSet& out);

}  // namespace expr

}  // namespace korvel
