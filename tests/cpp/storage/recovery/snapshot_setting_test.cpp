/*
 * Runs the snapshot interval parser over a table of raw settings. Unset, malformed and overflowing
 * input all give 0, the same result as an explicit "0", so a caller cannot tell them apart.
 */
#include "storage/recovery/snapshot_setting.h"

#include <gtest/gtest.h>

namespace korvel::recovery {
namespace {

TEST(SnapshotSettingTest, ParsesDecimalWithOptionalPlus) {
    struct Case {
        std::optional<std::string_view> raw;
        uint64_t want;
    };
    // UINT64_MAX still parses, but one more gives 0 and does not saturate.
    const Case cases[] = {
        {std::nullopt, 0},
        {"", 0},
        {"0", 0},
        {"1", 1},
        {"+5", 5},
        {"+3", 3},
        {" 5", 0},
        {"5 ", 0},
        {"-1", 0},
        {"+", 0},
        {"5x", 0},
        {"abc", 0},
        {"++5", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_snapshot_every(c.raw), c.want) << (c.raw ? *c.raw : "<unset>");
    }
}

}  // namespace
}  // namespace korvel::recovery
