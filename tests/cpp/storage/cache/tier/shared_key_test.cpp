#include "storage/cache/tier/shared_key.h"

#include <gtest/gtest.h>

#include <string>

#include "core/shared_bytes.h"
#include "storage/cache/tier/hybrid_cache.h"
#include "storage/cache/tier/lru_cache.h"

namespace korvel::tier {
namespace {

// Keys compare and hash by their texts, as the std::string keys they replace did, so the RAM
// tier's shards and slots are the ones the texts chose before.
TEST(SharedKeyTest, EqualityAndHashFollowTheText) {
    struct Case {
        std::string a, b;
    } cases[] = {{"", ""}, {"k", "k"}, {"k", "l"}, {std::string(102, 'x'), std::string(102, 'x')},
                 {std::string(102, 'x'), std::string(101, 'x')}, {std::string("a\0b", 3), std::string("a\0c", 3)}};
    for (const auto& c : cases) {
        const SharedKey a(c.a), b(c.b);
        EXPECT_EQ(a.view(), c.a);
        EXPECT_EQ(a.hash(), std::hash<std::string>{}(c.a));
        EXPECT_EQ(a == b, c.a == c.b) << c.a << " / " << c.b;
        EXPECT_EQ(a.ref() == b.ref(), c.a == c.b);
        EXPECT_EQ(a == SharedKey(a), true);
    }
    const SharedKey empty;
    EXPECT_EQ(empty.view(), "");
    EXPECT_EQ(empty.hash(), std::hash<std::string>{}(""));
    EXPECT_FALSE(static_cast<bool>(empty.ref()));
    // A key written in place is the key of the same text.
    const SharedKey built = SharedKey::build(3, [](char* out) { out[0] = 'a', out[1] = 'b', out[2] = 'c'; });
    EXPECT_EQ(built, SharedKey(std::string_view("abc")));
    EXPECT_EQ(built.hash(), std::hash<std::string>{}("abc"));
}

// A count given away as a Ref and taken back keeps the text alive in between and frees it once
// (ASan builds see a leak or a double free).
TEST(SharedKeyTest, ReleasedCountsComeBackOnce) {
    SharedKey k("page-7");
    const char* text = k.view().data();
    SharedKey::Ref given = SharedKey(k).release();
    k = SharedKey();
    EXPECT_EQ(given.view(), "page-7");
    EXPECT_EQ(given.view().data(), text);
    SharedKey back = SharedKey::adopt(given);
    EXPECT_EQ(back.view().data(), text);
    SharedKey::adopt(SharedKey::Ref());  // an empty Ref holds nothing
}

using Ram = LruCache<SharedKey, std::string, SharedKey::Hash>;

Ram::Settings ram_settings(uint64_t capacity) {
    Ram::Settings s;
    s.capacity = capacity;
    s.weigher = [](const SharedKey& k, const std::string& v) { return k.size() + v.size(); };
    return s;
}

// The RAM tier finds an entry by any key of the same text, and an entry's key and the key its
// maker kept each outlive the other: eviction frees neither text under the other holder.
TEST(SharedKeyTest, TierAndMakerShareOneTextAndEachOutlivesTheOther) {
    Ram ram(ram_settings(40));
    SharedKey kept("a-page-name");  // as a memo keeps it: 11 bytes
    ASSERT_TRUE(ram.insert(kept, "v1"));
    // Pushed out by other entries (8 bytes each): the maker's key is intact and stores the page again.
    for (int i = 0; i < 10; ++i) ram.insert(SharedKey("other-" + std::to_string(i)), "v");
    EXPECT_FALSE(ram.contains(kept.ref()));
    EXPECT_EQ(kept.view(), "a-page-name");
    ASSERT_TRUE(ram.insert(kept, "v2"));
    EXPECT_EQ(ram.get_hashed(kept.ref(), kept.hash()), std::optional<std::string>("v2"));
    // The maker lets go: the entry's own count keeps the text it is found by, through any key
    // of that text.
    kept = SharedKey();
    const SharedKey again("a-page-name");
    EXPECT_EQ(ram.get_hashed(again.ref(), again.hash()), std::optional<std::string>("v2"));
    EXPECT_TRUE(ram.remove(again.ref()));
    EXPECT_FALSE(ram.contains(again.ref()));
    EXPECT_EQ(ram.usage(), 3u * 8);  // the re-insert pushed out two of the five others
}

// The tier cache stores under a borrowed key and keeps its own count of it.
TEST(SharedKeyTest, HybridCacheKeepsItsOwnCountOfBorrowedKeys) {
    HybridCache<std::string>::Settings s;
    s.name = "test";
    s.ram_capacity = 1 << 20;
    auto cache = HybridCache<std::string>::open(std::move(s)).value();
    {
        SharedKey made("p1");
        cache->insert(made, SharedBytes(std::string("one")));
        auto loaded = cache->get_or_fetch(SharedKey("p2"), [] { return Result<SharedBytes, std::string>(SharedBytes(std::string("two"))); });
        ASSERT_TRUE(loaded.ok());
    }
    ASSERT_TRUE(cache->peek(SharedKey("p1")).has_value());
    EXPECT_EQ(cache->peek(SharedKey("p1"))->view(), "one");
    ASSERT_TRUE(cache->peek(SharedKey("p2")).has_value());
    EXPECT_EQ(cache->peek(SharedKey("p2"))->view(), "two");
    cache->remove(SharedKey("p1"));
    EXPECT_FALSE(cache->peek(SharedKey("p1")).has_value());
}

}  // namespace
}  // namespace korvel::tier
