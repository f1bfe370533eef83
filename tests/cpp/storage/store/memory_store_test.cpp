#include "storage/store/memory_store.h"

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
    for (const char* k : {"", "/abs", "a//b", "a/./b", "../x", "a/"}) {
        auto r = s->put(k, "v", PutMode::overwrite());
        ASSERT_FALSE(r.ok()) << k;
        EXPECT_EQ(r.error().kind, ObjectStoreError::Kind::Generic) << k;
    }
}

}  // namespace
}  // namespace korvel::testing
