// The display texts of object-store errors, shared by every store so that users see one
// shape whatever the back end.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel::store_errors {

// "Generic {store} error: {source}"
ObjectStoreError generic(std::string_view store, std::string_view source);
// "Object at location {path} not found: {source}"
ObjectStoreError not_found(std::string_view path, std::string_view source);
// "Object at location {path} already exists: {source}"
ObjectStoreError already_exists(std::string_view path, std::string_view source);
// "Request precondition failure for path {path}: {source}"
ObjectStoreError precondition(std::string_view path, std::string_view source);
// "Operation not yet implemented: {what}"
ObjectStoreError not_implemented(std::string_view what);

// Debug form of an optional text: None, or Some("text") with debug escapes.
std::string debug_optional(const std::optional<std::string>& v);

// An update put matches when each expectation is absent or equals the found value.
bool update_matches(const std::optional<std::string>& expected_e_tag,
                    const std::optional<std::string>& expected_version,
                    const std::optional<std::string>& found_e_tag,
                    const std::optional<std::string>& found_version);

// The precondition error of a failed update put on `path`:
// "CAS failed: expected e_tag={} version={}, found e_tag={} version={}".
ObjectStoreError cas_failed(std::string_view path,
                            const std::optional<std::string>& expected_e_tag,
                            const std::optional<std::string>& expected_version,
                            const std::optional<std::string>& found_e_tag,
                            const std::optional<std::string>& found_version);

// A key the stores refuse: empty, or with an empty, "." or ".." part, or a leading "/".
// Returns the reason, or nothing when the key is acceptable.
std::optional<std::string> invalid_key_reason(std::string_view path);

}  // namespace korvel::store_errors
