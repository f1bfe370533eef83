/*
 * Forwards each request to run_query with a RequestSetting built anew, which joins the client's
 * fixed state (settings, caches, runners) with the limits of this one call.
 */
#include "query/session/session.h"

#include <utility>

#include "core/query_memory.h"
#include "query/cost/statistics_view.h"
#include "query/exec/walker/bm25_legs.h"
#include "query/exec/walker/vector_search.h"

namespace korvel::session {

// The initializers are positional and must keep the field order of ClientSettings; the last three
// fields are all uint64_t, so swapping two would still compile.
ClientSettings ClientSettings::read(const env::Lookup& env) {
    return ClientSettings{query_switches::read(env), query_memory::budget_from_env(env),
                          walker::search_procs::vector_filter_candidate_cap(env),
                          walker::search_procs::text_filter_candidate_cap(env)};
}

Session::Session(WriterSession& writer, ClientSettings settings, std::shared_ptr<SstCache> cache,
                 std::shared_ptr<EdgeReaderCache> edge_readers)
    : writer_(writer),
      settings_(settings),
      cache_(std::move(cache)),
      edge_readers_(std::move(edge_readers)),
      views_(std::make_unique<statistics::ViewCache>()) {}

Session::~Session() = default;

QueryOutcome Session::run(std::string_view text, const Params& params,
                          const RequestLimits& limits) {
    RequestSetting setting;
    setting.cache = cache_;
    setting.edge_readers = edge_readers_;
    setting.runtime = limits.runtime;
    setting.cancel = limits.cancel;
    setting.switches = settings_.switches;
    setting.still_awaited = limits.still_awaited;
    // The views and the plan cache go in as raw pointers into this session, so the setting must
    // not be used after it; what one request leaves in them is there for the next.
    setting.views = views_.get();
    setting.memory_budget = settings_.memory_budget;
    setting.vector_filter_candidate_cap = settings_.vector_filter_candidate_cap;
    setting.text_filter_candidate_cap = settings_.text_filter_candidate_cap;
    setting.runners = runners_;
    setting.plans = &plans_;
    return run_query(text, setting, writer_, params);
}

}  // namespace korvel::session
