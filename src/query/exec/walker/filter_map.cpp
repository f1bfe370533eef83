/*
 * Turns a `filter` map into one boolean expression over the variable `node`, built as a syntax
 * tree and not as query text. parse_filter_map handles the outer map, one property per key, and
 * passes an operator map to condition_map_predicate. Both turn values into literals through
 * filter_value_literal and join their terms with AND through conjoin. The first refusal ends the
 * walk and is returned in place of an expression, so no partial predicate gets out.
 */
#include "query/exec/walker/filter_map.h"

#include <array>
#include <string_view>
#include <utility>

namespace korvel::walker::search_procs {
namespace {

constexpr cypher::Span kNoSpan{};

ExecError refusal(std::string message) { return ExecError(EvalError::without_span(std::move(message))); }

cypher::Expr binary(cypher::BinaryOperator op, cypher::Expr left, cypher::Expr right) {
    return cypher::Expr(kNoSpan, cypher::BinaryOp{op, cypher::box(std::move(left)), cypher::box(std::move(right))});
}

cypher::Expr membership(const std::string& property, cypher::Expr list) {
    return cypher::Expr(kNoSpan, cypher::In{cypher::box(node_property_expr(property)), cypher::box(std::move(list))});
}

// Joins left to right: ((a AND b) AND c) ...
void conjoin(std::optional<cypher::Expr>& all, cypher::Expr next) {
    // `*all` is moved into the new AND before the result is assigned back, so the optional stays
    // engaged; an empty one takes `next` unwrapped.
    all = all ? binary(cypher::BinaryOperator::And, std::move(*all), std::move(next)) : std::move(next);
}

// Touches only A to Z, so the result depends on no locale and the bytes of non-ASCII characters
// pass through unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<cypher::BinaryOperator> comparison_named(std::string_view op) {
    using B = cypher::BinaryOperator;
    static constexpr std::array<std::pair<std::string_view, B>, 6> kOps{{
        {"eq", B::Equal}, {"ne", B::NotEqual}, {"gt", B::GreaterThan},
        {"gte", B::GreaterOrEqual}, {"lt", B::LessThan}, {"lte", B::LessOrEqual},
    }};
    for (const auto& [name, b] : kOps) {
        if (name == op) return b;
    }
    return std::nullopt;
}

// ANDs one term per operator: {gte: 18, lt: 65} under `age` becomes node.age >= 18 AND node.age <
// 65, in the map's iteration order. Keys match in any case, so `GTE` and `gte` in one map each add
// a term.
ExecResult<cypher::Expr> condition_map_predicate(const std::string& property, const RuntimeMap& conditions) {
    if (conditions.empty())
        return err(refusal("`filter` `" + property +
                           "`: a condition map needs at least one operator (eq|ne|gt|gte|lt|lte|in)"));
    std::optional<cypher::Expr> all;
    for (const auto& [key, value] : conditions) {
        const std::string op = ascii_lower(key);
        if (op == "in") {
            if (!value.get_if<RuntimeList>()) return err(refusal("`filter` `" + property + ".in` must be a list"));
            conjoin(all, membership(property, KORVEL_TRY(filter_value_literal(value))));
            continue;
        }
        // The operator is judged before its value, so a bad operator is named even over a bad value.
        const auto comparison = comparison_named(op);
        if (!comparison)
            return err(refusal("`filter` `" + property + "`: unknown operator `" + op + "` (eq|ne|gt|gte|lt|lte|in)"));
        conjoin(all, binary(*comparison, node_property_expr(property), KORVEL_TRY(filter_value_literal(value))));
    }
    // Engaged here: the map is not empty, and each pass either adds a term or returns an error.
    return std::move(*all);
}

}  // namespace

cypher::Expr node_property_expr(const std::string& name) {
    // The property is read from a variable called `node`, so the predicate needs the tested node
    // bound under that name.
    cypher::Expr node(kNoSpan, cypher::Variable{cypher::Identifier{"node", kNoSpan, false}});
    return cypher::Expr(kNoSpan, cypher::PropertyAccess{cypher::box(std::move(node)),
                                                        cypher::Identifier{name, kNoSpan, false}, kNoSpan});
}

// Recurses into lists, so a null or a map is refused at any depth, while an empty list gives an
// empty list literal.
ExecResult<cypher::Expr> filter_value_literal(const RuntimeValue& value) {
    auto literal = [](cypher::LiteralValue v) { return cypher::Expr(kNoSpan, cypher::Literal{std::move(v)}); };
    if (const bool* b = value.get_if<bool>()) return literal(*b);
    if (const int64_t* i = value.get_if<int64_t>()) return literal(*i);
    if (const double* d = value.get_if<double>()) return literal(*d);
    if (const std::string* s = value.get_if<std::string>()) return literal(*s);
    if (const RuntimeList* list = value.get_if<RuntimeList>()) {
        cypher::ListLiteral items;
        items.items.reserve(list->size());
        for (const RuntimeValue& item : *list) items.items.push_back(KORVEL_TRY(filter_value_literal(item)));
        return cypher::Expr(kNoSpan, std::move(items));
    }
    if (value.is_null())
        return err(refusal("`filter` values cannot be null (a null comparison matches no rows); omit the key instead"));
    return err(refusal("`filter` values must be scalars (string/number/bool) or lists of them"));
}

ExecResult<std::optional<cypher::Expr>> parse_filter_map(const RuntimeValue* filter) {
    // An absent filter gives no predicate and is not an error, unlike an empty map, which is
    // refused below.
    if (!filter) return std::optional<cypher::Expr>();
    const RuntimeMap* map = filter->get_if<RuntimeMap>();
    if (!map) return err(refusal("`filter` must be a map of property \u2192 value or { op: value }"));
    if (map->empty()) return err(refusal("`filter` must not be empty"));
    std::optional<cypher::Expr> all;
    for (const auto& [property, value] : *map) {
        // A bare list means membership: {tag: ["a", "b"]} becomes node.tag IN ["a", "b"]. To
        // compare with the list as a whole, the caller writes {tag: {eq: ["a", "b"]}}.
        if (value.get_if<RuntimeList>()) {
            conjoin(all, membership(property, KORVEL_TRY(filter_value_literal(value))));
        } else if (const RuntimeMap* conditions = value.get_if<RuntimeMap>()) {
            conjoin(all, KORVEL_TRY(condition_map_predicate(property, *conditions)));
        } else {
            conjoin(all, binary(cypher::BinaryOperator::Equal, node_property_expr(property),
                                KORVEL_TRY(filter_value_literal(value))));
        }
    }
    return all;
}

}  // namespace korvel::walker::search_procs
