/*
 * Checks FilterSet, a set of row ordinals held either as a sorted list or as a bitmap, through its
 * union and intersection. Fixed tables pin which form a result takes near the size limits and
 * which message a bad operand gets. A seeded random test then compares both operations with
 * std::set, looking at membership and at the payload of whichever form came back.
 */
#include "storage/search_read/filter_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace korvel {
namespace {

using search_lsm_read::FilterSet;
using Form = FilterSet::Form;

// Builds a bitmap with the lowest bit of each byte first. Ordinal 100 lands in byte 100 / 8 = 12
// as bit 100 % 8 = 4. Each ordinal must be below the bitmap's bit count, since the index is not
// checked.
std::string bits(uint64_t rows, std::initializer_list<uint64_t> ordinals) {
    std::string b(FilterSet::bitmap_bytes(rows), '\0');
    for (uint64_t o : ordinals) b[o / 8] = static_cast<char>(b[o / 8] | (1 << (o % 8)));
    return b;
}

// The expected unions fit one rule: the list is kept while 8 bytes per ordinal come to less than
// the bitmap. At 128 rows the bitmap takes 16 bytes, so one ordinal (8) stays sparse and two (16)
// go dense. At 64 rows it takes 8, so one ordinal is already enough. At 0 rows both sides are 0
// and the result is dense.
TEST(FilterSet, FormRuleAtTheEdges) {
    struct Case {
        std::string name;
        uint64_t rows;
        FilterSet a, b;
        FilterSet united;
    };
    const std::vector<Case> cases = {
        {"128 rows, one ordinal stays sparse", 128, FilterSet::sparse({5}), FilterSet::sparse({5}),
         FilterSet::sparse({5})},
        {"128 rows, two ordinals go dense", 128, FilterSet::sparse({5}), FilterSet::sparse({100}),
         FilterSet::dense(bits(128, {5, 100}))},
        {"64 rows, nothing stays sparse", 64, FilterSet::sparse({}), FilterSet::sparse({}), FilterSet::sparse({})},
        {"64 rows, one ordinal goes dense", 64, FilterSet::sparse({}), FilterSet::sparse({63}),
         FilterSet::dense(bits(64, {63}))},
        {"0 rows: an empty dense set", 0, FilterSet::sparse({}), FilterSet::sparse({}), FilterSet::dense("")},
        {"dense with sparse", 128, FilterSet::sparse({1, 2}), FilterSet::dense(bits(128, {3})),
         FilterSet::dense(bits(128, {1, 2, 3}))},
    };
    for (const Case& c : cases) {
        auto got = FilterSet::unite(c.a, c.b, c.rows);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, c.united) << c.name;
    }
    // An empty bitmap has no byte for ordinal 0, so the lookup has to answer false instead of
    // reading it.
    EXPECT_FALSE(FilterSet::dense("").contains(0));
}

TEST(FilterSet, IntersectionsAndTheirForms) {
    // A dense intersection without bits becomes an empty sparse set.
    EXPECT_EQ(FilterSet::intersect(FilterSet::dense(bits(64, {1})), FilterSet::dense(bits(64, {2})), 64).value(),
              FilterSet::sparse({}));
    // Enough bits stay dense.
    EXPECT_EQ(FilterSet::intersect(FilterSet::dense(bits(64, {1, 2})), FilterSet::dense(bits(64, {1, 2, 3})), 64)
                  .value(),
              FilterSet::dense(bits(64, {1, 2})));
    // Dense with sparse keeps the sparse order and drops ordinals beyond the bitmap.
    EXPECT_EQ(FilterSet::intersect(FilterSet::sparse({3, 9, 70, 500}), FilterSet::dense(bits(128, {3, 70, 71})), 128)
                  .value(),
              FilterSet::sparse({3, 70}));
    // Intersecting with a sparse operand leaves the result sparse whatever its size. Ten rows
    // would need a 2-byte bitmap, yet the two ordinals stay a list.
    EXPECT_EQ(FilterSet::intersect(FilterSet::sparse({1, 4, 6}), FilterSet::sparse({4, 6, 8}), 10).value(),
              FilterSet::sparse({4, 6}));
}

TEST(FilterSet, RefusesOrdinalsOutsideTheRowsAndMismatchedBitmaps) {
    auto message = [](const StorageResult<FilterSet>& r) {
        // A call that succeeds turns into "ok", so it shows up as a plain text mismatch.
        return r ? std::string("ok") : r.error().get_if<storage_error::Invariant>()->message;
    };
    // With 64 rows the last valid ordinal is 63, which makes 64 the first one outside.
    EXPECT_EQ(message(FilterSet::unite(FilterSet::sparse({1}), FilterSet::sparse({64}), 64)),
              "vector v6 filter ordinal leaves vector rows");
    EXPECT_EQ(message(FilterSet::unite(FilterSet::dense(bits(64, {})), FilterSet::sparse({64}), 64)),
              "vector v6 filter ordinal leaves vector rows");
    // Ordinal 70 is valid for 128 rows, but the 8-byte bitmap ends at ordinal 63. The row check
    // passes and the bitmap check is the one that refuses.
    EXPECT_EQ(message(FilterSet::unite(FilterSet::dense(std::string(8, '\0')), FilterSet::sparse({70}), 128)),
              "vector v6 filter ordinal leaves bitmap");
    // Bitmaps of 8 and 16 bytes describe different row counts, so they are refused rather than
    // padded to a common length.
    EXPECT_EQ(message(FilterSet::unite(FilterSet::dense(bits(64, {})), FilterSet::dense(bits(128, {})), 128)),
              "vector v6 dense query filter lengths diverged");
    EXPECT_EQ(message(FilterSet::intersect(FilterSet::dense(bits(64, {})), FilterSet::dense(bits(128, {})), 128)),
              "vector v6 dense query filter lengths diverged");
}

// Random unions and intersections against a plain set, with the form rule checked on the way.
TEST(FilterSet, MatchesAPlainSet) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937_64 rng(7);
    for (int round = 0; round < 300; ++round) {
        const uint64_t rows = rng() % 300;
        auto make = [&](std::set<uint64_t>& oracle) {
            // The guard for 0 rows also protects the next line, where rng() % rows would divide by
            // zero. For 100 rows n is 0 to 26, and repeated draws collapse in the set.
            const uint64_t n = rows == 0 ? 0 : rng() % (rows / 4 + 2);
            for (uint64_t i = 0; i < n; ++i) oracle.insert(rng() % rows);
            std::vector<uint64_t> v(oracle.begin(), oracle.end());
            // The form is drawn at random and not by size, so the operations also meet pairs that
            // their own form rule would not produce.
            if (rng() % 2) return FilterSet::sparse(v);
            std::string b(FilterSet::bitmap_bytes(rows), '\0');
            for (uint64_t o : v) b[o / 8] = static_cast<char>(b[o / 8] | (1 << (o % 8)));
            return FilterSet::dense(b);
        };
        std::set<uint64_t> x, y;
        FilterSet a = make(x), b = make(y);
        const bool intersect = rng() % 2;
        auto got = intersect ? FilterSet::intersect(a, b, rows) : FilterSet::unite(a, b, rows);
        ASSERT_TRUE(got);
        std::set<uint64_t> want;
        if (intersect) {
            std::set_intersection(x.begin(), x.end(), y.begin(), y.end(), std::inserter(want, want.end()));
        } else {
            std::set_union(x.begin(), x.end(), y.begin(), y.end(), std::inserter(want, want.end()));
        }
        // Going 8 ordinals past the rows checks that spare bits of the last byte and ordinals
        // beyond the bitmap read as absent.
        for (uint64_t o = 0; o < rows + 8; ++o) ASSERT_EQ(got->contains(o), want.contains(o)) << round << " " << o;
        if (got->form() == Form::Sparse) {
            // The set iterates in ascending order, so this also requires the list to be sorted and
            // free of repeats.
            EXPECT_EQ(got->ordinals(), std::vector<uint64_t>(want.begin(), want.end()));
        } else {
            EXPECT_EQ(got->bitmap().size(), FilterSet::bitmap_bytes(rows));
        }
    }
}

}  // namespace
}  // namespace korvel
