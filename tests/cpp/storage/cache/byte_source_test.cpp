// A format reader sees one kind of source: the pinned generation read through the range cache,
// or the same bytes held in memory. Both must answer every range alike.
#include <gtest/gtest.h>

#include "storage/cache/counting_store.h"
#include "storage/cache/range_source.h"
#include "storage/store/byte_source.h"

namespace korvel {
namespace {

// Runs the same reads against a cached, pinned object and against plain bytes, and demands equal
// results and equal failures. The test data is numbered(), whose i / 256 term shifts each 256-byte
// block: byte 0 is 0 and byte 4096 is 16, so data from the wrong page does not match. The object
// is stored first, since its metadata and identity are needed to pin it.
std::string numbered(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 256);
    return s;
}

TEST(ByteSource, PlainBytesAnswerAsThePinnedObjectDoes) {
    const std::string bytes = numbered(10000);
    auto store = std::make_shared<testing::CountingStore>();
    ASSERT_TRUE(store->put("ns/sst/obj", bytes, PutMode::overwrite()).ok());
    RangeCacheConfig config;
    config.namespace_name = "test";
    config.ram_bytes = 1 << 20;
    config.max_entry_bytes = 1 << 20;
    // The 10000 bytes span three pages, the last one partly filled, so the range 4095..4097
    // crosses a page boundary and 0..10000 joins all three.
    config.page_bytes = 4096;
    const ObjectMeta meta = store->head("ns/sst/obj").value();
    auto pinned = PinnedObjectRangeSource::create(store, meta, *PinnedObjectRangeSource::require_identity(meta),
                                                  RangeCache::build(config).value());
    ASSERT_TRUE(pinned.ok());
    const PinnedByteSource cached(*pinned);
    const BytesSource plain(SharedBytes(bytes), "ns/sst/obj");
    // Ends are exclusive. An empty range is valid even at the very end (10000..10000), but a
    // reversed range or one that ends a single byte past the object fails.
    struct Case {
        uint64_t start, end;
        bool ok;
    } cases[] = {{0, 0, true},         {0, 1, true},      {4095, 4097, true}, {0, 10000, true},
                 {9999, 10000, true},  {10000, 10000, true}, {5, 4, false},   {9999, 10001, false},
                 {10001, 10002, false}};
    for (const ByteSource* source : {static_cast<const ByteSource*>(&cached), static_cast<const ByteSource*>(&plain)}) {
        EXPECT_EQ(source->size(), bytes.size());
        EXPECT_EQ(source->location(), "ns/sst/obj");
        for (const Case& c : cases) {
            auto got = source->read_range(c.start, c.end);
            ASSERT_EQ(got.ok(), c.ok) << c.start << ".." << c.end;
            if (c.ok) {
                EXPECT_EQ(got->view(), std::string_view(bytes).substr(c.start, c.end - c.start));
            } else {
                // A range past the object is damage to the object that named it, never a short read.
                EXPECT_TRUE(got.error().is<storage_error::Corrupted>()) << got.error().message();
                EXPECT_NE(got.error().message().find("ns/sst/obj"), std::string::npos);
            }
        }
        // The ranges are deliberately not in offset order; results must come back in the order
        // requested.
        const std::vector<ByteRange> ranges = {{0, 10}, {9990, 10000}, {100, 5000}};
        auto all = source->read_all(ranges);
        ASSERT_TRUE(all.ok());
        for (size_t i = 0; i < ranges.size(); ++i)
            EXPECT_EQ((*all)[i].view(), std::string_view(bytes).substr(ranges[i].start, ranges[i].end - ranges[i].start));
        // One range past the end fails the whole call, although the first range could be read.
        EXPECT_FALSE(source->read_all({{0, 10}, {10, 10001}}).ok());
        SharedBytes one;
        // Three ranges with room for one result must be refused, as the output needs a slot for
        // each range.
        EXPECT_FALSE(source->read_ranges(ranges, std::span<SharedBytes>(&one, 1)).ok());
    }
}

}  // namespace
}  // namespace korvel
