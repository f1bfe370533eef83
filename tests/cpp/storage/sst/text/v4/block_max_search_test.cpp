#include "storage/sst/text/v4/block_max_search.h"

#include <gtest/gtest.h>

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

// Skewed random corpora (a few frequent words, many rare ones, long and short documents) so
// that windows can be skipped; block-max must answer exactly as the exhaustive search.
TEST(TextV4BlockMaxSearch, EqualsTheExhaustiveSearch) {
    const uint32_t seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    std::vector<std::string> vocab;
    for (int i = 0; i < 30; ++i) vocab.push_back("w" + std::to_string(i));
    uint64_t skipped = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        std::vector<Doc> docs;
        std::vector<std::vector<std::string>> words;
        const int n = 20 + static_cast<int>(rng() % 200);
        for (int i = 0; i < n; ++i) {
            std::vector<std::string> w;
            const int len = 1 + static_cast<int>(rng() % (rng() % 4 == 0 ? 40 : 6));
            std::string text;
            for (int j = 0; j < len; ++j) {
                // Zipf-like: low indexes far more often.
                const size_t at = std::min<size_t>(vocab.size() - 1, (rng() % 30) * (rng() % 30) / 29);
                w.push_back(vocab[at]);
                text += vocab[at] + " ";
            }
            words.push_back(w);
            docs.push_back({text, {{"c", FilterValue::of_i64(static_cast<int64_t>(rng() % 3))}}});
        }
        SegmentOptions o;
        o.filter_properties = {"c"};
        o.posting_block = 1 + rng() % 6;
        o.dictionary_block = 1 + rng() % 4;
        const Segment s = build_segment(docs, o);
        const auto reader = open_reader(s);
        for (int q = 0; q < 12; ++q) {
            TextV4Query query;
            const int plain = 1 + static_cast<int>(rng() % 4);
            for (int j = 0; j < plain; ++j) query.terms.push_back(vocab[rng() % vocab.size()]);
            std::sort(query.terms.begin(), query.terms.end());
            query.terms.erase(std::unique(query.terms.begin(), query.terms.end()), query.terms.end());
            if (rng() % 4 == 0) query.terms.push_back("zebra");
            if (rng() % 4 == 0) {
                const auto& d = words[rng() % words.size()];
                if (d.size() >= 2) query.groups.push_back({d[0], d[1]});
            }
            if (rng() % 5 == 0) query.prefixes.push_back("w1");
            std::vector<NativeFilterPredicate> predicates;
            if (rng() % 3 == 0) predicates.push_back({"c", {FilterValue::of_i64(static_cast<int64_t>(rng() % 3))}});
            std::vector<std::string> terms = query.terms;
            for (const auto& g : query.groups) terms.insert(terms.end(), g.begin(), g.end());
            if (!query.prefixes.empty())
                for (const auto& v : vocab)
                    if (v.starts_with("w1")) terms.push_back(v);
            const auto stats = read_testing::word_stats(words, terms);
            const uint64_t k = 1 + rng() % 12;

            auto exact = exact_search(*reader, query, stats, predicates, k, roomy_pool(), ReadContext{});
            auto fast = block_max_search(*reader, query, stats, predicates, k, roomy_pool(), ReadContext{});
            ASSERT_TRUE(exact.ok()) << exact.error().message();
            ASSERT_TRUE(fast.ok()) << fast.error().message();
            EXPECT_EQ(fast->path, BlockMaxPath::BlockMax);
            ASSERT_EQ(fast->hits.size(), exact->hits.size()) << q;
            for (size_t i = 0; i < exact->hits.size(); ++i) {
                EXPECT_EQ(fast->hits[i].node_id, exact->hits[i].node_id) << i;
                EXPECT_EQ(std::bit_cast<uint64_t>(fast->hits[i].score), std::bit_cast<uint64_t>(exact->hits[i].score)) << i;
            }
            EXPECT_EQ(fast->stats.applied_predicates, exact->stats.applied_predicates);
            EXPECT_LE(fast->stats.peak_bytes, fast->stats.reserved_bytes);
            EXPECT_LE(fast->stats.fetched_blocks, exact->stats.fetched_blocks);
            skipped += fast->stats.skipped_blocks;
        }
    }
    EXPECT_GT(skipped, 0u);  // the corpora are shaped so that some windows are skipped
}

TEST(TextV4BlockMaxSearch, AnswersExhaustivelyWhenTheStatisticsAreNotTheSegments) {
    const Segment s = build_segment({{"cat dog", {}}, {"cat", {}}, {"dog bird", {}}});
    const auto reader = open_reader(s);
    text::GlobalBm25Stats g{3, 5, {{"cat", 2}}};
    const TextV4Query cat{{"cat"}, {}, {}};
    auto own = block_max_search(*reader, cat, g, {}, 10, roomy_pool(), ReadContext{});
    ASSERT_TRUE(own.ok()) << own.error().message();
    EXPECT_EQ(own->path, BlockMaxPath::BlockMax);
    ASSERT_EQ(own->hits.size(), 2u);
    EXPECT_EQ(own->hits[0].node_id, read_node(2));  // the shorter document first

    // Statistics of a larger generation: the same hits with the generation's idf.
    text::GlobalBm25Stats wider{4, 7, {{"cat", 2}}};
    auto other = block_max_search(*reader, cat, wider, {}, 10, roomy_pool(), ReadContext{});
    ASSERT_TRUE(other.ok()) << other.error().message();
    EXPECT_EQ(other->path, BlockMaxPath::NonAuthoritativeBase);
    auto exact = exact_search(*reader, cat, wider, {}, 10, roomy_pool(), ReadContext{});
    EXPECT_EQ(other->hits, exact->hits);

    // A phrase token absent from the segment returns nothing without a reservation.
    const SearchWorkspacePool none(0);
    const TextV4Query phrase{{}, {{"cat", "zebra"}}, {}};
    auto nothing = block_max_search(*reader, phrase, g, {}, 10, none, ReadContext{});
    ASSERT_TRUE(nothing.ok()) << nothing.error().message();
    EXPECT_TRUE(nothing->hits.empty());
    auto refused = block_max_search(*reader, cat, g, {}, 10, none, ReadContext{});
    ASSERT_FALSE(refused.ok());
    const auto* e = refused.error().get_if<storage_error::QueryWorkspaceExceeded>();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->operation, "text v4 base block-max search");
}

TEST(TextV4BlockMaxSearch, EqualScoresKeepTheSmallerNode) {
    const Segment s = build_segment({{"x cat", {}}, {"cat y", {}}, {"dog", {}}});
    const auto reader = open_reader(s);
    const text::GlobalBm25Stats g{3, 5, {{"cat", 2}}};
    auto r = block_max_search(*reader, TextV4Query{{"cat"}, {}, {}}, g, {}, 1, roomy_pool(), ReadContext{});
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->hits.size(), 1u);
    EXPECT_EQ(r->hits[0].node_id, read_node(1));
}

}  // namespace
}  // namespace korvel::text_v4
