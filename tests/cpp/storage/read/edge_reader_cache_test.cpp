// The per-snapshot cache of opened paged edge readers.
#include <gtest/gtest.h>

#include "storage/ingest/session_fixture.h"
#include "storage/read/edge_read_fixture.h"

namespace korvel {
namespace {

using testing::node_n;

class EdgeReaderCacheTest : public testing::EdgeSessionTest {
protected:
    void SetUp() override {
        EdgeSessionTest::SetUp();
        ASSERT_TRUE(session->upsert_edge("R", node_n(1), node_n(2), {}).ok());
        flush();
        for (const auto& d : session->manifest_state().manifest.ssts) {
            if (d.kind == SstKind::EdgesFwd) location = "acme/" + d.path;
        }
    }
    std::string location;
};

TEST_F(EdgeReaderCacheTest, ASnapshotOpensEachTableOnce) {
    Snapshot snap = session->snapshot();
    auto first = snap.fetch_paged_edge_reader(location);
    ASSERT_TRUE(first.ok()) << first.error().message();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(snap.out_edges("R", node_n(1)).ok());
        auto again = snap.fetch_paged_edge_reader(location);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again->get(), first->get());
    }
    // Another snapshot has its own cache.
    auto other = session->snapshot().fetch_paged_edge_reader(location);
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other->get(), first->get());

    auto missing = snap.fetch_paged_edge_reader("acme/sst/level0/none.csr");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is_store(ObjectStoreError::Kind::NotFound));
}

TEST_F(EdgeReaderCacheTest, EvictsTheLeastRecentlyUsedWithinCountAndBytes) {
    auto opened = session->snapshot().fetch_paged_edge_reader(location);
    ASSERT_TRUE(opened.ok());
    auto reader = *opened;
    const uint64_t w = EdgeReaderCache::weight("k0", *reader);

    // At most two entries: a reader used just before stays, the older one goes.
    EdgeReaderCache by_count(1ull << 30, 2);
    by_count.insert("k0", reader);
    by_count.insert("k1", reader);
    ASSERT_TRUE(by_count.get("k0"));
    by_count.insert("k2", reader);
    EXPECT_TRUE(by_count.get("k0"));
    EXPECT_FALSE(by_count.get("k1"));
    EXPECT_TRUE(by_count.get("k2"));
    EXPECT_EQ(by_count.used_bytes(), 2 * w);
    // Replacing a key keeps one entry for it.
    by_count.insert("k2", reader);
    EXPECT_EQ(by_count.size(), 2u);
    EXPECT_EQ(by_count.used_bytes(), 2 * w);

    // Room for two by bytes; one heavier than the whole capacity is refused and evicts nothing.
    EdgeReaderCache by_bytes(2 * w + 1);
    by_bytes.insert("k0", reader);
    by_bytes.insert("k1", reader);
    by_bytes.insert("k2", reader);
    EXPECT_EQ(by_bytes.size(), 2u);
    EXPECT_FALSE(by_bytes.get("k0"));
    by_bytes.insert(std::string(3 * w, 'x'), reader);
    EXPECT_EQ(by_bytes.size(), 2u);
    EXPECT_TRUE(by_bytes.get("k1"));

    EdgeReaderCache none(0);
    none.insert("k0", reader);
    EXPECT_EQ(none.size(), 0u);
}

}  // namespace
}  // namespace korvel
