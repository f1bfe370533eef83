#include "storage/manifest/manifest.h"

#include <cmath>
#include <cstdint>
#include <unordered_map>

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
// The members around the table and segment lists, so a writer can put in the texts it kept.
constexpr auto kBeforeSsts =
    mj::table<M>("struct Manifest", kVersion, kEpoch, kWriterId, kCreatedAt, kSchema);
constexpr auto kAfterSegments = mj::table<M>("struct Manifest", kLabelDict, kVectorIndexes,
                                             kTextIndexes, kSearchIndexBuilds, kSearchLsm);

// The body with the table list written by `ssts` and the segment list by `segments` (their
// elements, brackets excluded).
template <class S, class F>
void write_manifest(json::Writer& w, const Manifest& m, S&& ssts, F&& segments) {
    w.begin_object();
    mj::write_members(w, m, kBeforeSsts);
    w.key(kSsts.field.name);
    w.begin_array();
    ssts(w);
    w.end_array();
    w.key(kWalSegments.field.name);
    w.begin_array();
    segments(w);
    w.end_array();
    mj::write_members(w, m, kAfterSegments);
    w.end_object();
}

// Whether two equal descriptors also write the same text: equality takes 0.0 for -0.0, their
// texts do not.
bool same_zero_signs(const std::optional<StatScalar>& a, const std::optional<StatScalar>& b) {
    return !a || !b || std::signbit(a->f) == std::signbit(b->f);
}
bool same_text(const SstDescriptor& a, const SstDescriptor& b) {
    if (!(a == b)) return false;
    for (size_t i = 0; i < a.property_stats.size(); ++i) {
        const auto &x = a.property_stats[i], &y = b.property_stats[i];
        if (!same_zero_signs(x.min, y.min) || !same_zero_signs(x.max, y.max)) return false;
    }
    for (size_t i = 0; i < a.per_label_property_stats.size(); ++i) {
        const auto &x = a.per_label_property_stats[i], &y = b.per_label_property_stats[i];
        if (!same_zero_signs(x.min, y.min) || !same_zero_signs(x.max, y.max)) return false;
    }
    const auto* va = std::get_if<KindSpecificStats::VectorGraph>(&a.kind_specific.value);
    const auto* vb = std::get_if<KindSpecificStats::VectorGraph>(&b.kind_specific.value);
    return !va || !vb || std::signbit(va->alpha) == std::signbit(vb->alpha);
}

// `where` names the statistic; it is called only for one found wanting (a body is checked at
// every commit, and nearly always passes).
template <class Where>
std::string describe_stat(const std::optional<StatScalar>& s, std::string_view which, Where&& where) {
    if (!s) return {};
    if (!s->is_finite()) {
        return "non-finite " + std::string(s->kind_name()) + " " + std::string(which) + " (" +
               debug_float(s->f) + ") in " + where();
    }
    // Int32 and Date32 values are held in 64 bits but read back only within 32.
    const bool narrow = s->kind == StatScalar::Kind::Int32 || s->kind == StatScalar::Kind::Date32;
    if (narrow && (s->i < INT32_MIN || s->i > INT32_MAX)) {
        return std::string(s->kind_name()) + " " + std::string(which) + " (" +
               std::to_string(s->i) + ") beyond 32 bits in " + where();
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
    write_manifest(
        w, *this, [&](json::Writer& ww) { for (const auto& d : ssts) d.serialize(ww); },
        [&](json::Writer& ww) { for (const auto& d : wal_segments) d.serialize(ww); });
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

const std::string& SstListText::update(const std::vector<SstDescriptor>& ssts) {
    // The same list as last time (a commit of writes alone): its text as it is.
    if (ssts.size() == kept_.size()) {
        size_t i = 0;
        while (i < ssts.size() && same_text(kept_[i].descriptor, ssts[i])) ++i;
        if (i == ssts.size()) return text_;
    }
    // A list is mostly the last one with a few tables added or removed (a flush, a
    // compaction): each descriptor is looked for where the last list held it, then by id.
    auto id_text = [](const uuid::Bytes& id) {
        return std::string(reinterpret_cast<const char*>(id.data()), id.size());
    };
    std::unordered_map<std::string, size_t> by_id;  // made only when a place does not match
    auto find = [&](size_t i, const SstDescriptor& d) -> Kept* {
        Kept* found = nullptr;
        if (i < kept_.size() && kept_[i].descriptor.id == d.id) {
            found = &kept_[i];
        } else {
            if (by_id.empty())
                for (size_t k = 0; k < kept_.size(); ++k) by_id.emplace(id_text(kept_[k].descriptor.id), k);
            auto it = by_id.find(id_text(d.id));
            if (it != by_id.end()) found = &kept_[it->second];
        }
        return found && !found->taken ? found : nullptr;
    };
    std::vector<Kept> next;
    next.reserve(ssts.size());
    text_.clear();
    valid_ = true;
    for (size_t i = 0; i < ssts.size(); ++i) {
        const SstDescriptor& d = ssts[i];
        Kept* old = find(i, d);
        if (old && same_text(old->descriptor, d)) {
            // A second descriptor with the same id encodes its own text.
            next.push_back(std::move(*old));
            old->taken = true;
        } else {
            Kept k{d, {}, true};
            json::Writer w(k.text);
            d.serialize(w);
            // Each descriptor's text starts and ends with ASCII, so the whole list is valid
            // exactly when every descriptor's text is.
            k.valid = utf8::is_valid(k.text);
            next.push_back(std::move(k));
        }
        if (i > 0) text_.push_back(',');
        text_ += next.back().text;
        valid_ = valid_ && next.back().valid;
    }
    kept_ = std::move(next);
    return text_;
}

std::string Manifest::find_non_finite() const {
    for (const auto& v : vector_indexes) {
        if (!std::isfinite(v.alpha)) {
            return "non-finite alpha (" + debug_float(v.alpha) + ") in vector index `" + v.name + "`";
        }
    }
    for (const auto& sst : ssts) {
        auto where = [&] { return "table " + uuid::to_string(sst.id); };
        if (const auto* vg = std::get_if<KindSpecificStats::VectorGraph>(&sst.kind_specific.value)) {
            if (!std::isfinite(vg->alpha)) {
                return "non-finite alpha (" + debug_float(vg->alpha) + ") in " + where();
            }
        }
        for (const auto& s : sst.property_stats) {
            auto at = [&] { return "statistics of `" + s.name + "` of " + where(); };
            if (auto d = describe_stat(s.min, "minimum", at); !d.empty()) return d;
            if (auto d = describe_stat(s.max, "maximum", at); !d.empty()) return d;
        }
        for (const auto& s : sst.per_label_property_stats) {
            auto at = [&] {
                return "statistics of `" + s.property + "` of label " + std::to_string(s.label_id) + " of " + where();
            };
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
        return std::make_pair(manifest_json::write_document(*this), KnownValid());
    });
}

Result<std::string, JsonError> Manifest::to_json(WalListText& list_text, SstListText* ssts_text) const {
    return checked_text([&] {
        const std::string& segments = list_text.update(wal_segments);
        const std::string* tables = ssts_text ? &ssts_text->update(ssts) : nullptr;
        std::string text;
        text.reserve(segments.size() + (tables ? tables->size() : 0) + 4096);
        json::Writer w(text);
        KnownValid known;  // the kept lists' texts, when valid
        auto kept = [&](json::Writer& ww, const std::string& list, bool valid) {
            if (valid) known.emplace_back(text.size(), text.size() + list.size());
            ww.buffer() += list;
        };
        write_manifest(
            w, *this,
            [&](json::Writer& ww) {
                if (tables) {
                    kept(ww, *tables, ssts_text->valid_utf8());
                } else {
                    for (const auto& d : ssts) d.serialize(ww);
                }
            },
            [&](json::Writer& ww) { kept(ww, segments, list_text.valid_utf8()); });
        return std::make_pair(std::move(text), std::move(known));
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
    bool valid = true;
    size_t from = 0;
    for (const auto& [start, end] : known) {
        valid = valid && utf8::is_valid(all.substr(from, start - from));
        from = end;
    }
    if (!valid || !utf8::is_valid(all.substr(from))) {
        return err(JsonError{"cannot write manifest: it holds a text that is not valid UTF-8", 0, 0});
    }
    return text;
}

Result<Manifest, JsonError> Manifest::from_json(std::string_view bytes) {
    return manifest_json::read_document<Manifest>(bytes);
}

}  // namespace korvel
