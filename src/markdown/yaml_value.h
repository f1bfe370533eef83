// Front matter as values. The YAML text is read through the parser's events, where an alias is
// an event of its own: an alias gives no value, so no anchor is ever expanded (an alias bomb
// stays as small as its text). Nesting is cut where a stored record could no longer hold it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace korvel::markdown {

struct YamlNode {
    // TooDeep: a value nested deeper than a record holds, in place of the whole property value.
    enum class Kind { Null, Alias, Scalar, Sequence, Mapping, TooDeep };
    Kind kind = Kind::Null;
    std::string tag;   // scalars: "?" plain, "!" quoted or block, else the resolved tag
    std::string text;  // scalars
    // Sequence: the elements. Mapping: keys and values alternating, in document order.
    std::vector<YamlNode> items;
};

// Containers a property value may nest (itself included) and still be stored and read back.
extern const int kMaxValueNesting;

// The first document of `text`, or nothing when the text is not YAML (every document must
// parse). A stream without documents gives a Null node. A value of the top-level mapping that
// nests deeper than a property value may becomes one TooDeep node, so it is dropped whole.
std::optional<YamlNode> load_yaml(std::string_view text);

// The value of a node under YAML 1.2's core schema, or nothing for null, alias, too deep,
// non-finite or out-of-range values. Maps keep the entries with string keys, the last of a
// repeated key winning; lists drop elements without a value.
std::optional<Value> yaml_to_value(const YamlNode& node);

// The key of a mapping entry when it is a string.
std::optional<std::string> yaml_string_key(const YamlNode& key);

}  // namespace korvel::markdown
