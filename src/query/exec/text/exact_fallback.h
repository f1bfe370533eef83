// The exact full-text scan: BM25 over a label's nodes read straight from their text, for a
// search no index answers. The driver runs two passes over every node of the label: pass 1
// counts what an index would hold (documents, tokens, document frequencies, prefix expansions),
// pass 2 filters, phrase-tests and scores each document. Same analyzer, same BM25 and same hit
// order as an index over the same text, so both give the same answer.
//
// A document is the node's string values of the requested properties, in list order, tokenized
// one after another into one stream (a phrase may run from one property into the next). A node
// with no such string is no document: neither counted nor scored.
//
// Both passes run synchronously on the query's thread; they check the query's context on every
// 4096th node and every 4096th token of a document. Counts saturate instead of wrapping.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/phrase_matcher.h"
#include "core/term_counts.h"
#include "core/runtime/read_context.h"
#include "core/runtime_value.h"
#include "query/exec/row.h"
#include "query/parser/ast.h"
#include "storage/read/node_record.h"
#include "storage/sst/text/bm25.h"
#include "storage/sst/text/top_k.h"

namespace korvel::text {

// Nodes and tokens between two checks of the query's context.
inline constexpr uint64_t kFallbackCheckEvery = 4096;
// Expansion tokens kept per prefix: the smallest in byte order.
inline constexpr size_t kFallbackMaxExpansions = 64;
// The operation named by the document-limit error.
inline constexpr const char* kFallbackOperation = "exact full-text fallback";

// A parsed query: sorted distinct plain terms, phrases (token lists) and sorted distinct
// prefixes, all analyzer tokens.
struct FullTextQuery {
    std::vector<std::string> terms;
    std::vector<std::vector<std::string>> phrases;
    std::vector<std::string> prefixes;

    bool empty() const { return terms.empty() && phrases.empty() && prefixes.empty(); }
};

// Pass 1's accumulator, owned by the driver for one search.
struct ExactFallbackStats {
    uint64_t rows = 0;                    // node counter for the context check
    std::vector<std::string> properties;  // requested text properties, in document order
    uint64_t byte_limit = 0;              // KORVEL_BM25_MAX_DOCUMENT_BYTES
    uint64_t doc_count = 0;
    uint64_t total_tokens = 0;
    std::vector<std::string> scored_terms;  // plain terms and phrase tokens, sorted, distinct
    std::vector<uint64_t> df;               // one per scored term
    std::vector<std::string> prefixes;      // the query's, in its order
    // One per prefix: at most kFallbackMaxExpansions tokens with their document counts.
    std::vector<std::map<std::string, uint64_t, std::less<>>> expansions;
    const ReadContext* ctx = nullptr;       // checked every kFallbackCheckEvery nodes and tokens

    static ExactFallbackStats begin(const FullTextQuery& query, std::vector<std::string> properties,
                                    uint64_t byte_limit, const ReadContext& ctx);
};

// Pass 2's context, owned by the driver for one search.
struct ExactFallbackScorer {
    uint64_t rows = 0;
    const cypher::Expr* filter = nullptr;  // over the binding "node"; null: none
    const Params* params = nullptr;        // the filter's parameters
    std::vector<std::string> properties;
    uint64_t byte_limit = 0;
    PhraseSet phrases;
    IdfCache idf;  // scored terms and expansion tokens, ascending bytes
    double avgdl = 1.0;
    std::vector<SearchHit> hits;
    uint64_t threshold = 1;  // hit count at which the list is sorted and cut back to k
    uint64_t k = 0;
    const ReadContext* ctx = nullptr;

    // What goes between the passes: avgdl, the idf of every scored term and then of every
    // expansion token not yet present, the phrase tables, room for min(k, 64) hits and the
    // cut-back threshold 2k (1 for k = 0; saturating, so a huge k never re-sorts per hit).
    static ExactFallbackScorer from_stats(const ExactFallbackStats& stats, const FullTextQuery& query,
                                          uint64_t k, const cypher::Expr* filter, const Params* params);

    // The hits in the hit order, at most k. Leaves the list empty.
    std::vector<SearchHit> take_hits();
};

// One document in its runtime form: counts, token length and phrase status.
struct FallbackDocument {
    enum class Phrases : uint8_t { Missing = 0, AllFound = 1, NoDocument = 2 };
    TermCounts counts;
    uint64_t length = 0;
    Phrases phrases = Phrases::NoDocument;
};

// Pass 1 for one node. Fails with the time-out, Cancelled, or SearchDocumentLimitExceeded for a
// document above the byte limit (whatever a filter would say: pass 1 has none).
ExecResult<void> exact_fallback_collect_stats(ExactFallbackStats& stats, NodeRecord row);

// Pass 2 for one node: the document limit, the residual filter (only a boolean true keeps the
// node; an evaluation error is the call's error), the phrases, then the score; a positive score
// is appended to the hit list, which is cut back to k once it reaches the threshold.
ExecResult<void> exact_fallback_score_row(ExactFallbackScorer& scorer, NodeRecord row);

// The document of a node's runtime properties (the filtered path of pass 2).
ExecResult<FallbackDocument> exact_fallback_tokenize_document(const RuntimeMap& properties,
                                                              const std::vector<std::string>& requested,
                                                              uint64_t byte_limit, const PhraseSet& phrases,
                                                              const ReadContext& ctx);

}  // namespace korvel::text
