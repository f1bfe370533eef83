// The optimizer pipeline: the edge-type count rewrite once, then the twelve passes in fixed
// order until an iteration changes nothing or eight have run. Never fails.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "core/env.h"
#include "core/query_switches.h"
#include "query/cost/statistics_view.h"
#include "query/plan/logical_plan.h"

namespace korvel::optimize {

inline constexpr size_t kMaxIterations = 8;

struct OptimizeOptions {
    // The query switches in force. None: read from `env` (the process environment when null)
    // once per call.
    std::optional<query_switches::Switches> switches;
    const env::Lookup* env = nullptr;
};

struct OptimizeReport {
    size_t iterations = 0;  // iterations run, 1 to kMaxIterations
};

// Applies `iteration` to a copy of the current plan until an iteration returns a plan equal to
// the one it started from or kMaxIterations have run, and returns the last result: a pass that
// never settles is cut off, not looped on. `iterations`, when given, receives the count run.
using Iteration = std::function<plan::LogicalPlan(plan::LogicalPlan)>;
plan::LogicalPlan run_to_fixed_point(plan::LogicalPlan p, const Iteration& iteration, size_t* iterations);

plan::LogicalPlan optimize_plan(plan::LogicalPlan p, const statistics::StatisticsView& view);
plan::LogicalPlan optimize_plan(plan::LogicalPlan p, const statistics::StatisticsView& view,
                                const OptimizeOptions& options, OptimizeReport* report);

}  // namespace korvel::optimize
