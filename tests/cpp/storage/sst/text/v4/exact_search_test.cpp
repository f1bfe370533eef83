/*
 * Compares exact_search with a brute-force scorer that rereads whole documents for each query,
 * then pins down edge cases on small hand-made segments. In the random test one corpus feeds both
 * sides: its segment goes to the reader and its word lists go to the oracle, which also supplies
 * the statistics passed to exact_search. Scores are compared bit for bit, so the oracle's order of
 * arithmetic is part of the check. The other tests cover answers that need no workspace, the point
 * at which an expired deadline is noticed, and the order of hits with equal scores.
 */
#include "storage/sst/text/v4/exact_search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include "text_v4_read_test_util.h"
#include "soak.h"

namespace korvel::text_v4 {
namespace {

using read_testing::build_segment;
using read_testing::open_reader;
using read_testing::roomy_pool;
using read_testing::Doc;
using read_testing::read_node;
using read_testing::Segment;
using read_testing::SegmentOptions;

// BM25 written out from its definition, over the documents' words.
struct Oracle {
    // docs[i] holds the words of one document in order and category[i] its filter value. The two
    // vectors run in parallel, and the document at index i is reported as i + 1.
    std::vector<std::vector<std::string>> docs;
    std::vector<int64_t> category;

    // Handing these to exact_search makes both sides score from the same corpus, so a difference
    // in results comes from the search and not from its inputs.
    text::GlobalBm25Stats stats(const std::vector<std::string>& query_terms) const {
        return read_testing::word_stats(docs, query_terms);
    }

    // Takes the documents in ascending order, drops those outside the filter or lacking a phrase,
    // scores the rest, then sorts and cuts to k. Phrases only exclude documents; a document must
    // still contain one of the terms to become a hit.
    std::vector<std::pair<uint32_t, double>> search(const std::vector<std::string>& terms,
                                                    const std::vector<std::vector<std::string>>& groups,
                                                    const std::optional<std::vector<int64_t>>& allowed, uint64_t k) const {
        const double n = static_cast<double>(docs.size());
        double total = 0;
        for (const auto& d : docs) total += static_cast<double>(d.size());
        const double avgdl = docs.empty() ? 1.0 : total / n;
        std::vector<std::pair<uint32_t, double>> hits;
        for (size_t i = 0; i < docs.size(); ++i) {
            const auto& d = docs[i];
            // No allowed list means no filter, while a list that is present but empty excludes
            // every document.
            if (allowed && std::find(allowed->begin(), allowed->end(), category[i]) == allowed->end()) continue;
            bool phrase_ok = true;
            for (const auto& g : groups) {
                bool found = false;
                // Adding g.size() to p, rather than subtracting it from d.size(), keeps the
                // unsigned bound from wrapping when the phrase is longer than the document. An
                // empty group matches at once.
                for (size_t p = 0; p + g.size() <= d.size() && !found; ++p)
                    found = std::equal(g.begin(), g.end(), d.begin() + static_cast<ptrdiff_t>(p));
                phrase_ok = phrase_ok && found;
            }
            if (!phrase_ok) continue;
            double score = 0.0;
            bool any = false;
            // Floating-point addition depends on order, so summing the terms in another order
            // could change the last bits and fail the bitwise comparison.
            for (const auto& t : terms) {  // ascending
                const double tf = static_cast<double>(std::count(d.begin(), d.end(), t));
                if (tf == 0) continue;
                any = true;
                double df = 0;
                for (const auto& e : docs) df += std::find(e.begin(), e.end(), t) != e.end();
                // The + 1.0 inside the logarithm keeps idf positive even for a word found in all
                // documents: with n = 3 and df = 3 it is log(0.5 / 3.5 + 1), about 0.13.
                const double idf = std::log(((n - df) + 0.5) / (df + 0.5) + 1.0);
                const double r = static_cast<double>(d.size()) / std::max(avgdl, 1.0);
                // BM25 with k1 = 1.5 and b = 0.75, where 2.5 is k1 + 1. Keep the grouping of the
                // operations, because an algebraically equal form may round differently.
                score += (tf * 2.5 * idf) / ((r * 0.75 + 0.25) * 1.5 + tf);
            }
            if (any && score > 0 && std::isfinite(score)) hits.emplace_back(static_cast<uint32_t>(i + 1), score);
        }
        // Hits were appended by ascending document number, and the stable sort keeps that order
        // among equal scores.
        std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        if (hits.size() > k) hits.resize(k);
        return hits;
    }
};

// The printed seed identifies a failing run. Corpus and queries draw from the same generator, so
// adding or removing a draw changes everything generated after it.
TEST(TextV4ExactSearch, RandomCorporaMatchTheOracle) {
    const auto seed = static_cast<uint32_t>(korvel::testing::test_seed());
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    const std::vector<std::string> vocab = {"ant", "ape", "apple", "bat", "bee", "cat", "cow", "dog", "eel", "elk"};
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        const size_t n = 1 + rng() % 40;
        const read_testing::RandomCorpus corpus = read_testing::random_corpus(
            rng, n, [&] { return 1 + rng() % 12; }, [&]() -> const std::string& { return vocab[rng() % vocab.size()]; });
        const Oracle oracle{corpus.words, corpus.category};
        const auto reader = open_reader(corpus.segment);

        for (int q = 0; q < 8; ++q) {
            const read_testing::RandomQuery r = read_testing::random_query(rng, corpus, vocab, 2, {"a", "b"});
            // Ranges from 0 to n + 5, which covers both an empty request and a k larger than the
            // corpus.
            const uint64_t k = rng() % (n + 6);
            const auto expected = oracle.search(r.terms, r.query.groups, r.allowed, k);
            auto got = exact_search(*reader, r.query, oracle.stats(r.terms), r.predicates, k, roomy_pool(), ReadContext{});
            ASSERT_TRUE(got.ok()) << got.error().message();
            ASSERT_EQ(got->hits.size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(got->hits[i].node_id, read_node(expected[i].first)) << i;
                // Comparing the bit patterns demands identical doubles, with no rounding
                // tolerance.
                EXPECT_EQ(std::bit_cast<uint64_t>(got->hits[i].score), std::bit_cast<uint64_t>(expected[i].second)) << i;
                EXPECT_EQ(got->hits[i].lsn, expected[i].first);
            }
            if (k > 0) {
                EXPECT_LE(got->stats.peak_bytes, got->stats.reserved_bytes);
            }
        }
    }
}

// The pool of size 0 is the probe: a query that tried to reserve workspace would fail, so success
// with no hits shows that none was reserved. The last query on that pool has real matches and must
// fail, which proves the probe works.
TEST(TextV4ExactSearch, EmptyAnswersReadAndReserveNothing) {
    const Segment s = build_segment({{"cat dog", {}}, {"cat", {}}, {"dog bird", {}}});
    const auto reader = open_reader(s);
    const SearchWorkspacePool empty_pool(0);  // any reservation fails
    auto stats = [](std::vector<std::pair<std::string, uint64_t>> df) {
        text::GlobalBm25Stats g;
        // These totals match the segment: three documents of 2, 1 and 2 words, which gives an
        // average length of 5/3.
        g.doc_count = 3;
        g.total_len = 5;
        for (auto& [t, d] : df) g.df[t] = d;
        return g;
    };
    const auto g = stats({{"cat", 2}, {"dog", 2}, {"bird", 1}, {"zebra", 0}});
    TextV4Query absent{{"zebra"}, {}, {}};
    EXPECT_TRUE(exact_search(*reader, absent, g, {}, 10, empty_pool, ReadContext{})->hits.empty());
    TextV4Query phrase_absent{{"cat"}, {{"cat", "zebra"}}, {}};
    EXPECT_TRUE(exact_search(*reader, phrase_absent, g, {}, 10, empty_pool, ReadContext{})->hits.empty());
    TextV4Query cat{{"cat"}, {}, {}};
    EXPECT_TRUE(exact_search(*reader, cat, g, {}, 0, empty_pool, ReadContext{})->hits.empty());
    EXPECT_TRUE(exact_search(*reader, TextV4Query{}, g, {}, 10, empty_pool, ReadContext{})->hits.empty());
    EXPECT_FALSE(exact_search(*reader, cat, g, {}, 10, empty_pool, ReadContext{}).ok());

    // "cat zebra" with zebra in no document returns cat's hits; k above N acts as N.
    TextV4Query cat_zebra{{"cat", "zebra"}, {}, {}};
    auto r = exact_search(*reader, cat_zebra, g, {}, 50, roomy_pool(), ReadContext{});
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->hits.size(), 2u);
    // Both documents hold "cat" once, so only length separates them. Relative lengths 0.6 and 1.2
    // give BM25 denominators of 2.05 and 2.725, and the smaller one scores higher.
    EXPECT_EQ(r->hits[0].node_id, read_node(2));  // the shorter document first
    // Without a df for zebra the statistics are unusable.
    auto missing = exact_search(*reader, cat_zebra, stats({{"cat", 2}}), {}, 5, roomy_pool(), ReadContext{});
    EXPECT_EQ(missing.error().message(), "invariant violation: global BM25 statistics omit query term \"zebra\"");
}

// The deadline has already passed when the search starts. With 1023 matching documents it still
// finishes, and one more document turns the same query into a Timeout.
TEST(TextV4ExactSearch, DeadlineIsFirstCheckedAtThe1024thPop) {
    for (int n : {1023, 1024}) {
        std::vector<Doc> docs(n, Doc{"word", {}});
        const Segment s = build_segment(docs, SegmentOptions{false, {}, 256, 128});
        const auto reader = open_reader(s);
        text::GlobalBm25Stats g;
        g.doc_count = n;
        g.total_len = n;
        // Half the true document frequency, since the word is in all n documents. The search is
        // expected to work from the supplied statistics even though they disagree with the
        // segment.
        g.df["word"] = n / 2;
        ReadContext expired;
        expired.deadline = ReadContext::Clock::now() - std::chrono::seconds(1);
        auto r = exact_search(*reader, TextV4Query{{"word"}, {}, {}}, g, {}, 3, roomy_pool(), expired);
        if (n == 1023) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(r->hits.size(), 3u);
            EXPECT_EQ(r->hits[0].node_id, read_node(1));  // equal scores: ascending ordinals
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_TRUE(r.error().is<storage_error::Timeout>()) << r.error().message();
        }
    }
}

TEST(TextV4ExactSearch, OrdinalHitsSortBestFirst) {
    std::vector<std::pair<uint64_t, double>> small = {{4, 1.0}, {2, 2.0}, {1, 1.0}};
    sort_ordinal_hits(small);
    EXPECT_EQ(small, (std::vector<std::pair<uint64_t, double>>{{2, 2.0}, {1, 1.0}, {4, 1.0}}));
    std::vector<std::pair<uint64_t, double>> large;
    // Ordinals go in descending from 30 to 1 with scores cycling through 0, 1 and 2, so each group
    // of ten equal scores starts in the reverse of the required order.
    for (uint64_t i = 0; i < 30; ++i) large.push_back({30 - i, static_cast<double>(i % 3)});
    sort_ordinal_hits(large);
    for (size_t i = 1; i < large.size(); ++i) {
        EXPECT_TRUE(large[i - 1].second > large[i].second ||
                    (large[i - 1].second == large[i].second && large[i - 1].first < large[i].first));
    }
}

}  // namespace
}  // namespace korvel::text_v4
