/*
 * Turns environment variables into checked memory budgets and spool locations for external index
 * builds. One budget variable feeds four readers, each with its own handling of malformed and too
 * small values, so a setting one reader accepts can be refused by another. The text and v5 readers
 * fill a settings struct and pass it through a check before returning it; that check can also be
 * called alone on settings built elsewhere. No result is kept here between calls.
 */
#include "storage/spool/index_build_settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/env.h"
#include "core/utf8.h"
#include "storage/spool/spool_dir.h"
#include "storage/store/fs_util.h"

namespace korvel {
namespace {

constexpr const char* kMemoryVar = "KORVEL_INDEX_BUILD_MEMORY_BYTES";
// The order is the precedence: text and v5 builds both take the first match, so moving a name
// changes which directory wins.
constexpr const char* kSpoolVars[] = {"KORVEL_INDEX_BUILD_SPOOL_DIR", "KORVEL_COMPACTION_SPOOL_DIR",
                                      "KORVEL_SPOOL_DIR"};

// The budget variable as an exact byte count; `fallback` when unset. Precondition errors.
StorageResult<uint64_t> exact_budget_from_env(uint64_t fallback) {
    auto raw = env::get(kMemoryVar);
    if (!raw) return fallback;
    if (!utf8::is_valid(*raw))
        return err(StorageError::precondition(std::string(kMemoryVar) + " is not valid UTF-8"));
    // The text is parsed untrimmed, unlike in memory_share_from_env. Zero gets through here and is
    // refused by the minimum each caller applies.
    auto parsed = env::parse_exact_u64(*raw);
    if (!parsed.ok()) {
        return err(StorageError::precondition(std::string(kMemoryVar) + " must be an exact byte count: " +
                                              parsed.error()));
    }
    return parsed.value();
}

}  // namespace

namespace text_v4_external {

// Nothing is checked while the fields are filled: a zero limit2 or limit3, or a budget under the
// minimum, comes to light only in validate_config at the end.
StorageResult<TextV4ExternalSettings> config_from_env(uint64_t limit2, uint64_t limit3,
                                                      uint32_t extra) {
    TextV4ExternalSettings s;
    s.memory_budget = KORVEL_TRY(exact_budget_from_env(67108864));
    // Stays unset when each name is unset or empty, and validate_config then skips its directory
    // check.
    s.spool_dir = env::first_non_empty(kSpoolVars);
    s.cardinality_limits[0] = 4096;
    s.cardinality_limits[1] = limit2;
    s.cardinality_limits[2] = limit3;
    s.extra = extra;
    KORVEL_TRY(validate_config(s));
    return s;
}

StorageResult<void> validate_config(const TextV4ExternalSettings& s) {
    constexpr uint64_t kMinBudget = 262144;
    if (s.memory_budget < kMinBudget) {
        return err(StorageError::precondition("text v4 external memory budget " +
                                              std::to_string(s.memory_budget) +
                                              " is below minimum " + std::to_string(kMinBudget)));
    }
    for (uint64_t limit : s.cardinality_limits) {
        if (limit == 0)
            return err(StorageError::precondition("text v4 external cardinality limits must be positive"));
    }
    // stat follows symbolic links, so a link to a directory passes. Nothing is created: the
    // directory must already exist, whereas prepare_spool makes its own.
    if (s.spool_dir) {
        struct stat st {};
        if (::stat(s.spool_dir->c_str(), &st) != 0) {
            return err(StorageError::precondition("text v4 spool directory " + *s.spool_dir +
                                                  " is inaccessible: " + fs::os_error_text(errno)));
        }
        if (!S_ISDIR(st.st_mode)) {
            return err(StorageError::precondition("text v4 spool path " + *s.spool_dir +
                                                  " is not a directory"));
        }
    }
    return {};
}

}  // namespace text_v4_external

namespace vector_v5_external {

StorageResult<VectorV5ExternalSettings> settings_from_env() {
    VectorV5ExternalSettings s;
    // An empty value counts as set here. With the first name set to an empty string and the last
    // to /data, a text build gets /data, while this reader gets the empty path and prepare_spool
    // refuses it.
    std::optional<std::string> dir = env::first_set(kSpoolVars);
    s.spool_dir = dir ? *dir : spool::temp_dir();
    s.memory_budget = 268435456;
    // A value that is not valid UTF-8 is passed over and the default budget stays; valid text that
    // does not parse is an error.
    if (auto raw = env::get(kMemoryVar); raw && utf8::is_valid(*raw)) {
        auto parsed = env::parse_exact_u64(*raw);
        if (!parsed.ok()) {
            return err(StorageError::invariant(std::string(kMemoryVar) +
                                               " must be an integer: " + parsed.error()));
        }
        s.memory_budget = parsed.value();
    }
    s.quantile_sample_rows = 16384;
    KORVEL_TRY(prepare_spool(s));
    return s;
}

// The numeric checks come before any file system work, so settings refused for their budget or
// sample rows leave no new directory behind.
StorageResult<void> prepare_spool(const VectorV5ExternalSettings& s) {
    constexpr uint64_t kMinBudget = 65536;
    if (s.memory_budget < kMinBudget) {
        return err(StorageError::invariant("vector v5 external memory budget " +
                                           std::to_string(s.memory_budget) +
                                           " is below the minimum " + std::to_string(kMinBudget)));
    }
    if (s.quantile_sample_rows < 2)
        return err(StorageError::invariant("vector v5 external quantile_sample_rows must be at least 2"));
    // create_directories reports no error for a directory that already exists, so calling this
    // again with the same settings succeeds.
    std::error_code ec;
    // An empty path has nothing to create; the directory check below refuses it.
    if (!s.spool_dir.empty()) std::filesystem::create_directories(s.spool_dir, ec);
    if (ec) {
        return err(StorageError::invariant("cannot create vector v5 spool directory " +
                                           s.spool_dir + ": " + fs::os_error_text(ec.value())));
    }
    struct stat st {};
    if (::stat(s.spool_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return err(StorageError::invariant("vector v5 spool path " + s.spool_dir +
                                           " is not a directory"));
    }
    return {};
}

}  // namespace vector_v5_external

namespace vector_v6_external {

StorageResult<uint64_t> memory_budget_from_env() {
    const uint64_t budget = KORVEL_TRY(exact_budget_from_env(kDefaultMemoryBudget));
    // Also catches an explicit zero, which the parser lets through.
    if (budget < kMinMemoryBudget) {
        return err(StorageError::precondition("vector v6 external memory budget " + std::to_string(budget) +
                                              " is below minimum " + std::to_string(kMinMemoryBudget)));
    }
    return budget;
}

}  // namespace vector_v6_external
namespace index_build {

// The lookup is a parameter, so a caller can supply values without changing the process
// environment.
StorageResult<std::optional<uint64_t>> memory_share_from_env(uint64_t builders, const env::Lookup& env) {
    // Returning early also keeps the division below from seeing a zero divisor, and a malformed
    // variable cannot fail a run that has no builders.
    if (builders == 0) return std::optional<uint64_t>();
    uint64_t total = kDefaultTotalMemory;
    if (auto raw = env(kMemoryVar)) {
        if (!utf8::is_valid(*raw))
            return err(StorageError::precondition(std::string(kMemoryVar) + " is not valid UTF-8"));
        // Surrounding white space is accepted here, so " 1048576 " counts as 1048576. The UTF-8
        // check has to come first because the trimming works on Unicode text.
        auto parsed = env::parse_exact_u64(env::trim_unicode_space(*raw));
        if (!parsed.ok()) {
            return err(StorageError::precondition(std::string(kMemoryVar) + " must be an exact positive byte count: " +
                                                  parsed.error()));
        }
        if (parsed.value() == 0)
            return err(StorageError::precondition(std::string(kMemoryVar) + " must be greater than zero"));
        total = parsed.value();
    }
    // Division rounds down, so the shares together never exceed the total: 268435456 bytes for 3
    // builders gives 89478485 each, with 1 byte unused.
    const uint64_t share = total / builders;
    // The default total funds at most 4096 builders, at exactly 65536 bytes each; with 4097 the
    // share drops to 65520 and the call fails.
    if (share < kMinShare) {
        return err(StorageError::precondition(std::string(kMemoryVar) + "=" + std::to_string(total) + " cannot fund " +
                                              std::to_string(builders) +
                                              " concurrent search-index collectors: each requires at least " +
                                              std::to_string(kMinShare) + " bytes"));
    }
    return std::optional<uint64_t>(share);
}

}  // namespace index_build

}  // namespace korvel
