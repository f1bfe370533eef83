/*
 * Checks the text that value_literal gives a Value in Cypher's style, for single kinds from a
 * table and for a list long enough to be cut short.
 */
#include "core/value_literal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korvel {
namespace {

TEST(ValueLiteral, EachKindAsCypherWritesIt) {
    // The int8 vector is shown with its scale applied: codes 2 and -4 at 0.5 give 1.0 and -2.0. A
    // string of 100 characters keeps 80, with the dots inside the quotes, and date(19724) counts
    // days from 1970-01-01.
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value::null(), "null"},
        {Value::boolean(true), "true"},
        {Value::i64(-42), "-42"},
        // A float keeps a decimal point so it does not read as an integer.
        {Value::f64(2.0), "2.0"},
        {Value::f64(0.1), "0.1"},
        {Value::f64(1e300), "1e+300"},
        {Value::f64(std::nan("")), "NaN"},
        {Value::f64(-std::numeric_limits<double>::infinity()), "-Infinity"},
        {Value::str("a@x"), "'a@x'"},
        {Value::str("it's a \\ path"), "'it\\'s a \\\\ path'"},
        {Value::str(std::string(100, 'x')), "'" + std::string(80, 'x') + "...'"},
        {Value::bytes(std::string("\x00\x01\x02", 3)), "<3 bytes>"},
        {Value::vec({1.5f, -2.0f}), "[1.5, -2.0]"},
        {Value::vec_i8({2, -4}, 0.5f), "[1.0, -2.0]"},
        {Value::date(0), "date('1970-01-01')"},
        {Value::date(19724), "date('2024-01-02')"},
        {Value::date_time(1704164645000000), "datetime('2024-01-02T03:04:05Z')"},
        {Value::date_time(-1), "datetime('1969-12-31T23:59:59.999999Z')"},
        {Value::list({Value::i64(1), Value::str("b"), Value::null()}), "[1, 'b', null]"},
        {Value::map({{"k", Value::i64(1)}, {"name", Value::str("n")}}), "{k: 1, name: 'n'}"},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(value_literal(value), want) << value.debug();
}

TEST(ValueLiteral, LongCollectionsAreCutShort) {
    ValueList items;
    // Twenty items are well past the cut: the expected text keeps the first eight and ends in
    // dots.
    for (int i = 0; i < 20; ++i) items.push_back(Value::i64(i));
    EXPECT_EQ(value_literal(Value::list(items)), "[0, 1, 2, 3, 4, 5, 6, 7, ...]");
}

}  // namespace
}  // namespace korvel
