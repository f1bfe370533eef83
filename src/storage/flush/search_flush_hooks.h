// What a flush asks of the search store: the delta segments, barriers and new states of every
// full-text and vector index for the flush's Nodes table, uploaded with the level-0 objects and
// committed in the same manifest version. The default does no search work.
#pragma once

#include <vector>

#include "core/error.h"
#include "storage/build/flush_records.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/namespace_store.h"
#include "storage/protocol/loaded_manifest.h"
#include "storage/search_lsm/flush_record.h"

namespace korvel::flush {

class SearchFlushHooks {
public:
    virtual ~SearchFlushHooks() = default;
    // `nodes` are the mutations the Nodes table `nodes_sst` was built from, in NodeId order;
    // `committed` is the manifest the flush extends. Nothing may be uploaded or committed here.
    virtual StorageResult<search_lsm::PreparedSearchFlush> prepare(const std::vector<FlushedNodeMutation>& nodes,
                                                                   const SstDescriptor& nodes_sst,
                                                                   const LoadedManifest& committed,
                                                                   const NamespaceStore& store) const = 0;
};

// Prepares nothing: the flush leaves every search index as it was.
const SearchFlushHooks& no_search_flush();

}  // namespace korvel::flush
