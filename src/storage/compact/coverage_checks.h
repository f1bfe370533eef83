// The proofs a Nodes rewrite needs before it is installed: its inputs are still, field for
// field, the tables the prepare phase read; and every search-index generation only grew since
// the basis, with its coverage of the inputs handed over to the output. Nothing touches the store.
#pragma once

#include <vector>

#include "core/error.h"
#include "storage/compact/prepared_compaction.h"
#include "storage/compact/search_hooks.h"

namespace korvel::compact {

// Each rewrite has inputs, all Nodes, no id twice; each input is in `current` exactly once and
// unchanged; each output is a Nodes descriptor.
StorageResult<void> check_nodes_rewrite_inputs(const std::vector<SstDescriptor>& current,
                                               const std::vector<NodesRewrite>& rewrites);

// The current state grew from the captured one by appending only.
StorageResult<void> check_append_only_advance(const SearchLsmState& captured, const SearchLsmState& current);

// The current states whose coverage the rewrites change, with that coverage rewritten (copies,
// in captured order). Empty without a Nodes rewrite.
StorageResult<std::vector<SearchLsmState>> check_search_coverage(const std::vector<SearchLsmState>& captured,
                                                                 const std::vector<SearchLsmState>& current,
                                                                 const std::vector<NodesRewrite>& rewrites,
                                                                 const SearchCompactionHooks& hooks);

}  // namespace korvel::compact
