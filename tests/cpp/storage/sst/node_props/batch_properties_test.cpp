#include "storage/sst/node_props/batch_properties.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "npp_fixture.h"

namespace korvel::testing {
namespace {

class PagedBatch : public ::testing::Test {
protected:
    void SetUp() override {
        auto bytes = build_object({{nid(1), {{"a", Value::i64(1)}, {"n", Value::null()}}},
                                   {nid(2), {}},
                                   {nid(3), {{"a", Value::i64(3)}}}},
                                  {});
        ASSERT_TRUE(bytes.ok());
        so_ = store_object(*bytes);
        pages_ = *NodePropertyPages::open(std::make_shared<PinnedByteSource>(so_->source), test_uuid(), {});
    }
    std::unique_ptr<StoredObject> so_;
    std::shared_ptr<const NodePropertyPages> pages_;
};

TEST_F(PagedBatch, PropertiesOfTheRows) {
    auto r = property_pages::batch_properties(*pages_, 0, {nid(1), nid(2), nid(3)}, {"a", "n", "zz"});
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto& got = std::get<PagedBatchProperties>(*r);
    ASSERT_EQ(got.properties.size(), 3u);
    EXPECT_EQ(got.properties[0], (PropertyMap{{"a", Value::i64(1)}, {"n", Value::null()}}));
    EXPECT_TRUE(got.properties[1].empty());  // every cell Unset: no properties
    EXPECT_EQ(got.properties[2], (PropertyMap{{"a", Value::i64(3)}}));
    EXPECT_GT(got.pages_read, 0u);
}

TEST_F(PagedBatch, MismatchesAndOverflow) {
    // The batch starts one row later than the pages recorded: row 0 disagrees.
    auto shifted = property_pages::batch_properties(*pages_, 1, {nid(1), nid(2)}, {"a"});
    ASSERT_TRUE(shifted.ok());
    EXPECT_EQ(std::get<PagedBatchMismatch>(*shifted).row, 0u);
    // Rows without any cell have no recorded ordinal and cannot disagree; the overflow is found
    // at the first row whose ordinal passes u64.
    auto over = property_pages::batch_properties(*pages_, UINT64_MAX, {nid(2), nid(2)}, {"a"});
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), "invariant violation: node property ordinal exceeds u64");
}

TEST(PagedBatchNodeIds, FromTheColumn) {
    arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
    for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(b.Append(nid(i).bytes.data()).ok());
    std::shared_ptr<arrow::Array> col;
    ASSERT_TRUE(b.Finish(&col).ok());
    auto ids = property_pages::node_id_column(*col, 1, 3);
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(*ids, (std::vector<NodeId>{nid(2), nid(3)}));
    arrow::FixedSizeBinaryBuilder narrow(arrow::fixed_size_binary(8));
    ASSERT_TRUE(narrow.Append("12345678").ok());
    std::shared_ptr<arrow::Array> bad;
    ASSERT_TRUE(narrow.Finish(&bad).ok());
    EXPECT_EQ(property_pages::node_id_column(*bad, 0, 1).error().message(),
              "invariant violation: node_id row length != 16");
}

}  // namespace
}  // namespace korvel::testing
