// A stored value as a user writes it in Cypher, for messages that quote a value back to them
// ('a@x', 42, [1.5, 2.0], date('2024-01-02')) instead of the engine's debug form.
#pragma once

#include <string>

#include "core/value.h"

namespace korvel {

// Strings in single quotes with \ and ' escaped; floats in their shortest round-trip digits
// (NaN, Infinity, -Infinity); bytes as their count, since their content is rarely printable;
// dates and date-times as the Cypher calls that make them. Never fails; long lists, maps and
// strings are cut short with "...".
std::string value_literal(const Value& v);

}  // namespace korvel
