/*
 * Gives the WAL segment descriptor its JSON form from one field table.
 */
#include "storage/manifest/wal_segment_descriptor.h"

#include "storage/manifest/field_table.h"

namespace korvel {
namespace {

namespace mj = manifest_json;
using mj::member;
using mj::Presence;
using S = WalSegmentDescriptor;

// The codec leaves out an absent xxh3 when writing, and Presence::Optional accepts the gap when
// reading; a segment without a checksum needs both.
constexpr auto kTable = mj::table<S>(
    "struct WalSegmentDescriptor",
    member<mj::codec::U64>("seq", &S::seq),
    member<mj::codec::Str>("path", &S::path),
    member<mj::codec::U64>("last_lsn", &S::last_lsn),
    member<mj::codec::OmittedWhenNone<mj::codec::U64>>("xxh3", &S::xxh3, Presence::Optional));

}  // namespace

KORVEL_JSON_FROM_TABLE(WalSegmentDescriptor, kTable)

}  // namespace korvel
