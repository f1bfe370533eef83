#include "core/stable_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace korvel {
namespace {

// Random keys with many ties, each element tagged with its input position: the result must be
// ordered by key and, among equal keys, by position (the reference sorts by both).
TEST(StableSortTest, OrdersByKeyAndKeepsTiesInInputOrder) {
    std::mt19937_64 rng(7);
    for (size_t n : {0, 1, 2, 15, 16, 17, 31, 32, 33, 100, 257, 1000, 4099}) {
        for (uint64_t distinct : {1, 3, 1000}) {
            std::vector<std::pair<uint64_t, size_t>> v;
            for (size_t i = 0; i < n; ++i) v.emplace_back(rng() % distinct, i);
            auto want = v;
            std::sort(want.begin(), want.end());
            korvel::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            ASSERT_EQ(v, want) << "n " << n << ", distinct keys " << distinct;
        }
    }
}

// Move-only elements through the merge passes (more than one run).
TEST(StableSortTest, MovesElementsThatCannotBeCopied) {
    std::vector<std::unique_ptr<std::pair<int, int>>> v;
    for (int i = 0; i < 50; ++i) v.push_back(std::make_unique<std::pair<int, int>>((i * 7) % 5, i));
    korvel::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a->first < b->first; });
    for (size_t i = 1; i < v.size(); ++i) {
        ASSERT_NE(v[i], nullptr);
        EXPECT_TRUE(*v[i - 1] < *v[i]) << "at " << i;
    }
}

// Two sorted halves with ties across them: merged by key, the first half's element first among
// equal keys, whatever the split point.
TEST(StableSortTest, InplaceMergeKeepsTheFirstRangeFirstOnTies) {
    std::mt19937_64 rng(11);
    for (size_t n : {0, 1, 2, 17, 100, 1000}) {
        std::vector<std::pair<uint64_t, size_t>> v;
        for (size_t i = 0; i < n; ++i) v.emplace_back(rng() % 7, i);
        const size_t mid = n / 3;
        auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
        korvel::stable_sort(v.begin(), v.begin() + static_cast<ptrdiff_t>(mid), by_key);
        korvel::stable_sort(v.begin() + static_cast<ptrdiff_t>(mid), v.end(), by_key);
        auto want = v;
        std::sort(want.begin(), want.end());
        korvel::inplace_merge(v.begin(), v.begin() + static_cast<ptrdiff_t>(mid), v.end(), by_key);
        ASSERT_EQ(v, want) << "n " << n;
    }
}

}  // namespace
}  // namespace korvel
