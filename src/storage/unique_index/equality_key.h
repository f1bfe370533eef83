// The equality key: the one text form under which every equality index, memtable candidate map
// and side-car probe compares property values. Flush and lookups both build keys here, so a key
// written with a table and a key computed by a read always agree.
#pragma once

#include <optional>
#include <string>

#include "core/value.h"

namespace korvel {

// The key of a value, or none (null, NaN, vectors, lists, maps). Bool "b:0"/"b:1"; integer
// "i:" + 16 hex digits of the value with its sign bit flipped; float "f:" + 16 hex digits of
// its bits (both zeros as +0.0); string itself; bytes "x:" + two hex digits per byte; date
// "d:" + 8 hex digits and date-time "t:" + 16 hex digits, both with the sign bit flipped.
// Integers, dates and date-times sort as bytes in the order of their values.
std::optional<std::string> equality_key(const Value& v);

}  // namespace korvel
