// Behaviour beyond the shared conformance cases, run against every cloud emulator: large
// spooled uploads, separate writers racing for one key, paginated listings, and opening the
// store from its URI.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "backends.h"
#include "emulator.h"
#include "storage/spool/spooled_object.h"
#include "storage/store/store_uri.h"

namespace korvel::testing {
namespace {

using Kind = ObjectStoreError::Kind;

class CloudScenario : public ::testing::TestWithParam<CloudBackend> {};

// Fills n bytes from a seeded generator, so a seed gives the same data on each run. Every 64-bit
// draw is written low byte first, and the bound on i + j cuts the last draw short when n is not a
// multiple of 8.
std::string random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string out(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = rng();
        for (size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = char(v >> (8 * j));
    }
    return out;
}

TEST_P(CloudScenario, SpooledUploadOfTwelveMegabytes) {
    StoreHandle store = GetParam().make({});
    ASSERT_TRUE(store);
    std::string key = fresh_root("big") + "/object.bin";
    std::string bytes = random_bytes(12000000, 7);
    SpooledObject obj;
    // Chunk edges that do not line up with the 5 MiB parts.
    obj.prefix = {bytes.substr(0, 3000000), bytes.substr(3000000, 6000000), bytes.substr(9000000)};
    // Set by hand, so it must equal the sum of the chunks: 3000000 + 6000000 + 3000000. With 5 MiB
    // parts that makes two full parts and one of 1514240 bytes, and both part edges fall inside a
    // chunk.
    obj.len = bytes.size();
    auto up = SpooledObject::upload(std::move(obj), *store, key);
    ASSERT_TRUE(up.ok()) << up.error().message();
    auto got = store->get(key);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->bytes.size(), bytes.size());
    // Compared as a bool so that a mismatch does not print twelve megabytes; the size check above
    // gives the readable hint.
    EXPECT_TRUE(got->bytes == bytes);
    // The range end is exclusive, so this reads the last 10 bytes, which lie in the final part.
    auto tail = store->get_range(key, {11999990, 12000000});
    ASSERT_TRUE(tail.ok()) << tail.error().message;
    EXPECT_EQ(*tail, bytes.substr(11999990));
}

TEST_P(CloudScenario, TwoWritersRaceForOneKey) {
    // Two stores share no client state, like two processes.
    StoreHandle a = GetParam().make({});
    StoreHandle b = GetParam().make({});
    ASSERT_TRUE(a && b);
    std::string root = fresh_root("race");
    for (int round = 0; round < 4; ++round) {
        std::string key = root + "/pointer-" + std::to_string(round);
        // Both results start as errors because they need a value before the puts assign them. Each
        // thread writes just its own result, and neither is read until both threads are joined.
        StoreResult<PutResult> ra = err(ObjectStoreError{}), rb = err(ObjectStoreError{});
        // A backend without atomic_create_only gets the two puts in sequence. That still checks
        // that the second create is refused, but not that simultaneous ones are.
        if (GetParam().atomic_create_only) {
            std::thread ta([&] { ra = a->put(key, "writer a", PutMode::create()); });
            std::thread tb([&] { rb = b->put(key, "writer b", PutMode::create()); });
            ta.join();
            tb.join();
        } else {
            ra = a->put(key, "writer a", PutMode::create());
            rb = b->put(key, "writer b", PutMode::create());
        }
        // Comparing the two flags for inequality fails when both puts win and also when both lose.
        ASSERT_NE(ra.ok(), rb.ok()) << "exactly one create-only put must win";
        const auto& loser = ra.ok() ? rb : ra;
        EXPECT_EQ(loser.error().kind, Kind::AlreadyExists) << loser.error().message;
        // Reading the object shows that the refused put left the winner's bytes in place.
        EXPECT_EQ(a->get(key)->bytes, ra.ok() ? "writer a" : "writer b");
    }
}

TEST_P(CloudScenario, ListingsFollowPageTokens) {
    cloud::CloudTuning small;
    // With two entries to a page, the seven keys below need at least four pages, so a listing that
    // stops after its first page comes back short.
    small.list_page_size = 2;
    StoreHandle store = GetParam().make(small);
    ASSERT_TRUE(store);
    std::string root = fresh_root("pages");
    std::vector<std::string> keys = {"a", "b", "c/1", "c/2", "d/1", "e", "f/g/h"};
    // Each object's content is its own relative key, which lets the listing loop check sizes
    // without a table: "c/1" must have size 3.
    for (const auto& k : keys) ASSERT_TRUE(store->put(root + "/" + k, k, PutMode::overwrite()).ok());
    auto all = store->list(root);
    ASSERT_TRUE(all.ok()) << all.error().message;
    std::string listed;
    for (const auto& m : *all) {
        listed += m.location.substr(root.size() + 1) + ";";
        EXPECT_EQ(m.size, m.location.size() - root.size() - 1);
    }
    // The order is part of the check, as well as each key appearing once across page borders.
    EXPECT_EQ(listed, "a;b;c/1;c/2;d/1;e;f/g/h;");
    // Keys with a further slash fold into their first segment: c/1 and c/2 become a single "c",
    // and f/g/h becomes "f". The prefixes come back without a trailing slash.
    auto level = store->list_with_delimiter(root);
    ASSERT_TRUE(level.ok()) << level.error().message;
    std::string objects, dirs;
    for (const auto& m : level->objects) objects += m.location.substr(root.size() + 1) + ";";
    for (const auto& p : level->common_prefixes) dirs += p.substr(root.size() + 1) + ";";
    EXPECT_EQ(objects, "a;b;e;");
    EXPECT_EQ(dirs, "c;d;f;");
}

TEST_P(CloudScenario, KeysWithReservedAndNonAsciiCharacters) {
    StoreHandle store = GetParam().make({});
    ASSERT_TRUE(store);
    std::string root = fresh_root("odd");
    // Each must survive URL encoding, request signing and the listing's XML or JSON.
    std::vector<std::string> names = {"a b", "plus+sign", "per%cent", "tilde~x", "q?mark",
                                      "hash#tag", "amp&er=sand", "caf\xC3\xA9", "semi;colon",
                                      "quote'\"lt<gt>"};
    std::string want;
    for (const auto& n : names) {
        std::string key = root + "/" + n;
        auto put = store->put(key, n, PutMode::create());
        ASSERT_TRUE(put.ok()) << n << ": " << put.error().message;
        auto got = store->get(key);
        ASSERT_TRUE(got.ok()) << n << ": " << got.error().message;
        EXPECT_EQ(got->bytes, n);
        EXPECT_EQ(store->head(key)->size, n.size()) << n;
    }
    // std::string compares bytes as unsigned, so the listing is expected in byte order, and the
    // name with 0xC3 is compared by its UTF-8 bytes.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) want += root + "/" + n + "|";
    auto listed = store->list(root);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    std::string got;
    for (const auto& m : *listed) got += m.location + "|";
    EXPECT_EQ(got, want);
    ASSERT_TRUE(store->remove(root + "/a b").ok());
}

TEST_P(CloudScenario, OpensFromItsUri) {
    StoreHandle direct = GetParam().make({});  // also makes the bucket
    ASSERT_TRUE(direct);
    std::string prefix = fresh_root("uri");
    // The prefix is passed with a trailing slash and must come back without it, otherwise keys
    // joined with "/" would contain a double slash.
    auto opened = store_uri::open_store(GetParam().uri(prefix + "/", "acme"));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened->prefix, prefix);
    EXPECT_EQ(opened->namespace_name, "acme");
    // The URI's store and a directly built one see the same bucket.
    std::string key = prefix + "/acme/manifest/pointer";
    auto put = opened->store->put(key, "p1", PutMode::create());
    ASSERT_TRUE(put.ok()) << put.error().message;
    // Written through one store and read through the other, so both must resolve to the same
    // bucket and key.
    EXPECT_EQ(direct->get(key)->bytes, "p1");
    EXPECT_EQ(opened->store->put(key, "p2", PutMode::create()).error().kind, Kind::AlreadyExists);
}

INSTANTIATE_TEST_SUITE_P(Cloud, CloudScenario,
                         ::testing::Values(s3_backend(), gcs_backend(), azure_backend()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel::testing
