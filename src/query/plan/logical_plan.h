// LogicalPlan: the operator tree the lowering builds, the optimizer rewrites and the executors
// run. A node owns its children (copying copies the subtree); plans compare structurally,
// expression spans included. The tree carries no estimates and no column list: the names a
// node's rows carry come from `plan::output_bindings`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "query/parser/ast.h"
#include "core/property_predicate.h"

namespace korvel::plan {

using cypher::Box;
using cypher::Direction;
using cypher::Expr;
using cypher::VariableLength;

struct LogicalPlan;
using PlanBox = Box<LogicalPlan>;

// Deeper plans are refused by the lowering, so every walk over a plan may recurse per level.
inline constexpr size_t kMaxPlanDepth = 1000;

// A row count from the query text, resolved at execution: a literal or a `$parameter` name.
struct CountValue {
    enum class Kind : uint8_t { Literal, Parameter };
    Kind kind = Kind::Literal;
    uint64_t value = 0;     // Literal
    std::string parameter;  // Parameter, without `$`
    static CountValue literal(uint64_t v) { return {Kind::Literal, v, {}}; }
    static CountValue param(std::string p) { return {Kind::Parameter, 0, std::move(p)}; }
    bool operator==(const CountValue&) const = default;
};
inline constexpr uint64_t kNoLimit = UINT64_MAX;

enum class ShortestPathMode : uint8_t { Off = 0, Shortest = 1, AllShortest = 2 };
enum class VectorMetric : uint8_t { Cosine = 0, Dot = 1, Euclidean = 2 };

struct ProjectItem {
    std::string name;
    Expr expr;
    bool operator==(const ProjectItem&) const = default;
};
struct GroupKey {
    Expr expr;
    std::string name;
    bool operator==(const GroupKey&) const = default;
};

// One aggregate call. `arg` is absent only for count(*); `percentile` only for Percentile.
struct AggregateFunction {
    enum class Kind : uint8_t { Count, Sum, Avg, Min, Max, Collect, StDev, Percentile };
    Kind kind = Kind::Count;
    bool distinct = false;    // Count, Sum, Avg, Collect, StDev
    bool population = false;  // StDev: stdevp
    bool continuous = false;  // Percentile: percentileCont
    std::optional<Expr> arg;
    std::optional<Expr> percentile;
    bool operator==(const AggregateFunction&) const = default;
};
struct AggregateItem {
    std::string name;
    AggregateFunction function;
    bool operator==(const AggregateItem&) const = default;
};
struct SortKey {
    Expr expr;
    bool descending = false;
    bool operator==(const SortKey&) const = default;
};
struct YieldColumn {
    std::string name, alias;
    bool operator==(const YieldColumn&) const = default;
};
struct JoinVar {
    std::string variable;
    std::vector<PropertyPredicate> predicates;
    std::optional<std::string> label;
};
bool operator==(const JoinVar& a, const JoinVar& b);
struct JoinEdge {
    std::vector<std::string> edge_types;
    size_t from_idx = 0, to_idx = 0;
    Direction direction = Direction::Right;
    bool operator==(const JoinEdge&) const = default;
};

using PropertyEntries = std::vector<std::pair<std::string, Expr>>;

struct CreateNode {
    std::string variable;
    std::vector<std::string> labels;
    PropertyEntries properties;
    std::optional<Expr> properties_param;  // a Parameter written in place of the map
    bool operator==(const CreateNode&) const = default;
};
struct CreateRelationship {
    std::string rel_type;
    std::string left, right;  // with Right, `left` is the start node
    PropertyEntries properties;
    std::optional<std::string> variable;
    std::optional<Expr> properties_param;
    Direction direction = Direction::Right;  // Right or Left
    bool operator==(const CreateRelationship&) const = default;
};
using CreateItem = std::variant<CreateNode, CreateRelationship>;

struct SetProperty {
    std::string variable, key;
    Expr value;
    bool operator==(const SetProperty&) const = default;
};
struct ReplaceProperties {
    std::string variable;
    Expr value;
    bool operator==(const ReplaceProperties&) const = default;
};
struct MergeProperties {
    std::string variable;
    Expr value;
    bool operator==(const MergeProperties&) const = default;
};
struct AddLabels {
    std::string variable;
    std::vector<std::string> labels;
    bool operator==(const AddLabels&) const = default;
};
using PlanSetItem = std::variant<SetProperty, ReplaceProperties, MergeProperties, AddLabels>;

struct RemoveProperty {
    std::string variable, key;
    bool operator==(const RemoveProperty&) const = default;
};
struct RemoveLabels {
    std::string variable;
    std::vector<std::string> labels;
    bool operator==(const RemoveLabels&) const = default;
};
using PlanRemoveItem = std::variant<RemoveProperty, RemoveLabels>;

using KeyPair = std::pair<Expr, Expr>;

// The slots of the names an operator binds, set when a plan is made ready to run (as a
// Variable's): meaningful on rows of the binding-name table whose identity is `table` (0: none).
// Each operator documents the order of its names; an absent name has UINT32_MAX.
struct OutputSlots {
    uint64_t table = 0;
    std::vector<uint32_t> at;
    // The same operator whatever its resolution.
    bool operator==(const OutputSlots&) const { return true; }
};

// ---- The 30 operators, in tag order --------------------------------------------------------

struct NodeScan {
    std::optional<std::string> label;
    std::string variable;
    std::vector<PropertyPredicate> predicates;
    std::optional<std::vector<std::string>> projection;  // absent: every property
    OutputSlots slots = {};  // variable
};
bool operator==(const NodeScan& a, const NodeScan& b);
struct NodeById {
    PlanBox input;
    std::optional<std::string> label;
    std::string variable;
    Expr id;
    OutputSlots slots = {};  // variable
    bool operator==(const NodeById&) const = default;
};
struct NodeByPropertyValue {
    PlanBox input;
    std::string label;  // empty: any label
    std::string variable, property;
    Expr value;
    bool non_unique = false;
    // `value` is a list (`n.p IN list`): the nodes whose property equals one of its elements,
    // each node once; a null or non-list value matches nothing, as IN gives null then.
    bool any_of_list = false;
    OutputSlots slots = {};  // variable
    bool operator==(const NodeByPropertyValue&) const = default;
};
struct Expand {
    PlanBox input;
    std::string source, target;
    std::vector<std::string> target_labels;
    std::optional<std::vector<std::string>> edge_types;  // absent: every type
    std::optional<std::string> rel_variable;
    std::optional<std::string> path_variable;
    std::optional<VariableLength> length;
    bool optional = false;
    bool target_bound = false;
    Direction direction = Direction::Right;
    ShortestPathMode shortest = ShortestPathMode::Off;
    OutputSlots slots = {};  // target, rel_variable, path_variable, source
    bool operator==(const Expand&) const = default;
};
struct Filter {
    Expr predicate;
    PlanBox input;
    bool operator==(const Filter&) const = default;
};
struct Project {
    std::vector<ProjectItem> items;
    PlanBox input;
    bool distinct = false;
    bool replace = true;  // output rows hold only the items
    OutputSlots slots = {};  // items
    bool operator==(const Project&) const = default;
};
struct DiscardResult {
    PlanBox input;
    bool operator==(const DiscardResult&) const = default;
};
struct Aggregate {
    std::vector<GroupKey> group_keys;
    std::vector<AggregateItem> aggregates;
    PlanBox input;
    OutputSlots slots = {};  // group keys, then aggregates
    bool operator==(const Aggregate&) const = default;
};
struct TopN {
    std::vector<SortKey> keys;
    CountValue skip = CountValue::literal(0);
    CountValue limit = CountValue::literal(kNoLimit);
    PlanBox input;
    bool operator==(const TopN&) const = default;
};
struct Distinct {
    PlanBox input;
    bool operator==(const Distinct&) const = default;
};
struct Union {
    PlanBox left, right;
    bool all = false;
    bool operator==(const Union&) const = default;
};
struct Unwind {
    std::string variable;
    Expr list;
    PlanBox input;
    OutputSlots slots = {};  // variable
    bool operator==(const Unwind&) const = default;
};
struct Empty {
    bool operator==(const Empty&) const = default;
};
struct CrossProduct {
    PlanBox left, right;
    bool operator==(const CrossProduct&) const = default;
};
struct HashJoin {
    std::vector<KeyPair> keys;
    std::optional<Expr> residual;
    PlanBox left, right;
    bool operator==(const HashJoin&) const = default;
};
struct HashSemiJoin {
    std::vector<KeyPair> keys;
    std::optional<Expr> residual;
    PlanBox left, right;
    bool anti = false;
    bool operator==(const HashSemiJoin&) const = default;
};
struct Argument {
    std::vector<std::string> variables;
    bool operator==(const Argument&) const = default;
};
struct SemiApply {
    PlanBox input, subquery;
    bool anti = false;
    bool operator==(const SemiApply&) const = default;
};
// With `optional` ("OptionalApply"), an input row for which the subquery yields nothing gives
// one row in which every name of `introduced` is null.
struct Apply {
    PlanBox input, subquery;
    bool optional = false;
    std::vector<std::string> introduced;  // byte order; only meaningful with `optional`
    OutputSlots slots = {};  // introduced
    bool operator==(const Apply&) const = default;
};
struct PatternList {
    std::string alias;
    Expr projection;
    PlanBox input, subquery;
    OutputSlots slots = {};  // alias
    bool operator==(const PatternList&) const = default;
};
struct Create {
    std::vector<CreateItem> items;
    PlanBox input;
    bool operator==(const Create&) const = default;
};
struct Merge {
    std::vector<CreateItem> pattern;
    std::vector<PlanSetItem> on_match, on_create;
    PlanBox input;
    bool operator==(const Merge&) const = default;
};
struct Set {
    std::vector<PlanSetItem> items;
    PlanBox input;
    bool operator==(const Set&) const = default;
};
struct Remove {
    std::vector<PlanRemoveItem> items;
    PlanBox input;
    bool operator==(const Remove&) const = default;
};
struct Delete {
    std::vector<Expr> exprs;
    PlanBox input;
    bool detach = false;
    bool operator==(const Delete&) const = default;
};
struct Foreach {
    std::string variable;
    Expr list;
    PlanBox input, body;
    bool operator==(const Foreach&) const = default;
};
struct MultiwayJoin {
    std::vector<JoinVar> vars;
    std::vector<JoinEdge> edges;
    std::vector<size_t> ordering;
    bool factorize_required = false;
    OutputSlots slots = {};  // vars
    bool operator==(const MultiwayJoin&) const = default;
};
struct EdgeTypeCount {
    std::vector<std::string> edge_types;
    std::string alias;
    OutputSlots slots = {};  // alias
    bool operator==(const EdgeTypeCount&) const = default;
};
struct VectorSearch {
    std::string variable, property, score_alias;
    std::optional<std::string> label;
    CountValue k;
    Expr query;
    std::optional<Expr> filter;
    VectorMetric metric = VectorMetric::Cosine;
    bool operator==(const VectorSearch&) const = default;
};
struct CallProcedure {
    std::string name;
    std::vector<Expr> args;
    std::vector<YieldColumn> yields;
    std::optional<std::string> namespace_;
    OutputSlots slots = {};  // yields' aliases
    bool operator==(const CallProcedure&) const = default;
};

using PlanNode =
    std::variant<NodeScan, NodeById, NodeByPropertyValue, Expand, Filter, Project, DiscardResult,
                 Aggregate, TopN, Distinct, Union, Unwind, Empty, CrossProduct, HashJoin,
                 HashSemiJoin, Argument, SemiApply, Apply, PatternList, Create, Merge, Set, Remove,
                 Delete, Foreach, MultiwayJoin, EdgeTypeCount, VectorSearch, CallProcedure>;

struct LogicalPlan {
    PlanNode node;

    template <class T> bool is() const { return std::holds_alternative<T>(node); }
    template <class T> const T* get_if() const { return std::get_if<T>(&node); }
    template <class T> T* get_if() { return std::get_if<T>(&node); }

    // The variant's name, or its paired name when a flag selects one ("OptionalExpand",
    // "ProjectDistinct", "UnionAll", "AntiHashSemiJoin", "AntiSemiApply", "OptionalApply",
    // "DetachDelete").
    std::string_view operator_name() const;
    // The child plans in fixed order: input; left, right; input, subquery; input, body.
    std::vector<const LogicalPlan*> children() const;
    std::vector<LogicalPlan*> children();
    // Whether this node or a descendant is Create, Merge, Set, Remove, Delete or Foreach.
    bool contains_write() const;

    bool operator==(const LogicalPlan&) const = default;
};

// Builds a heap child.
inline PlanBox box(LogicalPlan&& p) { return PlanBox(std::move(p)); }

// Calls `f(child)` for each child plan in `children()` order, without building a list.
template <class Plan, class F>
    requires std::is_same_v<std::remove_const_t<Plan>, LogicalPlan>
void for_each_child(Plan& p, F&& f) {
    std::visit(
        [&](auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, Union> || std::is_same_v<T, CrossProduct> ||
                          std::is_same_v<T, HashJoin> || std::is_same_v<T, HashSemiJoin>) {
                f(*n.left), f(*n.right);
            } else if constexpr (std::is_same_v<T, SemiApply> || std::is_same_v<T, Apply> ||
                                 std::is_same_v<T, PatternList>) {
                f(*n.input), f(*n.subquery);
            } else if constexpr (std::is_same_v<T, Foreach>) {
                f(*n.input), f(*n.body);
            } else if constexpr (requires { n.input; }) {
                f(*n.input);
            }
        },
        p.node);
}

// Whether the plan is deeper than `limit` levels (a leaf is one level). Walks with an explicit
// stack, so any depth is safe to ask about.
bool depth_exceeds(const LogicalPlan& p, size_t limit);

}  // namespace korvel::plan
