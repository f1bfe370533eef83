#include "storage/spool/index_build_settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/utf8.h"
#include "storage/spool/spool_dir.h"
#include "storage/store/fs_util.h"

namespace korvel {
namespace {

constexpr const char* kMemoryVar = "KORVEL_INDEX_BUILD_MEMORY_BYTES";
constexpr const char* kSpoolVars[] = {"KORVEL_INDEX_BUILD_SPOOL_DIR", "KORVEL_COMPACTION_SPOOL_DIR",
                                      "KORVEL_SPOOL_DIR"};

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace

Result<uint64_t, std::string> parse_exact_byte_count(std::string_view text) {
    if (text.empty()) return err(std::string("cannot parse integer from empty string"));
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return err(std::string("invalid digit found in string"));
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return err(std::string("invalid digit found in string"));
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return err(std::string("number too large to fit in target type"));
        v = v * 10 + d;
    }
    return v;
}

namespace text_v4_external {

StorageResult<TextV4ExternalSettings> config_from_env(uint64_t limit2, uint64_t limit3,
                                                      uint32_t extra) {
    TextV4ExternalSettings s;
    s.memory_budget = 67108864;
    if (auto raw = env(kMemoryVar)) {
        if (!utf8::is_valid(*raw))
            return err(StorageError::precondition(std::string(kMemoryVar) + " is not valid UTF-8"));
        auto parsed = parse_exact_byte_count(*raw);
        if (!parsed.ok()) {
            return err(StorageError::precondition(std::string(kMemoryVar) +
                                                  " must be an exact byte count: " +
                                                  parsed.error()));
        }
        s.memory_budget = parsed.value();
    }
    for (const char* name : kSpoolVars) {
        if (auto v = env(name); v && !v->empty()) {
            s.spool_dir = *v;
            break;
        }
    }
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
    std::optional<std::string> dir;
    for (const char* name : kSpoolVars) {
        if ((dir = env(name))) break;
    }
    s.spool_dir = dir ? *dir : spool::temp_dir();
    s.memory_budget = 268435456;
    if (auto raw = env(kMemoryVar); raw && utf8::is_valid(*raw)) {
        auto parsed = parse_exact_byte_count(*raw);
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

StorageResult<void> prepare_spool(const VectorV5ExternalSettings& s) {
    constexpr uint64_t kMinBudget = 65536;
    if (s.memory_budget < kMinBudget) {
        return err(StorageError::invariant("vector v5 external memory budget " +
                                           std::to_string(s.memory_budget) +
                                           " is below the minimum " + std::to_string(kMinBudget)));
    }
    if (s.quantile_sample_rows < 2)
        return err(StorageError::invariant("vector v5 external quantile_sample_rows must be at least 2"));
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
}  // namespace korvel
