// The exact full-text search: BM25 over every document of a label with no index, for a search
// no index answers. Reads the label twice through the label row visit (statistics, then
// scoring) inside a reservation of the process's query workspace, bounded by a result budget
// when no k is given and by a per-document byte limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "query/exec/row.h"
#include "query/exec/text/exact_fallback.h"
#include "query/parser/ast.h"
#include "storage/search_lsm/workspace_pool.h"

namespace korvel {
class Snapshot;
}

namespace korvel::search_procs {

// Result rows are estimated at this many bytes against KORVEL_SEARCH_MAX_RESULT_BYTES.
inline constexpr uint64_t kResultRowBytes = 320;
// Workspace charged per byte of the document limit.
inline constexpr uint64_t kWorkspacePerDocumentByte = 160;

// A residual predicate over the binding "node", its parameters and the properties it reads.
struct FullTextFilter {
    const cypher::Expr* predicate = nullptr;
    const Params* params = nullptr;
    std::vector<std::string> properties;
};

// The hits best first, at most k (every hit within the result budget without k). `properties`
// are sorted and distinct. Reads KORVEL_SEARCH_MAX_RESULT_BYTES and KORVEL_BM25_MAX_DOCUMENT_BYTES
// on every call; reserves k x 320 + document limit x 160 bytes (saturating) from `pool` before
// the first read. k = 0 or an empty query answer nothing without reading or reserving.
ExecResult<std::vector<text::SearchHit>> full_text_search(std::optional<uint64_t> k, const Snapshot& snapshot,
                                                          std::string_view label,
                                                          const std::vector<std::string>& properties,
                                                          const text::FullTextQuery& query,
                                                          const std::optional<FullTextFilter>& filter,
                                                          const SearchWorkspacePool& pool = search_workspace::pool());

}  // namespace korvel::search_procs
