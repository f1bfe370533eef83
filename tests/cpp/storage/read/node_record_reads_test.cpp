// Reads of flushed nodes through their exact records: answers across a record index of several
// levels, and what a lookup reads of the index (routing pages once, then per node its leaf
// and exactly its record's bytes).
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "storage/cache/range_source.h"
#include "storage/ingest/session_fixture.h"
#include "storage/read/snapshot.h"

namespace korvel::testing {
namespace {

// Logs the length of every ranged read of a node-record index object.
class RecordReadLog final : public FaultyStore {
public:
    using FaultyStore::FaultyStore;
    StoreResult<std::string> get_range(const std::string& path, ByteRange range) override {
        auto got = FaultyStore::get_range(path, range);
        if (got.ok() && path.ends_with(".nloc2")) {
            std::lock_guard lock(mu);
            lengths.push_back(got->size());
        }
        return got;
    }
    std::vector<uint64_t> take() {
        std::lock_guard lock(mu);
        return std::exchange(lengths, {});
    }

private:
    std::mutex mu;
    std::vector<uint64_t> lengths;
};

class NodeRecordReadsTest : public SessionTest {};

PropertyMap props_of(uint64_t n) {
    return PropertyMap{{"name", Value::str("node-" + std::to_string(n) + std::string(n % 7 * 9, 'x'))},
                       {"n", Value::i64(static_cast<int64_t>(n))}};
}

TEST_P(NodeRecordReadsTest, LookupsReadLeavesAndExactRecordsOutsideThePageCache) {
    // Enough nodes for a record index of several leaves under an internal root.
    constexpr uint64_t kNodes = 3000;
    {
        auto s = open_session();
        ASSERT_NE(s, nullptr);
        for (uint64_t n = 1; n <= kNodes; ++n) ASSERT_TRUE(s->upsert_node(node_n(n), {"L"}, props_of(n)).ok());
        ASSERT_TRUE(s->commit_batch().ok());
        auto flushed = flush_session(*s, ns);
        ASSERT_TRUE(flushed.ok()) << flushed.error().message();
    }
    RangeCache::reset_process_cache_for_testing();
    auto log = std::make_shared<RecordReadLog>(inner);
    auto s = open_session(NamespaceStore{log, ns.paths});
    ASSERT_NE(s, nullptr);
    Snapshot snap = s->snapshot();

    // A batch over many leaves, with ids that were never written, repeats and another label.
    std::vector<NodeId> ids;
    for (uint64_t n = 1; n <= kNodes + 40; n += 37) ids.push_back(node_n(n));
    ids.push_back(node_n(1));
    auto batch = snap.batch_lookup_nodes("L", ids);
    ASSERT_TRUE(batch.ok()) << batch.error().message();
    ASSERT_EQ(batch->size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        const uint64_t n = (i + 1 == ids.size()) ? 1 : 1 + 37 * i;
        ASSERT_EQ((*batch)[i].has_value(), n <= kNodes) << n;
        if (n <= kNodes) {
            EXPECT_EQ((*batch)[i]->properties, props_of(n)) << n;
        }
    }
    auto other = snap.batch_lookup_nodes("M", {node_n(2)});
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE((*other)[0].has_value());

    // The routing pages are loaded now: a node not read yet costs its leaf page and its record.
    log->take();
    for (uint64_t n : std::vector<uint64_t>{5, 1500, kNodes}) {
        auto one = snap.batch_lookup_nodes("L", {node_n(n)});
        ASSERT_TRUE(one.ok()) << one.error().message();
        ASSERT_TRUE((*one)[0].has_value());
        EXPECT_EQ((*one)[0]->properties, props_of(n));
        const auto lengths = log->take();
        ASSERT_EQ(lengths.size(), 2u) << n;
        EXPECT_EQ(lengths[0], 4096u) << n;
        EXPECT_GT(lengths[1], 13u) << n;
        EXPECT_LT(lengths[1], 400u) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, NodeRecordReadsTest, ::testing::ValuesIn(testing::backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::testing
