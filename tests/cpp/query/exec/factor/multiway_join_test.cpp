// The multi-way join: candidates from merged and intersected partner lists, relationship
// multiplicities counted at the leaf, and the refusals of plans it cannot run.
#include "query/exec/factor/factor_fixture.h"
#include "query/exec/factor/multiway_join.h"

namespace korvel::walker::testing {
namespace {

using plan::JoinEdge;
using plan::JoinVar;
constexpr auto kRight = cypher::Direction::Right;
constexpr auto kLeft = cypher::Direction::Left;

JoinVar var(std::string name, std::optional<std::string> label = std::string("P")) {
    return JoinVar{std::move(name), {}, std::move(label)};
}

LogicalPlan join_plan(std::vector<JoinVar> vars, std::vector<JoinEdge> edges, std::vector<size_t> ordering) {
    return LogicalPlan{plan::MultiwayJoin{std::move(vars), std::move(edges), std::move(ordering), true}};
}

class MultiwayJoinTest : public FactorTest {
protected:
    // Nodes 1..5 labelled P (5 also Q); a triangle 1->2->3->1 of T, with 1->2 also of U, and a
    // self loop on 4.
    void SetUp() override {
        FactorTest::SetUp();
        for (uint64_t n = 1; n <= 5; ++n) node(n, n == 5 ? std::vector<std::string>{"P", "Q"} : std::vector<std::string>{"P"});
        edge("T", 1, 2);
        edge("T", 2, 3);
        edge("T", 3, 1);
        edge("U", 1, 2);
        edge("T", 4, 4);
        edge("T", 4, 5);
        commit();
    }

    std::string rows_of(const LogicalPlan& p) {
        // Only the n property of each variable, to keep the texts short.
        auto rows = run_factor(p);
        if (!rows) return "error: " + rows.error().message();
        std::string out;
        for (const Row& row : *rows) {
            if (!out.empty()) out += " ";
            for (const auto& [name, v] : row) out += name + show_value(v).substr(4);
        }
        return out;
    }
};

TEST_F(MultiwayJoinTest, TrianglesAndParallelTypes) {
    // (a)-[:T]->(b)-[:T]->(c)-[:T]->(a): each rotation of the triangle once.
    const std::vector<JoinEdge> triangle{{{"T"}, 0, 1, kRight}, {{"T"}, 1, 2, kRight}, {{"T"}, 2, 0, kRight}};
    EXPECT_EQ(rows_of(join_plan({var("a"), var("b"), var("c")}, triangle, {0, 1, 2})),
              "a(Integer(1))b(Integer(2))c(Integer(3)) a(Integer(2))b(Integer(3))c(Integer(1)) "
              "a(Integer(3))b(Integer(1))c(Integer(2)) a(Integer(4))b(Integer(4))c(Integer(4))");
    // The same written with a Left edge and another ordering gives the same bindings.
    const std::vector<JoinEdge> mirrored{{{"T"}, 1, 0, kLeft}, {{"T"}, 1, 2, kRight}, {{"T"}, 0, 2, kLeft}};
    EXPECT_EQ(rows_of(join_plan({var("a"), var("b"), var("c")}, mirrored, {0, 2, 1})),
              rows_of(join_plan({var("a"), var("b"), var("c")}, triangle, {0, 1, 2})));

    // 1->2 exists as T and U: the pair is a candidate once and yields two identical rows.
    EXPECT_EQ(rows_of(join_plan({var("a"), var("b")}, {{{"T", "U"}, 0, 1, kRight}}, {0, 1})),
              "a(Integer(1))b(Integer(2)) a(Integer(1))b(Integer(2)) a(Integer(2))b(Integer(3)) "
              "a(Integer(3))b(Integer(1)) a(Integer(4))b(Integer(4)) a(Integer(4))b(Integer(5))");
    // A partner list of U alone: every partner is a candidate; an empty type list: nothing.
    EXPECT_EQ(rows_of(join_plan({var("a"), var("b")}, {{{"U"}, 0, 1, kRight}}, {0, 1})), "a(Integer(1))b(Integer(2))");
    EXPECT_EQ(rows_of(join_plan({var("a"), var("b")}, {{{}, 0, 1, kRight}}, {0, 1})), "");
    // A later variable's label filters its candidates; without a label any node serves.
    EXPECT_EQ(rows_of(join_plan({var("a"), var("b", "Q")}, {{{"T"}, 0, 1, kRight}}, {0, 1})), "a(Integer(4))b(Integer(5))");
    EXPECT_EQ(rows_of(join_plan({var("a", "Q"), var("b", std::nullopt)}, {{{"T"}, 1, 0, kRight}}, {0, 1})),
              "a(Integer(5))b(Integer(4))");
    // A self-loop edge on a variable does not restrict candidates; the leaf checks it.
    EXPECT_EQ(rows_of(join_plan({var("a"), var("b")}, {{{"T"}, 0, 1, kRight}, {{"T"}, 0, 0, kRight}}, {0, 1})),
              "a(Integer(4))b(Integer(4)) a(Integer(4))b(Integer(5))");
}

TEST_F(MultiwayJoinTest, HeadPredicatesFilterTheScan) {
    JoinVar a = var("a");
    a.predicates.push_back(PropertyPredicate::compare("n", PropertyPredicate::Op::Ge, StatScalar::int64(3)));
    EXPECT_EQ(rows_of(join_plan({a, var("b")}, {{{"T"}, 0, 1, kRight}}, {0, 1})),
              "a(Integer(3))b(Integer(1)) a(Integer(4))b(Integer(4)) a(Integer(4))b(Integer(5))");
}

TEST_F(MultiwayJoinTest, RefusesPlansItCannotRun) {
    const std::vector<JoinEdge> edge{{{"T"}, 0, 1, kRight}};
    struct Case {
        LogicalPlan plan;
        std::string expect;
    } cases[] = {
        {join_plan({}, {}, {7, 7}), "{}"},
        {join_plan({var("a"), var("b")}, edge, {0}), "error: runtime: MultiwayJoin: ordering length 1 does not match vars length 2"},
        {join_plan({var("a", std::nullopt), var("b")}, edge, {0, 1}),
         "error: runtime: MultiwayJoin v0: outer variable `a` requires a label"},
        {join_plan({var("a"), var("b"), var("c")}, {{{"T"}, 0, 1, kRight}, {{"T"}, 2, 1, kRight}}, {0, 2, 1}),
         "error: runtime: MultiwayJoin: variable `c` at level 1 has no edge to a prior variable; planner emitted an unconnected ordering"},
        {join_plan({var("a"), var("b")}, {{{"T"}, 0, 1, cypher::Direction::Undirected}}, {0, 1}),
         "error: runtime: MultiwayJoin v0: undirected edges (`-[]-`) are not supported; cycle detection pass should canonicalise to Right or Left"},
    };
    for (const Case& c : cases) EXPECT_EQ(factor_text(c.plan), c.expect);

    LogicalPlan unflagged = join_plan({var("a"), var("b")}, edge, {0, 1});
    unflagged.get_if<plan::MultiwayJoin>()->factorize_required = false;
    const uint64_t before = reads;
    EXPECT_EQ(factor_text(unflagged), "error: runtime: MultiwayJoin v0 requires factorize_required=true");
    EXPECT_EQ(reads, before);
    const Row outer;
    EXPECT_EQ(show(run_factor(join_plan({var("a"), var("b")}, edge, {0, 1}), {}, &outer)),
              "error: runtime: MultiwayJoin v0 cannot run under a correlated subplan; detection pass should skip subtrees "
              "referenced from Argument");
}

TEST_F(MultiwayJoinTest, MultiplicityIsCountedPerEdgeAndSaturates) {
    // Three pattern edges a->b over [T, U]: 2 x 2 x 2 rows for (1, 2).
    JoinVar b = var("b");
    const std::vector<JoinEdge> three(3, JoinEdge{{"T", "U"}, 0, 1, kRight});
    LogicalPlan p = join_plan({var("a"), b}, three, {0, 1});
    auto rows = run_factor(p);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    size_t pairs12 = 0;
    for (const Row& r : *rows) pairs12 += r.at("a").get_if<NodeValue>()->id == node_n(1);
    EXPECT_EQ(pairs12, 8u);
}

}  // namespace
}  // namespace korvel::walker::testing
