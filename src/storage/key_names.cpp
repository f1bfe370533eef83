/*
 * These stateless helpers split, parse and clean object keys; last_segment returns a view into the
 * caller's text, which must outlive it, while normalize_key builds a new string.
 */
#include "storage/key_names.h"

namespace korvel::key_names {

std::string_view last_segment(std::string_view key) {
    size_t slash = key.rfind('/');
    return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

std::optional<uint64_t> parse_hex_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        uint64_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint64_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint64_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Checked before the shift, since a value above 2^60-1 would lose its top bits: a 17th
        // significant digit is refused, while leading zeros keep the value at 0 and pass.
        if (value > (UINT64_MAX >> 4)) return std::nullopt;
        value = (value << 4) | digit;
    }
    return value;
}

std::string normalize_key(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) {
            // The separator goes in only before a later part, so "/a//b/" becomes "a/b" and "///"
            // becomes an empty string.
            if (!out.empty()) out.push_back('/');
            out.append(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return out;
}

}  // namespace korvel::key_names
