/*
 * Checks how NodePropertyLimits::from_env turns environment variables into limits: the defaults,
 * the number texts it accepts, and the relations the limits must keep with each other. Every round
 * names all the variables of kAllVars through a ScopedEnv, so that settings of the surrounding
 * process do not decide the result. Refusals are compared by their full text, which also fixes
 * which check speaks first when several could.
 */
#include "storage/sst/node_props/limits.h"

#include <gtest/gtest.h>

#include "storage/spool/scoped_env.h"

namespace korvel::testing {
namespace {

// The list that only() clears. A variable left out of it would keep the value of the process that
// runs the tests and could change the outcome of the cases.
const char* kAllVars[] = {
    "KORVEL_NODE_PROPERTY_SORT_MEMORY_BYTES",     "KORVEL_NODE_PROPERTY_PAGE_TARGET_BYTES",
    "KORVEL_NODE_PROPERTY_MAX_VALUE_BYTES",       "KORVEL_NODE_PROPERTY_MAX_PAGE_BYTES",
    "KORVEL_NODE_PROPERTY_MAX_CATALOG_BYTES",     "KORVEL_NODE_PROPERTY_MAX_PROPERTIES",
    "KORVEL_NODE_PROPERTY_MAX_VALUE_DEPTH",       "KORVEL_NODE_PROPERTY_MAX_VALUE_ELEMENTS",
    "KORVEL_NODE_PROPERTY_MAX_NAME_BYTES",        "KORVEL_NODE_PROPERTY_MAX_INDEX_QUERY_BYTES",
    "KORVEL_NODE_PROPERTY_MAX_QUERY_ROWS"};

// Every variable unset except the given ones.
std::map<std::string, std::optional<std::string>> only(std::map<std::string, std::string> set) {
    std::map<std::string, std::optional<std::string>> vars;
    // Nullopt means unset, which differs from an empty string: an empty page target is a case of
    // its own and must give a parse error.
    for (const char* v : kAllVars) vars[v] = std::nullopt;
    // Must follow the loop, so that the given texts replace the nullopt entries.
    for (auto& [k, v] : set) vars[k] = v;
    return vars;
}

TEST(NodePropertyLimits, DefaultsWithNothingSet) {
    ScopedEnv env(only({}));
    auto l = NodePropertyLimits::from_env();
    ASSERT_TRUE(l.ok()) << l.error().message();
    EXPECT_EQ(l->sort_memory_bytes, 8388608u);
    EXPECT_EQ(l->page_target_bytes, 1048576u);
    EXPECT_EQ(l->max_value_bytes, 67108864u);
    // 67108864 + 1048576, so a value of the maximum size fits in a page with room for its framing.
    EXPECT_EQ(l->max_page_bytes, 68157440u);
    EXPECT_EQ(l->max_catalog_bytes, 16777216u);
    EXPECT_EQ(l->max_properties, 65536u);
    EXPECT_EQ(l->max_value_depth, 32u);
    EXPECT_EQ(l->max_value_elements, 1000000u);
    EXPECT_EQ(l->max_name_bytes, 1024u);
    EXPECT_EQ(l->max_index_query_bytes, 16777216u);
    EXPECT_EQ(l->max_query_rows, 1000000u);
    EXPECT_TRUE(l->compress_pages);
}

TEST(NodePropertyLimits, EnvironmentTexts) {
    const std::string target = "KORVEL_NODE_PROPERTY_PAGE_TARGET_BYTES";
    const std::string bad = "precondition failed: " + target + " must be an exact integer: ";
    struct Case {
        std::map<std::string, std::string> vars;
        std::string error;  // empty: accepted
    };
    // A page must hold the largest value plus 48 bytes: 68157392 + 48 is exactly the default page
    // ceiling, one more is refused, and the largest u64 overflows the sum. The u32 case raises the
    // page ceiling to 4294967296 + 48, so that only the wire limit is left to fail. Sort memory of
    // 0 gets the 64 KiB message, not the non-zero one, so the minimum is checked first. With two
    // malformed variables the order of from_env decides, not the alphabet: sort memory is reported
    // before the name limit.
    const Case cases[] = {
        {{{target, "+1048576"}}, ""},
        {{{target, "0001048576"}}, ""},
        {{{target, " 1048576"}}, bad + "invalid digit found in string"},
        {{{target, "1048576 "}}, bad + "invalid digit found in string"},
        {{{target, "1_048_576"}}, bad + "invalid digit found in string"},
        {{{target, "1MiB"}}, bad + "invalid digit found in string"},
        {{{target, "0x10"}}, bad + "invalid digit found in string"},
        {{{target, "-1"}}, bad + "invalid digit found in string"},
        {{{target, "+"}}, bad + "invalid digit found in string"},
        {{{target, ""}}, bad + "cannot parse integer from empty string"},
        {{{target, "\xff"}}, "precondition failed: " + target + " is not valid UTF-8"},
        {{{"KORVEL_NODE_PROPERTY_MAX_PROPERTIES", "4294967296"}},
         "precondition failed: KORVEL_NODE_PROPERTY_MAX_PROPERTIES must be an exact integer: number too "
         "large to fit in target type"},
        {{{"KORVEL_NODE_PROPERTY_MAX_PROPERTIES", "4294967295"}}, ""},
        {{{"KORVEL_NODE_PROPERTY_MAX_VALUE_DEPTH", "65536"}},
         "precondition failed: KORVEL_NODE_PROPERTY_MAX_VALUE_DEPTH must be an exact integer: number too "
         "large to fit in target type"},
        {{{"KORVEL_NODE_PROPERTY_MAX_VALUE_DEPTH", "65535"}}, ""},
        // Only the first malformed variable is reported.
        {{{"KORVEL_NODE_PROPERTY_SORT_MEMORY_BYTES", "x"}, {"KORVEL_NODE_PROPERTY_MAX_NAME_BYTES", "y"}},
         "precondition failed: KORVEL_NODE_PROPERTY_SORT_MEMORY_BYTES must be an exact integer: invalid "
         "digit found in string"},
        {{{"KORVEL_NODE_PROPERTY_SORT_MEMORY_BYTES", "65535"}},
         "precondition failed: node property sort memory must be at least 64 KiB"},
        {{{"KORVEL_NODE_PROPERTY_SORT_MEMORY_BYTES", "0"}},
         "precondition failed: node property sort memory must be at least 64 KiB"},
        {{{"KORVEL_NODE_PROPERTY_SORT_MEMORY_BYTES", "65536"}}, ""},
        {{{"KORVEL_NODE_PROPERTY_MAX_QUERY_ROWS", "0"}},
         "precondition failed: node property page limits must all be non-zero"},
        {{{target, "68157440"}}, ""},
        {{{target, "68157441"}}, "precondition failed: node property page target exceeds its decoded-page ceiling"},
        {{{"KORVEL_NODE_PROPERTY_MAX_VALUE_BYTES", "68157392"}}, ""},
        {{{"KORVEL_NODE_PROPERTY_MAX_VALUE_BYTES", "68157393"}},
         "precondition failed: node property decoded-page ceiling cannot hold one maximum-sized value"},
        {{{"KORVEL_NODE_PROPERTY_MAX_VALUE_BYTES", "18446744073709551615"}},
         "precondition failed: node property value page ceiling overflows"},
        {{{"KORVEL_NODE_PROPERTY_MAX_VALUE_BYTES", "4294967296"},
          {"KORVEL_NODE_PROPERTY_MAX_PAGE_BYTES", "4294967344"}},
         "precondition failed: node property value ceiling exceeds the u32 wire limit"},
        {{{"KORVEL_NODE_PROPERTY_MAX_NAME_BYTES", "65536"}},
         "precondition failed: node property name ceiling exceeds the u16 wire limit"},
        {{{"KORVEL_NODE_PROPERTY_MAX_NAME_BYTES", "65535"}}, ""},
    };
    for (const Case& c : cases) {
        // Constructed before from_env reads the variables and alive until the end of the round.
        ScopedEnv env(only(c.vars));
        auto l = NodePropertyLimits::from_env();
        // Each case must set at least one variable, since begin() of an empty map cannot be
        // dereferenced. With two set, the label shows the alphabetically first, which need not be
        // the one in the error.
        const std::string label = c.vars.begin()->first + "=" + c.vars.begin()->second;
        if (c.error.empty()) {
            EXPECT_TRUE(l.ok()) << label << ": " << l.error().message();
        } else {
            ASSERT_FALSE(l.ok()) << label;
            EXPECT_TRUE(l.error().is<storage_error::Precondition>()) << label;
            EXPECT_EQ(l.error().message(), c.error) << label;
        }
    }
}

}  // namespace
}  // namespace korvel::testing
