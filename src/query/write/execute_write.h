// Runs a plan that contains writes on the namespace's writer session: every write is staged in
// the session's open batch, nothing is committed here. The caller holds the session for the
// whole call, commits the batch after success and discards it after any failure.
#pragma once

#include "query/exec/walker/exec_context.h"
#include "query/exec/walker/frame.h"
#include "storage/ingest/writer_session.h"

namespace korvel::writer {

// The rows of `plan`'s root; `ctx` is the plan's context (only its overlap flag is read).
walker::RowsResult execute_write(const plan::LogicalPlan& plan, WriterSession& session,
                                 const Params& params, const walker::ExecContext& ctx);

}  // namespace korvel::writer
