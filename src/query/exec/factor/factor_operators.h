// The operators of the factorised executor that take more than a few lines, called by the
// dispatch of execute_factorized.cpp.
#pragma once

#include <cstdint>
#include <optional>

#include "query/exec/factor/execute_factorized.h"

namespace korvel::walker {

using FactorResult = ExecResult<factor::FactorizedTable>;

// Runs an input plan in the same frame; a missing input is an invariant failure of the plan.
FactorResult run_factor_input(const plan::PlanBox& input, const Frame& f);

// Whether the subtree holds an operator only this executor runs (a multi-way join): the walker's
// shortcuts must not be handed such a subtree.
bool runs_only_factorised(const plan::LogicalPlan& p);

// ORDER BY / SKIP / LIMIT: keys are computed from the variables the sort reads, whole rows only
// for the surviving leaves.
FactorResult run_factor_top_n(const plan::TopN& op, const Frame& f);

// The build side (HashJoin: first input; semi-joins: second input) is flattened and hashed, the
// probe side stays factorised.
FactorResult run_factor_hash_join(const plan::HashJoin& op, const Frame& f);
FactorResult run_factor_hash_semi_join(const plan::HashSemiJoin& op, const Frame& f);

// Extends `input` along the operator's relationships: one entry per traversed relationship,
// chained over several hops. `rel_need` and `lazy_target` come from the context's analyses.
FactorResult execute_expand_factor(factor::FactorizedTable input, const plan::Expand& op,
                                   const std::optional<cypher::VariableLength>& range, const Frame& f,
                                   uint8_t rel_need, bool lazy_target);

}  // namespace korvel::walker
