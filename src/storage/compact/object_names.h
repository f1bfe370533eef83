// How a compaction names the objects it writes: ids as 32 lower-case hex digits, under
// "sst/level{}/" of their level.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/uuid.h"

namespace korvel::compact {

// The id without hyphens.
std::string simple_hex(const uuid::Bytes& id);
// "sst/level{level}/{name}", the path a descriptor records.
std::string relative_sst_path(uint32_t level, std::string_view name);

}  // namespace korvel::compact
