// The search-index flush of one Nodes table: one delta segment (or a proven-empty record), a
// coverage entry, the next event number and a new barrier per full-text and vector index,
// prepared for the flush driver to upload and commit with the table, or an error and nothing.
// Settings are read at every call that has an index; the builds run under the flush build gate.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "storage/build/flush_records.h"
#include "storage/flush/search_flush_hooks.h"
#include "storage/manifest/manifest.h"
#include "storage/namespace_store.h"
#include "storage/protocol/loaded_manifest.h"
#include "storage/search_lsm/flush_record.h"

namespace korvel::search_lsm_flush {

inline constexpr const char* kMaxSegmentsVar = "KORVEL_SEARCH_LSM_MAX_SEGMENTS";
inline constexpr const char* kBuildMemoryVar = "KORVEL_INDEX_BUILD_MEMORY_BYTES";
inline constexpr uint64_t kDefaultMaxSegments = 8;
inline constexpr uint64_t kMaxSegmentsCeiling = 32;
inline constexpr uint64_t kDefaultBuildMemory = 67108864;
inline constexpr uint64_t kMinBuilderShare = 524288;
inline constexpr size_t kMaxChunkMutations = 512;

// KORVEL_SEARCH_LSM_MAX_SEGMENTS: trimmed, at least 2, above 32 taken as 32 (default 8).
StorageResult<uint64_t> max_segments_from_env(const env::Lookup& env = env::process());
// KORVEL_INDEX_BUILD_MEMORY_BYTES: the raw text as an exact byte count, not 0 (default 64 MiB).
StorageResult<uint64_t> build_memory_from_env(const env::Lookup& env = env::process());

struct FlushBudgets {
    uint64_t builder_share = 0;  // each delta builder's memory
    uint64_t chunk_budget = 0;   // mutation bytes whose before-images are held at once
};
// Splits the budget among `indexes` (at least 1) builders; a share below 512 KiB is refused.
StorageResult<FlushBudgets> split_budget(uint64_t budget, uint64_t indexes);

// 64 plus the record's length (64 for a tombstone), saturating.
uint64_t mutation_weight(const FlushedNodeMutation& m);
// The end of the chunk that starts at `start`: at most 512 mutations within `budget` bytes.
StorageResult<size_t> chunk_end(std::span<const FlushedNodeMutation> nodes, size_t start, uint64_t budget);

StorageError event_sequence_exhausted();
StorageError lookup_chunk_overflow();

// `committed` is the manifest the flush extends; `schema` the writer's current schema.
StorageResult<search_lsm::PreparedSearchFlush> flush_search_indexes(const std::vector<FlushedNodeMutation>& nodes,
                                                                    const SstDescriptor& nodes_sst,
                                                                    const LoadedManifest& committed,
                                                                    const Schema& schema, const NamespaceStore& store,
                                                                    const env::Lookup& env = env::process());

// The flush driver's seam to the search-index flush.
class SearchLsmFlushHooks final : public flush::SearchFlushHooks {
public:
    StorageResult<search_lsm::PreparedSearchFlush> prepare(const std::vector<FlushedNodeMutation>& nodes,
                                                           const SstDescriptor& nodes_sst,
                                                           const LoadedManifest& committed,
                                                           const NamespaceStore& store) const override;
};

}  // namespace korvel::search_lsm_flush
