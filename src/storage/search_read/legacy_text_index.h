// The older single-object full-text indexes as a query opens them: a version 3 object
// ("KORVFT03") read by byte ranges, or a whole object decoded into memory (every version 2
// object, "KORVFT02", and a version 3 object met by the whole-object loader). Opened objects are
// shared through the client's search-index cache under the object's full location. Opening is
// defensive: a missing, replaced, resized, foreign or malformed object opens as nothing and the
// search scans exactly; only store failures, the deadline and a cache that cannot hold the
// object are errors.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "core/node_id.h"
#include "core/runtime/read_context.h"
#include "core/tokenize.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/search_lsm/workspace_pool.h"
#include "storage/sst/text/top_k.h"
#include "storage/sst/text/v3/reader.h"

namespace korvel {
class Snapshot;
}

namespace korvel::search_lsm_read {

struct LegacyPosting {
    uint32_t ordinal = 0;
    uint32_t term_frequency = 0;
    std::vector<uint32_t> positions;
    friend bool operator==(const LegacyPosting&, const LegacyPosting&) = default;
};

// A whole object in memory. Once built by the decoders below, every posting ordinal is below
// `document_count`, which equals the sizes of `documents` and `document_lengths`.
struct LegacyTextIndex {
    std::vector<NodeId> documents;          // by ordinal
    std::vector<uint32_t> document_lengths;  // by ordinal
    uint64_t total_tokens = 0;
    std::map<std::string, std::vector<LegacyPosting>, std::less<>> terms;  // postings by ordinal
    uint32_t document_count = 0;
    std::vector<NodeId> sorted_documents;  // `documents` ascending

    // The best documents for `query` (without k: every scoring one, within the result budget),
    // best first, ties by NodeId. BM25 (k1 1.5, b 0.75) over the object's own statistics;
    // phrases restrict which documents score, prefixes add up to 64 dictionary terms each.
    StorageResult<std::vector<text::SearchHit>> search(std::optional<uint64_t> k, const text::Bm25QueryTerms& query,
                                                       const SearchWorkspacePool& pool, const ReadContext& ctx,
                                                       const env::Lookup& env = env::process()) const;
};

// A version 3 object opened by ranges: its checked footer and its pinned source.
using TextV3RangedReader = text_v3::TextV3Segment;

struct LegacyTextIndexHandle {
    using Decoded = std::shared_ptr<const LegacyTextIndex>;
    using Ranged = std::shared_ptr<const TextV3RangedReader>;
    std::variant<Decoded, Ranged> reader;
};

// Cache entry kinds of the two forms in the search-index cache.
inline constexpr uint32_t kLegacyTextDecodedCacheKind = 0;
inline constexpr uint32_t kLegacyTextRangedCacheKind = 1;

// The fixed part of the cache weight of a decoded object, and what its key costs on top.
inline constexpr uint64_t kDecodedMinWeight = 112;
inline constexpr uint64_t kCacheKeyCharge = 192;

// Opens the legacy full-text object `descriptor` names. None: not opened (the search scans
// exactly). Errors: the store (other than absence), the deadline, pinning, and a version 2
// object whose estimated decoded size the cache can never hold.
StorageResult<std::optional<LegacyTextIndexHandle>> open_legacy_text_index(const Snapshot& snapshot,
                                                                           const SstDescriptor& descriptor);

// Whole-object decoders (the magic chooses). Every failure is an Invariant error; callers treat
// them all as "not opened".
StorageResult<LegacyTextIndex> decode_legacy_text_object(std::string_view bytes);
StorageResult<LegacyTextIndex> decode_text_v2_body(std::string_view body);
StorageResult<LegacyTextIndex> decode_text_v3_whole(std::string_view object);

// Whether any of `changed` has a document in the object: a batched binary search over its
// document table, one ranged read per pass. Only NodeIds inside the footer's bounds are probed.
StorageResult<bool> ranged_documents_contain(const TextV3RangedReader& reader, std::span<const NodeId> changed);

// max(6 x object bytes, 512 x documents, 112), saturating; the key charge not included.
uint64_t decoded_text_index_weight(uint64_t object_bytes, uint64_t document_count);

}  // namespace korvel::search_lsm_read
