/*
 * Pins the exact text of equality keys and the view that claimant_delta draws from a node's
 * serialized write record. The first test runs a table of values through equality_key and compares
 * whole strings, so a change to the encoding shows up here. The second serializes one record with
 * to_json and reads that text back under different label name lists and property filters.
 */
#include "storage/unique_index/claimant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/write_records.h"

namespace korvel {
namespace {

TEST(EqualityKeyTest, TextsPerKind) {
    struct Case {
        const char* name;
        Value value;
        // nullopt means the value gives no key, which is distinct from the empty text that an
        // empty string gives.
        std::optional<std::string> key;
    };
    // Integers, dates and date-times are written in hex with the sign bit flipped, so text order
    // follows numeric order: -1 gives 7fffffffffffffff and 0 gives 8000000000000000. Floats keep
    // their bit pattern, except that -0.0 folds into 0.0. Strings carry no prefix, so one that
    // spells an integer key yields the same text as that integer.
    const Case cases[] = {
        {"true", Value::boolean(true), "b:1"},
        {"false", Value::boolean(false), "b:0"},
        {"zero", Value::i64(0), "i:8000000000000000"},
        {"minus one", Value::i64(-1), "i:7fffffffffffffff"},
        {"one", Value::i64(1), "i:8000000000000001"},
        {"float one", Value::f64(1.0), "f:3ff0000000000000"},
        {"float zero", Value::f64(0.0), "f:0000000000000000"},
        {"float minus zero", Value::f64(-0.0), "f:0000000000000000"},
        {"NaN", Value::f64(std::nan("")), std::nullopt},
        {"string", Value::str("ab"), "ab"},
        {"bytes", Value::bytes(std::string("\x00\xff", 2)), "x:00ff"},
        {"date", Value::date(-1), "d:7fffffff"},
        {"date-time", Value::date_time(0), "t:8000000000000000"},
        {"null", Value::null(), std::nullopt},
        {"vector", Value::vec({1.0f}), std::nullopt},
        {"list", Value::list({}), std::nullopt},
        {"map", Value::map({}), std::nullopt},
        {"integer minimum", Value::i64(std::numeric_limits<int64_t>::min()), "i:0000000000000000"},
        {"integer five", Value::i64(5), "i:8000000000000005"},
        {"float minus one and a half", Value::f64(-1.5), "f:bff8000000000000"},
        {"empty string is a key", Value::str(""), ""},
        {"string spelling an integer key", Value::str("i:8000000000000005"), "i:8000000000000005"},
        {"empty bytes", Value::bytes(""), "x:"},
        {"date zero", Value::date(0), "d:80000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(equality_key(c.value), c.key) << c.name;
}

TEST(ClaimantDeltaTest, ViewsOfRecords) {
    NodeId node = NodeId::generate();
    std::vector<std::string> names{"A", "B"};
    NodeWriteRecord rec;
    // Label ids are positions in names, so 0 and 1 resolve to A and B.
    rec.labels = {0, 1};
    rec.properties = {{"k", Value::i64(1)}, {"n", Value::null()}, {"s", Value::str("x")}};
    const std::string json = rec.to_json();

    auto absent = unique_index::claimant_delta(nullptr, node, names, nullptr);
    ASSERT_TRUE(absent.ok());
    EXPECT_EQ(*absent, ClaimantRecord{});

    auto all = unique_index::claimant_delta(&json, node, names, nullptr);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->labels, (std::set<std::string>{"A", "B"}));
    EXPECT_EQ(all->keys, (std::map<std::string, std::string>{{"k", "i:8000000000000001"}, {"s", "x"}}));

    // The filter narrows the keys but not the labels: n is tracked yet null, so no key results
    // while both labels remain.
    std::set<std::string> tracked{"n"};
    auto only_null = unique_index::claimant_delta(&json, node, names, &tracked);
    ASSERT_TRUE(only_null.ok());
    EXPECT_EQ(only_null->labels.size(), 2u);
    EXPECT_TRUE(only_null->keys.empty());

    auto unknown = unique_index::claimant_delta(&json, node, {"A"}, nullptr);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "invariant violation: memtable claimant delta for node " +
                                             node.to_string() + " references unknown label id 1");
    std::string bad = "{";
    EXPECT_FALSE(unique_index::claimant_delta(&bad, node, names, nullptr).ok());
}

}  // namespace
}  // namespace korvel
