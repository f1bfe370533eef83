// The vector index query procedure against a fake search: argument checks in order, the index
// found by exact name, what the search is handed, and the hits as rows under YIELD.
#include <gtest/gtest.h>

#include "graph/vector_query.h"
#include "graph_test_util.h"
#include "storage/memtable/memtable.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {
namespace {

using graph_testing::GraphSession;
using graph_testing::node_id;

// A snapshot whose manifest declares the vector indexes `vec` (Doc.embedding, dot) and `Vec`.
class VectorQuery : public ::testing::Test {
protected:
    // The session supplies only a manifest state and a store. The indexes are entries pushed into
    // a copy of that manifest, and no index is built, which is enough because the search itself is
    // faked.
    VectorQuery() {
        g_.node(1);
        g_.commit();
        base_.emplace(g_.session().snapshot());
        LoadedManifest state = base_->manifest_state();
        // The two names differ only in case, while label and metric differ too, so a lookup that
        // ignored case would show up as the wrong target in the request.
        for (auto [name, label, metric] : {std::tuple{"vec", "Doc", Metric::Dot}, {"Vec", "Other", Metric::Cosine}}) {
            auto d = VectorIndexDescriptor::make(name, label, "embedding", 2, metric, 16, 32, 1.2f, Quantization::None);
            EXPECT_TRUE(d.ok());
            state.manifest.vector_indexes.push_back(*d);
        }
        // An empty memtable replaces the session's own, while the store is shared with `base_`.
        snapshot_.emplace(std::move(state), std::make_shared<const Memtable>(), base_->store());
    }

    // Runs the CALL through the procedure with the fake search; every request it receives is
    // kept, and it answers with `hits_`.
    ExecResult<std::vector<Row>> call(const std::string& statement, const Params& params = {}) {
        // The clause below is a reference into this parse result, so the result has to stay alive
        // until the procedure returns. The statement's first clause must be the CALL, since
        // std::get throws on any other kind.
        auto q = cypher::parse(statement);
        EXPECT_TRUE(q.ok()) << statement;
        const auto& clause = std::get<cypher::CallProcedureClause>(q->first.clauses[0].node);
        std::vector<ProcedureYield> yields;
        // A yield without an alias is output under its own name. A statement without YIELD leaves
        // the list empty, and the rows then carry both `node` and `score`.
        for (const auto& y : clause.yields) yields.push_back({y.name.name, y.alias ? y.alias->name : y.name.name});
        ReadContext context;
        ProcedureCall c{clause.namespace_, clause.name, clause.args, yields, *snapshot_, params, context, {}, std::nullopt, std::nullopt};
        VectorSearch fake{
            [](const RuntimeValue* filter) -> ExecResult<std::optional<cypher::Expr>> {
                // Refusing a string gives the tests a conversion error whose text they can
                // recognise when it comes back through the procedure.
                if (filter && filter->get_if<std::string>())
                    return err(ExecError(EvalError::without_span("filter must be a map")));
                // A null pointer means the call gave no filter; the empty optional then reaches
                // the search as a request without a predicate.
                if (!filter) return std::optional<cypher::Expr>();
                // The predicate is just a literal holding the filter's debug text, so a test can
                // compare it with `filter.debug()` and see that the whole value arrived.
                return std::optional<cypher::Expr>(cypher::Expr({}, cypher::Literal{filter->debug()}));
            },
            [this](const VectorSearchRequest& r) -> ExecResult<std::vector<Row>> {
                // Recording happens only here, so an empty `requests_` proves that a call was
                // refused before the search ran.
                requests_.push_back(Seen::of(r));
                return hits_;
            },
        };
        return query_vector_index(c, fake);
    }

    // Gives the bare message of an evaluation error, or the general message of any other kind. A
    // call that unexpectedly succeeds fails the test and yields an empty string.
    std::string refusal(const std::string& statement, const Params& params = {}) {
        auto r = call(statement, params);
        EXPECT_FALSE(r.ok()) << statement;
        if (r.ok()) return "";
        if (auto* e = r.error().get_if<exec_error::Eval>()) return e->error.message;
        return r.error().message();
    }

    // Declared first and therefore destroyed last, after both snapshots derived from it.
    GraphSession g_;
    std::optional<Snapshot> base_;
    std::optional<Snapshot> snapshot_;
    // What the search was handed; the request itself only borrows it.
    struct Seen {
        RuntimeValue query;
        uint64_t k = 0;
        std::optional<uint64_t> ef;
        // Kept as an address, so a test can tell the caller's own snapshot from a copy of it.
        const Snapshot* snapshot = nullptr;
        std::string label, property;
        uint8_t metric = 0;
        std::string filter;  // "no filter" without a predicate
        std::optional<std::vector<NativeFilterTerm>> native_terms;
        std::string node_binding, score_binding;

        // Copies the borrowed query, label, property and bindings into owned values, as they are
        // read after the call has ended. A predicate must be the string literal made by the fake
        // converter, because std::get throws for another value type.
        static Seen of(const VectorSearchRequest& r) {
            return Seen{*r.query,
                        r.k,
                        r.ef,
                        r.snapshot,
                        std::string(r.label.value_or("(none)")),
                        std::string(r.property),
                        r.metric,
                        r.predicate ? std::get<std::string>(r.predicate->get_if<cypher::Literal>()->value) : "no filter",
                        r.native_filters,
                        std::string(r.node_binding),
                        std::string(r.score_binding)};
        }
    };
    // Grows by one per search within a test, so the index is the order of the calls that got that
    // far.
    std::vector<Seen> requests_;
    std::vector<Row> hits_;
};

TEST_F(VectorQuery, ArgumentsAreCheckedInOrderBeforeTheIndex) {
    struct Case {
        const char* call;
        const char* message;
    };
    // Too few and too many arguments are both answered with this same text.
    const char* usage = "db.index.vector.queryNodes(indexName, k, queryVector [, {ef: \u2026, filter: {\u2026}}])";
    // Where a row holds several mistakes, the earliest check decides: (1, -1, 'x') is wrong in all
    // three places but reports only `indexName`. An explicit null for `ef` is refused rather than
    // taken as absent, and 2.0 is refused for `k` although it is a whole number.
    const std::vector<Case> cases = {
        {"CALL db.index.vector.querynodes('vec', 1, [1])",
         "unknown procedure `db.index.vector.querynodes` (supported: queryNodes)"},
        {"CALL db.index.vector.queryNodes('vec', 2)", usage},
        {"CALL db.index.vector.queryNodes('vec', 2, [1], {}, 5)", usage},
        {"CALL db.index.vector.queryNodes(1, -1, 'x')", "queryNodes `indexName` must be a string"},
        {"CALL db.index.vector.queryNodes('vec', -1, [1.0, 2.0])", "queryNodes `k` must be a non-negative integer"},
        {"CALL db.index.vector.queryNodes('vec', 2.0, [1.0, 2.0])", "queryNodes `k` must be a non-negative integer"},
        // The index is looked up last: a bad k is reported for a name no index bears.
        {"CALL db.index.vector.queryNodes('nope', -1, [1.0])", "queryNodes `k` must be a non-negative integer"},
        {"CALL db.index.vector.queryNodes('vec', 1, [1, 'a'])", "queryNodes `queryVector` must be a list or vector()"},
        {"CALL db.index.vector.queryNodes('vec', 1, 'a')", "queryNodes `queryVector` must be a list or vector()"},
        {"CALL db.index.vector.queryNodes('vec', 1, [1], [])", "queryNodes optional fourth argument must be a map"},
        {"CALL db.index.vector.queryNodes('vec', 1, [1], {ef: null})",
         "queryNodes option `ef` must be a non-negative integer"},
        {"CALL db.index.vector.queryNodes('vec', 1, [1], {ef: -2})",
         "queryNodes option `ef` must be a non-negative integer"},
        {"CALL db.index.vector.queryNodes('vec', 1, [1], {filter: 'x'})", "filter must be a map"},
        {"CALL db.index.vector.queryNodes('VEC', 1, [1])", "no vector index named `VEC`"},
        {"CALL db.index.vector.queryNodes($missing, 1, [1])", "parameter `$missing` not provided"},
        // A later argument is not evaluated once an earlier one failed.
        {"CALL db.index.vector.queryNodes('vec', -1, $missing)", "queryNodes `k` must be a non-negative integer"},
    };
    // No parameters are passed, which is what leaves `$missing` unbound.
    for (const Case& c : cases) EXPECT_EQ(refusal(c.call), c.message) << c.call;
    EXPECT_TRUE(requests_.empty());
}

TEST_F(VectorQuery, TheSearchGetsTheIndexTargetAndConvertedArguments) {
    // Zero is a valid `k` and still reaches the search, and the integer 1 in the list is converted
    // to a float.
    ASSERT_TRUE(call("CALL db.index.vector.queryNodes('vec', 0, [1, 2.5])").ok());
    // Mixes equality and `in` conditions on one key with a range condition on another, to show
    // which of them also become native terms.
    const RuntimeValue filter = RuntimeValue::map(
        {{"status", RuntimeValue::map({{"EQ", RuntimeValue::string("x")},
                                       {"in", RuntimeValue::list({RuntimeValue::string("y"), RuntimeValue::string("z")})}})},
         {"rank", RuntimeValue::map({{"gt", RuntimeValue::integer(3)}})}});
    ASSERT_TRUE(call("CALL db.index.vector.queryNodes('Vec', 3, $v, {ef: 40, other: 1, filter: $f})",
                     {{"v", RuntimeValue::vector8({2, -4}, 0.25f)}, {"f", filter}})
                    .ok());
    ASSERT_TRUE(call("CALL db.index.vector.queryNodes('vec', 1, vector([0.5, 1]), {other: 1})").ok());
    ASSERT_EQ(requests_.size(), 3u);
    const auto& a = requests_[0];
    EXPECT_EQ(a.query, RuntimeValue::vector({1.0f, 2.5f}));
    EXPECT_EQ(a.k, 0u);
    EXPECT_FALSE(a.ef.has_value());
    // Compares addresses: the search gets the very snapshot the call was made with.
    EXPECT_EQ(a.snapshot, &*snapshot_);
    // Label, property and metric are not in the statement; they come from the descriptor found by
    // name.
    EXPECT_EQ(a.label, "Doc");
    EXPECT_EQ(a.property, "embedding");
    EXPECT_EQ(a.metric, static_cast<uint8_t>(Metric::Dot));
    EXPECT_EQ(a.filter, "no filter");
    EXPECT_FALSE(a.native_terms.has_value());
    EXPECT_EQ(a.node_binding, "node");
    EXPECT_EQ(a.score_binding, "score");
    const auto& b = requests_[1];
    // The 8-bit vector is expanded by its scale: 2 * 0.25 = 0.5 and -4 * 0.25 = -1.0.
    EXPECT_EQ(b.query, RuntimeValue::vector({0.5f, -1.0f}));
    EXPECT_EQ(b.k, 3u);
    EXPECT_EQ(b.ef, std::optional<uint64_t>(40));
    EXPECT_EQ(b.label, "Other");
    EXPECT_EQ(b.filter, filter.debug());
    // `EQ` gives one term with x and `in` gives one term with y and z, both on `status`. The `gt`
    // on `rank` gives no term and is carried only by the predicate.
    EXPECT_EQ(b.native_terms, (std::vector<NativeFilterTerm>{{"status", {Value::str("x")}},
                                                             {"status", {Value::str("y"), Value::str("z")}}}));
    // Options with only other keys behave like none.
    EXPECT_EQ(requests_[2].filter, "no filter");
    EXPECT_FALSE(requests_[2].ef.has_value());
}

TEST_F(VectorQuery, HitsBecomeRowsInTheSearchOrder) {
    const RuntimeValue n1 = RuntimeValue::node(NodeValue{node_id(1), {"Doc"}, {}});
    const RuntimeValue n2 = RuntimeValue::node(NodeValue{node_id(2), {"Doc"}, {}});
    // Node 2 comes before node 1, so sorting by id would be noticed. The second row has a column
    // too many and the third has no node.
    hits_ = {Row{{"node", n2}, {"score", RuntimeValue::float64(0.9)}},
             Row{{"node", n1}, {"score", RuntimeValue::float64(0.4)}, {"extra", RuntimeValue::integer(1)}},
             Row{{"score", RuntimeValue::float64(0.1)}}};
    auto all = call("CALL db.index.vector.queryNodes('vec', 3, [1, 0])");
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0], (Row{{"node", n2}, {"score", RuntimeValue::float64(0.9)}}));
    // The `extra` column is dropped, as it is not an output of the procedure.
    EXPECT_EQ((*all)[1], (Row{{"node", n1}, {"score", RuntimeValue::float64(0.4)}}));
    // A missing column becomes null and the row is kept.
    EXPECT_EQ((*all)[2], (Row{{"node", RuntimeValue::null()}, {"score", RuntimeValue::float64(0.1)}}));
    auto scores = call("CALL db.index.vector.queryNodes('vec', 3, [1, 0]) YIELD score");
    ASSERT_TRUE(scores.ok());
    EXPECT_EQ(*scores, (std::vector<Row>{Row{{"score", RuntimeValue::float64(0.9)}},
                                         Row{{"score", RuntimeValue::float64(0.4)}},
                                         Row{{"score", RuntimeValue::float64(0.1)}}}));
    // With no hits there is no row to project, so the unknown column must be refused from the
    // YIELD list itself.
    hits_.clear();
    EXPECT_EQ(refusal("CALL db.index.vector.queryNodes('vec', 3, [1, 0]) YIELD distance"),
              "procedure `db.index.vector.queryNodes` has no output column `distance` (available: node, score)");
}

}  // namespace
}  // namespace korvel::walker
