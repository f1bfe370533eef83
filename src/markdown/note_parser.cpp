/*
 * Turns the path and text of one note into a ParsedNote. The text is split into front matter and
 * body; the front matter becomes properties, and scan_body supplies the body's links, embeds and
 * tags. The two sources are then merged, with body links ahead of front-matter links and
 * front-matter tags ahead of body tags. The order inside parse_note matters: front-matter links
 * are read before the derived properties are set, and tags are merged before the note's tag list
 * is built.
 */
#include "markdown/note_parser.h"

#include <unordered_set>

#include "core/blake3.h"
#include "core/utf8.h"
#include "markdown/keys.h"
#include "markdown/links.h"
#include "markdown/text_scan.h"
#include "markdown/yaml_value.h"

namespace korvel::markdown {
namespace {

// Front-matter keys that would pose as the loader's own bookkeeping.
bool excluded_key(std::string_view k) {
    // Dropping "key" and "content_hash" here leaves those names free for the values parse_note
    // computes itself.
    return k == "key" || k == "lsn" || k == "node_id" || k == "tombstone" ||
           k == "content_hash" || k.starts_with("__") || k.starts_with("prop_");
}

// Names the loader sets itself or reads otherwise; their values are never link sources.
bool link_source(std::string_view k) {
    return k != "tags" && k != "path" && k != "body" && k != "title" && k != "aliases";
}

PropertyMap front_matter_properties(std::string_view yaml) {
    PropertyMap props;
    auto doc = load_yaml(yaml);
    if (!doc || doc->kind != YamlNode::Kind::Mapping) return props;
    const auto& items = doc->items;
    // A mapping's items alternate between name and value, hence the step of two.
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
        auto key = yaml_string_key(items[i]);
        // A name that is not UTF-8 (from an escape) could not be stored.
        if (!key || excluded_key(*key) || !utf8::is_valid(*key)) continue;
        auto v = yaml_to_value(items[i + 1]);
        // A value the record could not store (text that is not UTF-8 after escapes) is dropped
        // here, so the load never fails half-way on one note's front matter.
        if (v && !check_storable(*v)) v.reset();
        // The parser accepts repeated keys: the last entry wins, also when it has no value.
        if (v) {
            props.insert_or_assign(std::move(*key), std::move(*v));
        } else {
            // Erasing matters when an earlier entry of the same name was stored; otherwise its
            // outdated value would survive the later one.
            props.erase(*key);
        }
    }
    return props;
}

const std::string* as_string(const Value* v) {
    return v == nullptr ? nullptr : v->get_if<std::string>();
}

std::string_view file_stem(std::string_view path) {
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.ends_with(".md")) {
        name.remove_suffix(3);
    } else if (name.ends_with(".markdown")) {
        name.remove_suffix(9);
    }
    return name;
}

// Body tags join the front matter's "tags" (step by step as the property's kind allows).
void merge_tags(PropertyMap& props, const std::vector<std::string>& body_tags) {
    // Without body tags the property is left exactly as written, so a single string is not turned
    // into a list.
    if (body_tags.empty()) return;
    auto it = props.find("tags");
    if (it == props.end()) {
        ValueList list;
        for (const auto& t : body_tags) list.push_back(Value::str(t));
        props.emplace("tags", Value::list(std::move(list)));
        return;
    }
    Value& tags = it->second;
    // `s` points into `tags`, so the new list must be complete before `tags` is assigned. With "a"
    // in the front matter and body tags "a" and "b", the result is the list "a", "b".
    if (const std::string* s = tags.get_if<std::string>()) {
        ValueList list{Value::str(*s)};
        for (const auto& t : body_tags) {
            if (t != *s) list.push_back(Value::str(t));
        }
        tags = Value::list(std::move(list));
    } else if (const ValueList* l = tags.get_if<ValueList>()) {
        // Only strings are compared, but the whole list is copied, so its other elements and its
        // own repeats stay. `present` needs no update in the loop below because body tags arrive
        // without repeats. A property that is neither string nor list is left alone.
        std::unordered_set<std::string> present;
        for (const Value& e : *l) {
            if (const std::string* s = e.get_if<std::string>()) present.insert(*s);
        }
        ValueList list = *l;
        for (const auto& t : body_tags) {
            if (!present.contains(t)) list.push_back(Value::str(t));
        }
        tags = Value::list(std::move(list));
    }
}

// The strings of a string or of a list's string elements, in order.
template <class F>
void for_each_string(const Value& v, F&& f) {
    if (const std::string* s = v.get_if<std::string>()) {
        f(*s);
    } else if (const ValueList* l = v.get_if<ValueList>()) {
        for (const Value& e : *l) {
            if (const std::string* s = e.get_if<std::string>()) f(*s);
        }
    }
}

}  // namespace

FrontMatterSplit split_front_matter(std::string_view text) {
    // The result holds views into `text`, which must outlive it. Until a closing line is found,
    // the body is the whole text.
    FrontMatterSplit out{false, {}, text};
    size_t open_len = 0;
    if (text.starts_with("---\n")) {
        open_len = 4;
    } else if (text.size() > 4 && text.starts_with("---\r\n")) {
        open_len = 5;
    } else {
        return out;
    }
    size_t pos = open_len;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        // Only trailing White_Space is removed, so an indented "---" does not close the block. In
        // "---\na: 1\n---\nHi" the closing line starts at 9 and ends at 13: the YAML is the 5
        // bytes from 4, the body is "Hi".
        if (trim_trailing_white_space(text.substr(pos, end - pos)) == "---") {
            out.has_front_matter = true;
            out.yaml = text.substr(open_len, pos - open_len);
            out.body = text.substr(end);
            return out;
        }
        pos = end;
    }
    return out;
}

ParsedNote parse_note(std::string_view path, std::string_view text) {
    ParsedNote note;
    note.path = std::string(path);
    FrontMatterSplit split = split_front_matter(text);
    PropertyMap& props = note.properties;
    if (split.has_front_matter) props = front_matter_properties(split.yaml);

    std::vector<std::string> fm_links;
    {
        std::unordered_set<std::string> seen;
        // This runs before "key" is set below, a name link_source does not exclude: a file called
        // "[[a]].md" would otherwise link to "a" through its own key.
        for (const auto& [name, value] : props) {
            if (!link_source(name)) continue;
            for_each_string(value, [&](const std::string& s) { front_matter_wikilink(s, seen, fm_links); });
        }
    }

    note.name = std::string(file_stem(path));
    note.key = normalize_key(note.name);
    // Only a string title is kept; a number or a list is replaced by the file name.
    if (as_string(props.contains("title") ? &props.at("title") : nullptr) == nullptr) {
        props.insert_or_assign("title", Value::str(note.name));
    }
    // "path" and "body" are not excluded from front matter, so they are assigned over whatever it
    // holds.
    props.insert_or_assign("path", Value::str(note.path));
    props.insert_or_assign("body", Value::str(std::string(split.body)));
    props.insert_or_assign("key", Value::str(note.key));
    // The hash covers the whole text, so a change to the front matter alone changes it too.
    props.insert_or_assign("content_hash", Value::str(blake3::to_hex(blake3::hash(text))));

    BodyRefs refs = scan_body(split.body);
    merge_tags(props, refs.tags);

    note.links = std::move(refs.links);
    {
        // Starting the set from the body's links lets a front-matter link through only if the body
        // does not have it already.
        std::unordered_set<std::string> present(note.links.begin(), note.links.end());
        for (auto& k : fm_links) {
            if (present.insert(k).second) note.links.push_back(std::move(k));
        }
    }
    note.embeds = std::move(refs.embeds);

    if (auto it = props.find("tags"); it != props.end()) {
        std::unordered_set<std::string> seen;
        // The merged property may still hold repeats from the front matter, so they are dropped
        // here.
        for_each_string(it->second, [&](const std::string& s) {
            if (seen.insert(s).second) note.tags.push_back(s);
        });
    }
    if (auto it = props.find("aliases"); it != props.end()) {
        std::unordered_set<std::string> seen;
        for_each_string(it->second, [&](const std::string& s) {
            // Repeats are judged on the normalised form: "Foo Bar" and "foo_bar" give one alias,
            // "foo-bar".
            std::string k = normalize_key(s);
            if (!k.empty() && seen.insert(k).second) note.aliases.push_back(std::move(k));
        });
    }
    note.id = key_id(note.key);
    return note;
}

}  // namespace korvel::markdown
