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

// A whole scan batch: its pages are read, and its rows assembled, with the caller's check run
// every few thousand rows; the first check that fails ends the read with its error.
TEST(PagedBatchChecks, AScanBatchChecksOftenAndStopsAtTheFirstFailedCheck) {
    constexpr uint64_t kRows = 65536;
    std::vector<Row> rows;
    std::vector<NodeId> ids;
    for (uint64_t i = 0; i < kRows; ++i) {
        rows.push_back({nid(i + 1), {{"a", Value::i64(static_cast<int64_t>(i))}, {"s", Value::str(std::to_string(i % 13))}}});
        ids.push_back(nid(i + 1));
    }
    auto bytes = build_object(rows, {});
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    auto pages = open_bytes(*bytes);
    ASSERT_TRUE(pages.ok()) << pages.error().message();
    const std::vector<std::string> names = {"a", "s"};

    uint64_t checks = 0;
    auto whole = property_pages::batch_properties(**pages, 0, ids, names, [&]() -> StorageResult<void> {
        ++checks;
        return {};
    });
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    const auto& got = std::get<PagedBatchProperties>(*whole);
    ASSERT_EQ(got.properties.size(), kRows);
    EXPECT_EQ(got.properties[kRows - 1], (PropertyMap{{"a", Value::i64(kRows - 1)}, {"s", Value::str(std::to_string((kRows - 1) % 13))}}));
    // At least once per 4,096 rows in each pass over the batch: the pages of both names, and the
    // assembly of the rows.
    EXPECT_GE(checks, 3 * kRows / 4096);

    for (uint64_t at : {uint64_t{1}, checks / 2, checks}) {
        SCOPED_TRACE("failing at check " + std::to_string(at));
        uint64_t seen = 0;
        auto cut = property_pages::batch_properties(**pages, 0, ids, names, [&]() -> StorageResult<void> {
            if (++seen == at) return err(StorageError(storage_error::Cancelled{}));
            return {};
        });
        ASSERT_FALSE(cut.ok());
        EXPECT_TRUE(cut.error().is<storage_error::Cancelled>()) << cut.error().message();
        EXPECT_EQ(seen, at);
    }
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
