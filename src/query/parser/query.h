// The statement level of the syntax tree: a request (`Query`) of single queries joined by
// UNION, each a list of clauses. Every payload carries its clause's span.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "query/parser/ast.h"
#include "query/parser/schema.h"

namespace korvel::cypher {

struct ProjectionItem {
    Expr expr;  // `RETURN *` holds the Star expression
    std::optional<Identifier> alias;
    Span span;
    bool operator==(const ProjectionItem&) const = default;
};

struct SortItem {
    Expr expr;
    bool descending = false;
    Span span;
    bool operator==(const SortItem&) const = default;
};

struct ReturnClause {
    bool distinct = false;
    std::vector<ProjectionItem> items;
    std::vector<SortItem> order_by;
    std::optional<Expr> skip, limit;
    Span span;
    bool operator==(const ReturnClause&) const = default;
};

struct WithClause {
    bool distinct = false;
    std::vector<ProjectionItem> items;
    std::vector<SortItem> order_by;
    std::optional<Expr> skip, limit;
    std::optional<Expr> where;
    Span span;
    bool operator==(const WithClause&) const = default;
};

// Declared for the lowering's sake; the grammar never builds it.
struct WhereClause {
    Expr expr;
    bool operator==(const WhereClause&) const = default;
};

struct UnwindClause {
    Expr expr;
    Identifier alias;
    Span span;
    bool operator==(const UnwindClause&) const = default;
};

struct CreateClause {
    std::vector<PathPattern> patterns;
    Span span;
    bool operator==(const CreateClause&) const = default;
};

// `n.key = v`: `property.target` is the Variable before the dot.
struct SetProperty {
    PropertyAccess property;
    Expr value;
    Span span;
    bool operator==(const SetProperty&) const = default;
};
struct ReplaceProperties {  // `n = v`
    Identifier variable;
    Expr value;
    Span span;
    bool operator==(const ReplaceProperties&) const = default;
};
struct MergeProperties {  // `n += v`
    Identifier variable;
    Expr value;
    Span span;
    bool operator==(const MergeProperties&) const = default;
};
struct AddLabels {  // `n:A:B`
    Identifier variable;
    std::vector<Identifier> labels;
    Span span;
    bool operator==(const AddLabels&) const = default;
};
using SetItem = std::variant<SetProperty, ReplaceProperties, MergeProperties, AddLabels>;

struct MergeAction {
    bool on_create = false;  // ON CREATE SET; false for ON MATCH SET
    std::vector<SetItem> items;
    Span span;
    bool operator==(const MergeAction&) const = default;
};

struct MergeClause {
    PathPattern pattern;
    std::vector<MergeAction> actions;
    Span span;
    bool operator==(const MergeClause&) const = default;
};

struct SetClause {
    std::vector<SetItem> items;
    Span span;
    bool operator==(const SetClause&) const = default;
};

struct RemoveProperty {  // `n.key`
    PropertyAccess property;
    bool operator==(const RemoveProperty&) const = default;
};
struct RemoveLabels {  // `n:A:B`
    Identifier variable;
    std::vector<Identifier> labels;
    Span span;
    bool operator==(const RemoveLabels&) const = default;
};
using RemoveItem = std::variant<RemoveProperty, RemoveLabels>;

struct RemoveClause {
    std::vector<RemoveItem> items;
    Span span;
    bool operator==(const RemoveClause&) const = default;
};

struct DeleteClause {
    bool detach = false;
    std::vector<Expr> exprs;
    Span span;
    bool operator==(const DeleteClause&) const = default;
};

struct Clause;

struct SingleQuery {
    std::vector<Clause> clauses;  // at least one
    Span span;
    bool operator==(const SingleQuery&) const;
};

struct UnionPart {
    SingleQuery query;
    bool all = false;  // UNION ALL
    Span span;         // from UNION to the end of the query
    bool operator==(const UnionPart&) const = default;
};

// One request, or the body of `CALL { }` (whose flags stay false).
struct Query {
    SingleQuery first;
    std::vector<UnionPart> unions;
    Span span;
    bool explain = false, verbose = false, raw = false;
    bool operator==(const Query&) const = default;
};

struct ForeachClause {
    Identifier variable;
    Expr list;
    std::vector<Clause> body;  // at least one
    Span span;
    bool operator==(const ForeachClause&) const;
};

struct CallSubqueryClause {
    Query query;
    Span span;
    bool operator==(const CallSubqueryClause&) const = default;
};

struct YieldItem {
    Identifier name;
    std::optional<Identifier> alias;
    Span span;
    bool operator==(const YieldItem&) const = default;
};

struct CallProcedureClause {
    std::optional<std::string> namespace_;  // name parts before the last, joined by "."
    std::string name;
    std::vector<Expr> args;
    std::vector<YieldItem> yields;
    Span span;
    bool operator==(const CallProcedureClause&) const = default;
};

// Variants in their fixed order 0..19.
using ClauseNode =
    std::variant<MatchClause, ReturnClause, WithClause, WhereClause, UnwindClause, CreateClause,
                 MergeClause, SetClause, RemoveClause, DeleteClause, CreateVectorIndex,
                 CreateFulltextIndex, DropVectorIndex, DropIndex, CreateConstraint, CreateIndex,
                 Show, ForeachClause, CallSubqueryClause, CallProcedureClause>;

struct Clause {
    ClauseNode node;
    template <class T> bool is() const { return std::holds_alternative<T>(node); }
    template <class T> const T* get_if() const { return std::get_if<T>(&node); }
    bool operator==(const Clause&) const = default;
};

// The schema command a clause holds, if it is one of the seven schema statements.
std::optional<SchemaCommand> as_schema_command(const Clause& c);
// The schema command a request runs directly: the only clause of the only single query of a
// request without EXPLAIN; none otherwise.
std::optional<SchemaCommand> sole_schema_command(const Query& q);

inline bool SingleQuery::operator==(const SingleQuery& o) const {
    return clauses == o.clauses && span == o.span;
}
inline bool ForeachClause::operator==(const ForeachClause& o) const {
    return variable == o.variable && list == o.list && body == o.body && span == o.span;
}

}  // namespace korvel::cypher
