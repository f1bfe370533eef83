/*
 * Reads cache settings from the environment and turns them into byte counts and switches. Only
 * env_byte_count() reports malformed input; the other readers settle on a fallback themselves.
 */
#include "storage/cache/cache_env.h"

#include <algorithm>

#include "core/env.h"
#include "core/utf8.h"

namespace korvel::cache {
namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kDefaultTotal = 1073741824;

}  // namespace

uint64_t env_mib(const char* name, uint64_t default_mib) {
    auto raw = env::get(name);
    uint64_t mib = default_mib;
    if (raw && utf8::is_valid(*raw)) {
        auto parsed = env::parse_exact_u64(*raw);
        if (parsed.ok()) mib = parsed.value();
    }
    // 2^44 MiB is 2^64 bytes, the first value whose product no longer fits, so from there on the
    // budget saturates.
    return mib >= (uint64_t{1} << 44) ? UINT64_MAX : mib * kMiB;
}

// Three outcomes: an empty optional for unset, a number, or an error text naming the variable.
Result<std::optional<uint64_t>, std::string> env_byte_count(const char* name,
                                                            bool empty_is_unset) {
    auto raw = env::get(name);
    if (!raw) return std::optional<uint64_t>();
    if (!utf8::is_valid(*raw)) return err(std::string(name) + " is not valid UTF-8");
    std::string_view text = env::trim_unicode_space(*raw);
    if (text.empty() && empty_is_unset) return std::optional<uint64_t>();
    auto parsed = env::parse_exact_u64(text);
    if (!parsed.ok())
        return err(std::string(name) + " must be an exact non-negative byte count: " +
                   parsed.error());
    return std::optional<uint64_t>(parsed.value());
}

uint64_t total_budget_from_env() {
    auto v = env_byte_count("KORVEL_CACHE_MAX_BYTES", false);
    // An explicit 0 is kept, not replaced by the default, and makes fit_to_total() clear every
    // budget.
    return v.ok() && v.value() ? *v.value() : kDefaultTotal;
}

bool switch_on_unless_zero(const char* name) {
    auto raw = env::get(name);
    // Only the exact text "0" switches off; " 0" or "false" leaves the cache on.
    return !(raw && *raw == "0");
}

// Off unless enabled; case and surrounding space are ignored, so " Yes " counts.
bool adjacency_enabled() {
    auto raw = env::get("KORVEL_ADJACENCY");
    if (!raw || !utf8::is_valid(*raw)) return false;
    std::string v(env::trim_unicode_space(*raw));
    for (char& c : v)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

uint64_t snapshot_cache_budget_from_env(const char* name) {
    auto raw = env::get(name);
    // The default 1 GiB total gives 16 MiB, capped to 1 MiB; a 32 MiB total gives 512 KiB.
    if (!raw) return std::min<uint64_t>(total_budget_from_env() / 64, kMiB);
    if (!utf8::is_valid(*raw)) return 0;
    auto parsed = env::parse_exact_u64(env::trim_unicode_space(*raw));
    // Unlike the total, a malformed value yields 0 here instead of the default.
    return parsed.ok() ? parsed.value() : 0;
}

}  // namespace korvel::cache
