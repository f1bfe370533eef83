/*
 * Reads YAML text in two stages. load_yaml lets the parser fire its events into a Builder, which
 * stacks open containers and assembles a tree of YamlNode, leaving scalars as raw text with their
 * tag. yaml_to_value then walks that tree and settles what each scalar means: classify_plain picks
 * the type from the spelling, and the parse helpers produce the value or nothing. Text that is not
 * YAML fails in the first stage, while a single value that cannot be represented is only dropped
 * in the second.
 */
#include "markdown/yaml_value.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace korvel::markdown {

// A record opens two JSON levels around a property value and each list or map opens two more;
// the JSON reader opens at most kDepthBudget - 1.
const int kMaxValueNesting = (json::kDepthBudget - 1 - 2) / 2;

namespace {

// The top-level mapping is one level above its property values.
const size_t kMaxNodeDepth = static_cast<size_t>(kMaxValueNesting) + 1;

// The long form of the `!!` shorthand: `!!int` reaches the code below as this prefix followed by
// `int`.
constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// Assembles the tree without recursion: the innermost open container is open_.back(), and a
// finished one moves into its parent's items. Anchors, and the tags of sequences and mappings, are
// ignored.
class Builder : public YAML::EventHandler {
public:
    std::optional<YamlNode> root;

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override { add(YamlNode{}); }
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {
        // An alias still takes up a slot, so the keys and values of a mapping keep alternating.
        add(YamlNode{YamlNode::Kind::Alias, {}, {}, {}});
    }
    void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t,
                  const std::string& value) override {
        add(YamlNode{YamlNode::Kind::Scalar, tag, value, {}});
    }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        open(YamlNode::Kind::Sequence);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
        open(YamlNode::Kind::Mapping);
    }
    void OnMapEnd() override { close(); }

private:
    void add(YamlNode n) {
        if (skipping_ > 0) return;
        if (open_.empty()) {
            // Only the first complete top-level node is kept.
            if (!root) root = std::move(n);
            return;
        }
        // poisoned_ runs parallel to open_, so its last entry belongs to the container receiving
        // this node.
        if (n.kind == YamlNode::Kind::TooDeep) poisoned_.back() = true;
        open_.back().items.push_back(std::move(n));
    }
    void open(YamlNode::Kind kind) {
        if (skipping_ > 0) {
            // Only counted, so that close() can tell which end event belongs to the cut container
            // itself.
            ++skipping_;
            return;
        }
        if (open_.size() + 1 > kMaxNodeDepth) {
            // Must come before skipping_ is set, since add() ignores everything while skipping.
            // The placeholder also marks the parent as poisoned.
            add(YamlNode{YamlNode::Kind::TooDeep, {}, {}, {}});
            skipping_ = 1;
            return;
        }
        open_.push_back(YamlNode{kind, {}, {}, {}});
        poisoned_.push_back(false);
    }
    void close() {
        if (skipping_ > 0) {
            --skipping_;
            return;
        }
        if (open_.empty()) return;
        // Popped before add() is called, so that the node lands in its parent, or in root when it
        // was the outermost.
        YamlNode done = std::move(open_.back());
        const bool poisoned = poisoned_.back();
        open_.pop_back();
        poisoned_.pop_back();
        // A cut anywhere inside a value drops the whole value of the top-level entry, not
        // just the innermost part: the top-level mapping (or sequence) itself stays.
        if (poisoned && !open_.empty()) done = YamlNode{YamlNode::Kind::TooDeep, {}, {}, {}};
        // Adding a TooDeep node poisons the parent in turn, so the cut climbs one level per close.
        // If the limit were 3, a list at depth 4 would turn its parents at depths 3 and 2 into
        // TooDeep, and the mapping at depth 1 would keep that one entry as TooDeep.
        add(std::move(done));
    }

    std::vector<YamlNode> open_;
    std::vector<bool> poisoned_;  // per open container: holds a TooDeep node
    size_t skipping_ = 0;         // containers open inside a cut-off one
};

// Discards later documents; they must still parse.
class Ignore : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

bool is_digits(std::string_view s, int base) {
    // Without this a bare `-`, `0x` or `0o` would pass as a number; as it is, they end up as
    // strings.
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                             : (c >= '0' && c < static_cast<char>('0' + base));
        if (!ok) return false;
    }
    return true;
}

std::optional<Value> parse_int(std::string_view s, int base) {
    int64_t v = 0;
    // from_chars takes a leading minus but neither a plus nor a base prefix, so callers strip
    // those first. The target is signed: 9223372036854775807 fits, one more gives no value rather
    // than a float, and so does 0xFFFFFFFFFFFFFFFF.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;  // out of range
    return Value::i64(v);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_decimal_float(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
    }
    // At least one digit is needed around the point: `5.` and `.5` pass, a lone `.` does not.
    if (int_digits == 0 && frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        size_t exp_digits = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

std::optional<Value> parse_float(std::string_view s) {
    // strtod alone would also take hex, `inf`, `nan` and trailing text, so the spelling is checked
    // first.
    if (!is_decimal_float(s)) return std::nullopt;
    // strtod needs a terminated string, which a string_view does not promise.
    std::string text(s);
    // strtod under the C locale the process runs with; the text holds only ASCII digits.
    double v = std::strtod(text.c_str(), nullptr);
    // A stored double must be finite: 1e999 has no value, like .inf.
    if (!std::isfinite(v)) return std::nullopt;
    return Value::f64(v);
}

// What a plain scalar's spelling says it is, before any range check: an Int may still turn out too
// large to have a value.
enum class Resolved { Null, Bool, Int, Float, Special, Str };

Resolved classify_plain(std::string_view s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Resolved::Null;
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" ||
        s == "FALSE") {
        return Resolved::Bool;
    }
    std::string_view body = s;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
    // Tested before the float form, which plain digits match too. Leading zeros stay decimal, so
    // `007` is 7.
    if (is_digits(body, 10)) return Resolved::Int;
    // The prefixes are looked for in `s`, not `body`, so a signed `-0x10` is a string.
    if (s.starts_with("0o") && is_digits(s.substr(2), 8)) return Resolved::Int;
    if (s.starts_with("0x") && is_digits(s.substr(2), 16)) return Resolved::Int;
    if (is_decimal_float(s)) return Resolved::Float;
    // Infinity may carry a sign, not-a-number may not.
    for (std::string_view w : {".inf", ".Inf", ".INF"}) {
        if (body == w) return Resolved::Special;
    }
    for (std::string_view w : {".nan", ".NaN", ".NAN"}) {
        if (s == w) return Resolved::Special;
    }
    return Resolved::Str;
}

std::optional<Value> int_value(std::string_view s) {
    if (s.starts_with("0o")) return parse_int(s.substr(2), 8);
    if (s.starts_with("0x")) return parse_int(s.substr(2), 16);
    // No second sign can follow, because classify_plain accepted only digits after the first.
    if (s.starts_with("+")) s.remove_prefix(1);
    return parse_int(s, 10);
}

std::optional<Value> plain_value(std::string_view s) {
    switch (classify_plain(s)) {
        case Resolved::Null:
        case Resolved::Special: return std::nullopt;
        // Only the six spellings of true and false get here, so the first letter decides.
        case Resolved::Bool: return Value::boolean(s[0] == 't' || s[0] == 'T');
        case Resolved::Int: return int_value(s);
        case Resolved::Float: return parse_float(s);
        case Resolved::Str: return Value::str(std::string(s));
    }
    return std::nullopt;
}

// A scalar with an explicit core tag; any other tag is unknown and gives no value.
std::optional<Value> tagged_value(std::string_view tag, std::string_view s) {
    if (!tag.starts_with(kCoreTag)) return std::nullopt;
    std::string_view name = tag.substr(kCoreTag.size());
    Resolved r = classify_plain(s);
    // Takes any text, whatever it looks like: `!!str null` is the string "null".
    if (name == "str") return Value::str(std::string(s));
    if (name == "int" && r == Resolved::Int) return int_value(s);
    // An integer spelling is welcome here, so `!!float 12` gives 12.0, but `!!float 0x10` gives
    // nothing because parse_float accepts decimals only.
    if (name == "float" && (r == Resolved::Float || r == Resolved::Int)) return parse_float(s);
    if (name == "bool" && r == Resolved::Bool) return plain_value(s);
    return std::nullopt;
}

std::optional<Value> scalar_value(const YamlNode& n) {
    if (n.tag == "?" || n.tag.empty()) return plain_value(n.text);
    // Quoted and block text is never classified: "12" in quotes stays a string.
    if (n.tag == "!") return Value::str(n.text);
    return tagged_value(n.tag, n.text);
}

}  // namespace

std::optional<YamlNode> load_yaml(std::string_view text) {
    // The parser reports faults by exceptions; none may leave this function.
    try {
        std::istringstream in{std::string(text)};
        YAML::Parser parser(in);
        Builder first;
        // Text without any document is not a failure; it yields a Null node.
        if (!parser.HandleNextDocument(first)) return YamlNode{};
        Ignore rest;
        // Runs to the end of the stream so that a fault in a later document also makes the whole
        // text fail.
        while (parser.HandleNextDocument(rest)) {
        }
        return first.root ? std::move(first.root) : YamlNode{};
    } catch (...) {
        return std::nullopt;
    }
}

// The key goes through the same resolution as a value, so an unquoted `12` or `true` is not a
// string key, while the quoted forms are.
std::optional<std::string> yaml_string_key(const YamlNode& key) {
    if (key.kind != YamlNode::Kind::Scalar) return std::nullopt;
    auto v = scalar_value(key);
    if (!v || v->kind() != Value::Kind::Str) return std::nullopt;
    return std::move(*std::get_if<std::string>(&v->variant()));
}

// Recurses once per nesting level, which the depth cut in Builder bounds for trees from load_yaml.
// A container gives a value even if all its entries were dropped: it is then empty.
std::optional<Value> yaml_to_value(const YamlNode& node) {
    switch (node.kind) {
        case YamlNode::Kind::Scalar: return scalar_value(node);
        case YamlNode::Kind::Sequence: {
            ValueList list;
            for (const YamlNode& item : node.items) {
                // Later elements move up: `[1, null, 2]` becomes a list of two.
                if (auto v = yaml_to_value(item)) list.push_back(std::move(*v));
            }
            return Value::list(std::move(list));
        }
        case YamlNode::Kind::Mapping: {
            PropertyMap map;
            // Steps over key and value pairs; the bound keeps i + 1 inside the list even if the
            // count were odd.
            for (size_t i = 0; i + 1 < node.items.size(); i += 2) {
                auto key = yaml_string_key(node.items[i]);
                if (!key) continue;
                auto v = yaml_to_value(node.items[i + 1]);
                // A later entry of the same key replaces an earlier one, also by dropping it.
                if (v) {
                    map.insert_or_assign(std::move(*key), std::move(*v));
                } else {
                    // With `a: 1` followed by `a: null`, the result has no `a` at all.
                    map.erase(*key);
                }
            }
            return Value::map(std::move(map));
        }
        default: return std::nullopt;
    }
}

}  // namespace korvel::markdown
