// The edge tables of a flush: per edge type a forward table (keyed by source, with its
// edge-point index) and an inverse table (keyed by destination), each with its bloom side-car.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "storage/build/flush_records.h"
#include "storage/manifest/schema.h"
#include "storage/paths.h"
#include "storage/sst/edges/edge_writer.h"

namespace korvel::flush {

// Property texts of one edge type's records, in bytes, that are parsed once for both tables;
// past it each table parses the records it writes, holding none.
inline constexpr uint64_t kEdgeParseOnceMaxBytes = 256ull << 20;

// The counts, key and LSN ranges and kind-specific statistics of an edge table's descriptor.
void fill_edge_statistics(SstDescriptor& d, const EdgeSstStatistics& st);

// Both tables of one edge type, forward first. `declared` is the type's declaration, if any.
StorageResult<std::vector<BuiltFlushObject>> build_edge_ssts(const NamespacePaths& paths, const std::string& edge_type,
                                                             const EdgeTypeDef* declared,
                                                             const std::vector<FlushedEdgeMutation>& edges,
                                                             uint64_t parse_once_max_bytes = kEdgeParseOnceMaxBytes);

// The inverse table's order: the positions of `edges` sorted by (target, source, position).
// Sorted in blocks of `sort_block` keys, then merged `merge_piece` keys at a time, with a
// cancellation check between blocks and pieces.
StorageResult<std::vector<uint32_t>> inverse_order(const std::vector<FlushedEdgeMutation>& edges,
                                                   size_t sort_block = 32768, size_t merge_piece = 1 << 18);

}  // namespace korvel::flush
