// The worst-case-optimal multi-way join: binds the node variables of a cyclic pattern one at a
// time, each from the leapfrog intersection of the sorted partner lists of its bound
// neighbours, and checks every relationship once all variables are bound. Parallel
// relationships of several types are counted at the leaf instead of multiplying bindings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "query/exec/factor/factorized_table.h"
#include "query/plan/logical_plan.h"

namespace korvel {
class Snapshot;
}

namespace korvel::walker {

// One entry under the root per complete binding (every variable bound to its node), its leaf
// repeated once per distinct combination of relationships. Rows come in depth-first binding
// order: head nodes in scan order, later variables ascending by id.
ExecResult<factor::FactorizedTable> execute_multiway_join_factor(const std::vector<plan::JoinVar>& vars,
                                                                 const std::vector<size_t>& ordering,
                                                                 const std::vector<plan::JoinEdge>& edges,
                                                                 const Snapshot& snapshot,
                                                                 const plan::OutputSlots& slots = {});

// The number of rows the join above would give (its leaves, repeats included), saturating,
// without building a binding.
ExecResult<uint64_t> count_multiway_join(const std::vector<plan::JoinVar>& vars, const std::vector<size_t>& ordering,
                                         const std::vector<plan::JoinEdge>& edges, const Snapshot& snapshot);

}  // namespace korvel::walker
