// The recursive-descent Cypher grammar. Every rule takes the request's `Parser` and consumes
// exactly what it accepts. Rules whose records are large or sit inside other records build
// into a destination the caller holds (`ParseStatus`), so trees are not moved on the way up;
// the others return their record. Either way a failure gives the first `Diagnostic`, after
// which the cursor and any partly built destination are of no further use. `parse` is the
// whole front end: lex, then parse.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "query/parser/ast.h"
#include "query/parser/cursor.h"
#include "query/parser/query.h"
#include "query/parser/schema.h"

namespace korvel::cypher {

// Tokenizes and parses one request.
ParseResult<Query> parse(std::string_view text);

namespace parser {

// Statements and clauses.
ParseResult<Query> parse_statement(Parser& p);
ParseResult<SingleQuery> parse_query(Parser& p);
ParseStatus parse_clause(Parser& p, Clause& out);
ParseStatus parse_projection_items(Parser& p, std::vector<ProjectionItem>& out);
ParseStatus parse_projection_item(Parser& p, ProjectionItem& out);
// ORDER BY, SKIP and LIMIT, parsed into the clause that holds them.
ParseStatus parse_projection_tail(Parser& p, std::vector<SortItem>& order_by,
                                  std::optional<Expr>& skip, std::optional<Expr>& limit);
ParseStatus parse_sort_item(Parser& p, SortItem& out);
ParseResult<std::vector<SetItem>> parse_set_items(Parser& p);
ParseResult<SetItem> parse_set_item(Parser& p);
ParseResult<RemoveItem> parse_remove_item(Parser& p);
ParseResult<ForeachClause> parse_foreach(Parser& p);
ParseResult<CallProcedureClause> parse_call_procedure(Parser& p);
ParseResult<std::vector<YieldItem>> parse_yield_items(Parser& p);
ParseResult<YieldItem> parse_yield_item(Parser& p);
ParseResult<CallSubqueryClause> parse_call_subquery(Parser& p);
ParseResult<SingleQuery> parse_subquery_body(Parser& p);

// Expressions. `parse_expression` is the guarded entry at level 0; the `_into` forms build
// straight into `out` (overwriting it), which spares moving the tree through results.
ParseResult<Expr> parse_expression(Parser& p);
ParseStatus parse_expression_into(Parser& p, Expr& out);
ParseStatus parse_expression_box(Parser& p, Box<Expr>& out);  // a new heap child
ParseStatus parse_expression_level(Parser& p, uint8_t min_level, Expr& out);
ParseStatus parse_postfix_expression(Parser& p, Expr& out);
ParseResult<Expr> parse_exists_pattern(Parser& p, const Identifier& exists_word);
ParseResult<Expr> parse_exists_subquery(Parser& p, const Identifier& exists_word);
ParseResult<Expr> parse_list_quantifier(Parser& p, QuantifierKind kind, uint64_t start);

// Patterns.
ParseStatus parse_match_clause(Parser& p, bool optional, MatchClause& out);
ParseStatus parse_path_pattern(Parser& p, PathPattern& out);
ParseStatus parse_pattern_chain(Parser& p, PatternChain& out);
ParseStatus parse_node_pattern(Parser& p, NodePattern& out);
ParseResult<std::optional<RangeBound>> parse_range_bound(Parser& p);
ParseResult<std::optional<PatternProperties>> parse_pattern_properties(Parser& p);
ParseResult<MapLiteral> parse_map_literal(Parser& p);
ParseResult<MapEntry> parse_map_entry(Parser& p);
ParseResult<LabelExpression> parse_label_expression(Parser& p, bool allow_any_of);

// Schema statements.
ParseResult<Show> parse_show(Parser& p);
ParseResult<DropIndex> parse_drop_index(Parser& p);
ParseResult<DropVectorIndex> parse_drop_vector_index(Parser& p);
ParseResult<CreateVectorIndex> parse_create_vector_index(Parser& p);
ParseResult<CreateFulltextIndex> parse_create_fulltext_index(Parser& p);
ParseResult<CreateConstraint> parse_create_constraint(Parser& p);
ParseResult<CreateIndex> parse_create_index(Parser& p);
ParseResult<std::optional<Identifier>> parse_optional_schema_name(Parser& p);
ParseResult<bool> parse_if_not_exists(Parser& p);
ParseResult<bool> parse_if_exists(Parser& p);
ParseResult<Identifier> parse_schema_target(Parser& p);
ParseResult<Identifier> parse_property_reference(Parser& p);
ParseResult<std::vector<Identifier>> parse_constraint_properties(Parser& p);
ParseResult<Metric> parse_vector_metric(Parser& p);
ParseResult<uint32_t> parse_vector_dimension(Parser& p);
ParseResult<VectorIndexOptions> parse_vector_index_options(Parser& p);
ParseResult<uint64_t> parse_option_integer(Parser& p, std::string_view name);

// `rule` once, then again after each comma, each time into a new element at the end of `out`.
template <class T>
ParseStatus comma_list_into(Parser& p, std::vector<T>& out, ParseStatus (*rule)(Parser&, T&)) {
    out.reserve(4);  // lists are short; growing would move whole elements
    KORVEL_TRY(rule(p, out.emplace_back()));
    while (p.eat(TokenKind::Comma)) KORVEL_TRY(rule(p, out.emplace_back()));
    return {};
}

}  // namespace parser
}  // namespace korvel::cypher
