/*
 * Gives the same one-row property maps to check_node_properties and to the writer, and requires
 * both to agree on acceptance and on the refusal text. Many cases come in pairs, one exactly at a
 * limit and one just past it. A second test fixes the message that property_limit_error builds
 * around a breach, at write and at flush, and how it shortens a long name.
 */
#include "storage/sst/node_props/row_limits.h"

#include <gtest/gtest.h>

#include "npp_fixture.h"

namespace korvel::testing {
namespace {

// Wraps an empty list depth times, giving depth + 1 nested lists. With 32 the innermost list is at
// depth 32, counting the outermost as 0, and still passes.
Value deep_lists(int depth) {
    Value v = Value::list({});
    for (int i = 0; i < depth; ++i) v = Value::list({std::move(v)});
    return v;
}

// Names start as six digits and are padded with 'n', such as "100015nnn" for width 9. A width
// below 6 would cut digits, and emplace would then drop names that became equal.
PropertyMap names_of_width(int count, size_t name_bytes) {
    PropertyMap m;
    for (int i = 0; i < count; ++i) {
        std::string name = std::to_string(100000 + i);
        name.resize(name_bytes, 'n');
        m.emplace(std::move(name), Value::i64(i));
    }
    return m;
}

// The staging check refuses exactly the rows the writer refuses, with the writer's text, and
// names the property that broke the limit.
TEST(NodePropertyRowLimits, RefuseExactlyWhatTheWriterRefuses) {
    NodePropertyLimits small;
    small.max_value_bytes = 4096;
    small.max_value_elements = 100;
    small.max_properties = 16;
    small.max_catalog_bytes = 16 * (92 + 8);  // sixteen 8-byte names fit exactly
    small.max_name_bytes = 64;
    struct Case {
        const char* what;
        PropertyMap props;
        std::string property;  // empty: accepted
        std::string text;
    };
    // A vector counts as one element itself, so 99 floats reach the limit of 100, and a string
    // takes 5 bytes beyond its text: 4091 + 5 = 4096. Seventeen 6-byte names need 17 x 98 = 1666
    // catalog bytes, above 1600 too, yet the property count is what gets reported. Nine-byte names
    // reach 15 x 101 = 1515 and cross at the sixteenth, with 1616.
    std::vector<Case> cases = {
        {"name at the limit", {{std::string(64, 'a'), Value::i64(1)}}, "", ""},
        {"name past it", {{"a", Value::i64(1)}, {std::string(65, 'b'), Value::i64(1)}}, std::string(65, 'b'),
         "node property name requires 65 bytes; allowed range is 1..=64"},
        {"empty name", {{"", Value::i64(1)}}, "", "node property name requires 0 bytes; allowed range is 1..=64"},
        {"null values are not measured", {{"n", Value::null()}}, "", ""},
        {"depth 32", {{"d", deep_lists(32)}}, "", ""},
        {"depth 33", {{"d", deep_lists(33)}}, "d", "node property Value depth exceeds 32"},
        {"map key past the name limit", {{"m", Value::map({{std::string(65, 'k'), Value::i64(1)}})}}, "m",
         "node property Map key requires 65 bytes, above 64"},
        {"elements", {{"v", Value::vec(std::vector<float>(99))}}, "", ""},
        {"elements past", {{"v", Value::vec(std::vector<float>(100))}}, "v", "node property Value elements exceed 100"},
        {"value bytes", {{"s", Value::str(std::string(4091, 'x'))}}, "", ""},
        {"value bytes past", {{"s", Value::str(std::string(4092, 'x'))}}, "s",
         "encoded node property value exceeds 4096 bytes"},
        {"properties", names_of_width(16, 6), "", ""},
        {"properties past", names_of_width(17, 6), "100016",
         "node property catalog exceeds KORVEL_NODE_PROPERTY_MAX_PROPERTIES=16"},
        {"catalog", names_of_width(16, 8), "", ""},
        {"catalog past", names_of_width(16, 9), "100015nnn",
         "node property catalog requires at least 1616 bytes, above KORVEL_NODE_PROPERTY_MAX_CATALOG_BYTES=1600"},
    };
    for (const Case& c : cases) {
        auto checked = property_pages::check_node_properties(c.props, small);
        // A breach is a value inside a successful result, so this must hold for refused rows as
        // well.
        ASSERT_TRUE(checked.ok()) << c.what;
        auto written = build_object({{nid(1), c.props}}, small);
        // The text decides, not the property: the empty name is refused and its property is also
        // an empty string.
        if (c.text.empty()) {
            EXPECT_FALSE(*checked) << c.what << ": " << (*checked)->breach.text;
            EXPECT_TRUE(written.ok()) << c.what << ": " << written.error().message();
            continue;
        }
        ASSERT_TRUE(*checked) << c.what;
        EXPECT_EQ((*checked)->property, c.property) << c.what;
        EXPECT_EQ((*checked)->breach.text, c.text) << c.what;
        ASSERT_FALSE(written.ok()) << c.what;
        EXPECT_EQ(written.error().message(), "precondition failed: " + c.text) << c.what;
    }
}

TEST(NodePropertyRowLimits, TheErrorNamesNodePropertyLimitAndTheWayOut) {
    const property_pages::LimitBreach breach{"node property Value depth exceeds 32",
                                             "KORVEL_NODE_PROPERTY_MAX_VALUE_DEPTH"};
    const std::string at = "precondition failed: node 00000000-0000-0000-0000-000000000007 property ";
    EXPECT_EQ(property_pages::property_limit_error(nid(7), "d", breach, property_pages::BreachSeen::AtWrite).message(),
              at + "'d': node property Value depth exceeds 32 (limit KORVEL_NODE_PROPERTY_MAX_VALUE_DEPTH)");
    // At flush the node is already committed, so the message adds how to get past it.
    EXPECT_EQ(property_pages::property_limit_error(nid(7), "d", breach, property_pages::BreachSeen::AtFlush).message(),
              at + "'d': node property Value depth exceeds 32 (limit KORVEL_NODE_PROPERTY_MAX_VALUE_DEPTH); no "
                   "flush can write this committed node: tombstone node 00000000-0000-0000-0000-000000000007 or "
                   "rewrite it within the limit, then flush again");
    // A long name is shown by its first 64 bytes, cut before a character it would split.
    const std::string name = std::string(63, 'a') + "\xc3\xa9" + std::string(2000, 'b');
    // This breach carries no limit name, and the message then leaves out the "(limit ...)" part.
    EXPECT_EQ(property_pages::property_limit_error(nid(7), name, {"t"}, property_pages::BreachSeen::AtWrite).message(),
              at + "'" + std::string(63, 'a') + "... (2065 bytes)': t");
}

}  // namespace
}  // namespace korvel::testing
