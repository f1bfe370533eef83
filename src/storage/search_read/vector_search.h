// k-nearest-neighbour reads over a vector index kept in the search store: at most one version 5
// base and any number of deltas answer as one index. Each segment gives its best candidates in
// rounds; the version tables of the deltas decide which version of a node is the newest; the
// survivors merge into the best k; rounds grow while a segment may still hold better ones. When
// the stored objects cannot give the exact answer, the read says Fallback instead of failing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ann/space.h"
#include "core/error.h"
#include "core/native_filter.h"
#include "core/runtime/read_context.h"
#include "storage/manifest/vector_index_descriptor.h"
#include "storage/search_lsm/workspace_pool.h"
#include "storage/search_read/vector_round.h"

namespace korvel {
class Snapshot;
}

namespace korvel::search_lsm_read {

struct VectorSearchOutcome {
    enum class Kind : uint8_t {
        Hits,              // hits, total_points, complete_count
        NoSearchLsmState,  // the index is served by its older single object
        Fallback,          // these segments cannot answer this query exactly
        FilterNotNative,   // the native filters cannot be evaluated by these segments
    };
    Kind kind = Kind::Fallback;
    std::vector<ann::ScoredVectorHit> hits;  // best first
    uint64_t total_points = 0;               // live vectors of the index
    std::optional<uint64_t> complete_count;  // the hit count, when the hits are every match

    static VectorSearchOutcome of(Kind kind) { return VectorSearchOutcome{kind, {}, 0, std::nullopt}; }
};

// Rounds in progress at once, and version tables read at once per probe batch.
inline constexpr size_t kVectorRoundWidth = 16;
// NodeIds per winner-probe batch.
inline constexpr size_t kWinnerProbeBatch = 512;
// Resident bytes counted per segment before any is opened.
inline constexpr uint64_t kSegmentResidentBase = 184;

// The read. Fallback for anything missing, changed or inconsistent in the stored objects; other
// errors (a store failure of another kind, the deadline, a refused workspace) are returned.
StorageResult<VectorSearchOutcome> vector_search(const Snapshot& snapshot, const std::string& index_name,
                                                 std::span<const float> query,
                                                 std::span<const NativeFilterTerm> filters, uint64_t k, uint64_t ef);

// The part after the segments are opened: filters, rounds, winner probes, merging and growth.
// `segments` in the state's order (base first); `total_points` their summed live count.
StorageResult<VectorSearchOutcome> search_opened_segments(std::span<const OpenedVectorSegment> segments,
                                                          const VectorIndexDescriptor& descriptor,
                                                          uint64_t total_points, std::span<const float> query,
                                                          std::span<const NativeFilterTerm> filters, uint64_t k,
                                                          uint64_t ef, const SearchWorkspacePool& pool,
                                                          const ReadContext& ctx);

// The resident estimate of an opened version 5 base: per centroid node 68 bytes plus its codes
// (one byte each) plus 4 per child, 56 per page, and the filter property names (saturating).
uint64_t v5_resident_estimate(const sst::vector::v5::Segment& base);

}  // namespace korvel::search_lsm_read
