/*
 * Checks that the pruned searches of a text segment return what the exhaustive search returns,
 * down to the bits of the scores. Random corpora and queries go through exact_search and
 * block_max_search under the segment's own statistics, then through exact_search and
 * segment_search under larger ones. Small hand-written segments pin down which path is reported,
 * when workspace is reserved and how ties are broken. Counters gathered over the random rounds
 * guard against a run that passes without having skipped a block or matched a phrase.
 */
#include "storage/sst/text/v4/block_max_search.h"

#include <gtest/gtest.h>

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

// Scores are compared by their bits, so a different rounding in the last place fails. The size
// assertion comes first because it ends this helper before the loop could index past a shorter
// list; it does not end the calling test.
void expect_same_hits(const std::vector<TextV4ExactHit>& got, const std::vector<TextV4ExactHit>& want, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].node_id, want[i].node_id) << i;
        EXPECT_EQ(std::bit_cast<uint64_t>(got[i].score), std::bit_cast<uint64_t>(want[i].score)) << i;
    }
}

// Skewed random corpora (a few frequent words, many rare ones, long and short documents) so
// that windows can be skipped; block-max must answer exactly as the exhaustive search, phrase
// queries (whose group tokens lead) included, and so must the pruned search of a segment under
// statistics of a larger generation.
TEST(TextV4BlockMaxSearch, EqualsTheExhaustiveSearch) {
    const auto seed = static_cast<uint32_t>(korvel::testing::test_seed());
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    std::vector<std::string> vocab;
    for (int i = 0; i < 30; ++i) vocab.push_back("w" + std::to_string(i));
    uint64_t skipped = 0, phrases = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        // Between 20 and 219 documents; about one in four may run to 40 words, the rest to 6. The
        // word index is the product of two draws divided by 29, so draws of 10 and 10 pick word 3,
        // and only 29 with 29 reaches word 29.
        const read_testing::RandomCorpus corpus = read_testing::random_corpus(
            rng, 20 + rng() % 200, [&] { return 1 + rng() % (rng() % 4 == 0 ? 40 : 6); },
            // Zipf-like: low indexes far more often.
            [&]() -> const std::string& { return vocab[std::min<size_t>(vocab.size() - 1, (rng() % 30) * (rng() % 30) / 29)]; });
        const auto reader = open_reader(corpus.segment);
        for (int q = 0; q < 12; ++q) {
            const read_testing::RandomQuery r = read_testing::random_query(rng, corpus, vocab, 4, {"w1"});
            const auto stats = read_testing::word_stats(corpus.words, r.terms);
            const uint64_t k = 1 + rng() % 12;

            auto exact = exact_search(*reader, r.query, stats, r.predicates, k, roomy_pool(), ReadContext{});
            auto fast = block_max_search(*reader, r.query, stats, r.predicates, k, roomy_pool(), ReadContext{});
            ASSERT_TRUE(exact.ok()) << exact.error().message();
            ASSERT_TRUE(fast.ok()) << fast.error().message();
            EXPECT_EQ(fast->path, BlockMaxPath::BlockMax);
            SCOPED_TRACE("query " + std::to_string(q) + (r.query.groups.empty() ? "" : " phrase") +
                         (r.query.prefixes.empty() ? "" : " prefix") + " terms " + std::to_string(r.terms.size()));
            expect_same_hits(fast->hits, exact->hits, "block-max");
            EXPECT_EQ(fast->stats.applied_predicates, exact->stats.applied_predicates);
            EXPECT_LE(fast->stats.peak_bytes, fast->stats.reserved_bytes);
            EXPECT_LE(fast->stats.fetched_blocks, exact->stats.fetched_blocks);
            skipped += fast->stats.skipped_blocks;
            // Counts only phrase queries that found something, since two empty answers would agree
            // without exercising phrase matching.
            phrases += !r.query.groups.empty() && !exact->hits.empty();

            // The extra 7 documents and 40 tokens shift the scores, so pruning has to stay exact
            // under statistics other than the segment's own.
            text::GlobalBm25Stats wider = stats;
            wider.doc_count += 7;
            wider.total_len += 40;
            auto exact_wider = exact_search(*reader, r.query, wider, r.predicates, k, roomy_pool(), ReadContext{});
            auto pruned = segment_search(*reader, r.query, wider, r.predicates, k, roomy_pool(), ReadContext{});
            ASSERT_TRUE(exact_wider.ok()) << exact_wider.error().message();
            ASSERT_TRUE(pruned.ok()) << pruned.error().message();
            expect_same_hits(pruned->hits, exact_wider->hits, "segment search");
            EXPECT_LE(pruned->stats.peak_bytes, pruned->stats.reserved_bytes);
        }
    }
    EXPECT_GT(skipped, 0u);  // the corpora are shaped so that some windows are skipped
    EXPECT_GT(phrases, 0u);
}

TEST(TextV4BlockMaxSearch, AnswersExhaustivelyWhenTheStatisticsAreNotTheSegments) {
    const Segment s = build_segment({{"cat dog", {}}, {"cat", {}}, {"dog bird", {}}});
    const auto reader = open_reader(s);
    // The segment's own figures: three documents, 2 + 1 + 2 = 5 tokens, and cat in two of the
    // documents.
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
    // Four documents and seven tokens no longer match the segment, and the reported path changes
    // with them.
    EXPECT_EQ(other->path, BlockMaxPath::NonAuthoritativeBase);
    auto exact = exact_search(*reader, cat, wider, {}, 10, roomy_pool(), ReadContext{});
    EXPECT_EQ(other->hits, exact->hits);

    // A phrase token absent from the segment returns nothing without a reservation.
    const SearchWorkspacePool none(0);
    const TextV4Query phrase{{}, {{"cat", "zebra"}}, {}};
    auto nothing = block_max_search(*reader, phrase, g, {}, 10, none, ReadContext{});
    ASSERT_TRUE(nothing.ok()) << nothing.error().message();
    EXPECT_TRUE(nothing->hits.empty());
    // The same zero-sized pool refuses a query whose term is present, which shows that the phrase
    // above got by without reserving anything.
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
    // Both cat documents have two tokens and one occurrence of the term, so their scores are
    // equal, and k = 1 leaves room for just one of them.
    auto r = block_max_search(*reader, TextV4Query{{"cat"}, {}, {}}, g, {}, 1, roomy_pool(), ReadContext{});
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->hits.size(), 1u);
    EXPECT_EQ(r->hits[0].node_id, read_node(1));
}

}  // namespace
}  // namespace korvel::text_v4
