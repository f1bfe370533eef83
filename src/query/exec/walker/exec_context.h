// The per-query context every execution of one read plan shares.
#pragma once

#include <memory>

#include "query/exec/row.h"
#include "query/exec/walker/procedure_call.h"
#include "query/exec/walker/vector_search.h"
#include "query/plan/analysis.h"
#include "query/plan/logical_plan.h"

namespace korvel::walker {

struct ExecContext {
    // Every variable the plan's expressions reference, delete targets included, and the same
    // without variables that appear only as bare DELETE items: what an expansion must read.
    NameSet referenced;
    NameSet values;
    // Whether the plan writes what its reads bind (read by the write executor only).
    bool write_read_overlap = false;
    // Runs CALL procedures; without one every call is refused as an unknown procedure.
    ProcedureRunner procedures;
    // Searches vector indexes for VectorSearch; without one the operator is refused.
    VectorSearchRunner vector_search;
    // The client's candidate cap for filtered vector searches; none: each search reads it.
    std::optional<uint64_t> vector_filter_candidate_cap;
    // The client's candidate cap for filtered text legs; none: each leg reads it.
    std::optional<uint64_t> text_filter_candidate_cap;
    // The binding names of the plan, given their slots when it is planned: the rows of its
    // executions share it. None: each execution starts a table of its own.
    std::shared_ptr<SlotTable> slots;

    // The context of `plan` from its analyses, without a procedure runner.
    static ExecContext for_plan(const plan::LogicalPlan& plan);
};

// Gives the binding names of `plan` their slots in a new table and records in every variable of
// its expressions the slot it reads, and in every operator the slots of the names it binds, so
// that evaluation and binding over the rows of that table go without comparing names. Returns
// the table, for ExecContext::slots of its runs.
std::shared_ptr<SlotTable> resolve_slots(plan::LogicalPlan& plan);

}  // namespace korvel::walker
