// The one place that reads the process environment, and the parsing styles settings use.
// Callers decide when a variable is read (once at open, or on every call); nothing here caches.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace korvel::env {

// One variable's value: none when unset; an empty text is a value.
using Value = std::optional<std::string>;
// Reads one variable: the process environment, or a test's own table.
using Lookup = std::function<Value(const char* name)>;

// Reads `name` from the process environment now.
Value get(const char* name);
// A lookup that reads the process environment at each call.
const Lookup& process();

// The first of `names` that is set, even to an empty text.
Value first_set(std::span<const char* const> names, const Lookup& env = process());
// The first of `names` set to a non-empty text.
Value first_non_empty(std::span<const char* const> names, const Lookup& env = process());

inline Value first_set(std::initializer_list<const char*> names, const Lookup& env = process()) {
    return first_set(std::span(names.begin(), names.size()), env);
}
inline Value first_non_empty(std::initializer_list<const char*> names,
                             const Lookup& env = process()) {
    return first_non_empty(std::span(names.begin(), names.size()), env);
}

// Exact unsigned integer: an optional "+" then ASCII digits, at most 2^64-1, nothing else. The
// error is the standard parse text ("cannot parse integer from empty string", "invalid digit
// found in string", "number too large to fit in target type").
// With `max`, values above it are "number too large to fit in target type" as well.
Result<uint64_t, std::string> parse_exact_u64(std::string_view text, uint64_t max = UINT64_MAX);
// The text without leading and trailing Unicode white space; `text` must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);
// The same integer form, but an unset, empty or malformed value gives `fallback`.
uint64_t u64_or(std::optional<std::string_view> value, uint64_t fallback);
// A yes/no flag: "1", "true", "yes" or "on" in any case is true; anything else or unset, false.
bool flag(std::optional<std::string_view> value);
// The same words after removing Unicode white space from both ends (ASCII letters in any
// case); unset, empty, not valid UTF-8 or any other text is off.
bool trimmed_flag(std::optional<std::string_view> value);
// A switch that is on for exactly "1" and off for anything else or unset.
bool switch_on(std::optional<std::string_view> value);

}  // namespace korvel::env
