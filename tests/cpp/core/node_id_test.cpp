/*
 * Tests node identifiers and a version 7 UUID generator. The NodeId tests cover parsing, its error
 * texts, printing, byte order, and generation under threads and after a fork. The UuidV7 tests
 * drive a generator of their own from a fake clock and fixed fill bytes, then take the timestamp
 * and counter back out of the 16 bytes, so clock steps and counter overflow can be checked
 * exactly.
 */
#include "core/node_id.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>
#include <vector>

#include "core/uuid.h"

namespace korvel {
namespace {

constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(NodeIdParse, AcceptedFormsGiveTheSameIdentifier) {
    const char* forms[] = {
        "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8",
        "67E5504410b1426F9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
    };
    for (const char* text : forms) {
        auto id = NodeId::parse(text);
        ASSERT_TRUE(id.ok()) << text << ": " << id.error().message();
        EXPECT_EQ(id->to_string(), kCanonical) << text;
        EXPECT_EQ(id->bytes[0], 0x67);
        EXPECT_EQ(id->bytes[15], 0xc8);
    }
}

TEST(NodeIdParse, FaultsCarryTheParserDescription) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Character positions count from 1 over the whole text, prefix included, while group numbers
    // count from 0. In the row ending in 0cx}, the opening brace takes position 1 and the x is the
    // 36th character after it, hence 37. A two-byte character is reported whole.
    const Case cases[] = {
        {"67e5504410b1426f9247bb680e5fe0c",
         "invalid length: expected length 32 for simple format, found 31"},
        {"", "invalid length: expected length 32 for simple format, found 0"},
        {"67e55044-10b1-426f-9247-bb680e5fe0g8", "invalid character: found `g` at 35"},
        {"67e5504410b1426f9247bb680e5fe0cz", "invalid character: found `z` at 32"},
        {"67e55044-10b1-426f-9247bb680e5fe0c8",
         "invalid group count: expected 5, found 4"},
        {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `{` at 1"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0cx}", "invalid character: found `x` at 37"},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cx", "invalid character: found `x` at 45"},
        {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "invalid character: found `u` at 1"},
        {"67e55044-10b1-426f-9247-bb680e5fé0c8", "invalid character: found `é` at 33"},
    };
    for (const Case& c : cases) {
        auto id = NodeId::parse(c.text);
        ASSERT_FALSE(id.ok()) << c.text;
        EXPECT_EQ(id.error().kind, CoreError::Kind::InvalidId);
        EXPECT_EQ(id.error().message(), "invalid identifier: NodeId: " + c.message) << c.text;
    }
}

TEST(NodeIdText, NilDisplayAndDebugForms) {
    NodeId nil;
    EXPECT_TRUE(nil.is_nil());
    EXPECT_EQ(nil.to_string(), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(nil.debug(), "NodeId(00000000-0000-0000-0000-000000000000)");
    std::ostringstream os;
    // Padding to 60 would add 24 fill characters; operator<< must ignore the width and write the
    // 36 characters alone.
    os.width(60);
    os.fill('*');
    os << nil;
    EXPECT_EQ(os.str(), "00000000-0000-0000-0000-000000000000");
}

TEST(NodeIdOrder, BytesCompareAsUnsignedBigEndian) {
    NodeId low, high, mid;
    high.bytes[0] = 0x80;  // would be negative as a signed byte
    mid.bytes[15] = 0xff;
    // The first byte weighs most: 0xff in the last byte of mid still sorts below 0x80 in the first
    // byte of high.
    EXPECT_LT(low, mid);
    EXPECT_LT(mid, high);
    EXPECT_EQ(*NodeId::from_bytes(high.as_bytes()), high);
    EXPECT_FALSE(NodeId::from_bytes("short").has_value());
}

TEST(NodeIdGenerate, Version7AndStrictlyIncreasingAcrossThreads) {
    constexpr int kThreads = 4, kPerThread = 2000;
    std::vector<std::vector<NodeId>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads run. Each thread
        // appends only to its own inner vector, and the outer one already has its full size, so
        // the vectors need no lock.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) made[t].push_back(NodeId::generate());
        });
    }
    for (auto& th : threads) th.join();
    std::vector<NodeId> all;
    for (auto& v : made) {
        // Within one thread, generation order is identifier order.
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end(),
                                   [](const NodeId& a, const NodeId& b) { return a <= b; }));
        EXPECT_TRUE(std::adjacent_find(v.begin(), v.end()) == v.end());
        all.insert(all.end(), v.begin(), v.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end());
    for (const NodeId& id : all) {
        // The version sits in the high four bits of byte 6, and the variant, binary 10, in the top
        // two bits of byte 8.
        EXPECT_EQ(id.bytes[6] >> 4, 7);
        EXPECT_EQ(id.bytes[8] >> 6, 2);
    }
}

// The process generator reads its random bits ahead; a forked child must not take the bytes
// its parent takes next, or both could make the same identifier in the same millisecond.
TEST(NodeIdGenerate, AForkedChildDrawsOtherRandomBitsThanItsParent) {
    (void)NodeId::generate();  // the parent now holds bits read ahead
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const NodeId id = NodeId::generate();
        const bool sent = write(fds[1], id.bytes.data(), id.bytes.size()) == 16;
        // _exit ends the child without running the rest of the test program, its exit handlers, or
        // flushes of buffers copied from the parent.
        _exit(sent ? 0 : 1);
    }
    const NodeId mine = NodeId::generate();
    NodeId theirs;
    // Blocks until the child has written. The 16 bytes are far below the pipe's atomic write
    // limit, so they arrive in one piece.
    ASSERT_EQ(read(fds[0], theirs.bytes.data(), theirs.bytes.size()), 16);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(fds[0]);
    close(fds[1]);
    // The last four bytes are random in every identifier.
    EXPECT_FALSE(std::equal(mine.bytes.begin() + 12, mine.bytes.end(), theirs.bytes.begin() + 12));
}

// A generator whose clock and random bits the test controls.
struct FakeSource {
    uint64_t now_ms = 1000;
    uint8_t fill = 0;
    // Both callbacks hold this, so a FakeSource must stay where it was built; the generator in a
    // copy would still read the first object's clock and fill.
    uuid::V7Generator gen{[this] { return now_ms; },
                          [this](void* p, size_t n) { std::memset(p, fill, n); }};
};

uint64_t time_of(const uuid::Bytes& b) {
    uint64_t ms = 0;
    for (int i = 0; i < 6; ++i) ms = (ms << 8) | b[i];
    return ms;
}

// Joins the 42 counter bits around the version and variant: 4 from byte 6, 8 from byte 7, 6 from
// byte 8 and 24 from bytes 9 to 11.
uint64_t counter_of(const uuid::Bytes& b) {
    return (uint64_t{b[6] & 0x0Fu} << 38) | (uint64_t{b[7]} << 30) |
           (uint64_t{b[8] & 0x3Fu} << 24) | (uint64_t{b[9]} << 16) | (uint64_t{b[10]} << 8) |
           b[11];
}

TEST(UuidV7, ClockStepsBackKeepTheTimestampAndAdvanceTheCounter) {
    FakeSource src;
    src.fill = 0x01;
    auto a = src.gen.next();
    EXPECT_EQ(time_of(a), 1000u);
    EXPECT_EQ(counter_of(a), 0x010101010101ull & ((1ull << 41) - 1));
    // 1000 is 0x3e8, which fills the tail of the 48-bit timestamp; the 7 after it is the version.
    EXPECT_EQ(uuid::to_string(a).substr(0, 15), "00000000-03e8-7");

    src.now_ms = 400;  // clock stepped back
    auto b = src.gen.next();
    EXPECT_EQ(time_of(b), 1000u);
    EXPECT_EQ(counter_of(b), counter_of(a) + 1);

    src.now_ms = 1000;  // same millisecond
    auto c = src.gen.next();
    EXPECT_EQ(counter_of(c), counter_of(a) + 2);

    src.now_ms = 1001;  // a new millisecond reseeds the counter from random bits
    src.fill = 0x00;
    auto d = src.gen.next();
    EXPECT_EQ(time_of(d), 1001u);
    EXPECT_EQ(counter_of(d), 0u);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
}

TEST(UuidV7, CounterOverflowBorrowsTheNextMillisecond) {
    FakeSource src;
    src.fill = 0x00;
    // The state is two below 2^42, so the next identifier takes the largest counter value and the
    // one after has no room left.
    src.gen.set_state_for_test(1000, (1ull << 42) - 2);
    auto last = src.gen.next();
    EXPECT_EQ(time_of(last), 1000u);
    EXPECT_EQ(counter_of(last), (1ull << 42) - 1);
    auto next = src.gen.next();
    // The clock still reads 1000; the timestamp runs ahead of it so that identifiers keep
    // increasing.
    EXPECT_EQ(time_of(next), 1001u);
    EXPECT_EQ(counter_of(next), 0u);
    EXPECT_LT(last, next);
    // The real clock catching up to the borrowed millisecond continues the counter.
    src.now_ms = 1001;
    EXPECT_EQ(counter_of(src.gen.next()), 1u);
}

}  // namespace
}  // namespace korvel
