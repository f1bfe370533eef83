#include "storage/manifest/side_objects.h"

namespace korvel {

using json::JsonResult;
using manifest_json::Field;

namespace {

void write_paged(json::Writer& w, const std::optional<PagedPropertyIndexDescriptor>& paged) {
    manifest_json::write_optional_record(w, paged);
}

JsonResult<std::optional<PagedPropertyIndexDescriptor>> read_paged(json::Reader& r) {
    return manifest_json::read_optional_record<PagedPropertyIndexDescriptor>(r);
}

JsonResult<SidecarFormat> read_format(json::Reader& r) {
    return manifest_json::read_enum<SidecarFormat>(r, kSidecarFormatNames);
}

}  // namespace

void BloomDescriptor::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("path");
    w.string(path);
    w.key("size_bytes");
    w.u64(size_bytes);
    w.key("key_count");
    w.u64(key_count);
    w.key("bits_per_key");
    w.u64(bits_per_key);
    w.key("block_count");
    w.u64(block_count);
    w.key("xxhash3_64");
    w.u64(xxhash3_64);
    w.end_object();
}

JsonResult<BloomDescriptor> BloomDescriptor::deserialize(json::Reader& r) {
    static constexpr Field kFields[] = {{"path", true},         {"size_bytes", true},
                                        {"key_count", true},    {"bits_per_key", true},
                                        {"block_count", true},  {"xxhash3_64", true}};
    BloomDescriptor d;
    KORVEL_TRY(manifest_json::read_record(r, "struct BloomDescriptor", kFields,
                                          [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: d.path = KORVEL_TRY(r.read_string()); break;
            case 1: d.size_bytes = KORVEL_TRY(r.read_u32()); break;
            case 2: d.key_count = KORVEL_TRY(r.read_u64()); break;
            case 3: d.bits_per_key = KORVEL_TRY(r.read_u8()); break;
            case 4: d.block_count = KORVEL_TRY(r.read_u32()); break;
            default: d.xxhash3_64 = KORVEL_TRY(r.read_u64()); break;
        }
        return {};
    }));
    return d;
}

void PagedPropertyIndexDescriptor::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("path");
    w.string(path);
    w.key("size_bytes");
    w.u64(size_bytes);
    w.end_object();
}

JsonResult<PagedPropertyIndexDescriptor> PagedPropertyIndexDescriptor::deserialize(json::Reader& r) {
    static constexpr Field kFields[] = {{"path", true}, {"size_bytes", true}};
    PagedPropertyIndexDescriptor d;
    KORVEL_TRY(manifest_json::read_record(r, "struct PagedPropertyIndexDescriptor", kFields,
                                          [&](size_t i) -> JsonResult<void> {
        if (i == 0) {
            d.path = KORVEL_TRY(r.read_string());
        } else {
            d.size_bytes = KORVEL_TRY(r.read_u64());
        }
        return {};
    }));
    return d;
}

void UniquePropertyIndexDescriptor::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("property");
    w.string(property);
    w.key("path");
    w.string(path);
    w.key("size_bytes");
    w.u64(size_bytes);
    w.key("entry_count");
    w.u64(entry_count);
    w.key("format");
    manifest_json::write_enum(w, format, kSidecarFormatNames);
    w.key("paged");
    write_paged(w, paged);
    w.key("paged_build_unsupported");
    w.boolean(paged_build_unsupported);
    w.end_object();
}

JsonResult<UniquePropertyIndexDescriptor> UniquePropertyIndexDescriptor::deserialize(json::Reader& r) {
    static constexpr Field kFields[] = {
        {"property", true}, {"path", true},   {"size_bytes", true},
        {"entry_count", true}, {"format", false}, {"paged", false},
        {"paged_build_unsupported", false}};
    UniquePropertyIndexDescriptor d;
    KORVEL_TRY(manifest_json::read_record(r, "struct UniquePropertyIndexDescriptor", kFields,
                                          [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: d.property = KORVEL_TRY(r.read_string()); break;
            case 1: d.path = KORVEL_TRY(r.read_string()); break;
            case 2: d.size_bytes = KORVEL_TRY(r.read_u64()); break;
            case 3: d.entry_count = KORVEL_TRY(r.read_u64()); break;
            case 4: d.format = KORVEL_TRY(read_format(r)); break;
            case 5: d.paged = KORVEL_TRY(read_paged(r)); break;
            default: d.paged_build_unsupported = KORVEL_TRY(r.read_bool()); break;
        }
        return {};
    }));
    return d;
}

void EqualityIndexDescriptor::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("property");
    w.string(property);
    w.key("path");
    w.string(path);
    w.key("size_bytes");
    w.u64(size_bytes);
    w.key("distinct_values");
    w.u64(distinct_values);
    w.key("key_encoding");
    manifest_json::write_enum(w, key_encoding, kEqualityKeyEncodingNames);
    w.key("mixed_type_complete");
    w.boolean(mixed_type_complete);
    w.key("format");
    manifest_json::write_enum(w, format, kSidecarFormatNames);
    w.key("paged");
    write_paged(w, paged);
    w.key("paged_build_unsupported");
    w.boolean(paged_build_unsupported);
    w.end_object();
}

JsonResult<EqualityIndexDescriptor> EqualityIndexDescriptor::deserialize(json::Reader& r) {
    static constexpr Field kFields[] = {
        {"property", true},        {"path", true},   {"size_bytes", true},
        {"distinct_values", true}, {"key_encoding", false}, {"mixed_type_complete", false},
        {"format", false},         {"paged", false}, {"paged_build_unsupported", false}};
    EqualityIndexDescriptor d;
    KORVEL_TRY(manifest_json::read_record(r, "struct EqualityIndexDescriptor", kFields,
                                          [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: d.property = KORVEL_TRY(r.read_string()); break;
            case 1: d.path = KORVEL_TRY(r.read_string()); break;
            case 2: d.size_bytes = KORVEL_TRY(r.read_u64()); break;
            case 3: d.distinct_values = KORVEL_TRY(r.read_u64()); break;
            case 4:
                d.key_encoding = KORVEL_TRY(
                    manifest_json::read_enum<EqualityKeyEncoding>(r, kEqualityKeyEncodingNames));
                break;
            case 5: d.mixed_type_complete = KORVEL_TRY(r.read_bool()); break;
            case 6: d.format = KORVEL_TRY(read_format(r)); break;
            case 7: d.paged = KORVEL_TRY(read_paged(r)); break;
            default: d.paged_build_unsupported = KORVEL_TRY(r.read_bool()); break;
        }
        return {};
    }));
    return d;
}

void LabelIndexDescriptor::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("path");
    w.string(path);
    w.key("size_bytes");
    w.u64(size_bytes);
    w.key("label_count");
    w.u64(label_count);
    w.key("posting_count");
    w.u64(posting_count);
    w.key("format");
    manifest_json::write_enum(w, format, kSidecarFormatNames);
    w.key("per_label_counts");
    w.begin_array();
    for (const auto& [label, count] : per_label_counts) {
        w.begin_array();
        w.u64(label);
        w.u64(count);
        w.end_array();
    }
    w.end_array();
    w.end_object();
}

JsonResult<std::vector<std::pair<uint32_t, uint64_t>>> LabelIndexDescriptor::read_per_label_counts(
    json::Reader& r) {
    return manifest_json::read_list(r, [](json::Reader& rr) -> JsonResult<std::pair<uint32_t, uint64_t>> {
        static constexpr std::string_view kPair = "a tuple of size 2";
        KORVEL_TRY(rr.begin_array(kPair));
        if (!KORVEL_TRY(rr.next_element())) return err(rr.invalid_length(0, kPair));
        uint32_t label = KORVEL_TRY(rr.read_u32());
        if (!KORVEL_TRY(rr.next_element())) return err(rr.invalid_length(1, kPair));
        uint64_t count = KORVEL_TRY(rr.read_u64());
        KORVEL_TRY(rr.end_array());
        return std::pair<uint32_t, uint64_t>{label, count};
    });
}

JsonResult<LabelIndexDescriptor> LabelIndexDescriptor::deserialize(json::Reader& r) {
    static constexpr Field kFields[] = {{"path", true},          {"size_bytes", true},
                                        {"label_count", true},   {"posting_count", true},
                                        {"format", false},       {"per_label_counts", false}};
    LabelIndexDescriptor d;
    KORVEL_TRY(manifest_json::read_record(r, "struct LabelIndexDescriptor", kFields,
                                          [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: d.path = KORVEL_TRY(r.read_string()); break;
            case 1: d.size_bytes = KORVEL_TRY(r.read_u64()); break;
            case 2: d.label_count = KORVEL_TRY(r.read_u64()); break;
            case 3: d.posting_count = KORVEL_TRY(r.read_u64()); break;
            case 4: d.format = KORVEL_TRY(read_format(r)); break;
            default: d.per_label_counts = KORVEL_TRY(read_per_label_counts(r)); break;
        }
        return {};
    }));
    return d;
}

void NodePropertyPagesDescriptor::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("id");
    manifest_json::write_uuid(w, id);
    w.key("parent_sst_id");
    manifest_json::write_uuid(w, parent_sst_id);
    w.key("path");
    w.string(path);
    w.key("size_bytes");
    w.u64(size_bytes);
    w.key("format_version");
    w.u64(format_version);
    w.key("node_count");
    w.u64(node_count);
    w.key("cell_count");
    w.u64(cell_count);
    w.key("property_count");
    w.u64(property_count);
    w.key("page_count");
    w.u64(page_count);
    w.key("content_xxh3");
    w.u64(content_xxh3);
    w.end_object();
}

JsonResult<NodePropertyPagesDescriptor> NodePropertyPagesDescriptor::deserialize(json::Reader& r) {
    static constexpr Field kFields[] = {
        {"id", true},         {"parent_sst_id", true}, {"path", true},
        {"size_bytes", true}, {"format_version", true}, {"node_count", true},
        {"cell_count", true}, {"property_count", true}, {"page_count", true},
        {"content_xxh3", true}};
    NodePropertyPagesDescriptor d;
    KORVEL_TRY(manifest_json::read_record(r, "struct NodePropertyPagesDescriptor", kFields,
                                          [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: d.id = KORVEL_TRY(manifest_json::read_uuid(r)); break;
            case 1: d.parent_sst_id = KORVEL_TRY(manifest_json::read_uuid(r)); break;
            case 2: d.path = KORVEL_TRY(r.read_string()); break;
            case 3: d.size_bytes = KORVEL_TRY(r.read_u64()); break;
            case 4: d.format_version = KORVEL_TRY(r.read_u16()); break;
            case 5: d.node_count = KORVEL_TRY(r.read_u64()); break;
            case 6: d.cell_count = KORVEL_TRY(r.read_u64()); break;
            case 7: d.property_count = KORVEL_TRY(r.read_u32()); break;
            case 8: d.page_count = KORVEL_TRY(r.read_u32()); break;
            default: d.content_xxh3 = KORVEL_TRY(r.read_u64()); break;
        }
        return {};
    }));
    return d;
}

void NodeLocatorDescriptor::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("path");
    w.string(path);
    w.key("size_bytes");
    w.u64(size_bytes);
    w.key("entry_count");
    w.u64(entry_count);
    w.key("property_pages");
    manifest_json::write_optional_record(w, property_pages);
    w.end_object();
}

JsonResult<NodeLocatorDescriptor> NodeLocatorDescriptor::deserialize(json::Reader& r) {
    static constexpr Field kFields[] = {
        {"path", true}, {"size_bytes", true}, {"entry_count", true}, {"property_pages", false}};
    NodeLocatorDescriptor d;
    KORVEL_TRY(manifest_json::read_record(r, "struct NodeLocatorDescriptor", kFields,
                                          [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: d.path = KORVEL_TRY(r.read_string()); break;
            case 1: d.size_bytes = KORVEL_TRY(r.read_u64()); break;
            case 2: d.entry_count = KORVEL_TRY(r.read_u64()); break;
            default:
                d.property_pages =
                    KORVEL_TRY(manifest_json::read_optional_record<NodePropertyPagesDescriptor>(r));
                break;
        }
        return {};
    }));
    return d;
}

}  // namespace korvel
