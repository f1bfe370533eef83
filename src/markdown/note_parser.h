// The note parser: one note file becomes one ParsedNote (properties, links, embeds, tags,
// aliases) before anything touches the graph. Its content never fails it: front matter that is
// not YAML is dropped and the note is still parsed. Only memory can: ParseMemoryError when the
// Markdown parse needs more than its budget, std::bad_alloc when the system has no more.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/value.h"

namespace korvel::markdown {

struct ParsedNote {
    std::string path;        // relative, '/' separators, extension included
    std::string name;        // file name without ".md" / ".markdown"
    std::string key;         // normalize_key(name); may be empty
    NodeId id;               // key_id(key)
    PropertyMap properties;  // front matter plus title, path, body, key, content_hash, tags
    std::vector<std::string> links;    // target keys, first-seen order, no repeats
    std::vector<std::string> embeds;   // target keys, first-seen order, no repeats
    std::vector<std::string> tags;     // tag texts as written, first-seen order, no repeats
    std::vector<std::string> aliases;  // alias keys, none empty, no repeats
};

ParsedNote parse_note(std::string_view path, std::string_view text);

// The front matter and the body of a note text. Front matter opens with a first line of exactly
// "---" and closes at the first later line that is "---" once trailing White_Space is removed;
// without a closing line there is none and the body is the whole text.
struct FrontMatterSplit {
    bool has_front_matter = false;
    std::string_view yaml;  // the lines between, the last keeping its line end
    std::string_view body;
};
FrontMatterSplit split_front_matter(std::string_view text);

}  // namespace korvel::markdown
