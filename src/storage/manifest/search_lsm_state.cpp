/*
 * Reads and writes the state of a search index generation and the coverage records nested in it as
 * JSON. Plain records go through member tables, where a member left out keeps the struct's
 * default. CoverageDisposition is a tagged union instead: its kind number selects both a name and
 * a variant table, so enum, names and tuple must keep one order. The document functions at the end
 * wrap the same object form that is used when the state is embedded elsewhere.
 */
#include "storage/manifest/search_lsm_state.h"

#include "storage/manifest/field_table.h"

namespace korvel {

using json::JsonResult;

namespace {

namespace mj = manifest_json;
namespace c = mj::codec;
using mj::member;
// Plain search-store records: every member may be left out.
constexpr mj::Presence kOptional = mj::Presence::Optional;

// Indexed by the numeric value of Kind, both when writing and when reading: ProvenEmpty is 2 and
// so takes "proven_empty". A new kind needs its name at the matching position.
constexpr std::string_view kDispositionNames[] = {"unknown", "segment", "proven_empty",
                                                  "logical_rewrite"};

// The variants of CoverageDisposition, in the order of its kinds.
using D = CoverageDisposition;
// Unknown and Segment carry no fields, so their tables list no members and the tag alone describes
// them.
constexpr auto kUnknown = mj::table<D>("struct variant CoverageDisposition::Unknown");
constexpr auto kSegment = mj::table<D>("struct variant CoverageDisposition::Segment");
constexpr auto kProvenEmpty = mj::table<D>(
    "struct variant CoverageDisposition::ProvenEmpty",
    member<c::U16>("classifier_version", &D::classifier_version),
    member<c::U64>("before_after_digest", &D::before_after_digest));
constexpr auto kLogicalRewrite = mj::table<D>(
    "struct variant CoverageDisposition::LogicalRewrite",
    member<c::U64>("input_coverage_digest", &D::input_coverage_digest));
// The position in the tuple is the kind's value, as with the names; swapping two entries would
// pair a tag with another variant's fields.
constexpr auto kVariants = std::make_tuple(kUnknown, kSegment, kProvenEmpty, kLogicalRewrite);

// Leaving out the disposition gives Unknown, but one that is present as "proven_empty" or
// "logical_rewrite" must still carry its own fields, because those tables do not mark them
// optional.
constexpr auto kCoverage = mj::table<SearchCoverage>(
    "struct SearchCoverage",
    member<c::Uuid>("node_sst_id", &SearchCoverage::node_sst_id, kOptional),
    member<c::U64>("node_sst_max_lsn", &SearchCoverage::node_sst_max_lsn, kOptional),
    member<c::Records<SearchEventRange>>("event_ranges", &SearchCoverage::event_ranges, kOptional),
    member<c::Record<CoverageDisposition>>("disposition", &SearchCoverage::disposition, kOptional));

using S = SearchLsmState;
constexpr auto kState = mj::table<S>(
    "struct SearchLsmState",
    member<c::Str>("index_name", &S::index_name, kOptional),
    member<c::Enum<SearchIndexKind, kSearchIndexKindNames>>("kind", &S::kind, kOptional),
    member<c::Str>("catalog_signature", &S::catalog_signature, kOptional),
    member<c::Uuid>("generation_id", &S::generation_id, kOptional),
    member<c::Enum<SearchLsmStatus, kSearchLsmStatusNames>>("status", &S::status, kOptional),
    member<c::U64>("next_event_seq", &S::next_event_seq, kOptional),
    member<c::OptionalOf<c::U64>>("base_frontier", &S::base_frontier, kOptional),
    member<c::Records<SearchSegmentRef>>("segments", &S::segments, kOptional),
    member<c::Records<SearchEventRange>>("proven_empty_event_ranges", &S::proven_empty_event_ranges,
                                         kOptional),
    member<c::Records<SearchCoverage>>("coverage", &S::coverage, kOptional),
    member<c::OptionalOf<c::Uuid>>("compat_barrier_sst_id", &S::compat_barrier_sst_id, kOptional),
    member<c::U64>("equal_lsn_conflict_count", &S::equal_lsn_conflict_count, kOptional));

}  // namespace

// Compares only what the shared kind gives meaning to. Two Segment values are equal even if their
// digests differ, since those fields are not written for a Segment either.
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
    // Reached only when kind holds a number outside the enumerators; such a value is not even
    // equal to itself.
    return false;
}

void CoverageDisposition::serialize(json::Writer& w) const {
    mj::write_variant(w, "kind", kDispositionNames, static_cast<size_t>(kind), *this, kVariants);
}

JsonResult<CoverageDisposition> CoverageDisposition::deserialize(json::Reader& r) {
    // The tag has to be known first, because it decides which table reads the remaining members.
    auto tag = KORVEL_TRY(mj::read_tag(r, "kind", kDispositionNames,
                                       "internally tagged enum CoverageDisposition"));
    CoverageDisposition d;
    // The cast relies on kDispositionNames following the enum order: "logical_rewrite" is found at
    // index 3, which is Kind::LogicalRewrite. Fields of the other variants keep their zero
    // defaults.
    d.kind = static_cast<Kind>(tag.variant);
    return mj::read_variant(r, tag, kVariants, d);
}

KORVEL_JSON_FROM_TABLE(SearchCoverage, kCoverage)
KORVEL_JSON_FROM_TABLE(SearchLsmState, kState)

std::string SearchLsmState::to_json() const { return manifest_json::write_document(*this); }

Result<SearchLsmState, JsonError> SearchLsmState::from_json(std::string_view bytes) {
    return manifest_json::read_document<SearchLsmState>(bytes);
}

}  // namespace korvel
