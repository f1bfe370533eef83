// The edge tables of a flush: per edge type a forward table (keyed by source, with its
// edge-point index) and an inverse table (keyed by destination), each with its bloom side-car.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "storage/flush/flush_records.h"
#include "storage/manifest/schema.h"
#include "storage/paths.h"

namespace korvel::flush {

// Both tables of one edge type, forward first. `declared` is the type's declaration, if any.
StorageResult<std::vector<BuiltFlushObject>> build_edge_ssts(const NamespacePaths& paths, const std::string& edge_type,
                                                             const EdgeTypeDef* declared,
                                                             const std::vector<FlushedEdgeMutation>& edges);

}  // namespace korvel::flush
