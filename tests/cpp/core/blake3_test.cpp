/*
 * Checks BLAKE3 hashing in its plain, keyed and key-derivation modes against published vectors,
 * and then against itself. The self-checks split the same input in different ways and expect the
 * same output as a single update. Several tests repeat their work at each SIMD width the processor
 * offers, holding the width with a scoped cap. That cap lives outside the hasher, so it must be
 * put back after use or later hashing would run at the wrong width.
 */
#include "core/blake3.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace korvel::blake3 {
namespace {

// The published vectors hash the byte pattern 0, 1, ..., 250, 0, 1, ...
std::string pattern(size_t len) {
    std::string s(len, '\0');
    // The period of 251 does not divide the 1024-byte chunk, so neighbouring chunks differ: byte
    // 1024 is 20, not 0.
    for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

std::string hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Taking each byte as unsigned keeps the table index between 0 and 15; a negative char shifted
    // right would index before the table.
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    return out;
}

const Key kVectorKey = [] {
    Key k{};
    std::string_view text = "whats the Elvish word for friend";
    // The text is exactly 32 characters, the size of a BLAKE3 key. The copy does not check bounds,
    // so a longer text would write past the key.
    std::copy(text.begin(), text.end(), k.begin());
    return k;
}();
constexpr std::string_view kVectorContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

// Every width this processor can run: the plain path, then AVX2 and AVX-512 where present.
std::vector<size_t> widths() {
    std::vector<size_t> out;
    // The cap is raised to 16 only while the widest available width is read, then the earlier
    // value goes back. With 8 lanes available the result is 1 and 8.
    const size_t before = testing::cap_simd_lanes(16);
    const size_t most = testing::simd_lanes();
    testing::cap_simd_lanes(before);
    for (size_t w : {size_t{1}, size_t{8}, size_t{16}}) {
        if (w <= most) out.push_back(w);
    }
    return out;
}

// Holds the SIMD width at `lanes` for a scope.
class WidthCap {
public:
    // Setting the cap returns the one it replaces, which the destructor restores. Caps must
    // therefore end in the reverse order of their creation, as scopes ensure; a copy would restore
    // the old value a second time.
    explicit WidthCap(size_t lanes) : before_(testing::cap_simd_lanes(lanes)) {}
    ~WidthCap() { testing::cap_simd_lanes(before_); }
    WidthCap(const WidthCap&) = delete;
    WidthCap& operator=(const WidthCap&) = delete;

private:
    size_t before_;
};

TEST(Blake3, PublishedHashVectors) {
    struct Case {
        size_t len;
        const char* hash;
    };
    // The lengths sit around chunk edges: 1023, 1024 and 1025 bytes straddle the step from one
    // chunk to two, and 8193 is eight chunks plus one byte.
    const Case cases[] = {
        {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
        {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
        {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
        {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
        {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
        {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
        {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
        {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
    };
    for (size_t width : widths()) {
        WidthCap cap(width);
        for (const Case& c : cases) {
            EXPECT_EQ(to_hex(hash(pattern(c.len))), c.hash) << c.len << " width " << width;
        }
    }
    EXPECT_EQ(to_hex(hash("abc")),
              "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, PublishedKeyedAndDeriveKeyVectors) {
    struct Case {
        size_t len;
        const char* keyed;
        const char* derived;
    };
    const Case cases[] = {
        {0, "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26",
         "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d"},
        {1, "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b",
         "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c"},
        {1024, "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4",
         "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a689684302706"},
    };
    for (size_t width : widths()) {
        WidthCap cap(width);
        for (const Case& c : cases) {
            EXPECT_EQ(to_hex(keyed_hash(kVectorKey, pattern(c.len))), c.keyed) << c.len;
            EXPECT_EQ(to_hex(derive_key(kVectorContext, pattern(c.len))), c.derived) << c.len;
        }
    }
}

TEST(Blake3, PublishedExtendedOutput) {
    // Output comes in 64-byte blocks, so 131 bytes take two full blocks and three bytes of a
    // third.
    EXPECT_EQ(hex(Hasher().finalize_xof(131)),
              "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7f"
              "aaf09fcd333050338ddfe085b8cc869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7"
              "393024a80459cf91f476f9ffdbda7001c22e159b402631f277ca96f2defdf1078282314e763699a31c"
              "5363165421cce14d");
    // Any output length is a prefix of the same stream; its first 32 bytes are the digest.
    Hasher h;
    h.update(pattern(5000));
    const Digest d = h.finalize();
    const std::string long_out = h.finalize_xof(200);
    EXPECT_EQ(long_out.substr(0, 32), std::string(d.begin(), d.end()));
    // 65 bytes reach one byte into the second output block, and asking again after two earlier
    // finalizations shows that those left the state unchanged.
    EXPECT_EQ(h.finalize_xof(65), long_out.substr(0, 65));
}

TEST(Blake3, IncrementalEqualsOneShotAcrossBlockAndChunkBoundaries) {
    // This makes 9253 bytes, nine whole chunks and a last one of 37 bytes.
    const std::string data = pattern(9 * 1024 + 37);
    const Digest expected = hash(data);
    const size_t splits[] = {1, 63, 64, 65, 1023, 1024, 1025, 2048, 4096};
    for (size_t step : splits) {
        Hasher h;
        for (size_t pos = 0; pos < data.size(); pos += step) {
            // substr clips the count at the end of the data, so the last piece may be short: a
            // step of 4096 gives 4096, 4096 and 1061 bytes.
            h.update(std::string_view(data).substr(pos, step));
        }
        EXPECT_EQ(h.finalize(), expected) << "step " << step;
    }
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        Hasher h;
        size_t pos = 0;
        while (pos < data.size()) {
            // A draw of 0 makes an empty update, which must change nothing. The last draw may
            // carry pos past the end, which simply ends the loop.
            size_t n = std::uniform_int_distribution<size_t>(0, 1500)(rng);
            h.update(std::string_view(data).substr(pos, n));
            pos += n;
        }
        EXPECT_EQ(h.finalize(), expected) << "round " << round;
    }
    // finalize leaves the state usable: more input continues the same stream.
    Hasher h;
    // 3000 bytes end 952 bytes into the third chunk, so the hasher is finalized with a chunk still
    // open.
    h.update(std::string_view(data).substr(0, 3000));
    (void)h.finalize();
    h.update(std::string_view(data).substr(3000));
    EXPECT_EQ(h.finalize(), expected);
}

// Runs of whole chunks are hashed as subtrees, chunks and then each level of parents side by
// side; fed in small steps, every chunk is hashed alone and merged one by one. Both must agree at
// every width, in every mode, for lengths on both sides of chunk counts where a batch or a subtree
// ends, fed at once, after a head that starts the subtrees mid-tree, and in large steps.
TEST(Blake3, ManyChunksAtOnceEqualChunkByChunk) {
    std::mt19937 rng(11);
    // The size equals the largest length tested below, 513 chunks plus one byte, so taking a
    // prefix always yields the full length asked for.
    std::string data(513 * 1024 + 1, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const Key key = kVectorKey;
    // Each entry builds a fresh hasher for its mode through a shared signature; only the keyed one
    // uses the argument.
    const struct Mode {
        const char* name;
        Hasher (*make)(const Key&);
    } modes[] = {
        {"hash", [](const Key&) { return Hasher(); }},
        {"keyed", [](const Key& k) { return Hasher::keyed(k); }},
        {"derive", [](const Key&) { return Hasher::derive_key(kVectorContext); }},
    };
    std::vector<size_t> lens;
    for (size_t chunks : {1, 2, 3, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 64, 65, 127, 128, 129,
                          255, 256, 257, 300, 511, 512, 513}) {
        // Each chunk count gives three lengths, so 8 yields 8191, 8192 and 8193: a last chunk one
        // byte short, exactly full, and followed by a one-byte chunk.
        for (size_t len : {chunks * 1024 - 1, chunks * 1024, chunks * 1024 + 1}) lens.push_back(len);
    }
    // A head sets where the second update begins. After 3 chunks, one more is needed to complete a
    // group of four before larger subtrees can start; 5 * 1024 + 17 leaves a partly filled chunk
    // to finish first.
    const size_t heads[] = {1, 1024, 3 * 1024, 5 * 1024 + 17, 24 * 1024};
    const size_t steps[] = {64 * 1024, 100 * 1024 + 3};
    for (const Mode& mode : modes) {
        for (size_t len : lens) {
            const std::string_view input = std::string_view(data).substr(0, len);
            std::string expected;
            {
                // The reference runs at width 1 in pieces of 1000 bytes, less than a chunk, so no
                // single update contains a whole chunk. The block ends the cap before the other
                // widths are tried.
                WidthCap plain(1);
                Hasher stepped = mode.make(key);
                for (size_t pos = 0; pos < len; pos += 1000) stepped.update(input.substr(pos, 1000));
                // 96 bytes cover the first output block and half of the second, so the comparison
                // goes beyond the 32-byte digest.
                expected = stepped.finalize_xof(96);
            }
            for (size_t width : widths()) {
                WidthCap cap(width);
                const std::string where =
                    std::string(mode.name) + " len " + std::to_string(len) + " width " +
                    std::to_string(width);
                EXPECT_EQ(mode.make(key).update(input).finalize_xof(96), expected) << where;
                for (size_t head : heads) {
                    // A head as long as the input would leave nothing for the second update, and a
                    // longer one would make substr throw.
                    if (head >= len) continue;
                    Hasher h = mode.make(key);
                    h.update(input.substr(0, head));
                    h.update(input.substr(head));
                    EXPECT_EQ(h.finalize_xof(96), expected) << where << " head " << head;
                }
                for (size_t step : steps) {
                    // A step that covers the whole input would only repeat the single update
                    // checked above.
                    if (step >= len) continue;
                    Hasher h = mode.make(key);
                    // With a step of 100 * 1024 + 3, each update starts three bytes further into a
                    // chunk than the one before: at 0, 3, 6 and so on.
                    for (size_t pos = 0; pos < len; pos += step) h.update(input.substr(pos, step));
                    EXPECT_EQ(h.finalize_xof(96), expected) << where << " step " << step;
                }
            }
        }
    }
}

}  // namespace
}  // namespace korvel::blake3
