// The recognisers run over a note's body: wikilinks, embeds, Markdown links to notes and tags.
// All are pure; code never yields anything because they search the masked body.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace korvel::markdown {

// Compiled once on first use. Group 1 is "!" for an embed, group 2 the target.
const RE2& wikilink_regex();
// Group 1 is the tag text: a '#' at the start or after White_Space, then letters, numbers,
// '_', '/' or '-', not all numbers.
const RE2& tag_regex();

struct WikiLinks {
    std::vector<std::string> links;   // keys, first-seen order, no repeats
    std::vector<std::string> embeds;  // keys, first-seen order, no repeats
};
// The wikilinks and embeds of a body (masked here).
WikiLinks extract_wikilinks(std::string_view body);

// The body's wikilink keys, then the keys of its Markdown links to note files, each once.
std::vector<std::string> collect_links(std::string_view body);

// The key a Markdown link destination names, or empty when it names no note file.
std::string markdown_link_key(std::string_view destination);

// Everything the note parser takes from a body, from one Markdown parse.
struct BodyRefs {
    std::vector<std::string> links;   // as collect_links
    std::vector<std::string> embeds;  // as extract_wikilinks
    std::vector<std::string> tags;    // as body_tags of the masked body
};
BodyRefs scan_body(std::string_view body);

// The tag texts of a masked body, exactly as written, first-seen order, no repeats.
std::vector<std::string> body_tags(std::string_view masked);

}  // namespace korvel::markdown
