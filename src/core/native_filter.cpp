/*
 * Turns filter maps into the String and Boolean values each property may hold.
 * native_filter_terms_from_map() goes by the kind of each entry: a scalar is taken directly, a
 * list or an operator map goes through its own function. What does not fit is left out without an
 * error, so an empty result means no usable terms, not that nothing matches.
 */
#include "core/native_filter.h"

namespace korvel {
namespace {

// A String or Boolean as a stored value; none for any other kind.
std::optional<Value> native_filter_scalar(const RuntimeValue& v) {
    if (const std::string* s = v.get_if<std::string>()) return Value::str(*s);
    if (const bool* b = v.get_if<bool>()) return Value::boolean(*b);
    return std::nullopt;
}

// a and b must be lower-case, as only the key is folded; the size test keeps the two index reads
// in range.
bool operator_named(const std::string& key, char a, char b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return key.size() == 2 && lower(key[0]) == a && lower(key[1]) == b;
}

}  // namespace

std::optional<std::vector<Value>> native_filter_values_from_list(std::span<const RuntimeValue> list) {
    std::vector<Value> out;
    out.reserve(list.size());
    for (const RuntimeValue& item : list) {
        auto v = native_filter_scalar(item);
        // One unsupported element drops the whole list: ["a", 1] cut down to "a" would exclude a
        // property holding 1.
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
    }
    return out;
}

std::vector<std::vector<Value>> native_filter_values_from_op_map(const RuntimeMap& operators) {
    std::vector<std::vector<Value>> out;
    for (const auto& [key, value] : operators) {
        const bool is_in = operator_named(key, 'i', 'n');
        if (!is_in && !operator_named(key, 'e', 'q')) continue;
        if (const RuntimeList* list = value.get_if<RuntimeList>()) {
            if (!is_in) continue;
            if (auto values = native_filter_values_from_list(*list)) out.push_back(std::move(*values));
            continue;
        }
        if (auto v = native_filter_scalar(value)) out.push_back({std::move(*v)});
    }
    return out;
}

std::vector<NativeFilterTerm> native_filter_terms_from_map(const RuntimeValue* filter) {
    std::vector<NativeFilterTerm> terms;
    const RuntimeMap* map = filter ? filter->get_if<RuntimeMap>() : nullptr;
    if (!map) return terms;
    for (const auto& [key, value] : *map) {
        if (auto v = native_filter_scalar(value)) {
            terms.push_back({key, {std::move(*v)}});
        } else if (const RuntimeList* list = value.get_if<RuntimeList>()) {
            if (auto values = native_filter_values_from_list(*list)) terms.push_back({key, std::move(*values)});
        } else if (const RuntimeMap* operators = value.get_if<RuntimeMap>()) {
            // Each operator becomes its own term on the same property: {eq: "a", in: ["a", "b"]}
            // gives one term with "a" and one with both.
            for (auto& values : native_filter_values_from_op_map(*operators)) terms.push_back({key, std::move(values)});
        }
    }
    return terms;
}

}  // namespace korvel
