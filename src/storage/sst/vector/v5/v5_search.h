// k-nearest-neighbour search of one opened "KORVVG05" segment, in two stages: pages ranked by
// their leaf centroids are probed with int8 codes (after the native filter bitmaps drop the rows
// a filter excludes) into a bounded candidate heap, then the candidates are reranked with their
// exact f32 rows. The whole query runs in one workspace reservation sized from the footer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ann/space.h"
#include "core/error.h"
#include "core/native_filter.h"
#include "core/runtime/read_context.h"
#include "storage/search_lsm/workspace_pool.h"
#include "storage/sst/vector/v5/v5_reader.h"

namespace korvel::sst::vector::v5 {

struct SearchParams {
    uint64_t k = 0;
    uint64_t probe_pages = 0;        // P: best-ranked pages read first
    uint64_t page_limit = 0;         // Q: most pages read when native filters widen the search
    uint64_t rerank_multiplier = 8;  // M: candidates kept per wanted hit
};

// P = min(max(pages, 1), max(4, ceil(ef / 64))), Q = min(max(pages, 1), 8 P), M = 8: what every
// caller derives from a list size ef.
SearchParams params_for_ef(uint64_t k, uint64_t ef, uint64_t page_count);

struct SearchResult {
    std::vector<ann::ScoredVectorHit> hits;  // best first
    uint64_t applied_filters = 0;            // native terms applied inside the segment
    uint64_t pages_read = 0;
    uint64_t eligible_rows = 0;
};

// Searches `segment` for the k best rows for `query`. Terms on a property the segment filters
// natively, whose values are all strings or booleans, are applied to the pages' bitmaps; the
// caller applies the others. Reserves its whole workspace from `pool` before reading (waiting
// under `ctx`), and holds it until it returns. Hits: euclidean by ascending score, cosine and dot
// by descending score, ties by NodeId; each score is the f32 of the exact f64 score.
StorageResult<SearchResult> search(const Segment& segment, std::span<const float> query,
                                   const SearchParams& params, std::span<const NativeFilterTerm> filters,
                                   const SearchWorkspacePool& pool, const ReadContext& ctx);

// The workspace a search of `segment` with these parameters reserves (the figure the pool is
// asked for), or the overflow error; for tests and callers planning memory.
StorageResult<uint64_t> search_workspace_bytes(const Segment& segment, const SearchParams& params,
                                               std::span<const NativeFilterTerm> filters,
                                               uint64_t pool_capacity);

// The navigation score of int8 codes with `scale` against the query, in f32 (sequential sums).
float navigation_score(ann::Metric metric, std::span<const int8_t> codes, float scale,
                       std::span<const float> query);

}  // namespace korvel::sst::vector::v5
