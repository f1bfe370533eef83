/*
 * Answers both operators with a Runtime error that names the operator and leaves the inputs
 * unread, so the caller gets a failure and cannot mistake it for an empty result.
 */
#include "query/exec/walker/handoffs.h"

#include "query/exec/walker/text_of.h"

namespace korvel::walker {

namespace {

RowsResult not_built(std::string_view op) {
    return err(ExecError(exec_error::Runtime{text_of(op, " is not built yet in this executor")}));
}

}  // namespace

RowsResult execute_expand(Rows, const plan::Expand& op, const std::optional<cypher::VariableLength>&,
                          const Frame&, uint8_t, bool, std::optional<uint64_t>) {
    return not_built(op.optional ? "OptionalExpand" : "Expand");
}

RowsResult execute_vector_search(const plan::VectorSearch&, const Frame&) { return not_built("VectorSearch"); }

}  // namespace korvel::walker
