// ORDER BY: the value order, the full and the bounded sort, and their agreement on random keys.
#include <cmath>
#include <limits>
#include <random>

#include "query/exec/walker/checked_sort.h"
#include "query/exec/walker/sort.h"
#include "query/exec/walker/value_order.h"
#include "query/exec/walker/walker_fixture.h"
#include "soak.h"

namespace korvel::walker::testing {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

Rows indexed_rows(const std::vector<RuntimeValue>& xs) {
    Rows rows;
    for (size_t i = 0; i < xs.size(); ++i) rows.push_back(Row{{"i", RuntimeValue::integer(int64_t(i))}, {"x", xs[i]}});
    return rows;
}
std::vector<plan::SortKey> by_x(bool desc) { return {{ex("x"), desc}}; }
std::string xs_of(const RowsResult& r) {
    if (!r.ok()) return "error: " + r.error().message();
    std::string out;
    for (const Row& row : *r) out += (out.empty() ? "" : " ") + row.at("x").debug();
    return out;
}

TEST(WalkerSort, OrdersNullsNumbersAndKinds) {
    using V = RuntimeValue;
    struct Case {
        std::vector<RuntimeValue> xs;
        bool desc;
        std::string expected;
    } cases[] = {
        {{V::integer(3), V::null(), V::integer(1)}, false, "Integer(1) Integer(3) Null"},
        {{V::integer(3), V::null(), V::integer(1)}, true, "Null Integer(3) Integer(1)"},
        {{V::integer(2), V::float64(1.5)}, false, "Float(1.5) Integer(2)"},
        // NaN after every number, so the order is total and the rest still sorts.
        {{V::integer(3), V::float64(kNaN), V::integer(1)}, false, "Integer(1) Integer(3) Float(NaN)"},
        {{V::integer(3), V::float64(kNaN), V::integer(1)}, true, "Float(NaN) Integer(3) Integer(1)"},
        // Kinds by rank: String before Boolean before numbers.
        {{V::integer(1), V::string("b"), V::boolean(false), V::string("a")}, false,
         "String(\"a\") String(\"b\") Bool(false) Integer(1)"},
        // Equal numbers of both kinds tie and keep input order.
        {{V::float64(1.0), V::integer(1), V::float64(-0.0), V::float64(0.0)}, false,
         "Float(-0.0) Float(0.0) Float(1.0) Integer(1)"},
        // Exact integer-float comparison beyond 2^53.
        {{V::integer((int64_t(1) << 53) + 1), V::float64(9007199254740992.0), V::integer(int64_t(1) << 53)}, false,
         "Float(9007199254740992.0) Integer(9007199254740992) Integer(9007199254740993)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xs_of(sort_rows(indexed_rows(c.xs), by_x(c.desc), {})), c.expected);
        auto first_two = sort_rows(indexed_rows(c.xs), by_x(c.desc), {});
        first_two->resize(std::min<size_t>(2, first_two->size()));
        EXPECT_EQ(xs_of(sort_rows_bounded(indexed_rows(c.xs), by_x(c.desc), {}, 2)), xs_of(first_two));
    }
}

TEST(WalkerSort, BoundedSortEdges) {
    // k = 0 evaluates no key: the failing key is never reached.
    Rows bad{Row{{"x", RuntimeValue::string("a")}}};
    const std::vector<plan::SortKey> failing{{ex("x + 1 * 'q'"), false}};
    EXPECT_EQ(xs_of(sort_rows_bounded(bad, failing, {}, 0)), "");
    EXPECT_EQ(xs_of(sort_rows_bounded(bad, failing, {}, 3)).substr(0, 6), "error:");
    // An error in the last row fails the whole sort.
    Rows last = indexed_rows({RuntimeValue::integer(1), RuntimeValue::integer(2), RuntimeValue::string("z")});
    EXPECT_EQ(xs_of(sort_rows(last, {{ex("x - 1"), false}}, {})).substr(0, 6), "error:");
}

// A random key of a mixed kind: nulls, NaN, integers, equal floats, strings, booleans, lists.
RuntimeValue random_sort_key(std::mt19937_64& rng) {
    switch (rng() % 8) {
        case 0: return RuntimeValue::null();
        case 1: return RuntimeValue::float64(kNaN);
        case 2: return RuntimeValue::integer(int64_t(rng() % 5));
        case 3: return RuntimeValue::float64(double(rng() % 5) / 2);
        case 4: return RuntimeValue::string(std::string(1, char('a' + rng() % 3)));
        case 5: return RuntimeValue::boolean(rng() % 2);
        case 6: return RuntimeValue::list({RuntimeValue::integer(int64_t(rng() % 2))});
        default: return RuntimeValue::float64(-0.0);
    }
}

TEST(WalkerSort, BoundedSortIsThePrefixOfTheFullSortOnRandomKeys) {
    const uint64_t seed = korvel::testing::soak_seed(44);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const int rounds = korvel::testing::soak_rounds(3000, 300);
    for (int round = 0; round < rounds; ++round) {
        const size_t n = rng() % 40;
        Rows rows;
        for (size_t i = 0; i < n; ++i)
            rows.push_back(Row{{"a", random_sort_key(rng)}, {"b", random_sort_key(rng)}, {"i", RuntimeValue::integer(int64_t(i))}});
        const std::vector<plan::SortKey> items{{ex("a"), bool(rng() % 2)}, {ex("b"), bool(rng() % 2)}};
        auto full = sort_rows(rows, items, {});
        ASSERT_TRUE(full.ok());
        // Sorted: no later row compares less than an earlier one, ties in input order.
        std::vector<bool> desc{items[0].descending, items[1].descending};
        for (size_t i = 0; i + 1 < full->size(); ++i) {
            const Row& x = (*full)[i];
            const Row& y = (*full)[i + 1];
            const auto c = compare_sort_keys({x.at("a"), x.at("b")}, {y.at("a"), y.at("b")}, desc);
            ASSERT_TRUE(c < 0 || (c == 0 && *x.at("i").get_if<int64_t>() < *y.at("i").get_if<int64_t>()));
        }
        const uint64_t k = rng() % (n + 3);
        auto bounded = sort_rows_bounded(rows, items, {}, k);
        ASSERT_TRUE(bounded.ok());
        Rows prefix(full->begin(), full->begin() + std::min<size_t>(k, full->size()));
        ASSERT_EQ(show_rows(*bounded), show_rows(prefix)) << "k=" << k;
    }
}

// Long sorts go in pieces with a stop between them: the pieces must give exactly the stable
// order (ties in input order) at every length around the pieces' edges, and a stop at any of
// the asks ends the sort with false.
TEST(WalkerSort, StoppableSortIsStableAcrossItsPiecesAndStopsAtAnyAsk) {
    std::mt19937_64 rng(7);
    for (size_t n : {size_t{0}, size_t{1}, size_t{2047}, size_t{2048}, size_t{2049}, size_t{4096}, size_t{6145},
                     size_t{20000}}) {
        SCOPED_TRACE("n=" + std::to_string(n));
        // (key, arrival): few distinct keys, so most elements tie with many others.
        std::vector<std::pair<int, size_t>> v;
        for (size_t i = 0; i < n; ++i) v.emplace_back(int(rng() % 13), i);
        auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
        auto want = v;
        std::stable_sort(want.begin(), want.end(), by_key);
        auto got = v;
        size_t asks = 0;
        ASSERT_TRUE(stoppable_stable_sort(got, by_key, [&] {
            ++asks;
            return false;
        }));
        EXPECT_EQ(got, want);
        // One ask per piece at least; a stop at any of them is a stop.
        EXPECT_GE(asks, (n + 2047) / 2048);
        for (size_t stop_at = 1; stop_at <= asks; stop_at += 1 + asks / 8) {
            auto cut = v;
            size_t seen = 0;
            EXPECT_FALSE(stoppable_stable_sort(cut, by_key, [&] { return ++seen == stop_at; })) << stop_at;
        }
    }
}

// sort_rows over more rows than one piece holds: the same stable order as a plain stable sort
// of the keys.
TEST(WalkerSort, LongSortKeepsTiesInInputOrder) {
    std::mt19937_64 rng(11);
    Rows rows;
    std::vector<std::pair<int64_t, int64_t>> keys;  // (x, i)
    for (int64_t i = 0; i < 9000; ++i) {
        const int64_t x = int64_t(rng() % 50);
        rows.push_back(Row{{"i", RuntimeValue::integer(i)}, {"x", RuntimeValue::integer(x)}});
        keys.emplace_back(x, i);
    }
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    auto sorted = sort_rows(std::move(rows), by_x(true), {});
    ASSERT_TRUE(sorted.ok());
    ASSERT_EQ(sorted->size(), keys.size());
    for (size_t at = 0; at < keys.size(); ++at)
        ASSERT_EQ(*(*sorted)[at].at("i").get_if<int64_t>(), keys[at].second) << at;
}

}  // namespace
}  // namespace korvel::walker::testing
