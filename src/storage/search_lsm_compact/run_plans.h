// Carries out the due plans of a compaction pass: each plan's merge is run, its object uploaded
// under a fresh name, and its prepared output handed to the checks of the hooks. Objects of a
// pass that later fails stay in the store unlisted; nothing here deletes.
#pragma once

#include "core/env.h"
#include "storage/namespace_store.h"
#include "storage/search_lsm_compact/search_compaction_hooks.h"
#include "storage/search_lsm_compact/vector_delta_run.h"

namespace korvel::search_lsm_compact {

// Stores the run's object at its descriptor's path (never replacing one) and checks it by HEAD.
StorageResult<void> upload_prepared(const NamespaceStore& ns, PreparedSearchRun& run);

// The full bases of a pass are rebuilt together from the Nodes tables, then each DeltaRun is
// merged; every object is uploaded before its output is handed on.
PlanRunner plan_runner(NamespaceStore ns, env::Lookup env = env::process());

}  // namespace korvel::search_lsm_compact
