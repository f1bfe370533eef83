// The block-max BM25 search of one base segment that alone holds every document of its index:
// posting cursors merged in document order as in the exhaustive search, but posting blocks are
// loaded only when the merge reaches them, and whole windows of blocks whose summed score
// bounds cannot beat the k-th best score are skipped unread. A segment whose footer does not
// make the statistics authoritative, or whose bounds cannot be trusted, is searched
// exhaustively by the same call.
#pragma once

#include <cstdint>
#include <span>

#include "storage/sst/text/v4/exact_search.h"

namespace korvel::text_v4 {

// How a block-max call was answered.
enum class BlockMaxPath : uint8_t {
    BlockMax,
    NonAuthoritativeBase,  // exhaustive: the statistics are not this segment's alone
    UnsafeBlockBound,      // exhaustive: a block bound or their sum is not a finite number
};

struct BlockMaxResult {
    std::vector<TextV4ExactHit> hits;  // best first, ties by NodeId ascending
    TextV4ExactSearchStats stats;
    BlockMaxPath path = BlockMaxPath::BlockMax;
};

// The k best documents for `query` (terms, phrase groups, prefixes expanded on this segment)
// under `stats` with the native filter of `predicates`. Reserves its modeled memory from `pool`
// as "text v4 base block-max search"; checks `ctx` every kDeadlineEveryPops documents.
StorageResult<BlockMaxResult> block_max_search(const TextV4SegmentReader& reader, const TextV4Query& query,
                                               const text::GlobalBm25Stats& stats,
                                               std::span<const NativeFilterPredicate> predicates, uint64_t k,
                                               const SearchWorkspacePool& pool, const ReadContext& ctx);

// The same answer as `exact_search` for any segment, base or delta, under statistics it need not
// own (a generation's summed ones): block bounds computed from `stats` bound the scores under
// `stats` all the same, so the pruning stays exact. Reserves as "text v4 exact search".
StorageResult<BlockMaxResult> segment_search(const TextV4SegmentReader& reader, const TextV4Query& query,
                                             const text::GlobalBm25Stats& stats,
                                             std::span<const NativeFilterPredicate> predicates, uint64_t k,
                                             const SearchWorkspacePool& pool, const ReadContext& ctx);

// Whether `reader`'s segment is a base whose footer and reference account for exactly the
// documents and length of `stats`.
bool statistics_are_authoritative(const TextV4SegmentReader& reader, const text::GlobalBm25Stats& stats);

}  // namespace korvel::text_v4
