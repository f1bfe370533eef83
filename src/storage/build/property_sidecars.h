// The property side-cars of a node table: per unique property a map from string value to its
// one node, per indexed Bool/Utf8/LargeUtf8 property a map from equality key to the ascending
// list of nodes. Pairs are sorted outside memory within the side-car sort budget and written as
// a paged index and, unless switched off, a legacy object:
//   unique:   u64 count, then per key ascending: u64 key length, key, 16-byte NodeId
//   equality: u64 count, then per key ascending: u64 key length, key, u64 node count, NodeIds
// (little-endian). One thread; nothing here uploads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/uuid.h"
#include "core/value.h"
#include "storage/build/flush_records.h"
#include "storage/manifest/schema.h"
#include "storage/manifest/side_objects.h"
#include "storage/paths.h"
#include "storage/sst/paged_index/external_sorter.h"

namespace korvel {

// Collects (ordinal, key, NodeId) pairs of the kept properties, numbered in declared order.
class SidecarCollector {
public:
    enum class Family { Unique, Equality };
    // Unique keeps `unique` properties; Equality keeps `indexed` Bool, Utf8 and LargeUtf8 ones.
    static StorageResult<SidecarCollector> create(Family family, const std::vector<PropertyDef>& declared);
    // One node's properties: a String (unique) or Bool/String (equality) value gives a pair.
    StorageResult<void> push_node(const NodeId& id, const PropertyMap& properties);

    Family family() const { return family_; }
    const std::vector<std::string>& names() const { return names_; }

private:
    friend struct SidecarWriter;
    SidecarCollector(Family family, std::vector<std::string> names, uint64_t budget)
        : family_(family), names_(std::move(names)), sorter_(budget) {}
    Family family_;
    std::vector<std::string> names_;
    ExternalSorter sorter_;
};

struct WrittenUniqueSidecar {
    UniquePropertyIndexDescriptor descriptor;
    std::vector<FlushUpload> objects;  // main object first
};
struct WrittenEqualitySidecar {
    EqualityIndexDescriptor descriptor;
    std::vector<FlushUpload> objects;  // main object first
};

namespace flush {
// The declared properties the side-cars of a flush see: one per name, ascending, from every
// label (ascending) that declares it unique or indexed. The first declaration stands unless a
// later Bool/Utf8/LargeUtf8 one replaces another type; the replacement is indexed, not unique.
std::vector<PropertyDef> sidecar_properties(const Schema& schema);

// Per kept property with at least one entry, in ordinal order.
StorageResult<std::vector<WrittenUniqueSidecar>> write_unique_sidecars(SidecarCollector collector,
                                                                const NamespacePaths& paths, uint32_t level,
                                                                const uuid::Bytes& sst_uuid,
                                                                const std::string& scope);
// Per kept property, in ordinal order, also those without postings.
StorageResult<std::vector<WrittenEqualitySidecar>> write_equality_sidecars(SidecarCollector collector,
                                                                    const NamespacePaths& paths, uint32_t level,
                                                                    const uuid::Bytes& sst_uuid,
                                                                    const std::string& scope);
}  // namespace flush

}  // namespace korvel
