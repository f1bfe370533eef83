// The bounds shared by everything that writes or reads node property pages, read from the
// KORVEL_NODE_PROPERTY_ variables each time a writer or reader is created (never cached).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel {

struct NodePropertyLimits {
    uint64_t sort_memory_bytes = 8388608;
    uint64_t page_target_bytes = 1048576;
    uint64_t max_value_bytes = 67108864;
    uint64_t max_page_bytes = 68157440;
    uint64_t max_catalog_bytes = 16777216;
    uint32_t max_properties = 65536;
    uint16_t max_value_depth = 32;
    uint64_t max_value_elements = 1000000;
    uint64_t max_name_bytes = 1024;
    uint64_t max_index_query_bytes = 16777216;
    uint64_t max_query_rows = 1000000;
    bool compress_pages = true;

    // The eleven variables in field order; the first that fails to parse is the error (later
    // ones are not read); then validate(). Every failure is Precondition.
    static StorageResult<NodePropertyLimits> from_env();
    // The invariants every writer and reader relies on (first failing check wins).
    StorageResult<void> validate() const;
};

namespace node_property_env {
// The raw value of an environment variable, or none when unset. The one place this folder
// touches the process environment.
std::optional<std::string> lookup(const char* name);

// An unsigned decimal of at most `max`: optional "+", then ASCII digits. The error is the
// reason text ("cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type").
Result<uint64_t, std::string> parse_unsigned(std::string_view text, uint64_t max);

// One variable of the width of T: the default when unset, else the parsed value or a
// Precondition error ("{} is not valid UTF-8", "{} must be an exact integer: {}").
StorageResult<uint64_t> read_width(const char* name, uint64_t fallback, uint64_t max);
template <class T>
StorageResult<T> read_int(const char* name, T fallback) {
    auto v = read_width(name, fallback, std::numeric_limits<T>::max());
    if (!v) return err(std::move(v).error());
    return static_cast<T>(*v);
}
}  // namespace node_property_env

}  // namespace korvel
