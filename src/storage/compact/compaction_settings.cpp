/*
 * Turns environment text into compaction and vector-build settings, replacing missing or malformed
 * text with defaults so that callers have no error to handle. The pass settings go through
 * exact_or on the process environment, while vector_build_settings uses the lookup it is given.
 * Nothing is cached, so two calls may return different values if the environment changes in
 * between.
 */
#include "storage/compact/compaction_settings.h"

#include <optional>
#include <string_view>

#include "core/env.h"

namespace korvel::compact {

namespace {

// The whole text must be the exact form (no blanks trimmed): anything else means unset.
uint64_t exact_or(const char* name, uint64_t fallback) {
    auto value = env::get(name);
    if (!value) return fallback;
    auto parsed = env::parse_exact_u64(*value);
    return parsed.ok() ? *parsed : fallback;
}

// An optional sign, then one or more ASCII digits, within the i32 range.
std::optional<int32_t> exact_i32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Eleven digits at most keep v far inside int64_t, so the loop cannot overflow before the
    // range check; leading zeros count towards the limit.
    if (text.empty() || text.size() > 11) return std::nullopt;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    // The sign is applied before the range check, so -2147483648 passes while +2147483648 is
    // refused.
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(v);
}

}  // namespace

sst::vector::v5_external::VectorBuildSettings vector_build_settings(const env::Lookup& env) {
    sst::vector::v5_external::VectorBuildSettings s;
    auto u64 = [&](const char* name, uint64_t fallback) {
        auto value = env(name);
        if (!value) return fallback;
        auto parsed = env::parse_exact_u64(*value);
        return parsed.ok() ? *parsed : fallback;
    };
    s.target_rows_per_page = u64("KORVEL_VECTOR_PAGE_ROWS", 512);
    s.branch_factor = u64("KORVEL_VECTOR_BRANCH_FACTOR", 8);
    if (auto level = env("KORVEL_VECTOR_PAGE_ZSTD_LEVEL")) {
        if (auto parsed = exact_i32(*level)) s.zstd_level = *parsed;
    }
    return s;
}

uint64_t base_bytes_from_env() {
    // Zero doubles as the fallback, so unset, malformed and an explicit 0 share one test.
    const uint64_t v = exact_or("KORVEL_COMPACTION_BASE_BYTES", 0);
    return v == 0 ? kDefaultBaseBytes : v;
}

uint64_t level_ratio_from_env() {
    const uint64_t v = exact_or("KORVEL_COMPACTION_LEVEL_RATIO", 0);
    return v < 2 ? kDefaultLevelRatio : v;
}

uint64_t merge_chunk_rows() {
    const uint64_t v = exact_or("KORVEL_COMPACTION_MERGE_CHUNK_ROWS", 0);
    return v == 0 ? kDefaultMergeChunkRows : v;
}

}  // namespace korvel::compact
