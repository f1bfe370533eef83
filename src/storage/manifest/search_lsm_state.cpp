#include "storage/manifest/search_lsm_state.h"

namespace korvel {

using json::JsonResult;
using manifest_json::Field;

namespace {
constexpr std::string_view kDispositionNames[] = {"unknown", "segment", "proven_empty",
                                                  "logical_rewrite"};
}  // namespace

bool operator==(const CoverageDisposition& a, const CoverageDisposition& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case CoverageDisposition::Kind::Unknown:
        case CoverageDisposition::Kind::Segment: return true;
        case CoverageDisposition::Kind::ProvenEmpty:
            return a.classifier_version == b.classifier_version &&
                   a.before_after_digest == b.before_after_digest;
        case CoverageDisposition::Kind::LogicalRewrite:
            return a.input_coverage_digest == b.input_coverage_digest;
    }
    return false;
}

void CoverageDisposition::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("kind");
    w.string(kDispositionNames[static_cast<size_t>(kind)]);
    if (kind == Kind::ProvenEmpty) {
        w.key("classifier_version");
        w.u64(classifier_version);
        w.key("before_after_digest");
        w.u64(before_after_digest);
    } else if (kind == Kind::LogicalRewrite) {
        w.key("input_coverage_digest");
        w.u64(input_coverage_digest);
    }
    w.end_object();
}

JsonResult<CoverageDisposition> CoverageDisposition::deserialize(json::Reader& r) {
    auto tag = KORVEL_TRY(manifest_json::read_tag(r, "kind", kDispositionNames,
                                                  "internally tagged enum CoverageDisposition"));
    CoverageDisposition d;
    d.kind = static_cast<Kind>(tag.variant);
    switch (d.kind) {
        case Kind::Unknown:
        case Kind::Segment:
            KORVEL_TRY(manifest_json::read_tagged_fields(
                r, tag, std::span<const Field>{},
                d.kind == Kind::Unknown ? "struct variant CoverageDisposition::Unknown"
                                        : "struct variant CoverageDisposition::Segment",
                [](size_t) -> JsonResult<void> { return {}; }));
            break;
        case Kind::ProvenEmpty: {
            static constexpr Field kFields[] = {{"classifier_version", true},
                                                {"before_after_digest", true}};
            KORVEL_TRY(manifest_json::read_tagged_fields(
                r, tag, kFields, "struct variant CoverageDisposition::ProvenEmpty",
                [&](size_t i) -> JsonResult<void> {
                    if (i == 0) {
                        d.classifier_version = KORVEL_TRY(r.read_u16());
                    } else {
                        d.before_after_digest = KORVEL_TRY(r.read_u64());
                    }
                    return {};
                }));
            break;
        }
        case Kind::LogicalRewrite: {
            static constexpr Field kFields[] = {{"input_coverage_digest", true}};
            KORVEL_TRY(manifest_json::read_tagged_fields(
                r, tag, kFields, "struct variant CoverageDisposition::LogicalRewrite",
                [&](size_t) -> JsonResult<void> {
                    d.input_coverage_digest = KORVEL_TRY(r.read_u64());
                    return {};
                }));
            break;
        }
    }
    return d;
}

void SearchCoverage::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("node_sst_id");
    manifest_json::write_uuid(w, node_sst_id);
    w.key("node_sst_max_lsn");
    w.u64(node_sst_max_lsn);
    w.key("event_ranges");
    write_event_ranges(w, event_ranges);
    w.key("disposition");
    disposition.serialize(w);
    w.end_object();
}

JsonResult<SearchCoverage> SearchCoverage::deserialize(json::Reader& r) {
    static constexpr Field kFields[] = {{"node_sst_id", false}, {"node_sst_max_lsn", false},
                                        {"event_ranges", false}, {"disposition", false}};
    SearchCoverage c;
    KORVEL_TRY(manifest_json::read_record(r, "struct SearchCoverage", kFields,
                                          [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: c.node_sst_id = KORVEL_TRY(manifest_json::read_uuid(r)); break;
            case 1: c.node_sst_max_lsn = KORVEL_TRY(r.read_u64()); break;
            case 2: c.event_ranges = KORVEL_TRY(read_event_ranges(r)); break;
            default: c.disposition = KORVEL_TRY(CoverageDisposition::deserialize(r)); break;
        }
        return {};
    }));
    return c;
}

void SearchLsmState::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("index_name");
    w.string(index_name);
    w.key("kind");
    manifest_json::write_enum(w, kind, kSearchIndexKindNames);
    w.key("catalog_signature");
    w.string(catalog_signature);
    w.key("generation_id");
    manifest_json::write_uuid(w, generation_id);
    w.key("status");
    manifest_json::write_enum(w, status, kSearchLsmStatusNames);
    w.key("next_event_seq");
    w.u64(next_event_seq);
    w.key("base_frontier");
    manifest_json::write_optional(w, base_frontier, [](json::Writer& ww, uint64_t v) { ww.u64(v); });
    w.key("segments");
    manifest_json::write_records(w, segments);
    w.key("proven_empty_event_ranges");
    write_event_ranges(w, proven_empty_event_ranges);
    w.key("coverage");
    manifest_json::write_records(w, coverage);
    w.key("compat_barrier_sst_id");
    manifest_json::write_optional(w, compat_barrier_sst_id, manifest_json::write_uuid);
    w.key("equal_lsn_conflict_count");
    w.u64(equal_lsn_conflict_count);
    w.end_object();
}

JsonResult<SearchLsmState> SearchLsmState::deserialize(json::Reader& r) {
    static constexpr Field kFields[] = {
        {"index_name", false},     {"kind", false},
        {"catalog_signature", false}, {"generation_id", false},
        {"status", false},         {"next_event_seq", false},
        {"base_frontier", false},  {"segments", false},
        {"proven_empty_event_ranges", false}, {"coverage", false},
        {"compat_barrier_sst_id", false}, {"equal_lsn_conflict_count", false}};
    SearchLsmState s;
    KORVEL_TRY(manifest_json::read_record(r, "struct SearchLsmState", kFields,
                                          [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: s.index_name = KORVEL_TRY(r.read_string()); break;
            case 1: s.kind = KORVEL_TRY(manifest_json::read_enum<SearchIndexKind>(r, kSearchIndexKindNames)); break;
            case 2: s.catalog_signature = KORVEL_TRY(r.read_string()); break;
            case 3: s.generation_id = KORVEL_TRY(manifest_json::read_uuid(r)); break;
            case 4: s.status = KORVEL_TRY(manifest_json::read_enum<SearchLsmStatus>(r, kSearchLsmStatusNames)); break;
            case 5: s.next_event_seq = KORVEL_TRY(r.read_u64()); break;
            case 6:
                s.base_frontier = KORVEL_TRY(manifest_json::read_optional(r, [](json::Reader& rr) { return rr.read_u64(); }));
                break;
            case 7: s.segments = KORVEL_TRY(manifest_json::read_records<SearchSegmentRef>(r)); break;
            case 8: s.proven_empty_event_ranges = KORVEL_TRY(read_event_ranges(r)); break;
            case 9: s.coverage = KORVEL_TRY(manifest_json::read_records<SearchCoverage>(r)); break;
            case 10: s.compat_barrier_sst_id = KORVEL_TRY(manifest_json::read_optional(r, manifest_json::read_uuid)); break;
            default: s.equal_lsn_conflict_count = KORVEL_TRY(r.read_u64()); break;
        }
        return {};
    }));
    return s;
}

std::string SearchLsmState::to_json() const { return manifest_json::write_document(*this); }

Result<SearchLsmState, JsonError> SearchLsmState::from_json(std::string_view bytes) {
    return manifest_json::read_document<SearchLsmState>(bytes);
}

}  // namespace korvel
