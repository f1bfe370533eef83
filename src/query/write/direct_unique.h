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

// A unique constraint the write would break, as the text to raise.
struct UniqueViolation {
    std::string message;
};

// Checks the unique constraints of `labels` against the committed data and the open batch before
// `id` is written with `properties`: nothing when the write may be staged, else the first
// violated constraint (single-property ones first). A failure to read what the check needs is
// the error, never a violation. The caller holds the writer session for this call and the
// staging that follows it.
StorageResult<std::optional<UniqueViolation>> enforce_unique_constraints(
    WriterSession& session, const std::vector<std::string>& labels, const NodeId& id,
    const PropertyMap& properties);

}  // namespace korvel::writer
