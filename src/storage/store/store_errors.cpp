/*
 * Builds the stores' ObjectStoreError values with fixed wording, and holds the checks for
 * conditional puts and object keys. Each error builder puts caller-supplied text into a set
 * sentence. cas_failed renders the expected and found tags with debug_optional and passes the
 * result through precondition, while update_matches compares those same four values. No state is
 * kept between calls.
 */
#include "storage/store/store_errors.h"

#include "core/text.h"

namespace korvel::store_errors {

ObjectStoreError generic(std::string_view store, std::string_view source) {
    std::string m = "Generic ";
    m.append(store).append(" error: ").append(source);
    return ObjectStoreError::generic(std::move(m));
}

ObjectStoreError not_found(std::string_view path, std::string_view source) {
    std::string m = "Object at location ";
    m.append(path).append(" not found: ").append(source);
    return ObjectStoreError::not_found(std::move(m));
}

ObjectStoreError already_exists(std::string_view path, std::string_view source) {
    std::string m = "Object at location ";
    m.append(path).append(" already exists: ").append(source);
    return ObjectStoreError::already_exists(std::move(m));
}

ObjectStoreError precondition(std::string_view path, std::string_view source) {
    std::string m = "Request precondition failure for path ";
    m.append(path).append(": ").append(source);
    return ObjectStoreError::precondition(std::move(m));
}

ObjectStoreError not_implemented(std::string_view what) {
    std::string m = "Operation not yet implemented: ";
    m.append(what);
    return {ObjectStoreError::Kind::NotImplemented, std::move(m)};
}

// The wrapper keeps a missing value apart from a present one: absent gives None, but a present
// text that reads None gives Some("None").
std::string debug_optional(const std::optional<std::string>& v) {
    if (!v) return "None";
    return "Some(" + debug_quoted(*v) + ")";
}

bool update_matches(const std::optional<std::string>& expected_e_tag,
                    const std::optional<std::string>& expected_version,
                    const std::optional<std::string>& found_e_tag,
                    const std::optional<std::string>& found_version) {
    auto one = [](const std::optional<std::string>& want, const std::optional<std::string>& got) {
        // An absent expectation accepts whatever was found, even nothing. A given one needs a
        // found value as well, so wanting "a" when no tag was found is a mismatch.
        return !want || (got && *got == *want);
    };
    // A matching e_tag does not make up for a differing version. With neither expectation given,
    // the result is true.
    return one(expected_e_tag, found_e_tag) && one(expected_version, found_version);
}

ObjectStoreError cas_failed(std::string_view path,
                            const std::optional<std::string>& expected_e_tag,
                            const std::optional<std::string>& expected_version,
                            const std::optional<std::string>& found_e_tag,
                            const std::optional<std::string>& found_version) {
    std::string source = "CAS failed: expected e_tag=" + debug_optional(expected_e_tag) +
                         " version=" + debug_optional(expected_version) +
                         ", found e_tag=" + debug_optional(found_e_tag) +
                         " version=" + debug_optional(found_version);
    return precondition(path, source);
}

std::optional<std::string> invalid_key_reason(std::string_view path) {
    if (path.empty()) return "empty key";
    if (path.front() == '/') return "key must not start with '/'";
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : slash - start);
        // A trailing slash ends here too: for "a/", start becomes 2, the length of the key, and
        // substr yields an empty last part.
        if (part.empty()) return "key contains an empty part";
        // Only whole parts are compared, so "a..b" and "..." pass while "a/../b" is refused.
        if (part == "." || part == "..") return "key contains a '.' or '..' part";
        if (part.find('\0') != std::string_view::npos) return "key contains a NUL byte";
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::nullopt;
}

}  // namespace korvel::store_errors
