// SearchLsmState: one generation of the search store of one full-text or vector index, with
// its coverage of node tables. Plain search-store records: every member may be left out and
// takes its default. The relations between the fields are checked by the search store, not
// here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/uuid.h"
#include "storage/manifest/manifest_json.h"
#include "storage/manifest/search_segment.h"

namespace korvel {

// How the search events of one Nodes table are held, tagged by "kind".
struct CoverageDisposition {
    enum class Kind : uint8_t { Unknown = 0, Segment = 1, ProvenEmpty = 2, LogicalRewrite = 3 };
    Kind kind = Kind::Unknown;
    uint16_t classifier_version = 0;     // ProvenEmpty
    uint64_t before_after_digest = 0;    // ProvenEmpty
    uint64_t input_coverage_digest = 0;  // LogicalRewrite

    static CoverageDisposition segment() { return {Kind::Segment, 0, 0, 0}; }
    static CoverageDisposition proven_empty(uint16_t version, uint64_t digest) {
        return {Kind::ProvenEmpty, version, digest, 0};
    }
    static CoverageDisposition logical_rewrite(uint64_t digest) {
        return {Kind::LogicalRewrite, 0, 0, digest};
    }

    void serialize(json::Writer& w) const;
    // The tag may stand anywhere; the fields of ProvenEmpty and LogicalRewrite are required.
    static json::JsonResult<CoverageDisposition> deserialize(json::Reader& r);
    // Same variant and the variant's fields.
    friend bool operator==(const CoverageDisposition& a, const CoverageDisposition& b);
};

struct SearchCoverage {
    uuid::Bytes node_sst_id{};
    uint64_t node_sst_max_lsn = 0;
    std::vector<SearchEventRange> event_ranges;
    CoverageDisposition disposition;

    void serialize(json::Writer& w) const;
    static json::JsonResult<SearchCoverage> deserialize(json::Reader& r);
    friend bool operator==(const SearchCoverage&, const SearchCoverage&) = default;
};

enum class SearchIndexKind : uint8_t { Vector = 0, Text = 1 };
enum class SearchLsmStatus : uint8_t { Building = 0, Active = 1 };
inline constexpr std::string_view kSearchIndexKindNames[] = {"vector", "text"};
inline constexpr std::string_view kSearchLsmStatusNames[] = {"building", "active"};

struct SearchLsmState {
    std::string index_name;
    SearchIndexKind kind = SearchIndexKind::Vector;
    std::string catalog_signature;
    uuid::Bytes generation_id{};
    SearchLsmStatus status = SearchLsmStatus::Building;
    uint64_t next_event_seq = 0;
    std::optional<uint64_t> base_frontier;  // absent when there is no base segment
    std::vector<SearchSegmentRef> segments;
    std::vector<SearchEventRange> proven_empty_event_ranges;
    std::vector<SearchCoverage> coverage;
    std::optional<uuid::Bytes> compat_barrier_sst_id;
    uint64_t equal_lsn_conflict_count = 0;

    // The same object is embedded in the search store's barrier objects.
    void serialize(json::Writer& w) const;
    static json::JsonResult<SearchLsmState> deserialize(json::Reader& r);
    // The state as a document of its own, and its reader (nothing may follow the object).
    std::string to_json() const;
    static Result<SearchLsmState, JsonError> from_json(std::string_view bytes);
    friend bool operator==(const SearchLsmState&, const SearchLsmState&) = default;
};

}  // namespace korvel
