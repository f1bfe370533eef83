/*
 * Checks how numbers are parsed from hexadecimal text and how object keys are split and cleaned of
 * extra slashes.
 */
#include "storage/key_names.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(KeyNames, HexNumbers) {
    // Either letter case, leading zeros and a single plus sign are accepted. Length alone is no
    // reason to refuse: only the value counts, so the last case fails because it is one past
    // UINT64_MAX.
    const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
        {"0000000000000003", 3},
        {"1", 1},
        {"00000000000000FF", 255},
        {"+a", 10},
        {"00000000000000000000000A", 10},
        {"ffffffffffffffff", UINT64_MAX},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {" 1", std::nullopt},
        {"xyz", std::nullopt},
        {"0x10", std::nullopt},
        {"10000000000000000", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(key_names::parse_hex_u64(text), want) << text;
    }
}

TEST(KeyNames, SegmentsAndKeys) {
    EXPECT_EQ(key_names::last_segment("acme/wal/0000000000000001.wal"), "0000000000000001.wal");
    EXPECT_EQ(key_names::last_segment("plain"), "plain");
    // A trailing slash leaves an empty last segment, while normalize_key drops it.
    EXPECT_EQ(key_names::last_segment("a/"), "");
    EXPECT_EQ(key_names::normalize_key("a//b/"), "a/b");
    EXPECT_EQ(key_names::normalize_key("/acme/manifest/v0000000000000000.json"),
              "acme/manifest/v0000000000000000.json");
    EXPECT_EQ(key_names::normalize_key("///"), "");
}

}  // namespace
}  // namespace korvel
