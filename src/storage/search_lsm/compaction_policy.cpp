/*
 * Turns environment variables into the settings for search index compaction. Each reader trims its
 * variable through one helper, returns the fallback if it is unset, and otherwise parses and
 * range-checks it. from_env calls the readers in a fixed order, because the segment limit shapes
 * both the default and the upper bound of the merge count, and the first error is passed straight
 * to the caller.
 */
#include "storage/search_lsm/compaction_policy.h"

#include <algorithm>

#include "core/utf8.h"

namespace korvel::search_lsm {

namespace {

constexpr uint64_t kMinSegments = 2;
constexpr uint64_t kMaxSegments = 32;

// The variable trimmed, none when unset; a value that is not UTF-8 is an error.
StorageResult<std::optional<std::string>> trimmed(const char* name, const env::Lookup& env) {
    env::Value raw = env(name);
    if (!raw) return std::optional<std::string>{};
    if (!utf8::is_valid(*raw)) return err(StorageError::precondition(std::string(name) + " is not valid UTF-8"));
    // A variable set to nothing but spaces comes back as an empty string, not as unset, so the
    // callers' fallback does not apply to it.
    return std::optional<std::string>{std::string(env::trim_unicode_space(*raw))};
}

}  // namespace

StorageResult<uint64_t> env_segment_count(const char* name, uint64_t fallback, const env::Lookup& env) {
    auto text = KORVEL_TRY(trimmed(name, env));
    // The fallback is returned without a range check, so callers must pass one that already lies
    // in 2..=32.
    if (!text) return fallback;
    auto v = env::parse_exact_u64(*text);
    if (!v) return err(StorageError::precondition(std::string(name) + " must be an exact integer: " + v.error()));
    if (*v < kMinSegments) {
        return err(StorageError::precondition(std::string(name) + " must be at least " + std::to_string(kMinSegments)));
    }
    // The two ends are treated differently: 1 is an error, while 100 is quietly lowered to 32.
    return std::min(*v, kMaxSegments);
}

StorageResult<uint64_t> env_positive_u64(const char* name, uint64_t fallback, const env::Lookup& env) {
    auto text = KORVEL_TRY(trimmed(name, env));
    if (!text) return fallback;
    auto v = env::parse_exact_u64(*text);
    if (!v) {
        return err(StorageError::precondition(std::string(name) + " must be an exact positive integer: " + v.error()));
    }
    if (*v == 0) return err(StorageError::precondition(std::string(name) + " must be greater than zero"));
    return *v;
}

StorageResult<bool> env_force_base_compaction(const env::Lookup& env) {
    constexpr const char* kName = "KORVEL_SEARCH_LSM_FORCE_BASE_COMPACTION";
    auto text = KORVEL_TRY(trimmed(kName, env));
    if (!text) return false;
    std::string word = *text;
    // Lowers ASCII letters by hand, so the result does not depend on the process locale.
    std::transform(word.begin(), word.end(), word.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
    if (word == "0" || word == "false" || word == "no" || word == "off") return false;
    return err(StorageError::precondition(std::string(kName) + " must be one of 1/0, true/false, yes/no, or on/off"));
}

StorageResult<SearchLsmCompactionPolicy> SearchLsmCompactionPolicy::from_env(const env::Lookup& env) {
    SearchLsmCompactionPolicy p;
    p.max_segments = KORVEL_TRY(env_segment_count("KORVEL_SEARCH_LSM_MAX_SEGMENTS", 8, env));
    // Leaves a gap of two below the limit where there is room: a limit of 8 gives 6 and 5 gives 3,
    // while 2, 3 and 4 give 2. The default therefore stays within 2..=max_segments.
    const uint64_t compact_default = p.max_segments >= 5 ? p.max_segments - 2 : 2;
    const uint64_t compact = KORVEL_TRY(env_segment_count("KORVEL_SEARCH_LSM_COMPACT_SEGMENTS", compact_default, env));
    // An explicit count above the limit is lowered, not rejected: 10 with a limit of 8 becomes 8.
    p.compact_segments = std::min(compact, p.max_segments);
    p.base_compact_bytes = KORVEL_TRY(env_positive_u64("KORVEL_SEARCH_LSM_BASE_COMPACT_BYTES", 8589934592, env));
    p.base_stale_percent = KORVEL_TRY(env_positive_u64("KORVEL_SEARCH_LSM_BASE_STALE_PERCENT", 800, env));
    p.force_base_compaction = KORVEL_TRY(env_force_base_compaction(env));
    return p;
}

}  // namespace korvel::search_lsm
