/*
 * Maps the descriptors of a sorted table's side objects to JSON through one member table per type.
 * Identity, path and size members are required, while members such as the encoding format, the
 * paged index and the property pages may be absent and then keep the struct's defaults.
 * Descriptors nest: unique and equality descriptors can hold a paged one, and a locator can hold
 * the node property pages. Per-label counts are the exception to the table scheme, as their pairs
 * are written as arrays by a codec defined here.
 */
#include "storage/manifest/side_objects.h"

#include "storage/manifest/field_table.h"

namespace korvel {

using json::JsonResult;

namespace {

namespace mj = manifest_json;
namespace c = mj::codec;
using mj::member;
// Passed only for members that may be absent; a member listed without it is required, and reading
// fails when it is not there.
constexpr mj::Presence kOptional = mj::Presence::Optional;
using Format = c::Enum<SidecarFormat, kSidecarFormatNames>;
using Paged = c::OptionalRecord<PagedPropertyIndexDescriptor>;

// (label id, count) pairs, each a two-element array.
struct LabelCounts {
    using Pair = std::pair<uint32_t, uint64_t>;
    // Keeps the order of the vector: the pairs (3, 10) and (7, 2) are written as [[3,10],[7,2]],
    // and an empty vector as [].
    static void write(json::Writer& w, const std::vector<Pair>& pairs) {
        w.begin_array();
        for (const auto& [label, count] : pairs) {
            w.begin_array();
            w.u64(label);
            w.u64(count);
            w.end_array();
        }
        w.end_array();
    }
    // The counterpart of write. read_list walks the outer array and calls the lambda once per
    // pair; neither sorts the pairs nor merges repeated labels here.
    static JsonResult<std::vector<Pair>> read(json::Reader& r) {
        return mj::read_list(r, [](json::Reader& rr) -> JsonResult<Pair> {
            static constexpr std::string_view kPair = "a tuple of size 2";
            KORVEL_TRY(rr.begin_array(kPair));
            // The number passed to the error is how many elements were found: [] reports 0, and
            // [3] reports 1 at the second check.
            if (!KORVEL_TRY(rr.next_element())) return err(rr.invalid_length(0, kPair));
            // Labels are limited to 32 bits, while counts below use the full 64, matching the
            // types in Pair.
            uint32_t label = KORVEL_TRY(rr.read_u32());
            if (!KORVEL_TRY(rr.next_element())) return err(rr.invalid_length(1, kPair));
            uint64_t count = KORVEL_TRY(rr.read_u64());
            // Expects the array to close after the second element, so a triple such as [3,10,1] is
            // an error and not silently shortened.
            KORVEL_TRY(rr.end_array());
            return Pair{label, count};
        });
    }
};

using Bloom = BloomDescriptor;
// All members are required. size_bytes and block_count are mapped separately and the table does
// not relate them; for 4 blocks the size given in the header works out as 36 + 32 * 4 = 164.
constexpr auto kBloom = mj::table<Bloom>(
    "struct BloomDescriptor",
    member<c::Str>("path", &Bloom::path),
    member<c::U32>("size_bytes", &Bloom::size_bytes),
    member<c::U64>("key_count", &Bloom::key_count),
    member<c::U8>("bits_per_key", &Bloom::bits_per_key),
    member<c::U32>("block_count", &Bloom::block_count),
    member<c::U64>("xxhash3_64", &Bloom::xxhash3_64));

using PagedIndex = PagedPropertyIndexDescriptor;
constexpr auto kPaged = mj::table<PagedIndex>(
    "struct PagedPropertyIndexDescriptor",
    member<c::Str>("path", &PagedIndex::path),
    member<c::U64>("size_bytes", &PagedIndex::size_bytes));

using Unique = UniquePropertyIndexDescriptor;
// A descriptor that stops after entry_count reads as the Legacy format with no paged index and
// paged_build_unsupported false.
constexpr auto kUnique = mj::table<Unique>(
    "struct UniquePropertyIndexDescriptor",
    member<c::Str>("property", &Unique::property),
    member<c::Str>("path", &Unique::path),
    member<c::U64>("size_bytes", &Unique::size_bytes),
    member<c::U64>("entry_count", &Unique::entry_count),
    member<Format>("format", &Unique::format, kOptional),
    member<Paged>("paged", &Unique::paged, kOptional),
    member<c::Bool>("paged_build_unsupported", &Unique::paged_build_unsupported, kOptional));

using Equality = EqualityIndexDescriptor;
// Without key_encoding the keys are taken as StringV0 and mixed_type_complete as false, so
// changing those struct defaults would change the meaning of stored descriptors that omit the
// members.
constexpr auto kEquality = mj::table<Equality>(
    "struct EqualityIndexDescriptor",
    member<c::Str>("property", &Equality::property),
    member<c::Str>("path", &Equality::path),
    member<c::U64>("size_bytes", &Equality::size_bytes),
    member<c::U64>("distinct_values", &Equality::distinct_values),
    member<c::Enum<EqualityKeyEncoding, kEqualityKeyEncodingNames>>(
        "key_encoding", &Equality::key_encoding, kOptional),
    member<c::Bool>("mixed_type_complete", &Equality::mixed_type_complete, kOptional),
    member<Format>("format", &Equality::format, kOptional),
    member<Paged>("paged", &Equality::paged, kOptional),
    member<c::Bool>("paged_build_unsupported", &Equality::paged_build_unsupported, kOptional));

using LabelIndex = LabelIndexDescriptor;
// per_label_counts takes the LabelCounts codec because its items are plain pairs, not records with
// a serialize of their own. When the member is absent the vector is empty, even if label_count is
// not 0.
constexpr auto kLabelIndex = mj::table<LabelIndex>(
    "struct LabelIndexDescriptor",
    member<c::Str>("path", &LabelIndex::path),
    member<c::U64>("size_bytes", &LabelIndex::size_bytes),
    member<c::U64>("label_count", &LabelIndex::label_count),
    member<c::U64>("posting_count", &LabelIndex::posting_count),
    member<Format>("format", &LabelIndex::format, kOptional),
    member<LabelCounts>("per_label_counts", &LabelIndex::per_label_counts, kOptional));

using Pages = NodePropertyPagesDescriptor;
// No member is optional, so property pages are either described in full or not at all.
constexpr auto kPages = mj::table<Pages>(
    "struct NodePropertyPagesDescriptor",
    member<c::Uuid>("id", &Pages::id),
    member<c::Uuid>("parent_sst_id", &Pages::parent_sst_id),
    member<c::Str>("path", &Pages::path),
    member<c::U64>("size_bytes", &Pages::size_bytes),
    member<c::U16>("format_version", &Pages::format_version),
    member<c::U64>("node_count", &Pages::node_count),
    member<c::U64>("cell_count", &Pages::cell_count),
    member<c::U32>("property_count", &Pages::property_count),
    member<c::U32>("page_count", &Pages::page_count),
    member<c::U64>("content_xxh3", &Pages::content_xxh3));

using Locator = NodeLocatorDescriptor;
// property_pages may be left out, but when an object is given it must satisfy every requirement of
// kPages, and a failure there fails the locator too.
constexpr auto kLocator = mj::table<Locator>(
    "struct NodeLocatorDescriptor",
    member<c::Str>("path", &Locator::path),
    member<c::U64>("size_bytes", &Locator::size_bytes),
    member<c::U64>("entry_count", &Locator::entry_count),
    member<c::OptionalRecord<Pages>>("property_pages", &Locator::property_pages, kOptional));

}  // namespace

KORVEL_JSON_FROM_TABLE(BloomDescriptor, kBloom)
KORVEL_JSON_FROM_TABLE(PagedPropertyIndexDescriptor, kPaged)
KORVEL_JSON_FROM_TABLE(UniquePropertyIndexDescriptor, kUnique)
KORVEL_JSON_FROM_TABLE(EqualityIndexDescriptor, kEquality)
KORVEL_JSON_FROM_TABLE(LabelIndexDescriptor, kLabelIndex)
KORVEL_JSON_FROM_TABLE(NodePropertyPagesDescriptor, kPages)
KORVEL_JSON_FROM_TABLE(NodeLocatorDescriptor, kLocator)

}  // namespace korvel
