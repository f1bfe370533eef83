/*
 * Scores full-text queries by tokenizing the documents themselves, in two passes over the nodes.
 * The first pass feeds each row to `exact_fallback_collect_stats`, which gathers document counts,
 * token totals and prefix expansions. `ExactFallbackScorer::from_stats` then freezes these into
 * idf values and an average length, so it must run after the last row of that pass. The second
 * pass gives each row to `exact_fallback_score_row`, and `take_hits` ends it with the best k. Both
 * passes apply the same property list, byte limit and read context, the last held by pointer, so
 * it must outlive them.
 */
#include "query/exec/text/exact_fallback.h"

#include <algorithm>
#include <set>

#include "core/saturating.h"
#include "core/tokenize.h"
#include "query/exec/expr/evaluate.h"
#include "query/exec/walker/frame.h"

namespace korvel::text {
namespace {

// Counts one more unit and tests the context when the counter comes round; the counter is the
// caller's (a pass's nodes, or one document's tokens).
ExecResult<void> tick(uint64_t& counter, const ReadContext* ctx) {
    // The counter restarts at each check, so `stats.rows` and `scorer.rows` hold the rows since
    // the last check, not totals. A null context still counts but is not tested.
    if (++counter < kFallbackCheckEvery) return {};
    counter = 0;
    if (ctx == nullptr) return {};
    auto checked = ctx->check();
    if (!checked) return err(walker::from_storage(std::move(checked.error())));
    return {};
}

ExecError document_too_large(uint64_t bytes, uint64_t limit) {
    return ExecError(StorageError(storage_error::SearchDocumentLimitExceeded{kFallbackOperation, bytes, limit}));
}

const std::string* string_of(const Value& v) { return v.get_if<std::string>(); }
const std::string* string_of(const RuntimeValue& v) { return v.get_if<std::string>(); }

// The document's strings in requested order; `bytes` their UTF-8 total (saturating). Empty when
// no requested property holds a string.
template <class Map>
std::vector<const std::string*> document_strings(const Map& properties, const std::vector<std::string>& requested,
                                                 uint64_t& bytes) {
    // The result points into `properties`, which must stay alive and unchanged while it is used.
    // An empty string is still pushed, so a document can have strings and yet zero bytes.
    std::vector<const std::string*> out;
    bytes = 0;
    for (const std::string& name : requested) {
        auto it = properties.find(name);
        if (it == properties.end()) continue;
        if (const std::string* s = string_of(it->second)) {
            out.push_back(s);
            bytes = saturating_add(bytes, s->size());
        }
    }
    return out;
}

// Counts the tokens of a document into `counts`, feeding the phrase matcher when there is one,
// and tests the context every kFallbackCheckEvery tokens.
class DocumentSink final : public TokenSink {
public:
    DocumentSink(TermCounts& counts, PhraseMatcher* phrases, const ReadContext* ctx)
        : counts_(counts), phrases_(phrases), ctx_(ctx) {}

    bool token(std::string_view t) override {
        // The check precedes the counting, so a token that fails it reaches neither the counts nor
        // the matcher. Returning false stops the visit, with the reason left in `error_`.
        auto checked = tick(token_counter_, ctx_);
        if (!checked) {
            error_ = std::move(checked.error());
            return false;
        }
        if (phrases_ != nullptr) phrases_->feed(t);
        counts_.add(t);
        length_ = saturating_inc(length_);
        return true;
    }

    uint64_t length() const { return length_; }
    std::optional<ExecError>& error() { return error_; }

private:
    TermCounts& counts_;
    PhraseMatcher* phrases_;
    const ReadContext* ctx_;
    uint64_t token_counter_ = 0;
    uint64_t length_ = 0;
    std::optional<ExecError> error_;
};

// Tokenizes the strings in order into one stream; the document length, or the check's error.
ExecResult<uint64_t> tokenize_strings(const std::vector<const std::string*>& strings, TermCounts& counts,
                                      PhraseMatcher* phrases, const ReadContext* ctx) {
    // One sink serves all strings, so length and phrase state run on from one property to the
    // next: the matcher gets the first token of a string right after the last token of the one
    // before.
    DocumentSink sink(counts, phrases, ctx);
    std::string scratch;
    for (const std::string* s : strings) {
        // A false return is read as the sink having stopped the visit, which is why its error is
        // dereferenced without a test.
        if (!visit_tokens(*s, scratch, sink)) return err(std::move(*sink.error()));
    }
    return sink.length();
}

// One document token into a prefix's expansion map: counted when held; else kept while there
// is room, or in place of the largest held token it sorts before. Once full the largest only
// ever shrinks, so a token left out once can never belong to the final 64 smallest.
void expand(std::map<std::string, uint64_t, std::less<>>& map, std::string_view token) {
    // An evicted token sorts after every token still held, so it cannot come back either. A held
    // token has therefore been held since it was first seen, and its count is complete. With a
    // full map whose largest token is `tz`, `ta` replaces it and starts at 1, while `tzz` is
    // dropped.
    auto it = map.find(token);
    if (it != map.end()) {
        it->second = saturating_inc(it->second);
        return;
    }
    if (map.size() < kFallbackMaxExpansions) {
        map.emplace(std::string(token), 1);
        return;
    }
    auto last = std::prev(map.end());
    if (token < std::string_view(last->first)) {
        map.erase(last);
        map.emplace(std::string(token), 1);
    }
}

// The BM25 of a document over the idf map, terms in ascending byte order.
double score_document(const IdfCache& idf, const TermCounts& counts, uint64_t length, double avgdl) {
    // Floating-point sums depend on the order of addition, so a fixed term order gives the same
    // document the same score each time.
    double s = 0.0;
    for (const auto& [term, term_idf] : idf) {
        const uint32_t tf = counts.count(term);
        if (tf > 0) s += bm25_term_score(tf, length, term_idf, avgdl);
    }
    return s;
}

// Appends a scoring hit and cuts the list back to k once it reaches the threshold.
void keep_hit(ExactFallbackScorer& scorer, const NodeId& id, double score) {
    // Written as a negation so that a NaN score is dropped along with zero and negative ones.
    if (!(score > 0.0)) return;
    scorer.hits.push_back(SearchHit{id, score});
    // With k = 10 the threshold is 20: the 20th hit triggers a sort and a cut to 10, so sorting is
    // paid once per ten further hits instead of on each. A hit cut here already has k better ones
    // ahead of it.
    if (scorer.hits.size() >= scorer.threshold) {
        sort_hits(scorer.hits);
        if (scorer.hits.size() > scorer.k) scorer.hits.resize(static_cast<size_t>(scorer.k));
    }
}

}  // namespace

ExactFallbackStats ExactFallbackStats::begin(const FullTextQuery& query, std::vector<std::string> properties,
                                             uint64_t byte_limit, const ReadContext& ctx) {
    ExactFallbackStats s;
    s.properties = std::move(properties);
    s.byte_limit = byte_limit;
    // The set merges query terms and phrase words without duplicates. `df[i]` belongs to
    // `scored_terms[i]`, so the two vectors must keep the same length and order.
    std::set<std::string, std::less<>> scored(query.terms.begin(), query.terms.end());
    for (const auto& phrase : query.phrases) scored.insert(phrase.begin(), phrase.end());
    s.scored_terms.assign(scored.begin(), scored.end());
    s.df.assign(s.scored_terms.size(), 0);
    s.prefixes = query.prefixes;
    s.expansions.resize(s.prefixes.size());
    s.ctx = &ctx;
    return s;
}

ExecResult<void> exact_fallback_collect_stats(ExactFallbackStats& stats, NodeRecord row) {
    KORVEL_TRY(tick(stats.rows, stats.ctx));
    if (stats.properties.empty() || row.properties.empty()) return {};
    uint64_t bytes = 0;
    const auto strings = document_strings(row.properties, stats.properties, bytes);
    if (strings.empty()) return {};
    // Tested before tokenizing, so an oversized document costs no token work. It fails the whole
    // pass instead of being skipped; exactly `byte_limit` bytes still pass.
    if (bytes > stats.byte_limit) return err(document_too_large(bytes, stats.byte_limit));

    TermCounts counts;
    const uint64_t length = KORVEL_TRY(tokenize_strings(strings, counts, nullptr, stats.ctx));
    // Counted before the length test: a document whose strings yield no tokens still raises the
    // document count and so affects the average length and the idf values.
    stats.doc_count = saturating_inc(stats.doc_count);
    stats.total_tokens = saturating_add(stats.total_tokens, length);
    if (length == 0) return {};
    for (size_t i = 0; i < stats.scored_terms.size(); ++i) {
        if (counts.count(stats.scored_terms[i]) > 0) stats.df[i] = saturating_inc(stats.df[i]);
    }
    if (!stats.prefixes.empty()) {
        // Walks the document's counted terms, not its token stream, so an expansion count rises by
        // one per document however often the token occurs. `from_stats` relies on this when it
        // uses the count as a document frequency.
        for (const auto& [token, n] : counts.counts) {
            for (size_t p = 0; p < stats.prefixes.size(); ++p) {
                if (std::string_view(token).starts_with(stats.prefixes[p])) expand(stats.expansions[p], token);
            }
        }
    }
    return {};
}

ExactFallbackScorer ExactFallbackScorer::from_stats(const ExactFallbackStats& stats, const FullTextQuery& query,
                                                    uint64_t k, const cypher::Expr* filter, const Params* params) {
    // `filter` and `params` are kept as bare pointers, so both must outlive the scorer; the
    // properties are copied.
    ExactFallbackScorer s;
    s.filter = filter;
    s.params = params;
    s.properties = stats.properties;
    s.byte_limit = stats.byte_limit;
    s.phrases = PhraseSet::build(query.phrases);
    s.avgdl = bm25_avgdl(stats.doc_count, stats.total_tokens);
    for (size_t i = 0; i < stats.scored_terms.size(); ++i)
        s.idf.emplace(stats.scored_terms[i], bm25_idf(stats.doc_count, stats.df[i]));
    for (const auto& expansion : stats.expansions) {
        for (const auto& [token, df] : expansion) {
            // A token that is both a scored term and an expansion, or that falls under two
            // prefixes, gets a single idf entry and so adds to a score once.
            if (!s.idf.count(token)) s.idf.emplace(token, bm25_idf(stats.doc_count, df));
        }
    }
    s.k = k;
    // For k = 0 the threshold is 1, so each hit is cut away as soon as it is added. The reserve
    // below is capped at 64 to keep a huge k from allocating up front.
    s.threshold = k == 0 ? 1 : saturating_mul(k, 2);
    s.hits.reserve(static_cast<size_t>(std::min<uint64_t>(k, 64)));
    s.ctx = stats.ctx;
    return s;
}

// Between cuts the list can hold more than k hits, with the newest unsorted at its end (up to 19
// for k = 10), hence the last sort and cut. The scorer is left with an empty list.
std::vector<SearchHit> ExactFallbackScorer::take_hits() {
    std::vector<SearchHit> out = std::move(hits);
    hits.clear();
    if (out.size() >= 2) {
        if (out.size() <= 20) {
            TopK::insertion_sort(out);
        } else {
            sort_hits(out);
        }
    }
    if (out.size() > k) out.resize(static_cast<size_t>(k));
    return out;
}

ExecResult<FallbackDocument> exact_fallback_tokenize_document(const RuntimeMap& properties,
                                                              const std::vector<std::string>& requested,
                                                              uint64_t byte_limit, const PhraseSet& phrases,
                                                              const ReadContext& ctx) {
    FallbackDocument doc;
    // With nothing to tokenize the document goes back as default-constructed, and the matcher is
    // not run.
    if (requested.empty() || properties.empty()) return doc;
    uint64_t bytes = 0;
    const auto strings = document_strings(properties, requested, bytes);
    if (strings.empty()) return doc;
    if (bytes > byte_limit) return err(document_too_large(bytes, byte_limit));
    PhraseMatcher matcher(phrases);
    doc.length = KORVEL_TRY(tokenize_strings(strings, doc.counts, &matcher, &ctx));
    doc.phrases = matcher.all_matched() ? FallbackDocument::Phrases::AllFound : FallbackDocument::Phrases::Missing;
    return doc;
}

ExecResult<void> exact_fallback_score_row(ExactFallbackScorer& scorer, NodeRecord row) {
    KORVEL_TRY(tick(scorer.rows, scorer.ctx));
    if (scorer.properties.empty() || row.properties.empty()) return {};
    uint64_t bytes = 0;
    const auto strings = document_strings(row.properties, scorer.properties, bytes);
    if (strings.empty()) return {};
    // This comes before the filter, so an oversized document fails the query even if the filter
    // would have rejected its node.
    if (bytes > scorer.byte_limit) return err(document_too_large(bytes, scorer.byte_limit));

    if (scorer.filter != nullptr) {
        static const Params kNoParams;
        // Saved first because `row` is emptied below, before the hit is recorded.
        const NodeId id = row.id;
        Row binding;
        auto node = binding.emplace("node", RuntimeValue::from_node_record(row.id, row.labels, row.properties)).first;
        // Frees the record's own copy of the text. The pointers in `strings` lead into that
        // record, so they must not be used past this line; the strings are collected again from
        // the node value.
        row = NodeRecord{};  // the runtime copy is the document from here on
        auto keep = expr::evaluate(*scorer.filter, binding, scorer.params ? *scorer.params : kNoParams);
        if (!keep) return err(ExecError(std::move(keep.error())));
        const bool* yes = keep->get_if<bool>();
        // A filter result of null, of another type or false drops the row without an error; only a
        // failed evaluation ends the pass.
        if (yes == nullptr || !*yes) return {};
        const NodeValue* value = node->second.get_if<NodeValue>();
        if (value == nullptr) return err(ExecError(StorageError::invariant("exact full-text fallback lost its node")));
        static const ReadContext kUnbounded;
        const FallbackDocument doc = KORVEL_TRY(exact_fallback_tokenize_document(
            value->properties, scorer.properties, scorer.byte_limit, scorer.phrases, scorer.ctx ? *scorer.ctx : kUnbounded));
        if (doc.phrases != FallbackDocument::Phrases::AllFound || scorer.idf.empty()) return {};
        keep_hit(scorer, id, score_document(scorer.idf, doc.counts, doc.length, scorer.avgdl));
        return {};
    }

    // Without a filter no runtime copy is needed, and the strings collected above are tokenized
    // straight from the record.
    TermCounts counts;
    PhraseMatcher matcher(scorer.phrases);
    const uint64_t length = KORVEL_TRY(tokenize_strings(strings, counts, &matcher, scorer.ctx));
    // Each phrase of the query is required, so one that is missing rules the document out whatever
    // its terms would score.
    if (!matcher.all_matched() || scorer.idf.empty()) return {};
    keep_hit(scorer, row.id, score_document(scorer.idf, counts, length, scorer.avgdl));
    return {};
}

}  // namespace korvel::text
