// Writing barrier objects and naming them.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/search_lsm/search_lsm_errors.h"

namespace korvel::search_lsm {

// The whole version 2 barrier object of `state`, exactly as the decoder reads it back. Fails
// with "footer length {} is outside 1..={}" when the state's JSON is too long for a barrier
// (more than 1 MiB - 10 bytes). Pure.
Result<std::string, SearchLsmBarrierError> encode_barrier_object(const SearchLsmState& state);

// The canonical descriptor that stands for a barrier object in the manifest: kind and scope of
// the state's index, the caller's id, level, path and object size, every statistic zero and
// created now. Never fails.
SstDescriptor barrier_descriptor(const SearchLsmState& state, const uuid::Bytes& id, uint32_t level, std::string path,
                                 uint64_t size_bytes);

// True exactly for descriptors of the shape barrier_descriptor builds (sizes of 29 bytes up to
// 1 MiB + 28 included).
bool is_search_lsm_barrier(const SstDescriptor& d);

// "{id as 32 hex digits}-{vector-graph|text-index}-{index name}.slb"
std::string barrier_file_name(const uuid::Bytes& id, SearchIndexKind kind, std::string_view index_name);

// The table kind of a search index's objects: VectorGraph or TextIndex.
inline SstKind index_sst_kind(SearchIndexKind kind) {
    return kind == SearchIndexKind::Text ? SstKind::TextIndex : SstKind::VectorGraph;
}

}  // namespace korvel::search_lsm
