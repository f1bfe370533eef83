/*
 * Turns lowering failures into one printable value and tracks which names a query has bound. The
 * specific builders all go through `lower_error`, each fixing a kind and a wording while the span
 * keeps pointing at the offending query text. `Scope` holds its names in an ordered set that can
 * be tested, extended or swapped as a whole. `require_bound` joins the two halves: it walks an
 * expression against that set and reports a missing name as a `BindingNotFound` error.
 */
#include "query/plan/lower_error.h"

#include <iterator>

#include "query/plan/expr_walk.h"

namespace korvel::plan {

std::string_view lower_error_kind_name(LowerErrorKind k) {
    switch (k) {
        case LowerErrorKind::BindingNotFound: return "BindingNotFound";
        case LowerErrorKind::DoubleBinding: return "DoubleBinding";
        case LowerErrorKind::UnsupportedFeature: return "UnsupportedFeature";
        case LowerErrorKind::InvalidPattern: return "InvalidPattern";
        case LowerErrorKind::InvalidUnion: return "InvalidUnion";
    }
    // Reached only when `k` holds a value outside the enumerators.
    return "InvalidPattern";
}

std::string LowerError::to_string() const {
    std::string out(lower_error_kind_name(kind));
    out += ": ";
    out += message;
    out += " at ";
    out += span.to_string();
    return out;
}

LowerError lower_error(LowerErrorKind kind, std::string message, cypher::Span span) {
    return LowerError{std::move(message), span, kind};
}

LowerError invalid_pattern(std::string message, cypher::Span span) {
    return lower_error(LowerErrorKind::InvalidPattern, std::move(message), span);
}

LowerError unsupported_feature(std::string message, cypher::Span span) {
    return lower_error(LowerErrorKind::UnsupportedFeature, std::move(message), span);
}

LowerError binding_not_found(const cypher::Identifier& id) {
    return lower_error(LowerErrorKind::BindingNotFound,
                       "binding `" + id.name + "` is not in scope", id.span);
}

LowerError double_binding(std::string_view name, cypher::Span span) {
    return lower_error(LowerErrorKind::DoubleBinding,
                       "binding `" + std::string(name) + "` is already in scope", span);
}

void Scope::erase(std::string_view name) {
    // The set compares with `std::less<>`, so the lookup needs no temporary string; an absent name
    // changes nothing.
    if (auto it = names_.find(name); it != names_.end()) names_.erase(it);
}

void Scope::replace(const std::vector<std::string>& names) {
    std::vector<std::string> copy(names);
    replace(std::move(copy));
}

void Scope::replace(std::vector<std::string>&& names) {
    // Every projection renames the scope: the old names' nodes take the new names, so a
    // projection allocates only for the names it adds.
    std::set<std::string, std::less<>> old = std::move(names_);
    // A moved-from set is valid but has unspecified contents, so it is emptied before names go in.
    names_.clear();
    for (std::string& name : names) {
        if (old.empty()) {
            names_.insert(std::move(name));
            continue;
        }
        // The value changes only while the node is detached, which keeps both sets ordered. With
        // old {a, b} and names x, x, y, the second x is refused and its node freed, then y is
        // allocated.
        auto node = old.extract(old.begin());
        node.value() = std::move(name);
        names_.insert(std::move(node));
    }
}

LowerResult<void> Scope::require_bound(const cypher::Expr& e) const {
    const cypher::Identifier* missing = nullptr;
    walk_expr(e, Reach::BinderSources, [&](const cypher::Expr& n) {
        const auto* v = n.get_if<cypher::Variable>();
        if (v && !contains(v->name.name)) {
            missing = &v->name;
            return false;
        }
        return true;
    });
    if (missing) return err(binding_not_found(*missing));
    return {};
}

}  // namespace korvel::plan
