// The factorised executor: runs a read plan like walker::execute, with the same semantics, but
// passes FactorizedTables between operators. Scans, lookups, expansions, filters, cross
// products and hash-join probes attach entries under shared prefixes instead of copying rows;
// operators that need whole rows flatten their input. Correlated subplans run under the walker.
#pragma once

#include "core/query_switches.h"
#include "query/exec/factor/factorized_table.h"
#include "query/exec/walker/frame.h"

namespace korvel::factor {

// Whether KORVEL_FACTORIZE asks for this executor, read afresh on every call: "1", "on", "yes"
// or "true" after trimming white space and lower-casing ASCII.
inline bool factorize_enabled(const env::Lookup& env = env::process()) {
    return query_switches::factorize_enabled(env);
}

}  // namespace korvel::factor

namespace korvel::walker {

// Runs `plan` and its subtree. `outer` is the row of a containing subquery (null at the top).
// Checks the installed deadline before each operator; an allocation failure ends the query with
// "query ran out of memory". The query entry flattens the table with FactorizedTable::to_rows.
ExecResult<factor::FactorizedTable> execute_factorized(const plan::LogicalPlan& plan, const Snapshot& snapshot,
                                                       const Params& params, const Row* outer,
                                                       const ExecContext& ctx);

// Runs a child plan in the frame of its parent.
ExecResult<factor::FactorizedTable> execute_factorized_boxed(const plan::LogicalPlan& plan, const Frame& frame,
                                                             const Row* outer);

}  // namespace korvel::walker
