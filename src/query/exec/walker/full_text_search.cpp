/*
 * Scores the rows of a label in two passes over one snapshot. The first pass must finish before
 * the second starts, because the scorer is built from the statistics it collected. Both passes run
 * under one workspace lease, taken before any row is read and held until the function returns.
 */
#include "query/exec/walker/full_text_search.h"

#include <set>

#include "core/saturating.h"
#include "query/exec/walker/frame.h"
#include "storage/read/snapshot.h"
#include "storage/search_lsm/search_env.h"

namespace korvel::search_procs {
namespace {

constexpr uint64_t kDefaultResultBytes = 67108864;
constexpr uint64_t kDefaultDocumentBytes = 1048576;

uint64_t result_bytes_limit() { return search_env::u64_or_default("KORVEL_SEARCH_MAX_RESULT_BYTES", kDefaultResultBytes); }

}  // namespace

ExecResult<std::vector<text::SearchHit>> full_text_search(std::optional<uint64_t> k, const Snapshot& snapshot,
                                                          std::string_view label,
                                                          const std::vector<std::string>& properties,
                                                          const text::FullTextQuery& query,
                                                          const std::optional<FullTextFilter>& filter,
                                                          const SearchWorkspacePool& pool) {
    if ((k && *k == 0) || query.empty()) return std::vector<text::SearchHit>{};
    // With the default budget this is 67108864 / 320 = 209715 rows, so a search without k keeps up
    // to 209716 hits, and reaching that number means failure below.
    const uint64_t row_budget = result_bytes_limit() / kResultRowBytes;
    // One row over the budget is kept so that exceeding it shows.
    const uint64_t limit = k ? *k : saturating_inc(row_budget);
    const uint64_t document_limit = search_env::u64_or_default("KORVEL_BM25_MAX_DOCUMENT_BYTES", kDefaultDocumentBytes);

    // For k = 10 and the default document limit this is 3200 + 167772160 bytes. Saturating keeps a
    // huge k from wrapping round to a small reservation.
    const uint64_t reserve = saturating_add(saturating_mul(limit, kResultRowBytes),
                                            saturating_mul(document_limit, kWorkspacePerDocumentByte));
    auto lease = pool.acquire(text::kFallbackOperation, reserve, snapshot.read_context());
    if (!lease) return err(walker::from_storage(std::move(lease.error())));

    std::set<std::string> names(properties.begin(), properties.end());
    // The predicate reads these properties from the visited row, so they must be loaded too,
    // though only `properties` is passed to the statistics as searched text.
    if (filter) names.insert(filter->properties.begin(), filter->properties.end());
    const std::vector<std::string> projection(names.begin(), names.end());

    auto stats = text::ExactFallbackStats::begin(query, properties, document_limit, snapshot.read_context());
    KORVEL_TRY(snapshot.visit_label_rows(label, projection, [&](NodeRecord row) {
        return text::exact_fallback_collect_stats(stats, std::move(row));
    }));
    auto scorer = text::ExactFallbackScorer::from_stats(stats, query, limit, filter ? filter->predicate : nullptr,
                                                        filter ? filter->params : nullptr);
    KORVEL_TRY(snapshot.visit_label_rows(label, projection, [&](NodeRecord row) {
        return text::exact_fallback_score_row(scorer, std::move(row));
    }));
    std::vector<text::SearchHit> hits = scorer.take_hits();
    // A given k is not held to the result budget here.
    if (k || hits.size() <= row_budget) return hits;
    return err(ExecError(StorageError(storage_error::SearchResultLimitExceeded{
        "full-text", saturating_mul(hits.size(), kResultRowBytes), result_bytes_limit()})));
}

}  // namespace korvel::search_procs
