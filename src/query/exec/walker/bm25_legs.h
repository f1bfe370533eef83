// The BM25 text legs of the search procedures. Both pick the text index declared on exactly the
// label and the (sorted, distinct) text properties. The unfiltered leg takes the index's answer
// as it is; the filtered leg asks the index for a growing number of candidates and checks the
// filter on each candidate's current record. Whenever no index can give the exact answer, the
// exact full-text search over the label's rows answers instead, with the same scores.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "core/native_filter.h"
#include "query/exec/row.h"
#include "query/parser/ast.h"
#include "storage/sst/text/top_k.h"

namespace korvel {
class Snapshot;
}

namespace korvel::walker::search_procs {

// Borrowed from the caller for the call only.
struct BM25Request {
    std::optional<uint64_t> k;  // none: every hit within the answering search's result budget
    const Snapshot* snapshot = nullptr;
    std::string_view label;
    std::span<const std::string> text_properties;  // caller's order, repeats allowed
    std::string_view query;                        // the raw query text
};

struct TextLegRequest {
    uint64_t k = 0;
    const Snapshot* snapshot = nullptr;
    std::string_view label;
    std::span<const std::string> text_properties;
    std::string_view query;
    const cypher::Expr* predicate = nullptr;  // over the binding "node"; decides every hit
    const Params* params = nullptr;
    std::span<const std::string> filter_properties;    // what the predicate reads
    std::span<const NativeFilterTerm> native_filters;  // what the index may apply by itself
    // The client's candidate cap; none: read from the process environment now.
    std::optional<uint64_t> candidate_cap;
};

// The variable bounding the filtered leg's index candidates, and its default.
inline constexpr const char* kTextFilterCandidateCapVar = "KORVEL_HYBRID_TEXT_FILTER_CANDIDATE_CAP";
inline constexpr uint64_t kDefaultTextFilterCandidateCap = 65536;

// The cap read from `env`: an unsigned decimal with an optional leading "+" and nothing around
// it; the default when unset or anything else.
uint64_t text_filter_candidate_cap(const env::Lookup& env = env::process());

// The filtered leg's first candidate budget: min(cap, 8k), saturating.
uint64_t first_candidate_budget(uint64_t k, uint64_t cap);
// The budget after `budget` brought too few passing hits: min(cap, 4 x budget), saturating; none
// when the cap is reached or the budget would not grow (the exact search answers then).
std::optional<uint64_t> next_candidate_budget(uint64_t budget, uint64_t cap);

// The query deadline (and cancellation) as the search steps check it: the time-out error once
// passed.
ExecResult<void> check_query_deadline();

ExecResult<std::vector<text::SearchHit>> bm25_search(const BM25Request& request);

// At most k hits that pass the predicate, in the index's order, or the exact search's answer.
ExecResult<std::vector<text::SearchHit>> filtered_bm25_search(const TextLegRequest& request);

}  // namespace korvel::walker::search_procs
