/*
 * Tests full-text search over version 3 segments by building small objects in memory, opening them
 * and running queries through one shared workspace pool. The broadest test draws random corpora
 * and queries and compares the hits with a plain BM25 computation over the token lists, and where
 * possible with a version 4 segment of the same texts. The narrower tests pin one rule each: what
 * is read, how ties are ordered, and where the result limit, the deadline and prefix expansion
 * stop a search. The last one flips bytes of an object and requires a named error or an unchanged
 * answer. Node ids are taken to be one more than a document's position in its corpus.
 */
#include "storage/sst/text/v3/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>

#include "storage/sst/text/v4/text_v4_read_test_util.h"
#include "text_v3_test_util.h"
#include "soak.h"

namespace korvel::text_v3 {
namespace {

using testing::assemble;
using testing::build_object;
using testing::invariant_text;
using testing::node;

// The function-local static is built on first use and lives to the end of the process, so the
// searches here draw on one pool and the returned reference stays valid.
const SearchWorkspacePool& roomy_pool() {
    static const SearchWorkspacePool pool(uint64_t{1} << 30);
    return pool;
}

// Ranged reads of an object in memory, recorded batch by batch.
class CountingSource final : public ByteSource {
public:
    explicit CountingSource(std::string bytes) : inner_(SharedBytes(std::move(bytes))) {}
    StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) const override {
        std::lock_guard g(mu_);
        // A single read is stored as a batch holding one range, so a test can treat both kinds of
        // read alike.
        batches_.push_back({{start, end}});
        return inner_.read_range(start, end);
    }
    // The inner scope releases the lock once the batch is noted, so the reads themselves run
    // unlocked. `out` needs a slot for each range, filled in the order of `ranges`.
    StorageResult<void> read_ranges(std::span<const ByteRange> ranges, std::span<SharedBytes> out) const override {
        {
            std::lock_guard g(mu_);
            batches_.emplace_back(ranges.begin(), ranges.end());
        }
        // Goes to `inner_` directly: calling this class's own `read_range` would record each range
        // a second time as a batch of its own.
        for (size_t i = 0; i < ranges.size(); ++i) out[i] = KORVEL_TRY(inner_.read_range(ranges[i].start, ranges[i].end));
        return {};
    }
    uint64_t size() const override { return inner_.size(); }
    const std::string& location() const override { return inner_.location(); }

    // Hands over the batches and leaves the list empty, so each call reports just the reads since
    // the previous one. Tests call it once after opening to drop the reads that opening made.
    std::vector<std::vector<ByteRange>> take() const {
        std::lock_guard g(mu_);
        return std::exchange(batches_, {});
    }

private:
    BytesSource inner_;
    // Both this and `batches_` are mutable because the read methods they serve are const in the
    // interface.
    mutable std::mutex mu_;
    mutable std::vector<std::vector<ByteRange>> batches_;
};

TextV3Segment open(std::shared_ptr<const ByteSource> source) {
    auto s = open_segment(std::move(source));
    EXPECT_TRUE(s.ok()) << s.error().message();
    return std::move(*s);
}

// Runs one search and drops its statistics. An empty `k` asks for all hits, and the default
// `limit` of 2^40 is far above what these corpora can reach, so the limit matters just where a
// test passes its own.
StorageResult<std::vector<text::SearchHit>> run(const TextV3Segment& s, const TextV3Query& q, std::optional<uint64_t> k,
                                                uint64_t limit = uint64_t{1} << 40, const ReadContext& ctx = {}) {
    TextV3SearchStats stats;
    return search(k, s, q, stats, limit, roomy_pool(), ctx);
}

// BM25 written out from its definition over each document's tokens, with the object's own
// statistics: the query's words and prefix expansions found in the vocabulary widen the
// candidates, every phrase must stand at consecutive positions.
struct Oracle {
    std::vector<std::vector<std::string>> docs;

    // Gathers the query words, keeps those in the vocabulary, then scores each document that holds
    // at least one of them and all phrases. It recounts everything from `docs`, slow but simple
    // enough to check by eye. The document at index i is reported as id i + 1.
    std::vector<std::pair<uint32_t, double>> search(const TextV3Query& q, std::optional<uint64_t> k) const {
        std::set<std::string> vocab;
        for (const auto& d : docs) vocab.insert(d.begin(), d.end());
        // The set counts a word once even if it is repeated, or comes from a term, a phrase and a
        // prefix together. It also fixes the order in which scores are summed, and floating-point
        // sums depend on that order.
        std::set<std::string> words(q.terms.begin(), q.terms.end());
        for (const auto& g : q.groups) words.insert(g.begin(), g.end());
        for (const auto& p : q.prefixes) {
            size_t n = 0;
            // Takes at most the first 64 matches in sorted order; a match that is already a query
            // word still uses up one of the 64. An empty prefix starts at the first word and
            // matches everything.
            for (auto it = vocab.lower_bound(p); it != vocab.end() && it->starts_with(p) && n < 64; ++it, ++n) words.insert(*it);
        }
        std::vector<std::string> found;
        for (const auto& w : words)
            if (vocab.contains(w)) found.push_back(w);
        // An absent plain word is merely dropped, but an absent phrase token means no document can
        // hold the phrase, so the whole query finds nothing.
        for (const auto& g : q.groups)
            for (const auto& t : g)
                if (!vocab.contains(t)) return {};
        std::vector<std::pair<uint32_t, double>> hits;
        // Returning when no word was found also protects the divisions below: a found word implies
        // at least one document and one token, so `n` and `avgdl` are above zero.
        if ((k && *k == 0) || found.empty()) return hits;
        const double n = static_cast<double>(docs.size());
        double total = 0;
        for (const auto& d : docs) total += static_cast<double>(d.size());
        const double avgdl = total / n;
        for (size_t i = 0; i < docs.size(); ++i) {
            const auto& d = docs[i];
            bool any = false;
            for (const auto& t : found) any = any || std::find(d.begin(), d.end(), t) != d.end();
            if (!any) continue;
            bool phrases = true;
            for (const auto& g : q.groups) {
                bool at = false;
                // Written as a sum because `d.size() - g.size()` would wrap around for a phrase
                // longer than the document. With 5 tokens and a phrase of 3, p runs from 0 to 2.
                // An empty phrase never sets `at`, so it rejects each document.
                for (size_t p = 0; !g.empty() && p + g.size() <= d.size() && !at; ++p)
                    at = std::equal(g.begin(), g.end(), d.begin() + static_cast<ptrdiff_t>(p));
                phrases = phrases && at;
            }
            if (!phrases) continue;
            double score = 0.0;
            for (const auto& t : found) {
                const double tf = static_cast<double>(std::count(d.begin(), d.end(), t));
                if (tf == 0) continue;
                double df = 0;
                for (const auto& e : docs) df += std::find(e.begin(), e.end(), t) != e.end();
                // Adding 1 inside the logarithm keeps the weight positive even for a word in all
                // documents: with n = 2 and df = 2 it is ln(0.5 / 2.5 + 1) = ln 1.2, about 0.18.
                const double idf = std::log(((n - df) + 0.5) / (df + 0.5) + 1.0);
                // Empty documents count towards `n`, so the average can drop below one token: 3
                // tokens over 10 documents give 0.3, which is raised to 1.
                const double r = static_cast<double>(d.size()) / std::max(avgdl, 1.0);
                // For a document of average length (r = 1) with tf = 2 this adds 5 * idf / 3.5,
                // about 1.43 * idf. Results are compared bit for bit, so an algebraically equal
                // rewrite may fail by rounding differently.
                score += (tf * 2.5 * idf) / ((r * 0.75 + 0.25) * 1.5 + tf);
            }
            hits.emplace_back(static_cast<uint32_t>(i + 1), score);
        }
        // Hits were appended in ascending id order and the sort is stable, so equal scores stay
        // ordered by id. The cut to `k` must come after it, or better hits from later documents
        // would be lost.
        std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        if (k && hits.size() > *k) hits.resize(*k);
        return hits;
    }
};

// Formats hits for failure messages. The id is rebuilt from its last two bytes, high byte first: 1
// and 2 give 258. Seventeen significant digits are enough to tell any two different doubles apart.
std::string hits_text(const std::vector<text::SearchHit>& hits) {
    std::string out;
    for (const auto& h : hits) {
        char b[64];
        std::snprintf(b, sizeof b, "(%u %.17g) ", h.node_id.bytes[15] | (h.node_id.bytes[14] << 8), h.score);
        out += b;
    }
    return out;
}

// Random corpora, built under a random share, searched with random queries: the object
// verifies and decodes to the corpus, every search equals the oracle bit for bit, and the same
// corpus as a version 4 base answers the same hits.
TEST(TextV3Search, RandomCorporaMatchTheOracleAndVersionFour) {
    const auto seed = static_cast<uint32_t>(korvel::testing::test_seed());
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    // Many words share beginnings, so a one-letter prefix such as "a" can expand to several terms,
    // and the last three carry text beyond ASCII through tokenizing and sorting.
    const std::vector<std::string> vocab = {"a", "ab", "abc", "abd", "b", "ba", "bad", "bee", "c", "cab", "cat",
                                            "dog", "dot", "eel", "egg", "fig", "ϙa", "ΟΔΟΣ", "日本語"};
    size_t searches = 0, with_hits = 0, against_v4 = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        Oracle oracle;
        std::vector<std::string> texts;
        std::vector<text_v4::read_testing::Doc> v4_docs;
        // The first three rounds have 1 to 600 documents, the later ones 1 to 60.
        const int n = 1 + static_cast<int>(rng() % (round < 3 ? 600 : 60));
        for (int i = 0; i < n; ++i) {
            std::string text;
            // Even rounds draw 0 to 9 words and so can contain empty documents; odd rounds draw 1
            // to 10. The odd rounds are the ones that reliably reach the version 4 comparison,
            // which is skipped if a document has no tokens.
            const int len = static_cast<int>(rng() % 10) + (round % 2);
            for (int j = 0; j < len; ++j) text += vocab[rng() % vocab.size()] + (rng() % 4 ? " " : ", ");
            texts.push_back(text);
            oracle.docs.push_back(text::tokenize(text));
            v4_docs.push_back({text, {}});
        }
        const uint64_t share = rng() % 2 ? 65536 + rng() % 4096 : uint64_t{1} << 30;
        const std::string object = build_object(texts, share);
        ASSERT_FALSE(object.empty());
        auto model = testing::read_model(object);
        ASSERT_TRUE(model.ok()) << model.error().message();
        // Checks the stored index before any search, so that a later mismatch points at searching
        // rather than at building. The model's counts also feed the version 4 statistics below.
        EXPECT_EQ(*model, testing::model_of(oracle.docs));

        const TextV3Segment segment = open(std::make_shared<BytesSource>(SharedBytes(object)));
        text_v4::read_testing::SegmentOptions o4;
        o4.posting_block = 1 + rng() % 5;
        o4.dictionary_block = 1 + rng() % 4;
        const bool all_have_tokens =
            std::all_of(oracle.docs.begin(), oracle.docs.end(), [](const auto& d) { return !d.empty(); });
        std::optional<text_v4::read_testing::Segment> v4;
        if (all_have_tokens) v4 = text_v4::read_testing::build_segment(v4_docs, o4);

        for (int q = 0; q < 12; ++q) {
            TextV3Query query;
            const int plain = static_cast<int>(rng() % 3);
            // Query terms are matched against stored tokens, so the vocabulary word goes through
            // the same tokenizer first. The same term may be drawn twice.
            for (int j = 0; j < plain; ++j) query.terms.push_back(text::tokenize(vocab[rng() % vocab.size()]).at(0));
            // This word is not in the vocabulary, so it exercises a term without postings beside
            // terms that have them.
            if (rng() % 4 == 0) query.terms.push_back("zebra");
            if (rng() % 3 == 0) {
                const auto& d = oracle.docs[rng() % oracle.docs.size()];
                if (!d.empty()) {
                    // Cuts 1 to 3 consecutive tokens out of a real document, so the phrase occurs
                    // at least there. For 5 tokens and `len` 3, `at` is 0 to 2, keeping the slice
                    // inside the document.
                    const size_t len = 1 + rng() % std::min<size_t>(3, d.size());
                    const size_t at = rng() % (d.size() - len + 1);
                    query.groups.emplace_back(d.begin() + static_cast<ptrdiff_t>(at),
                                              d.begin() + static_cast<ptrdiff_t>(at + len));
                }
            }
            // No vocabulary word starts with "z", so that choice gives a prefix with no expansion.
            if (rng() % 3 == 0) query.prefixes.push_back(std::string(1, "abcdez"[rng() % 6]));
            std::optional<uint64_t> k;
            // Ranges from 0 to n + 5, covering both an empty request and one for more hits than
            // there are documents. A third of the queries keep no `k`.
            if (rng() % 3) k = rng() % (n + 6);
            SCOPED_TRACE("query " + std::to_string(q) + " k " + (k ? std::to_string(*k) : "none"));

            const auto expected = oracle.search(query, k);
            auto got = run(segment, query, k);
            ASSERT_TRUE(got.ok()) << got.error().message();
            std::vector<std::pair<uint32_t, double>> as_pairs;
            for (const auto& h : *got) as_pairs.emplace_back(static_cast<uint32_t>(h.node_id.bytes[15] | (h.node_id.bytes[14] << 8)), h.score);
            // The sizes must agree before the loop below indexes both lists, hence an assertion
            // that ends the test.
            ASSERT_EQ(as_pairs.size(), expected.size()) << hits_text(*got);
            ++searches;
            with_hits += !expected.empty();
            for (size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(as_pairs[i].first, expected[i].first) << i;
                // Comparing the bit patterns demands the very same double, with no tolerance for a
                // different order of arithmetic.
                EXPECT_EQ(std::bit_cast<uint64_t>(as_pairs[i].second), std::bit_cast<uint64_t>(expected[i].second)) << i;
            }

            if (v4) {
                text::GlobalBm25Stats stats;
                // Scoring uses statistics passed in from outside, so they are filled from this
                // very corpus; otherwise the two versions could not give equal scores.
                stats.doc_count = oracle.docs.size();
                stats.total_len = model->total_len;
                for (const auto& [term, entry] : model->terms) stats.df[term] = entry.first;
                // Adds a zero count for query words the corpus lacks. `try_emplace` leaves a count
                // already set from the model untouched.
                for (const auto& t : query.terms) stats.df.try_emplace(t, 0);
                for (const auto& g : query.groups)
                    for (const auto& t : g) stats.df.try_emplace(t, 0);
                // This search takes a plain number, so "no k" becomes n + 5, more than the corpus
                // can return, and nothing is cut off.
                const uint64_t kk = k ? *k : n + 5;
                auto reader = *text_v4::TextV4SegmentReader::open(std::make_shared<BytesSource>(SharedBytes(v4->object)),
                                                                  v4->state, v4->segment);
                auto other = text_v4::exact_search(*reader, query, stats, {}, kk, roomy_pool(), ReadContext{});
                ASSERT_TRUE(other.ok()) << other.error().message();
                ASSERT_EQ(other->hits.size(), got->size());
                ++against_v4;
                for (size_t i = 0; i < got->size(); ++i) {
                    EXPECT_EQ(other->hits[i].node_id, (*got)[i].node_id) << i;
                    EXPECT_EQ(std::bit_cast<uint64_t>(other->hits[i].score), std::bit_cast<uint64_t>((*got)[i].score)) << i;
                }
            }
        }
    }
    std::printf("%zu searches (%zu with hits), %zu also against version 4\n", searches, with_hits, against_v4);
}

TEST(TextV3Search, KZeroReadsNothing) {
    auto source = std::make_shared<CountingSource>(build_object({"red fox", "red dog"}));
    const TextV3Segment segment = open(source);
    // Discards the reads made while opening, so that the check below sees those of the search
    // alone.
    source->take();
    TextV3Query q;
    q.terms = {"red"};
    auto got = run(segment, q, 0);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->empty());
    EXPECT_TRUE(source->take().empty());
    // The same query without a `k` finds both documents, which shows that the empty result came
    // from `k` being 0.
    EXPECT_EQ(run(segment, q, std::nullopt)->size(), 2u);
}

TEST(TextV3Search, QueriesThatFindNothing) {
    const TextV3Segment segment = open(std::make_shared<BytesSource>(SharedBytes(build_object({"red fox", "red dog", "blue fox"}))));
    // Neither text yields a token, so this segment has documents but no terms. Each case below
    // must find nothing in it.
    const TextV3Segment empty = open(std::make_shared<BytesSource>(SharedBytes(build_object({"", "  ,, "}))));
    struct Case {
        const char* name;
        TextV3Query query;
        size_t hits;
    };
    // Queries are written as terms, phrases, prefixes. The hit counts are for the three-document
    // segment: "f" expands to "fox", found in two documents, while the empty prefix reaches all
    // four terms and so all three documents.
    const std::vector<Case> cases = {
        {"absent words", {{"cat", "owl"}, {}, {}}, 0},
        {"phrase with an absent token", {{"red"}, {{"red", "cat"}}, {}}, 0},
        {"empty phrase", {{"red"}, {{}}, {}}, 0},
        {"phrase in no document", {{"red"}, {{"fox", "red"}}, {}}, 0},
        {"phrase", {{"red"}, {{"red", "fox"}}, {}}, 1},
        {"prefix after every term", {{}, {}, {"zz"}}, 0},
        {"prefix", {{}, {}, {"f"}}, 2},
        {"empty prefix takes the first terms", {{}, {}, {""}}, 3},
    };
    for (const Case& c : cases) {
        auto got = run(segment, c.query, std::nullopt);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
        EXPECT_EQ(got->size(), c.hits) << c.name;
        auto none = run(empty, c.query, 10);
        ASSERT_TRUE(none.ok()) << c.name;
        EXPECT_TRUE(none->empty()) << c.name;
    }
}

TEST(TextV3Search, EqualScoresGoByNodeId) {
    // The documents with "y" each have two tokens and hold it once, so their scores are equal and
    // only the id can order them. The third document lacks it, which leaves ids 1, 2 and 4.
    const TextV3Segment segment = open(std::make_shared<BytesSource>(SharedBytes(build_object({"x y", "y x", "x x", "x y"}))));
    TextV3Query q;
    q.terms = {"y"};
    auto got = *run(segment, q, std::nullopt);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].node_id, node(1));
    EXPECT_EQ(got[1].node_id, node(2));
    EXPECT_EQ(got[2].node_id, node(4));
    EXPECT_EQ(got[0].score, got[2].score);
}

// Hits at ordinals 3, 8 and 15 are read as two spans of the document table: [3, 8] and [15, 15].
TEST(TextV3Search, NodeIdsAreReadInSpans) {
    std::vector<std::string> texts(20, "filler");
    for (int i : {3, 8, 15}) texts[i] = "needle";
    auto source = std::make_shared<CountingSource>(build_object(texts));
    const TextV3Segment segment = open(source);
    TextV3Query q;
    q.terms = {"needle"};
    source->take();
    auto got = run(segment, q, std::nullopt);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 3u);
    const auto batches = source->take();
    ASSERT_FALSE(batches.empty());
    // The node ids are fetched last, once the hits are known, so their ranges are the final batch.
    const auto& last = batches.back();
    ASSERT_EQ(last.size(), 2u);
    // Rows of 20 bytes follow the first 8 bytes, and range ends are exclusive. Ordinals 3 to 8
    // cover bytes 68 to 188, including the rows between the two hits; ordinal 15 covers 308 to
    // 328.
    EXPECT_EQ(last[0].start, 8u + 20 * 3);
    EXPECT_EQ(last[0].end, 8u + 20 * 8 + 20);
    EXPECT_EQ(last[1].start, 8u + 20 * 15);
    EXPECT_EQ(last[1].end, 8u + 20 * 15 + 20);
}

TEST(TextV3Search, ResultLimitBindsOnlyWithoutK) {
    const TextV3Segment segment = open(std::make_shared<BytesSource>(SharedBytes(build_object(std::vector<std::string>(10, "w")))));
    TextV3Query q;
    q.terms = {"w"};
    // A hit is estimated at 320 bytes, so ten hits need 3,200 and a limit of 2,880 refuses them. A
    // limit of exactly 3,200 is accepted further down, so the bound is inclusive.
    auto over = run(segment, q, std::nullopt, 320 * 9);
    ASSERT_FALSE(over.ok());
    const auto* e = over.error().get_if<storage_error::SearchResultLimitExceeded>();
    ASSERT_NE(e, nullptr) << over.error().message();
    EXPECT_EQ(std::string(e->index_kind), "full-text");
    EXPECT_EQ(e->estimated_bytes, 320u * 10);
    EXPECT_EQ(e->limit_bytes, 320u * 9);
    EXPECT_EQ(run(segment, q, std::nullopt, 320 * 10)->size(), 10u);
    EXPECT_EQ(run(segment, q, 4, 320 * 9)->size(), 4u);
}

// The deadline is looked at on the 1,024th document examined, not before.
TEST(TextV3Search, DeadlineIsCheckedEveryThousandTwentyFourDocuments) {
    ReadContext past;
    // The deadline has passed before the search begins, so the outcome depends only on whether the
    // search gets as far as looking at it. All documents hold "w", which makes the number examined
    // equal to n.
    past.deadline = ReadContext::Clock::now() - std::chrono::seconds(1);
    for (size_t n : {1023u, 1024u}) {
        const TextV3Segment segment = open(std::make_shared<BytesSource>(SharedBytes(build_object(std::vector<std::string>(n, "w")))));
        TextV3Query q;
        q.terms = {"w"};
        auto got = run(segment, q, 5, uint64_t{1} << 40, past);
        if (n == 1023) {
            EXPECT_TRUE(got.ok()) << got.error().message();
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_TRUE(got.error().is<storage_error::Timeout>()) << got.error().message();
        }
    }
}

// Small dictionary blocks (valid, though the build writes 128 terms a block): a prefix whose
// matches run through a whole block into a third fails; 64 matches within two blocks expand to
// exactly 64 terms.
TEST(TextV3Search, PrefixExpansionStaysWithinTwoBlocks) {
    // Terms p000 to p099 each stand in a document of their own, so the number of hits equals the
    // number of terms a prefix expanded to. The zero padding keeps sorted order the same as
    // numeric order.
    std::vector<std::pair<NodeId, uint32_t>> docs;
    std::vector<std::vector<std::string>> tokens;
    for (uint32_t i = 0; i < 100; ++i) {
        char t[8];
        std::snprintf(t, sizeof t, "p%03u", i);
        tokens.push_back({t});
        docs.push_back({node(i + 1), 1});
    }
    const auto postings = testing::postings_of(tokens);
    struct Case {
        size_t block_terms;
        std::string prefix;
        std::string message;  // empty: succeeds
        size_t hits;
    };
    // "p00" matches p000 to p009, exactly one block of 10, while "p0" matches all 100 terms. With
    // "p", the first 64 terms end inside the second block of 40 and fill two blocks of 32 exactly,
    // but two blocks of 30 hold only 60, so a third would be needed.
    const std::vector<Case> cases = {
        {10, "p", "text v3 prefix expansion crosses more than two dictionary blocks", 0},
        {10, "p00", "", 10},
        {10, "p0", "text v3 prefix expansion crosses more than two dictionary blocks", 0},
        {40, "p", "", 64},
        {32, "p", "", 64},
        {30, "p", "text v3 prefix expansion crosses more than two dictionary blocks", 0},
    };
    for (const Case& c : cases) {
        // The object is assembled directly because the number of terms in a block has to vary from
        // case to case.
        const auto a = assemble(docs, postings, 256, c.block_terms);
        const TextV3Segment segment = open(std::make_shared<BytesSource>(SharedBytes(a.object)));
        TextV3Query q;
        q.prefixes = {c.prefix};
        auto got = run(segment, q, std::nullopt);
        SCOPED_TRACE(std::to_string(c.block_terms) + " " + c.prefix);
        if (!c.message.empty()) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().message(), invariant_text(c.message));
        } else {
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_EQ(got->size(), c.hits);
        }
    }
}

// Every byte of a small object flipped in turn: verification and search fail with a named
// error, or read what the intact object holds (a flipped NodeId in the document table, which no
// check covers, changes only that document's id).
TEST(TextV3Search, EveryFlippedByteIsCaughtOrHarmless) {
    const std::string object = build_object({"red fox", "red red dog", "blue fox jumps", "dog"});
    const testing::Model intact = *testing::read_model(object);
    TextV3Query q;
    q.terms = {"red", "dog"};
    q.prefixes = {"f"};
    const std::vector<text::SearchHit> answer = *run(open(std::make_shared<BytesSource>(SharedBytes(object))), q, 10);
    // All four documents match: "red" is in the first two, "dog" in the second and fourth, and "f"
    // expands to "fox" in the first and third.
    ASSERT_EQ(answer.size(), 4u);
    // The document table spans bytes 8 to 87: four rows of 20 bytes after the first 8.
    const size_t docs_end = 8 + 20 * 4;
    size_t caught = 0, harmless = 0;
    for (size_t i = 0; i < object.size(); ++i) {
        std::string flipped = object;
        // XOR with a nonzero mask always changes the byte, so no round tests an intact object by
        // accident.
        flipped[i] ^= 0x10;
        auto m = testing::read_model(flipped);
        auto opened = open_segment(std::make_shared<BytesSource>(SharedBytes(flipped)));
        // Stays empty when opening fails. The test for failure below relies on short-circuiting,
        // so it looks inside only after `opened.ok()` has held.
        std::optional<StorageResult<std::vector<text::SearchHit>>> hits;
        if (opened.ok()) hits = run(*opened, q, 10);
        const bool failed = !m.ok() || !opened.ok() || !hits->ok();
        if (failed) {
            // One failure among the three steps is enough to count as caught, but each step that
            // did fail must name a version 3 invariant, not report some other kind of error.
            for (const StorageError* e : {m.ok() ? nullptr : &m.error(), opened.ok() ? nullptr : &opened.error(),
                                          (hits && !hits->ok()) ? &hits->error() : nullptr}) {
                if (e) {
                    EXPECT_EQ(e->message().rfind("invariant violation: text v3 ", 0), 0u) << "byte " << i << ": " << e->message();
                }
            }
            ++caught;
            continue;
        }
        testing::Model expected = intact;
        // Taking over the flipped object's document list means the comparison demands that
        // everything else in the model equals the intact one.
        expected.documents = m->documents;
        EXPECT_EQ(*m, expected) << "byte " << i;
        // A flip that goes unnoticed is accepted only inside the document table; anywhere else it
        // fails the test.
        EXPECT_TRUE(i >= 8 && i < docs_end) << "byte " << i;
        ASSERT_EQ((*hits)->size(), answer.size());
        // Only scores are compared, since the flipped byte may have changed the id of one of the
        // hits.
        for (size_t h = 0; h < answer.size(); ++h) EXPECT_EQ((**hits)[h].score, answer[h].score) << "byte " << i;
        ++harmless;
    }
    std::printf("flipped %zu bytes: %zu caught, %zu harmless\n", object.size(), caught, harmless);
}

}  // namespace
}  // namespace korvel::text_v3
