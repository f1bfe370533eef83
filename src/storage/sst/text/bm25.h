// Okapi BM25 with k1 = 1.5 and b = 0.75, evaluated in one fixed order of IEEE double operations
// so every reader (segment searches, the exact scan, bm25()) gives bit-identical scores. The
// library builds without floating-point contraction for that reason.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvel::text {

// The statistics of one index for one query, summed over all its segments.
struct GlobalBm25Stats {
    uint64_t doc_count = 0;   // N
    uint64_t total_len = 0;   // L: tokens of the live documents
    std::map<std::string, uint64_t, std::less<>> df;

    // Refuses N = 0 and any df above N: "global BM25 statistics are inconsistent".
    StorageResult<void> validate() const;
};

// Term bytes to idf; filled for every query term before the first posting is scored.
using IdfCache = std::map<std::string, double, std::less<>>;

// L / N, or 1.0 without documents.
double bm25_avgdl(uint64_t doc_count, uint64_t total_len);
// ln(((N - df) + 0.5) / (df + 0.5) + 1.0); never negative.
double bm25_idf(uint64_t doc_count, uint64_t df);
// 0.0 for tf = 0; else (tf * 2.5 * idf) / (((dl / max(avgdl, 1)) * 0.75 + 0.25) * 1.5 + tf).
double bm25_term_score(uint32_t tf, uint64_t dl, double idf, double avgdl);
// The term scores added from +0.0 in the order given (callers pass ascending term bytes).
double bm25_document_score(std::span<const double> term_scores);
// Whether a document score may enter a result: greater than zero and finite.
bool bm25_eligible(double score);

// The idf of every term of `terms` from `stats`. Invariant errors "global BM25 statistics omit
// query term {}" and "global BM25 df for {} exceeds document count", the term debug-quoted.
StorageResult<IdfCache> bm25_idf_cache(const GlobalBm25Stats& stats,
                                       std::span<const std::string> terms);

// What a posting block tells its BM25 bound.
struct BlockBoundInput {
    uint32_t max_tf = 0;
    uint32_t min_len = 0;
};

// The bound of every block of `term`, in block order: the term score of (max tf, min length)
// rounded up one unit in the last place (zero to the smallest subnormal). A bound that cannot
// be trusted is stored as 0.0 and sets `unsafe`, as does a term without blocks. A term missing
// from `idf` fails with "text v4 IDF cache lost a term".
StorageResult<std::vector<double>> block_max_upper_bounds(std::string_view term,
                                                          std::span<const BlockBoundInput> blocks,
                                                          const IdfCache& idf, double avgdl,
                                                          bool& unsafe);

// The query bound: the rounded-up sum of each non-empty table's maximum, in the order given;
// none when a maximum or the sum is not finite and non-negative. 0.0 for no tables.
std::optional<double> sum_max_upper_bounds(std::span<const std::vector<double>> tables);

}  // namespace korvel::text
