// The scans' memory pool: large blocks come back to the next request of their size class,
// contents survive every kind of resize, and the kept blocks stay within their cap.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "storage/read/scan_memory_pool.h"

namespace korvel::testing {
namespace {

using scan_memory::kMaxKeptBytes;
using scan_memory::kMinKeptBlock;

class ScanMemoryPoolTest : public ::testing::Test {
protected:
    void SetUp() override { scan_memory::release_kept(); }
    void TearDown() override { scan_memory::release_kept(); }
    arrow::MemoryPool* pool = scan_memory::pool();
};

void fill(uint8_t* p, int64_t n, uint8_t seed) {
    for (int64_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
}
bool holds(const uint8_t* p, int64_t n, uint8_t seed) {
    for (int64_t i = 0; i < n; ++i)
        if (p[i] != static_cast<uint8_t>(seed + i * 7)) return false;
    return true;
}

TEST_F(ScanMemoryPoolTest, ResizesKeepTheContentsAndTheCount) {
    const int64_t small = 1000, large = kMinKeptBlock + 1;
    struct Case {
        int64_t from, to;
    } cases[] = {
        {small, 2 * small},                  // both small
        {small, large},                      // small to kept
        {large, small},                      // kept to small
        {large, kMinKeptBlock + 1000},       // within one class
        {large, kMinKeptBlock * 2},          // to a larger class
        {kMinKeptBlock * 2, kMinKeptBlock * 2 + 1},
        {kMinKeptBlock * 8, large},          // shrinking across classes, in place
        {kMinKeptBlock * 8, 8 * kMinKeptBlock - 64},
        {0, large},
    };
    const int64_t before = pool->bytes_allocated();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        uint8_t* p = nullptr;
        ASSERT_TRUE(pool->Allocate(c.from, &p).ok());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
        fill(p, c.from, 3);
        ASSERT_TRUE(pool->Reallocate(c.from, c.to, &p).ok());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
        EXPECT_TRUE(holds(p, std::min(c.from, c.to), 3));
        fill(p, c.to, 9);  // the whole new size is writable
        EXPECT_EQ(pool->bytes_allocated(), before + c.to);
        pool->Free(p, c.to);
        EXPECT_EQ(pool->bytes_allocated(), before);
    }
}

TEST_F(ScanMemoryPoolTest, AShrunkBlockGrowsBackInPlaceAndIsKeptByItsClass) {
    uint8_t* p = nullptr;
    ASSERT_TRUE(pool->Allocate(16 * kMinKeptBlock, &p).ok());
    uint8_t* const block = p;
    fill(p, 16 * kMinKeptBlock, 5);
    ASSERT_TRUE(pool->Reallocate(16 * kMinKeptBlock, kMinKeptBlock, &p).ok());
    EXPECT_EQ(p, block);
    ASSERT_TRUE(pool->Reallocate(kMinKeptBlock, 16 * kMinKeptBlock, &p).ok());
    EXPECT_EQ(p, block);
    EXPECT_TRUE(holds(p, kMinKeptBlock, 5));
    ASSERT_TRUE(pool->Reallocate(16 * kMinKeptBlock, 2 * kMinKeptBlock, &p).ok());
    pool->Free(p, 2 * kMinKeptBlock);
    // Kept as the block it is, not as the size it last held.
    EXPECT_EQ(scan_memory::kept_bytes(), 16 * kMinKeptBlock);
    uint8_t* again = nullptr;
    ASSERT_TRUE(pool->Allocate(16 * kMinKeptBlock, &again).ok());
    EXPECT_EQ(again, block);
    pool->Free(again, 16 * kMinKeptBlock);
}

TEST_F(ScanMemoryPoolTest, FreedLargeBlocksServeTheirClassAgain) {
    uint8_t* a = nullptr;
    ASSERT_TRUE(pool->Allocate(3 * kMinKeptBlock - 1000, &a).ok());
    pool->Free(a, 3 * kMinKeptBlock - 1000);
    // Same class (sizes round up to a quarter of their power of two): the kept one comes back.
    uint8_t* b = nullptr;
    ASSERT_TRUE(pool->Allocate(3 * kMinKeptBlock, &b).ok());
    EXPECT_EQ(a, b);
    fill(b, 3 * kMinKeptBlock, 1);
    // Another class, or another alignment, does not take it.
    pool->Free(b, 3 * kMinKeptBlock);
    uint8_t* c = nullptr;
    ASSERT_TRUE(pool->Allocate(4 * kMinKeptBlock, &c).ok());
    EXPECT_NE(c, b);
    uint8_t* d = nullptr;
    ASSERT_TRUE(pool->Allocate(3 * kMinKeptBlock, 4096, &d).ok());
    EXPECT_NE(d, b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % 4096, 0u);
    pool->Free(c, 4 * kMinKeptBlock);
    pool->Free(d, 3 * kMinKeptBlock, 4096);
}

TEST_F(ScanMemoryPoolTest, KeepsNoMoreThanItsCap) {
    // Blocks of a quarter of the cap (never written, so they cost address space only).
    const int64_t size = kMaxKeptBytes / 4;
    std::vector<uint8_t*> blocks(6);
    for (auto& p : blocks) ASSERT_TRUE(pool->Allocate(size, &p).ok());
    for (auto* p : blocks) pool->Free(p, size);
    EXPECT_EQ(scan_memory::kept_bytes(), kMaxKeptBytes);
    // Small blocks are never kept.
    uint8_t* small = nullptr;
    ASSERT_TRUE(pool->Allocate(kMinKeptBlock - 1, &small).ok());
    pool->Free(small, kMinKeptBlock - 1);
    EXPECT_EQ(scan_memory::kept_bytes(), kMaxKeptBytes);
    // Taking one back makes room for one more.
    uint8_t* p = nullptr;
    ASSERT_TRUE(pool->Allocate(size, &p).ok());
    EXPECT_EQ(scan_memory::kept_bytes(), kMaxKeptBytes - size);
    pool->Free(p, size);
    EXPECT_EQ(scan_memory::kept_bytes(), kMaxKeptBytes);
    scan_memory::release_kept();
    EXPECT_EQ(scan_memory::kept_bytes(), 0);
}

}  // namespace
}  // namespace korvel::testing
