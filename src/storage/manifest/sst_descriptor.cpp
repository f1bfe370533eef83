#include "storage/manifest/sst_descriptor.h"

namespace korvel {

using json::JsonResult;
using manifest_json::Field;


void SstDescriptor::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("id");
    manifest_json::write_uuid(w, id);
    w.key("kind");
    sst_kind::serialize(w, kind);
    w.key("scope");
    w.string(scope);
    w.key("level");
    w.u64(level);
    w.key("path");
    w.string(path);
    w.key("size_bytes");
    w.u64(size_bytes);
    w.key("row_count");
    w.u64(row_count);
    w.key("created_at");
    manifest_json::write_timestamp(w, created_at);
    w.key("min_key");
    manifest_json::key_to_base64(w, min_key);
    w.key("max_key");
    manifest_json::key_to_base64(w, max_key);
    w.key("min_lsn");
    w.u64(min_lsn);
    w.key("max_lsn");
    w.u64(max_lsn);
    w.key("schema_version_min");
    w.u64(schema_version_min);
    w.key("schema_version_max");
    w.u64(schema_version_max);
    w.key("property_stats");
    manifest_json::write_records(w, property_stats);
    w.key("kind_specific");
    kind_specific.serialize(w);
    w.key("bloom");
    manifest_json::write_optional_record(w, bloom);
    w.key("unique_property_indices");
    manifest_json::write_records(w, unique_property_indices);
    w.key("equality_property_indices");
    manifest_json::write_records(w, equality_property_indices);
    w.key("label_index");
    manifest_json::write_optional_record(w, label_index);
    w.key("node_locator");
    manifest_json::write_optional_record(w, node_locator);
    w.key("per_label_property_stats");
    manifest_json::write_records(w, per_label_property_stats);
    w.end_object();
}

JsonResult<SstDescriptor> SstDescriptor::deserialize(json::Reader& r) {
    static constexpr Field kFields[] = {
        {"id", true},
        {"kind", true},
        {"scope", true},
        {"level", true},
        {"path", true},
        {"size_bytes", true},
        {"row_count", true},
        {"created_at", true},
        {"min_key", true},
        {"max_key", true},
        {"min_lsn", true},
        {"max_lsn", true},
        {"schema_version_min", true},
        {"schema_version_max", true},
        {"property_stats", false},
        {"kind_specific", true},
        {"bloom", false},
        {"unique_property_indices", false},
        {"equality_property_indices", false},
        {"label_index", false},
        {"node_locator", false},
        {"per_label_property_stats", false},
    };
    SstDescriptor d;
    KORVEL_TRY(manifest_json::read_record(r, "struct SstDescriptor", kFields,
                                          [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: d.id = KORVEL_TRY(manifest_json::read_uuid(r)); break;
            case 1: d.kind = KORVEL_TRY(sst_kind::deserialize(r)); break;
            case 2: d.scope = KORVEL_TRY(r.read_string()); break;
            case 3: d.level = KORVEL_TRY(r.read_u32()); break;
            case 4: d.path = KORVEL_TRY(r.read_string()); break;
            case 5: d.size_bytes = KORVEL_TRY(r.read_u64()); break;
            case 6: d.row_count = KORVEL_TRY(r.read_u64()); break;
            case 7: d.created_at = KORVEL_TRY(manifest_json::read_timestamp(r)); break;
            case 8: d.min_key = KORVEL_TRY(manifest_json::key_from_base64(r)); break;
            case 9: d.max_key = KORVEL_TRY(manifest_json::key_from_base64(r)); break;
            case 10: d.min_lsn = KORVEL_TRY(r.read_u64()); break;
            case 11: d.max_lsn = KORVEL_TRY(r.read_u64()); break;
            case 12: d.schema_version_min = KORVEL_TRY(r.read_u64()); break;
            case 13: d.schema_version_max = KORVEL_TRY(r.read_u64()); break;
            case 14: d.property_stats = KORVEL_TRY(PropertyColumnStats::deserialize_list(r)); break;
            case 15: d.kind_specific = KORVEL_TRY(KindSpecificStats::deserialize(r)); break;
            case 16: d.bloom = KORVEL_TRY(manifest_json::read_optional_record<BloomDescriptor>(r)); break;
            case 17: d.unique_property_indices = KORVEL_TRY(manifest_json::read_records<UniquePropertyIndexDescriptor>(r)); break;
            case 18: d.equality_property_indices = KORVEL_TRY(manifest_json::read_records<EqualityIndexDescriptor>(r)); break;
            case 19: d.label_index = KORVEL_TRY(manifest_json::read_optional_record<LabelIndexDescriptor>(r)); break;
            case 20: d.node_locator = KORVEL_TRY(manifest_json::read_optional_record<NodeLocatorDescriptor>(r)); break;
            default: d.per_label_property_stats = KORVEL_TRY(manifest_json::read_records<PerLabelPropertyStat>(r)); break;
        }
        return {};
    }));
    return d;
}

}  // namespace korvel
