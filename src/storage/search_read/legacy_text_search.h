// BM25 over a text index from its persisted objects as one snapshot sees them: the Search-LSM
// generation when the index has one, otherwise the index's single older full-text object
// (read by ranges, or decoded whole). No answer (nullopt) means no index object can give the
// exact result for this snapshot (memtable changes under the label, a stale, missing, replaced
// or malformed object) and the caller runs the exact full-text scan instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "core/tokenize.h"
#include "storage/read/snapshot.h"
#include "storage/search_lsm/workspace_pool.h"
#include "storage/sst/text/top_k.h"

namespace korvel::search_lsm_read {

// The `k` best documents of the text index `index` over `label` for `query` (no `k`: every
// scoring document, bounded by KORVEL_SEARCH_MAX_RESULT_BYTES), best first, ties by NodeId
// ascending. nullopt: unanswered, scan exactly. Errors are failures of the query itself (store,
// deadline, cache capacity, workspace and result budgets), never damage of the index objects.
StorageResult<std::optional<std::vector<text::SearchHit>>> legacy_text_search(
    std::optional<uint64_t> k, const Snapshot& snapshot, std::string_view index, std::string_view label,
    const text::Bm25QueryTerms& query, const SearchWorkspacePool& pool = search_workspace::pool(),
    const env::Lookup& env = env::process());

}  // namespace korvel::search_lsm_read
