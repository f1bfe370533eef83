/*
 * Pins the exact text of the object keys that NamespacePaths builds, and how the paths:: helpers
 * take such keys apart again. The tests are tables of literal input and wanted output compared row
 * by row, so a changed spelling shows up as a failed row. The last test closes the loop: it feeds
 * built WAL and pointer keys through last_segment into the number parsers and expects the original
 * numbers back.
 */
#include "storage/paths.h"

#include <gtest/gtest.h>

#include <optional>

namespace korvel {
namespace {

TEST(NamespacePaths, KeyLayout) {
    NamespacePaths bare("", "acme");
    NamespacePaths tenants("tenants", "acme");
    struct Case {
        std::string got;
        const char* want;
    };
    // Versions and WAL sequence numbers take 16 lowercase hex digits, so 255 becomes
    // 00000000000000ff and names sort as text in numeric order; SST levels stay plain decimal. An
    // empty root adds no leading slash, and empty segments vanish: root "a//b/" with "n" gives
    // a/b/n.
    const Case cases[] = {
        {bare.join({"wal"}), "acme/wal"},
        {bare.join({}), "acme"},
        {tenants.wal_segment_path(1), "tenants/acme/wal/0000000000000001.wal"},
        {tenants.manifest_pointer_path(255), "tenants/acme/manifest/pointer/p00000000000000ff.json"},
        {tenants.manifest_body_path(UINT64_MAX), "tenants/acme/manifest/vffffffffffffffff.json"},
        {tenants.sst_path(0, "x.parquet"), "tenants/acme/sst/level0/x.parquet"},
        {tenants.sst_path(12, "y"), "tenants/acme/sst/level12/y"},
        {tenants.join({"manifest", "current.json"}), "tenants/acme/manifest/current.json"},
        {tenants.current_pointer_path(), "tenants/acme/manifest/current.json"},
        {tenants.wal_dir(), "tenants/acme/wal"},
        {tenants.manifest_pointer_dir(), "tenants/acme/manifest/pointer"},
        {NamespacePaths("a//b/", "n").join({}), "a/b/n"},
        {NamespacePaths("/a/b", "n").join({"x/y", "/z/"}), "a/b/n/x/y/z"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(NamespacePaths, EscapesPartsThatCannotBeKeys) {
    NamespacePaths p("", "n");
    struct Case {
        std::string segment;
        const char* want;
    };
    // A slash inside a part still separates segments, so escaping works on each piece: "a/../b"
    // keeps its slashes and only the dots change. Dots are escaped only when they are the whole
    // segment and number one or two. Other escapes go byte by byte, so the bytes C3 A9 become
    // %C3%A9, and a percent sign becomes %25, which keeps a literal "%2E" distinct from an escaped
    // dot.
    const Case cases[] = {
        {".", "n/%2E"},
        {"..", "n/%2E%2E"},
        {"...", "n/..."},
        {"a#b", "n/a%23b"},
        {"a b", "n/a b"},
        {"a/../b", "n/a/%2E%2E/b"},
        {std::string("x\x01\x7F\xC3\xA9", 5), "n/x%01%7F%C3%A9"},
        {"\"`\\#%*<>?[]^{|}~", "n/%22%60%5C%23%25%2A%3C%3E%3F%5B%5D%5E%7B%7C%7D%7E"},
        {"ok-_.+=!$&'(),;@:", "n/ok-_.+=!$&'(),;@:"},
    };
    for (const auto& c : cases) EXPECT_EQ(p.join({c.segment}), c.want) << c.segment;
    EXPECT_EQ(p.join(std::vector<std::string>{"a", "b"}), "n/a/b");
}

TEST(KeyNames, HexNumbers) {
    // The limit is the value, not the length: extra leading zeros are fine, but 1 followed by
    // sixteen zeros is 2^64 and gives nullopt. One plus sign is accepted; a sign without digits is
    // refused, not read as zero.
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
        EXPECT_EQ(paths::parse_hex_u64(text), want) << text;
    }
}

TEST(KeyNames, SegmentsAndKeys) {
    EXPECT_EQ(paths::last_segment("acme/wal/0000000000000001.wal"), "0000000000000001.wal");
    EXPECT_EQ(paths::last_segment("plain"), "plain");
    // After a trailing slash the last segment is empty; the segment before it is not returned.
    EXPECT_EQ(paths::last_segment("a/"), "");
    EXPECT_EQ(paths::normalize_key("a//b/"), "a/b");
    EXPECT_EQ(paths::normalize_key("/acme/manifest/v0000000000000000.json"),
              "acme/manifest/v0000000000000000.json");
    EXPECT_EQ(paths::normalize_key("///"), "");
}

TEST(KeyNames, NumberedObjectNames) {
    struct Case {
        std::string_view name;
        bool wal_name;
        std::optional<uint64_t> seq;
        std::optional<uint64_t> pointer;
    };
    // Ending in .wal is enough to count as a WAL name, so xyz.wal passes the name check and still
    // has no sequence number; callers have to handle that pair. A pointer name needs the leading
    // p, at least one digit and .json at the very end.
    const Case cases[] = {
        {"0000000000000001.wal", true, 1, std::nullopt},
        {"00000000000000ff.wal", true, 255, std::nullopt},
        {"xyz.wal", true, std::nullopt, std::nullopt},
        {".wal", true, std::nullopt, std::nullopt},
        {"0000000000000001.wal.tmp", false, std::nullopt, std::nullopt},
        {"p0000000000000002.json", false, std::nullopt, 2},
        {"pffffffffffffffff.json", false, std::nullopt, UINT64_MAX},
        {"p.json", false, std::nullopt, std::nullopt},
        {"v0000000000000002.json", false, std::nullopt, std::nullopt},
        {"p0000000000000002.jsonx", false, std::nullopt, std::nullopt},
        {"current.json", false, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(paths::is_wal_segment_name(c.name), c.wal_name) << c.name;
        EXPECT_EQ(paths::wal_segment_seq(c.name), c.seq) << c.name;
        EXPECT_EQ(paths::pointer_version(c.name), c.pointer) << c.name;
    }
    // What the builders write, the parsers read back.
    NamespacePaths ns("t", "acme");
    EXPECT_EQ(paths::wal_segment_seq(paths::last_segment(ns.wal_segment_path(77))), 77u);
    EXPECT_EQ(paths::pointer_version(paths::last_segment(ns.manifest_pointer_path(78))), 78u);
}

}  // namespace
}  // namespace korvel
