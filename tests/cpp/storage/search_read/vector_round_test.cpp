// One vector round over one segment: a delta scanned exactly (against brute force, with native
// filters, ties, the metric's direction, query checks, the workspace), and the base searched
// through its centroid tree with the probe counts ef asks for.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <map>
#include <random>

#include "storage/search_read/vector_round.h"
#include "storage/sst/vector/v6/v6_open.h"
#include "storage/sst/vector/v6/v6_payload.h"
#include "storage/sst/vector/v6/v6_fixture.h"

namespace korvel::search_lsm_read {
namespace {

namespace vt = vector::v6::testing;
using search_delta::FilterValue;
using vector::v6_external::VectorV6Payload;

// Gives the text of an invariant error. A different kind of error comes back with "other: " in
// front, so a comparison with the expected text fails and still shows what really happened.
std::string invariant_text(const StorageError& e) {
    if (auto* i = e.get_if<storage_error::Invariant>()) return i->message;
    return "other: " + e.message();
}

// Counts the ranged reads that reach the object.
class CountingSource final : public ByteSource {
public:
    explicit CountingSource(std::string bytes) : inner_(SharedBytes(std::move(bytes))) {}
    StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) const override {
        // Counted before the inner read runs, so a read that fails counts as well.
        ++reads;
        return inner_.read_range(start, end);
    }
    uint64_t size() const override { return inner_.size(); }
    const std::string& location() const override { return inner_.location(); }
    // Mutable because read_range is const. Tests compare differences of this counter, since reads
    // made while the segment was being opened are in it too.
    mutable std::atomic<uint64_t> reads{0};

private:
    BytesSource inner_;
};

// One row in plain form. The tests build the delta from these rows and compute the expected answer
// from the same rows, so nothing expected passes through the encoded bytes.
struct Row {
    NodeId id;
    uint64_t lsn = 0;
    std::vector<float> vec;
    std::string colour;
    bool flag = false;
};

// An opened delta together with its source, kept so that a test can still read the counter behind
// the segment.
struct Delta {
    OpenedVectorSegment segment;
    std::shared_ptr<const CountingSource> source;
};

// Writes the rows as one delta and opens the resulting bytes through a CountingSource. Each row
// becomes an upsert step with a vector and both filter properties; no deletes are made here. The
// default of four rows a page makes even small inputs span several pages.
Delta open_delta(const std::vector<Row>& rows, uint32_t dim, Metric metric, uint64_t page_rows = 4) {
    auto l = vt::limits();
    l.max_rows_per_page = page_rows;
    std::vector<vt::Step> steps;
    for (const Row& r : rows) {
        VectorV6Payload p;
        p.vector = r.vec;
        p.filters = vt::filters({{"colour", FilterValue::of_str(r.colour)}, {"flag", FilterValue::of_bool(r.flag)}});
        steps.push_back({r.id, r.lsn, std::move(p)});
    }
    auto built = vt::build(steps, vt::descriptor(dim, metric), vt::context({"colour", "flag"}), l).value().value();
    auto source = std::make_shared<const CountingSource>(built.bytes);
    auto opened = vector::v6::open_for_reads(source, vt::vector_state(), built.segment, vt::descriptor(dim, metric));
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and this
    // function has to return a Delta.
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    Delta out;
    out.segment.delta = opened->segment;
    out.segment.ref = built.segment;
    out.source = source;
    return out;
}

std::vector<CanonicalFilter> canonical(const std::vector<std::pair<std::string, std::vector<Value>>>& filters) {
    return search_filter::canonical_filter_values(filters).value();
}

// Runs one round with a pool of 64 MiB unless the test passes its own. The segment is held by
// address, so it must live through the call; a temporary such as open_delta(...).segment does, as
// it lasts to the end of the full expression.
StorageResult<SegmentRoundResult> run(const OpenedVectorSegment& seg, std::span<const float> query,
                                      std::span<const CanonicalFilter> filters, uint64_t budget,
                                      const SearchWorkspacePool& pool = SearchWorkspacePool(1 << 26)) {
    VectorRound r;
    r.segment = &seg;
    r.query = query;
    r.canonical = filters;
    r.budget = budget;
    return vector_round(r, pool, ReadContext{});
}

// The metric follows trial % 3 and the filters trial % 4, so the 24 trials meet each of the 12
// pairings twice. The seed is fixed, which makes a failing trial repeatable.
TEST(VectorRound, DeltaEqualsBruteForceUnderFilters) {
    std::mt19937_64 rng(66127);
    std::normal_distribution<float> g;
    const char* colours[] = {"red", "green", "blue"};
    for (int trial = 0; trial < 24; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const auto metric = static_cast<Metric>(trial % 3);
        const uint32_t dim = 2 + static_cast<uint32_t>(rng() % 6);
        // Between 1 and 150 rows. At four rows a page that is from one page to 38, and the last
        // page is often partly filled.
        std::vector<Row> rows(1 + rng() % 150);
        for (size_t i = 0; i < rows.size(); ++i) {
            // Ids 1, 4, 7 and so on differ from the row's position, and the LSNs start at 10, so
            // mixing up position, id and LSN changes the result.
            rows[i].id = vt::node(i * 3 + 1);
            rows[i].lsn = 10 + i;
            // A component of 0.3 becomes round(1.2) / 4 = 0.25.
            for (uint32_t j = 0; j < dim; ++j) rows[i].vec.push_back(std::round(g(rng) * 4) / 4);  // many ties
            rows[i].colour = colours[rng() % 3];
            rows[i].flag = rng() % 4 == 0;
        }
        const Delta d = open_delta(rows, dim, metric);
        std::vector<float> q;
        for (uint32_t j = 0; j < dim; ++j) q.push_back(g(rng));
        std::vector<std::pair<std::string, std::vector<Value>>> given;
        // Values within one term are alternatives and the terms must all hold. With trial % 4 at 0
        // there is no filter, at 1 red or blue passes, at 2 the flag must be true as well, and at
        // 3 a second colour term asks for a value no row has, so nothing can match. Red is listed
        // twice to show that a repeat changes neither the rows nor the count.
        if (trial % 4 >= 1) given.push_back({"colour", {Value::str("red"), Value::str("blue"), Value::str("red")}});
        if (trial % 4 >= 2) given.push_back({"flag", {Value::boolean(true)}});
        if (trial % 4 == 3) given.push_back({"colour", {Value::str("mauve")}});
        const auto filters = canonical(given);
        const uint64_t budget = 1 + rng() % 20;

        auto r = run(d.segment, q, filters, budget);
        ASSERT_TRUE(r.ok()) << r.error().message();

        std::vector<VectorCandidate> want;
        for (const Row& row : rows) {
            const bool colour_ok = trial % 4 == 0 || row.colour != "green";
            const bool flag_ok = trial % 4 < 2 || row.flag;
            if (!colour_ok || !flag_ok || trial % 4 == 3) continue;
            // The score is narrowed to float just as the round reports it, because the check below
            // asks for equality and allows no tolerance.
            want.push_back({true, row.lsn, 0, row.id,
                            static_cast<float>(ann::space::exact_score(static_cast<ann::Metric>(metric), row.vec, q))});
        }
        // Taken before the list is cut to the budget: matched counts the rows that pass the
        // filters, not the rows returned.
        const uint64_t matched = want.size();
        // Under Euclidean a smaller score is better; under the other two a larger one is.
        const bool higher = metric != Metric::Euclidean;
        // std::sort is not stable, so rows with equal scores get a fixed place only because
        // candidate_better also orders ties.
        std::sort(want.begin(), want.end(), [&](const auto& a, const auto& b) { return candidate_better(a, b, higher); });
        if (want.size() > budget) want.resize(budget);

        EXPECT_EQ(r->matched, matched);
        // True even when the budget cut the list, for example 90 matches with a budget of 7: the
        // scan still went over the whole delta.
        EXPECT_TRUE(r->exhausted);
        ASSERT_EQ(r->candidates.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(r->candidates[i].node_id, want[i].node_id) << i;
            EXPECT_EQ(r->candidates[i].score, want[i].score) << i;
            EXPECT_EQ(r->candidates[i].lsn, want[i].lsn) << i;
            EXPECT_TRUE(r->candidates[i].from_delta);
            EXPECT_NE(r->candidates[i].fingerprint, 0u);
        }
    }
}

// Pages of many rows are scored together, in runs of the rows the filters admit: every row's
// score must be its own exact score, whatever runs the filter cuts (a score handed to the wrong
// row, or a run scored from the wrong offset, shows here). The budget keeps every row.
TEST(VectorRound, RowsScoredInRunsKeepTheirOwnScores) {
    std::mt19937_64 rng(40917);
    std::normal_distribution<float> g;
    const char* colours[] = {"red", "green", "blue"};
    for (const Metric metric : {Metric::Cosine, Metric::Dot, Metric::Euclidean}) {
        for (const bool filtered : {false, true}) {
            SCOPED_TRACE("metric " + std::to_string(static_cast<int>(metric)) + (filtered ? " filtered" : ""));
            // 33 components: the lane kernels' masked row ends; pages of 64 rows with a short last page.
            const uint32_t dim = 33;
            // At 64 rows a page, 300 rows give four full pages and a last one of 44.
            std::vector<Row> rows(300);
            size_t left = 0;
            const char* colour = nullptr;
            for (size_t i = 0; i < rows.size(); ++i) {
                rows[i].id = vt::node(i + 1);
                rows[i].lsn = 5 + i;
                for (uint32_t j = 0; j < dim; ++j) rows[i].vec.push_back(g(rng));
                // Runs of one colour from one row to forty.
                if (left-- == 0) {
                    colour = colours[rng() % 3];
                    left = rng() % 40;
                }
                rows[i].colour = colour;
            }
            const Delta d = open_delta(rows, dim, metric, 64);
            std::vector<float> q;
            for (uint32_t j = 0; j < dim; ++j) q.push_back(g(rng));
            const auto filters = filtered ? canonical({{"colour", {Value::str("red"), Value::str("blue")}}})
                                          : std::vector<CanonicalFilter>{};
            // With a budget of the full row count nothing is cut, so a wrong score cannot hide
            // among dropped rows.
            auto r = run(d.segment, q, filters, rows.size());
            ASSERT_TRUE(r.ok()) << r.error().message();
            // Keyed by node id, since this test is about which score belongs to which row and not
            // about their order.
            std::map<NodeId, float> want;
            for (const Row& row : rows) {
                if (filtered && row.colour == "green") continue;
                want[row.id] = static_cast<float>(ann::space::exact_score(static_cast<ann::Metric>(metric), row.vec, q));
            }
            EXPECT_EQ(r->matched, want.size());
            ASSERT_EQ(r->candidates.size(), want.size());
            for (const auto& c : r->candidates) {
                ASSERT_TRUE(want.count(c.node_id));
                // Comparing the bits is stricter than comparing floats: 0.0 and -0.0 count as
                // different here.
                EXPECT_EQ(std::bit_cast<uint32_t>(c.score), std::bit_cast<uint32_t>(want[c.node_id]));
            }
        }
    }
}

TEST(VectorRound, EqualScoresOrderByNodeIdInBothDirections) {
    // Cosine scores 0.9 (node 5), 0.9 (node 3), 0.8 (node 4); the same rows under euclidean.
    auto unit = [](float c) { return std::vector<float>{c, std::sqrt(1 - c * c)}; };
    // unit(c) is a vector of length one whose dot product with the query (1, 0) is c. Nodes 3 and
    // 5 get identical vectors, so their scores tie exactly under either metric.
    const std::vector<Row> rows = {{vt::node(3), 7, unit(0.9f), "red", false},
                                   {vt::node(4), 8, unit(0.8f), "red", false},
                                   {vt::node(5), 9, unit(0.9f), "red", false}};
    const std::vector<float> q = {1.0f, 0.0f};
    // A budget of 2 leaves node 4 out and keeps both tied rows, so the order of the results
    // depends on the id alone.
    auto cos = run(open_delta(rows, 2, Metric::Cosine).segment, q, {}, 2);
    ASSERT_TRUE(cos.ok());
    ASSERT_EQ(cos->candidates.size(), 2u);
    EXPECT_EQ(cos->candidates[0].node_id, vt::node(3));
    EXPECT_EQ(cos->candidates[1].node_id, vt::node(5));
    EXPECT_EQ(cos->matched, 3u);

    auto euc = run(open_delta(rows, 2, Metric::Euclidean).segment, q, {}, 2);
    ASSERT_TRUE(euc.ok());
    ASSERT_EQ(euc->candidates.size(), 2u);
    EXPECT_EQ(euc->candidates[0].node_id, vt::node(3));  // nearest: the 0.9 rows, the smaller id
    EXPECT_EQ(euc->candidates[1].node_id, vt::node(5));
    // The 0.9 rows are 0.01 + 0.19 = 0.2 away in squared distance, about 0.447 as a plain
    // distance, so either form is under the bound.
    EXPECT_LT(euc->candidates[0].score, 0.5f);
}

TEST(VectorRound, DeltaEdges) {
    std::vector<Row> rows;
    // Ten rows at four a page fill pages of 4, 4 and 2. All are red with the flag false, so a
    // filter on red admits everything and one on a true flag admits nothing.
    for (uint64_t i = 0; i < 10; ++i) rows.push_back({vt::node(i), 5 + i, {1.0f, float(i)}, "red", false});
    const Delta d = open_delta(rows, 2, Metric::Dot);
    const std::vector<float> q = {1.0f, 1.0f};

    // No row passes: nothing, matched 0, exhausted.
    auto none = run(d.segment, q, canonical({{"flag", {Value::boolean(true)}}}), 5);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->candidates.empty());
    EXPECT_EQ(none->matched, 0u);
    EXPECT_TRUE(none->exhausted);

    // A value listed twice reads its posting once: 3 pages and 1 posting.
    const uint64_t before = d.source->reads;
    ASSERT_TRUE(run(d.segment, q, canonical({{"colour", {Value::str("red"), Value::str("red")}}}), 5).ok());
    EXPECT_EQ(d.source->reads - before, 3u + 1u);

    // Budget 0: nothing read, nothing reserved, reported exhausted.
    const uint64_t at_zero = d.source->reads;
    auto empty = run(d.segment, q, {}, 0, SearchWorkspacePool(0));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->candidates.empty() && empty->exhausted);
    EXPECT_EQ(d.source->reads, at_zero);

    // Query checks, then the workspace.
    EXPECT_EQ(invariant_text(run(d.segment, std::vector<float>{1.0f}, {}, 1).error()),
              "vector v6 query dimension 1 != index dimension 2");
    // The length is right here, so the query passes the dimension check and reaches the one for
    // finite values.
    EXPECT_EQ(invariant_text(run(d.segment, std::vector<float>{1.0f, std::nanf("")}, {}, 1).error()),
              "vector v6 query contains a non-finite component");
    // The workspace formula checked in the next test contains 65536 as a fixed part. With a budget
    // of 1 it adds 48 * 2 and the page, so a pool of exactly 65536 is too small.
    auto refused = run(d.segment, q, {}, 1, SearchWorkspacePool(65536));
    ASSERT_FALSE(refused.ok());
    const auto* ws = refused.error().get_if<storage_error::QueryWorkspaceExceeded>();
    ASSERT_NE(ws, nullptr) << refused.error().message();
    EXPECT_EQ(std::string(ws->operation), "vector v6 exact search");
}

TEST(VectorRound, WorkspaceCountsHeapPageAndFilterPhase) {
    std::vector<Row> rows;
    // Odd rows are red, which makes 100, and rows 0 to 2 have the flag set. With up to 256 rows a
    // page they all share one page.
    for (uint64_t i = 0; i < 200; ++i) rows.push_back({vt::node(i), 5 + i, {1.0f, float(i)}, i % 2 ? "red" : "blue", i < 3});
    const Delta d = open_delta(rows, 2, Metric::Cosine, 256);
    const auto& footer = d.segment.delta->footer;
    // The expected size below is worked out from pages[0] alone, so a second page would invalidate
    // it.
    ASSERT_EQ(footer.pages.size(), 1u);
    const uint64_t page = 64 * 200 + 3 * footer.pages[0].block.raw_len;
    // 48 * 11 is the budget of 10 plus one more entry, 528 bytes. Without filters only the page
    // and the fixed part are added.
    EXPECT_EQ(vg6_round_workspace_bytes(*d.segment.delta, {}, 10), 48 * 11 + page + 65536);

    // "flag" true: 3 rows, sparse, 24 bytes of ordinals; "colour" red: 100 rows, dense (32 bytes).
    auto raw_of = [&](const char* property, const FilterValue& v) -> uint64_t {
        for (const auto& p : footer.filters)
            if (p.property == property)
                for (const auto& e : p.values)
                    if (e.value == v) return e.block.raw_len;
        // Reached when the footer lacks the property or the value. The lambda returns a number, so
        // it records the failure and carries on with 0.
        ADD_FAILURE() << property;
        return 0;
    };
    const uint64_t flag_raw = raw_of("flag", FilterValue::of_bool(true));
    const uint64_t red_raw = raw_of("colour", FilterValue::of_str("red"));
    const auto filters = canonical({{"flag", {Value::boolean(true)}}, {"colour", {Value::str("red")}}});
    const uint64_t first = 2 * flag_raw + 24;
    // One bit for each of 200 rows takes 25 bytes, rounded up to four 8-byte words, hence 32. The
    // extra 24 is the flag result, still held while the colour posting is worked on.
    const uint64_t second = 2 * red_raw + 32 + 24;
    // The filters are handled one after the other, so the larger of the two phases counts and not
    // their sum.
    EXPECT_EQ(vg6_round_workspace_bytes(*d.segment.delta, filters, 10), 48 * 11 + page + std::max(first, second) + 65536);
}

}  // namespace
}  // namespace korvel::search_lsm_read
