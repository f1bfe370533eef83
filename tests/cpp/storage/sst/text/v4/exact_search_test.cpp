#include "storage/sst/text/v4/exact_search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include "text_v4_read_test_util.h"

namespace korvel::text_v4 {
namespace {

using read_testing::build_segment;
using read_testing::open_reader;
using read_testing::roomy_pool;
using read_testing::Doc;
using read_testing::read_node;
using read_testing::Segment;
using read_testing::SegmentOptions;

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// BM25 written out from its definition, over the documents' words.
struct Oracle {
    std::vector<std::vector<std::string>> docs;
    std::vector<int64_t> category;

    text::GlobalBm25Stats stats(const std::vector<std::string>& query_terms) const {
        return read_testing::word_stats(docs, query_terms);
    }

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
            if (allowed && std::find(allowed->begin(), allowed->end(), category[i]) == allowed->end()) continue;
            bool phrase_ok = true;
            for (const auto& g : groups) {
                bool found = false;
                for (size_t p = 0; p + g.size() <= d.size() && !found; ++p)
                    found = std::equal(g.begin(), g.end(), d.begin() + static_cast<ptrdiff_t>(p));
                phrase_ok = phrase_ok && found;
            }
            if (!phrase_ok) continue;
            double score = 0.0;
            bool any = false;
            for (const auto& t : terms) {  // ascending
                const double tf = static_cast<double>(std::count(d.begin(), d.end(), t));
                if (tf == 0) continue;
                any = true;
                double df = 0;
                for (const auto& e : docs) df += std::find(e.begin(), e.end(), t) != e.end();
                const double idf = std::log(((n - df) + 0.5) / (df + 0.5) + 1.0);
                const double r = static_cast<double>(d.size()) / std::max(avgdl, 1.0);
                score += (tf * 2.5 * idf) / ((r * 0.75 + 0.25) * 1.5 + tf);
            }
            if (any && score > 0 && std::isfinite(score)) hits.emplace_back(static_cast<uint32_t>(i + 1), score);
        }
        std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        if (hits.size() > k) hits.resize(k);
        return hits;
    }
};

TEST(TextV4ExactSearch, RandomCorporaMatchTheOracle) {
    const uint32_t seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    const std::vector<std::string> vocab = {"ant", "ape", "apple", "bat", "bee", "cat", "cow", "dog", "eel", "elk"};
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        Oracle oracle;
        std::vector<Doc> docs;
        const int n = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) {
            std::string text;
            const int len = 1 + static_cast<int>(rng() % 12);
            for (int j = 0; j < len; ++j) text += vocab[rng() % vocab.size()] + " ";
            const int64_t cat = rng() % 4;
            oracle.docs.push_back(words_of(text));
            oracle.category.push_back(cat);
            docs.push_back({text, {{"c", FilterValue::of_i64(cat)}}});
        }
        SegmentOptions o;
        o.filter_properties = {"c"};
        o.posting_block = 1 + rng() % 5;
        o.dictionary_block = 1 + rng() % 4;
        const Segment s = build_segment(docs, o);
        const auto reader = open_reader(s);

        for (int q = 0; q < 8; ++q) {
            TextV4Query query;
            const int plain = static_cast<int>(rng() % 3);
            for (int j = 0; j < plain; ++j) query.terms.push_back(vocab[rng() % vocab.size()]);
            if (rng() % 3 == 0) query.terms.push_back("zebra");  // in no document
            if (rng() % 3 == 0) {
                const auto& d = oracle.docs[rng() % oracle.docs.size()];
                if (d.size() >= 2) {
                    const size_t at = rng() % (d.size() - 1);
                    query.groups.push_back({d[at], d[at + 1]});
                }
            }
            if (rng() % 3 == 0) query.prefixes.push_back(rng() % 2 ? "a" : "b");
            std::optional<std::vector<int64_t>> allowed;
            std::vector<NativeFilterPredicate> predicates;
            if (rng() % 2) {
                allowed = std::vector<int64_t>{};
                NativeFilterPredicate p{"c", {}};
                for (int64_t c = 0; c < 4; ++c) {
                    if (rng() % 2) {
                        allowed->push_back(c);
                        p.values.push_back(FilterValue::of_i64(c));
                    }
                }
                predicates.push_back(p);
            }
            const uint64_t k = rng() % (n + 6);

            std::set<std::string> all(query.terms.begin(), query.terms.end());
            for (const auto& g : query.groups) all.insert(g.begin(), g.end());
            for (const auto& p : query.prefixes)
                for (const auto& v : vocab)
                    if (v.starts_with(p)) all.insert(v);
            const std::vector<std::string> terms(all.begin(), all.end());
            const auto expected = oracle.search(terms, query.groups, allowed, k);
            auto got = exact_search(*reader, query, oracle.stats(terms), predicates, k, roomy_pool(), ReadContext{});
            ASSERT_TRUE(got.ok()) << got.error().message();
            ASSERT_EQ(got->hits.size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(got->hits[i].node_id, read_node(expected[i].first)) << i;
                EXPECT_EQ(std::bit_cast<uint64_t>(got->hits[i].score), std::bit_cast<uint64_t>(expected[i].second)) << i;
                EXPECT_EQ(got->hits[i].lsn, expected[i].first);
            }
            if (k > 0) {
                EXPECT_LE(got->stats.peak_bytes, got->stats.reserved_bytes);
            }
        }
    }
}

TEST(TextV4ExactSearch, EmptyAnswersReadAndReserveNothing) {
    const Segment s = build_segment({{"cat dog", {}}, {"cat", {}}, {"dog bird", {}}});
    const auto reader = open_reader(s);
    const SearchWorkspacePool empty_pool(0);  // any reservation fails
    auto stats = [](std::vector<std::pair<std::string, uint64_t>> df) {
        text::GlobalBm25Stats g;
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
    EXPECT_EQ(r->hits[0].node_id, read_node(2));  // the shorter document first
    // Without a df for zebra the statistics are unusable.
    auto missing = exact_search(*reader, cat_zebra, stats({{"cat", 2}}), {}, 5, roomy_pool(), ReadContext{});
    EXPECT_EQ(missing.error().message(), "invariant violation: global BM25 statistics omit query term \"zebra\"");
}

TEST(TextV4ExactSearch, DeadlineIsFirstCheckedAtThe1024thPop) {
    for (int n : {1023, 1024}) {
        std::vector<Doc> docs(n, Doc{"word", {}});
        const Segment s = build_segment(docs, SegmentOptions{false, {}, 256, 128});
        const auto reader = open_reader(s);
        text::GlobalBm25Stats g;
        g.doc_count = n;
        g.total_len = n;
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
    for (uint64_t i = 0; i < 30; ++i) large.push_back({30 - i, static_cast<double>(i % 3)});
    sort_ordinal_hits(large);
    for (size_t i = 1; i < large.size(); ++i) {
        EXPECT_TRUE(large[i - 1].second > large[i].second ||
                    (large[i - 1].second == large[i].second && large[i - 1].first < large[i].first));
    }
}

}  // namespace
}  // namespace korvel::text_v4
