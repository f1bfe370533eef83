// Test helpers of the version 4 reads: whole "KORVFT04" objects built by the real builder, held
// in memory with the search-store entry that describes them, and resealed after a test changes
// a footer field (content digest, footer bytes and trailer), so that each change reaches the
// check it aims at.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/little_endian.h"
#include "storage/sst/text/bm25.h"
#include "storage/sst/text/v4/builder.h"
#include "storage/sst/text/v4/exact_search.h"
#include "storage/search_lsm/workspace_pool.h"
#include "storage/sst/text/v4/segment_checks.h"
#include "storage/sst/text/v4/segment_reader.h"

namespace korvel::text_v4::read_testing {

inline std::string invariant_text(std::string_view m) { return "invariant violation: " + std::string(m); }

inline SearchLsmState read_state() {
    SearchLsmState s;
    s.index_name = "idx";
    s.kind = SearchIndexKind::Text;
    s.generation_id[0] = 1;
    return s;
}

inline NodeId read_node(uint32_t n) {
    NodeId id;
    for (int i = 0; i < 4; ++i) id.bytes[12 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    return id;
}

struct Doc {
    std::string text;
    std::map<std::string, FilterValue> filters;
    bool deleted = false;  // a before-image only: the node lost its document
};

struct SegmentOptions {
    bool delta = false;
    std::vector<std::string> filter_properties;
    uint64_t posting_block = 4;     // postings per block
    uint64_t dictionary_block = 4;  // terms per dictionary block
    uint64_t budget = 1 << 20;
};

// One object in memory with its search-store entry.
struct Segment {
    SearchLsmState state = read_state();
    SearchSegmentRef segment;
    std::string object;
    TextV4Footer footer;
    uint64_t footer_offset = 0;

    BytesSource source() const { return BytesSource(SharedBytes(object)); }
    std::string body() const { return object.substr(0, footer_offset); }

    // Re-encodes `footer` after a change: its content digest (carried by the binding and the
    // entry alike), the footer bytes and the trailer, keeping the body.
    void reseal(std::string new_body) {
        auto digest = content_digest(footer.binding.version_table, footer.base_doc_count, footer.base_total_len,
                                     footer.document_table, footer.postings, footer.sparse_dictionary,
                                     footer.filter_directory);
        footer.binding.segment.content_xxh3 = *digest;
        segment = footer.binding.segment;
        const std::string bytes = *encode_footer(footer);
        seal_raw(std::move(new_body), bytes);
    }
    void reseal() { reseal(body()); }
    // `body` + `footer_bytes` + a trailer that describes them.
    void seal_raw(std::string new_body, std::string_view footer_bytes) {
        footer_offset = new_body.size();
        object = std::move(new_body);
        object += footer_bytes;
        object += kTrailerMagic;
        char tail[12];
        le::store_u64(tail, footer_bytes.size());
        le::store_u32(tail + 8, crc32(footer_bytes));
        object.append(tail, sizeof tail);
    }
};

// Bytes in memory that count the requests and the ranges asked for.
class CountingSource final : public ByteSource {
public:
    explicit CountingSource(std::string bytes) : inner_(SharedBytes(std::move(bytes))) {}
    StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) const override {
        ++requests;
        ++ranges;
        return inner_.read_range(start, end);
    }
    StorageResult<void> read_ranges(std::span<const ByteRange> r, std::span<SharedBytes> out) const override {
        ++requests;
        ranges += r.size();
        batch_sizes.push_back(r.size());
        for (size_t i = 0; i < r.size(); ++i) out[i] = KORVEL_TRY(inner_.read_range(r[i].start, r[i].end));
        return {};
    }
    uint64_t size() const override { return inner_.size(); }
    const std::string& location() const override { return inner_.location(); }

    mutable std::atomic<uint64_t> requests{0};
    mutable std::atomic<uint64_t> ranges{0};
    mutable std::vector<size_t> batch_sizes;

private:
    BytesSource inner_;
};

// The statistics of documents given as word lists, for `terms`.
inline text::GlobalBm25Stats word_stats(const std::vector<std::vector<std::string>>& docs,
                                        const std::vector<std::string>& terms) {
    text::GlobalBm25Stats s;
    s.doc_count = docs.size();
    for (const auto& d : docs) s.total_len += d.size();
    for (const auto& t : terms) {
        uint64_t df = 0;
        for (const auto& d : docs) df += std::find(d.begin(), d.end(), t) != d.end();
        s.df[t] = df;
    }
    return s;
}

inline const SearchWorkspacePool& roomy_pool() {
    static const SearchWorkspacePool pool(1 << 30);
    return pool;
}

inline std::shared_ptr<TextV4SegmentReader> open_reader(const Segment& s) {
    return *TextV4SegmentReader::open(std::make_shared<BytesSource>(SharedBytes(s.object)), s.state, s.segment);
}

// Documents i = 0.. become nodes i + 1 at LSN i + 1.
inline Segment build_segment(const std::vector<Doc>& docs, const SegmentOptions& o = {}) {
    TextV4BuildContext context;
    context.event_ranges = {{0, 5}};
    context.complete_filter_properties = o.filter_properties;
    context.segment_id[15] = 9;
    TextV4ExternalSettings settings;
    settings.memory_budget = o.budget;
    settings.cardinality_limits[0] = 4096;
    settings.cardinality_limits[1] = o.posting_block;
    settings.cardinality_limits[2] = o.dictionary_block;
    settings.extra = 3;
    auto builder = TextV4ExternalBuilder::create(read_state(), context, settings, o.delta, {});
    if (!builder.ok()) throw std::runtime_error(builder.error().message());
    for (size_t i = 0; i < docs.size(); ++i) {
        TextV4Payload p;
        p.text = docs[i].text;
        for (const auto& [k, v] : docs[i].filters) p.filters.entries.emplace(k, v);
        TextV4Mutation m{read_node(static_cast<uint32_t>(i + 1)), i + 1, {}, {}};
        if (docs[i].deleted) m.before = p; else m.after = p;
        auto pushed = builder->push_mutation(std::move(m));
        if (!pushed.ok()) throw std::runtime_error(pushed.error().message());
    }
    auto finished = std::move(*builder).finish();
    if (!finished.ok()) throw std::runtime_error(finished.error().message());
    auto& f = **finished;
    Segment s;
    s.segment = f.segment.segment;
    if (fs::pread_full(f.segment.file.get(), 0, f.segment.length, s.object) != 0)
        throw std::runtime_error("cannot read the built segment");
    auto opened = open_segment(s.source(), s.state, s.segment);
    if (!opened.ok()) throw std::runtime_error(opened.error().message());
    s.footer = opened->footer;
    s.footer_offset = opened->footer_offset;
    return s;
}

// A random segment for the searches' randomized tests: documents of `pick`ed words, each with
// a category "c" in 0..3 as its one filter value, built with random block sizes.
struct RandomCorpus {
    std::vector<std::vector<std::string>> words;
    std::vector<int64_t> category;
    Segment segment;
};
inline RandomCorpus random_corpus(std::mt19937& rng, size_t docs, const std::function<size_t()>& length,
                                  const std::function<const std::string&()>& pick) {
    RandomCorpus c;
    std::vector<Doc> built;
    for (size_t i = 0; i < docs; ++i) {
        std::vector<std::string> w;
        std::string text;
        for (size_t j = length(); j > 0; --j) {
            w.push_back(pick());
            text += w.back() + " ";
        }
        const int64_t category = static_cast<int64_t>(rng() % 4);
        c.words.push_back(std::move(w));
        c.category.push_back(category);
        built.push_back({text, {{"c", FilterValue::of_i64(category)}}});
    }
    SegmentOptions o;
    o.filter_properties = {"c"};
    o.posting_block = 1 + rng() % 6;
    o.dictionary_block = 1 + rng() % 4;
    c.segment = build_segment(built, o);
    return c;
}

// A random query over `corpus`: up to `max_plain` plain terms of `vocab`, sometimes a term no
// document holds, a two-word phrase taken from a document, a prefix, and a category filter
// (`allowed` lists the categories it lets through).
struct RandomQuery {
    TextV4Query query;
    std::vector<NativeFilterPredicate> predicates;
    std::optional<std::vector<int64_t>> allowed;
    std::vector<std::string> terms;  // every scoring term: plain, phrase tokens, prefix expansions
};
inline RandomQuery random_query(std::mt19937& rng, const RandomCorpus& corpus, const std::vector<std::string>& vocab,
                                size_t max_plain, const std::vector<std::string>& prefixes) {
    RandomQuery r;
    TextV4Query& q = r.query;
    for (size_t j = rng() % (max_plain + 1); j > 0; --j) q.terms.push_back(vocab[rng() % vocab.size()]);
    std::sort(q.terms.begin(), q.terms.end());
    q.terms.erase(std::unique(q.terms.begin(), q.terms.end()), q.terms.end());
    if (rng() % 3 == 0) q.terms.push_back("zebra");  // in no document
    if (rng() % 3 == 0) {
        const auto& d = corpus.words[rng() % corpus.words.size()];
        if (d.size() >= 2) {
            const size_t at = rng() % (d.size() - 1);
            q.groups.push_back({d[at], d[at + 1]});
        }
    }
    if (!prefixes.empty() && rng() % 3 == 0) q.prefixes.push_back(prefixes[rng() % prefixes.size()]);
    if (rng() % 2) {
        r.allowed = std::vector<int64_t>{};
        NativeFilterPredicate p{"c", {}};
        for (int64_t c = 0; c < 4; ++c) {
            if (rng() % 2) {
                r.allowed->push_back(c);
                p.values.push_back(FilterValue::of_i64(c));
            }
        }
        r.predicates.push_back(p);
    }
    std::set<std::string> all(q.terms.begin(), q.terms.end());
    for (const auto& g : q.groups) all.insert(g.begin(), g.end());
    for (const auto& p : q.prefixes)
        for (const auto& v : vocab)
            if (v.starts_with(p)) all.insert(v);
    r.terms.assign(all.begin(), all.end());
    return r;
}

}  // namespace korvel::text_v4::read_testing
