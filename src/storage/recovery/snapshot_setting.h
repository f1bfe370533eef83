// KORVEL_MEMTABLE_SNAPSHOT_EVERY: the session writes a memtable snapshot every N commits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::recovery {

inline constexpr const char* kSnapshotEveryVar = "KORVEL_MEMTABLE_SNAPSHOT_EVERY";

// An unsigned 64-bit decimal with an optional leading "+", nothing else; anything else, an
// unset variable or an empty value gives 0 (never).
uint64_t parse_snapshot_every(std::optional<std::string_view> raw);
// Reads the variable from the environment.
uint64_t snapshot_every_from_env();

}  // namespace korvel::recovery
