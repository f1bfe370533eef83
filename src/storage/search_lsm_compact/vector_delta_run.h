// The vector DeltaRun: verifies every selected VG6 delta in full, reconciles their version
// tables, re-derives each live winner's vector from the basis' Nodes tables and checks it
// against the winner's fingerprint, and streams the winners to a VG6 builder on a thread of its
// own. The result is one new delta object (not yet uploaded) and its manifest entries.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/env.h"
#include "core/error.h"
#include "storage/compact/prepared_compaction.h"
#include "storage/namespace_store.h"
#include "storage/read/node_record.h"
#include "storage/search_lsm_compact/delta_run_sources.h"
#include "storage/sst/vector/v6/v6_format.h"
#include "storage/sst/vector/v6/v6_payload.h"
#include "storage/store/fs_util.h"

namespace korvel::search_lsm_compact {

// A prepared output with the object it names (none for an output proven empty), for upload.
struct PreparedSearchRun {
    compact::PhysicalSearchOutput output;
    fs::UniqueFd file;  // positioned at 0; closing it deletes it
    uint64_t length = 0;
    // input bytes, object bytes, source records, winners, live payloads, builder peak, object
    // bytes twice, elapsed milliseconds, peak source bytes.
    std::array<uint64_t, 10> figures{};
};

// A verified source of a vector DeltaRun.
struct VectorDeltaRunSource {
    SearchSegmentRef segment;
    SstDescriptor descriptor;
    std::shared_ptr<const ByteSource> source;
    vector::v6::Footer footer;
    SearchVersionTable table;
};

// Opens the pinned object and reads it whole: footer, version table scrub, every page against
// the table, every filter posting. Failures are Corrupted at the descriptor's path.
StorageResult<VectorDeltaRunSource> verify_vg6_source(const SearchLsmState& state, const SearchSegmentRef& segment,
                                                      const SstDescriptor& descriptor,
                                                      const VectorIndexDescriptor& entry,
                                                      std::shared_ptr<const ByteSource> source);

// The payload a winner must have given its node row, or none for a suppression; Corrupted when
// the node disagrees with the winner.
StorageResult<std::optional<vector::v6_external::VectorV6Payload>> next_vector_winner_document(
    const ReconciledVersion& winner, const std::optional<NodeRecord>& row, const VectorIndexDescriptor& entry,
    const std::vector<std::string>& filter_properties);

// Winners per reconciliation batch for a memory share and dimension: 1 to 512.
uint64_t vector_batch_limit(uint64_t share, uint32_t dim);

// Seams for tests: called by the builder thread before each message it takes; an error ends
// the builder with it, an exception stands for a builder that crashed.
struct DeltaRunBuilderProbe {
    std::function<StorageResult<void>(uint64_t message)> before_message;
};

StorageResult<PreparedSearchRun> merge_vector_delta_run(const compact::SearchCompactionPlan& plan,
                                                        const Manifest& basis, const NamespaceStore& ns,
                                                        const env::Lookup& env = env::process(),
                                                        const DeltaRunBuilderProbe& probe = {});

}  // namespace korvel::search_lsm_compact
