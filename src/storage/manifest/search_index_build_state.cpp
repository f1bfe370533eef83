/*
 * Binds the four fields of SearchIndexBuildState to their JSON member names and codecs in one
 * table, from which the macro at the end gives the record its serialize and deserialize.
 */
#include "storage/manifest/search_index_build_state.h"

#include "storage/manifest/field_table.h"

namespace korvel {
namespace {

namespace mj = manifest_json;
namespace c = mj::codec;
using mj::member;
using S = SearchIndexBuildState;

constexpr auto kTable = mj::table<S>(
    "struct SearchIndexBuildState",
    member<c::Enum<SstKind, kSstKindNames>>("kind", &S::kind),
    member<c::Str>("name", &S::name),
    member<c::Str>("catalog_signature", &S::catalog_signature),
    member<c::U64>("max_node_lsn", &S::max_node_lsn));

}  // namespace

KORVEL_JSON_FROM_TABLE(SearchIndexBuildState, kTable)

}  // namespace korvel
