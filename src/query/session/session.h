// One client's Cypher requests: the owner of a request from text to columns and rows. It holds
// the client's settings (read once, when the client opens), its statistics views and the runners
// its requests install, over the client's writer session. It holds no Python.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/cancel.h"
#include "core/env.h"
#include "core/query_switches.h"
#include "query/session/request.h"

namespace korvel::session {

// What a client's requests run with, read from the environment once so that no request reads
// it (requests run without the interpreter lock, which guards os.environ writes).
struct ClientSettings {
    query_switches::Switches switches;
    // The bytes each request's operators may hold in rows and paths.
    uint64_t memory_budget = UINT64_MAX;
    // The most filtered nodes a vector search hands an index as candidates.
    uint64_t vector_filter_candidate_cap = 8192;
    // The most index hits a filtered text leg checks before it scans the label exactly.
    uint64_t text_filter_candidate_cap = 65536;
    // `KORVEL_WCOJ`, `KORVEL_FACTORIZE`, the query memory budget and both candidate caps.
    // The binding calls it with
    // the interpreter lock held.
    static ClientSettings read(const env::Lookup& env = env::process());
};

// What one request adds to its client's: where its reads fan out and how its caller stops it.
struct RequestLimits {
    Runtime* runtime = nullptr;  // null: the process-wide pool
    // Fired when the caller stops waiting (see RequestSetting::cancel).
    CancelToken cancel;
    // Asked just before a write statement commits; null: the caller always waits.
    std::function<bool()> still_awaited;
};

class Session {
public:
    // `writer` must outlive the session; the caches are shared with the client's other reads.
    Session(WriterSession& writer, ClientSettings settings, std::shared_ptr<SstCache> cache,
            std::shared_ptr<EdgeReaderCache> edge_readers);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs one request; writes are committed before it returns. The caller holds the client's
    // writer mutex for the whole call (one request at a time per session).
    QueryOutcome run(std::string_view text, const Params& params, const RequestLimits& limits);

    const ClientSettings& settings() const { return settings_; }
    const PlanCache& plans() const { return plans_; }

private:
    WriterSession& writer_;
    const ClientSettings settings_;
    const std::shared_ptr<SstCache> cache_;
    const std::shared_ptr<EdgeReaderCache> edge_readers_;
    // One view per manifest version: the requests between two commits plan against one view.
    std::unique_ptr<statistics::ViewCache> views_;
    const Runners runners_ = Runners::standard();
    PlanCache plans_;
};

}  // namespace korvel::session
