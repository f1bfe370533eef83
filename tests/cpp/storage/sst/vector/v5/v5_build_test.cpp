/*
 * Tests the external vector build from input rows to finished object: which settings it refuses,
 * how a byte budget becomes rows per page, how a partition is split, what tree comes out and what
 * stays on disk. The whole-build tests go through build_bytes, which spools the rows, builds and
 * reads the object back, and then they compare statistics, footer and pages. The split tests write
 * a partition spool by hand and read the children back. The spool directory is counted after
 * builds that succeed, fail, are killed or are cancelled, and has to be empty each time.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <functional>

#include "core/little_endian.h"
#include "core/query_deadline.h"
#include "storage/flush/check_counter.h"
#include "storage/sst/vector/v5/external/build_state.h"
#include "storage/sst/vector/v5/v5_fixture.h"

namespace korvel::sst::vector::v5_test {
namespace {

using v5_external::VectorBuildSettings;

// Reduces a build to one string a table can compare: the error text, "none" when build_bytes gives
// an empty string because nothing was indexed, or "object" when it gives bytes. The expected error
// texts all start with "vector v5", so the two plain words cannot be mistaken for one.
std::string build_error(const std::vector<Row>& rows, uint32_t dim, const VectorBuildSettings& s, const std::string& dir) {
    auto r = build_bytes(rows, descriptor(dim, Metric::Euclidean), s, spool_settings(dir));
    if (!r) return error_text(r.error());
    return r->empty() ? "none" : "object";
}

TEST(VectorV5Build, SettingsAreCheckedFirst) {
    testing::TempDir dir;
    const std::vector<Row> rows = random_rows(5, 3, 1);
    struct Case {
        const char* name;
        uint32_t dim;
        VectorBuildSettings s;
        bool empty_input;
        std::string message;
    };
    // Settings are listed as page rows, branch factor and zstd level, and limits are tried at the
    // edge: -8 and 23 fail, -7 and 22 pass. "no rows, page rows 0" pins the order, since an empty
    // input alone gives "none" but the bad setting is still reported. Branch 65 lies inside
    // 2..=u16::MAX and fails only on the external build's lower limit of 64, hence its own
    // message.
    const std::vector<Case> cases = {
        {"defaults", 3, {}, false, "object"},
        {"no rows", 3, {}, true, "none"},
        {"no rows, page rows 0", 3, {0, 8, 3}, true, "vector v5 target_rows_per_page must be in 1..=u32::MAX"},
        {"dim 0", 0, {}, false, "vector v5 dimension 0 is invalid"},
        {"dim 2^20 + 1", 1048577, {}, false, "vector v5 dimension 1048577 is invalid"},
        {"page rows 2^32", 3, {4294967296, 8, 3}, false, "vector v5 target_rows_per_page must be in 1..=u32::MAX"},
        {"branch 1", 3, {512, 1, 3}, false, "vector v5 branch_factor must be in 2..=u16::MAX"},
        {"branch 70000", 3, {512, 70000, 3}, false, "vector v5 branch_factor must be in 2..=u16::MAX"},
        {"zstd -8", 3, {512, 8, -8}, false, "vector v5 zstd compression level must be in -7..=22"},
        {"zstd 23", 3, {512, 8, 23}, false, "vector v5 zstd compression level must be in -7..=22"},
        {"zstd -7", 3, {512, 8, -7}, false, "object"},
        {"zstd 22", 3, {512, 8, 22}, false, "object"},
        {"branch 65", 3, {512, 65, 3}, false, "vector v5 external branch_factor 65 exceeds the file-descriptor-safe maximum 64"},
        {"branch 64", 3, {512, 64, 3}, false, "object"},
        {"spool dim", 4, {}, false, "vector v5 external spool dimension 3 != descriptor dimension 4"},
    };
    for (const Case& c : cases) {
        // The rows keep dimension 3 whatever c.dim says, so the "spool dim" case, with a valid
        // descriptor dimension of 4, gets as far as the comparison with the spool.
        EXPECT_EQ(build_error(c.empty_input ? std::vector<Row>{} : rows, c.dim, c.s, dir.path()), c.message) << c.name;
    }
}

// The budget minus the fixed part, divided by the cost of a row, gives the rows that fit, and the
// target caps them. Budget 265 leaves 1 byte, less than a row, and still yields 1, while 264
// leaves nothing and is an error. 264 + 316 * 7 + 315 leaves 2527 bytes, one short of eight rows,
// so 7. With d = 2^62 the term 16 d is 2^66, which no longer fits in 64 bits.
TEST(VectorV5Build, RowBudget) {
    struct Case {
        uint64_t target, d, b, budget;
        std::string result;
    };
    // 16 d + 2 b = 64 + 200 = 264 for d = 4, b = 100; a row costs d + b + 212 = 316.
    const std::vector<Case> cases = {
        {512, 4, 100, 264, "vector v5 external dimension/row requires at least 265 bytes, above budget 264"},
        {512, 4, 100, 265, "1"},
        {512, 4, 100, 264 + 316 * 7 + 315, "7"},
        {5, 4, 100, 1 << 20, "5"},
        {512, uint64_t{1} << 62, 0, UINT64_MAX, "vector v5 external fixed memory estimate overflows"},
    };
    for (const Case& c : cases) {
        auto r = v5_external::check_row_budget(c.target, c.d, c.b, c.budget);
        EXPECT_EQ(r ? std::to_string(*r) : error_text(r.error()), c.result) << c.budget;
    }
}

// A partition spool of rows whose component 0 is values[i] (dimension 2).
struct SplitFixture {
    testing::TempDir dir;
    v5_external::BuildContext ctx;
    SplitFixture() {
        ctx.config = spool_settings(dir.path());
        ctx.dim = 2;
    }
    // Writes the rows in the order of values, so a row's ordinal is both its test id and its
    // position in the spool. The splits by position and the expected member lists rest on that.
    v5_external::ChildSpool spool(const std::vector<float>& values) {
        auto c = v5_external::create_partition_spool(dir.path(), 2);
        EXPECT_TRUE(c.ok());
        for (size_t i = 0; i < values.size(); ++i) {
            // The row is laid out by hand: the 16 id bytes, the two components as the bits of
            // their floats, then a zero u32. Copying the bits keeps the sign of -0.0, which one of
            // the split examples depends on. Component 1 is 1.0 in every row, so only component 0
            // can tell rows apart.
            std::string p(test_id(i).as_bytes());
            le::append_u32(p, std::bit_cast<uint32_t>(values[i]));
            le::append_u32(p, std::bit_cast<uint32_t>(1.0f));
            le::append_u32(p, 0);
            EXPECT_TRUE(v5_external::write_spool_row(c->file, p).ok());
            // write_spool_row is given only the file, so the count in the ChildSpool has to be
            // kept here, in step with the rows written.
            ++c->rows;
        }
        return std::move(*c);
    }
    // The ordinal (test id) lists of the children.
    std::vector<std::vector<uint64_t>> members(std::vector<v5_external::ChildSpool>& children) {
        std::vector<std::vector<uint64_t>> out;
        for (auto& child : children) {
            out.emplace_back();
            // The header comes before the rows and has to be read first, so that the next read
            // starts at a row.
            EXPECT_TRUE(v5_external::read_spool_header(child.file, 2).ok());
            while (true) {
                auto r = v5_external::read_spool_row(child.file, 2, 1 << 20);
                EXPECT_TRUE(r.ok());
                if (!r.ok() || !r->has_value()) break;
                // Only the last id byte is taken, which is the whole ordinal as long as it is
                // below 256. A fixture with more rows would see ordinals repeat.
                out.back().push_back((*r)->node_id.bytes[15]);
            }
            // The count a child carries must agree with the rows really in its file, not only the
            // membership with the expected lists.
            EXPECT_EQ(out.back().size(), child.rows);
        }
        return out;
    }
};

// The arguments that vary are the row count, the variance of component 0 and the number of
// children wanted. A variance of 0 selects the split by position, anything else here a split by
// sampled values.
TEST(VectorV5Build, SplitExamples) {
    using Members = std::vector<std::vector<uint64_t>>;
    {
        // Variance 0: by position, 4 / 3 / 3.
        SplitFixture f;
        auto parent = f.spool(std::vector<float>(10, 1.0f));
        auto children = v5_external::split_partition(parent, 10, 0, 0.0, 3, 0, f.ctx);
        ASSERT_TRUE(children.ok());
        EXPECT_EQ(f.members(*children), (Members{{0, 1, 2, 3}, {4, 5, 6}, {7, 8, 9}}));
    }
    {
        // Ten distinct values sampled whole: split points at sorted positions 3 and 6, lowest first.
        SplitFixture f;
        // Sorted, the values are 0 to 9, so positions 3 and 6 give the split points 3 and 6. A row
        // equal to a split point goes to the lower child: values up to 3 are rows 1, 3, 5, 7,
        // values 4 to 6 are rows 6, 8, 9, and the rest are rows 0, 2, 4. Within a child the rows
        // keep the parent's order.
        const std::vector<float> values = {9, 3, 7, 1, 8, 0, 5, 2, 6, 4};
        auto parent = f.spool(values);
        auto children = v5_external::split_partition(parent, 10, 0, 8.25, 3, 0, f.ctx);
        ASSERT_TRUE(children.ok());
        EXPECT_EQ(f.members(*children), (Members{{1, 3, 5, 7}, {6, 8, 9}, {0, 2, 4}}));
        EXPECT_EQ(f.ctx.stats.max_sample_rows, 10u);
    }
    {
        // Two rows: the split point is the larger one, so both fall below it; by position instead.
        SplitFixture f;
        // Sorted, the values are -5 and 5, and position 1 holds 5. Both rows are at or below it,
        // which would leave the second child empty, so the split goes by position and each child
        // gets one row.
        auto parent = f.spool({5.0f, -5.0f});
        auto children = v5_external::split_partition(parent, 2, 0, 25.0, 2, 0, f.ctx);
        ASSERT_TRUE(children.ok());
        EXPECT_EQ(f.members(*children), (Members{{0}, {1}}));
    }
    {
        // -0.0 sorts before +0.0.
        SplitFixture f;
        // The variance passed is 1.0 although these values have none, because 0.0 would select the
        // split by position and never compare them. In sorted order both -0.0 rows, 1 and 3, come
        // first and position 2 is a +0.0 row. That row goes to the lower child with them, which
        // makes three. Which of rows 0 and 2 it is depends on the tie key, so it is not checked.
        auto parent = f.spool({0.0f, -0.0f, 0.0f, -0.0f});
        auto children = v5_external::split_partition(parent, 4, 0, 1.0, 2, 0, f.ctx);
        ASSERT_TRUE(children.ok());
        const Members m = f.members(*children);
        ASSERT_EQ(m.size(), 2u);
        ASSERT_EQ(m[0].size(), 3u);  // the split point is the first +0.0 row by tie key
        EXPECT_TRUE(std::count(m[0].begin(), m[0].end(), 1) && std::count(m[0].begin(), m[0].end(), 3));
    }
    {
        // A sample smaller than c makes max(2, m) children.
        SplitFixture f;
        // Two sampled rows cannot give the split points for four children, so eight rows are
        // divided in two. Only the number of children is checked, as the members depend on which
        // rows were sampled.
        f.ctx.config.quantile_sample_rows = 2;
        auto parent = f.spool({0, 1, 2, 3, 4, 5, 6, 7});
        auto children = v5_external::split_partition(parent, 8, 0, 5.25, 4, 0, f.ctx);
        ASSERT_TRUE(children.ok());
        EXPECT_EQ(children->size(), 2u);
    }
}

TEST(VectorV5Build, TreeShape) {
    testing::TempDir dir;
    struct Case {
        uint64_t rows, page_rows, branch;
        size_t root_children;
    };
    // The root gets one child per started page of rows, up to the branch factor: 17 / 16 rounds up
    // to 2, 48 / 16 is 3, and 160 / 16 is 10, cut to 8.
    const std::vector<Case> cases = {
        {16, 16, 8, 0},   // one leaf: the root holds the page
        {17, 16, 8, 2},   // one row more: two children
        {160, 16, 8, 8},  // ten pages' worth: the branch factor caps the children
        {48, 16, 8, 3},   // three pages' worth: three
    };
    for (const Case& c : cases) {
        VectorBuildSettings s{c.page_rows, c.branch, 3};
        v5_external::BuildStats stats;
        auto bytes = build_bytes(random_rows(c.rows, 3, c.rows), descriptor(3, Metric::Euclidean), s,
                                 spool_settings(dir.path()), &stats);
        ASSERT_TRUE(bytes.ok()) << bytes.error().message();
        auto seg = open_bytes(*bytes);
        ASSERT_TRUE(seg);
        const v5::Footer& f = seg->footer;
        EXPECT_EQ(f.root, 0u);
        EXPECT_EQ(f.nodes[0].children.size(), c.root_children) << c.rows;
        EXPECT_EQ(f.nodes[0].page.has_value(), c.root_children == 0);
        for (uint32_t i = 0; i < f.nodes.size(); ++i) {
            // A child's index above its parent's means that following children always moves
            // forward in the node list, so the tree has no cycle.
            for (uint32_t child : f.nodes[i].children) EXPECT_GT(child, i);  // pre-order
        }
        EXPECT_EQ(stats.object_bytes, bytes->size());
        EXPECT_EQ(stats.indexed_rows, c.rows);
        EXPECT_EQ(stats.page_count, f.pages.size());
        // Each partition the build visits becomes one node, branch or leaf, so the two counts
        // agree.
        EXPECT_EQ(stats.partitions_visited, f.nodes.size());
        // Every row lands on exactly one page, ascending within a page (rows keep spool order).
        std::set<std::array<uint8_t, 16>> seen;
        for (const auto& page : page_node_ids(*seg)) {
            for (size_t i = 0; i < page.size(); ++i) {
                // A failed insert means that a row is on two pages. Together with the size check
                // after the loop, which catches rows that are missing, this gives exactly one page
                // per row.
                EXPECT_TRUE(seen.insert(page[i].bytes).second);
                if (i > 0) {
                    EXPECT_LT(page[i - 1].bytes, page[i].bytes);
                }
            }
        }
        EXPECT_EQ(seen.size(), c.rows);
    }
}

// A vector of zeros has no direction, so it has no cosine with anything, while its dot product is
// well defined. Cosine therefore indexes 4 of the 6 rows and Dot all 6, and input_rows counts 6
// for both.
TEST(VectorV5Build, CosineLeavesOutZeroRows) {
    testing::TempDir dir;
    std::vector<Row> rows = random_rows(6, 2, 3);
    // One of the zeros is negative, so a test on the bits of the floats instead of their value
    // would miss this row.
    rows[0].vec = {0.0f, -0.0f};
    rows[4].vec = {0.0f, 0.0f};
    for (Metric m : {Metric::Cosine, Metric::Dot}) {
        v5_external::BuildStats stats;
        auto bytes = build_bytes(rows, descriptor(2, m), {}, spool_settings(dir.path()), &stats);
        ASSERT_TRUE(bytes.ok());
        EXPECT_EQ(stats.input_rows, 6u);
        EXPECT_EQ(stats.indexed_rows, m == Metric::Cosine ? 4u : 6u);
        auto seg = open_bytes(*bytes);
        ASSERT_TRUE(seg);
        // Row 0 is one of the rows left out, so under Cosine the first id in the footer has to be
        // that of row 1, the first row indexed.
        EXPECT_EQ(seg->footer.first_node_id, m == Metric::Cosine ? rows[1].id : rows[0].id);
    }
    // With every row left out there is nothing to write: the build succeeds without an object, the
    // same outcome as for no rows.
    std::vector<Row> zeros = {rows[0], rows[4]};
    auto none = build_bytes(zeros, descriptor(2, Metric::Cosine), {}, spool_settings(dir.path()));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

// The same rows give the same bytes; a tiny budget that yields the same effective page rows gives
// the same object; no build leaves a file in the spool directory, whatever ends it.
TEST(VectorV5Build, DeterministicUnderAnyBudgetAndLeavesNoFiles) {
    testing::TempDir dir;
    const std::string spool = dir.sub("spool");
    // 400 rows: a 65536-byte budget samples 409 rows, so both builds sample every partition whole.
    std::vector<Row> rows = random_rows(400, 64, 21, true);
    for (size_t i = 0; i < rows.size(); ++i) rows[i].filters["tag"] = Value::str(std::to_string(i % 7));
    // d = 64, b = 8 + 20 + 256 + 8 + 3 + 3: 65536 bytes give (65536 - 1024 - 596) / 574 = 111 rows.
    v5_external::BuildStats tiny_stats, big_stats;
    // The tiny budget has room for 111 rows a page, above the target of 50, so the target decides
    // in both builds and the pages come out alike.
    auto tiny = build_bytes(rows, descriptor(64, Metric::Euclidean), {50, 8, 3}, spool_settings(spool, 65536), &tiny_stats);
    ASSERT_TRUE(tiny.ok()) << tiny.error().message();
    auto big = build_bytes(rows, descriptor(64, Metric::Euclidean), {50, 8, 3}, spool_settings(spool), &big_stats);
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(tiny_stats.rows_per_page, 50u);
    EXPECT_EQ(big_stats.rows_per_page, 50u);
    EXPECT_TRUE(*tiny == *big);  // byte-equal
    // This has to come before the next build, which writes its own figures into tiny_stats.
    EXPECT_LE(tiny_stats.peak_logical_bytes, 65536u);
    // Now the target of 512 is above the 111 rows that fit, so the budget decides the page size.
    auto smaller = build_bytes(rows, descriptor(64, Metric::Euclidean), {512, 8, 3}, spool_settings(spool, 65536), &tiny_stats);
    ASSERT_TRUE(smaller.ok()) << smaller.error().message();
    EXPECT_EQ(tiny_stats.rows_per_page, 111u);
    EXPECT_TRUE(open_bytes(*smaller));
    EXPECT_EQ(files_in(spool), 0u);

    // A damaged input spool fails the scan after the root partition exists.
    {
        auto w = v5_external::SpoolWriter::create(spool_settings(spool));
        ASSERT_TRUE(w.ok());
        for (const Row& r : rows) ASSERT_TRUE(w->push_row(r.id, r.vec, r.filters).ok());
        // Two stray bytes follow the last whole row. The reader expects a 4-byte length there, so
        // all 400 rows are read before the scan fails.
        ASSERT_TRUE(w->file().write("\x01\x02").ok());
        auto out = v5_external::build(std::move(*w), descriptor(64, Metric::Euclidean), {});
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(error_text(out.error()), "vector v5 spool row length is truncated (2/4 bytes)");
    }
    // The names of the schema push the footer past the budget after every page is written.
    {
        v5_external::RowFilters names;
        // Counting from 1000 keeps each name at 30 bytes, so the names alone come to 12600 bytes.
        // That is below the budget of 65536, and it takes the working set on top to exceed it. One
        // row carries them all, as the footer holds the names for the whole object.
        for (int i = 0; i < 420; ++i) names["property-with-a-long-name-" + std::to_string(1000 + i)] = Value();
        std::vector<Row> few = random_rows(3, 2, 5);
        few[0].filters = names;
        auto out = build_bytes(few, descriptor(2, Metric::Dot), {}, spool_settings(spool, 65536));
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(error_text(out.error()).rfind("vector v5 footer + working set requires ", 0), 0u) << error_text(out.error());
    }
    EXPECT_EQ(files_in(spool), 0u);

    // A build killed midway leaves nothing either.
    const pid_t child = ::fork();
    // This must be an ASSERT. On failure fork returns -1, and kill with pid -1 signals every
    // process the user may signal.
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The many repeats are there to keep the child building when the signal comes. If it got
        // through them it would exit normally and WIFSIGNALED below would be false.
        for (int i = 0; i < 1000; ++i) (void)build_bytes(rows, descriptor(64, Metric::Euclidean), {16, 8, 3}, spool_settings(spool));
        ::_exit(0);
    }
    ::usleep(300 * 1000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    // SIGKILL runs no destructors, so cleanup at the end of a build cannot be what keeps the
    // directory empty here. The child has been waited for, so it cannot create a file after this
    // count.
    EXPECT_EQ(files_in(spool), 0u);
}

// A build cut at any of its cancellation checks says so and leaves no file behind; the same rows
// built whole afterwards give the bytes of a build never cut. Its checks come at least once a
// page and once per 512 rows a pass reads.
TEST(VectorV5Build, CancelAtEveryCheckLeavesNoFilesAndARebuildGivesTheSameBytes) {
    testing::TempDir dir;
    const std::string spool = dir.sub("spool");
    struct Case {
        const char* name;
        uint64_t rows;
        uint32_t dim;
        Metric metric;
        VectorBuildSettings settings;
        bool filtered;
    };
    // The shapes differ in what the checks have to cover: 1500 rows in pages of at most 40 give
    // many partitions, the second case adds filters and the Cosine metric, and 300 rows under a
    // target of 512 stay one leaf with no split.
    const Case cases[] = {
        {"euclidean, a deep tree of small pages", 1500, 8, Metric::Euclidean, {40, 4, 3}, false},
        {"cosine, wide rows with filters", 800, 48, Metric::Cosine, {128, 8, 3}, true},
        {"dot, a single page", 300, 4, Metric::Dot, {512, 8, 3}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Row> rows = random_rows(c.rows, c.dim, c.rows + c.dim, true);
        if (c.filtered)
            for (size_t i = 0; i < rows.size(); ++i) rows[i].filters["tag"] = Value::str("t" + std::to_string(i % 5));
        const VectorIndexDescriptor desc = descriptor(c.dim, c.metric);
        v5_external::BuildStats stats;
        uint64_t whole_checks = 0;
        std::string want;
        {
            CancelToken token;
            // A counter set to 0 never cancels and only counts. This run gives the number of
            // checks to cut at and the bytes to compare with.
            korvel::testing::CheckCounter counter(token, 0);
            const query_deadline::CancelScope scope(token);
            auto whole = build_bytes(rows, desc, c.settings, spool_settings(spool), &stats);
            ASSERT_TRUE(whole.ok()) << whole.error().message();
            want = std::move(*whole);
            whole_checks = counter.checks();
        }
        // Each pass (the root copy, every partition's scan, split and leaf) reads its rows once.
        EXPECT_GE(whole_checks, stats.page_count + c.rows / 512) << "pages " << stats.page_count;
        uint64_t cut = 0;
        // The cut moves one check further each time. A build with n checks is cut n times and gets
        // through whole at n + 1, which ends the loop.
        for (uint64_t at = 1;; ++at) {
            SCOPED_TRACE("cut at check " + std::to_string(at));
            // Declared outside the block so that the result outlives the token and scope, and the
            // checks below run with no cancellation in force.
            StorageResult<std::string> r = std::string();
            {
                CancelToken token;
                korvel::testing::CheckCounter counter(token, at);
                const query_deadline::CancelScope scope(token);
                r = build_bytes(rows, desc, c.settings, spool_settings(spool));
            }
            if (r.ok()) {
                EXPECT_TRUE(*r == want) << "built whole after every cut, the rows give the same bytes";
                break;
            }
            ASSERT_TRUE(r.error().is<storage_error::Cancelled>()) << r.error().message();
            ++cut;
            ASSERT_EQ(files_in(spool), 0u);
            // Stops a loop that would otherwise run forever if builds kept being cancelled past
            // the number of checks counted.
            ASSERT_LT(at, whole_checks + 3) << "the build never ends";
        }
        // The count may differ slightly from the first run, so a shortfall of two is allowed: with
        // 10 checks counted, at least 8 cuts are needed.
        EXPECT_GE(cut + 2, whole_checks) << "every check of the build was cut at";
        EXPECT_GT(cut, 0u);
        EXPECT_EQ(files_in(spool), 0u);
    }
}

}  // namespace
}  // namespace korvel::sst::vector::v5_test
