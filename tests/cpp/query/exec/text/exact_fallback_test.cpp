/*
 * Checks the exact full-text fallback, which scans node records twice instead of reading a text
 * segment. The first pass gathers document, token and prefix counts into ExactFallbackStats; the
 * second scores each row with an ExactFallbackScorer built from those finished counts. The run
 * helper drives both passes over the same rows with the settings held in Scan, while tests of
 * limits and cut-backs call the steps directly to see the state between rows. The last test hands
 * the gathered counts to the segment search and expects the same nodes, order and score bits.
 */
#include "query/exec/text/exact_fallback.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <random>

#include "storage/sst/text/v4/text_v4_read_test_util.h"
#include "query/exec/expr/expr_test_util.h"
#include "storage/sst/text/v4/exact_search.h"
#include "soak.h"

namespace korvel::text {
namespace {

using text_v4::read_testing::read_node;

NodeRecord node(uint32_t n, PropertyMap props) {
    NodeRecord r;
    r.id = read_node(n);
    r.labels = {"Doc"};
    r.properties = std::move(props);
    return r;
}

NodeRecord doc(uint32_t n, std::string body) { return node(n, {{"body", Value::str(std::move(body))}}); }

// Settings for one run; the defaults search only "body", with a 1 MiB limit and no filter. The
// filter is a borrowed pointer, so the expression must outlive the run.
struct Scan {
    std::vector<std::string> properties = {"body"};
    uint64_t byte_limit = 1 << 20;
    ReadContext ctx;
    const cypher::Expr* filter = nullptr;
    Params params;
};

// Both passes over `rows` as the driver runs them; the hits or the first error.
ExecResult<std::vector<SearchHit>> run(const std::vector<NodeRecord>& rows, const FullTextQuery& q, uint64_t k,
                                       const Scan& s = {}, ExactFallbackStats* out_stats = nullptr) {
    // The scorer can only be built after the last row has been counted, because its scores rest on
    // counts over all the rows. An error in this pass returns before out_stats is written; an
    // error in the second pass leaves the caller with the complete counts.
    ExactFallbackStats stats = ExactFallbackStats::begin(q, s.properties, s.byte_limit, s.ctx);
    for (const NodeRecord& r : rows) KORVEL_TRY(exact_fallback_collect_stats(stats, r));
    if (out_stats) *out_stats = stats;
    ExactFallbackScorer scorer = ExactFallbackScorer::from_stats(stats, q, k, s.filter, &s.params);
    for (const NodeRecord& r : rows) KORVEL_TRY(exact_fallback_score_row(scorer, r));
    return scorer.take_hits();
}

// Reads the node number from byte 15 of the id alone, which is enough because the tests that use
// this helper number their nodes from 1 to 10.
std::vector<uint32_t> ids_of(const std::vector<SearchHit>& hits) {
    std::vector<uint32_t> out;
    for (const auto& h : hits) out.push_back(h.node_id.bytes[15]);
    return out;
}

TEST(ExactFallback, WhatCountsAsADocument) {
    struct Case {
        const char* name;
        PropertyMap props;
        uint64_t docs;
        uint64_t tokens;
    };
    // A node counts as a document once one requested property holds a string, even if that string
    // yields no token: "!?, --" gives 1 document and 0 tokens. Values that are not strings are
    // passed over, so a number beside "cat" still leaves 1 document with 1 token.
    const std::vector<Case> cases = {
        {"no requested property", {{"other", Value::str("cat")}}, 0, 0},
        {"not a string", {{"body", Value::i64(7)}, {"title", Value::boolean(true)}}, 0, 0},
        {"no properties", {}, 0, 0},
        {"punctuation only", {{"body", Value::str("!?, --")}}, 1, 0},
        {"empty string", {{"body", Value::str("")}}, 1, 0},
        {"two properties", {{"title", Value::str("Cat")}, {"body", Value::str("dog cat")}}, 1, 3},
        {"a string beside a number", {{"title", Value::i64(1)}, {"body", Value::str("cat")}}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scan s;
        s.properties = {"title", "body"};
        ExactFallbackStats stats;
        auto hits = run({node(1, c.props)}, {{"cat"}, {}, {}}, 10, s, &stats);
        ASSERT_TRUE(hits.ok()) << hits.error().message();
        EXPECT_EQ(stats.doc_count, c.docs);
        EXPECT_EQ(stats.total_tokens, c.tokens);
        // Every case that has tokens also contains "cat", so the token count also tells whether
        // the node must be a hit.
        EXPECT_EQ(hits->size(), c.tokens > 0 ? 1u : 0u);
    }
}

// The strings form one token stream in the order of s.properties. Title first gives "the quick
// brown fox", where the phrase spans the boundary between the two properties.
TEST(ExactFallback, PhraseRunsAcrossPropertiesInRequestedOrder) {
    const NodeRecord n = node(1, {{"title", Value::str("the quick")}, {"body", Value::str("brown fox")}});
    FullTextQuery q{{}, {{"quick", "brown"}}, {}};
    Scan s;
    s.properties = {"title", "body"};
    EXPECT_EQ(run({n}, q, 5, s)->size(), 1u);
    s.properties = {"body", "title"};  // "brown fox the quick": no "quick brown"
    EXPECT_EQ(run({n}, q, 5, s)->size(), 0u);
}

TEST(ExactFallback, ByteLimitBoundaryFailsAlreadyInPassOne) {
    const std::vector<NodeRecord> rows = {node(1, {{"a", Value::str("cat ")}, {"b", Value::str("dog")}}), doc(2, "cat")};
    Scan s;
    s.properties = {"a", "b"};
    s.byte_limit = 7;  // "cat " + "dog"
    EXPECT_EQ(run(rows, {{"cat"}, {}, {}}, 5, s)->size(), 1u);
    // One byte below the first row's total. The second row has only 3 bytes and would fit, yet a
    // single oversized document fails the whole search instead of being skipped.
    s.byte_limit = 6;
    auto failed = run(rows, {{"cat"}, {}, {}}, 5, s);
    ASSERT_FALSE(failed.ok());
    ASSERT_NE(failed.error().get_if<exec_error::Storage>(), nullptr);
    EXPECT_EQ(failed.error().get_if<exec_error::Storage>()->error.message(),
              "exact full-text fallback document contains 7 UTF-8 bytes across its configured string fields, exceeding "
              "KORVEL_BM25_MAX_DOCUMENT_BYTES=6; raise both this limit and KORVEL_SEARCH_WORKSPACE_MAX_BYTES with "
              "matching process headroom");
    // Pass 1 has no filter: a filter that would exclude the node does not save the search.
    ExactFallbackStats stats = ExactFallbackStats::begin({{"cat"}, {}, {}}, s.properties, 6, s.ctx);
    EXPECT_FALSE(exact_fallback_collect_stats(stats, rows[0]).ok());
    // Pass 2 checks the size before it evaluates the filter.
    const cypher::Expr never = expr::testing::parse_return("false");
    // Built by hand because run() would stop in the first pass and never reach this check. The
    // scorer takes the limit of 6 from the stats even though their only row was refused.
    ExactFallbackScorer scorer = ExactFallbackScorer::from_stats(stats, {{"cat"}, {}, {}}, 5, &never, nullptr);
    auto scored = exact_fallback_score_row(scorer, rows[0]);
    ASSERT_FALSE(scored.ok());
    EXPECT_NE(scored.error().get_if<exec_error::Storage>(), nullptr);
}

TEST(ExactFallback, ZeroKKeepsNothingAndThreeKCutsBackAtSix) {
    std::vector<NodeRecord> rows;
    for (uint32_t i = 1; i <= 10; ++i) rows.push_back(doc(i, "cat"));  // all tie
    EXPECT_TRUE(run(rows, {{"cat"}, {}, {}}, 0)->empty());

    ExactFallbackStats stats = ExactFallbackStats::begin({{"cat"}, {}, {}}, {"body"}, 1 << 20, ReadContext{});
    for (auto& r : rows) ASSERT_TRUE(exact_fallback_collect_stats(stats, r).ok());
    ExactFallbackScorer zero = ExactFallbackScorer::from_stats(stats, {{"cat"}, {}, {}}, 0, nullptr, nullptr);
    // The threshold is the hit count at which the list is cut back to k. It is 2k but at least 1,
    // so k = 0 gives 1 and k = 3 gives 6.
    EXPECT_EQ(zero.threshold, 1u);
    ExactFallbackScorer three = ExactFallbackScorer::from_stats(stats, {{"cat"}, {}, {}}, 3, nullptr, nullptr);
    EXPECT_EQ(three.threshold, 6u);
    // Fed in descending id order, so each cut-back must keep the smallest ids among the ties.
    std::vector<size_t> sizes;
    for (size_t i = rows.size(); i-- > 0;) {
        ASSERT_TRUE(exact_fallback_score_row(three, rows[i]).ok());
        sizes.push_back(three.hits.size());
    }
    // The sixth append, id 5, reaches the threshold and cuts the hits to 5, 6, 7. Ids 4 and 3
    // bring them to five, and id 2 triggers the next cut, to 2, 3, 4. Id 1 then makes four, so
    // take_hits still has to drop one to return 1, 2, 3.
    EXPECT_EQ(sizes, (std::vector<size_t>{1, 2, 3, 4, 5, 3, 4, 5, 3, 4}));
    EXPECT_EQ(ids_of(three.take_hits()), (std::vector<uint32_t>{1, 2, 3}));
    // 2k saturates: a wrapped threshold would sort on every append.
    ExactFallbackScorer huge = ExactFallbackScorer::from_stats(stats, {{"cat"}, {}, {}}, UINT64_MAX / 2 + 7, nullptr,
                                                               nullptr);
    // This k is 2^63 + 6, so a plain doubling would wrap to 12.
    EXPECT_EQ(huge.threshold, UINT64_MAX);
}

TEST(ExactFallback, OnlyABooleanTrueFilterKeepsTheNode) {
    const std::vector<NodeRecord> rows = {
        node(1, {{"body", Value::str("cat")}, {"n", Value::i64(1)}}),
        node(2, {{"body", Value::str("cat")}, {"n", Value::i64(2)}}),
        node(3, {{"body", Value::str("cat")}}),
    };
    struct Case {
        const char* filter;
        std::vector<uint32_t> ids;
    };
    // A filter keeps a node only when it evaluates to boolean true. False, null, numbers and
    // strings all drop the node without an error, and node 3 has no n, so comparisons on it give
    // null.
    const std::vector<Case> cases = {
        {"node.n = 1", {1}},        // false for 2, null for 3
        {"node.n", {}},             // integers and null: not booleans
        {"node.n <> 5", {1, 2}},    // null for 3
        {"'yes'", {}},
        {"true", {1, 2, 3}},
        {"node.n IN $allowed", {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        const cypher::Expr e = expr::testing::parse_return(c.filter);
        Scan s;
        s.filter = &e;
        // Bound for every case, though only the last one reads it. The list [2] matches node 2
        // alone.
        s.params["allowed"] = RuntimeValue::list({RuntimeValue::integer(2)});
        auto hits = run(rows, {{"cat"}, {}, {}}, 10, s);
        ASSERT_TRUE(hits.ok()) << hits.error().message();
        EXPECT_EQ(ids_of(*hits), c.ids);
    }
    // Subtracting a string from an integer is an evaluation error. It must end the search with
    // that error and not pass for a filter that is merely not true.
    const cypher::Expr bad = expr::testing::parse_return("node.n - 'x' > 1");
    Scan s;
    s.filter = &bad;
    auto failed = run(rows, {{"cat"}, {}, {}}, 10, s);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().get_if<exec_error::Eval>(), nullptr);
}

TEST(ExactFallback, CancelAndDeadlineStopAtTheCheckCadence) {
    std::vector<NodeRecord> rows;
    for (uint32_t i = 0; i < kFallbackCheckEvery; ++i) rows.push_back(doc(i, "cat"));
    Scan s;
    // Cancelled before the first row, yet the next kFallbackCheckEvery - 1 calls still succeed,
    // because the context is looked at only on every kFallbackCheckEvery-th row. Checking more
    // often would break the loop below, and checking less often would let the last row through.
    s.ctx.cancel.cancel();
    ExactFallbackStats stats = ExactFallbackStats::begin({{"cat"}, {}, {}}, s.properties, s.byte_limit, s.ctx);
    for (uint32_t i = 0; i + 1 < kFallbackCheckEvery; ++i) ASSERT_TRUE(exact_fallback_collect_stats(stats, rows[i]).ok());
    auto stopped = exact_fallback_collect_stats(stats, rows.back());
    ASSERT_FALSE(stopped.ok());
    ASSERT_NE(stopped.error().get_if<exec_error::Storage>(), nullptr);
    EXPECT_TRUE(stopped.error().get_if<exec_error::Storage>()->error.is<storage_error::Cancelled>());
    EXPECT_EQ(stats.doc_count, kFallbackCheckEvery - 1);  // the stopped node left no trace

    // A deadline in the past: a long document stops at its 4096th token in either pass.
    Scan late;
    late.ctx.deadline = ReadContext::Clock::now() - std::chrono::seconds(1);
    std::string body;
    // One token short of the cadence, so the expired deadline goes unnoticed in the first run. The
    // trailing space makes the "w" appended for the second run a token of its own, the one that
    // triggers the check.
    for (uint64_t i = 0; i < kFallbackCheckEvery - 1; ++i) body += "w ";
    EXPECT_TRUE(run({doc(1, body)}, {{"w"}, {}, {}}, 1, late).ok());
    auto timed_out = run({doc(1, body + "w")}, {{"w"}, {}, {}}, 1, late);
    ASSERT_FALSE(timed_out.ok());
    // An expired deadline surfaces as Timeout itself, whereas the cancellation above arrives as a
    // Storage error wrapping Cancelled.
    EXPECT_TRUE(timed_out.error().is<exec_error::Timeout>());
    EXPECT_EQ(timed_out.error().message(), "query exceeded the configured timeout");
}

TEST(ExactFallback, PrefixKeepsTheSixtyFourSmallestWithExactCounts) {
    std::vector<NodeRecord> rows;
    // 100 distinct "p.." tokens; later documents repeat the small ones, the first ones are large.
    for (uint32_t i = 0; i < 100; ++i) rows.push_back(doc(i, "p" + std::to_string(999 - i)));
    // These raise p900 and p901 from 1 document each to 4. The rows before them run from p999 down
    // to p900, so large tokens enter first and must give way to smaller ones without upsetting the
    // counts of those kept.
    for (uint32_t i = 0; i < 3; ++i) rows.push_back(doc(200 + i, "p900 p901 q"));
    ExactFallbackStats stats;
    auto hits = run(rows, {{}, {}, {"p"}}, 1000, {}, &stats);
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(stats.expansions.size(), 1u);
    const auto& m = stats.expansions[0];
    ASSERT_EQ(m.size(), 64u);
    EXPECT_EQ(m.begin()->first, "p900");
    EXPECT_EQ(m.begin()->second, 4u);
    EXPECT_EQ(m.at("p901"), 4u);
    EXPECT_EQ(std::prev(m.end())->first, "p963");
    // With k at 1000 nothing is cut for rank. The 36 documents holding p964 to p999 get no hit,
    // because their only token is not among the kept expansions.
    EXPECT_EQ(hits->size(), 64u + 3u);  // the documents of p900..p963 and the three repeats
    // A prefix nothing matches leaves the idf map empty: no hit at all.
    EXPECT_TRUE(run(rows, {{}, {}, {"zz"}}, 10)->empty());
}

TEST(ExactFallback, TokenizesAsTheAnalyzer) {
    // CJK pairs, U+0130 and capital sigma, through the scan's token stream.
    const std::vector<NodeRecord> rows = {doc(1, "\xe4\xb8\xad\xe6\x96\x87" "abc"),  // 中文abc
                                          doc(2, "\xc4\xb0stanbul \xce\xa3\xce\x91\xce\xa3")};
    ExactFallbackStats stats;
    // Terms are given in the form the analyzer produces, not as typed. In the last one the first
    // and final letters are the same bytes, so a capital sigma at the end of a word does not take
    // its word-final form.
    FullTextQuery q{{"abc", "i\xcc\x87stanbul", "\xe4\xb8\xad\xe6\x96\x87", "\xcf\x83\xce\xb1\xcf\x83"}, {}, {}};
    std::sort(q.terms.begin(), q.terms.end());
    auto hits = run(rows, q, 5, {}, &stats);
    ASSERT_TRUE(hits.ok());
    EXPECT_EQ(stats.df, (std::vector<uint64_t>{1, 1, 1, 1}));
    // Two tokens per document: the CJK pair is a single token split off from "abc", and the second
    // document has two words.
    EXPECT_EQ(stats.total_tokens, 4u);
}

// The scan and the segment's exact search over the same random corpora: same nodes, same
// order, bit-identical scores.
TEST(ExactFallback, RandomCorporaMatchTheSegmentSearch) {
    using namespace text_v4;
    // Printed and also put in each round's trace, so that a failing corpus can be generated again.
    const auto seed = static_cast<uint32_t>(korvel::testing::test_seed());
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    const std::vector<std::string> vocab = {"ant", "ape", "apple", "bat", "bee", "cat", "cow", "dog", "eel", "elk"};
    static const SearchWorkspacePool pool(1 << 30);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        std::vector<read_testing::Doc> docs;
        std::vector<NodeRecord> rows;
        const int n = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) {
            std::string text;
            const int len = 1 + static_cast<int>(rng() % 12);
            for (int j = 0; j < len; ++j) text += vocab[rng() % vocab.size()] + (rng() % 4 ? " " : ", ");
            const int64_t cat = rng() % 4;
            docs.push_back({text, {{"c", FilterValue::of_i64(cat)}}});
            // Row i gets id i + 1, which has to agree with the id the segment gives to the i-th
            // doc, since hits are compared by node id below. The text and the c value must
            // likewise be the same on both sides.
            rows.push_back(node(static_cast<uint32_t>(i + 1), {{"body", Value::str(text)}, {"c", Value::i64(cat)}}));
        }
        read_testing::SegmentOptions o;
        o.filter_properties = {"c"};
        // Blocks of 1 to 5 are small enough for posting lists to span several of them even with at
        // most 40 documents.
        o.posting_block = 1 + rng() % 5;
        const read_testing::Segment seg = read_testing::build_segment(docs, o);
        const auto reader =
            *TextV4SegmentReader::open(std::make_shared<BytesSource>(SharedBytes(seg.object)), seg.state, seg.segment);

        for (int qn = 0; qn < 8; ++qn) {
            FullTextQuery q;
            std::set<std::string> terms;
            // Draws 0 to 2 terms, and the set removes repeats and leaves them sorted. Phrases and
            // prefixes are optional too, so a query can be entirely empty, and both searches must
            // agree on that as well.
            for (int j = static_cast<int>(rng() % 3); j > 0; --j) terms.insert(vocab[rng() % vocab.size()]);
            if (rng() % 3 == 0) terms.insert("zebra");  // in no document: "cat zebra" gives cat's hits
            q.terms.assign(terms.begin(), terms.end());
            if (rng() % 3 == 0) q.phrases.push_back({vocab[rng() % vocab.size()], vocab[rng() % vocab.size()]});
            if (rng() % 3 == 0) q.prefixes.push_back(rng() % 2 ? "a" : "b");
            std::vector<int64_t> allowed;
            for (int64_t c = 0; c < 4; ++c)
                if (rng() % 2) allowed.push_back(c);
            const bool filtered = rng() % 2;
            // Ranges from 0 to n + 5, which covers asking for nothing and asking for more hits
            // than there are documents.
            const uint64_t k = rng() % (n + 6);

            Scan s;
            // Declared outside the branch because s.filter points to it until run() has returned.
            cypher::Expr e;
            if (filtered) {
                std::string list;
                for (int64_t c : allowed) list += (list.empty() ? "" : ", ") + std::to_string(c);
                // With 0 and 2 allowed the text is "node.c IN [0, 2]". If none was drawn the list
                // is empty and no node passes, which the segment predicate must mirror with an
                // empty value list.
                e = expr::testing::parse_return("node.c IN [" + list + "]");
                s.filter = &e;
            }
            ExactFallbackStats stats;
            auto got = run(rows, q, k, s, &stats);
            ASSERT_TRUE(got.ok()) << got.error().message();

            // The segment search with the statistics the scan gathered.
            text::GlobalBm25Stats g;
            // Using the scan's own totals gives both searches the same inputs for their scores;
            // otherwise a difference in statistics could hide or mimic a difference in scoring.
            g.doc_count = stats.doc_count;
            g.total_len = stats.total_tokens;
            // The vectors scored_terms and df run in parallel, so index i must mean the same term
            // in both.
            for (size_t i = 0; i < stats.scored_terms.size(); ++i) g.df[stats.scored_terms[i]] = stats.df[i];
            // A token can be both a query term and an expansion, such as "ant" with the prefix
            // "a". The assignment replaces its count instead of adding to it, so the document is
            // not counted twice.
            for (const auto& m : stats.expansions)
                for (const auto& [t, df] : m) g.df[t] = df;
            TextV4Query tq{q.terms, q.phrases, q.prefixes};
            std::vector<NativeFilterPredicate> preds;
            if (filtered) {
                NativeFilterPredicate p{"c", {}};
                for (int64_t c : allowed) p.values.push_back(FilterValue::of_i64(c));
                preds.push_back(p);
            }
            auto want = exact_search(*reader, tq, g, preds, k, pool, ReadContext{});
            ASSERT_TRUE(want.ok()) << want.error().message();
            // The sizes are asserted first because the loop below indexes both hit lists with the
            // same i.
            ASSERT_EQ(got->size(), want->hits.size());
            for (size_t i = 0; i < got->size(); ++i) {
                EXPECT_EQ((*got)[i].node_id, want->hits[i].node_id) << i;
                // Comparing bits leaves no tolerance for rounding, so adding up score parts in
                // another order on one side can fail here even if the ranking stays the same.
                EXPECT_EQ(std::bit_cast<uint64_t>((*got)[i].score), std::bit_cast<uint64_t>(want->hits[i].score)) << i;
            }
        }
    }
}

}  // namespace
}  // namespace korvel::text
