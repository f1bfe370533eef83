/*
 * Finds what a note's body refers to: wikilinks, embeds, Markdown links to note files, and tags.
 * One scan_markdown call supplies both the masked text, which the regular expressions search, and
 * the link destinations, which markdown_link_key turns into keys. Results are gathered in a
 * KeyList, which drops repeats and keeps first-seen order. body_tags expects text that is already
 * masked, whereas extract_wikilinks does its own masking.
 */
#include "markdown/links.h"

#include <unordered_set>

#include "markdown/code_mask.h"
#include "markdown/keys.h"
#include "markdown/text_scan.h"

namespace korvel::markdown {
namespace {

// RE2's \s is ASCII only; tags must also follow the other Unicode White_Space characters.
constexpr const char* kWhiteSpaceClass =
    "[\\t\\n\\x{0B}\\x{0C}\\r\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}"
    "\\x{2029}\\x{202F}\\x{205F}\\x{3000}]";

class KeyList {
public:
    void add(std::string key) {
        if (seen_.insert(key).second) list_.push_back(std::move(key));
    }
    // Moves the list out but leaves the set filled, so take() belongs after the last add().
    std::vector<std::string> take() { return std::move(list_); }

private:
    std::unordered_set<std::string> seen_;
    std::vector<std::string> list_;
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the text. "%20" gives 2 * 16 + 0 = 32, a space; a '%'
        // without two hex digits after it is copied unchanged.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Only `s` is folded, so `suffix` must be given in lower case.
bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    std::string_view tail = s.substr(s.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "scheme:" at the start: an ASCII letter, then letters, digits, '+', '-' or '.', then ':'.
bool has_uri_scheme(std::string_view s) {
    if (s.empty() || !ascii_alpha(s[0])) return false;
    for (size_t k = 1; k < s.size(); ++k) {
        char c = s[k];
        if (c == ':') return true;
        if (!(ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
            return false;
        }
    }
    return false;
}

// Calls `on_match` with the groups of every non-overlapping match, left to right. Matching runs
// over the whole text each time, so '^' holds only at its very start (consuming the input would
// let '^' match again after "#a" in "#a#b").
template <size_t N, class F>
void for_each_match(std::string_view text, const RE2& re, F&& on_match) {
    re2::StringPiece groups[N + 1];
    size_t pos = 0;
    while (pos <= text.size() &&
           re.Match(text, pos, text.size(), RE2::UNANCHORED, groups, N + 1)) {
        on_match(groups);
        size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
        // An empty match would leave `pos` where it is and loop for ever, so the search then moves
        // on by one byte.
        pos = end > pos ? end : pos + 1;
    }
}

}  // namespace

const RE2& wikilink_regex() {
    // The target may hold no bracket or line break, so a match stays on one line and "[[a [[b]]"
    // yields only "b".
    static const RE2 re("(!?)\\[\\[([^\\[\\]\\r\\n]+?)\\]\\]");
    return re;
}

const RE2& tag_regex() {
    // The middle class has no numbers, which forces at least one other character: "#2024" is no
    // tag, "#2024/q1" is. The White_Space before '#' is part of the match but not of group 1.
    static const RE2 re(std::string("(?:^|") + kWhiteSpaceClass +
                        ")#([\\p{L}\\p{N}_/-]*[\\p{L}_/-][\\p{L}\\p{N}_/-]*)");
    return re;
}

namespace {

WikiLinks wikilinks_of_masked(std::string_view masked) {
    KeyList links, embeds;
    for_each_match<2>(masked, wikilink_regex(), [&](const re2::StringPiece* g) {
        // A target with no note name, such as "[[#Part]]", gives no key and is skipped. Links and
        // embeds have separate lists, so one key can appear in both.
        auto key = split_wikilink_target(g[2]);
        if (key) (g[1].empty() ? links : embeds).add(std::move(*key));
    });
    return {links.take(), embeds.take()};
}

}  // namespace

WikiLinks extract_wikilinks(std::string_view body) { return wikilinks_of_masked(walk_events(body)); }

std::string markdown_link_key(std::string_view destination) {
    std::string_view d = trim_white_space(destination);
    if (d.empty() || d[0] == '#') return {};
    if (d.size() > 1 && (d.starts_with("//") || d.find("://") != std::string_view::npos)) return {};
    if (has_uri_scheme(d)) return {};
    // The query and fragment are cut before decoding, so an encoded '#' or '?' is not taken for a
    // delimiter. "dir/My%20Note.md#top" becomes "My%20Note.md", then "My Note.md", and ends as
    // "my-note".
    d = d.substr(0, d.find_first_of("?#"));
    size_t slash = d.find_last_of("/\\");
    if (slash != std::string_view::npos) d = d.substr(slash + 1);
    // Decoding can produce arbitrary bytes, so the name is made valid UTF-8 before it becomes a
    // key.
    std::string name = replace_invalid_utf8(percent_decode(d));
    std::string_view stem = name;
    if (ends_with_ascii_ci(stem, ".md")) {
        stem.remove_suffix(3);
    } else if (ends_with_ascii_ci(stem, ".markdown")) {
        stem.remove_suffix(9);
    } else {
        return {};
    }
    // These characters can still come out of percent-decoding: "a%2Fb.md" decodes to "a/b.md" and
    // is refused rather than read as a path.
    if (stem.find_first_of("#/:?\\") != std::string_view::npos) return {};
    return normalize_key(stem);
}

namespace {

std::vector<std::string> links_with_markdown(std::vector<std::string> wikilinks,
                                             const std::vector<std::string>& destinations) {
    KeyList keys;
    // Wikilinks go in first, so a note linked in both ways keeps its wikilink position.
    for (auto& k : wikilinks) keys.add(std::move(k));
    for (const auto& dest : destinations) {
        std::string key = markdown_link_key(dest);
        if (!key.empty()) keys.add(std::move(key));
    }
    return keys.take();
}

}  // namespace

std::vector<std::string> collect_links(std::string_view body) {
    MarkdownScan scan = scan_markdown(body);
    return links_with_markdown(wikilinks_of_masked(scan.masked).links, scan.link_destinations);
}

BodyRefs scan_body(std::string_view body) {
    MarkdownScan scan = scan_markdown(body);
    WikiLinks wl = wikilinks_of_masked(scan.masked);
    return {links_with_markdown(std::move(wl.links), scan.link_destinations), std::move(wl.embeds),
            body_tags(scan.masked)};
}

std::vector<std::string> body_tags(std::string_view masked) {
    KeyList tags;
    // Tags bypass normalize_key, so "#Work" and "#work" remain two tags.
    for_each_match<1>(masked, tag_regex(),
                      [&](const re2::StringPiece* g) { tags.add(std::string(g[1])); });
    return tags.take();
}

}  // namespace korvel::markdown
