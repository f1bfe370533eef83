// Unique constraints of the direct node writes of the Python API, which bypass the Cypher writer
// but must respect the same single-property and composite unique constraints.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/value.h"
#include "storage/ingest/writer_session.h"

namespace korvel::writer {

// Checks the unique constraints of `labels` against the committed data and the open batch before
// `id` is written with `properties`. Returns nothing when the write may be staged, else the text
// to raise: the first violated constraint (single-property ones first) or a storage failure.
// The caller holds the writer session for this call and the staging that follows it.
std::optional<std::string> enforce_unique_constraints(WriterSession& session,
                                                      const std::vector<std::string>& labels,
                                                      const NodeId& id,
                                                      const PropertyMap& properties);

}  // namespace korvel::writer
