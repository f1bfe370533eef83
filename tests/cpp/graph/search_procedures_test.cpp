// The search procedures over a label split between flushed tables and the memtable, with
// updates and deletions: the text leg's three routes (no filter, filter with k, filter without
// k) must agree on which nodes pass and on their scores, and hybrid rows must come from both
// legs in fused order.
#include <gtest/gtest.h>

#include "graph_test_util.h"
#include "storage/flush/check_counter.h"

namespace korvel::walker {
namespace {

using graph_testing::node_id;
using graph_testing::run_call;

struct Hit {
    NodeId id;
    double score = 0.0;
    friend bool operator==(const Hit&, const Hit&) = default;
};

std::vector<Hit> hits_of(const std::vector<Row>& rows) {
    std::vector<Hit> out;
    for (const Row& row : rows) {
        const NodeValue* n = row.at("node").get_if<NodeValue>();
        const double* s = row.at("score").get_if<double>();
        EXPECT_TRUE(n && s);
        if (n && s) out.push_back({n->id, *s});
    }
    return out;
}

std::vector<Hit> search_hits(const Snapshot& snapshot, const std::string& call) {
    auto rows = run_call(snapshot, call);
    EXPECT_TRUE(rows.ok()) << call << ": " << (rows.ok() ? "" : rows.error().message());
    return rows.ok() ? hits_of(*rows) : std::vector<Hit>{};
}

// The [node, score] rows of a call, nodes whole.
std::vector<std::pair<RuntimeValue, RuntimeValue>> node_rows(const Snapshot& snapshot, const std::string& call) {
    auto rows = run_call(snapshot, call);
    EXPECT_TRUE(rows.ok()) << call << ": " << (rows.ok() ? "" : rows.error().message());
    std::vector<std::pair<RuntimeValue, RuntimeValue>> out;
    if (rows.ok())
        for (const Row& row : *rows) out.emplace_back(row.at("node"), row.at("score"));
    return out;
}

class SearchProcedures : public ::testing::Test {
protected:
    graph_testing::GraphSession g;
    std::map<NodeId, std::string> tags;

    void doc(uint64_t i, const std::string& body, const std::string& tag, std::vector<float> emb) {
        doc_in(g, i, body, tag, std::move(emb));
        tags[node_id(i)] = tag;
    }

    void doc_in(graph_testing::GraphSession& session, uint64_t i, const std::string& body, const std::string& tag,
                std::vector<float> emb) {
        ASSERT_TRUE(session.session()
                        .upsert_node(node_id(i), {"Doc"},
                                     {{"body", Value::str(body)}, {"tag", Value::str(tag)}, {"emb", Value::vec(emb)}})
                        .ok());
    }

    // Docs 0 .. n-1 in two flushed tables with disjoint keys and nothing in the memtable, so a
    // label is read table by table as its batches are decoded; ties in the scores are many.
    void disjoint_docs(graph_testing::GraphSession& session, uint64_t n) {
        for (uint64_t half : {0, 1}) {
            for (uint64_t i = half * n / 2; i < (half + 1) * n / 2; ++i)
                doc_in(session, i, i % 2 ? "ant bee" : "cat", i % 3 ? "a" : "b", {float(i % 7), float(i % 3)});
            session.commit();
            session.flush();
        }
    }

    void SetUp() override {
        const std::vector<std::string> words = {"ant", "bee", "cat", "dog", "eel"};
        std::mt19937 rng(23);
        auto text = [&] {
            std::string s;
            for (size_t n = 1 + rng() % 5; n > 0; --n) s += words[rng() % words.size()] + " ";
            return s;
        };
        for (uint64_t i = 0; i < 40; ++i) doc(i, text(), i % 3 ? "a" : "b", {float(rng() % 5), float(rng() % 5)});
        g.commit();
        g.flush();
        // Rewritten, moved to another label and deleted after the flush.
        for (uint64_t i = 30; i < 50; ++i) doc(i, text(), i % 2 ? "a" : "b", {float(rng() % 5), 1.0f});
        ASSERT_TRUE(g.session().upsert_node(node_id(3), {"Other"}, {{"body", Value::str("cat cat")}}).ok());
        ASSERT_TRUE(g.session().tombstone_node(node_id(4)).ok());
        tags.erase(node_id(3));
        tags.erase(node_id(4));
        g.commit();
    }
};

TEST_F(SearchProcedures, TextRoutesAgreeOnFilteredHitsAndScores) {
    const Snapshot s = g.session().snapshot();
    for (const std::string query : {"cat", "dog eel", "\\\"bee cat\\\" ant"}) {
        const std::string base = "CALL search.bm25({label: 'Doc', text_property: 'body', query: \"" + query + "\"";
        const std::vector<Hit> all = search_hits(s, base + "})");
        ASSERT_FALSE(all.empty()) << query;
        std::vector<Hit> tagged_a;
        for (const Hit& h : all) {
            ASSERT_TRUE(tags.contains(h.id)) << "a node not under the label: " << query;
            if (tags.at(h.id) == "a") tagged_a.push_back(h);
        }
        // The filter drops rows after the statistics are counted: same scores, same order.
        EXPECT_EQ(search_hits(s, base + ", filter: {tag: 'a'}})"), tagged_a) << query;
        for (size_t k : {size_t{1}, size_t{3}, tagged_a.size() + 5}) {
            const std::vector<Hit> want(tagged_a.begin(), tagged_a.begin() + std::min(k, tagged_a.size()));
            EXPECT_EQ(search_hits(s, base + ", k: " + std::to_string(k) + ", filter: {tag: {`in`: ['a']}}})"), want)
                << query << " k " << k;
            const std::vector<Hit> top(all.begin(), all.begin() + std::min(k, all.size()));
            EXPECT_EQ(search_hits(s, base + ", k: " + std::to_string(k) + "})"), top) << query << " k " << k;
        }
    }
}

TEST_F(SearchProcedures, HybridRowsPassTheFilterInFusedOrder) {
    const Snapshot s = g.session().snapshot();
    const std::string legs =
        "label: 'Doc', query_text: 'cat dog', text_property: 'body', query_vector: [1.0, 2.0], vector_property: 'emb'";
    for (const std::string fusion : {"rrf", "linear"}) {
        const std::vector<Hit> all = search_hits(s, "CALL search.hybrid({" + legs + ", fusion: '" + fusion + "', k: 100})");
        ASSERT_FALSE(all.empty());
        for (size_t i = 1; i < all.size(); ++i)
            EXPECT_TRUE(all[i - 1].score > all[i].score ||
                        (all[i - 1].score == all[i].score && all[i - 1].id < all[i].id))
                << fusion << " at " << i;
        const std::vector<Hit> filtered =
            search_hits(s, "CALL search.hybrid({" + legs + ", fusion: '" + fusion + "', k: 100, filter: {tag: 'b'}})");
        ASSERT_FALSE(filtered.empty());
        for (const Hit& h : filtered) EXPECT_EQ(tags.at(h.id), "b") << fusion;
    }
}

// Without a filter the exact vector scan reads only the stored vectors and looks the best nodes
// up afterwards; with one it reads whole nodes. A filter every node passes must not change a
// row, node properties and labels included, under any metric, over memtable and tables alike.
TEST_F(SearchProcedures, VectorScanWithoutFilterAnswersAsTheWholeNodeRead) {
    graph_testing::GraphSession flushed;
    disjoint_docs(flushed, 40);
    for (const auto& [state, s] : {std::pair<std::string, Snapshot>{"memtable over a table", g.session().snapshot()},
                                   {"disjoint tables", flushed.session().snapshot()}}) {
        for (const std::string metric : {"cosine", "dot", "euclidean"}) {
            for (const std::string k : {"3", "100", "0"}) {
                SCOPED_TRACE(state + ", " + metric + ", k " + k);
                const std::string call = "CALL search.vector({label: 'Doc', property: 'emb', query: [1.0, 2.0], "
                                         "metric: '" + metric + "', k: " + k;
                const auto plain = node_rows(s, call + "})");
                EXPECT_EQ(plain, node_rows(s, call + ", filter: {tag: {`in`: ['a', 'b']}}})"));
                EXPECT_EQ(plain.size() == 3, k == "3");
                EXPECT_EQ(plain.empty(), k == "0");
            }
        }
    }
}

// Each procedure cut at any of its checks (the label reads below it included) reports the
// cancellation, and the same call over the same snapshot then gives the whole answer; over a
// memtable with a table under it, and over disjoint tables read one batch at a time.
TEST_F(SearchProcedures, CancelledAtAnyCheckThenWhole) {
    graph_testing::GraphSession flushed;
    disjoint_docs(flushed, 40);
    for (const Snapshot& s : {g.session().snapshot(), flushed.session().snapshot()})
    for (const std::string call :
         {"CALL search.bm25({label: 'Doc', text_property: 'body', query: 'cat dog'})",
          "CALL search.bm25({label: 'Doc', text_property: 'body', query: 'cat', filter: {tag: 'a'}})",
          "CALL search.vector({label: 'Doc', property: 'emb', query: [1.0, 2.0], k: 20})",
          "CALL search.vector({label: 'Doc', property: 'emb', query: [1.0, 2.0], k: 20, filter: {tag: 'a'}})",
          "CALL search.hybrid({label: 'Doc', query_text: 'bee', text_property: 'body', query_vector: [2.0, 1.0], "
          "vector_property: 'emb', k: 20})"}) {
        SCOPED_TRACE(call);
        const std::vector<Hit> whole = search_hits(s, call);
        ASSERT_FALSE(whole.empty());
        const uint64_t cancelled = graph_testing::cut_at_every_check(
            [&](ReadContext& context) { return run_call(s, call, {}, {}, context); },
            [&](const auto& rows) { EXPECT_EQ(hits_of(*rows), whole); },
            [&] { ASSERT_EQ(search_hits(s, call), whole); });
        EXPECT_GE(cancelled, 2u);
    }
}

// Scoring a label row by row looks at the call's limits every thousand rows or so on top of
// the label read's own looks, whether the rows come batch by batch (disjoint tables) or all at
// once from the reconciling read (a memtable over the tables): a count, as cutting each of
// thousands of checks takes too long.
TEST_F(SearchProcedures, VectorScanChecksEveryFewRows) {
    constexpr uint64_t kDocs = 20000;
    graph_testing::GraphSession flushed;
    disjoint_docs(flushed, kDocs);
    for (const bool memtable : {false, true}) {
        SCOPED_TRACE(memtable ? "memtable over the tables" : "disjoint tables");
        if (memtable) {
            doc_in(flushed, 7, "bee", "a", {1.0f, 1.0f});
            flushed.commit();
        }
        const Snapshot s = flushed.session().snapshot();
        const uint64_t read = graph_testing::checks_of([&] {
            EXPECT_TRUE(s.visit_label_rows("Doc", {"emb"}, [](NodeRecord) { return ExecResult<void>{}; }).ok());
        });
        const uint64_t call = graph_testing::checks_of([&] {
            EXPECT_EQ(search_hits(s, "CALL search.vector({label: 'Doc', property: 'emb', query: [1.0, 2.0], k: 5})").size(),
                      5u);
        });
        EXPECT_GE(call, read + kDocs / 1024);
    }
}

}  // namespace
}  // namespace korvel::walker
