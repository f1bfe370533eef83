// SHOW INDEXES and SHOW CONSTRAINTS: the catalog of a manifest as query rows, without a plan.
#pragma once

#include <string>
#include <vector>

#include "query/exec/row.h"
#include "storage/manifest/manifest.h"

namespace korvel::show {

// The indexed properties (RANGE), vector indexes and full-text indexes, sorted by name, type,
// label and properties.
std::vector<Row> show_indexes(const Manifest& manifest);
// The schema's constraints and every unique property no one-property constraint covers.
std::vector<Row> show_constraints(const Manifest& manifest);
// "name", "type", "entityType", "labelsOrTypes", "properties".
const std::vector<std::string>& result_columns();

}  // namespace korvel::show
