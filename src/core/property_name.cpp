#include "core/property_name.h"

#include <string>

namespace korvel {

CoreResult<void> validate_property_name(std::string_view name) {
    if (name.empty()) return err(CoreError::schema("property name must be non-empty"));
    if (name.size() == 1) return {};
    std::string quoted = "property name '" + std::string(name) + "'";
    // A table stores property p in column "prop_p" beside its own "__labels": names with these
    // prefixes could shadow engine columns.
    if (name.starts_with("__")) {
        return err(CoreError::schema(quoted + " uses the reserved '__' prefix"));
    }
    if (name.starts_with("prop_")) {
        return err(CoreError::schema(quoted + " uses the reserved 'prop_' prefix"));
    }
    if (name == "lsn" || name == "tombstone" || name == "node_id") {
        return err(CoreError::schema(quoted + " collides with an engine-managed column"));
    }
    return {};
}

}  // namespace korvel
