// What a vector index stores for one node (its vector and native-filter values), taken from the
// node's properties, checked before it is pushed, and fingerprinted for the version table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/value.h"
#include "storage/manifest/vector_index_descriptor.h"
#include "storage/sst/search_delta/native_filter_map.h"

namespace korvel::vector::v6_external {

struct VectorV6Payload {
    std::vector<float> vector;
    search_delta::NativeFilterMap filters;
    friend bool operator==(const VectorV6Payload&, const VectorV6Payload&) = default;
};

// The payload of a node image, or none: no label, no or a non-vector property, a wrong
// dimension, a non-finite component, or an all-zero vector under cosine. An unusable vector is
// indexed as no vector; this never fails. Int8 vectors give code * scale per component.
std::optional<VectorV6Payload> extract_vector_payload(const VectorIndexDescriptor& descriptor,
                                                      std::span<const std::string> complete_filter_properties,
                                                      bool label_present, const PropertyMap& properties);

// XXH3-64 (0 stored as 1) of the 25-byte fingerprint label followed by the payload's encoding:
// u64 component count, the f32 components, then the filter map. Invariant errors for an empty
// filter name and for an encoding past 512 MiB.
StorageResult<uint64_t> payload_fingerprint(const VectorV6Payload& payload);

// The checks run before a push: the declared dimension, finite components, non-empty filter
// names, each among the sorted `complete_filter_properties`.
StorageResult<void> validate_payload(const VectorV6Payload& payload, const VectorIndexDescriptor& descriptor,
                                     std::span<const std::string> complete_filter_properties);

}  // namespace korvel::vector::v6_external
