// Descriptors of the side objects built beside a sorted table: bloom side-car, unique and
// equality property side-cars (with an optional paged index object), label index, and the node
// locator with the node property pages. A reader checks an object against its descriptor
// before it trusts the object's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/uuid.h"
#include "storage/manifest/manifest_json.h"

namespace korvel {

// Encoding of a property or label side-car object.
enum class SidecarFormat : uint8_t {
    Legacy = 0,   // one object in the binary record encoding
    PagedV1 = 1,  // a paged index object
};
inline constexpr std::string_view kSidecarFormatNames[] = {"legacy_v0", "paged_v1"};

// How an equality side-car encodes property values as keys.
enum class EqualityKeyEncoding : uint8_t { StringV0 = 0, ScalarV1 = 1 };
inline constexpr std::string_view kEqualityKeyEncodingNames[] = {"string_v0", "scalar_v1"};

struct BloomDescriptor {
    std::string path;
    uint32_t size_bytes = 0;   // always 36 + 32 * block_count
    uint64_t key_count = 0;
    uint8_t bits_per_key = 0;
    uint32_t block_count = 0;
    uint64_t xxhash3_64 = 0;   // the digest in the side-car's last 8 bytes

    void serialize(json::Writer& w) const;
    static json::JsonResult<BloomDescriptor> deserialize(json::Reader& r);
    friend bool operator==(const BloomDescriptor&, const BloomDescriptor&) = default;
};

struct PagedPropertyIndexDescriptor {
    std::string path;
    uint64_t size_bytes = 0;

    void serialize(json::Writer& w) const;
    static json::JsonResult<PagedPropertyIndexDescriptor> deserialize(json::Reader& r);
    friend bool operator==(const PagedPropertyIndexDescriptor&,
                           const PagedPropertyIndexDescriptor&) = default;
};

struct UniquePropertyIndexDescriptor {
    std::string property;
    std::string path;
    uint64_t size_bytes = 0;
    uint64_t entry_count = 0;
    SidecarFormat format = SidecarFormat::Legacy;
    std::optional<PagedPropertyIndexDescriptor> paged;
    bool paged_build_unsupported = false;

    void serialize(json::Writer& w) const;
    static json::JsonResult<UniquePropertyIndexDescriptor> deserialize(json::Reader& r);
    friend bool operator==(const UniquePropertyIndexDescriptor&,
                           const UniquePropertyIndexDescriptor&) = default;
};

struct EqualityIndexDescriptor {
    std::string property;
    std::string path;
    uint64_t size_bytes = 0;
    uint64_t distinct_values = 0;
    EqualityKeyEncoding key_encoding = EqualityKeyEncoding::StringV0;
    bool mixed_type_complete = false;
    SidecarFormat format = SidecarFormat::Legacy;
    std::optional<PagedPropertyIndexDescriptor> paged;
    bool paged_build_unsupported = false;

    void serialize(json::Writer& w) const;
    static json::JsonResult<EqualityIndexDescriptor> deserialize(json::Reader& r);
    friend bool operator==(const EqualityIndexDescriptor&, const EqualityIndexDescriptor&) = default;
};

struct LabelIndexDescriptor {
    std::string path;
    uint64_t size_bytes = 0;
    uint64_t label_count = 0;
    uint64_t posting_count = 0;
    SidecarFormat format = SidecarFormat::Legacy;
    // (label id, posting count), ascending label ids with non-zero counts as written by the
    // builder; the reader keeps whatever order and repeats it finds.
    std::vector<std::pair<uint32_t, uint64_t>> per_label_counts;

    void serialize(json::Writer& w) const;
    static json::JsonResult<LabelIndexDescriptor> deserialize(json::Reader& r);
    friend bool operator==(const LabelIndexDescriptor&, const LabelIndexDescriptor&) = default;
};

struct NodePropertyPagesDescriptor {
    uuid::Bytes id{};
    uuid::Bytes parent_sst_id{};  // id of the node table the pages belong to
    std::string path;
    uint64_t size_bytes = 0;
    uint16_t format_version = 0;
    uint64_t node_count = 0;
    uint64_t cell_count = 0;
    uint32_t property_count = 0;
    uint32_t page_count = 0;
    uint64_t content_xxh3 = 0;

    void serialize(json::Writer& w) const;
    static json::JsonResult<NodePropertyPagesDescriptor> deserialize(json::Reader& r);
    friend bool operator==(const NodePropertyPagesDescriptor&,
                           const NodePropertyPagesDescriptor&) = default;
};

struct NodeLocatorDescriptor {
    std::string path;
    uint64_t size_bytes = 0;
    uint64_t entry_count = 0;
    std::optional<NodePropertyPagesDescriptor> property_pages;

    void serialize(json::Writer& w) const;
    static json::JsonResult<NodeLocatorDescriptor> deserialize(json::Reader& r);
    friend bool operator==(const NodeLocatorDescriptor&, const NodeLocatorDescriptor&) = default;
};

}  // namespace korvel
