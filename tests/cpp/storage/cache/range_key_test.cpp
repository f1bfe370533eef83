/*
 * Checks how a cached page gets its name and how a read stays tied to one generation of an object.
 * An object's version, ETag or immutable path becomes a pin text, and the pin, path, namespace and
 * byte range together become a key text or a cheaper in-memory name. The same identity then sets
 * the condition on the store request and is compared with the response. The tests look for names
 * that collide, names that change, and conditions left over from an earlier read.
 */
#include "storage/cache/range_key.h"

#include <gtest/gtest.h>

#include <set>

#include "storage/cache/range_source.h"

namespace korvel {
namespace {

// Leaves nvme_path unset, so the result counts as memory-only whatever the namespace says; a test
// that wants a disk tier sets the path itself.
RangeCacheConfig config_with(std::string ns) {
    RangeCacheConfig c;
    c.namespace_name = std::move(ns);
    return c;
}

TEST(RangeKey, IdentityTextsAndPins) {
    EXPECT_EQ(*ImmutableRangeKey::identity({ObjectIdentity::Version{"v7"}}), "version:v7");
    EXPECT_EQ(*ImmutableRangeKey::identity({ObjectIdentity::ETag{"\"e\""}}), "etag:\"e\"");
    EXPECT_EQ(*ImmutableRangeKey::identity({ObjectIdentity::ImmutablePath{}}), "immutable-path-v1");
    // An empty version or ETag would pin nothing, so it is an error and not a bare "version:" or
    // "etag:" text.
    EXPECT_EQ(ImmutableRangeKey::identity({ObjectIdentity::Version{""}}).error().display(),
              "invalid immutable range key: object version must not be empty");
    EXPECT_EQ(ImmutableRangeKey::identity({ObjectIdentity::ETag{""}}).error().display(),
              "invalid immutable range key: object ETag must not be empty");
    // The store instance number is appended in lowercase hex without padding: 255 becomes ff.
    EXPECT_EQ(generation_pin("etag:1", 255), "etag:1@stff");

    ObjectMeta both{"p", 1, "e", "v", 0};
    // With both an ETag and a version present, the version wins.
    auto pin = PinnedObjectRangeSource::require_identity(both);
    ASSERT_TRUE(pin);
    EXPECT_TRUE(std::holds_alternative<ObjectIdentity::Version>(pin->pin));
    // An empty version counts as absent, so the choice falls to the ETag instead of failing later
    // in identity().
    ObjectMeta empty_version{"p", 1, "e", "", 0};
    EXPECT_TRUE(std::holds_alternative<ObjectIdentity::ETag>(
        PinnedObjectRangeSource::require_identity(empty_version)->pin));
    // With neither field there is no identity at all; ImmutablePath is not assumed on the caller's
    // behalf.
    EXPECT_FALSE(PinnedObjectRangeSource::require_identity(ObjectMeta{"p", 1, std::nullopt, std::nullopt, 0}));
}

TEST(RangeKey, KeyTextLayoutAndSeparation) {
    ImmutableRangeKey key{"ns/sst/a", "etag:1@st1", 0, 262144};
    std::string text = ImmutableRangeKey::hash(config_with("memory-only"), key);
    // Three characters of prefix, 64 of digest, two range ends of 16 hex digits and three colons
    // make 102. The end 262144 is 0x40000, hence the zero-padded tail checked below.
    ASSERT_EQ(text.size(), 102u);
    EXPECT_EQ(text.substr(3, 1), ":");
    EXPECT_TRUE(text.ends_with(":0000000000000000:0000000000040000")) << text;

    std::set<std::string> digests;
    auto add = [&](const RangeCacheConfig& c, ImmutableRangeKey k) {
        std::string t = ImmutableRangeKey::hash(c, k);
        EXPECT_EQ(t.size(), 102u);
        // Keeps the prefix and digest (4 + 64 characters) and drops the readable range, so the key
        // starting at 4096 counts as distinct only if the digest itself covers the range.
        digests.insert(t.substr(0, 68));
    };
    add(config_with("memory-only"), key);
    add(config_with("other"), key);
    add(config_with("memory-only"), {"ns/sst/b", "etag:1@st1", 0, 262144});
    add(config_with("memory-only"), {"ns/sst/a", "etag:2@st1", 0, 262144});
    add(config_with("memory-only"), {"ns/sst/a", "etag:1@st1", 4096, 262144});
    // This key and the next join to the same characters, "abc", so they stay apart only if the
    // hash marks where the path ends and the pin begins.
    add(config_with("memory-only"), {"ab", "c", 0, 1});
    add(config_with("memory-only"), {"a", "bc", 0, 1});
    EXPECT_EQ(digests.size(), 7u);
}

// Key texts name entries of disk tiers that outlive the process: they never change.
TEST(RangeKey, KeyTextsAreStable) {
    const RangeCacheConfig config = config_with("memory-only");
    // The expected texts are fixed literals, not recomputed, so a change to the hash input or
    // layout fails here. Changing them to match new code would leave pages already on disk
    // unreachable under their old names.
    struct Case {
        ImmutableRangeKey key;
        std::string text;
    } cases[] = {
        {{"ns/sst/a", "etag:1@st1", 0, 262144},
         "rc1:4dff31b5ef525632c48db52b0aadde214bd97aea3a04c81143a478d0a0fd6ad9:0000000000000000:0000000000040000"},
        {{"ns/sst/a", "version:v9@st2a", 4096, 8192},
         "rc1:d83b3f5bd7f0828820193b48a3270fdf0b279fdcc2719adbe8e4c6cc4196aef8:0000000000001000:0000000000002000"},
        // A path longer than a hash block.
        {{std::string(300, 'p'), "immutable-path-v1@st1", 123456789, 123456790},
         "rc1:92116e6164a9f243ec7db27b18f910a5f2039b26af6d6a1ea95f1e78b3a0961a:00000000075bcd15:00000000075bcd16"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ImmutableRangeKey::hash(config, c.key), c.text);
        // One hasher per generation gives every page's text.
        const RangeKeyHasher keys(config, c.key.object_path, c.key.generation_pin);
        EXPECT_EQ(keys.text(c.key.start, c.key.end), c.text);
        // Asked twice because the hasher is shared by a generation's pages: producing one text
        // must not disturb the state the next one starts from.
        EXPECT_EQ(keys.text(c.key.start, c.key.end), c.text);
    }
}

// A cache with a disk tier names pages by their key texts; a memory-only one by names that
// cost no hashing, which still keep caches, objects, generations and ranges apart, and give
// one page one name however often it is asked for.
TEST(RangeKey, PageNamesSeparateWhatKeyTextsSeparate) {
    RangeCacheConfig disk = config_with("memory-only");
    // The path alone switches naming to key texts, even though the namespace still reads
    // "memory-only".
    disk.nvme_path = "/unused";
    const ImmutableRangeKey key{"ns/sst/a", "etag:1@st1", 0, 262144};
    EXPECT_EQ(ImmutableRangeKey::page_name(disk, key), ImmutableRangeKey::hash(disk, key));

    // The first six keys vary the path, pin, start or end one at a time; the last two differ only
    // in where the path ends and the pin begins.
    const ImmutableRangeKey keys[] = {
        key,
        {"ns/sst/b", "etag:1@st1", 0, 262144},
        {"ns/sst/a", "etag:2@st1", 0, 262144},
        {"ns/sst/a", "etag:1@st2", 0, 262144},
        {"ns/sst/a", "etag:1@st1", 4096, 262144},
        {"ns/sst/a", "etag:1@st1", 0, 4096},
        {"ab", "c", 0, 1},
        {"a", "bc", 0, 1},
    };
    std::set<std::string> names;
    for (const char* ns : {"memory-only", "other"}) {
        const RangeCacheConfig memory = config_with(ns);
        for (const auto& k : keys) {
            const std::string name = ImmutableRangeKey::page_name(memory, k);
            EXPECT_EQ(name.size(), 102u);
            EXPECT_TRUE(name.starts_with("rm1:")) << name;
            // A namer built separately must give the same name, or a second source over the same
            // generation would miss pages already held.
            EXPECT_EQ(PageNamer(memory, k.object_path, k.generation_pin).name(k.start, k.end), name);
            names.insert(name);
        }
    }
    // Two namespaces times eight keys gives 16 names; a lower count means two different pages
    // would share an entry.
    EXPECT_EQ(names.size(), 2 * std::size(keys));
}

// One options value is reused for read after read on a thread: each fill must leave exactly
// the condition of its own pin, whatever the previous read asked for.
TEST(RangeKey, ReusedGetOptionsCarryOnlyTheirOwnPin) {
    // The order of the steps matters. A long ETag is followed by a short one, so leftover
    // characters would show; then a version must clear if_match, an immutable path must clear
    // version, and the last ETag must be set again from empty.
    struct Step {
        ObjectIdentity id;
        uint64_t start, end;
        std::optional<std::string> if_match, version;
    } steps[] = {
        {{ObjectIdentity::ETag{"\"a-long-etag-text-past-inline\""}}, 0, 10, "\"a-long-etag-text-past-inline\"", std::nullopt},
        {{ObjectIdentity::ETag{"\"b\""}}, 4, 8, "\"b\"", std::nullopt},
        {{ObjectIdentity::Version{"v2"}}, 1, 2, std::nullopt, "v2"},
        {{ObjectIdentity::ImmutablePath{}}, 3, 9, std::nullopt, std::nullopt},
        {{ObjectIdentity::ETag{"\"c\""}}, 5, 6, "\"c\"", std::nullopt},
    };
    // Declared outside the loop on purpose: a fresh value for each step would hide conditions that
    // fill_get_options failed to clear.
    GetOptions o;
    for (const auto& s : steps) {
        fill_get_options(o, s.id, s.start, s.end);
        EXPECT_EQ(o.range.start, s.start);
        EXPECT_EQ(o.range.end, s.end);
        EXPECT_EQ(o.if_match, s.if_match);
        EXPECT_EQ(o.version, s.version);
    }
}

TEST(RangeKey, CheckRange) {
    // Ranges are half-open, so 5..5 holds no bytes and is refused just like the reversed 6..5.
    struct Case {
        ImmutableRangeKey key;
        std::string error;
    } cases[] = {
        {{"p", "pin", 0, 1}, ""},
        {{"", "pin", 0, 1}, "object path must not be empty"},
        {{"p", "", 0, 1}, "generation pin must not be empty"},
        {{"p", "pin", 5, 5}, "range must be non-empty and ordered, got 5..5"},
        {{"p", "pin", 6, 5}, "range must be non-empty and ordered, got 6..5"},
    };
    for (const auto& c : cases) {
        auto got = ImmutableRangeKey::check_range(c.key);
        EXPECT_EQ(got.ok() ? "" : got.error().display(),
                  c.error.empty() ? "" : "invalid immutable range key: " + c.error);
    }
}

TEST(RangeKey, ResponseChecks) {
    const ObjectIdentity etag{ObjectIdentity::ETag{"e1"}};
    const ObjectIdentity version{ObjectIdentity::Version{"v1"}};
    // Carries both an ETag and a version, so the same response can be checked against either kind
    // of pin.
    const ObjectMeta good{"ns/a", 100, "e1", "v1", 0};
    // The ns/b response is also wrong in size, range and ETag, yet the location error is expected,
    // so the location is compared first. The texts show a missing field as None and a present one
    // as Some("v2").
    struct Case {
        ObjectMeta response;
        ByteRange returned;
        ObjectIdentity identity;
        std::string error;
    } cases[] = {
        {good, {0, 10}, etag, ""},
        {good, {0, 10}, version, ""},
        {{"ns/b", 1, std::nullopt, std::nullopt, 0}, {5, 6}, etag,
         "authoritative range response location ns/b != requested ns/a"},
        {{"ns/a", 99, "e1", "v1", 0}, {0, 10}, etag, "authoritative range response object size 99 != pinned 100 for ns/a"},
        {good, {0, 9}, etag, "authoritative range response 0..9 != requested 0..10 for ns/a"},
        {{"ns/a", 100, std::nullopt, "v1", 0}, {0, 10}, etag,
         "authoritative range response ETag None != pinned \"e1\" for ns/a"},
        {{"ns/a", 100, "e1", "v2", 0}, {0, 10}, version,
         "authoritative range response version Some(\"v2\") != pinned \"v1\" for ns/a"},
        // Each pin compares only its own field.
        {{"ns/a", 100, "e1", "other", 0}, {0, 10}, etag, ""},
        {{"ns/a", 100, "other", "v1", 0}, {0, 10}, version, ""},
        {{"ns/a", 100, std::nullopt, std::nullopt, 0}, {0, 10}, ObjectIdentity{ObjectIdentity::ImmutablePath{}}, ""},
    };
    for (const auto& c : cases) {
        // The request side is fixed at ns/a, size 100 and range 0..10; only the response, the
        // returned range and the pin vary.
        auto got = PinnedObjectRangeSource::check_response(c.response, c.returned, "ns/a", c.identity, 100, {0, 10});
        EXPECT_EQ(got.ok() ? "" : got.error().display(),
                  c.error.empty() ? "" : "invalid authoritative range response: " + c.error);
    }
}

}  // namespace
}  // namespace korvel
