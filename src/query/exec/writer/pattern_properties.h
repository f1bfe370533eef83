// A pattern element's properties evaluated against one row, and the test of an entity against
// them. Shared by node matching of reads and by the writes that create or merge patterns.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/node_id.h"
#include "core/runtime_value.h"
#include "core/value.h"
#include "query/exec/row.h"
#include "query/plan/logical_plan.h"

namespace korvel::walker {

// The query values, the same entries as stored values, and the node id the reserved key `_id`
// gives (never a property).
struct PatternProperties {
    RuntimeMap runtime;
    PropertyMap stored;
    std::optional<NodeId> id;
};

// Merges a properties spread into `out`: the value must be a map; its entries in key order, each
// replacing an earlier one. `_id` fails with `id_refusal` when given, else sets the node id.
ExecResult<void> evaluate_properties_spread(const cypher::Expr& spread, const Row& row,
                                            const Params& params, PatternProperties& out,
                                            const std::optional<std::string>& id_refusal);

// The spread first, then every listed pair in order (a later key replaces an earlier one; `_id`
// gives the node id). Values that cannot be stored fail as runtime errors naming the expression.
ExecResult<PatternProperties> evaluate_pattern_properties(
    const plan::PropertyEntries& properties, const std::optional<cypher::Expr>& spread,
    const Row& row, const Params& params);

// True when every entry of `pattern` has a property of the same name in `entity` that is equal
// to it under pattern_values_equal (1 equals 1.0; a null matches a stored null). An empty
// pattern matches all.
bool properties_match(const RuntimeMap& pattern, const RuntimeMap& entity);

}  // namespace korvel::walker
