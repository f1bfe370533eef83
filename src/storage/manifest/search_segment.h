// Search segment references with their event ranges and statistics. These are plain
// search-store records: every member may be left out and takes its default.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/uuid.h"
#include "storage/manifest/manifest_json.h"

namespace korvel {

// Half-open range [start, end) of event sequence numbers.
struct SearchEventRange {
    uint64_t start = 0;
    uint64_t end = 0;

    void serialize(json::Writer& w) const;
    static json::JsonResult<SearchEventRange> deserialize(json::Reader& r);
    friend bool operator==(const SearchEventRange&, const SearchEventRange&) = default;
};

// A segment statistic: an absolute count (base segments) or a signed change (delta segments).
// Written {"absolute":N} or {"delta":N}.
struct SearchStatValue {
    enum class Kind : uint8_t { Absolute = 0, Delta = 1 };
    Kind kind = Kind::Absolute;
    uint64_t absolute = 0;
    int64_t delta = 0;

    static SearchStatValue of_absolute(uint64_t v) { return {Kind::Absolute, v, 0}; }
    static SearchStatValue of_delta(int64_t v) { return {Kind::Delta, 0, v}; }

    void serialize(json::Writer& w) const;
    // An object with exactly one member, "absolute" or "delta".
    static json::JsonResult<SearchStatValue> deserialize(json::Reader& r);
    // Same choice and same value.
    friend bool operator==(const SearchStatValue& a, const SearchStatValue& b) {
        return a.kind == b.kind &&
               (a.kind == Kind::Absolute ? a.absolute == b.absolute : a.delta == b.delta);
    }
};

// Statistics of one search segment, tagged by "kind": "unknown", "vector" or "text".
struct SearchSegmentStats {
    enum class Kind : uint8_t { Unknown = 0, Vector = 1, Text = 2 };
    Kind kind = Kind::Unknown;
    SearchStatValue live_count;               // Vector
    SearchStatValue doc_count;                // Text
    SearchStatValue total_len;                // Text
    uint64_t term_df_violation_count = 0;     // Text

    static SearchSegmentStats vector(SearchStatValue live_count);
    static SearchSegmentStats text(SearchStatValue doc_count, SearchStatValue total_len,
                                   uint64_t term_df_violation_count);

    void serialize(json::Writer& w) const;
    // The tag may stand anywhere; the variant's members default when absent.
    static json::JsonResult<SearchSegmentStats> deserialize(json::Reader& r);
    // Same variant and the variant's fields.
    friend bool operator==(const SearchSegmentStats& a, const SearchSegmentStats& b);
};

enum class SearchSegmentRole : uint8_t { Base = 0, Delta = 1 };
enum class SearchSegmentFormat : uint8_t {
    Unknown = 0,
    VectorV5Base = 1,
    VectorV6 = 2,
    TextV3Base = 3,
    TextV4 = 4,
};
enum class SearchPayloadMode : uint8_t { Complete = 0, ShadowOnly = 1 };

inline constexpr std::string_view kSearchSegmentRoleNames[] = {"base", "delta"};
inline constexpr std::string_view kSearchSegmentFormatNames[] = {
    "unknown", "vector_v5_base", "vector_v6", "text_v3_base", "text_v4"};
inline constexpr std::string_view kSearchPayloadModeNames[] = {"complete", "shadow_only"};

struct SearchSegmentRef {
    uuid::Bytes sst_id{};  // table descriptor of the object holding the segment
    SearchSegmentRole role = SearchSegmentRole::Delta;
    SearchSegmentFormat format = SearchSegmentFormat::Unknown;
    SearchPayloadMode payload = SearchPayloadMode::Complete;
    std::vector<SearchEventRange> event_ranges;
    uint64_t min_lsn = 0;
    uint64_t max_lsn = 0;
    uint64_t mutation_count = 0;
    uint64_t live_payload_count = 0;
    uint64_t suppress_count = 0;
    uint64_t content_xxh3 = 0;
    std::vector<std::string> complete_filter_properties;  // stored order, repeats kept
    SearchSegmentStats stats;
    uint64_t equal_lsn_conflict_count = 0;

    void serialize(json::Writer& w) const;
    static json::JsonResult<SearchSegmentRef> deserialize(json::Reader& r);
    friend bool operator==(const SearchSegmentRef&, const SearchSegmentRef&) = default;
};

}  // namespace korvel
