/*
 * Tests bm25_search end to end over small stores built from write histories, where the first list
 * of changes becomes the base segment and each later list a delta. The search helper runs a read
 * on a fresh snapshot with a large workspace pool and a neutral environment, while brute_force
 * recomputes the answer from the final documents alone. The random test holds the two against each
 * other bit for bit. The other tests build a tiny history, disturb the objects, the cache, the
 * pool or the deadline, and check whether the read gives hits, a fallback or an error. A fixture
 * must be built before its segments are damaged or its faults injected, since the paths come from
 * the built segments.
 */
#include "storage/search_read/bm25_read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <set>

#include "soak.h"
#include "text_generation_fixture.h"

namespace korvel {
namespace {

using search_lsm_read::bm25_search;
using search_lsm_read::Bm25SearchOutcome;
using search_lsm_read::NativeFilter;
using search_read_test::Change;
using search_read_test::node;
using search_read_test::TextGeneration;
using testing::StoreOp;
using Kind = ObjectStoreError::Kind;
using OutcomeKind = Bm25SearchOutcome::Kind;

// One pool shared by the whole test binary, so the reference stays valid as a default argument. It
// is large enough that only the tests that pass their own pool of 4096 bytes meet the workspace
// bounds.
const SearchWorkspacePool& roomy_pool() {
    static const SearchWorkspacePool pool(1 << 30);
    return pool;
}

text::Bm25QueryTerms q(std::vector<std::string> terms, std::vector<std::vector<std::string>> phrases = {},
                       std::vector<std::string> prefixes = {}) {
    // The three lists are filled by position: plain terms, then phrases, then prefixes. q({}) is
    // therefore the empty query.
    return {std::move(terms), std::move(phrases), std::move(prefixes)};
}

// Takes a snapshot of the fixture's current state on each call and sets no client cache on it, so
// damage done between two calls is seen by the second. The default lookup answers each variable
// with an empty Value, which keeps the settings of the process running the tests out of the
// results. A limit of nullopt asks for all matches.
StorageResult<Bm25SearchOutcome> search(const TextGeneration& g, std::optional<uint64_t> limit,
                                        const text::Bm25QueryTerms& query, std::vector<NativeFilter> filters = {},
                                        std::vector<NodeId> stale = {}, const SearchWorkspacePool& pool = roomy_pool(),
                                        const env::Lookup& env = [](const char*) { return env::Value(); }) {
    const Snapshot snap = g.snapshot(g.m);
    return bm25_search(limit, snap, "docs", query, filters, stale, pool, env);
}

// BM25 written out from its definition over the final documents.
std::vector<text::SearchHit> brute_force(const std::map<uint32_t, TextGeneration::Live>& live,
                                         const text::Bm25QueryTerms& query, std::optional<bool> flag,
                                         std::optional<uint64_t> limit) {
    // Collection statistics are taken over all live documents before any filter runs. A document
    // that the flag later excludes still counts in the total length, the document count and each
    // term's df.
    std::map<uint32_t, std::vector<std::string>> docs;
    double total = 0;
    for (const auto& [n, l] : live) {
        docs[n] = text::tokenize(l.text);
        total += static_cast<double>(docs[n].size());
    }
    const double count = static_cast<double>(docs.size());
    const double avgdl = docs.empty() ? 1.0 : total / count;
    // Phrase tokens are scored like plain terms, and the set counts a token once even when it is
    // both a term and part of a phrase. Prefixes are not expanded here, so callers must compare
    // only queries without them.
    std::set<std::string> terms(query.terms.begin(), query.terms.end());
    for (const auto& p : query.phrases) terms.insert(p.begin(), p.end());
    std::vector<text::SearchHit> hits;
    for (const auto& [n, d] : docs) {
        // The filter drops a document from the hits only; the statistics above and the df below
        // still include it.
        if (flag && live.at(n).flag != *flag) continue;
        bool phrases = true;
        // Phrases are conditions that must all hold, unlike plain terms, of which one match is
        // enough to score. With no phrases the flag stays true and nothing is excluded.
        for (const auto& p : query.phrases) {
            bool found = false;
            // The bound is written as a sum because d.size() - p.size() would wrap around for a
            // phrase longer than the document. With two phrase tokens and three document tokens,
            // the starts tried are 0 and 1.
            for (size_t at = 0; at + p.size() <= d.size() && !found; ++at)
                found = std::equal(p.begin(), p.end(), d.begin() + static_cast<ptrdiff_t>(at));
            phrases = phrases && found;
        }
        if (!phrases) continue;
        double score = 0.0;
        for (const auto& t : terms) {
            const double tf = static_cast<double>(std::count(d.begin(), d.end(), t));
            if (tf == 0) continue;
            double df = 0;
            for (const auto& [m, e] : docs) df += std::find(e.begin(), e.end(), t) != e.end();
            // The 1.0 inside the logarithm keeps idf positive even for a term found in every
            // document. For the documents "cat dog" and "cat", the term cat has count 2 and df 2,
            // so idf is ln(0.5 / 2.5 + 1) = ln 1.2, about 0.182.
            const double idf = std::log(((count - df) + 0.5) / (df + 0.5) + 1.0);
            const double r = static_cast<double>(d.size()) / std::max(avgdl, 1.0);
            // Continuing that example, avgdl is 1.5. "cat" has r = 0.667 and scores 0.456 / 2.125,
            // about 0.215, while the longer "cat dog" has r = 1.333 and scores 0.456 / 2.875,
            // about 0.159. Results are compared by bit pattern, so the grouping of these
            // operations and the sorted order in which terms are summed matter: an algebraically
            // equal rewrite can change the last bit and fail the random test.
            score += (tf * 2.5 * idf) / ((r * 0.75 + 0.25) * 1.5 + tf);
        }
        // A document that contains none of the terms keeps a score of 0 and is no hit.
        if (score > 0 && std::isfinite(score)) hits.push_back({node(n), score});
    }
    // Equal scores are ordered by ascending node id, which makes the order total. The limit must
    // come after the sort, or it would keep arbitrary documents instead of the best ones.
    std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
        return a.score != b.score ? a.score > b.score : a.node_id < b.node_id;
    });
    if (limit && hits.size() > *limit) hits.resize(*limit);
    return hits;
}

// Builds a text of 1 to max_len words, never an empty one, so callers may rely on a first token.
std::string words(std::mt19937& rng, const std::vector<std::string>& vocab, size_t max_len) {
    std::string text;
    const size_t len = 1 + rng() % max_len;
    // The product of two draws from 0 to 11, divided by 11, favours low indexes: 50 of the 144
    // pairs give index 0, and only 11 times 11 gives index 11. Draws of 3 and 7 give 21 / 11 = 1,
    // the second word. The skew yields both common and rare terms, and the min keeps the index in
    // range for a shorter vocabulary.
    for (size_t j = 0; j < len; ++j) text += vocab[std::min<size_t>(vocab.size() - 1, (rng() % 12) * (rng() % 12) / 11)] + " ";
    return text;
}

// Random histories written as one base plus deltas: every answer equals brute force over the
// newest versions, score for score, and equals the answer of one base rebuilt from the final
// documents; deleted and superseded versions never appear.
TEST(Bm25Read, RandomHistoriesMatchBruteForce) {
    const uint32_t seed = static_cast<uint32_t>(korvel::testing::soak_seed(20241217));
    KORVEL_SEED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::vector<std::string> vocab = {"ant", "bee", "cat", "dog", "eel", "fox", "gnu", "hen", "ibis", "jay", "kiwi", "lark"};
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        TextGeneration g;
        // The block sizes change from round to round while the rebuilt fixture keeps its defaults,
        // so comparing the two also shows that the layout does not affect the answers.
        g.posting_block = 1 + rng() % 5;
        g.dictionary_block = 1 + rng() % 4;
        // Entry 0 is the base; each entry appended below becomes one delta on top of it.
        std::vector<std::vector<Change>> history(1);
        const uint32_t n = 3 + rng() % 40;
        std::set<uint32_t> alive;
        for (uint32_t i = 1; i <= n; ++i) {
            history[0].push_back({i, words(rng, vocab, 8), rng() % 2 == 0});
            alive.insert(i);
        }
        const size_t deltas = rng() % 4;
        uint32_t next = n + 1;
        // Ids of deleted nodes. New nodes take ever higher ids, so a deleted node never returns,
        // and its id can be passed as stale without changing the expected answer.
        std::vector<NodeId> gone;
        for (size_t d = 0; d < deltas; ++d) {
            std::vector<Change> changes;
            std::set<uint32_t> touched;
            const size_t count = 1 + rng() % 8;
            for (size_t c = 0; c < count; ++c) {
                // Each delta opens with a new node: an update may rewrite a document as it was,
                // and a delta of such updates alone changes nothing, so it has no segment.
                const int kind = static_cast<int>(rng() % 3);
                // A node added here is marked as touched, so the same delta cannot delete it. At
                // least one document is thus alive after every delta, which the modulo by the
                // number of live documents further down depends on.
                if (kind == 0 || c == 0 || alive.empty()) {
                    changes.push_back({next, words(rng, vocab, 8), rng() % 2 == 0});
                    touched.insert(next);
                    alive.insert(next++);
                    continue;
                }
                auto it = alive.begin();
                std::advance(it, static_cast<long>(rng() % alive.size()));
                const uint32_t id = *it;
                // A delta holds at most one change for each node. A second draw of the same node
                // is dropped, so a delta may end up with fewer than count changes.
                if (!touched.insert(id).second) continue;
                if (kind == 1) {
                    changes.push_back({id, words(rng, vocab, 8), rng() % 2 == 0});
                } else {
                    changes.push_back({id, std::nullopt});
                    alive.erase(id);
                    gone.push_back(node(id));
                }
            }
            history.push_back(changes);
        }
        g.build(history);
        // A client's cache keeps the opened segments across the queries, with what their
        // objects' memos learned (checked version pages among it).
        const auto cache = SstCache::create(1 << 20, 0, 0, 1 << 20, 0, 0, 0, 0, 1 << 20);

        TextGeneration rebuilt;
        std::vector<Change> final_docs;
        // Only the newest version of each surviving document goes into the rebuilt base, so it has
        // neither deletions nor superseded versions to hide.
        for (const auto& [id, l] : g.live) final_docs.push_back({id, l.text, l.flag});
        if (!final_docs.empty()) rebuilt.build({final_docs});

        for (int qi = 0; qi < 10; ++qi) {
            text::Bm25QueryTerms query;
            const size_t plain = rng() % 3;
            for (size_t j = 0; j < plain; ++j) query.terms.push_back(vocab[rng() % vocab.size()]);
            std::sort(query.terms.begin(), query.terms.end());
            query.terms.erase(std::unique(query.terms.begin(), query.terms.end()), query.terms.end());
            if (rng() % 4 == 0) query.terms.push_back("zebra");  // in no segment: df 0
            // Also taken when no term was drawn, so the query is never empty. The phrase is the
            // first two tokens of a live document and therefore occurs in at least one, though the
            // flag filter may still exclude it.
            if (rng() % 3 == 0 || query.terms.empty()) {
                const auto& l = std::next(g.live.begin(), static_cast<long>(rng() % g.live.size()))->second;
                const auto tokens = text::tokenize(l.text);
                if (tokens.size() >= 2) query.phrases.push_back({tokens[0], tokens[1]});
                else query.terms.push_back(tokens[0]);
            }
            std::optional<bool> flag;
            std::vector<NativeFilter> filters;
            if (rng() % 3 == 0) {
                flag = rng() % 2 == 0;
                filters.push_back({"flag", {Value::boolean(*flag)}});
            }
            std::optional<uint64_t> limit;
            if (rng() % 4 != 0) limit = 1 + rng() % 10;
            std::vector<NodeId> stale;
            // A random subset of the deleted nodes is reported as stale. The deltas already
            // suppress them, so the read must still serve hits rather than fall back.
            for (const NodeId& id : gone)
                if (rng() % 2) stale.push_back(id);

            const auto expected = brute_force(g.live, query, flag, limit);
            auto got = search(g, limit, query, filters, stale);
            ASSERT_TRUE(got) << got.error().message();
            ASSERT_EQ(got->kind, OutcomeKind::Hits);
            ASSERT_EQ(got->hits.size(), expected.size()) << qi;
            for (size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(got->hits[i].node_id, expected[i].node_id) << qi << " " << i;
                // Scores are compared as bit patterns, with no tolerance, so a different order of
                // floating-point operations on either side shows up as a failure.
                EXPECT_EQ(std::bit_cast<uint64_t>(got->hits[i].score), std::bit_cast<uint64_t>(expected[i].score))
                    << qi << " " << i;
            }
            // The same query runs again through the cache that lives for the whole round, so later
            // queries meet segments that earlier ones opened.
            Snapshot cached = g.snapshot(g.m);
            cached.set_sst_cache(cache);
            auto kept = bm25_search(limit, cached, "docs", query, filters, stale, roomy_pool(),
                                    [](const char*) { return env::Value(); });
            ASSERT_TRUE(kept) << kept.error().message();
            EXPECT_EQ(*kept, *got) << qi;
            if (!final_docs.empty()) {
                // No stale ids are passed, because the rebuilt base never held the deleted nodes.
                auto again = search(rebuilt, limit, query, filters);
                ASSERT_TRUE(again) << again.error().message();
                EXPECT_EQ(again->hits, got->hits) << qi;
            }
        }
    }
}

// Tells apart the outcomes that depend on what the manifest holds: built segments give hits, an
// older index object alone gives NoSearchLsmState, and nothing at all gives Fallback. The last two
// fixtures are never built; the second only has descriptors added to its manifest.
TEST(Bm25Read, WhatServesTheIndex) {
    TextGeneration g;
    g.build({{{1, "cat dog"}, {2, "cat"}}});
    EXPECT_EQ(search(g, 10, q({"cat"}))->hits.size(), 2u);

    // An older whole-index object and no state: that object serves the index.
    TextGeneration legacy;
    legacy.m.text_indexes.push_back(TextIndexDescriptor{"docs", "Doc", {"body"}});
    legacy.m.ssts.push_back(search_lsm_test::index_sst(0x41, SstKind::TextIndex, "docs", 1, 5));
    EXPECT_EQ(search(legacy, 10, q({"cat"}))->kind, OutcomeKind::NoSearchLsmState);
    // Neither: nothing serves it.
    TextGeneration none;
    EXPECT_EQ(search(none, 10, q({"cat"}))->kind, OutcomeKind::Fallback);
    // Limit 0, an empty query: nothing to read.
    EXPECT_EQ(*search(g, 0, q({"cat"})), Bm25SearchOutcome{});
    EXPECT_EQ(*search(g, 10, q({})), Bm25SearchOutcome{});
}

// A missing, changed or damaged object gives Fallback; other store failures are errors.
TEST(Bm25Read, DamagedObjectsFallBack) {
    struct Case {
        std::string name;
        // Runs on the fixture after it is built and before the read.
        std::function<void(TextGeneration&)> change;
        std::string outcome;  // "hits", "fallback" or an error's message
    };
    // The kind of store failure decides the outcome: a failed precondition or a missing object
    // means that the segment is no longer the one described, so the read falls back, while a
    // Generic failure says nothing about the segment and is returned as an error. The intact case
    // shows that the history is served when nothing is disturbed.
    const std::vector<Case> cases = {
        {"intact", [](TextGeneration&) {}, "hits"},
        {"delta deleted", [](TextGeneration& g) { g.remove(g.segment_descriptor(1).path); }, "fallback"},
        {"base replaced by a longer object",
         [](TextGeneration& g) { g.put(g.segment_descriptor(0).path, std::string(g.segment_descriptor(0).size_bytes + 1, 'x')); },
         "fallback"},
        {"one footer byte of a delta flipped",
         [](TextGeneration& g) { g.flip(g.segment_descriptor(1).path, g.segment_descriptor(1).size_bytes - 30); },
         "fallback"},
        {"one byte of the barrier flipped",
         [](TextGeneration& g) { g.flip("sst/level0/t.slb", g.written.at("sst/level0/t.slb").size() - 30); },
         "fallback"},
        {"barrier deleted", [](TextGeneration& g) { g.remove("sst/level0/t.slb"); }, "fallback"},
        {"segment HEAD precondition failed",
         [](TextGeneration& g) { g.faulty->fail(StoreOp::Head, g.segment_descriptor(1).path, Kind::Precondition); },
         "fallback"},
        {"segment range read not found",
         [](TextGeneration& g) { g.faulty->fail(StoreOp::GetRange, g.segment_descriptor(0).path, Kind::NotFound); },
         "fallback"},
        {"segment range read fails otherwise",
         [](TextGeneration& g) { g.faulty->fail(StoreOp::GetRange, g.segment_descriptor(0).path, Kind::Generic); },
         "error"},
    };
    for (const Case& c : cases) {
        TextGeneration g;
        // Segment 0 is the base with nodes 1 to 3, segment 1 the delta with node 4. Each case gets
        // its own fixture, so neither damage nor injected faults carry over.
        g.build({{{1, "cat dog"}, {2, "cat"}, {3, "dog"}}, {{4, "cat cat"}}});
        c.change(g);
        auto got = search(g, 10, q({"cat"}));
        std::string outcome = !got ? "error" : got->kind == OutcomeKind::Fallback ? "fallback" : "hits";
        EXPECT_EQ(outcome, c.outcome) << c.name;
    }
}

// A client's cache keeps the segments a read opened: a later read answers the same without
// pinning them again (a HEAD that would now fail is not asked), and a read without the cache
// still pins every segment.
TEST(Bm25Read, AClientCacheKeepsTheOpenedSegments) {
    TextGeneration g;
    g.build({{{1, "cat dog"}, {2, "cat"}, {3, "dog"}}, {{4, "cat cat"}, {2, std::nullopt}}});
    const auto cache = SstCache::create(1 << 20, 0, 0, 1 << 20, 0, 0, 0, 0, 1 << 20);
    auto read = [&] {
        Snapshot snap = g.snapshot(g.m);
        snap.set_sst_cache(cache);
        return bm25_search(10, snap, "docs", q({"cat"}), {}, {}, roomy_pool(), [](const char*) { return env::Value(); });
    };
    const auto first = read();
    ASSERT_TRUE(first.ok()) << first.error().message();
    ASSERT_EQ(first->kind, OutcomeKind::Hits);
    // Nodes 1 and 4 match. Node 2 was deleted by the delta and node 3 has no cat.
    EXPECT_EQ(first->hits.size(), 2u);
    // From here on a HEAD of either segment fails with a kind that is reported as an error, not as
    // a fallback, so a second read that asked for one could not succeed.
    for (size_t i = 0; i < 2; ++i) g.faulty->fail(StoreOp::Head, g.segment_descriptor(i).path, Kind::Generic);
    const auto again = read();
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, *first);
    // Proves that the injected failures are live: without the cache the same query must pin the
    // segments and fails. Otherwise the equality above could hold even if the cache did nothing.
    EXPECT_FALSE(search(g, 10, q({"cat"})).ok());
}

// Formats an outcome for failure messages only. The first 28 characters of the id text are cut
// off, and substr throws if the text is shorter than that. Scores print with six decimals, so two
// outcomes that differ in the last bits can look the same.
std::string describe(const Bm25SearchOutcome& o) {
    std::string out = std::to_string(static_cast<int>(o.kind)) + ":";
    for (const auto& h : o.hits) out += " " + h.node_id.to_string().substr(28) + "=" + std::to_string(h.score);
    return out;
}

// Every byte of a delta flipped in turn: the read answers as before or falls back; it never
// fails and never answers differently.
TEST(Bm25Read, FlipSweepOfADelta) {
    TextGeneration g;
    g.build({{{1, "cat dog"}, {2, "cat"}, {3, "dog"}}, {{4, "cat cat"}, {2, std::nullopt}}});
    const auto intact = search(g, 10, q({"cat"})).value();
    ASSERT_EQ(intact.kind, OutcomeKind::Hits);
    const std::string path = g.segment_descriptor(1).path;
    // Copied before the first flip and written back after each step, so exactly one byte is wrong
    // at a time.
    const std::string original = g.written.at(path);
    uint64_t fallbacks = 0;
    for (size_t at = 0; at < original.size(); ++at) {
        g.flip(path, at);
        auto got = search(g, 10, q({"cat"}));
        ASSERT_TRUE(got) << at << ": " << got.error().message();
        if (got->kind == OutcomeKind::Fallback) {
            ++fallbacks;
        } else {
            // A flip may go unnoticed, for example in bytes this query does not use, but then the
            // answer must match the intact one.
            EXPECT_EQ(*got, intact) << at << " " << describe(*got) << " vs " << describe(intact);
        }
        g.put(path, original);
    }
    // Guards against an empty success: a read that ignored the delta's damage would never fall
    // back. More than half of the positions must be detected.
    EXPECT_GT(fallbacks, original.size() / 2);
}

// Each case pairs a small history with one query and the exact outcome, covering the points where
// the read changes from serving to falling back or failing.
TEST(Bm25Read, EdgesOfTheRead) {
    // Numbering from 100 keeps all names at three digits, so alphabetical order equals numeric
    // order. many_terms(22) gives t100 to t121.
    auto many_terms = [](size_t n) {
        std::vector<std::string> t;
        for (size_t i = 0; i < n; ++i) t.push_back("t" + std::to_string(100 + i));
        return t;
    };
    // Holds 30 such terms, so every term of the 21 and 22 term queries occurs in the document.
    std::string long_text;
    for (const auto& t : many_terms(30)) long_text += t + " ";
    // Holds pre1000 to pre1099. The 64 smallest terms end at pre1063, so a document with just
    // pre1063 is a hit and one with just pre1064 is not, which makes two hits with this document.
    std::string prefixed;
    for (int i = 0; i < 100; ++i) prefixed += "pre" + std::to_string(1000 + i) + " ";

    struct Case {
        std::string name;
        std::vector<std::vector<Change>> history;
        std::function<StorageResult<Bm25SearchOutcome>(const TextGeneration&)> run;
        std::string outcome;  // "hits N", "fallback" or an error's message
    };
    const SearchWorkspacePool small(4096);  // 21 query terms
    // The three stale cases show the rule: a stale node forces a fallback only while the segments
    // still show it as live. Once a delta has suppressed it, or if no segment ever held it, the
    // read serves hits. In the prefix case the base lists alpha and alpine, but the delta replaces
    // the only document with alpha, so the expansion would include a dead term.
    const std::vector<Case> cases = {
        {"21 terms at a 4096-byte pool", {{{1, long_text}}},
         [&](const TextGeneration& g) { return search(g, 5, q(many_terms(21)), {}, {}, small); }, "workspace"},
        {"22 terms at a 4096-byte pool", {{{1, long_text}}},
         [&](const TextGeneration& g) { return search(g, 5, q(many_terms(22)), {}, {}, small); }, "fallback"},
        {"22 terms counting phrase tokens", {{{1, long_text}}},
         [&](const TextGeneration& g) {
             // Splits the same 22 terms into 20 plain ones and a phrase of two, which must reach
             // the term bound just as 22 plain terms do.
             auto terms = many_terms(22);
             return search(g, 5, q({terms.begin(), terms.begin() + 20}, {{terms[20], terms[21]}}), {}, {}, small);
         }, "fallback"},
        {"a prefix of 100 terms scores its 64 smallest", {{{1, prefixed}, {2, "pre1063"}, {3, "pre1064"}}},
         [](const TextGeneration& g) { return search(g, 5, q({}, {}, {"pre"})); }, "hits 2"},
        {"a prefix whose terms died in a delta", {{{1, "alpha alpine"}, {2, "alpine"}}, {{1, "beta"}}},
         [](const TextGeneration& g) { return search(g, 5, q({}, {}, {"alp"})); }, "fallback"},
        {"a stale node the base holds live", {{{1, "cat"}, {2, "cat"}}},
         [](const TextGeneration& g) { return search(g, 5, q({"cat"}), {}, {node(2)}); }, "fallback"},
        {"a stale node a delta suppressed", {{{1, "cat"}, {2, "cat"}}, {{2, std::nullopt}}},
         [](const TextGeneration& g) { return search(g, 5, q({"cat"}), {}, {node(2)}); }, "hits 1"},
        {"a stale node no segment holds", {{{1, "cat"}}},
         [](const TextGeneration& g) { return search(g, 5, q({"cat"}), {}, {node(9)}); }, "hits 1"},
        {"a filter on a property the segments lack", {{{1, "cat"}}},
         [](const TextGeneration& g) { return search(g, 5, q({"cat"}), {{"title", {Value::str("x")}}}); },
         "fallback"},
        {"a filter value without canonical form", {{{1, "cat"}}},
         [](const TextGeneration& g) { return search(g, 5, q({"cat"}), {{"flag", {Value::null()}}}); }, "fallback"},
        {"equal LSNs with different versions", {{{1, "cat"}, {2, "cat dog"}}, {{2, "cat", false, true}}},
         [](const TextGeneration& g) { return search(g, 5, q({"cat"})); }, "fallback"},
        {"a base hit superseded by a weaker delta version", {{{1, "cat cat cat"}, {2, "cat dog dog dog"}}, {{1, "cat dog dog dog dog"}}},
         [](const TextGeneration& g) { return search(g, 1, q({"cat"})); }, "hits 1"},
        {"no limit past the result budget", {{{1, "cat"}, {2, "cat"}, {3, "cat"}}},
         [](const TextGeneration& g) {
             // Three matching documents are estimated at 960 bytes, or 320 a row, so a budget of
             // 640 admits two rows and refuses the third.
             return search(g, std::nullopt, q({"cat"}), {}, {}, roomy_pool(),
                           [](const char*) { return env::Value("640"); });  // 2 rows
         },
         "full-text search without a finite k requires an estimated 960 result bytes, exceeding "
         "KORVEL_SEARCH_MAX_RESULT_BYTES=640; provide k, raise the limit, or use a streaming result API"},
        {"no limit within the result budget", {{{1, "cat"}, {2, "cat"}}, {{3, "dog"}}},
         [](const TextGeneration& g) {
             // Three documents are live but only two contain cat. They need 2 x 320 = 640 bytes,
             // exactly the budget, so the estimate follows the matches and not the size of the
             // collection, and reaching the limit is still allowed.
             return search(g, std::nullopt, q({"cat"}), {}, {}, roomy_pool(),
                           [](const char*) { return env::Value("640"); });
         }, "hits 2"},
    };
    for (const Case& c : cases) {
        TextGeneration g;
        g.build(c.history);
        auto got = c.run(g);
        // Errors are tested first because kind exists only on a successful result. An exhausted
        // workspace is recognised by its type; any other error is compared by its full message, so
        // rewording the budget message breaks its case.
        const std::string outcome = !got ? (got.error().is<storage_error::QueryWorkspaceExceeded>() ? "workspace"
                                                                                                  : got.error().message())
                                  : got->kind == OutcomeKind::Fallback ? "fallback"
                                  : got->kind == OutcomeKind::Hits ? "hits " + std::to_string(got->hits.size())
                                                                   : "no state";
        EXPECT_EQ(outcome, c.outcome) << c.name;
    }
}

TEST(Bm25Read, DeadlineIsAnError) {
    TextGeneration g;
    g.build({{{1, "cat"}}});
    Snapshot snap = g.snapshot(g.m);
    ReadContext ctx;
    // Already one second in the past when the read starts, so the outcome does not depend on how
    // fast the machine is. The expired deadline must surface as a Timeout error and not as a
    // Fallback.
    ctx.deadline = ReadContext::Clock::now() - std::chrono::seconds(1);
    snap.set_read_context(ctx);
    auto got = bm25_search(5, snap, "docs", q({"cat"}), {}, {}, roomy_pool());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is<storage_error::Timeout>());
}

}  // namespace
}  // namespace korvel
