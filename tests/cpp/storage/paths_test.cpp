#include "storage/paths.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(NamespacePaths, KeyLayout) {
    NamespacePaths bare("", "acme");
    NamespacePaths tenants("tenants", "acme");
    struct Case {
        std::string got;
        const char* want;
    };
    const Case cases[] = {
        {bare.join({"wal"}), "acme/wal"},
        {bare.join({}), "acme"},
        {tenants.wal_segment_path(1), "tenants/acme/wal/0000000000000001.wal"},
        {tenants.manifest_pointer_path(255), "tenants/acme/manifest/pointer/p00000000000000ff.json"},
        {tenants.manifest_body_path(UINT64_MAX), "tenants/acme/manifest/vffffffffffffffff.json"},
        {tenants.sst_path(0, "x.parquet"), "tenants/acme/sst/level0/x.parquet"},
        {tenants.sst_path(12, "y"), "tenants/acme/sst/level12/y"},
        {tenants.join({"manifest", "current.json"}), "tenants/acme/manifest/current.json"},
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

}  // namespace
}  // namespace korvel
