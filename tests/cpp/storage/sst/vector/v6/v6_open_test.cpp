// Opening a vector delta segment for queries: the version table is opened with it (and a damaged
// one fails the open), and the resident estimate counts pages, directory entries and filters.
#include <gtest/gtest.h>

#include "storage/sst/vector/v6/v6_open.h"
#include "v6_fixture.h"

namespace korvel::vector::v6::testing {
namespace {

std::string open_error_text(const StorageError& e) {
    if (auto* i = e.get_if<storage_error::Invariant>()) return i->message;
    return "other: " + e.message();
}

TEST(VectorV6OpenForReads, OpensTheVersionTableAndEstimatesResidentBytes) {
    const Built b = sample_segment();
    auto source = std::make_shared<BytesSource>(SharedBytes(b.bytes));
    auto opened = open_for_reads(source, vector_state(), b.segment, descriptor(3));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    const OpenedVg6Segment& seg = *opened->segment;
    ASSERT_EQ(seg.footer.pages.size(), 3u);
    const uint64_t dir = seg.versions.directory().size();
    ASSERT_EQ(dir, 1u);
    // 584 + 144 + 3 pages x 96 + 1 entry x 72; "a": 56 + 1 + (80 + 4) + (80 + 3); "b": 56 + 1 + 80.
    EXPECT_EQ(opened->resident_bytes, 584u + 144 + 288 + 72 + (57 + 84 + 83) + (57 + 80));

    // The table answers through the opened segment: the suppression and a live row.
    const std::vector<NodeId> probes = {node(2), node(3), node(99)};
    auto records = seg.versions.read_pages(probes);
    ASSERT_TRUE(records.ok());
    ASSERT_TRUE((*records)[0] && (*records)[1]);
    EXPECT_FALSE((*records)[2]);
    EXPECT_EQ((*records)[0]->lsn, 9u);
    EXPECT_EQ((*records)[1]->lsn, 13u);
}

TEST(VectorV6OpenForReads, DamageOutsideTheFooterFailsInTheVersionTable) {
    const Built b = sample_segment();
    // The footer's checksum and digest do not cover the version table's bytes; its own header
    // check does.
    std::string damaged = b.bytes;
    damaged[8 + 20] ^= 0x01;
    auto r = open_for_reads(std::make_shared<BytesSource>(SharedBytes(damaged)), vector_state(), b.segment,
                            descriptor(3));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().get_if<storage_error::Invariant>(), nullptr) << r.error().message();

    // A footer that does not match the index fails before the table is read.
    auto other = open_for_reads(std::make_shared<BytesSource>(SharedBytes(b.bytes)), vector_state(), b.segment,
                                descriptor(3, Metric::Euclidean));
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(open_error_text(other.error()), "vector v6 footer configuration is unsupported");
}

}  // namespace
}  // namespace korvel::vector::v6::testing
