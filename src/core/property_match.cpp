/*
 * Looks the property up by name and leaves the comparison to runtime_values_equal, once the stored
 * value is converted.
 */
#include "core/property_match.h"

namespace korvel {

bool property_equals_value(const PropertyMap& properties, std::string_view name, const RuntimeValue& value) {
    auto it = properties.find(name);
    if (it == properties.end()) return false;
    return runtime_values_equal(RuntimeValue::from_value(it->second), value);
}

}  // namespace korvel
