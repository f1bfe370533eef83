// BM25 over a legacy full-text object decoded whole. The score of a document is its term scores
// added from 0.0 in ascending term order, each from the shared BM25 helpers, so this path gives
// the same bits as every other reader of the same statistics.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/saturating.h"
#include "storage/search_lsm/search_env.h"
#include "storage/search_read/bm25_read.h"
#include "storage/search_read/legacy_text_index.h"
#include "storage/sst/text/bm25.h"

namespace korvel::search_lsm_read {

namespace {

constexpr uint64_t kDocumentBytes = 64;
constexpr uint64_t kPhraseDocumentBytes = 160;
constexpr size_t kMaxPrefixTerms = 64;

using Postings = std::vector<LegacyPosting>;

// Binary searches, so `postings` must be ascending by ordinal. Null means the term does not occur
// in that document.
const LegacyPosting* posting_of(const Postings& postings, uint32_t ordinal) {
    auto it = std::lower_bound(postings.begin(), postings.end(), ordinal,
                               [](const LegacyPosting& p, uint32_t o) { return p.ordinal < o; });
    return it != postings.end() && it->ordinal == ordinal ? &*it : nullptr;
}

// The ordinals, ascending, where the phrase's tokens stand at consecutive positions.
std::vector<uint32_t> phrase_documents(const LegacyTextIndex& index, const std::vector<std::string>& phrase) {
    std::vector<const Postings*> lists;
    for (const std::string& token : phrase) {
        auto it = index.terms.find(token);
        if (it == index.terms.end()) return {};
        lists.push_back(&it->second);
    }
    std::vector<uint32_t> out;
    // Slot 0 stays null because the first token is the loop variable itself. Slots left from an
    // earlier document do no harm: the position test runs only after slots 1 and up have been set
    // for this one.
    std::vector<const LegacyPosting*> later(lists.size());
    for (const LegacyPosting& first : *lists[0]) {
        bool all = true;
        for (size_t i = 1; i < lists.size() && all; ++i) {
            later[i] = posting_of(*lists[i], first.ordinal);
            all = later[i] != nullptr;
        }
        if (!all) continue;
        // Each position x of the first token is tried as a start, and token i must then stand at x
        // + i: a start at 7 in a three-token phrase needs 8 and 9. The binary search relies on
        // ascending positions.
        const bool matched = std::any_of(first.positions.begin(), first.positions.end(), [&](uint32_t x) {
            for (size_t i = 1; i < lists.size(); ++i) {
                // Widened to 64 bits so that a start at UINT32_MAX wants 4294967296 and fails,
                // where a 32-bit sum would wrap to position 0.
                const uint64_t want = uint64_t{x} + i;
                if (want > UINT32_MAX) return false;
                const auto& positions = later[i]->positions;
                if (!std::binary_search(positions.begin(), positions.end(), static_cast<uint32_t>(want))) return false;
            }
            return true;
        });
        if (matched) out.push_back(first.ordinal);
    }
    return out;
}

// The documents every phrase matches; none when the query has no phrase.
std::optional<std::vector<uint32_t>> phrase_filter(const LegacyTextIndex& index, const text::Bm25QueryTerms& query) {
    // Nullopt leaves scoring unrestricted, while an empty vector lets no document score.
    if (query.phrases.empty()) return std::nullopt;
    std::vector<uint32_t> kept = phrase_documents(index, query.phrases[0]);
    for (size_t p = 1; p < query.phrases.size() && !kept.empty(); ++p) {
        const std::vector<uint32_t> next = phrase_documents(index, query.phrases[p]);
        std::vector<uint32_t> both;
        // std::set_intersection needs both inputs ascending; they are, because `phrase_documents`
        // walks the first token's postings in ordinal order.
        std::set_intersection(kept.begin(), kept.end(), next.begin(), next.end(), std::back_inserter(both));
        kept = std::move(both);
    }
    return kept;
}

// Gathers plain terms, the single tokens of each phrase and the prefix expansions into one sorted
// set. A term reached by several routes scores once: term "red", phrase "red car" and prefix "re"
// give a single "red". `search` adds scores in this set's order, and floating-point sums depend on
// it.
std::set<std::string, std::less<>> scoring_terms(const LegacyTextIndex& index, const text::Bm25QueryTerms& query) {
    std::set<std::string, std::less<>> out(query.terms.begin(), query.terms.end());
    for (const auto& phrase : query.phrases) out.insert(phrase.begin(), phrase.end());
    for (const std::string& prefix : query.prefixes) {
        // The cap counts dictionary keys visited, including those already in the set, and starts
        // afresh for each prefix.
        size_t added = 0;
        for (auto it = index.terms.lower_bound(prefix);
             it != index.terms.end() && added < kMaxPrefixTerms && it->first.starts_with(prefix); ++it, ++added) {
            out.insert(it->first);
        }
    }
    return out;
}

}  // namespace

// Sums scores term by term into a map keyed by ordinal, then picks the best `limit` entries with a
// bounded heap. A document gets an entry only if a scoring term has a posting in it and the phrase
// filter admits it.
StorageResult<std::vector<text::SearchHit>> LegacyTextIndex::search(std::optional<uint64_t> k,
                                                                    const text::Bm25QueryTerms& query,
                                                                    const SearchWorkspacePool& pool,
                                                                    const ReadContext& ctx,
                                                                    const env::Lookup& env) const {
    const uint64_t max_bytes = search_env::u64_or_default(kMaxResultBytesVar, kDefaultMaxResultBytes, env);
    const uint64_t max_rows = max_bytes / kResultRowBytes;
    // Without k, one row beyond the budget is kept so that the check at the end can tell a full
    // result from an oversized one: with room for 1,000 rows and 5,000 scoring documents, 1,001
    // are kept and the search fails.
    const uint64_t limit = k ? std::min<uint64_t>(*k, document_count)
                             : std::min<uint64_t>(document_count, saturating_add(max_rows, 1));
    const uint64_t per_document = query.phrases.empty() ? kDocumentBytes : kPhraseDocumentBytes;
    const uint64_t workspace =
        saturating_add(saturating_mul(limit, kResultRowBytes), saturating_mul(uint64_t{document_count}, per_document));
    SearchWorkspaceLease lease = KORVEL_TRY(pool.acquire("legacy full-text search", workspace, ctx));

    const std::optional<std::vector<uint32_t>> filter = phrase_filter(*this, query);
    // BM25 divides by the average length; the floor of 1.0 keeps an object with only empty
    // documents from giving a zero divisor.
    const double avgdl = std::max(text::bm25_avgdl(document_count, total_tokens), 1.0);
    std::unordered_map<uint32_t, double> scores;
    // A common term has a posting per document: the context is tested every 4,096 postings
    // and every 4,096 scored documents, not only once per term.
    uint64_t steps = 0;
    for (const std::string& term : scoring_terms(*this, query)) {
        auto it = terms.find(term);
        if (it == terms.end()) continue;
        if (filter && filter->empty()) break;
        KORVEL_TRY(ctx.check());
        // The document frequency is the full posting count, so a phrase filter changes which
        // documents score but not what a term is worth.
        const double idf = text::bm25_idf(document_count, it->second.size());
        for (const LegacyPosting& p : it->second) {
            if ((++steps & 4095u) == 0) KORVEL_TRY(ctx.check());
            if (filter && !std::binary_search(filter->begin(), filter->end(), p.ordinal)) continue;
            double& score = scores.try_emplace(p.ordinal, 0.0).first->second;
            score += text::bm25_term_score(p.term_frequency, document_lengths[p.ordinal], idf, avgdl);
        }
    }

    // The heap's root is the worst hit kept: `hit_before` orders better hits first.
    std::vector<text::SearchHit> kept;
    if (limit > 0) {
        kept.reserve(static_cast<size_t>(std::min<uint64_t>(limit, scores.size())));
        for (const auto& [ordinal, score] : scores) {
            if ((++steps & 4095u) == 0) KORVEL_TRY(ctx.check());
            const text::SearchHit hit{documents[ordinal], score};
            if (kept.size() < limit) {
                kept.push_back(hit);
                std::push_heap(kept.begin(), kept.end(), text::hit_before);
            } else if (text::hit_before(hit, kept.front())) {
                std::pop_heap(kept.begin(), kept.end(), text::hit_before);
                kept.back() = hit;
                std::push_heap(kept.begin(), kept.end(), text::hit_before);
            }
        }
    }
    text::sort_hits(kept);
    if (!k && kept.size() > max_rows) {
        return err(StorageError(storage_error::SearchResultLimitExceeded{
            "full-text", saturating_mul(uint64_t{kept.size()}, kResultRowBytes), max_bytes}));
    }
    return kept;
}

}  // namespace korvel::search_lsm_read
