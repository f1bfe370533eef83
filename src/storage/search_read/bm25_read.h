// BM25 over one text index's Search-LSM generation: a base and any number of deltas answered
// as one index would be. Statistics are summed over the generation, each segment scores its own
// documents, and a segment's hit counts only when the version tables of all segments show that
// segment holds the node's newest version. Whenever the segments cannot give the exact answer
// the read says Fallback and the caller takes its exhaustive path; only failures that are not
// about the index's own consistency are errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/node_id.h"
#include "core/tokenize.h"
#include "core/value.h"
#include "storage/read/snapshot.h"
#include "storage/search_lsm/workspace_pool.h"
#include "storage/sst/text/top_k.h"

namespace korvel::search_lsm_read {

struct Bm25SearchOutcome {
    enum class Kind : uint8_t { Hits, NoSearchLsmState, Fallback };
    Kind kind = Kind::Hits;
    std::vector<text::SearchHit> hits;  // Hits: best first, ties by NodeId ascending

    static Bm25SearchOutcome fallback() { return {Kind::Fallback, {}}; }
    static Bm25SearchOutcome no_state() { return {Kind::NoSearchLsmState, {}}; }
    friend bool operator==(const Bm25SearchOutcome&, const Bm25SearchOutcome&) = default;
};

// A native filter: a property and the values any of which it must equal.
using NativeFilter = std::pair<std::string, std::vector<Value>>;

// Modeled bytes of one result row, and the result budget's variable and default.
inline constexpr uint64_t kResultRowBytes = 320;
inline constexpr const char* kMaxResultBytesVar = "KORVEL_SEARCH_MAX_RESULT_BYTES";
inline constexpr uint64_t kDefaultMaxResultBytes = 67108864;
// Winner probes ask the version tables for this many NodeIds at a time.
inline constexpr size_t kProbeBatch = 512;

// The `limit` best documents of the index `index` for `query` (no limit: all, bounded by the
// result budget), keeping only nodes that satisfy every native filter and are not in `stale`.
StorageResult<Bm25SearchOutcome> bm25_search(std::optional<uint64_t> limit, const Snapshot& snapshot,
                                             std::string_view index, const text::Bm25QueryTerms& query,
                                             std::span<const NativeFilter> filters, std::span<const NodeId> stale,
                                             const SearchWorkspacePool& pool = search_workspace::pool(),
                                             const env::Lookup& env = env::process());

}  // namespace korvel::search_lsm_read
