#include "storage/manifest/manifest.h"

#include <cmath>
#include <cstdint>

#include "core/property_name.h"
#include "core/text.h"
#include "core/utf8.h"
#include "storage/manifest/field_table.h"

namespace korvel {

using json::JsonResult;

namespace {

namespace mj = manifest_json;
namespace c = mj::codec;
using mj::member;
constexpr mj::Presence kOptional = mj::Presence::Optional;

constexpr auto kPointer = mj::table<ManifestPointer>(
    "struct ManifestPointer",
    member<c::U64>("version", &ManifestPointer::version),
    member<c::U64>("epoch", &ManifestPointer::epoch),
    member<c::Str>("manifest_path", &ManifestPointer::manifest_path),
    member<c::OmittedWhenNone<c::Str>>("body_blake3", &ManifestPointer::body_blake3, kOptional));

using M = Manifest;
constexpr auto kManifest = mj::table<M>(
    "struct Manifest",
    member<c::U64>("version", &M::version),
    member<c::U64>("epoch", &M::epoch),
    member<c::Uuid>("writer_id", &M::writer_id),
    member<c::Time>("created_at", &M::created_at),
    member<c::Record<Schema>>("schema", &M::schema),
    member<c::Records<SstDescriptor>>("ssts", &M::ssts, kOptional),
    member<c::Records<WalSegmentDescriptor>>("wal_segments", &M::wal_segments, kOptional),
    member<c::Record<LabelDict>>("label_dict", &M::label_dict, kOptional),
    member<c::Records<VectorIndexDescriptor>>("vector_indexes", &M::vector_indexes, kOptional),
    member<c::Records<TextIndexDescriptor>>("text_indexes", &M::text_indexes, kOptional),
    member<c::Records<SearchIndexBuildState>>("search_index_builds", &M::search_index_builds,
                                              kOptional),
    member<c::Records<SearchLsmState>>("search_lsm", &M::search_lsm, kOptional));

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

KORVEL_JSON_FROM_TABLE(ManifestPointer, kPointer)

std::string ManifestPointer::to_json() const { return manifest_json::write_document(*this); }

Result<ManifestPointer, JsonError> ManifestPointer::from_json(std::string_view bytes) {
    return manifest_json::read_document<ManifestPointer>(bytes);
}

KORVEL_JSON_FROM_TABLE(Manifest, kManifest)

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
