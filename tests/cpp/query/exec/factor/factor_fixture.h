// The factorised executor's tests: the walker's fixture, with both executors run on the same
// plan and snapshot, and plans from statement text through the lowering and the optimizer.
#pragma once

#include <map>
#include <string>

#include "query/cost/statistics_view.h"
#include "query/exec/factor/execute_factorized.h"
#include "query/exec/walker/walker_fixture.h"
#include "query/optimize/pipeline.h"
#include "query/plan/plan_test_util.h"
#include "storage/read/snapshot.h"

namespace korvel::walker::testing {

class FactorTest : public WalkerTest {
protected:
    // The factorised executor's table, flattened as the query entry does.
    RowsResult run_factor(const LogicalPlan& p, const Params& params = {}, const Row* outer = nullptr) {
        const Snapshot snap = session->snapshot();
        const ExecContext ctx = ExecContext::for_plan(p);
        auto t = execute_factorized(p, snap, params, outer, ctx);
        if (!t) return err(std::move(t).error());
        return factor::FactorizedTable::to_rows(*t);
    }
    std::string factor_text(const LogicalPlan& p, const Params& params = {}) { return show(run_factor(p, params)); }
    // Both executors must give the same rows in the same order (or the same error).
    std::string both(const LogicalPlan& p, const Params& params = {}) {
        const std::string walked = run_text(p, params);
        const std::string factored = factor_text(p, params);
        EXPECT_EQ(walked, factored);
        return factored;
    }

    // The statement lowered and optimized over the current snapshot's statistics, with the
    // multi-way join rewrite on or off.
    LogicalPlan planned(const std::string& statement, bool wcoj = false) {
        auto lowered = plan::testing::lower_text(statement);
        EXPECT_TRUE(lowered.plan) << statement << ": " << lowered.text();
        if (!lowered.plan) return empty_plan();
        const Snapshot snap = session->snapshot();
        const statistics::StatisticsView view = statistics::build_view(snap.manifest());
        const std::map<std::string, std::string> on{{"KORVEL_WCOJ", "1"}, {"KORVEL_FACTORIZE", "1"}};
        const env::Lookup switches = [wcoj, on](const char* name) -> env::Value {
            auto it = on.find(name);
            if (!wcoj || it == on.end()) return std::nullopt;
            return it->second;
        };
        optimize::OptimizeOptions options;
        options.env = &switches;
        return optimize::optimize_plan(std::move(*lowered.plan), view, options, nullptr);
    }
};

}  // namespace korvel::walker::testing
