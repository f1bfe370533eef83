// SstDescriptor: the manifest's description of one sorted table, its side objects and its
// statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "storage/manifest/manifest_json.h"
#include "storage/manifest/side_objects.h"
#include "storage/manifest/sst_kind.h"
#include "storage/manifest/table_stats.h"

namespace korvel {

// Producers keep min_key <= max_key (byte order), min_lsn <= max_lsn,
// schema_version_min <= schema_version_max and a kind_specific variant that fits `kind`; the
// reader does not check these.
struct SstDescriptor {
    uuid::Bytes id{};
    SstKind kind = SstKind::Nodes;
    std::string scope;  // label (Nodes), edge type (Edges*) or index name (VectorGraph, TextIndex)
    uint32_t level = 0;
    std::string path;   // "sst/level{}/{}" below the namespace root
    uint64_t size_bytes = 0;
    uint64_t row_count = 0;
    Timestamp created_at;
    NodeId min_key;
    NodeId max_key;
    uint64_t min_lsn = 0;
    uint64_t max_lsn = 0;
    uint64_t schema_version_min = 0;
    uint64_t schema_version_max = 0;
    std::vector<PropertyColumnStats> property_stats;
    KindSpecificStats kind_specific;
    std::optional<BloomDescriptor> bloom;
    std::vector<UniquePropertyIndexDescriptor> unique_property_indices;
    std::vector<EqualityIndexDescriptor> equality_property_indices;
    std::optional<LabelIndexDescriptor> label_index;
    std::optional<NodeLocatorDescriptor> node_locator;
    std::vector<PerLabelPropertyStat> per_label_property_stats;

    // Appends the descriptor as one compact object with all 22 members.
    void serialize(json::Writer& w) const;
    // Object (members in any order, the seven side-object and statistics members optional) or
    // array of up to 22 values that reaches at least "kind_specific".
    static json::JsonResult<SstDescriptor> deserialize(json::Reader& r);

    friend bool operator==(const SstDescriptor&, const SstDescriptor&) = default;
};

}  // namespace korvel
