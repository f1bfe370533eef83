// Rows over a shared slot table: random bindings against a name-keyed map model, tables past the
// scanned size, concurrent interning, and which table the rows of an execution share.
#include "query/exec/row.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "soak.h"

namespace korvel {
namespace {

using Model = std::map<std::string, RuntimeValue, std::less<>>;

// The row as "name=value;" in its walk order, which must be the model's.
std::string walk(const Row& row) {
    std::string out;
    for (auto it = row.begin(); it != row.end(); ++it) {
        out += it->first + "=";
        RuntimeValue::canonical_key(out, it->second);
        out += ";";
    }
    return out;
}

std::string walk(const Model& m) {
    std::string out;
    for (const auto& [name, value] : m) {
        out += name + "=";
        RuntimeValue::canonical_key(out, value);
        out += ";";
    }
    return out;
}

// Random bindings on rows of one shared table, of their own tables, and of none, each step
// checked against a map: lookups, walk order, merges across tables, equality.
TEST(Row, RandomBindingsMatchAMapModel) {
    const uint64_t seed = testing::soak_seed(79);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    // Names sharing prefixes, an empty name and enough of them to pass the table's scanned size.
    std::vector<std::string> names{"", "a", "ab", "b", "n", "n0", "n1", "nn", "x", "z"};
    for (int i = 0; i < 20; ++i) names.push_back("v" + std::to_string(i));
    auto name = [&] { return names[rng() % names.size()]; };
    auto value = [&] { return RuntimeValue::integer(static_cast<int64_t>(rng() % 5)); };

    auto shared = std::make_shared<SlotTable>();
    // Every name added in name order up front: slots order as names, and rows bound by slot
    // are searched by slot.
    auto ordered = std::make_shared<SlotTable>();
    {
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        for (const std::string& n : sorted) ordered->intern(n);
    }
    ASSERT_TRUE(ordered->ordered());
    const int rounds = testing::soak_rounds(2000, 200);
    for (int round = 0; round < rounds; ++round) {
        std::vector<Row> rows;
        std::vector<Model> models(5);
        rows.emplace_back(ordered);
        rows.emplace_back(shared);
        rows.emplace_back(shared);
        rows.emplace_back(std::make_shared<SlotTable>());
        rows.emplace_back();
        for (int step = 0; step < 40; ++step) {
            const size_t r = rng() % rows.size();
            Row& row = rows[r];
            Model& m = models[r];
            const std::string n = name();
            switch (rng() % 8) {
                case 0: {
                    const RuntimeValue v = value();
                    const bool added = row.insert_or_assign(n, v).second;
                    EXPECT_EQ(added, m.insert_or_assign(n, v).second);
                    break;
                }
                case 1: {
                    const RuntimeValue v = value();
                    auto [it, added] = row.emplace(n, v);
                    auto [mit, madded] = m.emplace(n, v);
                    EXPECT_EQ(added, madded);
                    EXPECT_EQ(it->first, mit->first);
                    EXPECT_EQ(it->second, mit->second);
                    break;
                }
                case 2:
                    EXPECT_EQ(row.erase(n), m.erase(n));
                    break;
                case 3:
                    row[n] = value();
                    m[n] = row.at(n);
                    break;
                case 4: {
                    const size_t other = rng() % rows.size();
                    row.assign_all(rows[other]);
                    for (const auto& [k, v] : models[other]) m.insert_or_assign(k, v);
                    break;
                }
                case 5: {
                    const size_t other = rng() % rows.size();
                    Row copy = rows[other];
                    EXPECT_EQ(copy, rows[other]);
                    row = std::move(copy);
                    m = models[other];
                    break;
                }
                case 6: {
                    // By slot: of the row's own table, of another, or into a row without one;
                    // replacing, or only where the name is unbound.
                    const std::shared_ptr<SlotTable>& pick = rng() % 2 ? ordered : shared;
                    const auto& table = row.shared_table() && rng() % 3 ? row.shared_table() : pick;
                    const RuntimeValue v = value();
                    if (rng() % 2) {
                        EXPECT_EQ(row.emplace(table, table->intern(n), v), m.emplace(n, v).second) << n;
                    } else {
                        row.insert_or_assign(table, table->intern(n), v);
                        m.insert_or_assign(n, v);
                    }
                    break;
                }
                default: {
                    auto it = row.find(n);
                    auto mit = m.find(n);
                    ASSERT_EQ(it == row.end(), mit == m.end()) << n;
                    if (mit != m.end()) {
                        EXPECT_EQ(it->second, mit->second);
                    }
                    EXPECT_EQ(row.contains(n), m.contains(n));
                }
            }
            ASSERT_EQ(walk(row), walk(m)) << "round " << round << " step " << step;
            ASSERT_EQ(row.size(), m.size());
        }
        for (size_t a = 0; a < rows.size(); ++a)
            for (size_t b = 0; b < rows.size(); ++b)
                EXPECT_EQ(rows[a] == rows[b], models[a] == models[b]) << a << " vs " << b;
    }
}

TEST(Row, TableKeepsSlotsPastItsScannedSizeAndUnderConcurrentInterning) {
    SlotTable table;
    std::vector<std::thread> threads;
    std::vector<std::vector<uint32_t>> seen(4, std::vector<uint32_t>(200));
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const int k = (i * 7 + t * 13) % 200;
                seen[t][k] = table.intern("name" + std::to_string(k));
            }
        });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(table.size(), 200u);
    for (int k = 0; k < 200; ++k) {
        const std::string n = "name" + std::to_string(k);
        const uint32_t slot = table.find(n);
        ASSERT_NE(slot, SlotTable::kNone) << n;
        EXPECT_EQ(table.name(slot), n);
        for (int t = 0; t < 4; ++t) EXPECT_EQ(seen[t][k], slot) << n;
    }
    EXPECT_EQ(table.find("name200"), SlotTable::kNone);
    EXPECT_EQ(table.find(""), SlotTable::kNone);
}

TEST(Row, RowsOfOneExecutionShareItsTable) {
    const SlotTable* outer_table = nullptr;
    {
        const RowSlotsScope scope;
        Row a;
        a.emplace("n", RuntimeValue::integer(1));
        outer_table = a.table();
        {
            const RowSlotsScope inner;
            Row b;
            b.emplace("m", RuntimeValue::integer(2));
            EXPECT_EQ(b.table(), outer_table);
        }
        Row c;
        c.emplace("k", RuntimeValue::null());
        EXPECT_EQ(c.table(), outer_table);
        // A row made on another thread while the scope lives takes that thread's own table and
        // still merges by name.
        Row d;
        std::thread([&] { d.emplace("n", RuntimeValue::integer(3)); }).join();
        EXPECT_NE(d.table(), outer_table);
        a.assign_all(d);
        EXPECT_EQ(a.at("n"), RuntimeValue::integer(3));
    }
    Row e;
    e.emplace("n", RuntimeValue::integer(1));
    EXPECT_NE(e.table(), outer_table);
    // Unbound names are out of range, as for a map.
    EXPECT_THROW((void)e.at("missing"), std::out_of_range);
}

}  // namespace
}  // namespace korvel
