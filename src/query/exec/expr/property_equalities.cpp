/*
 * Finds the conjuncts of a predicate that pin a property of one variable to constant values, and
 * turns them into filter terms. extract_property_equalities walks the AND tree, property_of
 * recognises the property side and constant_value computes the other side without a row. Conjuncts
 * of another shape are skipped silently, so the terms may cover just part of the predicate and
 * cannot replace it.
 */
#include "query/exec/expr/property_equalities.h"

#include "query/exec/expr/evaluate.h"

namespace korvel::expr {

namespace {

const Row kNoBindings;

bool literal_or_parameter(const cypher::Expr& e) { return e.is<cypher::Literal>() || e.is<cypher::Parameter>(); }

// The property name of `variable.property`, or none.
std::optional<std::string> property_of(const cypher::Expr& e, std::string_view variable) {
    const auto* access = e.get_if<cypher::PropertyAccess>();
    // The target must be the variable itself, so for `n` the expression n.a matches but n.a.b does
    // not.
    if (!access || !access->target) return std::nullopt;
    const auto* v = access->target->get_if<cypher::Variable>();
    if (!v || v->name.name != variable) return std::nullopt;
    return access->key.name;
}

}  // namespace

// Accepts a literal, a parameter or a list literal made of those; an empty list counts too. A
// nested list literal or a computed item gives none, as does a failed evaluation.
std::optional<RuntimeValue> constant_value(const cypher::Expr& e, const Params& params) {
    bool constant = literal_or_parameter(e);
    if (const auto* list = e.get_if<cypher::ListLiteral>()) {
        constant = true;
        for (const cypher::Expr& item : list->items) constant = constant && literal_or_parameter(item);
    }
    if (!constant) return std::nullopt;
    // The empty row suffices because the accepted shapes refer to no variable.
    auto v = evaluate(e, kNoBindings, params);
    if (!v) return std::nullopt;
    return std::move(*v);
}

// Appends to `terms` without clearing it. `pending` borrows pointers into the predicate tree,
// which must stay unchanged during the call.
void extract_property_equalities(const cypher::Expr& predicate, std::string_view variable, const Params& params,
                                 std::vector<NativeFilterTerm>& terms) {
    // Conjuncts left to right, with an explicit stack so long AND chains cost no call depth.
    std::vector<const cypher::Expr*> pending{&predicate};
    while (!pending.empty()) {
        const cypher::Expr& e = *pending.back();
        pending.pop_back();
        if (const auto* op = e.get_if<cypher::BinaryOp>()) {
            if (!op->left || !op->right) continue;
            if (op->op == cypher::BinaryOperator::And) {
                // The right side goes in first so the left is popped first: (a AND b) AND c is
                // visited as a, b, c.
                pending.push_back(op->right.get());
                pending.push_back(op->left.get());
                continue;
            }
            if (op->op != cypher::BinaryOperator::Equal) continue;
            const cypher::Expr* constant_side = op->right.get();
            auto property = property_of(*op->left, variable);
            // Equality may be written either way round, so "x" = n.name is tried with the sides
            // swapped.
            if (!property) {
                property = property_of(*op->right, variable);
                constant_side = op->left.get();
            }
            if (!property) continue;
            auto value = constant_value(*constant_side, params);
            if (!value) continue;
            // Only strings and booleans become terms; a number or Null on the constant side adds
            // nothing.
            if (const std::string* s = value->get_if<std::string>()) terms.push_back({*property, {Value::str(*s)}});
            else if (const bool* b = value->get_if<bool>()) terms.push_back({*property, {Value::boolean(*b)}});
            continue;
        }
        if (const auto* in = e.get_if<cypher::In>()) {
            if (!in->left || !in->right) continue;
            auto property = property_of(*in->left, variable);
            if (!property) continue;
            auto value = constant_value(*in->right, params);
            // Points into `value`, which therefore has to outlive the conversion below.
            const RuntimeList* list = value ? value->get_if<RuntimeList>() : nullptr;
            if (!list) continue;
            if (auto values = native_filter_values_from_list(*list)) terms.push_back({*property, std::move(*values)});
        }
    }
}

// Same extraction with the values converted back to RuntimeValue. Order is kept, and a property
// constrained twice appears twice.
std::vector<std::pair<std::string, std::vector<RuntimeValue>>> extract_property_equalities(
    const cypher::Expr& predicate, std::string_view variable, const Params& params) {
    std::vector<NativeFilterTerm> terms;
    extract_property_equalities(predicate, variable, params, terms);
    std::vector<std::pair<std::string, std::vector<RuntimeValue>>> out;
    out.reserve(terms.size());
    for (NativeFilterTerm& t : terms) {
        std::vector<RuntimeValue> values;
        values.reserve(t.values.size());
        for (const Value& v : t.values) values.push_back(RuntimeValue::from_value(v));
        out.push_back({std::move(t.property), std::move(values)});
    }
    return out;
}

}  // namespace korvel::expr
