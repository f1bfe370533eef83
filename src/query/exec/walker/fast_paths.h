// Shortcuts the walker tries before running two common, costly plan shapes operator by operator.
// Each returns exactly the rows the general path would, or declines (none) and the caller runs
// the general path; neither declines after an error.
#pragma once

#include <optional>
#include <vector>

#include "query/exec/walker/frame.h"
#include "storage/read/node_record.h"

namespace korvel::walker {

// ORDER BY v.p LIMIT k over a labelled scan without pushed predicates: the first k nodes in
// property order from the property's ordered index, as scan rows the TopN then sorts as usual.
ExecResult<std::optional<Rows>> ordered_scan_by_string_property(const plan::LogicalPlan& input,
                                                                const std::vector<plan::SortKey>& keys,
                                                                uint64_t k, const Frame& f);

// An Aggregate of count, sum, avg, min and max (none DISTINCT but min and max) over a node scan
// with Filters between, whose keys, arguments and filters read the scan's variable only as
// properties: the nodes are read with only those properties and folded group by group without
// a row per node. Declines where the general path would fail past the filters.
ExecResult<std::optional<Rows>> aggregate_over_scan(const plan::Aggregate& op, const Frame& f);

// ORDER BY ... LIMIT k (k small) straight over a labelled scan whose sort keys read its variable
// only as properties: the keys are read alone, the first k kept in a bounded heap, and only
// those nodes are read back as the scan gives them. Declines where a key fails to evaluate.
ExecResult<std::optional<Rows>> top_k_over_scan(const plan::LogicalPlan& input, const std::vector<plan::SortKey>& keys,
                                                uint64_t k, const Frame& f);

// RETURN DISTINCT over the target of a variable-length expansion (optionally below a plain sort):
// the expansion reaches each node once instead of enumerating every path. Declines under a row
// limit when there is a sort to feed.
ExecResult<std::optional<Rows>> project_distinct_targets(const plan::LogicalPlan& input,
                                                         const std::vector<plan::ProjectItem>& items,
                                                         bool drop_input, std::optional<uint64_t> row_limit,
                                                         const Frame& f);

// WHERE v.p IN <list of strings> straight over a labelled scan of v without pushed predicates:
// the nodes holding each listed string from the property's equality index, in scan order
// (ascending id), each still tested with the predicate. Declines when the list is not a
// parameter or literal list of strings (nulls aside), or the index cannot answer for a value.
ExecResult<std::optional<Rows>> indexed_in_scan(const plan::Filter& filter, const Frame& f);

// The nodes of a list lookup (`property IN list`): every live node of `label` (every label when
// empty) whose property equals an element of `list` under =, each once, ascending by id; none for
// a null or non-list value. A list of strings (and nulls) is answered from the property's
// equality indexes, each candidate checked against its record; any other element, or a string
// the index cannot answer, takes one scan tested as IN tests.
ExecResult<std::vector<NodeRecord>> nodes_with_property_in(const std::string& label, const std::string& property,
                                                           const RuntimeValue& list, const Frame& f);

// Runs `plan` like execute_boxed, for a caller that keeps at most `row_limit` rows: labelled
// scans, non-unique property lookups and expansions stop early; the rows returned may be more
// than the limit, never different from the general path's first ones.
RowsResult execute_limited(const plan::LogicalPlan& plan, const Frame& f, uint64_t row_limit);

}  // namespace korvel::walker
