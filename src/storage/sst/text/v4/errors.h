// Shorthands for the two error kinds every stage of the version 4 build raises.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel::text_v4 {

inline StorageError invariant(std::string_view message) { return StorageError::invariant(message); }
inline StorageError precondition(std::string message) { return StorageError::precondition(std::move(message)); }

}  // namespace korvel::text_v4
