// The bloom side-car of a table a compaction writes: the merge's in-memory filter encoded,
// its header checked once more, uploaded next to the table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/uuid.h"
#include "storage/manifest/side_objects.h"
#include "storage/namespace_store.h"
#include "storage/sst/bloom/bloom_filter.h"

namespace korvel::compact {

// The header checks of an encoded side-car; corrupted errors carry `label`.
StorageResult<BloomDescriptor> bloom_descriptor_of(std::string_view body, const std::string& label);

// "{id}-{part1}-{part2}.bloom" at `level`; none (nothing written) without a filter.
StorageResult<std::optional<BloomDescriptor>> rewrite_bloom(const std::optional<BloomFilter>& filter,
                                                            const NamespaceStore& store, const uuid::Bytes& id,
                                                            std::string_view part1, std::string_view part2,
                                                            uint32_t level);

}  // namespace korvel::compact
