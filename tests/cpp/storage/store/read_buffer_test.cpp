#include "storage/store/read_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace korvel {
namespace {

struct Held {
    std::shared_ptr<char[]> buffer;
    uint64_t len;
    char fill;
};

bool intact(const Held& h) {
    for (uint64_t i = 0; i < h.len; ++i)
        if (h.buffer[i] != h.fill) return false;
    return true;
}

// Buffers taken, released and taken again in mixed sizes: a buffer still owned is never handed
// out again (its bytes stay as written), released ones of a size serve the next reads of that
// size, and what a thread keeps stays bounded.
TEST(ReadBufferTest, ReleasedBuffersServeLaterReadsWithoutSharingLiveOnes) {
    const std::vector<uint64_t> sizes = {100, 4096, 4096, 8192, 256, 65536, 4000, 200000};
    std::vector<Held> live;
    char fill = 'a';
    for (int round = 0; round < 50; ++round) {
        for (uint64_t len : sizes) {
            Held h{read_buffer::take(len), len, fill};
            fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
            std::memset(h.buffer.get(), h.fill, len);
            live.push_back(std::move(h));
        }
        // Drop every other buffer; the rest must be left alone by the takes that follow.
        std::vector<Held> kept;
        for (size_t i = 0; i < live.size(); ++i)
            if ((i + static_cast<size_t>(round)) % 2 == 0) kept.push_back(std::move(live[i]));
        live = std::move(kept);
        for (const auto& h : live) ASSERT_TRUE(intact(h)) << "round " << round << " len " << h.len;
        ASSERT_LE(read_buffer::held_by_this_thread(), 524288u);
    }
    live.clear();
    // A page-sized read after its size was released takes a kept block.
    auto first = read_buffer::take(4096);
    first.reset();
    const uint64_t before = read_buffer::held_by_this_thread();
    ASSERT_GT(before, 0u);
    auto again = read_buffer::take(4096);
    EXPECT_LT(read_buffer::held_by_this_thread(), before);
}

// A buffer released on another thread than the one that took it is kept or freed there, and
// both threads go on taking buffers.
TEST(ReadBufferTest, BuffersMayBeReleasedOnAnyThread) {
    std::vector<std::shared_ptr<char[]>> taken;
    for (int i = 0; i < 64; ++i) {
        taken.push_back(read_buffer::take(4096));
        std::memset(taken.back().get(), 'q', 4096);
    }
    uint64_t held_there = 0;
    std::thread other([&] {
        taken.clear();
        held_there = read_buffer::held_by_this_thread();
        auto mine = read_buffer::take(4096);
        std::memset(mine.get(), 'r', 4096);
    });
    other.join();
    EXPECT_GT(held_there, 0u);
    auto here = read_buffer::take(4096);
    std::memset(here.get(), 's', 4096);
}

}  // namespace
}  // namespace korvel
