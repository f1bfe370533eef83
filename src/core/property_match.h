// Whether a stored node really holds a value: the check after an index or side-car probe, which
// may return candidates that do not match.
#pragma once

#include <string_view>

#include "core/runtime_value.h"
#include "core/value.h"

namespace korvel {

// Cypher equality of the stored property and `value`: false when the property is absent or
// either side is null; Integer and Float compare numerically.
bool property_equals_value(const PropertyMap& properties, std::string_view name, const RuntimeValue& value);

}  // namespace korvel
