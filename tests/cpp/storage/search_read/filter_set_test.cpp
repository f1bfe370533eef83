// Native filter sets: the form each operation yields at the sparse/dense boundary, the three
// failures, and random operations against a plain set model.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "storage/search_read/filter_set.h"

namespace korvel::search_lsm_read {
namespace {

using Form = FilterSet::Form;

std::string invariant_text(const StorageError& e) {
    if (auto* i = e.get_if<storage_error::Invariant>()) return i->message;
    return "other: " + e.message();
}

std::string bitmap_of(std::initializer_list<uint64_t> ordinals, uint64_t rows) {
    std::string b((rows + 63) / 64 * 8, '\0');
    for (uint64_t o : ordinals) b[o / 8] = static_cast<char>(b[o / 8] | (1 << (o % 8)));
    return b;
}

TEST(FilterSet, FormsAtTheBoundary) {
    struct Case {
        const char* name;
        FilterSet a, b;
        uint64_t rows;
        bool unite;
        FilterSet want;
    };
    const std::vector<Case> cases = {
        {"128 rows, one distinct ordinal stays sparse", FilterSet::sparse({5}), FilterSet::sparse({5}), 128, true,
         FilterSet::sparse({5})},
        {"128 rows, two ordinals become 16 bytes", FilterSet::sparse({5}), FilterSet::sparse({70}), 128, true,
         FilterSet::dense(bitmap_of({5, 70}, 128))},
        {"64 rows, nothing stays sparse", FilterSet::sparse({}), FilterSet::sparse({}), 64, true, FilterSet::sparse({})},
        {"64 rows, one ordinal becomes 8 bytes", FilterSet::sparse({}), FilterSet::sparse({63}), 64, true,
         FilterSet::dense(bitmap_of({63}, 64))},
        {"0 rows, two empty sets are a bitmap of 0 bytes", FilterSet::sparse({}), FilterSet::sparse({}), 0, true,
         FilterSet::dense("")},
        {"dense or dense", FilterSet::dense(bitmap_of({1}, 64)), FilterSet::dense(bitmap_of({2}, 64)), 64, true,
         FilterSet::dense(bitmap_of({1, 2}, 64))},
        {"sparse into dense", FilterSet::sparse({9}), FilterSet::dense(bitmap_of({1}, 64)), 64, true,
         FilterSet::dense(bitmap_of({1, 9}, 64))},
        {"dense and dense without a common bit is empty sparse", FilterSet::dense(bitmap_of({1}, 64)),
         FilterSet::dense(bitmap_of({2}, 64)), 64, false, FilterSet::sparse({})},
        {"dense and dense with one bit in 128 rows stays dense", FilterSet::dense(bitmap_of({1, 3}, 128)),
         FilterSet::dense(bitmap_of({1}, 128)), 128, false, FilterSet::dense(bitmap_of({1}, 128))},
        {"dense and dense with one bit in 192 rows is sparse", FilterSet::dense(bitmap_of({100, 3}, 192)),
         FilterSet::dense(bitmap_of({100}, 192)), 192, false, FilterSet::sparse({100})},
        {"dense and sparse keeps the list's order and drops what leaves the bitmap",
         FilterSet::dense(bitmap_of({2, 7, 40}, 64)), FilterSet::sparse({2, 40, 63, 500}), 64, false,
         FilterSet::sparse({2, 40})},
        {"sparse and sparse", FilterSet::sparse({1, 4, 9}), FilterSet::sparse({4, 9, 12}), 64, false,
         FilterSet::sparse({4, 9})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.unite ? FilterSet::union_sets(c.a, c.b, c.rows) : FilterSet::intersect(c.a, c.b, c.rows);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, c.want);
    }
    EXPECT_FALSE(FilterSet::dense("").contains(0));
    EXPECT_FALSE(FilterSet::dense(bitmap_of({1}, 64)).contains(64));
}

TEST(FilterSet, Failures) {
    const std::string rows_msg = "vector v6 filter ordinal leaves vector rows";
    const std::string diverged = "vector v6 dense query filter lengths diverged";
    // An ordinal equal to the row count, met while converting to dense or setting a bit.
    EXPECT_EQ(invariant_text(FilterSet::union_sets(FilterSet::sparse({0}), FilterSet::sparse({64}), 64).error()),
              rows_msg);
    EXPECT_EQ(invariant_text(
                  FilterSet::union_sets(FilterSet::dense(bitmap_of({}, 64)), FilterSet::sparse({64}), 64).error()),
              rows_msg);
    // Below the row count but past a bitmap that is too short for it.
    EXPECT_EQ(invariant_text(FilterSet::union_sets(FilterSet::dense(std::string(8, '\0')), FilterSet::sparse({70}), 128)
                                 .error()),
              "vector v6 filter ordinal leaves bitmap");
    EXPECT_EQ(invariant_text(FilterSet::union_sets(FilterSet::dense(std::string(8, '\0')),
                                                   FilterSet::dense(std::string(16, '\0')), 128)
                                 .error()),
              diverged);
    EXPECT_EQ(invariant_text(FilterSet::intersect(FilterSet::dense(std::string(8, '\0')),
                                                  FilterSet::dense(std::string(16, '\0')), 128)
                                 .error()),
              diverged);
}

TEST(FilterSet, RandomOperationsMatchASetModel) {
    std::mt19937_64 rng(20261217);
    for (int round = 0; round < 300; ++round) {
        const uint64_t rows = rng() % 300;
        auto random_set = [&](std::set<uint64_t>& model) {
            const uint64_t n = rows == 0 ? 0 : rng() % (rng() % 2 ? 4 : rows + 1);
            for (uint64_t i = 0; i < n; ++i) model.insert(rng() % rows);
            if (rng() % 2) return FilterSet::sparse({model.begin(), model.end()});
            std::string b((rows + 63) / 64 * 8, '\0');
            for (uint64_t o : model) b[o / 8] = static_cast<char>(b[o / 8] | (1 << (o % 8)));
            return FilterSet::dense(b);
        };
        std::set<uint64_t> ma, mb;
        FilterSet a = random_set(ma), b = random_set(mb);
        const bool unite = rng() % 2;
        auto r = unite ? FilterSet::union_sets(a, b, rows) : FilterSet::intersect(a, b, rows);
        ASSERT_TRUE(r.ok()) << r.error().message();
        std::set<uint64_t> want;
        for (uint64_t o = 0; o < rows; ++o)
            if (unite ? (ma.count(o) || mb.count(o)) : (ma.count(o) && mb.count(o))) want.insert(o);
        for (uint64_t o = 0; o < rows + 8; ++o) ASSERT_EQ(r->contains(o), want.count(o) == 1) << "ordinal " << o;
        if (r->form == Form::Sparse) {
            EXPECT_TRUE(std::is_sorted(r->ordinals.begin(), r->ordinals.end()));
        } else {
            EXPECT_EQ(r->bitmap.size(), (rows + 63) / 64 * 8);
        }
    }
}

}  // namespace
}  // namespace korvel::search_lsm_read
