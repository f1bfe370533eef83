// Edits that schema statements make on a copy of the session's schema and manifest before the
// request driver commits it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "storage/manifest/manifest.h"

namespace korvel::schema_edit {

// Declares a property of a label (adding the label when unknown). An already declared property
// only gains the flags (data type and nullability stay); a new one is appended nullable.
// A bad name fails with StorageError::Core (schema error); a label added first stays added.
StorageResult<void> declare_property(Schema& schema, const std::string& label,
                                     const std::string& property, const DataType& data_type,
                                     bool indexed, bool unique);

// The expected catalog signature of a search index under the manifest's schema, or none when it
// cannot be computed (supplied by the search store).
using SignatureFn = std::function<std::optional<std::string>(
    const Manifest& manifest, SearchIndexKind kind, const std::string& index_name)>;

// Drops every search-store state whose signature no longer matches (or cannot be computed),
// with its build records and the table descriptors of its segments and barrier. Returns the
// dropped index names in manifest order.
std::vector<std::string> revalidate_search_lsm(Manifest& manifest, const SignatureFn& signature_for);

}  // namespace korvel::schema_edit
