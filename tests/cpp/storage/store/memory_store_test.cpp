/*
 * Runs the in-memory store through the shared StoreConformance suite and adds three tests with
 * direct calls. The suite gets its stores from a factory, which makes a new one at each call. The
 * added tests check that stores share no data, that malformed keys are refused, and that a kept
 * value is made once per tag and store even under concurrent calls.
 */
#include "storage/store/memory_store.h"

#include <atomic>
#include <thread>
#include <vector>

#include "storage/store/conformance.h"

namespace korvel::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(Memory, StoreConformance,
                         ::testing::Values(StoreFactory{
                             "memory", [] { return StoreUnderTest{make_memory_store(), "t"}; }}),
                         [](const auto& info) { return info.param.name; });

TEST(MemoryStore, StoresAreIndependent) {
    auto a = make_memory_store();
    auto b = make_memory_store();
    ASSERT_TRUE(a->put("k", "v", PutMode::overwrite()).ok());
    EXPECT_EQ(b->head("k").error().kind, ObjectStoreError::Kind::NotFound);
}

TEST(MemoryStore, RefusesMalformedKeys) {
    auto s = make_memory_store();
    // One key per rule: empty, leading slash, empty middle segment, dot, dot-dot and trailing
    // slash.
    for (const char* k : {"", "/abs", "a//b", "a/./b", "../x", "a/"}) {
        auto r = s->put(k, "v", PutMode::overwrite());
        ASSERT_FALSE(r.ok()) << k;
        EXPECT_EQ(r.error().kind, ObjectStoreError::Kind::Generic) << k;
    }
}

// What a layer above keeps beside a store: one value per tag, made once even when threads ask
// for it at the same time, and never another store's.
TEST(MemoryStore, KeptValuesAreMadeOncePerTagAndStore) {
    auto a = make_memory_store();
    auto b = make_memory_store();
    // The tags are told apart by address, since both hold 0.
    static const char first_tag = 0, second_tag = 0;
    std::atomic<int> made{0};
    auto make = [&] {
        made.fetch_add(1);
        return std::static_pointer_cast<void>(std::make_shared<int>(made.load()));
    };
    constexpr int kThreads = 8;
    std::vector<std::shared_ptr<void>> seen(kThreads);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so the vector needs no lock; t is captured by value
    // because the loop changes it.
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { seen[t] = a->kept(&first_tag, make); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(made.load(), 1);
    for (const auto& got : seen) EXPECT_EQ(got, seen[0]);
    struct Case {
        const ObjectStore* store;
        const char* tag;
        bool same_as_first;
    } cases[] = {{a.get(), &first_tag, true}, {a.get(), &second_tag, false}, {b.get(), &first_tag, false}};
    for (const auto& c : cases) {
        // Counting from here keeps the cases independent of how many values the earlier ones made.
        const int before = made.load();
        auto got = c.store->kept(c.tag, make);
        EXPECT_EQ(got == seen[0], c.same_as_first);
        EXPECT_EQ(c.store->kept(c.tag, make), got);  // kept, not made again
        EXPECT_EQ(made.load() - before, c.same_as_first ? 0 : 1);
    }
}

}  // namespace
}  // namespace korvel::testing
