/*
 * Checks how the optimizer repeats a pass until the plan settles, and which environment settings
 * put a multiway join into a plan. The fixed-point tests stack filters on an empty plan, so the
 * height of the stack shows how many iterations changed something. The join test lowers one
 * triangle query, then optimizes it again under each table of variables and searches the printed
 * plan for the operator's name.
 */
#include "query/optimize/pipeline.h"

#include <gtest/gtest.h>

#include "query/optimize/optimize_test_util.h"
#include "query/plan/plan_test_util.h"

namespace korvel::optimize::testing {
namespace {

using plan::LogicalPlan;
using plan::testing::print_plan;

// Counts down from the root and stops at the first node that is not a Filter, whatever it is. Each
// filter must have an input, because the loop reads the next node without a null test.
size_t filters_above_empty(const LogicalPlan& p) {
    size_t n = 0;
    for (const LogicalPlan* cur = &p; const auto* f = cur->get_if<plan::Filter>(); cur = f->input.get()) ++n;
    return n;
}

LogicalPlan wrapped_in_filter(LogicalPlan p) {
    return LogicalPlan{plan::Filter{cypher::Expr{cypher::Span{}, cypher::Variable{cypher::Identifier{"x", {}, false}}}, plan::box(std::move(p))}};
}

TEST(OptimizerPipeline, APassThatNeverSettlesIsCutOffAfterEightIterations) {
    size_t iterations = 0;
    LogicalPlan out = run_to_fixed_point(LogicalPlan{plan::Empty{}}, wrapped_in_filter, &iterations);
    EXPECT_EQ(iterations, kMaxIterations);
    // The result is what the eighth iteration left.
    EXPECT_EQ(filters_above_empty(out), kMaxIterations);
}

TEST(OptimizerPipeline, StopsAtTheFirstIterationThatChangesNothing) {
    size_t iterations = 0;
    LogicalPlan out = run_to_fixed_point(
        LogicalPlan{plan::Empty{}},
        [](LogicalPlan p) { return filters_above_empty(p) < 3 ? wrapped_in_filter(std::move(p)) : p; },
        &iterations);
    // Iterations 1 to 3 each add a filter; the fourth sees three and returns the plan as it came.
    // That confirming iteration is counted too, hence 4 iterations for 3 filters.
    EXPECT_EQ(iterations, 4u);
    EXPECT_EQ(filters_above_empty(out), 3u);
}

TEST(OptimizerPipeline, MultiwayJoinNeedsBothSwitches) {
    const LogicalPlan triangle = lowered("MATCH (a:A)-[:R]->(b:B)-[:R]->(c:C)-[:R]->(a) RETURN a");
    struct Case {
        std::map<std::string, std::string> env;
        bool multiway;
    };
    // A switch is read without regard to case or surrounding whitespace, so " On " and "\tyes\n"
    // turn it on. The whole value has to match: "yes please" and "2" leave it off.
    const std::vector<Case> cases = {
        {{{"KORVEL_WCOJ", "1"}, {"KORVEL_FACTORIZE", "1"}}, true},
        {{{"KORVEL_WCOJ", " On "}, {"KORVEL_FACTORIZE", "TRUE"}}, true},
        {{{"KORVEL_WCOJ", "yes"}, {"KORVEL_FACTORIZE", "\tyes\n"}}, true},
        {{{"KORVEL_WCOJ", "1"}}, false},
        {{{"KORVEL_WCOJ", "1"}, {"KORVEL_FACTORIZE", "0"}}, false},
        {{{"KORVEL_FACTORIZE", "1"}}, false},
        {{{"KORVEL_WCOJ", "2"}, {"KORVEL_FACTORIZE", "1"}}, false},
        {{{"KORVEL_WCOJ", "yes please"}, {"KORVEL_FACTORIZE", "1"}}, false},
        {{{"KORVEL_WCOJ", ""}, {"KORVEL_FACTORIZE", "1"}}, false},
        {{{"KORVEL_WCOJ", "\xff"}, {"KORVEL_FACTORIZE", "1"}}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        env::Lookup lookup = table_env(c.env);
        OptimizeOptions options;
        // The options hold a pointer, so the lookup has to be a named local that outlives the
        // optimize_plan call.
        options.env = &lookup;
        const std::string text = print_plan(optimize_plan(triangle, statistics::StatisticsView{}, options, nullptr));
        EXPECT_EQ(text.find("MultiwayJoin") != std::string::npos, c.multiway) << text;
    }
}

}  // namespace
}  // namespace korvel::optimize::testing
