/*
 * Checks three small helpers behind search reads: parsing an unsigned limit through an injected
 * lookup, comparing a text index descriptor with a label and property set, and testing a record's
 * label ids against a label name. Each test builds its inputs in memory and shares no state with
 * the others, so they run in any order.
 */
#include <gtest/gtest.h>

#include "storage/manifest/text_index_descriptor.h"
#include "storage/search_lsm/search_env.h"
#include "storage/search_read/search_objects.h"

namespace korvel {
namespace {

TEST(SearchEnv, LenientUnsignedLimits) {
    struct Case {
        std::optional<std::string> value;
        uint64_t expected;
    };
    // Blanks around the number, Unicode ones included, and a leading plus are accepted. UINT64_MAX
    // itself parses, while one more yields the default 7 instead of wrapping to 0.
    const Case cases[] = {
        {std::nullopt, 7},
        {" +5 ", 5},
        {"\u00a0\t42\u3000", 42},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 7},
        {"-5", 7},
        {"+", 7},
        {"-", 7},
        {"", 7},
        {"   ", 7},
        {"1e3", 7},
        {"0x10", 7},
        {"1 2", 7},
        {std::string("5\xff", 2), 7},
    };
    for (const Case& c : cases) {
        env::Lookup lookup = [&](const char*) { return c.value; };
        EXPECT_EQ(search_env::u64_or_default("KORVEL_SEARCH_MAX_RESULT_BYTES", 7, lookup), c.expected)
            << c.value.value_or("<unset>");
    }
}

TEST(TextIndexDescriptor, MatchesItsLabelAndPropertySetInAnyOrder) {
    const TextIndexDescriptor d = sorted_unique_names("docs", "Doc", {"title", "body", "title"});
    EXPECT_EQ(d.properties, (std::vector<std::string>{"body", "title"}));
    const std::vector<std::string> same = {"title", "body", "body"};
    const std::vector<std::string> part = {"title"};
    const std::vector<std::string> more = {"title", "body", "tag"};
    EXPECT_TRUE(d.matches("Doc", same));
    EXPECT_FALSE(d.matches("Doc", part));
    EXPECT_FALSE(d.matches("Doc", more));
    EXPECT_FALSE(d.matches("Other", same));
}

TEST(SearchReadObjects, RecordLabelTest) {
    const LabelDict dict({"A", "B", "C"});
    // Ids are zero-based positions in the dictionary, so 2 and 0 mean C and A.
    const std::vector<uint32_t> labels = {2, 0};
    EXPECT_TRUE(search_lsm_read::record_has_label(labels, "A", dict));
    EXPECT_TRUE(search_lsm_read::record_has_label(labels, "C", dict));
    EXPECT_FALSE(search_lsm_read::record_has_label(labels, "B", dict));
    EXPECT_FALSE(search_lsm_read::record_has_label(labels, "Z", dict));
}

}  // namespace
}  // namespace korvel
