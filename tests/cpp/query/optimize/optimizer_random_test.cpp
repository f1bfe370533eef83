// The pipeline over the lowering's random statements: a fixed point within eight iterations,
// a second run that changes nothing, the same root bindings, a checked plan after every pass,
// hash-join keys on their own sides, connected join orderings and projections that cover
// every property read.
#include <gtest/gtest.h>

#include "core/query_switches.h"
#include "query/optimize/optimize_test_util.h"
#include "query/optimize/passes.h"
#include "query/parser/grammar.h"
#include "query/plan/plan_test_util.h"

namespace korvel::optimize::testing {
namespace {

using plan::HashJoin;
using plan::LogicalPlan;
using plan::MultiwayJoin;
using plan::NodeScan;
using plan::output_bindings;
using plan::testing::check_plan;
using plan::testing::print_plan;

// Gathers the names into a set, so two plans are compared by what they bind and not by the order
// of it.
NameSet bindings_of(const LogicalPlan& p) {
    NameSet s;
    output_bindings(p, s);
    return s;
}

// Problems of the final plan that the checker does not see.
void check_shapes(const LogicalPlan& p, const PropertyUses& uses, std::vector<std::string>& problems) {
    if (const auto* j = p.get_if<HashJoin>()) {
        NameSet left = bindings_of(*j->left), right = bindings_of(*j->right);
        // A key pair is ordered: the first expression belongs to the left input, the second to the
        // right, so a name missing from its own side would be unbound there.
        for (const auto& [l, r] : j->keys) {
            NameSet ln, rn;
            expr::collect_referenced(l, ln);
            expr::collect_referenced(r, rn);
            for (const auto& n : ln) {
                if (!left.count(n)) problems.push_back("HashJoin first key reads `" + n + "` of the right");
            }
            for (const auto& n : rn) {
                if (!right.count(n)) problems.push_back("HashJoin second key reads `" + n + "` of the left");
            }
        }
    }
    if (const auto* m = p.get_if<MultiwayJoin>()) {
        std::vector<bool> placed(m->vars.size(), false);
        for (size_t i = 0; i < m->ordering.size(); ++i) {
            size_t v = m->ordering[i];
            // The first variable has nothing to link to. Later ones need an edge to a placed
            // variable: with order [0, 1, 2] and edges 2->0, 1->2, 0->1, variable 1 links through
            // 0->1 and variable 2 through 2->0.
            bool linked = i == 0;
            for (const auto& e : m->edges) {
                if ((e.from_idx == v && placed[e.to_idx]) || (e.to_idx == v && placed[e.from_idx])) linked = true;
            }
            if (!linked) problems.push_back("MultiwayJoin ordering is not connected");
            // Marked after the edge loop, so a self-loop cannot link a variable to itself.
            placed[v] = true;
        }
    }
    // A scan without a projection is not narrowed, so there is nothing it could miss.
    if (const auto* s = p.get_if<NodeScan>(); s && s->projection) {
        auto it = uses.find(s->variable);
        if (it != uses.end()) {
            if (it->second.whole) problems.push_back("scan of `" + s->variable + "` projects a whole use");
            for (const auto& prop : it->second.properties) {
                if (std::find(s->projection->begin(), s->projection->end(), prop) == s->projection->end()) {
                    problems.push_back("scan of `" + s->variable + "` does not project `" + prop + "`");
                }
            }
        }
    }
    // The uses stay those of the whole plan, as the readers of a scan can sit far above it.
    for (const LogicalPlan* c : p.children()) check_shapes(*c, uses, problems);
}

// L and M differ in size, and k is unique on one and indexed on the other, so the cost step and
// both kinds of seek have something to work on.
statistics::StatisticsView random_view() {
    ViewBuilder b;
    b.label("L", 100).label("M", 10);
    b.prop("L", "k", PropSpec::flags(true, false, 90));
    b.prop("M", "k", PropSpec::flags(false, true, 5));
    b.edge("T", 300, 3, 3);
    return b.view();
}

// One iteration, pass by pass, with the checker after each.
LogicalPlan checked_iteration(LogicalPlan p, const statistics::StatisticsView& view,
                              std::vector<std::string>& problems) {
    // Prefixes the pass name, so a problem can be traced to the step after which it appeared.
    auto check = [&](const char* pass, const LogicalPlan& q) {
        for (auto& problem : check_plan(q)) problems.push_back(std::string(pass) + ": " + problem);
    };
    p = unique_lookup::rewrite(std::move(p), view);
    check("unique_lookup::rewrite", p);
    p = unique_lookup::rewrite_filters(std::move(p), view);
    check("unique_lookup::rewrite_filters", p);
    p = vector_search::rewrite(std::move(p), view);
    p = vector_search::rewrite_candidate(std::move(p), view.vector_indexes);
    check("vector_search", p);
    p = predicate_pushdown(std::move(p), {});
    check("predicate_pushdown", p);
    p = normalize::normalize_predicates(std::move(p));
    check("normalize", p);
    p = hash_join::rewrite(std::move(p), view);
    check("hash_join", p);
    p = decorrelation::decorrelate(std::move(p));
    check("decorrelation", p);
    p = cost_rewrite::rewrite(std::move(p), view);
    check("cost_rewrite", p);
    p = multiway_join::rewrite(std::move(p));
    check("multiway_join", p);
    // Collected after the other passes, since their rewrites can change which scans there are and
    // what is read from them.
    PropertyUses uses;
    collect_scan_property_uses(p, uses);
    p = attach_scan_projections(std::move(p), uses);
    check("projections", p);
    return p;
}

TEST(OptimizerRandom, PipelineInvariantsOverRandomStatements) {
    plan::testing::RandomStatements gen(20261216);
    statistics::StatisticsView view = random_view();
    // Both switches are on, as the rewrite to MultiwayJoin needs them and check_shapes tests its
    // ordering.
    env::Lookup on = table_env({{"KORVEL_WCOJ", "1"}, {"KORVEL_FACTORIZE", "1"}});
    OptimizeOptions options;
    options.env = &on;
    size_t optimized = 0, rewritten = 0;
    for (int i = 0; i < 600; ++i) {
        std::string s = gen.statement();
        SCOPED_TRACE(s);
        auto q = cypher::parse(s);
        // Statements that the parser or the lowering refuses are skipped; the counts at the end
        // keep the test from passing on skips alone.
        if (!q.ok()) continue;
        auto r = lower::lower_query(*q);
        if (!r.ok()) continue;
        LogicalPlan lowered_plan = std::move(r).value();
        ++optimized;
        OptimizeReport report;
        LogicalPlan once = optimize_plan(lowered_plan, view, options, &report);
        // Strictly below the limit: a run that used it up may have been cut off before its fixed
        // point.
        EXPECT_LT(report.iterations, kMaxIterations) << print_plan(once);
        if (!(once == lowered_plan)) ++rewritten;

        OptimizeReport again;
        LogicalPlan twice = optimize_plan(once, view, options, &again);
        EXPECT_EQ(print_plan(twice), print_plan(once));
        EXPECT_EQ(bindings_of(once), bindings_of(lowered_plan));

        std::vector<std::string> problems;
        // Applied once, ahead of the passes that repeat.
        LogicalPlan step = optimize::edge_type_count(lowered_plan);
        for (size_t it = 0; it < kMaxIterations; ++it) {
            LogicalPlan next = checked_iteration(step, view, problems);
            // Compared before the move below overwrites step.
            bool done = next == step;
            step = std::move(next);
            if (done) break;
        }
        PropertyUses uses;
        collect_scan_property_uses(once, uses);
        check_shapes(once, uses, problems);
        // Ends the test at the first statement with a problem, where the EXPECTs above let the
        // loop go on.
        ASSERT_TRUE(problems.empty()) << problems.front() << "\n" << print_plan(lowered_plan) << "\n"
                                      << print_plan(once);
    }
    // Of the 600 statements more than 300 must lower and more than 100 must come out changed.
    EXPECT_GT(optimized, 300u);
    EXPECT_GT(rewritten, 100u);
}

}  // namespace
}  // namespace korvel::optimize::testing
