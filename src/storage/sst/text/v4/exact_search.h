// The exhaustive BM25 search of one version 4 segment: every posting of every query term is
// visited (no block skipping), merged in document order with a cursor heap, filtered, phrase
// tested, scored and kept in a bounded top k. Its memory is reserved from the search workspace
// pool before the first posting is read, and the modeled peak of its live structures must stay
// within that reservation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/runtime/read_context.h"
#include "storage/search_lsm/workspace_pool.h"
#include "storage/sst/text/bm25.h"
#include "storage/sst/text/v4/query_cursors.h"

namespace korvel::text_v4 {

struct TextV4Query {
    std::vector<std::string> terms;                // plain terms
    std::vector<std::vector<std::string>> groups;  // tokens that must stand at consecutive positions
    std::vector<std::string> prefixes;
};

struct TextV4ExactHit {
    NodeId node_id;
    uint64_t lsn = 0;
    uint64_t fingerprint = 0;
    double score = 0.0;
    friend bool operator==(const TextV4ExactHit&, const TextV4ExactHit&) = default;
};

struct TextV4ExactSearchStats {
    uint64_t applied_predicates = 0;
    uint64_t decoded_postings = 0;
    uint64_t fetched_blocks = 0;
    uint64_t peak_bytes = 0;
    uint64_t reserved_bytes = 0;
    // Filled by the block-max search only.
    uint64_t skipped_blocks = 0;
    uint64_t windows = 0;
};

struct TextV4ExactResult {
    std::vector<TextV4ExactHit> hits;  // best first
    TextV4ExactSearchStats stats;
};

// Heap pops between two checks of the query's context.
inline constexpr uint64_t kDeadlineEveryPops = 1024;

// The k best documents of the segment for `query` under `stats`, with the native filter of
// `predicates`. Checks `ctx` every kDeadlineEveryPops heap pops and while loading the filter.
StorageResult<TextV4ExactResult> exact_search(const TextV4SegmentReader& reader, const TextV4Query& query,
                                              const text::GlobalBm25Stats& stats,
                                              std::span<const NativeFilterPredicate> predicates, uint64_t k,
                                              const SearchWorkspacePool& pool, const ReadContext& ctx);

// The query's terms on one segment: plain terms, group tokens and each prefix's expansion there,
// sorted and distinct, and the directory entries of those the segment holds.
struct SegmentTerms {
    std::vector<std::string> terms;
    std::map<std::string, TextV4TermDirectoryEntry, std::less<>> found;
};
// None when no document of the segment can match: it holds no query term, or lacks a token of
// a group.
StorageResult<std::optional<SegmentTerms>> segment_terms(const TextV4SegmentReader& reader, const TextV4Query& query);

// `hits` (ordinal, score) best first with their documents' records. Raises `peak` to 320 bytes
// a hit and fails with "text v4 {search} used {} modeled bytes above its {}-byte reservation"
// once it passes `reservation`.
StorageResult<std::vector<TextV4ExactHit>> resolve_hits(const TextV4SegmentReader& reader,
                                                        std::vector<std::pair<uint64_t, double>> hits, uint64_t& peak,
                                                        uint64_t reservation, std::string_view search);

// The plain terms and group tokens, sorted and distinct.
std::set<std::string, std::less<>> collect_query_terms(const TextV4Query& query);
// 0, 1, ..., n - 1.
std::vector<size_t> identity_order(size_t n);
// Best first: score descending (IEEE total order), ties by ordinal ascending.
void sort_ordinal_hits(std::vector<std::pair<uint64_t, double>>& hits);

}  // namespace korvel::text_v4
