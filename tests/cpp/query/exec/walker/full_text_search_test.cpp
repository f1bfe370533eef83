/*
 * Runs full-text search over a small corpus and checks which nodes come back, in what order, and
 * which limits refuse the search. The corpus is written through a session, partly flushed and
 * partly left in the memtable, and each test searches one snapshot of it with a workspace pool.
 * The pool's room, a result budget and a document size limit each lead to a refusal; the last two
 * are set through environment variables for the length of a block. The tests are repeated for each
 * storage backend.
 */
#include "query/exec/walker/full_text_search.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "query/exec/expr/expr_test_util.h"
#include "storage/ingest/session_fixture.h"
#include "storage/read/snapshot.h"

namespace korvel::testing {
namespace {

// Sets a variable for the scope of one check.
struct EnvVar {
    // The last argument makes `setenv` replace a value that is already set.
    EnvVar(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~EnvVar() { ::unsetenv(name_); }
    // The pointer is kept without a copy, so the name must outlive this object; the string
    // literals used here do.
    const char* name_;
};

class FullTextSearchTest : public SessionTest {
protected:
    // Docs 1..5 flushed, 6 and 7 in the memtable; 8 has no text; 9 carries another label.
    std::unique_ptr<WriterSession> corpus() {
        auto s = open_session();
        const std::vector<std::string> texts = {"cat dog", "cat", "dog bird", "the cat sat", "bird"};
        for (size_t i = 0; i < texts.size(); ++i) {
            // `n` repeats the node's number, which lets a filter on `n` pick nodes by number.
            PropertyMap p{{"body", Value::str(texts[i])}, {"n", Value::i64(static_cast<int64_t>(i + 1))}};
            EXPECT_TRUE(s->upsert_node(node_n(i + 1), {"Doc"}, p).ok());
        }
        // The flush has to come before the later upserts: those are only committed, which is what
        // leaves them in the memtable.
        EXPECT_TRUE(flush_session(*s, ns).ok());
        // Differs from the other texts in both property and case, so it is found only if `title`
        // is searched and `Cat` matches the term `cat`.
        EXPECT_TRUE(s->upsert_node(node_n(6), {"Doc"}, PropertyMap{{"title", Value::str("Cat")}, {"n", Value::i64(6)}}).ok());
        EXPECT_TRUE(s->upsert_node(node_n(7), {"Doc"}, PropertyMap{{"body", Value::str("cat cat")}, {"n", Value::i64(7)}}).ok());
        EXPECT_TRUE(s->upsert_node(node_n(8), {"Doc"}, PropertyMap{{"n", Value::i64(8)}}).ok());
        EXPECT_TRUE(s->upsert_node(node_n(9), {"Other"}, PropertyMap{{"body", Value::str("cat")}}).ok());
        EXPECT_TRUE(s->commit_batch().ok());
        return s;
    }

    // Keeps the order of the hits, so comparing ids also checks the ranking.
    static std::vector<NodeId> ids(const std::vector<text::SearchHit>& hits) {
        std::vector<NodeId> out;
        for (const auto& h : hits) out.push_back(h.node_id);
        return out;
    }
};

const text::FullTextQuery kCat{{"cat"}, {}, {}};

TEST_P(FullTextSearchTest, ScoresTheLabelAndFiltersAfterCounting) {
    auto s = corpus();
    const Snapshot snap = s->snapshot();
    const SearchWorkspacePool pool(1 << 30);
    const std::vector<std::string> props = {"body", "title"};
    // Without a k every match is returned. Node 7 holds the term twice, nodes 2 and 6 are the one
    // word alone, node 1 has two words and node 4 three.
    auto all = search_procs::full_text_search(std::nullopt, snap, "Doc", props, kCat, std::nullopt, pool);
    ASSERT_TRUE(all.ok()) << all.error().message();
    // Shorter documents and more occurrences first; node 9 has another label, 8 no text.
    EXPECT_EQ(ids(*all), (std::vector<NodeId>{node_n(7), node_n(2), node_n(6), node_n(1), node_n(4)}));

    // A filter drops rows from the answer but not from the statistics: the kept scores are the
    // unfiltered ones.
    const cypher::Expr even = expr::testing::parse_return("node.n % 2 = 0");
    // The filter holds a pointer to the expression, so `even` must outlive `f`. The list names
    // `n`, the property the expression reads.
    search_procs::FullTextFilter f{&even, nullptr, {"n"}};
    // The filter has to run before the cut to k. Of the ranking 7, 2, 6, 1, 4 the even nodes are
    // 2, 6, 4, and the first two are kept; cutting to two first would leave node 2 alone.
    auto filtered = search_procs::full_text_search(2, snap, "Doc", props, kCat, f, pool);
    ASSERT_TRUE(filtered.ok()) << filtered.error().message();
    ASSERT_EQ(ids(*filtered), (std::vector<NodeId>{node_n(2), node_n(6)}));
    // Node 2 is first here and second in the unfiltered answer, hence the different indexes.
    EXPECT_EQ((*filtered)[0].score, (*all)[1].score);

    // k = 0 and an empty query read and reserve nothing, even with a pool of no room.
    const SearchWorkspacePool empty(0);
    EXPECT_TRUE(search_procs::full_text_search(0, snap, "Doc", props, kCat, std::nullopt, empty)->empty());
    EXPECT_TRUE(search_procs::full_text_search(3, snap, "Doc", props, {}, std::nullopt, empty)->empty());
    auto refused = search_procs::full_text_search(3, snap, "Doc", props, kCat, std::nullopt, empty);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find("exact full-text fallback requires"), std::string::npos)
        << refused.error().message();
}

TEST_P(FullTextSearchTest, ResultBudgetWithoutKAndDocumentLimit) {
    auto s = corpus();
    const Snapshot snap = s->snapshot();
    const SearchWorkspacePool pool(1 << 30);
    {
        // The estimate is 320 bytes a row, so five rows need exactly 1600 and the budget is
        // inclusive. The spaces and the plus sign check that the value is still read as a number.
        EnvVar budget("KORVEL_SEARCH_MAX_RESULT_BYTES", " +1600 ");  // five rows
        auto five = search_procs::full_text_search(std::nullopt, snap, "Doc", {"body", "title"}, kCat, std::nullopt, pool);
        ASSERT_TRUE(five.ok()) << five.error().message();
        EXPECT_EQ(five->size(), 5u);
    }
    {
        // Four rows' worth is 4 * 320 = 1280, so the fifth match takes the estimate to 1600 and
        // the search is refused rather than shortened.
        EnvVar budget("KORVEL_SEARCH_MAX_RESULT_BYTES", "1280");  // four rows
        auto over = search_procs::full_text_search(std::nullopt, snap, "Doc", {"body", "title"}, kCat, std::nullopt, pool);
        ASSERT_FALSE(over.ok());
        EXPECT_EQ(over.error().message(),
                  "storage: full-text search without a finite k requires an estimated 1600 result bytes, exceeding "
                  "KORVEL_SEARCH_MAX_RESULT_BYTES=1280; provide k, raise the limit, or use a streaming result API");
        // A k lifts the budget.
        EXPECT_TRUE(search_procs::full_text_search(10, snap, "Doc", {"body", "title"}, kCat, std::nullopt, pool).ok());
    }
    {
        EnvVar limit("KORVEL_BM25_MAX_DOCUMENT_BYTES", "10");  // "the cat sat" is 11 bytes
        // Asking for one hit does not help: a document over the limit fails the search instead of
        // being skipped. The other `body` texts have at most 8 bytes, so node 4 is the one
        // refused.
        auto big = search_procs::full_text_search(1, snap, "Doc", {"body"}, kCat, std::nullopt, pool);
        ASSERT_FALSE(big.ok());
        EXPECT_NE(big.error().message().find("document contains 11 UTF-8 bytes"), std::string::npos)
            << big.error().message();
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, FullTextSearchTest, ::testing::ValuesIn(testing::backends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel::testing
