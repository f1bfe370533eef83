/*
 * Groups object keys purely as strings: one_level drops keys that fail under_prefix, splits the
 * rest at the next slash, then sorts both outputs.
 */
#include "storage/store/listing.h"

#include <algorithm>

namespace korvel::listing {

// The result points into the caller's characters, so it must not outlive them.
std::string_view normalize_prefix(std::string_view prefix) {
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    return prefix;
}

bool under_prefix(std::string_view key, std::string_view prefix) {
    prefix = normalize_prefix(prefix);
    if (prefix.empty()) return true;
    // The size test comes first to keep the index in range; the slash test keeps "ab/c" out of
    // prefix "a".
    return key.size() > prefix.size() && key.substr(0, prefix.size()) == prefix &&
           key[prefix.size()] == '/';
}

ListResult one_level(std::vector<ObjectMeta> below, std::string_view prefix) {
    prefix = normalize_prefix(prefix);
    // Steps past the prefix and its slash: for "a/b" the search starts at 4, so "a/b/c/d" gives
    // "a/b/c".
    size_t skip = prefix.empty() ? 0 : prefix.size() + 1;
    ListResult out;
    for (auto& meta : below) {
        if (!under_prefix(meta.location, prefix)) continue;
        size_t slash = meta.location.find('/', skip);
        if (slash == std::string::npos) {
            out.objects.push_back(std::move(meta));
        } else {
            out.common_prefixes.push_back(meta.location.substr(0, slash));
        }
    }
    std::sort(out.objects.begin(), out.objects.end(),
              [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
    std::sort(out.common_prefixes.begin(), out.common_prefixes.end());
    // unique drops only adjacent repeats, so this relies on the sort above.
    out.common_prefixes.erase(std::unique(out.common_prefixes.begin(), out.common_prefixes.end()),
                              out.common_prefixes.end());
    return out;
}

}  // namespace korvel::listing
