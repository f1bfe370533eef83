// The live nodes a node pattern matches, narrowed first by the unique keys its properties cover,
// then by an indexed string property, and only then by a scan of its first label.
#pragma once

#include <map>
#include <vector>

#include "query/exec/writer/merge_candidates.h"
#include "query/exec/writer/pattern_properties.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {

// Nodes a caller already holds (a batch's prepared candidates), by id.
using KnownNodes = std::map<NodeId, RuntimeValue>;

// The nodes of `view` carrying every label, the given id and the properties of `props`. `owner`
// answers unique keys over the same committed and staged state as `view`; candidates found in
// `known` are taken from there, before those read from storage.
ExecResult<std::vector<RuntimeValue>> find_matching_nodes(const std::vector<std::string>& labels,
                                                          const PatternProperties& props,
                                                          const KnownNodes* known,
                                                          const Schema& schema,
                                                          const writer::UniqueOwnerFn& owner,
                                                          const Snapshot& view);

}  // namespace korvel::walker
