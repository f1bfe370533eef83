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
constexpr auto kVersion = member<c::U64>("version", &M::version);
constexpr auto kEpoch = member<c::U64>("epoch", &M::epoch);
constexpr auto kWriterId = member<c::Uuid>("writer_id", &M::writer_id);
constexpr auto kCreatedAt = member<c::Time>("created_at", &M::created_at);
constexpr auto kSchema = member<c::Record<Schema>>("schema", &M::schema);
constexpr auto kSsts = member<c::Records<SstDescriptor>>("ssts", &M::ssts, kOptional);
constexpr auto kWalSegments =
    member<c::Records<WalSegmentDescriptor>>("wal_segments", &M::wal_segments, kOptional);
constexpr auto kLabelDict = member<c::Record<LabelDict>>("label_dict", &M::label_dict, kOptional);
constexpr auto kVectorIndexes =
    member<c::Records<VectorIndexDescriptor>>("vector_indexes", &M::vector_indexes, kOptional);
constexpr auto kTextIndexes =
    member<c::Records<TextIndexDescriptor>>("text_indexes", &M::text_indexes, kOptional);
constexpr auto kSearchIndexBuilds = member<c::Records<SearchIndexBuildState>>(
    "search_index_builds", &M::search_index_builds, kOptional);
constexpr auto kSearchLsm =
    member<c::Records<SearchLsmState>>("search_lsm", &M::search_lsm, kOptional);

constexpr auto kManifest =
    mj::table<M>("struct Manifest", kVersion, kEpoch, kWriterId, kCreatedAt, kSchema, kSsts,
                 kWalSegments, kLabelDict, kVectorIndexes, kTextIndexes, kSearchIndexBuilds,
                 kSearchLsm);
// The members around the segment list, so a writer can put in the list's text it kept.
constexpr auto kBeforeSegments =
    mj::table<M>("struct Manifest", kVersion, kEpoch, kWriterId, kCreatedAt, kSchema, kSsts);
constexpr auto kAfterSegments = mj::table<M>("struct Manifest", kLabelDict, kVectorIndexes,
                                             kTextIndexes, kSearchIndexBuilds, kSearchLsm);

// The body with the segment list written by `segments` (its elements, brackets excluded).
template <class F>
void write_manifest(json::Writer& w, const Manifest& m, F&& segments) {
    w.begin_object();
    mj::write_members(w, m, kBeforeSegments);
    w.key(kWalSegments.field.name);
    w.begin_array();
    segments(w);
    w.end_array();
    mj::write_members(w, m, kAfterSegments);
    w.end_object();
}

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

void Manifest::serialize(json::Writer& w) const {
    write_manifest(w, *this, [&](json::Writer& ww) {
        for (const auto& d : wal_segments) d.serialize(ww);
    });
}

JsonResult<Manifest> Manifest::deserialize(json::Reader& r) { return mj::read_table(r, kManifest); }

const std::string& WalListText::update(const WalSegmentList& segments) {
    const size_t same = segments.common_prefix(segments_);
    segments_ = segments;
    ends_.resize(same);
    text_.resize(same == 0 ? 0 : ends_.back());
    if (first_invalid_ >= same) first_invalid_ = SIZE_MAX;
    for (size_t i = same; i < segments.size(); ++i) {
        if (!text_.empty()) text_.push_back(',');
        const size_t start = text_.size();
        json::Writer w(text_);
        segments[i].serialize(w);
        // Each descriptor's text starts and ends with ASCII, so the whole list is valid exactly
        // when every descriptor's text is.
        if (first_invalid_ == SIZE_MAX &&
            !utf8::is_valid(std::string_view(text_).substr(start))) {
            first_invalid_ = i;
        }
        ends_.push_back(text_.size());
    }
    return text_;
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
    return checked_text([&] {
        return std::make_pair(manifest_json::write_document(*this), std::pair<size_t, size_t>());
    });
}

Result<std::string, JsonError> Manifest::to_json(WalListText& list_text) const {
    return checked_text([&] {
        const std::string& segments = list_text.update(wal_segments);
        std::string text;
        text.reserve(segments.size() + 4096);
        json::Writer w(text);
        std::pair<size_t, size_t> known;  // the kept list's text, when valid
        write_manifest(w, *this, [&](json::Writer& ww) {
            if (list_text.valid_utf8()) known = {text.size(), text.size() + segments.size()};
            ww.buffer() += segments;
        });
        return std::make_pair(std::move(text), known);
    });
}

template <class F>
Result<std::string, JsonError> Manifest::checked_text(F&& write) const {
    // Every refusal below stands for a body that its own reader would refuse: once such a body
    // is published the namespace cannot be opened again, so nothing is written instead.
    // JSON has no spelling for NaN or infinities (null would be written).
    if (std::string bad = find_non_finite(); !bad.empty()) {
        return err(JsonError{"cannot write manifest: " + bad + " has no readable JSON form", 0, 0});
    }
    if (std::string bad = find_refused_property_name(); !bad.empty()) {
        return err(JsonError{"cannot write manifest: " + bad, 0, 0});
    }
    auto [text, known] = write();
    // Texts are written as their bytes; the reader takes only well-formed UTF-8. Outside the
    // strings the text is ASCII, so one pass over the whole text checks every string at once;
    // a range already known valid is bounded by ASCII and skipped.
    const std::string_view all(text);
    if (!utf8::is_valid(all.substr(0, known.first)) || !utf8::is_valid(all.substr(known.second))) {
        return err(JsonError{"cannot write manifest: it holds a text that is not valid UTF-8", 0, 0});
    }
    return text;
}

Result<Manifest, JsonError> Manifest::from_json(std::string_view bytes) {
    return manifest_json::read_document<Manifest>(bytes);
}

}  // namespace korvel
