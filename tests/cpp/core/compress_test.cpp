/*
 * Exercises the zstd and lz4 frame wrappers by compressing and decompressing a shared set of
 * inputs, and pins the error texts for excess output and damaged input. Each decompress call takes
 * an output limit; for zstd, OnExcess decides whether going beyond it is an error or a cut. The
 * forms that append to or reuse a caller's buffer are compared with fresh calls, and a good frame
 * is decoded after a failed one to show that no state carries over.
 */
#include "core/compress.h"

#include <gtest/gtest.h>

#include <random>

namespace korvel::compress {
namespace {

// Builds repetitive, well-compressible text whose numbers come from the current length, so equal n
// gives equal text. The loop can overshoot by part of a phrase, which the resize cuts off.
std::string text_like(size_t n) {
    std::string s;
    while (s.size() < n) s += "node " + std::to_string(s.size() % 977) + " knows ";
    s.resize(n);
    return s;
}

// Bytes that hardly compress, so a frame comes out about as large as its input. The fixed seed
// keeps them the same on each call.
std::string random_bytes(size_t n) {
    std::mt19937 rng(42);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// Built on first use and then shared by reference. The set spans empty input, a single byte,
// repetitive text, incompressible bytes and a long run of one value.
const std::vector<std::string>& samples() {
    static const std::vector<std::string> s = {
        "", "x", text_like(1000), text_like(300 * 1024), random_bytes(70 * 1024),
        std::string(200 * 1024, '\0'),
    };
    return s;
}

TEST(Zstd, RoundTripsAtTheExactLimit) {
    for (int level : {1, 3}) {
        for (const std::string& data : samples()) {
            auto frame = zstd_compress(data, level);
            ASSERT_TRUE(frame.ok());
            // The limit equals the output size, so a decoder that needed one spare byte would
            // fail. For the empty sample the limit is 0 and must still succeed.
            auto back = zstd_decompress(*frame, data.size(), OnExcess::Fail, 16);
            ASSERT_TRUE(back.ok()) << data.size() << ": " << back.error().message;
            EXPECT_EQ(*back, data);
        }
    }
}

// Appending keeps what the buffer held and adds the very frame a fresh call makes.
TEST(Zstd, AppendsTheSameFrameBehindWhatIsThere) {
    std::string out = "prefix";
    for (const std::string& data : samples()) {
        const std::string before = out;
        // The result is the number of bytes added, not the new total. `out` keeps growing through
        // the loop, so later samples are appended behind earlier frames.
        auto n = zstd_compress_append(data, 1, out);
        ASSERT_TRUE(n.ok());
        ASSERT_EQ(out.size(), before.size() + *n);
        EXPECT_EQ(out.substr(0, before.size()), before);
        EXPECT_EQ(out.substr(before.size()), *zstd_compress(data, 1)) << data.size();
    }
}

// One buffer decodes frame after frame, larger and smaller, and after a failure: each answer is
// what a fresh call gives, with nothing of an earlier frame left in it.
TEST(Zstd, OneBufferDecodesFrameAfterFrame) {
    // Starts with stale content, so a decoder that appended instead of replacing would fail on the
    // first sample.
    std::string out = "left over";
    const std::string damaged = "not a frame at all";
    for (const std::string& data : samples()) {
        const std::string frame = *zstd_compress(data, 1);
        ASSERT_TRUE(zstd_decompress_into(frame, data.size(), out).ok()) << data.size();
        EXPECT_EQ(out, data);
        // Puts a failure between two good decodes. The buffer's content after the failure is not
        // checked, only that the next call gets it right.
        EXPECT_FALSE(zstd_decompress_into(damaged, 1 << 20, out).ok());
        ASSERT_TRUE(zstd_decompress_into(frame, data.size(), out, OnExcess::Fail, 16).ok()) << data.size();
        EXPECT_EQ(out, data);
    }
}

TEST(Zstd, OutputBeyondTheLimit) {
    const std::string data = text_like(100 * 1024);
    const std::string frame = *zstd_compress(data, 3);
    auto fail = zstd_decompress(frame, data.size() - 1);
    ASSERT_FALSE(fail.ok());
    EXPECT_EQ(fail.error().message, "Destination buffer is too small");

    // Stop mode hands back exactly `limit` bytes, so "one more than expected" is visible.
    auto stop = zstd_decompress(frame, 10, OnExcess::Stop);
    ASSERT_TRUE(stop.ok());
    EXPECT_EQ(*stop, data.substr(0, 10));
    // In Stop mode the limit is an upper bound: with one byte to spare the whole text comes back
    // and nothing is padded.
    auto whole = zstd_decompress(frame, data.size() + 1, OnExcess::Stop);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(*whole, data);

    // A small frame that expands hugely is refused without allocating its claimed size.
    const std::string bomb = *zstd_compress(std::string(32 << 20, 'a'), 3);
    // The frame holds 32 MiB of one letter, against a limit of 1 MiB.
    auto refused = zstd_decompress(bomb, 1 << 20);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Destination buffer is too small");
}

TEST(Zstd, DamagedInput) {
    const std::string frame = *zstd_compress(text_like(5000), 3);
    std::string bad_magic = frame;
    bad_magic[0] ^= 0x5a;
    struct Case {
        std::string input;
        std::string message;
    };
    // A missing or cut frame is reported as a size error, whether it ends early in the frame or
    // one byte before the end. Wrong leading bytes are reported as an unknown frame, also when
    // they follow a complete frame.
    const Case cases[] = {
        {"", "Src size is incorrect"},
        {frame.substr(0, frame.size() - 1), "Src size is incorrect"},
        {frame.substr(0, 6), "Src size is incorrect"},
        {bad_magic, "Unknown frame descriptor"},
        {frame + "trailing junk", "Unknown frame descriptor"},
    };
    for (const Case& c : cases) {
        auto r = zstd_decompress(c.input, 1 << 20);
        ASSERT_FALSE(r.ok()) << c.input.size();
        EXPECT_EQ(r.error().message, c.message) << c.input.size();
        // A failure midway through a frame leaves nothing behind for the next call.
        auto next = zstd_decompress(frame, 1 << 20);
        ASSERT_TRUE(next.ok()) << c.input.size() << ": " << next.error().message;
        EXPECT_EQ(*next, text_like(5000));
    }
    // Concatenated frames decode as one stream.
    auto two = zstd_decompress(frame + frame, 1 << 20);
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(*two, text_like(5000) + text_like(5000));
}

TEST(Lz4Frame, RoundTripsAndRefusesExcessAndDamage) {
    for (const std::string& data : samples()) {
        auto frame = lz4_compress(data);
        ASSERT_TRUE(frame.ok());
        auto back = lz4_decompress(*frame, data.size());
        ASSERT_TRUE(back.ok()) << data.size() << ": " << back.error().message;
        EXPECT_EQ(*back, data);
    }
    const std::string data = text_like(50 * 1024);
    const std::string frame = *lz4_compress(data);
    std::string bad_magic = frame;
    bad_magic[0] ^= 0x5a;
    struct Case {
        std::string input;
        uint64_t limit;
        std::string message;
    };
    // The limit is part of the first message: 50 * 1024 - 1 is 51199. A cut frame and an empty
    // input share one text, while the bad magic surfaces the lz4 library's own error name.
    const Case cases[] = {
        {frame, data.size() - 1, "lz4 frame decodes to more than 51199 bytes"},
        {frame.substr(0, frame.size() - 3), data.size(), "truncated lz4 frame"},
        {"", 10, "truncated lz4 frame"},
        {bad_magic, data.size(), "ERROR_frameType_unknown"},
    };
    for (const Case& c : cases) {
        auto r = lz4_decompress(c.input, c.limit);
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error().message, c.message);
    }
}

}  // namespace
}  // namespace korvel::compress
