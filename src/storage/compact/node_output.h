// The stored objects of a node merge (the table and its side objects, uploaded one after the
// other) and the cheap repair of one table whose access bundle is not current.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "storage/compact/node_merge.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/namespace_store.h"

namespace korvel::compact {

struct NodeOutput {
    SstDescriptor descriptor;
    bool bloom_written = false;
};

// Uploads the table, its bloom side-car, unique and equality side-cars, label index, node
// locator and property pages; the first failure stops the uploads. `max_lsn` is the largest
// max_lsn of the plan's inputs.
StorageResult<NodeOutput> write_node_output(const NamespaceStore& store, uint32_t level, const std::string& scope,
                                            const uuid::Bytes& id, uint64_t max_lsn, NodeMergeOutput merged);

// The input with a rebuilt node locator and property pages, named by a fresh id at the
// table's own level; everything else of the descriptor is kept.
StorageResult<SstDescriptor> replace_access_bundle(const NamespaceStore& store, const SstDescriptor& input,
                                                   const std::vector<PropertyDef>& properties);

}  // namespace korvel::compact
