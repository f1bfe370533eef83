// The Cypher operators over computed operands: arithmetic, comparison, boolean logic, regular
// expression match, key access, indexing, slicing, IN and the string predicates. Only the
// arithmetic operators and =~ can fail; everything else answers Null for operands it does not
// handle. Errors carry the span of the whole operator expression.
#pragma once

#include <string_view>

#include "core/runtime_value.h"
#include "query/exec/expr/eval_error.h"
#include "query/parser/ast.h"

namespace korvel::expr {

// Any binary operator. AND, OR and XOR follow three-valued logic (a non-boolean operand counts
// as unknown); every other operator gives Null as soon as either operand is Null.
EvalResult<RuntimeValue> apply_binary_op(cypher::BinaryOperator op, const RuntimeValue& left,
                                         const RuntimeValue& right, cypher::Span span);

// The arithmetic operators for non-null operands. Integer results that do not fit 64 bits fail
// with "integer overflow in `{op}`" rather than wrap.
EvalResult<RuntimeValue> add(const RuntimeValue& l, const RuntimeValue& r, cypher::Span span);
EvalResult<RuntimeValue> subtract(const RuntimeValue& l, const RuntimeValue& r, cypher::Span span);
EvalResult<RuntimeValue> multiply(const RuntimeValue& l, const RuntimeValue& r, cypher::Span span);
EvalResult<RuntimeValue> divide(const RuntimeValue& l, const RuntimeValue& r, cypher::Span span);
EvalResult<RuntimeValue> modulo(const RuntimeValue& l, const RuntimeValue& r, cypher::Span span);
EvalResult<RuntimeValue> power(const RuntimeValue& l, const RuntimeValue& r, cypher::Span span);

// Unary minus (Null for non-numbers; the smallest integer is an overflow error) and NOT.
EvalResult<RuntimeValue> negate(const RuntimeValue& v, cypher::Span span);
RuntimeValue logical_not(const RuntimeValue& v);

// `left =~ right`: Null unless both are strings; the whole left text must match.
EvalResult<RuntimeValue> regex_match(const RuntimeValue& left, const RuntimeValue& right,
                                     cypher::Span span);

// `base.key`: a map entry, a node or relationship property, or "_id"; Null otherwise. The
// result points into `base` (or at a static Null), valid while `base` lives.
const RuntimeValue& property_ref(const RuntimeValue& base, std::string_view key);
RuntimeValue property_access(const RuntimeValue& base, std::string_view key);

// `base[index]`: list position (negative from the end) or map key; Null otherwise. The result
// points into `base` or at a static Null.
const RuntimeValue& index_ref(const RuntimeValue& base, const RuntimeValue& index);
RuntimeValue index_access(const RuntimeValue& base, const RuntimeValue& index);

// `base[from..to]`: only integer bounds count; absent (nullptr) or other bounds are open.
RuntimeValue slice(const RuntimeValue& base, const RuntimeValue* from, const RuntimeValue* to);

// `element IN list` with Null for unknown answers.
RuntimeValue in_list(const RuntimeValue& element, const RuntimeValue& list);

// STARTS WITH / ENDS WITH / CONTAINS over the bytes of two strings; Null otherwise.
RuntimeValue string_predicate(cypher::StringPredicateOp op, const RuntimeValue& left,
                              const RuntimeValue& right);

// The Null that borrowed results point at when there is nothing to point into.
const RuntimeValue& null_value();

}  // namespace korvel::expr
