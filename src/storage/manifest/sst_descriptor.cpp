/*
 * Describes how one sorted table's descriptor is stored as JSON, bringing together its identity,
 * key and LSN bounds, statistics and side objects. One table lists the members, and the nested
 * records are handled by the codecs of their own types, so an error inside a bloom or label index
 * descriptor fails the whole descriptor.
 */
#include "storage/manifest/sst_descriptor.h"

#include "storage/manifest/field_table.h"

namespace korvel {
namespace {

namespace mj = manifest_json;
namespace c = mj::codec;
using mj::member;
using mj::Presence;
using S = SstDescriptor;
// Marks the statistics lists and side objects, which a table can do without: an absent list reads
// as empty and an absent side object as not set.
constexpr Presence kOptional = Presence::Optional;

// kind_specific is required although it stands among optional members. A new member that stored
// descriptors may lack has to be marked optional, or reading them would fail.
constexpr auto kTable = mj::table<S>(
    "struct SstDescriptor",
    member<c::Uuid>("id", &S::id),
    member<c::Enum<SstKind, kSstKindNames>>("kind", &S::kind),
    member<c::Str>("scope", &S::scope),
    member<c::U32>("level", &S::level),
    member<c::Str>("path", &S::path),
    member<c::U64>("size_bytes", &S::size_bytes),
    member<c::U64>("row_count", &S::row_count),
    member<c::Time>("created_at", &S::created_at),
    member<c::Key>("min_key", &S::min_key),
    member<c::Key>("max_key", &S::max_key),
    member<c::U64>("min_lsn", &S::min_lsn),
    member<c::U64>("max_lsn", &S::max_lsn),
    member<c::U64>("schema_version_min", &S::schema_version_min),
    member<c::U64>("schema_version_max", &S::schema_version_max),
    member<c::Records<PropertyColumnStats>>("property_stats", &S::property_stats, kOptional),
    member<c::Record<KindSpecificStats>>("kind_specific", &S::kind_specific),
    member<c::OptionalRecord<BloomDescriptor>>("bloom", &S::bloom, kOptional),
    member<c::Records<UniquePropertyIndexDescriptor>>("unique_property_indices",
                                                      &S::unique_property_indices, kOptional),
    member<c::Records<EqualityIndexDescriptor>>("equality_property_indices",
                                                &S::equality_property_indices, kOptional),
    member<c::OptionalRecord<LabelIndexDescriptor>>("label_index", &S::label_index, kOptional),
    member<c::OptionalRecord<NodeLocatorDescriptor>>("node_locator", &S::node_locator, kOptional),
    member<c::Records<PerLabelPropertyStat>>("per_label_property_stats",
                                             &S::per_label_property_stats, kOptional));

}  // namespace

KORVEL_JSON_FROM_TABLE(SstDescriptor, kTable)

}  // namespace korvel
