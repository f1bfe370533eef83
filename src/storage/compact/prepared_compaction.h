// PreparedCompaction: the hand-over from the prepare phase to the install. It carries the
// changes as descriptors and ids (never a finished manifest), copies of the basis facts they
// depend on, and the report's counters. Every object a descriptor in it names is uploaded
// before the record exists. Lives only in memory and is consumed once by the install.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/uuid.h"
#include "storage/compact/search_plan.h"
#include "storage/manifest/manifest.h"

namespace korvel::compact {

// (index kind, index name) of a search index.
using IndexKey = std::pair<SearchIndexKind, std::string>;
// (descriptor kind, index name) of a search-index build state.
using BuildStateKey = std::pair<SstKind, std::string>;

inline IndexKey index_key(const SearchLsmState& s) { return {s.kind, s.index_name}; }
inline BuildStateKey build_state_key(const SearchIndexBuildState& s) { return {s.kind, s.name}; }

// One rewritten Nodes scope. An access-bundle rebuild has one input and an output of the same
// id; an authoritative merge that dropped every row has no output.
struct NodesRewrite {
    std::vector<SstDescriptor> inputs;  // as the basis held them, plan order
    std::optional<SstDescriptor> output;
};

// A search-index state the compaction puts into the manifest with its barrier.
struct LogicalSearchRewrite {
    SearchLsmState state;
    SstDescriptor barrier;
    bool readopted = false;  // the barrier's descriptor is already in the manifest
};

// The prepared result of one search compaction plan. An output with object carries both
// `descriptor` and `segment`; one without object neither, and a non-zero `empty_proof`
// instead. `key` and `replaced` repeat the plan's index and selected ids for the install.
struct PhysicalSearchOutput {
    IndexKey key;
    std::optional<SstDescriptor> descriptor;  // the new object's manifest descriptor
    std::vector<uuid::Bytes> replaced;
    SearchCompactionPlan plan;
    std::optional<SearchSegmentRef> segment;  // the new segment
    std::optional<uint64_t> empty_proof;      // the winner proof of an output without object
};

struct PreparedCompaction {
    std::vector<SstDescriptor> added_ssts;
    std::vector<uuid::Bytes> removed_sst_ids;
    Schema basis_schema;
    std::vector<VectorIndexDescriptor> basis_vector_indexes;
    std::vector<TextIndexDescriptor> basis_text_indexes;
    std::vector<SearchLsmState> basis_search_states;
    std::vector<NodesRewrite> nodes_rewrites;
    std::vector<PhysicalSearchOutput> physical_outputs;
    std::vector<SearchIndexBuildState> legacy_build_states;
    std::vector<SearchIndexBuildState> base_build_states;
    std::vector<BuildStateKey> retired_index_builds;
    std::vector<LogicalSearchRewrite> logical_search_rewrites;
    std::vector<IndexKey> rebuilt_legacy_indexes;
    uint64_t bloom_sidecars_written = 0;
    uint64_t basis_manifest_version = 0;
};

}  // namespace korvel::compact
