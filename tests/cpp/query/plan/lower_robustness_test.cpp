// Statements far larger than any written by hand lower to a plan or to the nesting error, and
// never exhaust the stack: operator chains are walked with loops, and plans stop growing at
// the depth limit the executors rely on. A random statement generator checks that every
// statement gives a checked plan or one LowerError.
#include <gtest/gtest.h>

#include <random>

#include "query/parser/grammar.h"
#include "query/plan/plan_test_util.h"

namespace korvel::plan::testing {
namespace {

std::string repeat(const std::string& head, const std::string& sep, const std::string& item,
                   size_t n, const std::string& tail = "") {
    std::string out = head;
    for (size_t i = 0; i < n; ++i) out += (i ? sep : "") + item;
    return out + tail;
}

const std::string kNesting =
    "UnsupportedFeature: plan nesting exceeds the limit of " + std::to_string(kMaxPlanDepth);

TEST(LowerRobustness, LongChainsAndDeepPlans) {
    // A long AND chain stays one Filter; a long arithmetic chain one projection item.
    {
        Lowered l = lower_text(repeat("MATCH (a) WHERE ", " AND ", "a.x = 1", 100000, " RETURN a"));
        ASSERT_TRUE(l.plan.has_value()) << l.text();
        EXPECT_TRUE(l.plan->get_if<Project>()->input->is<Filter>());
    }
    {
        Lowered l = lower_text(repeat("MATCH (a) RETURN ", " + ", "a.x", 100000, " AS s, count(*)"));
        ASSERT_TRUE(l.plan.has_value()) << l.text();
    }
    {
        Lowered l = lower_text(repeat("UNWIND [1] AS x RETURN ", " + ", "sum(x)", 100000,
                                      " AS s ORDER BY s"));
        ASSERT_TRUE(l.plan.has_value()) << l.text();
        const auto* agg = l.plan->get_if<Project>()->input->get_if<TopN>()->input->get_if<Aggregate>();
        ASSERT_NE(agg, nullptr);
        EXPECT_EQ(agg->aggregates.size(), 100000u);
        EXPECT_EQ(agg->aggregates.back().name, "__agg99999");
    }
    {
        Lowered l = lower_text(repeat("MATCH (a) WHERE ", " AND ", "(a)-->()", 100000, " RETURN a"));
        ASSERT_TRUE(l.error.has_value());
        EXPECT_EQ(l.error->to_string().substr(0, kNesting.size()), kNesting);
    }
    struct Case {
        const char* what;
        std::string statement;
    } deep[] = {
        {"hops", repeat("MATCH (a)", "", "-->()", 10000, " RETURN a")},
        {"parts", repeat("MATCH ", ", ", "()", 10000, " RETURN 1")},
        {"clauses", repeat("", " ", "CREATE (:A)", 10000)},
        {"projections", repeat("", " ", "WITH 1 AS x", 10000, " RETURN x")},
        {"union branches", repeat("", " UNION ALL ", "RETURN 1 AS x", 10000)},
        {"optional clauses", repeat("MATCH (a) ", " ", "OPTIONAL MATCH (a)-->(b:L)", 5000, " RETURN a")},
    };
    for (const auto& c : deep) {
        SCOPED_TRACE(c.what);
        Lowered l = lower_text(c.statement);
        ASSERT_TRUE(l.parsed) << l.parse_error;
        ASSERT_TRUE(l.error.has_value()) << "plan of depth beyond the limit";
        EXPECT_EQ(l.error->to_string().substr(0, kNesting.size()), kNesting);
    }
    // Just below the limit the plan is built and every walk over it fits the stack.
    Lowered ok = lower_text(repeat("", " ", "CREATE (:A)", kMaxPlanDepth - 3));
    ASSERT_TRUE(ok.plan.has_value()) << ok.text();
    EXPECT_TRUE(ok.plan->contains_write());
    NameSet names;
    collect_expression_variables(*ok.plan, names, true);
    EXPECT_TRUE(write_read_binding_overlap(*ok.plan));
    LogicalPlan copy = *ok.plan;
    EXPECT_EQ(copy, *ok.plan);
    EXPECT_TRUE(check_plan(*ok.plan).empty());
}

TEST(LowerRobustness, RandomStatementsGiveCheckedPlansOrOneError) {
    RandomStatements gen(20251216);
    size_t plans = 0, errors = 0, unparsed = 0;
    for (int i = 0; i < 2000; ++i) {
        std::string s = gen.statement();
        SCOPED_TRACE(s);
        auto q = cypher::parse(s);
        if (!q.ok()) {
            ++unparsed;
            continue;
        }
        auto r = lower::lower_query(*q);
        if (!r.ok()) {
            ++errors;
            EXPECT_FALSE(r.error().message.empty());
            continue;
        }
        ++plans;
        auto problems = check_plan(*r);
        auto columns = check_columns(*r, *q);
        problems.insert(problems.end(), columns.begin(), columns.end());
        EXPECT_TRUE(problems.empty()) << problems.front() << "\n" << print_plan(*r);
        if (!problems.empty()) break;
    }
    EXPECT_GT(plans, 1000u);
    EXPECT_GT(errors, 10u);
    EXPECT_LT(unparsed, 200u);
}

}  // namespace
}  // namespace korvel::plan::testing
