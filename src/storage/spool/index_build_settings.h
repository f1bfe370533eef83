// Memory budget and spool directory of the external full-text (v4) and vector (v5, v6) index
// builds, read from the environment with each reader's own rules, and the builds' checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/error.h"

namespace korvel {

struct TextV4ExternalSettings {
    std::optional<std::string> spool_dir;  // unset: the temporary directory
    uint64_t memory_budget = 0;
    uint64_t cardinality_limits[3] = {0, 0, 0};
    uint32_t extra = 0;  // passed through for the builder
};

struct VectorV5ExternalSettings {
    std::string spool_dir;
    uint64_t memory_budget = 0;
    uint64_t quantile_sample_rows = 0;
};

namespace text_v4_external {
// Budget (default 64 MiB), spool directory (first non-empty of KORVEL_INDEX_BUILD_SPOOL_DIR,
// KORVEL_COMPACTION_SPOOL_DIR, KORVEL_SPOOL_DIR), limits 4096 and the caller's two, then
// validate_config. Errors are Precondition.
StorageResult<TextV4ExternalSettings> config_from_env(uint64_t limit2, uint64_t limit3,
                                                      uint32_t extra);
// Budget at least 256 KiB, positive limits, a spool directory (when set) that is a directory.
StorageResult<void> validate_config(const TextV4ExternalSettings& s);
}  // namespace text_v4_external

namespace vector_v5_external {
// Spool directory (first set, even empty, of the three variables; else the temporary
// directory), budget (default 256 MiB), 16384 sample rows, then prepare_spool. Errors are
// Invariant.
StorageResult<VectorV5ExternalSettings> settings_from_env();
// Budget at least 64 KiB, at least 2 sample rows; creates the spool directory with parents.
StorageResult<void> prepare_spool(const VectorV5ExternalSettings& s);
}  // namespace vector_v5_external

namespace vector_v6_external {
inline constexpr uint64_t kDefaultMemoryBudget = 67108864;
inline constexpr uint64_t kMinMemoryBudget = 524288;
// KORVEL_INDEX_BUILD_MEMORY_BYTES as an exact byte count (default 64 MiB, at least 512 KiB).
// Errors are Precondition.
StorageResult<uint64_t> memory_budget_from_env();
}  // namespace vector_v6_external

namespace index_build {
inline constexpr uint64_t kDefaultTotalMemory = 268435456;
inline constexpr uint64_t kMinShare = 65536;
// The memory each of `builders` concurrent index builders may use: KORVEL_INDEX_BUILD_MEMORY_BYTES
// (default 256 MiB) divided among them. None for no builders (the variable is not read); a
// malformed or zero total, or a share below 64 KiB, is a Precondition error.
StorageResult<std::optional<uint64_t>> memory_share_from_env(uint64_t builders,
                                                             const env::Lookup& env = env::process());
}  // namespace index_build

}  // namespace korvel
