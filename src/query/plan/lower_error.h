// LowerError, the one error of every lowering step, and Scope, the names a single query has
// bound so far.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "query/parser/ast.h"

namespace korvel::plan {

enum class LowerErrorKind : uint8_t {
    BindingNotFound = 0,
    DoubleBinding = 1,
    UnsupportedFeature = 2,
    InvalidPattern = 3,
    InvalidUnion = 4,
};
std::string_view lower_error_kind_name(LowerErrorKind k);

struct LowerError {
    std::string message;
    cypher::Span span;
    LowerErrorKind kind = LowerErrorKind::InvalidPattern;

    // "{kind}: {message} at [{start}..{end})"
    std::string to_string() const;
    bool operator==(const LowerError&) const = default;
};

template <class T>
using LowerResult = Result<T, LowerError>;

LowerError lower_error(LowerErrorKind kind, std::string message, cypher::Span span);

LowerError invalid_pattern(std::string message, cypher::Span span);
LowerError unsupported_feature(std::string message, cypher::Span span);
// "binding `{}` is not in scope" at the identifier.
LowerError binding_not_found(const cypher::Identifier& id);
// "binding `{}` is already in scope" at `span`.
LowerError double_binding(std::string_view name, cypher::Span span);

// The bound names of one single query (byte order, no duplicates) and the counter of the
// generated names of anonymous named-path elements.
class Scope {
public:
    bool contains(std::string_view name) const { return names_.find(name) != names_.end(); }
    // Adds the name; false when it was already bound.
    bool insert(std::string name) { return names_.insert(std::move(name)).second; }
    void erase(std::string_view name);
    // The bound names become exactly `names` (duplicates once); the counter stays.
    void replace(const std::vector<std::string>& names);
    void replace(std::vector<std::string>&& names);
    const std::set<std::string, std::less<>>& names() const { return names_; }
    bool empty() const { return names_.empty(); }

    uint64_t anon_counter = 0;

    // Succeeds when every variable `e` reads outside comprehension bodies, reduce bodies and
    // pattern forms is bound; else the first unbound one, depth first, left to right.
    LowerResult<void> require_bound(const cypher::Expr& e) const;

private:
    std::set<std::string, std::less<>> names_;
};

}  // namespace korvel::plan
