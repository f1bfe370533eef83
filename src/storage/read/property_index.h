// Shared types of the property reads: side-car answers, the side-car choice of a node table,
// and the decoders of the whole-object side-car format.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "storage/cache/sst_cache.h"
#include "storage/manifest/manifest.h"
#include "storage/read/transactional_property_map.h"

namespace korvel {

// Probe key -> every id posted under it (equality) or its one owner (unique).
using EqualityAnswer = std::map<std::string, std::vector<NodeId>>;
using UniqueAnswer = std::map<std::string, NodeId>;
// Equality key -> memtable ids whose version holds a value with that key, for one
// (label, property) pair. Candidates only: callers re-check every id.
using PropertyCandidateMap = EqualityKeyMap;

// What a node table offers for a (label, property) lookup of a string.
struct SidecarChoice {
    const UniquePropertyIndexDescriptor* unique = nullptr;
    const EqualityIndexDescriptor* equality = nullptr;
    bool usable() const { return unique != nullptr || equality != nullptr; }
};

// A unique side-car when the table is scoped to the label and lists the property, else the
// first equality side-car of the property that indexes every value kind, else nothing.
SidecarChoice indexed_property(const SstDescriptor& table, std::string_view label,
                               std::string_view property);
// The first equality side-car of the property that indexes every value kind, or null.
const EqualityIndexDescriptor* complete_equality_sidecar(const SstDescriptor& table,
                                                         std::string_view property);

// The result of an index-only lookup of node ids.
struct IndexedIds {
    enum class Kind { None, Unconfirmed, Ids };
    Kind kind = Kind::None;
    std::vector<NodeId> ids;  // ascending, Ids only
};

// One table's equality answer for one key read up to a posting limit.
struct PostingsPrefix {
    std::shared_ptr<const EqualityAnswer> answer;
    uint64_t full_count = 0;  // postings stored under the key
    bool cut_short = false;   // the key's list was read only in part
};

namespace property_sidecar {

// Whole-object side-cars: a u64 entry count, then per entry a u64 key length, the UTF-8 key and
// either a u64 posting count with 16-byte ids (equality) or one 16-byte id (unique); all
// little-endian. A key met twice keeps the later entry; bytes after the last entry are ignored.
StorageResult<EqualitySidecar> decode_equality(std::string_view bytes);
StorageResult<UniqueSidecar> decode_unique(std::string_view bytes);

// Failures that only make a side-car unusable: the read then answers from the tables.
bool tolerated(const StorageError& e);

}  // namespace property_sidecar
}  // namespace korvel
