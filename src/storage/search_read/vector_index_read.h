// Opening one vector index object of the manifest for a search: a legacy graph ("KORVVG03",
// "KORVVG04") decoded whole, or a centroid-tree segment ("KORVVG05") read page by page through
// the byte-range cache. Readers are shared through the client's cache under the object's full
// location. An object that is missing, resized or unreadable opens as nothing (the search then
// scans exactly); a legacy graph too large for the cache is an error naming the budget.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/sst/vector/v5/v5_reader.h"
#include "storage/sst/vector/vector_graph.h"

namespace korvel {

class Snapshot;

struct OpenedVectorIndex {
    using Graph = std::shared_ptr<const sst::vector::LoadedVectorGraph>;
    using V5 = std::shared_ptr<const sst::vector::v5::Segment>;
    std::variant<Graph, V5> reader;
};

// Cache entry kinds of the two readers in the search-index cache.
inline constexpr uint32_t kVectorGraphCacheKind = 2;
inline constexpr uint32_t kVectorV5CacheKind = 3;

StorageResult<std::optional<OpenedVectorIndex>> vector_index_read(const Snapshot& snapshot,
                                                                  const SstDescriptor& descriptor);

// The cache weight of an opened centroid-tree segment, its key's charge included.
uint64_t vector_v5_reader_weight(const sst::vector::v5::Segment& segment, uint64_t key_length);

}  // namespace korvel
