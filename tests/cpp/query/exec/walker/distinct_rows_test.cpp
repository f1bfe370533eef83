// Duplicate removal against a model that keys each row by its names and canonical values.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "query/exec/walker/row_sets.h"
#include "soak.h"

namespace korvel::walker {
namespace {

using KeyModel = std::vector<std::pair<std::string, std::string>>;

KeyModel key_model_of(const Row& row) {
    KeyModel m;
    for (const auto& [name, value] : row) {
        std::string key;
        RuntimeValue::canonical_key(key, value);
        m.emplace_back(name, key);
    }
    return m;
}

TEST(DistinctRows, KeepsFirstOfEachAsTheModelDoes) {
    const uint64_t seed = ::korvel::testing::soak_seed(7);
    KORVEL_SEED_TRACE(seed);
    const int rounds = ::korvel::testing::soak_rounds(1000, 60);
    std::mt19937_64 rng(seed);
    // Values that share canonical keys (0.0 / -0.0) and ones that do not (1 / 1.0, "1" / 1);
    // names chosen so that a name and a value could run into each other in a key.
    const std::vector<RuntimeValue> values = {
        RuntimeValue::integer(1),       RuntimeValue::float64(1.0), RuntimeValue::float64(0.0),
        RuntimeValue::float64(-0.0),   RuntimeValue::string("1"),   RuntimeValue::string("a=I1;"),
        RuntimeValue(),                 RuntimeValue::boolean(true), RuntimeValue::string(""),
        RuntimeValue::list({RuntimeValue::integer(1)})};
    const std::vector<std::string> names = {"a", "b", "a=I1;b", "k"};
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Even rounds: the rows of one execution. Odd: a table per row, each numbering the names
        // in another order, so equal slots do not mean equal names.
        const bool shared = round % 2 == 0;
        std::optional<RowSlotsScope> scope;
        if (shared) scope.emplace();
        const size_t n = rng() % 3000;
        Rows rows;
        for (size_t i = 0; i < n; ++i) {
            Row row;
            if (!shared) {
                auto own = std::make_shared<SlotTable>();
                std::vector<std::string> order = names;
                std::shuffle(order.begin(), order.end(), rng);
                for (const std::string& name : order) own->intern(name);
                row = Row(own);
            }
            const size_t width = rng() % 3;
            for (size_t b = 0; b < width; ++b)
                row.insert_or_assign(names[rng() % names.size()], values[rng() % values.size()]);
            rows.push_back(std::move(row));
        }
        std::set<KeyModel> seen;
        std::vector<KeyModel> expected;
        for (const Row& row : rows)
            if (seen.insert(key_model_of(row)).second) expected.push_back(key_model_of(row));
        const Rows kept = distinct_rows(rows);
        ASSERT_EQ(kept.size(), expected.size());
        for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(key_model_of(kept[i]), expected[i]) << "row " << i;
    }
}

// Rows of different tables (bound outside one execution) are told apart by name, not slot.
TEST(DistinctRows, RowsOfDifferentTablesCompareByName) {
    auto first = std::make_shared<SlotTable>();
    auto second = std::make_shared<SlotTable>();
    second->intern("z");  // `a` takes another slot here than in `first`
    Row a(first), b(second), c(second);
    a.insert_or_assign("a", RuntimeValue::integer(1));
    b.insert_or_assign("a", RuntimeValue::integer(1));
    c.insert_or_assign("z", RuntimeValue::integer(1));
    const Rows kept = distinct_rows({a, b, c});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_TRUE(kept[0].contains("a"));
    EXPECT_TRUE(kept[1].contains("z"));
}

}  // namespace
}  // namespace korvel::walker
