// Rules for user-chosen property names.
#pragma once

#include <string_view>

#include "core/error.h"

namespace korvel {

// Refuses names that collide with a node table's own columns or their reserved prefixes
// ("__", "prop_", and "lsn", "tombstone", "node_id"), and the empty name. Byte comparison,
// case-sensitive. Fails with CoreError::Schema.
CoreResult<void> validate_property_name(std::string_view name);

}  // namespace korvel
