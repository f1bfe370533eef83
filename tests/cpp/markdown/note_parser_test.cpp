/*
 * Checks the whole path from a file's path and text to a parsed note. The front matter is split
 * off and read as YAML, its values become properties, and the body supplies links, embeds and
 * further tags. Properties derived from the file, such as key, path and body, take precedence over
 * front matter of the same name. The tests compare both the stored properties and the separate
 * lists of tags, aliases, links and embeds, because the two can differ for the same input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/blake3.h"
#include "markdown/keys.h"
#include "markdown/note_parser.h"
#include "markdown/yaml_value.h"

namespace korvel::testing {
namespace {

using markdown::parse_note;
using Keys = std::vector<std::string>;

Value strs(std::initializer_list<const char*> xs) {
    ValueList l;
    for (const char* x : xs) l.push_back(Value::str(x));
    return Value::list(std::move(l));
}

// Returns the keys in the map's own order. The expected lists are written in sorted order, so
// comparing them checks the exact set of properties, including that nothing extra got through.
std::vector<std::string> names(const PropertyMap& m) {
    std::vector<std::string> out;
    for (const auto& [k, _] : m) out.push_back(k);
    return out;
}

TEST(ParseNote, WithoutFrontMatter) {
    auto n = parse_note("projects/Plan.md", "Hello [[World]]\n");
    EXPECT_EQ(n.name, "Plan");
    EXPECT_EQ(n.key, "plan");
    EXPECT_EQ(n.id, markdown::key_id("plan"));
    EXPECT_EQ(names(n.properties), (Keys{"body", "content_hash", "key", "path", "title"}));
    EXPECT_EQ(n.properties.at("title"), Value::str("Plan"));
    EXPECT_EQ(n.properties.at("path"), Value::str("projects/Plan.md"));
    EXPECT_EQ(n.properties.at("body"), Value::str("Hello [[World]]\n"));
    EXPECT_EQ(n.properties.at("content_hash"),
              Value::str(blake3::to_hex(blake3::hash("Hello [[World]]\n"))));
    EXPECT_EQ(n.links, Keys{"world"});
}

// Only the last extension is removed, so "x.md.markdown" keeps ".md" in its name. The id depends
// on the key and not on the folder or letter case: "one/Plan.md" and "two/plan.md" share one id. A
// name made of separators has an empty key, which still has an id.
TEST(ParseNote, NamesAndKeys) {
    EXPECT_EQ(parse_note("a/b/Deep Note.markdown", "").name, "Deep Note");
    EXPECT_EQ(parse_note("x.md.markdown", "").name, "x.md");
    EXPECT_EQ(parse_note("---.md", "").key, "");
    EXPECT_EQ(parse_note("---.md", "").id, markdown::key_id(""));
    EXPECT_EQ(parse_note("one/Plan.md", "").id, parse_note("two/plan.md", "").id);
}

// Front-matter splitting: which texts open and close it, and what the body is.
TEST(ParseNote, FrontMatterSplitTable) {
    // The opening line must be exactly "---" at the first byte, so trailing spaces or a byte order
    // mark before it rule out front matter. The closing line may have trailing whitespace but no
    // indentation, and may end the text without a line break. When either line is missing, the
    // body is the entire text, dashes included.
    struct Case {
        const char* text;
        bool has;
        const char* body;
    } cases[] = {
        {"---\ntitle: Plan B\n---\nHello\n", true, "Hello\n"},
        {"---\r\ntitle: x\r\n---\r\nbody", true, "body"},
        {"---\ntitle: x\n---   \nbody", true, "body"},
        {"---\ntitle: x\n---", true, ""},
        {"---\ntitle: x\n --- \nbody", false, "---\ntitle: x\n --- \nbody"},
        {"---  \ntitle: x\n---\nbody", false, "---  \ntitle: x\n---\nbody"},
        {"\xEF\xBB\xBF---\ntitle: x\n---\nbody", false, "\xEF\xBB\xBF---\ntitle: x\n---\nbody"},
        {"---\nno close\n", false, "---\nno close\n"},
        {"---\n---\nbody", true, "body"},
        {"---\r\n", false, "---\r\n"},
        {"---\ntitle: x\n---\xC2\xA0\nbody", true, "body"},  // trailing White_Space beyond ASCII
    };
    for (const auto& c : cases) {
        auto split = markdown::split_front_matter(c.text);
        EXPECT_EQ(split.has_front_matter, c.has) << c.text;
        EXPECT_EQ(split.body, c.body) << c.text;
    }
}

TEST(ParseNote, FrontMatterProperties) {
    auto n = parse_note("Plan.md",
                        "---\n"
                        "title: Plan B\n"
                        "count: 3\n"
                        "ratio: 0.5\n"
                        "done: true\n"
                        "when: 2024-05-01\n"
                        "quoted: \"42\"\n"
                        "nothing: null\n"
                        "empty:\n"
                        "inf: .inf\n"
                        "nan: .nan\n"
                        "big: 99999999999999999999\n"
                        "hex: 0x1F\n"
                        "yes: yes\n"
                        "list: [1, null, b]\n"
                        "map: {b: 1, a: [x], 3: dropped}\n"
                        "key: mine\n"
                        "lsn: 5\n"
                        "node_id: x\n"
                        "tombstone: true\n"
                        "content_hash: x\n"
                        "__secret: 1\n"
                        "prop_x: 1\n"
                        "path: elsewhere\n"
                        "body: other\n"
                        "---\n"
                        "Hello\n");
    const PropertyMap& p = n.properties;
    // Missing from this list are the null and empty values, the infinite and NaN numbers, the
    // integer too large for 64 bits, and the names lsn, node_id, tombstone, __secret and prop_x.
    // The names key, path, body and content_hash are present, but with the derived values checked
    // below.
    EXPECT_EQ(names(p), (Keys{"body", "content_hash", "count", "done", "hex", "key", "list", "map",
                              "path", "quoted", "ratio", "title", "when", "yes"}));
    EXPECT_EQ(p.at("title"), Value::str("Plan B"));
    EXPECT_EQ(p.at("count"), Value::i64(3));
    EXPECT_EQ(p.at("ratio"), Value::f64(0.5));
    EXPECT_EQ(p.at("done"), Value::boolean(true));
    EXPECT_EQ(p.at("when"), Value::str("2024-05-01"));
    EXPECT_EQ(p.at("quoted"), Value::str("42"));
    EXPECT_EQ(p.at("hex"), Value::i64(31));
    EXPECT_EQ(p.at("yes"), Value::str("yes"));
    // Nulls inside a list are dropped and the other items close up. In the map below, the entry
    // whose key is the number 3 goes the same way.
    EXPECT_EQ(p.at("list"), Value::list({Value::i64(1), Value::str("b")}));
    EXPECT_EQ(p.at("map"), Value::map({{"a", strs({"x"})}, {"b", Value::i64(1)}}));
    EXPECT_EQ(p.at("key"), Value::str("plan"));
    EXPECT_EQ(p.at("path"), Value::str("Plan.md"));
    EXPECT_EQ(p.at("body"), Value::str("Hello\n"));
    EXPECT_NE(p.at("content_hash"), Value::str("x"));
    EXPECT_EQ(n.name, "Plan");
}

TEST(ParseNote, TitleAndBrokenFrontMatter) {
    // A title that is not a string is passed over for the file name.
    EXPECT_EQ(parse_note("T.md", "---\ntitle: 42\n---\n").properties.at("title"), Value::str("T"));
    // Repeated keys: the last wins at every level.
    auto dup = parse_note("D.md", "---\ntitle: a\nx: 1\ntitle: b\nm: {k: 1, k: 2}\n---\n");
    EXPECT_EQ(dup.properties.at("title"), Value::str("b"));
    EXPECT_EQ(dup.properties.at("x"), Value::i64(1));
    EXPECT_EQ(dup.properties.at("m"), Value::map({{"k", Value::i64(2)}}));
    // Not YAML: no properties, but the front matter is still cut off the body.
    auto bad = parse_note("B.md", "---\ntitle: [unclosed\n---\nbody #t\n");
    // The tags property comes from "#t" in the body, which is still scanned although the YAML
    // failed.
    EXPECT_EQ(names(bad.properties), (Keys{"body", "content_hash", "key", "path", "tags", "title"}));
    EXPECT_EQ(bad.properties.at("body"), Value::str("body #t\n"));
    // A scalar or a list document gives no properties.
    EXPECT_EQ(parse_note("S.md", "---\njust text\n---\n").properties.count("just text"), 0u);
    // The five are the derived ones: body, content_hash, key, path and title.
    EXPECT_EQ(parse_note("L.md", "---\n- a\n---\n").properties.size(), 5u);
}

TEST(ParseNote, AliasesAndDeepNesting) {
    // An alias gives no value; an anchor bomb cannot expand.
    std::string bomb = "---\na: &a [x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c <= 'z'; ++c) {
        // The first pass appends "b: &b [*a, *a, *a]". Each line triples the one before, so with
        // aliases expanded z would hold 9 * 3^25 strings, over seven trillion. The casts are
        // needed because c - 1 is an int.
        bomb += std::string(1, c) + ": &" + c + " [*" + static_cast<char>(c - 1) + ", *" +
                static_cast<char>(c - 1) + ", *" + static_cast<char>(c - 1) + "]\n";
    }
    bomb += "ref: *a\n---\n";
    auto n = parse_note("Bomb.md", bomb);
    EXPECT_EQ(n.properties.at("a"), strs({"x", "x", "x", "x", "x", "x", "x", "x", "x"}));
    // The list itself survives, but its three items were aliases and are gone. An alias as a
    // direct value, as in ref, removes the property.
    EXPECT_EQ(n.properties.at("z"), Value::list({}));
    EXPECT_EQ(n.properties.count("ref"), 0u);

    // Nesting a stored record can hold is kept; one level more drops the key.
    auto nested = [](int depth) {
        // For depth 2 this gives "v: [[1]]". The key w after it shows whether only v was dropped
        // or the front matter as a whole.
        return "---\nv: " + std::string(depth, '[') + "1" + std::string(depth, ']') + "\nw: 2\n---\n";
    };
    auto ok = parse_note("N.md", nested(markdown::kMaxValueNesting));
    ASSERT_EQ(ok.properties.count("v"), 1u);
    // Ties the parser's nesting limit to the storage check: a value at the limit must still be
    // storable, so raising one without the other fails here.
    EXPECT_TRUE(check_storable(ok.properties).ok());
    auto deep = parse_note("N.md", nested(markdown::kMaxValueNesting + 1));
    EXPECT_EQ(deep.properties.count("v"), 0u);
    EXPECT_EQ(deep.properties.at("w"), Value::i64(2));
    // Far deeper than the YAML parser goes: no front matter at all, and no crash.
    auto abyss = parse_note("N.md", nested(100000));
    EXPECT_EQ(abyss.properties.count("w"), 0u);
}

// Body tags are appended to the front-matter ones, skipping those already there. A single string
// becomes a list only when the body adds something: "a" with "#a #d" gives [a, d], but stays "a"
// without body tags. A number is kept as the property and suppresses the body tags as well.
// Non-string items and duplicates stay in the property, while the tag list holds distinct strings
// only.
TEST(ParseNote, TagsMerge) {
    struct Case {
        const char* text;
        Value property;  // Null: absent
        Keys tags;
    } cases[] = {
        {"---\ntags: [a, b]\n---\n#b #c", strs({"a", "b", "c"}), {"a", "b", "c"}},
        {"---\ntags: a\n---\n#a #d", strs({"a", "d"}), {"a", "d"}},
        {"---\ntags: 5\n---\n#x", Value::i64(5), {}},
        {"---\ntags: [1, a]\n---\n#a #b", Value::list({Value::i64(1), Value::str("a"), Value::str("b")}),
         {"a", "b"}},
        {"---\ntags: a\n---\nno tags", Value::str("a"), {"a"}},
        {"---\ntags: [a, a]\n---\n", strs({"a", "a"}), {"a"}},
        {"plain", Value(), {}},
        {"`#code` #real", strs({"real"}), {"real"}},
    };
    for (const auto& c : cases) {
        auto n = parse_note("T.md", c.text);
        auto it = n.properties.find("tags");
        if (c.property.is_null()) {
            EXPECT_EQ(it, n.properties.end()) << c.text;
        } else {
            // Must be an ASSERT, as the next line dereferences the iterator.
            ASSERT_NE(it, n.properties.end()) << c.text;
            EXPECT_EQ(it->second, c.property) << c.text;
        }
        EXPECT_EQ(n.tags, c.tags) << c.text;
    }
}

TEST(ParseNote, AliasesLinksAndEmbeds) {
    auto n = parse_note("P.md",
                        "---\n"
                        "aliases: [My Plan, my-plan, \"\", 7]\n"
                        "related: \"[[Other Note]]\"\n"
                        "see: [\"[[Third]]\", \"[[body link]]\", plain]\n"
                        "title: \"[[Not A Link]]\"\n"
                        "nested: {x: \"[[Nested]]\"}\n"
                        "---\n"
                        "[[Body Link]] ![[Pic.png]] [md](Md%20Note.md)\n");
    // "My Plan" and "my-plan" normalize to one key, and the empty string and the number give none.
    // The property keeps all four items as written.
    EXPECT_EQ(n.aliases, Keys{"my-plan"});
    EXPECT_EQ(n.properties.at("aliases"), Value::list({Value::str("My Plan"), Value::str("my-plan"),
                                                        Value::str(""), Value::i64(7)}));
    // Body links come first, then those from front matter, where both a plain string and the items
    // of a list are read. "[[body link]]" repeats a body key and is not added again. The title and
    // the nested map contribute no links.
    EXPECT_EQ(n.links, (Keys{"body-link", "md-note", "other-note", "third"}));
    EXPECT_EQ(n.embeds, Keys{"pic.png"});
}

}  // namespace
}  // namespace korvel::testing
