// Parsing of the numbered object names of a namespace (WAL segments, manifest pointers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::key_names {

// The text after the last "/" of a key (the whole key when it has none).
std::string_view last_segment(std::string_view key);

// An unsigned 64-bit hexadecimal number: digits 0-9, a-f, A-F, one optional leading "+", any
// number of leading zeros. Nothing else, and no value above 2^64-1.
std::optional<uint64_t> parse_hex_u64(std::string_view text);

// A stored path as an object key: split at "/", empty parts dropped, rejoined with "/".
std::string normalize_key(std::string_view path);

}  // namespace korvel::key_names
