// The text form of expressions and of the patterns they hold: the name of every result
// column without an alias, and the way messages quote code. Spacing, parentheses, case and
// quoting are exact; operator nodes bring their own parentheses. A pure function of the tree,
// safe for any tree: left-deep chains are printed with a loop, any float prints.
#pragma once

#include <string>
#include <vector>

#include "query/parser/ast.h"

namespace korvel::cypher {

void format_identifier(std::string& out, const Identifier& id);
void format_literal(std::string& out, const LiteralValue& v);
void format_expr(std::string& out, const Expr& e);
void format_expr_list(std::string& out, const std::vector<Expr>& items);  // ", " between
void format_map(std::string& out, const MapLiteral& m);
void format_properties(std::string& out, const PatternProperties& p);
void format_node(std::string& out, const NodePattern& n);
void format_relationship(std::string& out, const RelationshipPattern& r);
void format_chain(std::string& out, const PatternChain& c);
void format_path(std::string& out, const PathPattern& p);
void format_match(std::string& out, const MatchClause& m);

std::string to_string(const Expr& e);

// The operator text by code: "+", "-", ..., "=~".
const char* binary_operator_text(BinaryOperator op);

}  // namespace korvel::cypher
