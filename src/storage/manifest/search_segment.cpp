#include "storage/manifest/search_segment.h"

namespace korvel {

using json::JsonResult;
using manifest_json::Field;

namespace {

constexpr std::string_view kStatValueNames[] = {"absolute", "delta"};
constexpr std::string_view kSegmentStatsNames[] = {"unknown", "vector", "text"};

}  // namespace

void SearchEventRange::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("start");
    w.u64(start);
    w.key("end");
    w.u64(end);
    w.end_object();
}

JsonResult<SearchEventRange> SearchEventRange::deserialize(json::Reader& r) {
    static constexpr Field kFields[] = {{"start", false}, {"end", false}};
    SearchEventRange e;
    KORVEL_TRY(manifest_json::read_record(r, "struct SearchEventRange", kFields,
                                          [&](size_t i) -> JsonResult<void> {
        (i == 0 ? e.start : e.end) = KORVEL_TRY(r.read_u64());
        return {};
    }));
    return e;
}

void write_event_ranges(json::Writer& w, const std::vector<SearchEventRange>& ranges) {
    manifest_json::write_records(w, ranges);
}

JsonResult<std::vector<SearchEventRange>> read_event_ranges(json::Reader& r) {
    return manifest_json::read_records<SearchEventRange>(r);
}

void SearchStatValue::serialize(json::Writer& w) const {
    w.begin_object();
    if (kind == Kind::Absolute) {
        w.key("absolute");
        w.u64(absolute);
    } else {
        w.key("delta");
        w.i64(delta);
    }
    w.end_object();
}

JsonResult<SearchStatValue> SearchStatValue::deserialize(json::Reader& r) {
    json::Kind jk = KORVEL_TRY(r.peek());
    if (jk == json::Kind::String) {
        std::string name = KORVEL_TRY(r.read_string());
        for (auto known : kStatValueNames) {
            if (known == name) return err(r.error("invalid type: unit variant, expected newtype variant"));
        }
        return err(manifest_json::unknown_variant(r, name, kStatValueNames));
    }
    if (jk != json::Kind::Object) return err(r.invalid_type("string or map"));
    // Exactly one member names the choice; count them before reading the one.
    json::Reader::Mark start = r.mark();
    KORVEL_TRY(r.begin_object("string or map"));
    size_t members = 0;
    while (KORVEL_TRY(r.next_key())) {
        KORVEL_TRY(r.skip_value());
        ++members;
    }
    if (members != 1) return err(r.error("invalid value: map, expected map with a single key"));
    r.reset(start);
    KORVEL_TRY(r.begin_object("string or map"));
    std::string key = *KORVEL_TRY(r.next_key());
    SearchStatValue v;
    if (key == kStatValueNames[0]) {
        v = of_absolute(KORVEL_TRY(r.read_u64()));
    } else if (key == kStatValueNames[1]) {
        v = of_delta(KORVEL_TRY(r.read_i64()));
    } else {
        return err(manifest_json::unknown_variant(r, key, kStatValueNames));
    }
    KORVEL_TRY(r.end_object());
    return v;
}

SearchSegmentStats SearchSegmentStats::vector(SearchStatValue live_count) {
    SearchSegmentStats s;
    s.kind = Kind::Vector;
    s.live_count = live_count;
    return s;
}

SearchSegmentStats SearchSegmentStats::text(SearchStatValue doc_count, SearchStatValue total_len,
                                            uint64_t term_df_violation_count) {
    SearchSegmentStats s;
    s.kind = Kind::Text;
    s.doc_count = doc_count;
    s.total_len = total_len;
    s.term_df_violation_count = term_df_violation_count;
    return s;
}

bool operator==(const SearchSegmentStats& a, const SearchSegmentStats& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case SearchSegmentStats::Kind::Unknown: return true;
        case SearchSegmentStats::Kind::Vector: return a.live_count == b.live_count;
        case SearchSegmentStats::Kind::Text:
            return a.doc_count == b.doc_count && a.total_len == b.total_len &&
                   a.term_df_violation_count == b.term_df_violation_count;
    }
    return false;
}

void SearchSegmentStats::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("kind");
    w.string(kSegmentStatsNames[static_cast<size_t>(kind)]);
    if (kind == Kind::Vector) {
        w.key("live_count");
        live_count.serialize(w);
    } else if (kind == Kind::Text) {
        w.key("doc_count");
        doc_count.serialize(w);
        w.key("total_len");
        total_len.serialize(w);
        w.key("term_df_violation_count");
        w.u64(term_df_violation_count);
    }
    w.end_object();
}

JsonResult<SearchSegmentStats> SearchSegmentStats::deserialize(json::Reader& r) {
    auto tag = KORVEL_TRY(manifest_json::read_tag(r, "kind", kSegmentStatsNames,
                                                  "internally tagged enum SearchSegmentStats"));
    SearchSegmentStats s;
    s.kind = static_cast<Kind>(tag.variant);
    switch (s.kind) {
        case Kind::Unknown:
            KORVEL_TRY(manifest_json::read_tagged_fields(
                r, tag, std::span<const Field>{}, "struct variant SearchSegmentStats::Unknown",
                [](size_t) -> JsonResult<void> { return {}; }));
            break;
        case Kind::Vector: {
            static constexpr Field kFields[] = {{"live_count", false}};
            KORVEL_TRY(manifest_json::read_tagged_fields(
                r, tag, kFields, "struct variant SearchSegmentStats::Vector",
                [&](size_t) -> JsonResult<void> {
                    s.live_count = KORVEL_TRY(SearchStatValue::deserialize(r));
                    return {};
                }));
            break;
        }
        case Kind::Text: {
            static constexpr Field kFields[] = {
                {"doc_count", false}, {"total_len", false}, {"term_df_violation_count", false}};
            KORVEL_TRY(manifest_json::read_tagged_fields(
                r, tag, kFields, "struct variant SearchSegmentStats::Text",
                [&](size_t i) -> JsonResult<void> {
                    switch (i) {
                        case 0: s.doc_count = KORVEL_TRY(SearchStatValue::deserialize(r)); break;
                        case 1: s.total_len = KORVEL_TRY(SearchStatValue::deserialize(r)); break;
                        default: s.term_df_violation_count = KORVEL_TRY(r.read_u64()); break;
                    }
                    return {};
                }));
            break;
        }
    }
    return s;
}

void SearchSegmentRef::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("sst_id");
    manifest_json::write_uuid(w, sst_id);
    w.key("role");
    manifest_json::write_enum(w, role, kSearchSegmentRoleNames);
    w.key("format");
    manifest_json::write_enum(w, format, kSearchSegmentFormatNames);
    w.key("payload");
    manifest_json::write_enum(w, payload, kSearchPayloadModeNames);
    w.key("event_ranges");
    write_event_ranges(w, event_ranges);
    w.key("min_lsn");
    w.u64(min_lsn);
    w.key("max_lsn");
    w.u64(max_lsn);
    w.key("mutation_count");
    w.u64(mutation_count);
    w.key("live_payload_count");
    w.u64(live_payload_count);
    w.key("suppress_count");
    w.u64(suppress_count);
    w.key("content_xxh3");
    w.u64(content_xxh3);
    w.key("complete_filter_properties");
    manifest_json::write_string_list(w, complete_filter_properties);
    w.key("stats");
    stats.serialize(w);
    w.key("equal_lsn_conflict_count");
    w.u64(equal_lsn_conflict_count);
    w.end_object();
}

JsonResult<SearchSegmentRef> SearchSegmentRef::deserialize(json::Reader& r) {
    static constexpr Field kFields[] = {
        {"sst_id", false},         {"role", false},
        {"format", false},         {"payload", false},
        {"event_ranges", false},   {"min_lsn", false},
        {"max_lsn", false},        {"mutation_count", false},
        {"live_payload_count", false}, {"suppress_count", false},
        {"content_xxh3", false},   {"complete_filter_properties", false},
        {"stats", false},          {"equal_lsn_conflict_count", false}};
    SearchSegmentRef s;
    KORVEL_TRY(manifest_json::read_record(r, "struct SearchSegmentRef", kFields,
                                          [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: s.sst_id = KORVEL_TRY(manifest_json::read_uuid(r)); break;
            case 1: s.role = KORVEL_TRY(manifest_json::read_enum<SearchSegmentRole>(r, kSearchSegmentRoleNames)); break;
            case 2: s.format = KORVEL_TRY(manifest_json::read_enum<SearchSegmentFormat>(r, kSearchSegmentFormatNames)); break;
            case 3: s.payload = KORVEL_TRY(manifest_json::read_enum<SearchPayloadMode>(r, kSearchPayloadModeNames)); break;
            case 4: s.event_ranges = KORVEL_TRY(read_event_ranges(r)); break;
            case 5: s.min_lsn = KORVEL_TRY(r.read_u64()); break;
            case 6: s.max_lsn = KORVEL_TRY(r.read_u64()); break;
            case 7: s.mutation_count = KORVEL_TRY(r.read_u64()); break;
            case 8: s.live_payload_count = KORVEL_TRY(r.read_u64()); break;
            case 9: s.suppress_count = KORVEL_TRY(r.read_u64()); break;
            case 10: s.content_xxh3 = KORVEL_TRY(r.read_u64()); break;
            case 11: s.complete_filter_properties = KORVEL_TRY(manifest_json::read_string_list(r)); break;
            case 12: s.stats = KORVEL_TRY(SearchSegmentStats::deserialize(r)); break;
            default: s.equal_lsn_conflict_count = KORVEL_TRY(r.read_u64()); break;
        }
        return {};
    }));
    return s;
}

}  // namespace korvel
