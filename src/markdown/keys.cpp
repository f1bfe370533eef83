/*
 * Reduces note names and link targets to lookup keys, and hashes keys and tag texts into ids. A
 * wikilink target is cut down to its note name and passed through normalize_key, so differently
 * written references meet under one key. Tag texts are hashed as given, without normalisation.
 * Nothing is kept between calls; the caller of front_matter_wikilink owns both the set and the
 * list.
 */
#include "markdown/keys.h"

#include <algorithm>

#include "core/blake3.h"
#include "core/unicode_case.h"
#include "markdown/text_scan.h"

namespace korvel::markdown {

std::string normalize_key(std::string_view text) {
    std::string_view t = trim_white_space(text);
    std::string out;
    out.reserve(t.size());
    bool pending_separator = false;
    for (size_t i = 0; i < t.size();) {
        CodePoint c = code_point_at(t, i);
        if (c.cp == '-' || c.cp == '_' || unicode::is_white_space(c.cp)) {
            pending_separator = true;
        } else {
            // The separator is held back until another character follows, which keeps it off both
            // ends: "_My -_ Note-" becomes "my-note".
            if (pending_separator && !out.empty()) out += '-';
            pending_separator = false;
            std::string_view lower = unicode::lower_mapping(c.cp);
            if (lower.empty()) {
                out.append(t.substr(i, c.len));
            } else {
                out.append(lower);
            }
        }
        i += c.len;
    }
    return out;
}

std::optional<std::string> split_wikilink_target(std::string_view target) {
    // For example "Folder/My Note#Part|shown" is cut to "Folder/My Note" and yields "my-note".
    target = target.substr(0, target.find('|'));
    target = target.substr(0, target.find('#'));
    target = trim_white_space(target);
    if (target.empty()) return std::nullopt;
    size_t slash = target.rfind('/');
    if (slash != std::string_view::npos) target = target.substr(slash + 1);
    std::string key = normalize_key(target);
    if (key.empty()) return std::nullopt;
    return key;
}

void front_matter_wikilink(std::string_view value, std::unordered_set<std::string>& seen,
                           std::vector<std::string>& list) {
    std::string_view t = trim_white_space(value);
    if (t.size() < 4 || !t.starts_with("[[") || !t.ends_with("]]")) return;
    std::string_view inner = t.substr(2, t.size() - 4);
    // Text such as "[[a]] and [[b]]" passes the test of its two ends, so the inside is searched
    // for brackets too.
    if (inner.find("[[") != std::string_view::npos || inner.find("]]") != std::string_view::npos ||
        inner.find_first_of("\r\n") != std::string_view::npos) {
        return;
    }
    auto key = split_wikilink_target(inner);
    if (key && seen.insert(*key).second) list.push_back(std::move(*key));
}

namespace {

NodeId id_of_digest(const blake3::Digest& d) {
    NodeId id;
    std::copy(d.begin(), d.begin() + 16, id.bytes.begin());
    return id;
}

}  // namespace

NodeId key_id(std::string_view key) { return id_of_digest(blake3::hash(key)); }

NodeId tag_id(std::string_view tag) {
    blake3::Hasher h;
    // The length is given because the literal starts with a NUL; without it the view would be
    // empty and the prefix lost.
    h.update(std::string_view("\0tag\0", 5));
    h.update(tag);
    return id_of_digest(h.finalize());
}

}  // namespace korvel::markdown
