/*
 * Checks vector search against answers known in advance, on segments built and opened within each
 * test. Two tests take random rows and use brute force as the truth for ids, scores and filters.
 * The other two mainly use a segment whose page layout is fixed by construction, so the pages
 * read, eligible rows and hits can be stated as exact numbers. Searches that should succeed mostly
 * go through one helper and one shared pool; the input checks call the search directly, first with
 * a pool too small for real work.
 */
#include <cstdio>
#include <map>
#include <set>

#include "storage/sst/vector/v5/v5_fixture.h"
#include "soak.h"

namespace korvel::sst::vector::v5_test {
namespace {

// Created on first use and large enough, at 256 MiB, that the workspace does not limit these
// searches.
const SearchWorkspacePool& test_pool() {
    static const SearchWorkspacePool pool(uint64_t{1} << 28);
    return pool;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On an error the
// caller gets an empty result, so its own checks fail without reading a value that is not there.
v5::SearchResult must_search(const v5::Segment& seg, std::span<const float> q, const v5::SearchParams& p,
                             std::span<const NativeFilterTerm> terms = {}) {
    auto r = v5::search(seg, q, p, terms, test_pool(), ReadContext{});
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : v5::SearchResult{};
}

// recall@10 against exact brute force for each metric on random and clustered rows; the sweep
// of ef is printed, and the widest ef reaches every page.
TEST(VectorV5Search, RecallAgainstBruteForce) {
    const uint64_t seed = korvel::testing::test_seed();
    std::printf("VectorV5Search.RecallAgainstBruteForce seed %llu\n", static_cast<unsigned long long>(seed));
    testing::TempDir dir;
    for (bool clustered : {false, true}) {
        // clustered adds 0 or 1 to the seed, so the two rounds use different random rows.
        const std::vector<Row> rows = random_rows(3000, 16, seed + clustered, clustered);
        // Changing the seed bits draws the queries from another random sequence than the rows.
        const std::vector<Row> queries = random_rows(20, 16, seed ^ 0x9e3779b97f4a7c15ULL, clustered);
        for (Metric metric : {Metric::Cosine, Metric::Dot, Metric::Euclidean}) {
            v5_external::VectorBuildSettings settings;
            settings.target_rows_per_page = 64;
            auto bytes = build_bytes(rows, descriptor(16, metric), settings, spool_settings(dir.path()));
            ASSERT_TRUE(bytes.ok()) << bytes.error().message();
            auto seg = open_bytes(*bytes);
            ASSERT_TRUE(seg);
            // Maps a hit back to its source row. The comparator type is a lambda without captures,
            // which C++20 can default-construct, so the map needs no comparator argument. The
            // pointers stay valid because rows is const and outlives the map.
            std::map<NodeId, const Row*, decltype([](const NodeId& a, const NodeId& b) { return a.bytes < b.bytes; })> by_id;
            for (const Row& r : rows) by_id[r.id] = &r;
            // Declared outside the ef loop so that the value left after the loop, from ef 4096, is
            // the one held to the 0.95 bound.
            double recall = 0.0;
            for (uint64_t ef : {64, 256, 1024, 4096}) {
                const v5::SearchParams p = v5::params_for_ef(10, ef, seg->footer.pages.size());
                uint64_t found = 0, wanted = 0;
                for (const Row& q : queries) {
                    const auto truth = brute_force(rows, q.vec, metric, 10);
                    const v5::SearchResult res = must_search(*seg, q.vec, p);
                    ASSERT_EQ(res.hits.size(), 10u);
                    std::set<std::array<uint8_t, 16>> truth_ids;
                    for (const auto& h : truth) truth_ids.insert(h.id.bytes);
                    for (const auto& h : res.hits) {
                        found += truth_ids.count(h.id.bytes);
                        // Each score is the f32 of the exact f64 score of its row.
                        const float exact = static_cast<float>(
                            ann::space::exact_score(static_cast<ann::Metric>(metric), by_id.at(h.id)->vec, q.vec));
                        // Comparing bits is stricter than ==: it tells -0.0 from +0.0.
                        EXPECT_EQ(std::bit_cast<uint32_t>(h.score), std::bit_cast<uint32_t>(exact));
                    }
                    wanted += truth.size();
                    // Best first.
                    for (size_t i = 1; i < res.hits.size(); ++i) {
                        // Euclidean scores are distances, where smaller is better; for cosine and
                        // dot, larger is better.
                        if (metric == Metric::Euclidean) {
                            EXPECT_LE(res.hits[i - 1].score, res.hits[i].score);
                        } else {
                            EXPECT_GE(res.hits[i - 1].score, res.hits[i].score);
                        }
                    }
                }
                recall = static_cast<double>(found) / static_cast<double>(wanted);
                std::printf("  %s metric %d ef %llu probe %llu recall@10 %.3f\n", clustered ? "clustered" : "random",
                            static_cast<int>(metric), static_cast<unsigned long long>(ef),
                            static_cast<unsigned long long>(p.probe_pages), recall);
            }
            EXPECT_GE(recall, 0.95) << "metric " << static_cast<int>(metric) << " clustered " << clustered;
        }
    }
}

// Values within one term are alternatives, while separate terms must all hold. About 2/3 of the
// rows are red or blue and about 1/8 carry a true flag, so roughly 1/12 of the 1500 rows, some
// 125, pass both terms.
TEST(VectorV5Search, FilteredHitsAreTheFilteredTruth) {
    const uint64_t seed = korvel::testing::test_seed();
    std::printf("VectorV5Search.FilteredHitsAreTheFilteredTruth seed %llu\n", static_cast<unsigned long long>(seed));
    testing::TempDir dir;
    std::vector<Row> rows = random_rows(1500, 8, seed);
    std::mt19937_64 rng(seed);
    const char* colours[] = {"red", "green", "blue"};
    for (Row& r : rows) {
        r.filters["colour"] = Value::str(colours[rng() % 3]);
        // Three rows in four have no flag at all, so the filter has to reject absent values as
        // well as false ones.
        if (rng() % 4 == 0) r.filters["flag"] = Value::boolean(rng() % 2);
        if (rng() % 5 == 0) r.filters["note"] = Value();  // null: a name in the schema, no value
    }
    v5_external::VectorBuildSettings settings;
    settings.target_rows_per_page = 50;
    auto bytes = build_bytes(rows, descriptor(8, Metric::Euclidean), settings, spool_settings(dir.path()));
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    auto seg = open_bytes(*bytes);
    ASSERT_TRUE(seg);
    // The null-only "note" is still listed.
    EXPECT_EQ(seg->footer.filter_properties, (std::vector<std::string>{"colour", "flag", "note"}));
    const std::vector<NativeFilterTerm> terms = {{"colour", {Value::str("red"), Value::str("blue")}},
                                                 {"flag", {Value::boolean(true)}}};
    // The same condition as terms, written out by hand so that the truth does not depend on the
    // filter code under test.
    auto keep = [](const Row& r) {
        auto c = r.filters.find("colour");
        auto f = r.filters.find("flag");
        if (c == r.filters.end() || f == r.filters.end()) return false;
        const std::string& s = *c->second.get_if<std::string>();
        return (s == "red" || s == "blue") && *f->second.get_if<bool>();
    };
    for (int qi = 0; qi < 10; ++qi) {
        const Row q = random_rows(1, 8, seed + 100 + qi)[0];
        // Asking for as many results as there are rows returns the complete filtered list, best
        // first. It serves as the set of allowed ids and, through its first entries, as the exact
        // top 10.
        const auto truth = brute_force(rows, q.vec, Metric::Euclidean, rows.size(), keep);
        std::set<std::array<uint8_t, 16>> allowed;
        for (const auto& h : truth) allowed.insert(h.id.bytes);
        const v5::SearchResult res = must_search(*seg, q.vec, v5::params_for_ef(10, 64, seg->footer.pages.size()), terms);
        EXPECT_EQ(res.applied_filters, 2u);
        EXPECT_FALSE(res.hits.empty());
        for (const auto& h : res.hits) EXPECT_TRUE(allowed.count(h.id.bytes));
        // With every page probed the filtered answer is the exact one, up to int8 candidate loss.
        const v5::SearchResult all = must_search(*seg, q.vec, v5::params_for_ef(10, 1 << 20, seg->footer.pages.size()), terms);
        size_t same = 0;
        for (size_t i = 0; i < std::min<size_t>(10, truth.size()); ++i) {
            // Counts how many of the ten best rows were found, wherever they stand in the answer;
            // one miss is tolerated.
            for (const auto& h : all.hits) same += h.id == truth[i].id;
        }
        EXPECT_GE(same, 9u);
    }
}

// 128 equal rows split by position into 16 pages of 8 in spool order; row i lies on page i / 8,
// and every page has one row with the rare value.
std::shared_ptr<const v5::Segment> widening_segment(const std::string& dir) {
    std::vector<Row> rows(128);
    for (uint64_t i = 0; i < rows.size(); ++i) {
        rows[i].id = test_id(i);
        rows[i].vec = {1.0f, 2.0f};
        rows[i].filters["kind"] = Value::str(i % 8 == 0 ? "rare" : "common");
        rows[i].filters["size"] = Value::i64(0).is_null() ? Value() : Value();  // a null-only property
    }
    v5_external::VectorBuildSettings settings;
    settings.target_rows_per_page = 8;
    settings.branch_factor = 16;
    auto bytes = build_bytes(rows, descriptor(2, Metric::Dot), settings, spool_settings(dir));
    EXPECT_TRUE(bytes.ok()) << bytes.error().message();
    auto seg = open_bytes(*bytes);
    EXPECT_EQ(seg->footer.pages.size(), 16u);
    return seg;
}

// Probing starts at 1 page and may double up to 8. With one rare row per page, k = 3 finds 1, 2,
// then 4 eligible rows and stops at 4 pages with 3 hits; k = 5 is still short at 4 pages and goes
// on to 8. Eligible rows count all matches on the pages read, while hits are capped at k.
TEST(VectorV5Search, NativeFiltersWidenByDoubling) {
    testing::TempDir dir;
    auto seg = widening_segment(dir.path());
    ASSERT_TRUE(seg);
    const std::vector<float> q = {1.0f, 1.0f};
    const std::vector<NativeFilterTerm> rare = {{"kind", {Value::str("rare")}}};
    struct Case {
        uint64_t k;
        std::vector<NativeFilterTerm> terms;
        uint64_t pages, eligible, hits, applied;
    };
    const std::vector<NativeFilterTerm> none_match = {{"kind", {Value::str("absent")}}};
    const std::vector<NativeFilterTerm> empty_list = {{"kind", {}}};
    // Neither term can be applied: "other" is not a property of the segment, and "kind" holds
    // strings while the term asks for an integer. All 8 rows of the single probed page therefore
    // count as eligible.
    const std::vector<NativeFilterTerm> not_native = {{"other", {Value::str("rare")}}, {"kind", {Value::i64(1)}}};
    const std::vector<NativeFilterTerm> null_only = {{"size", {Value::str("x")}}};
    const std::vector<Case> cases = {
        {1, rare, 1, 1, 1, 1},
        {2, rare, 2, 2, 2, 1},
        {3, rare, 4, 4, 3, 1},
        {5, rare, 8, 8, 5, 1},
        {100, rare, 8, 8, 8, 1},          // the limit (8 P) stops the widening
        {100, none_match, 8, 0, 0, 1},
        {100, empty_list, 8, 0, 0, 1},   // a native term without values admits no row
        {100, null_only, 8, 0, 0, 1},    // pages have no bitmap of a null-only property
        {100, not_native, 1, 8, 8, 0},   // neither applied nor counted: exactly the probe pages
        {100, {}, 1, 8, 8, 0},
    };
    for (const Case& c : cases) {
        v5::SearchParams p{c.k, 1, 8, 8};
        const v5::SearchResult res = must_search(*seg, q, p, c.terms);
        EXPECT_EQ(res.pages_read, c.pages) << "k " << c.k;
        EXPECT_EQ(res.eligible_rows, c.eligible) << "k " << c.k;
        EXPECT_EQ(res.hits.size(), c.hits) << "k " << c.k;
        EXPECT_EQ(res.applied_filters, c.applied) << "k " << c.k;
    }
    // Equal scores come back by NodeId.
    const v5::SearchResult res = must_search(*seg, q, v5::SearchParams{4, 16, 16, 8});
    ASSERT_EQ(res.hits.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(res.hits[i].id, test_id(i));
}

TEST(VectorV5Search, InputChecksAndEmptyAnswers) {
    testing::TempDir dir;
    auto seg = widening_segment(dir.path());
    ASSERT_TRUE(seg);
    // 4 KiB is too little for a real search here, so a success with this pool shows that the
    // search reserved nothing or next to nothing.
    const SearchWorkspacePool tiny(4096);
    struct Case {
        std::vector<float> q;
        uint64_t k;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{1.0f, NAN, 3.0f}, 1, "vector v5 query dimension 3 != index dimension 2"},
        {{1.0f, INFINITY}, 1, "vector v5 query contains a non-finite component"},
        {{1.0f, 1.0f}, 0, "ok 0"},  // k = 0: nothing reserved, nothing read
        {{1.0f, 1.0f}, 500, "ok 128"},
    };
    for (const Case& c : cases) {
        auto r = v5::search(*seg, c.q, v5::SearchParams{c.k, 16, 16, 8}, {}, tiny, ReadContext{});
        // Cases that expect rows run twice: the tiny pool has to refuse them, then the shared pool
        // gives the count to compare. k = 0 is left out because it succeeds even with the tiny
        // pool.
        if (c.message.rfind("ok", 0) == 0 && c.k != 0) {
            // The tiny pool refuses a real reservation...
            ASSERT_FALSE(r.ok());
            EXPECT_TRUE(r.error().is<storage_error::QueryWorkspaceExceeded>());
            auto big = v5::search(*seg, c.q, v5::SearchParams{c.k, 16, 16, 8}, {}, test_pool(), ReadContext{});
            ASSERT_TRUE(big.ok());
            EXPECT_EQ("ok " + std::to_string(big->hits.size()), c.message);
            continue;
        }
        EXPECT_EQ(r.ok() ? "ok " + std::to_string(r->hits.size()) : error_text(r.error()), c.message);
        if (r.ok()) {
            EXPECT_EQ(r->pages_read, 0u);
            EXPECT_EQ(r->eligible_rows, 0u);
        }
    }
    // c = min(points, 8 k): 10 points searched for 5 keep at most 10 candidates.
    std::vector<Row> rows = random_rows(10, 3, 5);
    auto bytes = build_bytes(rows, descriptor(3, Metric::Cosine), {}, spool_settings(dir.path()));
    ASSERT_TRUE(bytes.ok());
    auto small = open_bytes(*bytes);
    const auto ws = v5::search_workspace_bytes(*small, v5::SearchParams{5, 1, 1, 8}, {}, 1 << 30);
    ASSERT_TRUE(ws.ok());
    // 8 * 5 = 40 exceeds the 10 rows, so the row count sets the number of candidates. The query is
    // row 3 itself, which has the highest possible cosine and has to come first.
    const v5::SearchResult res = must_search(*small, rows[3].vec, v5::SearchParams{5, 1, 1, 8});
    ASSERT_EQ(res.hits.size(), 5u);
    EXPECT_EQ(res.hits[0].id, rows[3].id);
}

}  // namespace
}  // namespace korvel::sst::vector::v5_test
