// Small expression builders for expressions the optimizer makes up (scan terms read back as
// predicates, join keys). Every span is (0, 0) and every identifier unquoted.
#pragma once

#include <string>

#include "query/parser/ast.h"

namespace korvel::cost {

cypher::Expr make_variable(std::string name);
// `v.key` over the variable `v`.
cypher::Expr make_property(std::string variable, std::string key);
cypher::Expr make_literal(cypher::LiteralValue value);

// The first name part, ASCII case folded, is "__label_eq".
bool is_label_eq_call(const cypher::FunctionCall& f);
// The name parts joined with ".".
std::string join_dotted_name(const cypher::FunctionCall& f);
// ASCII lower case.
std::string ascii_lower(std::string s);

}  // namespace korvel::cost
