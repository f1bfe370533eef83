// The request driver behind Client.cypher and Client.acypher: one Cypher text from lexing to
// columns and rows. It runs schema statements itself, plans everything else, runs the read or
// the write executor and commits write plans before it returns. It holds no Python: a failure
// comes back as the exception class and text the binding raises.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/query_switches.h"
#include "core/result.h"
#include "core/cancel.h"
#include "query/exec/row.h"
#include "query/exec/walker/procedure_call.h"
#include "query/exec/walker/vector_search.h"
#include "query/session/plan_cache.h"
#include "storage/ingest/writer_session.h"

namespace korvel {
class Runtime;
class EdgeReaderCache;
namespace statistics {
class ViewCache;
}  // namespace statistics
}  // namespace korvel

namespace korvel::session {

// The Python exception a failed request raises.
enum class FailureClass { ValueError, RuntimeError };

struct RequestFailure {
    FailureClass type = FailureClass::RuntimeError;
    std::string message;
};

// The payload of a QueryResult.
struct QueryOutput {
    std::vector<std::string> columns;
    std::vector<Row> rows;
};

using QueryOutcome = Result<QueryOutput, RequestFailure>;

// The runners a request installs for CALL and for an indexed similarity search.
struct Runners {
    walker::ProcedureRunner procedures;
    walker::VectorSearchRunner vector_search;
    // The procedure dispatch and the vector query step.
    static Runners standard();
};

// Where a request reads through and runs its work. Everything is shared with the client and
// outlives the request.
struct RequestSetting {
    std::shared_ptr<SstCache> cache;  // the client's cache set, given to the read snapshot
    std::shared_ptr<EdgeReaderCache> edge_readers;
    Runtime* runtime = nullptr;  // fan-outs of reads; null: the process-wide pool
    // Fired when the caller stops waiting: the request stops at its next check with "read was
    // cancelled" and a write statement's own staged writes are taken back. A commit stops too
    // until its durable writes begin; from there it runs to its end.
    CancelToken cancel;
    // The client's query switches, read when it opened. None: the process environment's, read
    // by each request.
    std::optional<query_switches::Switches> switches;
    // Asked once a write statement has run, just before its commit: false when its caller has
    // stopped waiting (the statement is then taken back). Null: the caller always waits.
    std::function<bool()> still_awaited;
    // The client's statistics views, one per manifest version: the requests between two
    // commits plan against one view. Null: each request builds its own.
    statistics::ViewCache* views = nullptr;
    // The bytes the request's operators may hold in rows and paths; past it the request fails
    // naming the operator and the budget, with nothing staged.
    uint64_t memory_budget = UINT64_MAX;
    // The client's KORVEL_VECTOR_FILTER_ID_CANDIDATE_CAP; none: each vector search reads it.
    std::optional<uint64_t> vector_filter_candidate_cap;
    // The client's KORVEL_HYBRID_TEXT_FILTER_CANDIDATE_CAP; none: each filtered text leg reads it.
    std::optional<uint64_t> text_filter_candidate_cap;
    Runners runners = Runners::standard();
    // The client's compiled plans, used when `switches` is set (the plan depends on them). Null:
    // every request plans its statement.
    PlanCache* plans = nullptr;
};

// Runs one request. The caller holds the writer mutex for the whole call.
QueryOutcome run_query(std::string_view query, const RequestSetting& setting, WriterSession& session,
                       const Params& params);

}  // namespace korvel::session
