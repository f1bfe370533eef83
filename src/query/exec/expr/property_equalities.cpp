#include "query/exec/expr/property_equalities.h"

#include <optional>

namespace korvel::expr {

namespace {

bool string_or_bool(const RuntimeValue& v) { return v.get_if<std::string>() || v.get_if<bool>(); }

// The value of a literal or parameter expression, or none.
std::optional<RuntimeValue> constant(const cypher::Expr& e, const Params& params) {
    if (const auto* lit = e.get_if<cypher::Literal>()) {
        if (const auto* s = std::get_if<std::string>(&lit->value)) return RuntimeValue::string(*s);
        if (const auto* b = std::get_if<bool>(&lit->value)) return RuntimeValue::boolean(*b);
        return std::nullopt;
    }
    if (const auto* p = e.get_if<cypher::Parameter>()) {
        auto it = params.find(p->name);
        if (it != params.end()) return it->second;
    }
    return std::nullopt;
}

// The property name of `variable.property`, or none.
std::optional<std::string> property_of(const cypher::Expr& e, std::string_view variable) {
    const auto* access = e.get_if<cypher::PropertyAccess>();
    if (!access || !access->target) return std::nullopt;
    const auto* v = access->target->get_if<cypher::Variable>();
    if (!v || v->name.name != variable) return std::nullopt;
    return access->key.name;
}

// The values of a list literal or list parameter holding only Strings and Booleans, or none.
std::optional<std::vector<RuntimeValue>> list_constant(const cypher::Expr& e, const Params& params) {
    std::vector<RuntimeValue> out;
    if (const auto* list = e.get_if<cypher::ListLiteral>()) {
        for (const cypher::Expr& item : list->items) {
            if (!item.is<cypher::Literal>()) return std::nullopt;
            auto v = constant(item, params);
            if (!v) return std::nullopt;
            out.push_back(std::move(*v));
        }
        return out;
    }
    if (!e.is<cypher::Parameter>()) return std::nullopt;
    auto v = constant(e, params);
    const RuntimeList* list = v ? v->get_if<RuntimeList>() : nullptr;
    if (!list) return std::nullopt;
    for (const RuntimeValue& item : *list) {
        if (!string_or_bool(item)) return std::nullopt;
        out.push_back(item);
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::vector<RuntimeValue>>> extract_property_equalities(
    const cypher::Expr& predicate, std::string_view variable, const Params& params) {
    std::vector<std::pair<std::string, std::vector<RuntimeValue>>> out;
    // Conjuncts left to right, with an explicit stack so long AND chains cost no call depth.
    std::vector<const cypher::Expr*> pending{&predicate};
    while (!pending.empty()) {
        const cypher::Expr& e = *pending.back();
        pending.pop_back();
        if (const auto* op = e.get_if<cypher::BinaryOp>()) {
            if (op->op == cypher::BinaryOperator::And && op->left && op->right) {
                pending.push_back(op->right.get());
                pending.push_back(op->left.get());
                continue;
            }
            if (op->op != cypher::BinaryOperator::Equal || !op->left || !op->right) continue;
            auto property = property_of(*op->left, variable);
            auto value = property ? constant(*op->right, params) : std::nullopt;
            if (!property) {
                property = property_of(*op->right, variable);
                if (property) value = constant(*op->left, params);
            }
            if (property && value && string_or_bool(*value)) out.push_back({*property, {std::move(*value)}});
            continue;
        }
        if (const auto* in = e.get_if<cypher::In>()) {
            if (!in->left || !in->right) continue;
            auto property = property_of(*in->left, variable);
            if (!property) continue;
            if (auto values = list_constant(*in->right, params)) out.push_back({*property, std::move(*values)});
        }
    }
    return out;
}

}  // namespace korvel::expr
