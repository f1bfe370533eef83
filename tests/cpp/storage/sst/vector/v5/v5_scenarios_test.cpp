// The worked scenarios of vector base segments, run on segments built here.
#include <set>

#include "storage/sst/vector/v5/v5_fixture.h"
#include "soak.h"

namespace korvel::sst::vector::v5_test {
namespace {

// One 256 MiB pool, created on first use, is shared by the tests that are not about workspace
// limits.
const SearchWorkspacePool& scenario_pool() {
    static const SearchWorkspacePool pool(uint64_t{1} << 28);
    return pool;
}

// Recall is summed over the queries before dividing, and the denominator is the size of the truth
// sets, so it stays correct if brute force returns fewer than 10 rows. Matching is by id: a hit
// that ties with the tenth place but is missing from the truth set counts as a miss.
double recall_at(const std::vector<Row>& rows, const v5::Segment& seg, const std::vector<Row>& queries, Metric metric,
                 uint64_t ef) {
    uint64_t found = 0, wanted = 0;
    for (const Row& q : queries) {
        auto res = v5::search(seg, q.vec, v5::params_for_ef(10, ef, seg.footer.pages.size()), {}, scenario_pool(), ReadContext{});
        EXPECT_TRUE(res.ok());
        std::set<std::array<uint8_t, 16>> truth;
        for (const auto& h : brute_force(rows, q.vec, metric, 10)) truth.insert(h.id.bytes);
        for (const auto& h : res->hits) found += truth.count(h.id.bytes);
        wanted += truth.size();
    }
    return static_cast<double>(found) / static_cast<double>(wanted);
}

// 20,000 random cosine vectors of dimension 64, searched with ef = 200: scores are exact, and the
// recall is printed (4 probed pages of 40 on unclustered data; the wider sweep reaches all).
TEST(VectorV5Scenarios, RecallOfARandomCosineBase) {
    testing::TempDir dir;
    const uint64_t seed = korvel::testing::test_seed();
    std::printf("VectorV5Scenarios.RecallOfARandomCosineBase seed %llu\n", static_cast<unsigned long long>(seed));
    const std::vector<Row> rows = random_rows(20000, 64, seed);
    // The different seed gives queries drawn separately from the indexed rows.
    const std::vector<Row> queries = random_rows(50, 64, seed + 1);
    auto bytes = build_bytes(rows, descriptor(64, Metric::Cosine), {}, spool_settings(dir.path()));
    ASSERT_TRUE(bytes.ok());
    auto seg = open_bytes(*bytes);
    ASSERT_TRUE(seg);
    for (const Row& q : std::vector<Row>(queries.begin(), queries.begin() + 5)) {
        auto res = v5::search(*seg, q.vec, v5::params_for_ef(10, 200, seg->footer.pages.size()), {}, scenario_pool(), ReadContext{});
        ASSERT_TRUE(res.ok());
        for (const auto& h : res->hits) {
            // Recovers the row number from the last two id bytes, high byte first: row 19999 is
            // 0x4E1F, so 0x4E << 8 | 0x1F. Two bytes are enough for 20,000 rows; more than 65,536
            // would need a third.
            const Row& r = rows[h.id.bytes[15] | (h.id.bytes[14] << 8)];
            // Exact float equality is intended: the double score is narrowed once, so a score
            // taken from quantized codes would normally differ.
            EXPECT_EQ(h.score, static_cast<float>(ann::space::exact_score(ann::Metric::Cosine, r.vec, q.vec)));
        }
    }
    const double at200 = recall_at(rows, *seg, queries, Metric::Cosine, 200);
    const double at4096 = recall_at(rows, *seg, queries, Metric::Cosine, 4096);
    std::printf("  %zu pages; recall@10 at ef 200: %.3f, at ef 4096: %.3f\n", seg->footer.pages.size(), at200, at4096);
    // Only the wide sweep has a lower bound; the recall at ef 200 is printed without being
    // checked.
    EXPECT_GE(at4096, 0.95);
}

// Well separated rows: the segment's top k is the exact top k, scores f32 of the exact ones.
TEST(VectorV5Scenarios, WellSeparatedDataGivesTheExactTopK) {
    testing::TempDir dir;
    std::vector<Row> rows = random_rows(2000, 16, 3);
    // The shifted dimension repeats every 16 rows and the size of the shift every 7, so there are
    // 112 combinations with 17 or 18 rows each. That is more than k = 10, so a query's own group
    // can fill its answer.
    for (size_t i = 0; i < rows.size(); ++i) rows[i].vec[i % 16] += 50.0f * static_cast<float>(1 + i % 7);
    auto bytes = build_bytes(rows, descriptor(16, Metric::Euclidean), {}, spool_settings(dir.path()));
    ASSERT_TRUE(bytes.ok());
    auto seg = open_bytes(*bytes);
    for (size_t qi = 0; qi < 20; ++qi) {
        // Queries are indexed rows, the last being 19 * 97 = 1843, and the 20 of them fall into 20
        // different groups.
        const Row& q = rows[qi * 97];
        auto res = v5::search(*seg, q.vec, v5::params_for_ef(10, 64, seg->footer.pages.size()), {}, scenario_pool(), ReadContext{});
        ASSERT_TRUE(res.ok());
        // The whole hit lists are compared, so the order has to agree as well as the members.
        EXPECT_EQ(res->hits, brute_force(rows, q.vec, Metric::Euclidean, 10)) << qi;
    }
}

// A filter matching 5 rows with k = 10 returns those 5: widening reaches every page here.
TEST(VectorV5Scenarios, NativeFilterOfFiveRowsWidens) {
    testing::TempDir dir;
    std::vector<Row> rows = random_rows(5000, 8, 9, true);
    // Five matches are fewer than k, so the search cannot stop widening because it has found
    // enough rows.
    const std::set<size_t> chosen = {17, 1400, 2222, 3999, 4950};
    for (size_t i = 0; i < rows.size(); ++i) rows[i].filters["category"] = Value::str(chosen.count(i) ? "a" : "b");
    auto bytes = build_bytes(rows, descriptor(8, Metric::Dot), {}, spool_settings(dir.path()));
    ASSERT_TRUE(bytes.ok());
    auto seg = open_bytes(*bytes);
    const std::vector<NativeFilterTerm> terms = {{"category", {Value::str("a")}}};
    auto res = v5::search(*seg, rows[0].vec, v5::params_for_ef(10, 64, seg->footer.pages.size()), terms, scenario_pool(),
                          ReadContext{});
    ASSERT_TRUE(res.ok());
    std::set<std::array<uint8_t, 16>> got;
    for (const auto& h : res->hits) got.insert(h.id.bytes);
    std::set<std::array<uint8_t, 16>> want;
    for (size_t i : chosen) want.insert(rows[i].id.bytes);
    EXPECT_EQ(got, want);
    EXPECT_GT(res->pages_read, 4u);
}

// A 2 MiB budget builds 50,000 rows; a damaged input fails; the spool directory ends empty.
TEST(VectorV5Scenarios, SmallBudgetAndEmptySpools) {
    testing::TempDir dir;
    const std::vector<Row> rows = random_rows(50000, 32, 4, true);
    v5_external::BuildStats stats;
    // The vectors alone take 50,000 * 32 * 4 = 6,400,000 bytes, about three times the budget, so
    // holding all of them at once would break the limit checked below.
    auto bytes = build_bytes(rows, descriptor(32, Metric::Euclidean), {}, spool_settings(dir.path(), 2097152), &stats);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    EXPECT_LE(stats.peak_logical_bytes, 2097152u);
    EXPECT_TRUE(open_bytes(*bytes));
    auto w = v5_external::SpoolWriter::create(spool_settings(dir.path(), 2097152));
    ASSERT_TRUE(w.ok());
    for (size_t i = 0; i < 1000; ++i) ASSERT_TRUE(w->push_row(rows[i].id, rows[i].vec, {}).ok());
    // These 40 bytes go straight into the spool file, past push_row(), so they belong to no row
    // that was pushed and the build has to report an error.
    ASSERT_TRUE(w->file().write(std::string(40, '\x7f')).ok());
    EXPECT_FALSE(v5_external::build(std::move(*w), descriptor(32, Metric::Euclidean), {}).ok());
    // Both builds used this directory, so the count covers cleanup after a success and after a
    // failure.
    EXPECT_EQ(files_in(dir.path()), 0u);
}

// A flipped byte inside a navigation block surfaces as that block's checksum error.
TEST(VectorV5Scenarios, CorruptNavigationBlock) {
    testing::TempDir dir;
    const std::vector<Row> rows = random_rows(100, 4, 8);
    auto bytes = build_bytes(rows, descriptor(4, Metric::Cosine), {}, spool_settings(dir.path()));
    ASSERT_TRUE(bytes.ok());
    auto seg = open_bytes(*bytes);
    const v5::BlockRef nav = seg->footer.pages[0].navigation;
    std::string damaged = *bytes;
    // Flips one bit in the middle of the compressed block, leaving its length and the footer's
    // reference to it unchanged.
    damaged[nav.offset + nav.compressed_len / 2] ^= 0x10;
    auto opened = v5::open_segment(source_of(damaged), damaged.size());
    ASSERT_TRUE(opened.ok());  // the footer is intact
    // Opening did not detect the damage; it shows once the search reads the block.
    auto res = v5::search(**opened, rows[0].vec, v5::params_for_ef(10, 64, 1), {}, scenario_pool(), ReadContext{});
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(error_text(res.error()), "vector v5 navigation page checksum mismatch");
}

// Two builds of identical rows give identical bytes and identical answers.
TEST(VectorV5Scenarios, Determinism) {
    // Separate directories make sure that nothing from the spool path ends up in the segment.
    testing::TempDir a, b;
    std::vector<Row> rows = random_rows(3000, 12, 77, true);
    for (size_t i = 0; i < rows.size(); ++i) rows[i].filters["k"] = Value::boolean(i % 3 == 0);
    auto x = build_bytes(rows, descriptor(12, Metric::Cosine), {64, 4, 3}, spool_settings(a.path()));
    auto y = build_bytes(rows, descriptor(12, Metric::Cosine), {64, 4, 3}, spool_settings(b.path()));
    ASSERT_TRUE(x.ok() && y.ok());
    // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both byte strings on a
    // failure.
    EXPECT_TRUE(*x == *y);
}

// A 64 KiB pool: the search gives up navigation batch slots to fit; a query that cannot fit
// fails with the pool's error.
TEST(VectorV5Scenarios, SmallWorkspacePool) {
    testing::TempDir dir;
    const std::vector<Row> rows = random_rows(4000, 16, 12);
    auto bytes = build_bytes(rows, descriptor(16, Metric::Euclidean), {128, 8, 3}, spool_settings(dir.path()));
    ASSERT_TRUE(bytes.ok());
    auto seg = open_bytes(*bytes);
    const SearchWorkspacePool small(65536);
    const v5::SearchParams p = v5::params_for_ef(10, 1024, seg->footer.pages.size());
    const uint64_t roomy = *v5::search_workspace_bytes(*seg, p, {}, uint64_t{1} << 30);
    // Same segment and parameters as the line above; only the last argument, the space available,
    // differs. The smaller result shows that the estimate adapts to the limit.
    const uint64_t tight = *v5::search_workspace_bytes(*seg, p, {}, 65536);
    EXPECT_GT(roomy, 65536u);
    EXPECT_LE(tight, 65536u);
    auto ok = v5::search(*seg, rows[5].vec, p, {}, small, ReadContext{});
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    // The query is row 5 itself, at Euclidean distance zero, so giving up batch slots must not
    // cost the best hit.
    EXPECT_EQ(ok->hits[0].id, rows[5].id);
    // With k = 1000 the search has far more candidates to hold, and shrinking the navigation batch
    // is no longer enough to fit 64 KiB.
    auto big = v5::search(*seg, rows[5].vec, v5::SearchParams{1000, 16, 16, 8}, {}, small, ReadContext{});
    ASSERT_FALSE(big.ok());
    EXPECT_TRUE(big.error().is<storage_error::QueryWorkspaceExceeded>()) << big.error().message();
}

}  // namespace
}  // namespace korvel::sst::vector::v5_test
