/*
 * Reads the node property limits from the environment and refuses combinations that the page
 * format cannot hold. from_env starts from the default values, replaces those whose variable is
 * set, and runs validate last, since several rules compare two limits with each other. A limits
 * object filled in by other means has to be passed to validate by its creator.
 */
#include "storage/sst/node_props/limits.h"

#include "core/env.h"
#include "core/utf8.h"

namespace korvel {
namespace node_property_env {

std::optional<std::string> lookup(const char* name) { return env::get(name); }

Result<uint64_t, std::string> parse_unsigned(std::string_view text, uint64_t max) {
    return env::parse_exact_u64(text, max);
}

// `max` is the largest value of the target type, which makes the narrowing cast in read_int
// lossless: 70000 for the u16 depth limit is an error, not 4464.
StorageResult<uint64_t> read_width(const char* name, uint64_t fallback, uint64_t max) {
    auto raw = lookup(name);
    // Unset gives the fallback, but a variable set to an empty string goes on to the parser and is
    // an error.
    if (!raw) return fallback;
    if (!utf8::is_valid(*raw))
        return err(StorageError::precondition(std::string(name) + " is not valid UTF-8"));
    auto parsed = parse_unsigned(*raw, max);
    if (!parsed)
        return err(StorageError::precondition(std::string(name) + " must be an exact integer: " +
                                              parsed.error()));
    return *parsed;
}

}  // namespace node_property_env

StorageResult<NodePropertyLimits> NodePropertyLimits::from_env() {
    using namespace node_property_env;
    NodePropertyLimits l;
    l.sort_memory_bytes =
        KORVEL_TRY(read_int<uint64_t>("KORVEL_NODE_PROPERTY_SORT_MEMORY_BYTES", l.sort_memory_bytes));
    l.page_target_bytes =
        KORVEL_TRY(read_int<uint64_t>("KORVEL_NODE_PROPERTY_PAGE_TARGET_BYTES", l.page_target_bytes));
    l.max_value_bytes =
        KORVEL_TRY(read_int<uint64_t>("KORVEL_NODE_PROPERTY_MAX_VALUE_BYTES", l.max_value_bytes));
    l.max_page_bytes = KORVEL_TRY(read_int<uint64_t>("KORVEL_NODE_PROPERTY_MAX_PAGE_BYTES", l.max_page_bytes));
    l.max_catalog_bytes =
        KORVEL_TRY(read_int<uint64_t>("KORVEL_NODE_PROPERTY_MAX_CATALOG_BYTES", l.max_catalog_bytes));
    l.max_properties =
        KORVEL_TRY(read_int<uint32_t>("KORVEL_NODE_PROPERTY_MAX_PROPERTIES", l.max_properties));
    l.max_value_depth =
        KORVEL_TRY(read_int<uint16_t>("KORVEL_NODE_PROPERTY_MAX_VALUE_DEPTH", l.max_value_depth));
    l.max_value_elements = KORVEL_TRY(
        read_int<size_t>("KORVEL_NODE_PROPERTY_MAX_VALUE_ELEMENTS", l.max_value_elements));
    l.max_name_bytes = KORVEL_TRY(read_int<uint64_t>("KORVEL_NODE_PROPERTY_MAX_NAME_BYTES", l.max_name_bytes));
    l.max_index_query_bytes = KORVEL_TRY(
        read_int<uint64_t>("KORVEL_NODE_PROPERTY_MAX_INDEX_QUERY_BYTES", l.max_index_query_bytes));
    l.max_query_rows = KORVEL_TRY(read_int<uint64_t>("KORVEL_NODE_PROPERTY_MAX_QUERY_ROWS", l.max_query_rows));
    // Compression has no variable; it is on in limits that come from the environment.
    l.compress_pages = true;
    KORVEL_TRY(l.validate());
    return l;
}

// The order matters twice: it decides which error is reported, and the overflow test must precede
// the sum that it protects.
StorageResult<void> NodePropertyLimits::validate() const {
    auto fail = [](const char* m) { return err(StorageError::precondition(m)); };
    if (sort_memory_bytes < 65536) return fail("node property sort memory must be at least 64 KiB");
    if (page_target_bytes == 0 || max_value_bytes == 0 || max_page_bytes == 0 ||
        max_catalog_bytes == 0 || max_properties == 0 || max_value_depth == 0 ||
        max_value_elements == 0 || max_name_bytes == 0 || max_index_query_bytes == 0 ||
        max_query_rows == 0)
        return fail("node property page limits must all be non-zero");
    if (page_target_bytes > max_page_bytes)
        return fail("node property page target exceeds its decoded-page ceiling");
    // 48 is the 16-byte page header plus the 32-byte row head. Without this test the sum below
    // could wrap to a small number and pass.
    if (max_value_bytes > std::numeric_limits<uint64_t>::max() - 48)
        return fail("node property value page ceiling overflows");
    // One value of the largest size, with the page header and its row head, must fit a page.
    if (max_value_bytes + 48 > max_page_bytes)
        return fail("node property decoded-page ceiling cannot hold one maximum-sized value");
    // A row head stores its value length in 4 bytes.
    if (max_value_bytes > std::numeric_limits<uint32_t>::max())
        return fail("node property value ceiling exceeds the u32 wire limit");
    // A catalog entry stores its name length in 2 bytes, so 65535 is the most that survives
    // encoding.
    if (max_name_bytes > std::numeric_limits<uint16_t>::max())
        return fail("node property name ceiling exceeds the u16 wire limit");
    return {};
}

}  // namespace korvel
