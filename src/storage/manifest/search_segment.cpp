/*
 * Converts search segment references, their event ranges and their statistics to and from JSON.
 * Ranges and references are described by member tables whose members may all be absent.
 * SearchSegmentStats picks one of three tables by its "kind" tag, while SearchStatValue is coded
 * by hand because its single member name is itself the choice between an unsigned total and a
 * signed change. A reference holds stats, which in turn hold stat values, so reading a reference
 * passes through all three forms.
 */
#include "storage/manifest/search_segment.h"

#include "storage/manifest/field_table.h"

namespace korvel {

using json::JsonResult;

namespace {

namespace mj = manifest_json;
namespace c = mj::codec;
using mj::member;
// Plain search-store records: every member may be left out.
constexpr mj::Presence kOptional = mj::Presence::Optional;

// deserialize compares keys with entries 0 and 1 by position, while serialize spells the same
// names out as literals, so a change of name has to be made in both places.
constexpr std::string_view kStatValueNames[] = {"absolute", "delta"};
// In the order of SearchSegmentStats::Kind, whose value is used as the index: Vector is 1 and is
// written as "vector".
constexpr std::string_view kSegmentStatsNames[] = {"unknown", "vector", "text"};

// Each bound defaults to 0 when left out, so {"end":7} reads as the range [0, 7).
constexpr auto kEventRange = mj::table<SearchEventRange>(
    "struct SearchEventRange",
    member<c::U64>("start", &SearchEventRange::start, kOptional),
    member<c::U64>("end", &SearchEventRange::end, kOptional));

// The variants of SearchSegmentStats, in the order of its kinds.
using Stats = SearchSegmentStats;
using StatValue = c::Record<SearchStatValue>;
constexpr auto kUnknownStats = mj::table<Stats>("struct variant SearchSegmentStats::Unknown");
constexpr auto kVectorStats = mj::table<Stats>(
    "struct variant SearchSegmentStats::Vector",
    member<StatValue>("live_count", &Stats::live_count, kOptional));
// With all members optional, {"kind":"text"} alone reads as two absolute counts of 0 and no
// violations.
constexpr auto kTextStats = mj::table<Stats>(
    "struct variant SearchSegmentStats::Text",
    member<StatValue>("doc_count", &Stats::doc_count, kOptional),
    member<StatValue>("total_len", &Stats::total_len, kOptional),
    member<c::U64>("term_df_violation_count", &Stats::term_df_violation_count, kOptional));
// Must stay in the order of kSegmentStatsNames, since one index selects from both.
constexpr auto kStatsVariants = std::make_tuple(kUnknownStats, kVectorStats, kTextStats);

using Ref = SearchSegmentRef;
constexpr auto kSegmentRef = mj::table<Ref>(
    "struct SearchSegmentRef",
    member<c::Uuid>("sst_id", &Ref::sst_id, kOptional),
    member<c::Enum<SearchSegmentRole, kSearchSegmentRoleNames>>("role", &Ref::role, kOptional),
    member<c::Enum<SearchSegmentFormat, kSearchSegmentFormatNames>>("format", &Ref::format,
                                                                    kOptional),
    member<c::Enum<SearchPayloadMode, kSearchPayloadModeNames>>("payload", &Ref::payload,
                                                                kOptional),
    member<c::Records<SearchEventRange>>("event_ranges", &Ref::event_ranges, kOptional),
    member<c::U64>("min_lsn", &Ref::min_lsn, kOptional),
    member<c::U64>("max_lsn", &Ref::max_lsn, kOptional),
    member<c::U64>("mutation_count", &Ref::mutation_count, kOptional),
    member<c::U64>("live_payload_count", &Ref::live_payload_count, kOptional),
    member<c::U64>("suppress_count", &Ref::suppress_count, kOptional),
    member<c::U64>("content_xxh3", &Ref::content_xxh3, kOptional),
    member<c::StrList>("complete_filter_properties", &Ref::complete_filter_properties, kOptional),
    member<c::Record<SearchSegmentStats>>("stats", &Ref::stats, kOptional),
    member<c::U64>("equal_lsn_conflict_count", &Ref::equal_lsn_conflict_count, kOptional));

}  // namespace

KORVEL_JSON_FROM_TABLE(SearchEventRange, kEventRange)

void SearchStatValue::serialize(json::Writer& w) const {
    // Only the chosen number is written, so the inactive one is lost on a round trip; equality
    // ignores it as well.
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
    // The JSON kind decides the path: a bare string can only end in an error, an object is parsed,
    // and everything else is refused as a wrong type.
    json::Kind jk = KORVEL_TRY(r.peek());
    if (jk == json::Kind::String) {
        std::string name = KORVEL_TRY(r.read_string());
        for (auto known : kStatValueNames) {
            // A known name without a value, such as "delta", gets a different error from an
            // unknown name, because the choice is valid and only its number is absent.
            if (known == name) return err(r.error("invalid type: unit variant, expected newtype variant"));
        }
        return err(mj::unknown_variant(r, name, kStatValueNames));
    }
    if (jk != json::Kind::Object) return err(r.invalid_type("string or map"));
    // Exactly one member names the choice; count them before reading the one.
    json::Reader::Mark start = r.mark();
    KORVEL_TRY(r.begin_object("string or map"));
    // The first pass skips the values without interpreting them. An empty object gives 0 and
    // {"absolute":1,"delta":2} gives 2, and both are refused below before a key is matched.
    size_t members = 0;
    while (KORVEL_TRY(r.next_key())) {
        KORVEL_TRY(r.skip_value());
        ++members;
    }
    if (members != 1) return err(r.error("invalid value: map, expected map with a single key"));
    // Goes back to the mark taken before the opening brace, which is why the object has to be
    // begun a second time.
    r.reset(start);
    KORVEL_TRY(r.begin_object("string or map"));
    // The dereference depends on the count above: exactly one member was seen, so next_key has a
    // key to return here.
    std::string key = *KORVEL_TRY(r.next_key());
    SearchStatValue v;
    if (key == kStatValueNames[0]) {
        v = of_absolute(KORVEL_TRY(r.read_u64()));
    } else if (key == kStatValueNames[1]) {
        // Read as signed, so {"delta":-3} is accepted, whereas the absolute branch reads an
        // unsigned number. The factories set the other number to 0.
        v = of_delta(KORVEL_TRY(r.read_i64()));
    } else {
        return err(mj::unknown_variant(r, key, kStatValueNames));
    }
    KORVEL_TRY(r.end_object());
    return v;
}

// The Text fields keep their defaults; equality and serialize look at live_count alone for this
// kind.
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

// Fields that belong to another variant are ignored, so two Unknown values are equal whatever
// their counts hold. The nested counts compare by their own choice: an absolute 5 differs from a
// delta of 5.
bool operator==(const SearchSegmentStats& a, const SearchSegmentStats& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case SearchSegmentStats::Kind::Unknown: return true;
        case SearchSegmentStats::Kind::Vector: return a.live_count == b.live_count;
        case SearchSegmentStats::Kind::Text:
            return a.doc_count == b.doc_count && a.total_len == b.total_len &&
                   a.term_df_violation_count == b.term_df_violation_count;
    }
    // Reached only for a kind outside the enumerators, which then equals nothing.
    return false;
}

void SearchSegmentStats::serialize(json::Writer& w) const {
    mj::write_variant(w, "kind", kSegmentStatsNames, static_cast<size_t>(kind), *this,
                      kStatsVariants);
}

JsonResult<SearchSegmentStats> SearchSegmentStats::deserialize(json::Reader& r) {
    auto tag = KORVEL_TRY(mj::read_tag(r, "kind", kSegmentStatsNames,
                                       "internally tagged enum SearchSegmentStats"));
    SearchSegmentStats s;
    // The tag's index becomes the kind directly, which holds only while names and enum share one
    // order. The kind is set here, and read_variant then receives s to fill in that variant's
    // members.
    s.kind = static_cast<Kind>(tag.variant);
    return mj::read_variant(r, tag, kStatsVariants, s);
}

KORVEL_JSON_FROM_TABLE(SearchSegmentRef, kSegmentRef)

}  // namespace korvel
