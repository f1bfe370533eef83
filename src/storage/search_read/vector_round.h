// One round of a vector read over one segment of a search-store index: the segment's best
// `budget` candidates for a query. A delta is scanned exactly, every row tested against the
// native filters and scored; the base is searched through its centroid tree with a breadth
// derived from ef. A round knows nothing of the other segments: the read merges the rounds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/native_filter.h"
#include "core/node_id.h"
#include "core/runtime/read_context.h"
#include "storage/manifest/search_segment.h"
#include "storage/search_lsm/workspace_pool.h"
#include "storage/search_read/filter_set.h"
#include "storage/sst/text/v4/query_filter.h"
#include "storage/sst/vector/v5/v5_reader.h"
#include "storage/sst/vector/v6/v6_open.h"

namespace korvel::search_lsm_read {

using CanonicalFilter = text_v4::NativeFilterPredicate;

// One opened segment of the index: the base or one delta (exactly one pointer is set).
struct OpenedVectorSegment {
    std::shared_ptr<const sst::vector::v5::Segment> base;
    std::shared_ptr<const vector::v6::OpenedVg6Segment> delta;
    SearchSegmentRef ref;
};

struct VectorCandidate {
    bool from_delta = false;
    uint64_t lsn = 0;          // delta rows only
    uint64_t fingerprint = 0;  // delta rows only: the payload fingerprint of the row's version
    NodeId node_id;
    float score = 0.0f;
};

struct SegmentRoundResult {
    std::vector<VectorCandidate> candidates;  // best first
    uint64_t matched = 0;  // delta: rows that passed the filters; base: the search's candidate count
    bool exhausted = false;  // every row of the segment was looked at
};

struct VectorRound {
    const OpenedVectorSegment* segment = nullptr;
    std::span<const float> query;
    std::span<const NativeFilterTerm> filters;      // as given, for the base
    std::span<const CanonicalFilter> canonical;     // for the deltas
    uint64_t budget = 1;
    uint64_t ef = 1;
};

// The round. A delta reserves its workspace from `pool` for the scan; the base reserves inside
// its own search. Invariant errors name a damaged or inconsistent segment.
StorageResult<SegmentRoundResult> vector_round(const VectorRound& round, const SearchWorkspacePool& pool,
                                               const ReadContext& ctx);

// Candidates best first: higher scores first for cosine and dot, lower for euclidean, equal
// scores (IEEE total order) by the smaller NodeId.
bool candidate_better(const VectorCandidate& a, const VectorCandidate& b, bool higher_better);

// The rows of a delta the filters allow (none: every row) and how many filters were applied.
struct Vg6FilterResult {
    std::optional<FilterSet> set;
    uint64_t applied = 0;
};
StorageResult<Vg6FilterResult> evaluate_vg6_filters(const vector::v6::OpenedVg6Segment& segment,
                                                    std::span<const CanonicalFilter> filters);

// What a delta round reserves: 48 bytes per heap entry (budget + 1), the largest page (64 per
// row and three times its raw bytes), the filter phase and 64 KiB, saturating.
uint64_t vg6_round_workspace_bytes(const vector::v6::OpenedVg6Segment& segment,
                                   std::span<const CanonicalFilter> filters, uint64_t budget);

}  // namespace korvel::search_lsm_read
