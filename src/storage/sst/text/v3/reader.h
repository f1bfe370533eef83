// Opening a version 3 full-text object (three ranged reads, or from its bytes held whole), the
// whole-object verification, and the BM25 search of one opened object, which reads only the
// dictionary blocks, posting blocks and document records a query needs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runtime/read_context.h"
#include "storage/search_lsm/workspace_pool.h"
#include "storage/sst/text/top_k.h"
#include "storage/sst/text/v3/format.h"
#include "storage/sst/text/v4/exact_search.h"
#include "storage/store/byte_source.h"

namespace korvel::text_v3 {

struct TextV3Segment {
    std::shared_ptr<const ByteSource> source;
    Footer footer;
    uint64_t footer_offset = 0;
};

// Magic and trailer in one batch, then the footer: checked, decoded and validated.
StorageResult<TextV3Segment> open_segment(std::shared_ptr<const ByteSource> source);

// The footer of an object held whole in memory (the leading magic already chose this decoder),
// with its offset.
struct InMemoryFooter {
    Footer footer;
    uint64_t footer_offset = 0;
};
StorageResult<InMemoryFooter> open_in_memory(std::string_view object);

// Every check of the format over an object held whole. `visit`, when given, sees every term's
// entry with all its decoded postings, in term order, once the term passed its checks.
using TermVisitor = std::function<void(const TermEntry&, std::span<const Posting>)>;
StorageResult<InMemoryFooter> verify_object(std::string_view object, const TermVisitor& visit = {});

// Plain terms, phrases (`groups`) and prefixes, all made by the analyzer.
using TextV3Query = text_v4::TextV4Query;

// Saturating counters, owned by the caller across searches.
struct TextV3SearchStats {
    uint64_t posting_blocks_fetched = 0;
    uint64_t peak_cursors_with_block = 0;
    uint64_t peak_postings_held = 0;
    uint64_t documents_examined = 0;
};

inline constexpr uint64_t kDeadlineEveryDocuments = 1024;
inline constexpr size_t kMaxPrefixExpansions = 64;
inline constexpr uint64_t kResultRowBytes = 320;
inline constexpr uint64_t kMaxSpanGap = 5;
inline constexpr size_t kSpansPerRequest = 16;

// The best documents for `query` (all of them without k, within `result_limit` bytes at 320 per
// hit), best first: score descending, ties by NodeId. Scores use the object's own N and df.
StorageResult<std::vector<text::SearchHit>> search(std::optional<uint64_t> k, const TextV3Segment& segment,
                                                   const TextV3Query& query, TextV3SearchStats& stats,
                                                   uint64_t result_limit, const SearchWorkspacePool& pool,
                                                   const ReadContext& ctx);

// Decoded dictionary blocks of one search, by directory index.
using DictionaryCache = std::map<size_t, std::vector<TermEntry>>;
StorageResult<const std::vector<TermEntry>*> load_dictionary_block(DictionaryCache& cache, const TextV3Segment& segment,
                                                                   size_t index);
StorageResult<std::optional<TermEntry>> lookup_term(const TextV3Segment& segment, DictionaryCache& cache,
                                                    std::string_view term);

}  // namespace korvel::text_v3
