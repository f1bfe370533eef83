/*
 * Drives VectorV6ExternalBuilder through its life: create validates state, descriptor, context and
 * limits, push takes mutations in ascending node order, and finish consumes the builder and gives
 * an object or nothing. Refusals are compared as text through outcome and status_text. Tests of
 * the finished object run a list of steps through build and read the bytes back with decode_all,
 * then check pages, filter postings, the footer and the trailer. Others watch memory statistics,
 * spills and open file descriptors, since a build works within a byte budget and uses temporary
 * files.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>

#include "core/hash.h"
#include "core/little_endian.h"
#include "storage/sst/search_delta/filter_value_order.h"
#include "v6_fixture.h"

namespace korvel::vector::v6::testing {
namespace {

using search_delta::FilterValue;

// The one-letter prefix puts the error class into the compared string, so a Precondition that
// turns into an Invariant with the same wording still fails a test.
std::string status_text(const StorageError& e) {
    if (auto* p = e.get_if<storage_error::Precondition>()) return "P: " + p->message;
    if (auto* i = e.get_if<storage_error::Invariant>()) return "I: " + i->message;
    return "other: " + e.message();
}

template <class T>
std::string outcome(const StorageResult<T>& r) {
    // The value itself is dropped; tests that need it keep the result and use this only as failure
    // text.
    return r.ok() ? "ok" : status_text(r.error());
}

VectorV6Payload payload(uint32_t dim, float seed, search_delta::NativeFilterMap filters = {}) {
    VectorV6Payload p;
    // Components rise in steps of 0.25 from the seed: dimension 2 with seed 1 gives 1.0 and 1.25.
    for (uint32_t j = 0; j < dim; ++j) p.vector.push_back(seed + static_cast<float>(j) * 0.25f);
    p.filters = std::move(filters);
    return p;
}

// Pages a build of `rows` rows makes, given its largest page's payload size.
uint64_t ceil_rows(uint64_t rows, uint64_t page_peak, uint32_t dim) {
    // The largest page is taken to be a full one, so its payload without the header, divided by
    // the row size, is the rows per page. The peak must cover at least one row, or the next line
    // divides by zero. Rounding up counts a partly filled last page: 10 rows at 4 to a page make
    // 3.
    const uint64_t per_page = (page_peak - kPageHeaderBytes) / row_bytes(dim);
    return (rows + per_page - 1) / per_page;
}

// The count includes "." and ".." and the descriptor opendir itself holds, so only the difference
// between two calls means anything. It reads Linux's /proc and gives 0 if that cannot be opened.
int open_fds() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

// Sets an environment variable for one scope.
struct ScopedEnv {
    std::string name;
    std::optional<std::string> old;
    // A null value removes the variable for the scope, which lets a test see the unset case
    // whatever the outer environment holds.
    ScopedEnv(const char* n, const char* value) : name(n) {
        // The old text is copied before setenv runs, because the pointer from getenv may not
        // survive a change to the variable.
        if (const char* o = ::getenv(n)) old = o;
        if (value) ::setenv(n, value, 1);
        else ::unsetenv(n);
    }
    // A variable that was absent before is removed again, not left behind as an empty string.
    ~ScopedEnv() {
        if (old) ::setenv(name.c_str(), old->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

TEST(VectorV6Builder, CreateChecksInOrder) {
    auto ctx = [] { return context({"a"}); };
    // State and descriptor come in by value and the context is moved on, so one case cannot alter
    // the inputs of the next.
    auto try_create = [&](SearchLsmState s, VectorIndexDescriptor d, VectorV6BuildContext c, VectorV6BuildLimits l) {
        return outcome(VectorV6ExternalBuilder::create(s, d, std::move(c), l));
    };
    const auto st = vector_state();
    auto lim = [](uint64_t budget, uint64_t rows = 256, uint64_t values = 4096) {
        auto l = limits(budget);
        l.max_rows_per_page = rows;
        l.max_distinct_values = values;
        return l;
    };
    // The smallest budget is 524,288 bytes (512 KiB); this is one byte less.
    EXPECT_EQ(try_create(st, descriptor(4), ctx(), lim(524287)), "P: vector v6 external memory budget 524287 is below minimum 524288");
    EXPECT_EQ(try_create(st, descriptor(4), ctx(), lim(524288, 0)), "P: vector v6 external cardinality limits must be positive");
    EXPECT_EQ(try_create(st, descriptor(4), ctx(), lim(524288, 1, 0)), "P: vector v6 external cardinality limits must be positive");
    // A row takes 4 bytes per component plus 32, here 4,194,336. The estimate is three such rows,
    // 12,583,008 bytes, which 8 MiB cannot hold.
    EXPECT_EQ(try_create(st, descriptor(1048576), ctx(), lim(8388608)),
              "P: one vector v6 row requires an estimated 12583008 bytes of page/compression workspace, above the "
              "configured 8388608-byte budget");
    auto text_state = st;
    text_state.kind = SearchIndexKind::Text;
    auto other_name = st;
    other_name.index_name = "other";
    auto nil_generation = st;
    nil_generation.generation_id = {};
    auto nil_sst = ctx();
    nil_sst.sst_id = {};
    // Wrong kind, wrong index name, a nil generation and a nil SST id all give the same message,
    // so a failure here does not tell which one was missed.
    for (const auto& [s, c] : {std::pair{text_state, ctx()}, {other_name, ctx()}, {nil_generation, ctx()}, {st, nil_sst}})
        EXPECT_EQ(try_create(s, descriptor(4), c, lim(524288)), "I: vector v6 build context disagrees with vector generation");
    auto bad_alpha = descriptor(4);
    bad_alpha.alpha = NAN;
    auto zero_r = descriptor(4);
    zero_r.r = 0;
    auto zero_l = descriptor(4);
    zero_l.l_build = 0;
    // Dimensions run from 1 to 1,048,576. The 64 MiB budget is large enough for a row just above
    // that range, so the descriptor check answers and not the memory estimate.
    for (const auto& d : {descriptor(0), descriptor(1048577), bad_alpha, zero_r, zero_l})
        EXPECT_EQ(try_create(st, d, ctx(), lim(67108864)), "I: vector v6 descriptor configuration is invalid");
    // With 4 GiB and up to 1,000 rows a page, memory no longer keeps the page small, and the raw
    // block limit has to refuse it.
    EXPECT_EQ(try_create(st, descriptor(1048576), ctx(), lim(4294967296, 1000)),
              "I: vector v6 configured page exceeds the raw block limit");
    // In turn: no range at all, an empty range, two that share event 9, and one whose end lies
    // before its start.
    for (std::vector<SearchEventRange> ranges : {std::vector<SearchEventRange>{}, {{5, 5}}, {{0, 10}, {9, 12}}, {{3, 2}}}) {
        auto c = ctx();
        c.event_ranges = ranges;
        EXPECT_EQ(try_create(st, descriptor(4), c, lim(524288)),
                  "I: search delta event ranges are empty, invalid, or overlapping");
    }
    auto touching = ctx();
    // Range ends are exclusive, so 10 belongs to the second range only and the two do not overlap.
    touching.event_ranges = {{0, 10}, {10, 12}};
    EXPECT_EQ(try_create(st, descriptor(4), touching, lim(524288)), "ok");
    auto empty_name = ctx();
    empty_name.complete_filter_properties = {"b", ""};
    EXPECT_EQ(try_create(st, descriptor(4), empty_name, lim(524288)), "I: vector v6 complete filter property is empty");
}

TEST(VectorV6Builder, RowsPerPage) {
    // A page gets a quarter of the budget, at least one row and at most 256. At dimension 768 a
    // row is 3,104 bytes: 131,072 / 3,104 gives 42. At dimension 1,048,576 a quarter of 16 MiB
    // falls 32 bytes short of a row, and the page still takes one.
    const struct {
        uint32_t dim;
        uint64_t budget;
        uint64_t rows;
    } cases[] = {
        {768, 67108864, 256},   // min(16,777,216 / 3,104, 256)
        {1048576, 16777216, 1}, // one 4,194,336-byte row, three fit the budget
        {768, 524288, 42},      // 131,072 / 3,104
        {1, 524288, 256},
    };
    for (const auto& c : cases) {
        auto b = VectorV6ExternalBuilder::create(vector_state(), descriptor(c.dim), context(), limits(c.budget));
        ASSERT_TRUE(b.ok()) << b.error().message();
        EXPECT_EQ(b->rows_per_page(), c.rows) << c.dim << " " << c.budget;
    }
    // Property names are sorted and repeats removed, so the order given by the caller does not
    // matter.
    auto dup = context({"b", "a", "b"});
    auto b = VectorV6ExternalBuilder::create(vector_state(), descriptor(2), dup, limits());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->complete_filter_properties(), (std::vector<std::string>{"a", "b"}));
}

TEST(VectorV6Builder, PushRefusalsPoisonTheBuilder) {
    const auto d = descriptor(2);
    const auto p = payload(2, 1.0f);
    // The mutations in before must be accepted; bad is the one refused. Without with_payload a
    // null payload is pushed, which shows that the order check covers such mutations too.
    struct Case {
        const char* name;
        std::vector<VectorV6Mutation> before;
        VectorV6Mutation bad;
        bool with_payload;
        std::string want;
    };
    const Case cases[] = {
        {"lsn zero", {}, {node(1), 0, 5}, true, "P: vector v6 external mutation uses reserved LSN zero"},
        {"equal id, larger lsn", {{node(1), 1, 5}}, {node(1), 9, 5}, true,
         "P: vector v6 external builder requires strictly ascending NodeIds"},
        {"lower id", {{node(2), 1, 5}}, {node(1), 1, 5}, false, "P: vector v6 external builder requires strictly ascending NodeIds"},
    };
    for (const Case& c : cases) {
        auto b = VectorV6ExternalBuilder::create(vector_state(), d, context(), limits());
        ASSERT_TRUE(b.ok());
        for (const auto& m : c.before) ASSERT_TRUE(b->push(m, &p).ok()) << c.name;
        EXPECT_EQ(outcome(b->push(c.bad, c.with_payload ? &p : nullptr)), c.want) << c.name;
        EXPECT_TRUE(b->poisoned());
        // This push would be valid by itself, with a higher id and a good payload; only the
        // earlier failure refuses it.
        EXPECT_EQ(outcome(b->push({node(100), 1, 5}, &p)), "P: vector v6 external builder is poisoned by an earlier push failure");
        // finish is called on an rvalue and uses the builder up, so it has to be the last check on
        // b.
        EXPECT_EQ(outcome(std::move(*b).finish()), "P: cannot finish a poisoned vector v6 external builder");
    }
    auto b = VectorV6ExternalBuilder::create(vector_state(), d, context({"a"}), limits());
    ASSERT_TRUE(b.ok());
    // The context names only "a", so a payload carrying "z" would hold a filter that the segment
    // does not declare.
    const auto stray = payload(2, 1.0f, filters({{"z", FilterValue::of_i64(1)}}));
    EXPECT_EQ(outcome(b->push({node(1), 1, 5}, &stray)), "I: vector v6 payload contains an unadvertised filter");
}

TEST(VectorV6Builder, SparseDirectoryEstimate) {
    // One row per page at a 524,288-byte budget: the directories may take 131,072 bytes, so the
    // 1,021st row (128 * 2 + 128 * 1,021 = 130,944) passes and the 1,023rd does not.
    auto l = limits(524288);
    l.max_rows_per_page = 1;
    auto b = VectorV6ExternalBuilder::create(vector_state(), descriptor(2), context(), l);
    ASSERT_TRUE(b.ok());
    const auto p = payload(2, 1.0f);
    // The last of these 1,022 pushes brings the estimate to 256 + 128 * 1,022 = 131,072, exactly
    // the share. The next one makes it 131,200.
    for (uint64_t i = 0; i < 1022; ++i) ASSERT_TRUE(b->push({node(i), 1, 5}, &p).ok()) << i;
    // The id only has to be above the earlier ones; the gap plays no part in the estimate.
    EXPECT_EQ(outcome(b->push({node(5000), 1, 5}, &p)),
              "P: vector v6 sparse directories require an estimated 131200 bytes, above their configured workspace");
}

TEST(VectorV6Builder, LiveCountDelta) {
    auto b = VectorV6ExternalBuilder::create(vector_state(), descriptor(2), context(), limits());
    ASSERT_TRUE(b.ok());
    // A builder created without a live count delta is not reconciled; passing one, as for c below,
    // makes it so.
    EXPECT_FALSE(b->reconciled());
    // The sum starts at zero, so the largest int64 still fits and one more is refused instead of
    // wrapping.
    ASSERT_TRUE(b->add_live_count_delta(INT64_MAX).ok());
    EXPECT_EQ(outcome(b->add_live_count_delta(1)), "I: vector live delta overflows");
    // The starting delta is already the smallest int64, so taking off one more must fail.
    auto c = VectorV6ExternalBuilder::create(vector_state(), descriptor(2), context(), limits(), INT64_MIN);
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(c->reconciled());
    EXPECT_EQ(outcome(c->add_live_count_delta(-1)), "I: vector live delta underflows");
}

TEST(VectorV6Builder, EmptyBuilderGivesNothingAndLeavesNoFile) {
    const int before = open_fds();
    {
        // The inner scope destroys the builder and the result before descriptors are counted
        // again.
        auto b = VectorV6ExternalBuilder::create(vector_state(), descriptor(2), context(), limits());
        ASSERT_TRUE(b.ok());
        auto f = std::move(*b).finish();
        ASSERT_TRUE(f.ok());
        // Nothing pushed is a success without an object, so callers have to test for the value as
        // well as for ok.
        EXPECT_FALSE(f->has_value());
    }
    EXPECT_EQ(open_fds(), before);
}

TEST(VectorV6Builder, AllSuppressionsHaveNoPages) {
    // A step without a payload is a suppression: it has a version but no row, so it adds to no
    // page.
    std::vector<Step> steps = {{node(1), 3, std::nullopt}, {node(2), 4, std::nullopt}};
    auto built = build(steps, descriptor(3), context({"a", "b"}), limits());
    ASSERT_TRUE(built.ok() && built->has_value()) << outcome(built);
    auto dec = decode_all((*built)->bytes, (*built)->segment, descriptor(3));
    ASSERT_TRUE(dec.ok()) << dec.error().message();
    EXPECT_TRUE(dec->footer.pages.empty());
    // Both declared properties stay in the footer with no values and no rows, which keeps "no row
    // has it" apart from "not indexed".
    ASSERT_EQ(dec->footer.filters.size(), 2u);
    for (const auto& f : dec->footer.filters) {
        EXPECT_TRUE(f.values.empty());
        EXPECT_EQ(f.row_count, 0u);
    }
    // The footer starts right after the version table.
    const auto& t = dec->footer.binding.version_table;
    // The last 20 bytes are an 8-byte mark, the footer length (8) and a CRC (4). Size less 20 less
    // the footer length is where the footer starts; if that is the end of the version table, no
    // page or posting lies between them.
    EXPECT_EQ((*built)->bytes.size() - 20 - le::load_u64((*built)->bytes.data() + (*built)->bytes.size() - 12), t.offset + t.length);
}

TEST(VectorV6Builder, FullLastPageAddsNoPageAndTrailerChecks) {
    auto l = limits();
    // Eight rows at four to a page fill the second page exactly, and finish must not write an
    // empty third one.
    l.max_rows_per_page = 4;
    std::vector<Step> steps;
    for (uint64_t i = 0; i < 8; ++i) steps.push_back({node(i), i + 1, payload(2, static_cast<float>(i))});
    auto built = build(steps, descriptor(2), context(), l);
    ASSERT_TRUE(built.ok() && built->has_value());
    const std::string& bytes = (*built)->bytes;
    auto dec = decode_all(bytes, (*built)->segment, descriptor(2));
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(dec->footer.pages.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 8), "KORVVG06");
    EXPECT_EQ(bytes.substr(bytes.size() - 20, 8), "KVG6END!");
    // The length sits 12 bytes from the end, before the 4-byte CRC.
    const uint64_t footer_len = le::load_u64(bytes.data() + bytes.size() - 12);
    const std::string_view footer = std::string_view(bytes).substr(bytes.size() - 20 - footer_len, footer_len);
    // The checksum covers the footer alone, without the trailer around it.
    EXPECT_EQ(le::load_u32(bytes.data() + bytes.size() - 4), crc32(footer));
    // The object is laid out as magic (8 bytes), version table, then pages, so the first page
    // starts where the table ends.
    EXPECT_EQ(dec->footer.binding.version_table.offset, 8u);
    EXPECT_EQ(dec->footer.pages[0].block.offset, 8 + dec->footer.binding.version_table.length);
}

TEST(VectorV6Builder, ValueOnEveryRowIsDense) {
    std::vector<Step> steps;
    // "x" is on all 1,000 rows. In "b" the value 1 is on rows 3, 4 and 200 only, and 0 is on the
    // other 997.
    for (uint64_t i = 0; i < 1000; ++i)
        steps.push_back({node(i), 1, payload(2, 1.0f, filters({{"a", FilterValue::of_str("x")},
                                                                {"b", FilterValue::of_i64(i == 3 || i == 4 || i == 200)}}))});
    auto built = build(steps, descriptor(2), context({"a", "b"}), limits());
    ASSERT_TRUE(built.ok() && built->has_value());
    auto dec = decode_all((*built)->bytes, (*built)->segment, descriptor(2));
    ASSERT_TRUE(dec.ok());
    const auto& a = dec->footer.filters[0].values;
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].posting, search_delta::FilterPostingKind::Dense);
    // One bit per row needs 125 bytes for 1,000 rows, rounded up to whole 8-byte words: 128.
    EXPECT_EQ(a[0].block.raw_len, 128u);
    EXPECT_EQ(a[0].cardinality, 1000u);
    const auto& b = dec->footer.filters[1].values;
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1].value, FilterValue::of_i64(1));
    EXPECT_EQ(b[1].posting, search_delta::FilterPostingKind::Sparse);
    // The posting stores gaps as varints: 3, then 4 - 3 = 1, then 200 - 4 = 196. The last needs
    // two bytes, C4 for its low seven bits with the continuation bit and 01 for the rest.
    EXPECT_EQ(b[1].block.raw_len, 4u);  // 03 01 C4 01
    EXPECT_EQ(b[0].posting, search_delta::FilterPostingKind::Dense);
}

// A property with more distinct values than the limit leaves the segment's filters instead of
// failing the build (reads then filter it row by row); the blocks still tile the object.
TEST(VectorV6Builder, TooManyDistinctValuesDropTheProperty) {
    // Exactly at the limit and one above it. "a" and "c" have a distinct value per row, while "b"
    // has two and must survive next to them.
    for (const uint64_t distinct : {4096u, 4097u}) {
        std::vector<Step> steps;
        for (uint64_t i = 0; i < distinct; ++i)
            steps.push_back({node(i), 1, payload(2, 1.0f, filters({{"a", FilterValue::of_i64(static_cast<int64_t>(i))},
                                                                    {"b", FilterValue::of_bool(i % 2)},
                                                                    {"c", FilterValue::of_i64(static_cast<int64_t>(i))}}))});
        auto c = context({"a", "b", "c"});
        auto built = build(steps, descriptor(2), c, limits());
        ASSERT_TRUE(built.ok() && built->has_value()) << outcome(built);
        const auto& seg = (*built)->segment;
        auto dec = decode_all((*built)->bytes, seg, descriptor(2));
        ASSERT_TRUE(dec.ok()) << dec.error().message();
        if (distinct == 4096) {
            EXPECT_EQ(seg.complete_filter_properties, (std::vector<std::string>{"a", "b", "c"}));
            EXPECT_TRUE((*built)->stats.dropped_filter_properties.empty());
            EXPECT_EQ(dec->footer.filters[0].values.size(), 4096u);
        } else {
            // The segment stops listing the dropped names, so a reader does not take a missing
            // value for proof that no row matches.
            EXPECT_EQ(seg.complete_filter_properties, (std::vector<std::string>{"b"}));
            EXPECT_EQ((*built)->stats.dropped_filter_properties, (std::vector<std::string>{"a", "c"}));
            ASSERT_EQ(dec->footer.filters.size(), 1u);
            EXPECT_EQ(dec->footer.filters[0].values.size(), 2u);
            // Values of dropped properties are not counted.
            EXPECT_EQ((*built)->stats.filter_values, 2u);
        }
    }
}

TEST(VectorV6Builder, FooterAboveHalfTheBudgetFails) {
    // 2 x 3,000 distinct values make a footer of about 312 KB, above 524,288 / 2.
    std::vector<Step> steps;
    // 3,000 values stay below the 4,096 limit, so neither property is dropped and the footer has
    // to hold all 6,000 entries.
    for (uint64_t i = 0; i < 3000; ++i)
        steps.push_back({node(i), 1, payload(2, 1.0f, filters({{"a", FilterValue::of_i64(static_cast<int64_t>(i))},
                                                                {"b", FilterValue::of_i64(static_cast<int64_t>(i))}}))});
    auto built = build(steps, descriptor(2), context({"a", "b"}), limits(524288));
    ASSERT_FALSE(built.ok());
    // Start and end are matched separately, which leaves the exact byte count open.
    EXPECT_TRUE(status_text(built.error()).starts_with("P: vector v6 footer requires ")) << status_text(built.error());
    EXPECT_TRUE(status_text(built.error()).ends_with(" bytes, above its configured workspace"));
}

// The same stream at the smallest budget (sorter runs spill to disk) and at 64 MiB gives the
// same object, byte for byte, and no spool file outlives a build, whatever its outcome.
TEST(VectorV6Builder, TinyBudgetGivesTheSameObject) {
    // The fixed seed repeats the stream from run to run. The steps are made once and given to both
    // builds, so the order in which a compiler evaluates the rng() calls in one argument list
    // cannot set the two apart.
    std::mt19937_64 rng(42);
    std::vector<Step> steps;
    for (uint64_t i = 0; i < 4000; ++i) {
        Step s{node(i * 3), 1 + rng() % 50, std::nullopt};
        if (rng() % 4) {
            s.payload = payload(64, static_cast<float>(rng() % 100) / 7.0f,
                                filters({{"a", FilterValue::of_i64(static_cast<int64_t>(rng() % 300))},
                                         {"b", FilterValue::of_str(std::string(1 + rng() % 20, 'q'))}}));
        }
        steps.push_back(std::move(s));
    }
    const int before = open_fds();
    auto small = build(steps, descriptor(64), context({"a", "b"}), limits(524288));
    auto large = build(steps, descriptor(64), context({"a", "b"}), limits(67108864));
    ASSERT_TRUE(small.ok() && small->has_value()) << outcome(small);
    ASSERT_TRUE(large.ok() && large->has_value()) << outcome(large);
    // These two checks give the comparison its worth: the small build must really have gone
    // through disk and the large one must not.
    EXPECT_GT((*small)->stats.sorter_spills, 0u);
    EXPECT_EQ((*large)->stats.sorter_spills, 0u);
    EXPECT_LE((*small)->stats.peak_bytes, 524288u);
    EXPECT_EQ((*small)->segment, (*large)->segment);
    EXPECT_TRUE((*small)->bytes == (*large)->bytes);
    EXPECT_EQ(open_fds(), before);

    // A failed build and one whose spool directory does not exist leave nothing open either.
    auto failed = build(steps, descriptor(64), context({"a"}), limits(524288));
    EXPECT_FALSE(failed.ok());
    {
        // Only the build inside this scope sees the missing directory; the old setting returns
        // before the final descriptor count.
        ScopedEnv env("KORVEL_SPOOL_DIR", "/nonexistent/korvel-spool");
        auto io = build(steps, descriptor(64), context({"a", "b"}), limits());
        ASSERT_FALSE(io.ok());
        EXPECT_TRUE(io.error().is<storage_error::Io>()) << io.error().message();
    }
    EXPECT_EQ(open_fds(), before);
}

// What a build holds at once (the open page and its compressed copy, the filter sorter's buffer,
// the directories; later one posting, then the footer) stays within the budget on an input many
// times the budget, at the smallest budget and with rows large enough that a page is one row.
TEST(VectorV6Builder, ResidentBytesStayWithinTheBudget) {
    const struct {
        uint32_t dim;
        uint64_t budget;
        uint64_t nodes;
        bool spills;  // the filter observations outgrow the sorter's share
    } cases[] = {
        {128, 524288, 20000, true},   // about 10 MiB of rows, 240 to a page
        {768, 1048576, 4000, true},   // 12 MiB, 84 to a page
        {40000, 524288, 60, false},   // 160,032-byte rows: one to a page
    };
    for (const auto& c : cases) {
        std::mt19937_64 rng(c.dim);
        std::vector<Step> steps;
        uint64_t payload_bytes = 0;
        for (uint64_t i = 0; i < c.nodes; ++i) {
            Step s{node(i * 2 + 1), 1 + rng() % 1000, std::nullopt};
            if (rng() % 8) {
                s.payload = payload(c.dim, static_cast<float>(rng() % 1000) / 3.0f,
                                    filters({{"a", FilterValue::of_i64(static_cast<int64_t>(rng() % 4000))},
                                             {"b", FilterValue::of_str(std::string(1 + rng() % 60, 'k'))}}));
                // Counts vector bytes only, so the check below understates the input and stays on
                // the strict side.
                payload_bytes += 4ull * c.dim;
            }
            steps.push_back(std::move(s));
        }
        // Guards the test itself: an input that fitted in memory would say nothing about the
        // bound.
        ASSERT_GT(payload_bytes, 8 * c.budget);
        auto built = build(steps, descriptor(c.dim), context({"a", "b"}), limits(c.budget));
        ASSERT_TRUE(built.ok() && built->has_value()) << outcome(built);
        const auto& stats = (*built)->stats;
        SCOPED_TRACE(std::to_string(c.dim) + " " + std::to_string(c.budget));
        EXPECT_LE(stats.resident_peak, c.budget);
        // The accounting sees the pages: a page and its compressed copy are counted together.
        EXPECT_GE(stats.resident_peak, 2 * stats.page_peak);
        EXPECT_LE(stats.peak_bytes, c.budget);
        // With 60 nodes the filter observations fit the sorter's share, so that case must not
        // spill, while the other two must.
        EXPECT_EQ(stats.sorter_spills > 0, c.spills);
        auto decoded = decode_all((*built)->bytes, (*built)->segment, descriptor(c.dim));
        ASSERT_TRUE(decoded.ok()) << decoded.error().message();
        // Pages must be full except perhaps the last, so the count follows from the rows and the
        // largest page.
        EXPECT_EQ(decoded->footer.pages.size(), ceil_rows(stats.rows, (*built)->stats.page_peak, c.dim));
    }
}

// A payload of another length than the descriptor's dimension would misplace every later row:
// refused before anything of it is written, and the builder is poisoned.
TEST(VectorV6Builder, PayloadOfAnotherDimensionIsRefused) {
    auto b = VectorV6ExternalBuilder::create(vector_state(), descriptor(4), context(), limits());
    ASSERT_TRUE(b.ok());
    const VectorV6Payload good = payload(4, 1.0f), longer = payload(5, 1.0f);
    ASSERT_TRUE(b->push(mutation_of({node(1), 3, good}), &good).ok());
    // The id is in order and the LSN is not zero, so the fifth component is the only thing to
    // refuse.
    auto refused = b->push(mutation_of({node(2), 3, longer}), &longer);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(status_text(refused.error()), "I: vector v6 page rows are not contiguous and sorted");
    EXPECT_TRUE(b->poisoned());
}

TEST(VectorV6Builder, MemoryBudgetFromEnv) {
    const struct {
        const char* value;
        std::string want;
    } cases[] = {
        {nullptr, "67108864"},
        {"524288", "524288"},
        {"+524288", "524288"},
        {"524287", "P: vector v6 external memory budget 524287 is below minimum 524288"},
        {"", "P: KORVEL_INDEX_BUILD_MEMORY_BYTES must be an exact byte count: cannot parse integer from empty string"},
        {"12a", "P: KORVEL_INDEX_BUILD_MEMORY_BYTES must be an exact byte count: invalid digit found in string"},
        {"18446744073709551616",
         "P: KORVEL_INDEX_BUILD_MEMORY_BYTES must be an exact byte count: number too large to fit in target type"},
        {"\xff", "P: KORVEL_INDEX_BUILD_MEMORY_BYTES is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("KORVEL_INDEX_BUILD_MEMORY_BYTES", c.value);
        auto l = v6_external::memory_budget_from_env();
        // Success becomes the decimal budget and failure the error text, so one column can hold
        // both.
        EXPECT_EQ(l.ok() ? std::to_string(l->memory_budget_bytes) : status_text(l.error()), c.want) << (c.value ? c.value : "unset");
        if (l.ok()) {
            // The variable sets the budget alone; the other limits keep their defaults.
            EXPECT_EQ(l->max_rows_per_page, 256u);
            EXPECT_EQ(l->zstd_level, 3);
            EXPECT_EQ(l->max_distinct_values, 4096u);
        }
    }
}

}  // namespace
}  // namespace korvel::vector::v6::testing
