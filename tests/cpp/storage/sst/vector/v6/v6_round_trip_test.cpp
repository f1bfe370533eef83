// Random mutation streams through the builder and back through the checked decoders, against a
// model of what the segment must hold.
#include <gtest/gtest.h>

#include <cmath>

#include "storage/sst/search_delta/filter_value_order.h"
#include "v6_fixture.h"
#include "soak.h"

namespace korvel::vector::v6::testing {
namespace {

using search_delta::FilterValue;

// Small pools make values repeat between rows, so postings gather several ordinals instead of one
// each. Integers run from -3 to 3, and dates and datetimes from -2 to 2, so negative values
// exercise the filter order too.
FilterValue random_value(std::mt19937_64& rng) {
    switch (rng() % 7) {
        case 0: return FilterValue::of_bool(rng() % 2);
        case 1: return FilterValue::of_i64(static_cast<int64_t>(rng() % 7) - 3);
        case 2: {
            // Both zeros are in the pool, so rows that differ just in the sign of zero can meet in
            // one property.
            const double pool[] = {0.0, -0.0, 1.0, -1.0, 2.5};
            return FilterValue::of_f64(pool[rng() % 5]);
        }
        // The length is 0 to 2, so the empty string turns up as a filter value.
        case 3: return FilterValue::of_str(std::string(rng() % 3, static_cast<char>('a' + rng() % 3)));
        case 4: return FilterValue::of_bytes(std::string(1 + rng() % 2, static_cast<char>(rng() % 256)));
        case 5: return FilterValue::of_date(static_cast<int32_t>(rng() % 5) - 2);
        default: return FilterValue::of_datetime(static_cast<int64_t>(rng() % 5) - 2);
    }
}

// The exact score in f64, summed one component after the other, rounded once.
float reference_score(Metric metric, std::span<const float> row, std::span<const float> query) {
    const size_t m = std::min(row.size(), query.size());
    // Negative zero is the start that leaves a sum unchanged, sign included: -0.0 + -0.0 stays
    // -0.0, while 0.0 + -0.0 gives 0.0. The test compares scores bit by bit, so starting from 0.0
    // would fail on a dot product made of negative zeros.
    double dot = -0.0, rr = -0.0, qq = -0.0, dist = -0.0;
    for (size_t i = 0; i < m; ++i) {
        const double r = row[i], q = query[i];
        dot += r * q;
        rr += r * r;
        qq += q * q;
        dist += (r - q) * (r - q);
    }
    switch (metric) {
        // A zero norm on either side scores 0 instead of dividing by zero.
        case Metric::Cosine: return query.empty() || rr == 0 || qq == 0 ? 0.0f : static_cast<float>(dot / (std::sqrt(rr) * std::sqrt(qq)));
        case Metric::Dot: return static_cast<float>(dot);
        case Metric::Euclidean: return static_cast<float>(std::sqrt(dist));
    }
    return 0;
}

TEST(VectorV6RoundTrip, RandomStreamsMatchTheModel) {
    const uint64_t seed = korvel::testing::test_seed();
    std::printf("vector v6 round trip seed %llu\n", static_cast<unsigned long long>(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const std::vector<std::string> names = {"a", "city", "zip"};
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The dimension runs from 1 to 9, so short vectors and odd lengths are both covered.
        const uint32_t dim = 1 + static_cast<uint32_t>(rng() % 9);
        const auto metric = static_cast<Metric>(rng() % 3);
        // Takes the first 0 to 3 names, so some rounds advertise no filter property.
        std::vector<std::string> props(names.begin(), names.begin() + static_cast<long>(rng() % 4));
        auto l = limits(rng() % 2 ? 524288 : 67108864);
        // Pages hold 1 to 40 rows at most, so the up to 399 steps of a round often span several
        // pages.
        l.max_rows_per_page = 1 + rng() % 40;
        std::vector<Step> steps;
        uint64_t next_id = rng() % 5;
        const size_t n = rng() % 400;
        for (size_t i = 0; i < n; ++i) {
            Step s;
            // Advancing by at least 1 keeps the ids strictly ascending and free of duplicates,
            // with gaps between them.
            next_id += 1 + rng() % 3;
            s.id = node(next_id);
            s.lsn = 1 + rng() % 1000;
            // About seven steps in ten carry a payload. The rest stay without one and are expected
            // back as suppressions.
            if (rng() % 10 < 7) {
                VectorV6Payload p;
                for (uint32_t j = 0; j < dim; ++j) p.vector.push_back(std::uniform_real_distribution<float>(-2, 2)(rng));
                for (const auto& name : props)
                    if (rng() % 5 != 0) p.filters.entries[name] = random_value(rng);
                s.payload = std::move(p);
            }
            steps.push_back(std::move(s));
        }
        const auto d = descriptor(dim, metric);
        // A value from -5 to 5 that the builder must carry unchanged into the segment stats.
        const int64_t delta = static_cast<int64_t>(rng() % 11) - 5;
        auto built = build(steps, d, context(props), l, delta);
        ASSERT_TRUE(built.ok()) << built.error().message();
        // An empty stream is a success without a segment, not an error.
        if (steps.empty()) {
            EXPECT_FALSE(built->has_value());
            continue;
        }
        ASSERT_TRUE(built->has_value());
        const Built& b = **built;
        auto decoded = decode_all(b.bytes, b.segment, d);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message();

        // Rows: every payload in order, numbered from 0.
        std::vector<const Step*> live;
        // These pointers refer into steps, which must not grow or be reordered from here on.
        for (const auto& s : steps)
            if (s.payload) live.push_back(&s);
        EXPECT_EQ(b.segment.live_payload_count, live.size());
        EXPECT_EQ(b.segment.mutation_count, steps.size());
        EXPECT_EQ(b.segment.suppress_count, steps.size() - live.size());
        EXPECT_EQ(b.segment.complete_filter_properties, props);
        EXPECT_EQ(b.segment.stats, SearchSegmentStats::vector(SearchStatValue::of_delta(delta)));
        // k counts rows across pages, so ordinals must continue from one page to the next. The
        // check after the loops catches rows that are missing at the end.
        size_t k = 0;
        std::vector<float> query(dim);
        for (auto& q : query) q = std::uniform_real_distribution<float>(-2, 2)(rng);
        for (const auto& page : decoded->pages) {
            for (size_t i = 0; i < page.size(); ++i, ++k) {
                ASSERT_LT(k, live.size());
                EXPECT_EQ(page.ordinal(i), k);
                EXPECT_EQ(page.node_ids[i], live[k]->id);
                EXPECT_EQ(page.lsns[i], live[k]->lsn);
                EXPECT_EQ(page.fingerprints[i], mutation_of(*live[k]).fingerprint);
                const auto row = page.row(i);
                ASSERT_TRUE(std::equal(row.begin(), row.end(), live[k]->payload->vector.begin(), live[k]->payload->vector.end()));
                const float got = exact_distance(metric, row, query);
                const float want = reference_score(metric, row, query);
                // Comparing bit patterns allows no rounding difference and tells 0.0 from -0.0,
                // which a float comparison would not.
                EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want)) << got << " " << want;
            }
        }
        EXPECT_EQ(k, live.size());

        // Versions: one record per step, live ordinals in push order.
        ASSERT_EQ(decoded->versions.size(), steps.size());
        // Advances on live steps alone: live, suppress, live gives ordinals 0 and 1, with the
        // suppression in between taking none.
        uint64_t ordinal = 0;
        for (size_t i = 0; i < steps.size(); ++i) {
            const auto& v = decoded->versions[i];
            EXPECT_EQ(v.node_id, steps[i].id);
            EXPECT_EQ(v.lsn, steps[i].lsn);
            EXPECT_EQ(v.payload_fingerprint, mutation_of(steps[i]).fingerprint);
            if (steps[i].payload) {
                EXPECT_EQ(v.operation, search_delta::SearchVersionRecord::Operation::Live);
                EXPECT_EQ(v.payload_ordinal, ordinal++);
            } else {
                EXPECT_EQ(v.operation, search_delta::SearchVersionRecord::Operation::Suppress);
            }
        }

        // Postings: per property, every distinct value in filter order with its ordinals.
        std::map<std::string, std::map<std::string, std::pair<FilterValue, std::vector<uint64_t>>>> model;
        // Creates an entry for each advertised property up front, so one that no row carries is
        // still expected, with an empty list of values.
        for (const auto& name : props) model[name];
        for (size_t r = 0; r < live.size(); ++r)
            for (const auto& [name, value] : live[r]->payload->filters.entries) {
                // Keying by the encoded filter key makes std::map iterate in that key's byte
                // order, which the position by position comparison below depends on.
                auto& slot = model[name][search_delta::ordered_filter_key(value)];
                slot.first = value;
                // Rows are visited in ordinal order and hold at most one value per property, so
                // each list is strictly ascending.
                slot.second.push_back(r);
            }
        ASSERT_EQ(decoded->postings.size(), model.size());
        for (const auto& [name, values] : model) {
            const auto& got = decoded->postings.at(name);
            ASSERT_EQ(got.size(), values.size()) << name;
            size_t j = 0;
            for (const auto& [key, want] : values) {
                EXPECT_EQ(got[j].first, want.first) << name;
                EXPECT_EQ(got[j].second, want.second) << name;
                ++j;
            }
        }
    }
}

}  // namespace
}  // namespace korvel::vector::v6::testing
