/*
 * Checks the logic a text query runs over its segments: summing statistics, normalising filter
 * values, estimating workspace, matching phrases, ordering cursors in a heap and skipping posting
 * windows by score bounds. These tests build cursors and directories by hand, so they read no
 * segment. Three of the filter tests instead build a segment in memory, open a reader on it and
 * load predicates into a set of document ordinals, then compare that set with the arithmetic that
 * produced the documents. The window tests depend on call order, because each skip changes the
 * cursors that the next call reads.
 */
#include "storage/sst/text/v4/query_cursors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "text_v4_read_test_util.h"

namespace korvel::text_v4 {
namespace {

using read_testing::build_segment;
using read_testing::CountingSource;
using read_testing::Doc;
using read_testing::invariant_text;
using read_testing::Segment;
using read_testing::SegmentOptions;

// Sets only the role and the text statistics, so the sums below depend on nothing but role,
// document count and total length.
SearchSegmentRef text_segment(SearchSegmentRole role, SearchStatValue docs, SearchStatValue len) {
    SearchSegmentRef s;
    s.role = role;
    s.stats = SearchSegmentStats::text(docs, len, 0);
    return s;
}

TEST(TextV4QueryCursors, SegmentStatisticsSumInCatalogueOrder) {
    using V = SearchStatValue;
    const auto base = text_segment(SearchSegmentRole::Base, V::of_absolute(10), V::of_absolute(50));
    const auto both = std::vector{base, text_segment(SearchSegmentRole::Delta, V::of_delta(-10), V::of_delta(-50))};
    // 10 - 10 documents and 50 - 50 tokens of length: totals of exactly zero are a valid result,
    // not a failure.
    EXPECT_EQ(sum_segment_statistics(both), (SegmentTotals{0, 0}));
    const auto length_left =
        std::vector{base, text_segment(SearchSegmentRole::Delta, V::of_delta(-10), V::of_delta(-49))};
    // Zero documents with a length of 50 - 49 = 1 left over contradict each other, so the sum is
    // refused.
    EXPECT_FALSE(sum_segment_statistics(length_left));
    const auto absolute_delta =
        std::vector{base, text_segment(SearchSegmentRole::Delta, V::of_absolute(3), V::of_delta(1))};
    // A delta segment has to carry relative values; an absolute count in that role is refused even
    // though 10 + 3 would add up.
    EXPECT_FALSE(sum_segment_statistics(absolute_delta));
    const auto below_zero = std::vector{base, text_segment(SearchSegmentRole::Delta, V::of_delta(-11), V::of_delta(0))};
    // 10 - 11 would leave -1 documents, which must not wrap to a huge unsigned count.
    EXPECT_FALSE(sum_segment_statistics(below_zero));
    const auto rebased = std::vector{both[0], both[1], text_segment(SearchSegmentRole::Base, V::of_absolute(2), V::of_absolute(7))};
    // A base may follow a delta. The first two entries cancel to zero, so the totals are the
    // second base's own 2 and 7.
    EXPECT_EQ(sum_segment_statistics(rebased), (SegmentTotals{2, 7}));
    auto dirty = base;
    dirty.stats.term_df_violation_count = 1;
    // A single recorded violation makes the statistics unusable, although this base's counts are
    // the ones accepted above.
    EXPECT_FALSE(sum_segment_statistics(std::vector{dirty}));

    SearchSegmentRef v;
    v.role = SearchSegmentRole::Base;
    v.stats = SearchSegmentStats::vector(V::of_absolute(5));
    SearchSegmentRef d = v;
    d.role = SearchSegmentRole::Delta;
    d.stats = SearchSegmentStats::vector(V::of_delta(-5));
    // Vector counts follow the same rule: 5 - 5 = 0 is accepted, a second -5 goes below zero, and
    // text statistics are refused in a vector sum.
    EXPECT_EQ(search_lsm::sum_vector_segment_counts(std::vector{v, d}), 0u);
    EXPECT_FALSE(search_lsm::sum_vector_segment_counts(std::vector{v, d, d}));
    EXPECT_FALSE(search_lsm::sum_vector_segment_counts(std::vector{base}));
}

TEST(TextV4QueryCursors, PredicatesBecomeCanonicalAndMatchByPosition) {
    using P = std::pair<std::string, std::vector<Value>>;
    const std::vector<P> in = {P{"n", {Value::i64(3), Value::i64(1), Value::i64(3)}},
                               P{"x", {Value::f64(-0.0), Value::f64(0.0)}}, P{"e", {}}};
    auto c = search_filter::canonical_filter_values(in);
    ASSERT_TRUE(c);
    // Values come back sorted and without repeats, so 3, 1, 3 becomes 1, 3. The two zeros collapse
    // into 0.0, and an empty list stays empty instead of being dropped.
    EXPECT_EQ((*c)[0].values, (std::vector{FilterValue::of_i64(1), FilterValue::of_i64(3)}));
    EXPECT_EQ((*c)[1].values, (std::vector{FilterValue::of_f64(0.0)}));
    EXPECT_TRUE((*c)[2].values.empty());
    for (Value bad : {Value::null(), Value::f64(std::nan("")), Value::f64(static_cast<double>(INFINITY)), Value::list({})}) {
        // The bad value comes last, behind valid ones in both predicates, so one unusable value
        // has to fail the whole call and not just its own predicate.
        const std::vector<P> with_bad = {P{"n", {Value::i64(1)}}, P{"m", {Value::i64(2), bad}}};
        EXPECT_FALSE(search_filter::canonical_filter_values(with_bad));
    }

    std::vector<FilterValueRef> refs(3);
    refs[0].value = FilterValue::of_i64(1);
    refs[1].value = FilterValue::of_i64(5);
    refs[2].value = FilterValue::of_str("a");
    // The query values are unsorted, repeat "a" and include 2, which the directory lacks. The
    // result holds each matching directory position once, in ascending order: 0 for the integer 1
    // and 2 for "a".
    const std::vector<FilterValue> q = {FilterValue::of_str("a"), FilterValue::of_i64(2), FilterValue::of_i64(1),
                                        FilterValue::of_str("a")};
    EXPECT_EQ(match_filter_values(refs, q), (std::vector<size_t>{0, 2}));
}

TEST(TextV4QueryCursors, PlanEstimateOfOneEmptyTerm) {
    std::map<std::string, TextV4TermDirectoryEntry, std::less<>> terms;
    terms["word"] = {"word", 0, 0, {}};
    // The terms add up to 69212 bytes for a limit of 10. With the largest limit the estimate
    // saturates at UINT64_MAX; a wrapped sum would look small and pass a budget check.
    EXPECT_EQ(estimate_plan_workspace_bytes(terms, {}, {}, 10), 264u + 4 + 16 * 11 + 32 + 3200 + 65536);
    EXPECT_EQ(estimate_plan_workspace_bytes(terms, {}, {}, UINT64_MAX), UINT64_MAX);
}

// Builds a cursor that already holds one decoded posting and has no blocks, so tests can place it
// on a document directly. The length of 100 is the same throughout and plays no part in the
// results.
TextV4TermCursor cursor_at(std::string term, uint64_t ordinal, std::vector<uint32_t> positions) {
    TextV4TermCursor c;
    c.term = std::move(term);
    c.set_postings(std::vector<Posting>{{ordinal, 100, std::move(positions)}});
    return c;
}

TEST(TextV4QueryCursors, PhrasesNeedConsecutivePositions) {
    const std::vector<std::vector<std::string>> groups = {{"new", "york"}};
    // "new" at 4 needs "york" at 5, and a "york" at 3 comes before it. Both words being in the
    // document is not enough.
    EXPECT_FALSE(phrase_matches(7, groups, std::vector{cursor_at("new", 7, {4}), cursor_at("york", 7, {3})}));
    // The start at 2 fails because 3 is absent, but the start at 4 finds 5, so the search must go
    // on after a failed start.
    EXPECT_TRUE(phrase_matches(7, groups, std::vector{cursor_at("new", 7, {2, 4}), cursor_at("york", 7, {4, 5})}));
    // The positions would match, but both cursors stand on document 7 while document 8 is asked
    // about.
    EXPECT_FALSE(phrase_matches(8, groups, std::vector{cursor_at("new", 7, {4}), cursor_at("york", 7, {5})}));
    // A phrase word without a cursor cannot match. An empty phrase group matches nothing either,
    // whereas having no groups at all puts no condition on the document.
    EXPECT_FALSE(phrase_matches(7, groups, std::vector{cursor_at("new", 7, {4})}));
    EXPECT_FALSE(phrase_matches(7, std::vector<std::vector<std::string>>{{}}, std::vector{cursor_at("new", 7, {4})}));
    EXPECT_TRUE(phrase_matches(7, {}, std::vector<TextV4TermCursor>{}));
    // p + 1 past the u32 range fails that position only.
    EXPECT_FALSE(phrase_matches(7, groups, std::vector{cursor_at("new", 7, {UINT32_MAX}), cursor_at("york", 7, {0})}));
}

TEST(TextV4QueryCursors, HeapPopsByOrdinalThenCursor) {
    std::vector<TextV4TermCursor> cursors = {cursor_at("a", 9, {0}), cursor_at("b", 3, {0}), cursor_at("c", 9, {0}),
                                             TextV4TermCursor{}, cursor_at("e", 3, {0})};
    CursorHeap heap;
    // The default cursor at index 3 has no posting and must stay out of the heap. Documents 3 and
    // 9 are each held by two cursors, and the lower cursor index pops first, which keeps the order
    // repeatable.
    build_cursor_heap(cursors, heap);
    std::vector<CursorHeap::Entry> popped;
    while (!heap.empty()) popped.push_back(heap.pop());
    EXPECT_EQ(popped, (std::vector<CursorHeap::Entry>{{3, 1}, {3, 4}, {9, 0}, {9, 2}}));
}

// Only the ordinal range varies. The count, maximum tf and minimum length are fixed at 1 because
// the window tests supply their score bounds separately.
TextV4PostingBlockMeta block(uint64_t first, uint64_t last) { return {first, last, 1, 1, 1, {}}; }

// Two cursors whose next blocks span [5, 20] and [9, 40], nothing decoded.
std::vector<TextV4TermCursor> window_cursors(double bound_a, double bound_b) {
    std::vector<TextV4TermCursor> c(2);
    c[0].term = "a";
    c[0].blocks = {block(5, 20), block(25, 30)};
    // Bounds run parallel to blocks, one for each, so the first cursor needs two entries and the
    // second needs one.
    c[0].bounds = {bound_a, bound_a};
    c[1].term = "b";
    c[1].blocks = {block(9, 40)};
    c[1].bounds = {bound_b};
    return c;
}

TEST(TextV4QueryCursors, BlockMaxWindowSkipsOnlyWhatCannotEnter) {
    uint64_t skipped = 0;
    // None of these thresholds can justify a skip: zero and negative values exclude nothing, and
    // NaN or infinity cannot be compared usefully. The dereference also shows that they give a
    // plain false, not an error.
    for (double t : {0.0, std::nan(""), static_cast<double>(INFINITY), -1.0}) {
        auto c = window_cursors(1.0, 1.0);
        EXPECT_FALSE(*BlockMaxCursor::next_window(c, t, 3, skipped)) << t;
    }
    auto full_buffer_only = window_cursors(1.0, 1.0);
    // A third argument of 0 turns skipping off, even though the bounds 1 + 1 lie well below the
    // threshold of 5.
    EXPECT_FALSE(*BlockMaxCursor::next_window(full_buffer_only, 5.0, 0, skipped));

    // The rounded sum equals the threshold exactly: not skipped.
    auto equal = window_cursors(1.0, 2.0);
    // The expected sum moves up to the next double after each addition, so rounding can never make
    // the bound too low. A plain 3.0 would lie below this threshold and be skipped, which is what
    // the test rules out.
    const double sum = std::nextafter(std::nextafter(1.0, 2.0) + 2.0, 4.0);
    EXPECT_FALSE(*BlockMaxCursor::next_window(equal, sum, 3, skipped));
    EXPECT_EQ(equal[0].next_block, 0u);

    auto c = window_cursors(1.0, 2.0);
    // The window ends at 20, the smaller of the two block ends 20 and 40. The bounds 1 + 2 stay
    // below 10, so it is skipped. The first cursor drops its block whole and needs no seek, as its
    // next block starts at 25. The second keeps its block, which reaches 40, and records a pending
    // seek past 20.
    ASSERT_TRUE(*BlockMaxCursor::next_window(c, 10.0, 3, skipped));
    EXPECT_EQ(skipped, 1u);
    EXPECT_EQ(c[0].next_block, 1u);
    EXPECT_EQ(c[0].seek_target, 20u);
    EXPECT_FALSE(c[0].seek_pending);
    EXPECT_EQ(c[1].next_block, 0u);
    EXPECT_EQ(c[1].seek_target, 20u);
    EXPECT_TRUE(c[1].seek_pending);  // its next candidate is 21
    // Next window: a's block [25, 30] and b's candidate 21 → [21, 30].
    ASSERT_TRUE(*BlockMaxCursor::next_window(c, 10.0, 3, skipped));
    EXPECT_EQ(c[0].next_block, 2u);
    EXPECT_EQ(c[1].seek_target, 30u);

    // Decoded postings move past e by binary search.
    auto d = window_cursors(1.0, 2.0);
    // With postings set, a next_block of 1 means that block 0 is the decoded one. The window ends
    // at 20, so the first cursor's postings 5, 12 and 20 all go, while the second drops 9 and
    // lands on 22.
    d[0].next_block = 1;
    d[0].set_postings(std::vector<Posting>{{5, 9, {0}}, {12, 9, {0}}, {20, 9, {0}}});
    d[1].next_block = 1;
    d[1].set_postings(std::vector<Posting>{{9, 9, {0}}, {22, 9, {0}}});
    ASSERT_TRUE(*BlockMaxCursor::next_window(d, 10.0, 3, skipped));
    EXPECT_FALSE(d[0].has_posting());
    EXPECT_TRUE(d[0].postings.empty());
    EXPECT_EQ(d[1].current().ordinal, 22u);

    // A bound table shorter than the directory fails only when a missing block is asked for.
    auto short_table = window_cursors(1.0, 2.0);
    // The first call needs only the bound of block 0 and then moves the cursor to block 1, whose
    // bound was cut off, so the second call fails.
    short_table[0].bounds.resize(1);
    EXPECT_TRUE(BlockMaxCursor::next_window(short_table, 10.0, 3, skipped).ok());
    EXPECT_EQ(BlockMaxCursor::next_window(short_table, 10.0, 3, skipped).error().message(),
              invariant_text("text v4 block-max cursor lost an authenticated upper bound"));

    // Rounding the largest double upwards gives infinity. That is reported as an error, not
    // treated as a window that merely cannot be skipped.
    auto huge = window_cursors(std::numeric_limits<double>::max(), 1.0);
    EXPECT_EQ(BlockMaxCursor::next_window(huge, 10.0, 3, skipped).error().message(),
              invariant_text("text v4 block-max upper-bound sum became non-finite"));
    auto none = window_cursors(1.0, 1.0);
    // A seek past UINT64_MAX leaves no possible candidate, and the other cursor has no blocks.
    // With nothing left the call returns false; target + 1 must not wrap to 0.
    none[0].seek_pending = true;
    none[0].seek_target = UINT64_MAX;
    none[1].blocks.clear();
    EXPECT_FALSE(*BlockMaxCursor::next_window(none, 10.0, 3, skipped));
}

// Documents 0..n-1 with "word"; property "v" holds i % values.
Segment filtered(int n, int values) {
    std::vector<Doc> docs;
    // Each value of "v" occurs in n / values documents for the sizes used here, and "w" is true
    // for odd ordinals, so the expected sets can be computed from the ordinal alone.
    for (int i = 0; i < n; ++i) docs.push_back({"word", {{"v", FilterValue::of_i64(i % values)}, {"w", FilterValue::of_bool(i % 2)}}});
    SegmentOptions o;
    o.filter_properties = {"v", "w"};
    o.posting_block = 256;
    o.dictionary_block = 128;
    return build_segment(docs, o);
}

// Serves the object from memory unless a source is passed in, which lets a test observe the reads.
// The open result is dereferenced directly, so the segment must be valid.
std::shared_ptr<TextV4SegmentReader> reader_of(const Segment& s, std::shared_ptr<const ByteSource> source = nullptr) {
    if (!source) source = std::make_shared<BytesSource>(SharedBytes(s.object));
    return *TextV4SegmentReader::open(std::move(source), s.state, s.segment);
}

NativeFilterPredicate on(std::string property, std::vector<int64_t> values) {
    NativeFilterPredicate p{std::move(property), {}};
    for (int64_t v : values) p.values.push_back(FilterValue::of_i64(v));
    return p;
}

TEST(TextV4QueryFilter, UnionsStaySparseWhileSmallerThanTheBitmap) {
    const ReadContext ctx;
    {
        // N = 100: W = 16, two one-ordinal postings already reach ceil(100 / 64) = 2.
        const Segment s = filtered(100, 50);
        auto r = load_query_filter(std::vector{on("v", {0, 1})}, *reader_of(s), ctx);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->set.kind, FilterSet::Kind::Dense);
        EXPECT_EQ(r->applied, 1u);
        // Values 0 and 1 of 50 select the ordinals 0, 1, 50 and 51.
        for (uint64_t o = 0; o < 100; ++o) EXPECT_EQ(r->set.contains(o), o % 50 < 2) << o;
    }
    {
        // N = 1000: W = 128, 15 ordinals stay sparse, 16 make a bitmap.
        const Segment s = filtered(1000, 200);
        const auto reader = reader_of(s);
        // Each value is held by 1000 / 200 = 5 documents. Three values give 15 ordinals, 120 bytes
        // at 8 bytes each, still below the 128-byte bitmap.
        auto sparse = load_query_filter(std::vector{on("v", {0, 1, 2})}, *reader, ctx);
        ASSERT_TRUE(sparse.ok()) << sparse.error().message();
        EXPECT_EQ(sparse->set.kind, FilterSet::Kind::Sparse);
        EXPECT_EQ(sparse->set.ordinals.size(), 15u);
        // A fourth value brings the union to 20 ordinals, or 160 bytes, so the bitmap is now the
        // smaller form.
        auto dense = load_query_filter(std::vector{on("v", {0, 1, 2, 3})}, *reader, ctx);
        EXPECT_EQ(dense->set.kind, FilterSet::Kind::Dense);
        EXPECT_GT(dense->peak, 0u);
        // AND with the flag, the unknown value and the unknown property.
        auto both = load_query_filter(std::vector{on("v", {0, 1, 2, 3}), NativeFilterPredicate{"w", {FilterValue::of_bool(true)}},
                                                  on("zzz", {1})},
                                      *reader, ctx);
        ASSERT_TRUE(both.ok());
        // Only "v" and "w" count as applied. The unknown property is passed over; treating it as
        // an empty match would have emptied the whole intersection.
        EXPECT_EQ(both->applied, 2u);
        for (uint64_t o = 0; o < 1000; ++o) EXPECT_EQ(both->set.contains(o), o % 200 < 4 && o % 2 == 1) << o;
        // An unknown value of a known property matches no document, so the set is empty. An
        // unknown property on its own restricts nothing, which is reported as None with zero
        // applied predicates. Callers must not confuse the two.
        auto nothing = load_query_filter(std::vector{on("v", {999})}, *reader, ctx);
        EXPECT_EQ(nothing->set.kind, FilterSet::Kind::Sparse);
        EXPECT_TRUE(nothing->set.ordinals.empty());
        auto ignored = load_query_filter(std::vector{on("zzz", {1})}, *reader, ctx);
        EXPECT_EQ(ignored->set.kind, FilterSet::Kind::None);
        EXPECT_EQ(ignored->applied, 0u);
    }
}

TEST(TextV4QueryFilter, SixtyFiveValuesAreReadAsSixtyFourAndOne) {
    const Segment s = filtered(200, 100);
    auto source = std::make_shared<CountingSource>(s.object);
    const auto reader = reader_of(s, source);
    // Opening the reader also reads from the source, so the recorded batches are cleared to leave
    // only those of the filter load.
    source->batch_sizes.clear();
    std::vector<int64_t> values;
    for (int64_t v = 0; v < 65; ++v) values.push_back(v);
    auto r = load_query_filter(std::vector{on("v", values)}, *reader, ReadContext{});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(source->batch_sizes, (std::vector<size_t>{64, 1}));
    for (uint64_t o = 0; o < 200; ++o) EXPECT_EQ(r->set.contains(o), o % 100 < 65) << o;

    ReadContext cancelled;
    // Cancelled before the call, the load has to fail and not hand back a partly filled set.
    cancelled.cancel.cancel();
    EXPECT_FALSE(load_query_filter(std::vector{on("v", values)}, *reader, cancelled).ok());
}

// A property over the distinct-value cap is dropped by the build: the segment's filter skips it,
// and filter_properties_missing tells the reads to filter its rows on their values.
TEST(TextV4QueryFilter, APropertyDroppedOverTheValueCapIsReportedMissing) {
    std::vector<Doc> docs;
    // "a" takes 4097 distinct values and "b" only two, so "b" alone survives the build.
    for (int i = 0; i < 4097; ++i) docs.push_back({"word", {{"a", FilterValue::of_i64(i)}, {"b", FilterValue::of_bool(i % 2)}}});
    SegmentOptions o;
    o.filter_properties = {"a", "b"};
    o.posting_block = 256;
    o.dictionary_block = 128;
    o.budget = 64 << 20;
    const Segment s = build_segment(docs, o);
    EXPECT_EQ(s.segment.complete_filter_properties, std::vector<std::string>{"b"});
    const auto reader = reader_of(s);
    auto a = load_query_filter(std::vector{on("a", {7})}, *reader, ReadContext{});
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->applied, 0u);
    EXPECT_EQ(a->set.kind, FilterSet::Kind::None);
    // The coverage holds pointers to the segment's name list and the reader's directory, so both
    // must outlive it.
    const FilterCoverage coverage{&s.segment.complete_filter_properties, &reader->footer().filter_directory};
    EXPECT_TRUE(filter_properties_missing(std::vector{on("a", {7})}, std::vector{coverage}));
    EXPECT_FALSE(filter_properties_missing(std::vector{NativeFilterPredicate{"b", {FilterValue::of_bool(true)}}},
                                           std::vector{coverage}));
}

TEST(TextV4QueryFilter, MissingPropertiesAreReported) {
    const std::vector<std::string> complete = {"a", "b"};
    std::vector<FilterPropertyRef> directory(2);
    directory[0].property = "a";
    directory[1].property = "b";
    const std::vector<FilterPropertyRef> only_a = {directory[0]};
    const FilterCoverage full{&complete, &directory};
    // Here "b" is listed as complete but has no directory entry. One such segment among several is
    // enough to report it missing, while a query without predicates never reports anything.
    const FilterCoverage partial{&complete, &only_a};
    EXPECT_FALSE(filter_properties_missing({}, std::vector{partial}));
    EXPECT_FALSE(filter_properties_missing(std::vector{on("b", {1})}, std::vector{full, full}));
    EXPECT_TRUE(filter_properties_missing(std::vector{on("b", {1})}, std::vector{full, partial}));
    EXPECT_TRUE(filter_properties_missing(std::vector{on("c", {1})}, std::vector{full}));
}

}  // namespace
}  // namespace korvel::text_v4
