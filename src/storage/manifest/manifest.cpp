#include "storage/manifest/manifest.h"

#include <cmath>
#include <cstdint>

#include "core/property_name.h"
#include "core/text.h"
#include "core/utf8.h"

namespace korvel {

using json::JsonResult;
using manifest_json::Field;

namespace {

std::string describe_stat(const std::optional<StatScalar>& s, std::string_view which,
                          std::string_view where) {
    if (!s) return {};
    if (!s->is_finite()) {
        return "non-finite " + std::string(s->kind_name()) + " " + std::string(which) + " (" +
               debug_float(s->f) + ") in " + std::string(where);
    }
    // Int32 and Date32 values are held in 64 bits but read back only within 32.
    const bool narrow = s->kind == StatScalar::Kind::Int32 || s->kind == StatScalar::Kind::Date32;
    if (narrow && (s->i < INT32_MIN || s->i > INT32_MAX)) {
        return std::string(s->kind_name()) + " " + std::string(which) + " (" +
               std::to_string(s->i) + ") beyond 32 bits in " + std::string(where);
    }
    return {};
}

}  // namespace

void ManifestPointer::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("version");
    w.u64(version);
    w.key("epoch");
    w.u64(epoch);
    w.key("manifest_path");
    w.string(manifest_path);
    w.end_object();
}

JsonResult<ManifestPointer> ManifestPointer::deserialize(json::Reader& r) {
    static constexpr Field kFields[] = {{"version", true}, {"epoch", true}, {"manifest_path", true}};
    ManifestPointer p;
    KORVEL_TRY(manifest_json::read_record(r, "struct ManifestPointer", kFields,
                                          [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: p.version = KORVEL_TRY(r.read_u64()); break;
            case 1: p.epoch = KORVEL_TRY(r.read_u64()); break;
            default: p.manifest_path = KORVEL_TRY(r.read_string()); break;
        }
        return {};
    }));
    return p;
}

std::string ManifestPointer::to_json() const { return manifest_json::write_document(*this); }

Result<ManifestPointer, JsonError> ManifestPointer::from_json(std::string_view bytes) {
    return manifest_json::read_document<ManifestPointer>(bytes);
}

void Manifest::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("version");
    w.u64(version);
    w.key("epoch");
    w.u64(epoch);
    w.key("writer_id");
    manifest_json::write_uuid(w, writer_id);
    w.key("created_at");
    manifest_json::write_timestamp(w, created_at);
    w.key("schema");
    schema.serialize(w);
    w.key("ssts");
    manifest_json::write_records(w, ssts);
    w.key("wal_segments");
    manifest_json::write_records(w, wal_segments);
    w.key("label_dict");
    label_dict.serialize(w);
    w.key("vector_indexes");
    manifest_json::write_records(w, vector_indexes);
    w.key("text_indexes");
    manifest_json::write_records(w, text_indexes);
    w.key("search_index_builds");
    manifest_json::write_records(w, search_index_builds);
    w.key("search_lsm");
    manifest_json::write_records(w, search_lsm);
    w.end_object();
}

JsonResult<Manifest> Manifest::deserialize(json::Reader& r) {
    static constexpr Field kFields[] = {
        {"version", true},          {"epoch", true},
        {"writer_id", true},        {"created_at", true},
        {"schema", true},           {"ssts", false},
        {"wal_segments", false},    {"label_dict", false},
        {"vector_indexes", false},  {"text_indexes", false},
        {"search_index_builds", false}, {"search_lsm", false}};
    Manifest m;
    KORVEL_TRY(manifest_json::read_record(r, "struct Manifest", kFields,
                                          [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: m.version = KORVEL_TRY(r.read_u64()); break;
            case 1: m.epoch = KORVEL_TRY(r.read_u64()); break;
            case 2: m.writer_id = KORVEL_TRY(manifest_json::read_uuid(r)); break;
            case 3: m.created_at = KORVEL_TRY(manifest_json::read_timestamp(r)); break;
            case 4: m.schema = KORVEL_TRY(Schema::deserialize(r)); break;
            case 5: m.ssts = KORVEL_TRY(manifest_json::read_records<SstDescriptor>(r)); break;
            case 6: m.wal_segments = KORVEL_TRY(manifest_json::read_records<WalSegmentDescriptor>(r)); break;
            case 7: m.label_dict = KORVEL_TRY(LabelDict::deserialize(r)); break;
            case 8: m.vector_indexes = KORVEL_TRY(manifest_json::read_records<VectorIndexDescriptor>(r)); break;
            case 9: m.text_indexes = KORVEL_TRY(manifest_json::read_records<TextIndexDescriptor>(r)); break;
            case 10: m.search_index_builds = KORVEL_TRY(manifest_json::read_records<SearchIndexBuildState>(r)); break;
            default: m.search_lsm = KORVEL_TRY(manifest_json::read_records<SearchLsmState>(r)); break;
        }
        return {};
    }));
    return m;
}

std::string Manifest::find_non_finite() const {
    for (const auto& v : vector_indexes) {
        if (!std::isfinite(v.alpha)) {
            return "non-finite alpha (" + debug_float(v.alpha) + ") in vector index `" + v.name + "`";
        }
    }
    for (const auto& sst : ssts) {
        const std::string where = "table " + uuid::to_string(sst.id);
        if (const auto* vg = std::get_if<KindSpecificStats::VectorGraph>(&sst.kind_specific.value)) {
            if (!std::isfinite(vg->alpha)) {
                return "non-finite alpha (" + debug_float(vg->alpha) + ") in " + where;
            }
        }
        for (const auto& s : sst.property_stats) {
            const std::string at = "statistics of `" + s.name + "` of " + where;
            if (auto d = describe_stat(s.min, "minimum", at); !d.empty()) return d;
            if (auto d = describe_stat(s.max, "maximum", at); !d.empty()) return d;
        }
        for (const auto& s : sst.per_label_property_stats) {
            const std::string at = "statistics of `" + s.property + "` of label " +
                                   std::to_string(s.label_id) + " of " + where;
            if (auto d = describe_stat(s.min, "minimum", at); !d.empty()) return d;
            if (auto d = describe_stat(s.max, "maximum", at); !d.empty()) return d;
        }
    }
    return {};
}

std::string Manifest::find_refused_property_name() const {
    auto check = [](const std::vector<PropertyDef>& props, std::string_view owner) -> std::string {
        for (const auto& p : props) {
            if (auto ok = validate_property_name(p.name); !ok) {
                return "property `" + p.name + "` of " + std::string(owner) + ": " +
                       ok.error().message();
            }
        }
        return {};
    };
    for (const auto& [name, def] : schema.labels) {
        if (auto bad = check(def.properties, "label `" + name + "`"); !bad.empty()) return bad;
    }
    for (const auto& [name, def] : schema.edge_types) {
        if (auto bad = check(def.properties, "edge type `" + name + "`"); !bad.empty()) return bad;
    }
    return {};
}

Result<std::string, JsonError> Manifest::to_json() const {
    // Every refusal below stands for a body that its own reader would refuse: once such a body
    // is published the namespace cannot be opened again, so nothing is written instead.
    // JSON has no spelling for NaN or infinities (null would be written).
    if (std::string bad = find_non_finite(); !bad.empty()) {
        return err(JsonError{"cannot write manifest: " + bad + " has no readable JSON form", 0, 0});
    }
    if (std::string bad = find_refused_property_name(); !bad.empty()) {
        return err(JsonError{"cannot write manifest: " + bad, 0, 0});
    }
    std::string text = manifest_json::write_document(*this);
    // Texts are written as their bytes; the reader takes only well-formed UTF-8. Outside the
    // strings the text is ASCII, so one pass over the whole text checks every string at once.
    if (!utf8::is_valid(text)) {
        return err(JsonError{"cannot write manifest: it holds a text that is not valid UTF-8", 0, 0});
    }
    return text;
}

Result<Manifest, JsonError> Manifest::from_json(std::string_view bytes) {
    return manifest_json::read_document<Manifest>(bytes);
}

}  // namespace korvel
