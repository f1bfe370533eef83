/*
 * Pins BM25 scoring to the last bit: idf, term and document scores, checks on the corpus
 * statistics, and upper bounds per block and per query. An idf and an average length feed term
 * scores, which are summed into a document score or, for a block's extreme inputs, rounded up into
 * a bound. Doubles are compared exactly, so reordering operations can fail a test even where the
 * algebra is unchanged. The last test recomputes random scores in Python.
 */
#include "storage/sst/text/bm25.h"
#include "soak.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

namespace korvel::text {
namespace {

TEST(Bm25, ReferenceNumbersBitForBit) {
    // This is ln(0.5 / 1.5 + 1) = ln(4/3). With tf, length and average all 1, the term factor is
    // 2.5 / 2.5, so the next score equals the idf itself.
    EXPECT_EQ(bm25_idf(1, 1), 0.28768207245178085);
    EXPECT_EQ(bm25_term_score(1, 1, bm25_idf(1, 1), bm25_avgdl(1, 1)), bm25_idf(1, 1));
    EXPECT_EQ(bm25_idf(10, 0), 3.091042453358316);
    EXPECT_EQ(bm25_idf(1000, 1000), 0.0004996252914324798);
    // 0.5 / 2^53 is too small to change 1.0 when added, so the logarithm is exactly 0.
    EXPECT_EQ(bm25_idf(uint64_t{1} << 53, uint64_t{1} << 53), 0.0);
    // The idf is ln(90.5 / 10.5 + 1), about 2.264, and the score is 3 * 2.5 * 2.264 / ((5 / 7.5 *
    // 0.75 + 0.25) * 1.5 + 3), or 16.98 / 4.125.
    EXPECT_EQ(bm25_term_score(3, 5, bm25_idf(100, 10), 7.5), 4.115900472141421);
    EXPECT_EQ(bm25_term_score(0, 5, 1.0, 1.0), 0.0);
    // No documents yields 1.0 instead of 0 / 0, while four empty documents yield a real 0.0.
    EXPECT_EQ(bm25_avgdl(0, 0), 1.0);
    EXPECT_EQ(bm25_avgdl(4, 0), 0.0);
    // An avgdl below 1 is treated as 1.
    EXPECT_EQ(bm25_term_score(2, 3, 1.25, 0.0), bm25_term_score(2, 3, 1.25, 1.0));
}

TEST(Bm25, EligibilityAndSummationOrder) {
    EXPECT_TRUE(bm25_eligible(std::numeric_limits<double>::denorm_min()));
    for (double bad : {0.0, -0.0, -1.0, std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_FALSE(bm25_eligible(bad)) << bad;
    }
    const double scores[] = {0.1, 0.2, 0.3};
    // Adding left to right gives 0.6000000000000001, but 0.1 + (0.2 + 0.3) gives 0.6, so term
    // order is part of the result.
    EXPECT_EQ(bm25_document_score(scores), (0.1 + 0.2) + 0.3);
    // Compares bits because -0.0 == 0.0 would let a negative zero pass.
    EXPECT_EQ(std::bit_cast<uint64_t>(bm25_document_score({})), 0u);  // +0.0
}

TEST(Bm25, StatisticsAndIdfCacheErrors) {
    GlobalBm25Stats stats{0, 0, {}};
    EXPECT_EQ(stats.validate().error().message(), "invariant violation: global BM25 statistics are inconsistent");
    stats = {3, 9, {{"a", 4}}};
    EXPECT_FALSE(stats.validate().ok());
    // A df may equal the document count or be 0; the 4 tried above exceeds 3.
    stats = {3, 9, {{"a", 3}, {"b", 0}}};
    EXPECT_TRUE(stats.validate().ok());
    std::vector<std::string> terms = {"a", "c\"\n"};
    auto missing = bm25_idf_cache(stats, terms);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              "invariant violation: global BM25 statistics omit query term \"c\\\"\\n\"");
    // The term is now present, but 5 > 3, and the cache reports this without a separate validate()
    // call.
    stats.df["c\"\n"] = 5;
    EXPECT_EQ(bm25_idf_cache(stats, terms).error().message(),
              "invariant violation: global BM25 df for \"c\\\"\\n\" exceeds document count");
    terms = {"a", "b"};
    IdfCache cache = *bm25_idf_cache(stats, terms);
    EXPECT_EQ(cache.at("b"), bm25_idf(3, 0));
}

TEST(Bm25, BlockBounds) {
    IdfCache idf = {{"t", bm25_idf(100, 10)}, {"zero", 0.0}, {"huge", std::numeric_limits<double>::max()}};
    // Reset by hand before each new case that expects true, so an earlier result cannot satisfy a
    // later check.
    bool unsafe = false;
    // Each pair is a block's highest tf and shortest length, which together give its largest
    // score. For 3 and 5 that is the 4.1159 of the reference test, moved up one double so that the
    // bound stays above it.
    const BlockBoundInput blocks[] = {{3, 5}, {1, 100}};
    auto bounds = *block_max_upper_bounds("t", blocks, idf, 7.5, unsafe);
    EXPECT_FALSE(unsafe);
    ASSERT_EQ(bounds.size(), 2u);
    EXPECT_EQ(bounds[0], std::nextafter(4.115900472141421, INFINITY));
    // A bound of exactly zero becomes the smallest subnormal.
    EXPECT_EQ((*block_max_upper_bounds("zero", blocks, idf, 7.5, unsafe))[0],
              std::numeric_limits<double>::denorm_min());
    EXPECT_FALSE(unsafe);
    // Zero max tf or min length: stored as 0.0, unsafe.
    const BlockBoundInput empty_block[] = {{0, 5}};
    EXPECT_EQ((*block_max_upper_bounds("t", empty_block, idf, 7.5, unsafe))[0], 0.0);
    EXPECT_TRUE(unsafe);
    // avgdl 0 (every document empty) makes every bound unsafe.
    unsafe = false;
    (void)*block_max_upper_bounds("t", blocks, idf, 0.0, unsafe);
    EXPECT_TRUE(unsafe);
    // A bound that rounds up to infinity is invalid.
    unsafe = false;
    // The term factor is 1 here, so the bound is infinite even if the product with 2.5 did not
    // overflow: the step above the largest double is infinity.
    const BlockBoundInput one[] = {{1, 1}};
    (void)*block_max_upper_bounds("huge", one, idf, 1.0, unsafe);
    EXPECT_TRUE(unsafe);
    // A term without blocks: empty table, unsafe.
    unsafe = false;
    EXPECT_TRUE(block_max_upper_bounds("t", {}, idf, 1.0, unsafe)->empty());
    EXPECT_TRUE(unsafe);
    EXPECT_EQ(block_max_upper_bounds("lost", blocks, idf, 1.0, unsafe).error().message(),
              "invariant violation: text v4 IDF cache lost a term");
}

TEST(Bm25, QueryBound) {
    EXPECT_EQ(sum_max_upper_bounds({}), 0.0);
    // Empty tables leave the sum at exactly 0.0, without a step up to the smallest subnormal.
    std::vector<std::vector<double>> tables = {{}, {}};
    EXPECT_EQ(sum_max_upper_bounds(tables), 0.0);
    tables = {{1.0, 3.0, 2.0}, {}, {0.5}};
    // Each non-empty table adds its maximum and then rounds up once: 3.0 and a step, then 0.5 and
    // a step. The empty table in between must add no step, or the last bit would differ.
    const double after_first = std::nextafter(3.0, INFINITY);
    EXPECT_EQ(sum_max_upper_bounds(tables), std::nextafter(after_first + 0.5, INFINITY));
    tables = {{std::numeric_limits<double>::max()}, {std::numeric_limits<double>::max()}};
    EXPECT_EQ(sum_max_upper_bounds(tables), std::nullopt);
    // NaN loses every ordered comparison, so a plain maximum could hide it; the sum must report no
    // bound instead.
    tables = {{std::numeric_limits<double>::quiet_NaN()}};
    EXPECT_EQ(sum_max_upper_bounds(tables), std::nullopt);
}

// The scoring of random corpora against a short Python transcription of the rules (Python
// floats are IEEE doubles and math.log is the platform's): every score must match bit for bit.
TEST(Bm25, RandomCorporaMatchPythonTranscription) {
    const char* python = std::getenv("KORVEL_TEST_PYTHON");
    std::string py = python ? python : "python3";
    if (std::system((py + " -c 'import math' >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "no python";
    const uint64_t seed = korvel::testing::test_seed();
    std::printf("bm25 random corpora seed %llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 rng(seed);
    std::string input, expected;
    char buf[64];
    for (int corpus = 0; corpus < 40; ++corpus) {
        // Every third corpus draws up to 10^12 documents, still below 2^53 and so exact as a
        // double; the others stay within 500.
        const uint64_t n = 1 + rng() % (corpus % 3 == 0 ? 1000000000000ull : 500);
        const uint64_t total = rng() % (n * 40 + 1);
        const double avgdl = bm25_avgdl(n, total);
        for (int q = 0; q < 25; ++q) {
            const int terms = 1 + static_cast<int>(rng() % 4);
            std::snprintf(buf, sizeof buf, "%llu %llu %d", (unsigned long long)n, (unsigned long long)total, terms);
            input += buf;
            std::vector<double> scores;
            for (int t = 0; t < terms; ++t) {
                // The range includes 0 and n, the two extremes of the idf.
                const uint64_t df = rng() % (n + 1);
                const uint32_t tf = static_cast<uint32_t>(rng() % 30);
                const uint32_t dl = static_cast<uint32_t>(rng() % 5000);
                std::snprintf(buf, sizeof buf, " %llu %u %u", (unsigned long long)df, tf, dl);
                input += buf;
                scores.push_back(bm25_term_score(tf, dl, bm25_idf(n, df), avgdl));
            }
            input += "\n";
            // Sixteen hex digits carry the exact bits, avoiding any rounding from decimal text.
            std::snprintf(buf, sizeof buf, "%016llx\n",
                          (unsigned long long)std::bit_cast<uint64_t>(bm25_document_score(scores)));
            expected += buf;
        }
    }
    // Each input line holds n, total and k, then k triples of df, tf and dl starting at index 3.
    // The operations must keep their grouping, since another order may round differently. The
    // script must not contain a single quote, because the shell command wraps it in them.
    const char* script = R"PY(
import math, struct, sys
for line in sys.stdin:
    f = [int(x) for x in line.split()]
    n, total, k = f[0], f[1], f[2]
    avgdl = float(total) / float(n) if n > 0 else 1.0
    s = 0.0
    for i in range(k):
        df, tf, dl = f[3 + 3 * i: 6 + 3 * i]
        idf = math.log(((float(n) - float(df)) + 0.5) / (float(df) + 0.5) + 1.0)
        if tf == 0:
            score = 0.0
        else:
            t, d = float(tf), float(dl)
            score = ((t * 2.5) * idf) / (((d / max(avgdl, 1.0)) * 0.75 + 0.25) * 1.5 + t)
        s += score
    print("%016x" % struct.unpack("<Q", struct.pack("<d", s))[0])
)PY";
    // A writable array, since mkstemp replaces the X characters in place.
    char in_path[] = "/tmp/korvel_bm25_in_XXXXXX";
    const int fd = mkstemp(in_path);
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    std::fputs(input.c_str(), f);
    // Flushes the buffered input before Python reads it, and also closes fd, which the stream took
    // over.
    std::fclose(f);
    std::string script_arg = script;
    std::string cmd = py + " -c '" + script_arg + "' < " + in_path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    while (std::fgets(buf, sizeof buf, p)) got += buf;
    pclose(p);
    std::remove(in_path);
    // Compares all 1000 lines (40 corpora of 25 queries) at once, so missing output fails too.
    EXPECT_EQ(got, expected) << "seed " << seed;
}

}  // namespace
}  // namespace korvel::text
