/*
 * Pins down how property predicates judge single values, whole rows and chunks. Tables of stored
 * values and operands go first through the typed comparison, then through predicate matching,
 * which builds on its result. Row matching then combines several predicates, and the chunk checks
 * ask the weaker question of whether statistics can rule a predicate out. The tests share no state
 * beyond the two scalar helpers.
 */
#include "storage/sst/predicates/property_predicate.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvel {
namespace {

using Op = PropertyPredicate::Op;

StatScalar f64(double v) {
    StatScalar s;
    s.kind = StatScalar::Kind::Float64;
    s.f = v;
    return s;
}
// The value is stored in the same field as a Float64, so only the kind tells them apart. The table
// uses 0.5, which is exact in both widths, so widening cannot disturb equality.
StatScalar f32(float v) {
    StatScalar s;
    s.kind = StatScalar::Kind::Float32;
    s.f = v;
    return s;
}

// The expected ordering is that of the stored value relative to the operand: false against true
// gives Less. Integers compare with dates and timestamps by number, but stored date and date-time
// values are Incomparable even with an operand holding the same number.
TEST(PropertyPredicate, TypedComparisonTable) {
    const double nan = std::nan("");
    struct Case { Value stored; StatScalar operand; Ordering want; };
    // The accented string starts with byte 0xC3, 195 unsigned, which is above 'z' at 122. A signed
    // char comparison would see -61 and give Less.
    std::vector<Case> cases = {
        {Value::boolean(false), StatScalar::boolean(true), Ordering::Less},
        {Value::i64(5), StatScalar::int32(5), Ordering::Equal},
        {Value::i64(5), StatScalar::date32(6), Ordering::Less},
        {Value::i64(-1), StatScalar::timestamp_micros(-2), Ordering::Greater},
        {Value::i64(5), f64(5.0), Ordering::Equal},  // by value, as a filter compares
        {Value::f64(5.0), StatScalar::int64(5), Ordering::Equal},
        {Value::i64(3), f64(2.5), Ordering::Greater},
        {Value::f64(-0.0), StatScalar::int64(0), Ordering::Equal},
        {Value::f64(1.0), StatScalar::date32(1), Ordering::Incomparable},
        {Value::f64(0.5), f32(0.5f), Ordering::Equal},
        {Value::f64(nan), f64(1), Ordering::Incomparable},
        {Value::f64(1), f64(nan), Ordering::Incomparable},
        {Value::str("ab"), StatScalar::utf8("abc"), Ordering::Less},
        {Value::str("\xc3\xa9"), StatScalar::large_utf8("z"), Ordering::Greater},  // bytewise, unsigned
        {Value::str("a"), StatScalar::binary("a"), Ordering::Incomparable},
        {Value::bytes("\x01"), StatScalar::binary("\x01"), Ordering::Equal},
        {Value::date(3), StatScalar::date32(3), Ordering::Incomparable},
        {Value::date_time(3), StatScalar::timestamp_micros(3), Ordering::Incomparable},
        {Value::null(), StatScalar::int64(0), Ordering::Incomparable},
        {Value::list({}), StatScalar::int64(0), Ordering::Incomparable},
    };
    for (const Case& c : cases)
        EXPECT_EQ(predicates::compare_value(c.stored, c.operand), c.want) << c.stored.debug();
}

// A null pointer stands for a property the row lacks. An Incomparable pair satisfies no comparison
// operator: NaN fails Le, Ge, Lt and Gt alike, and date 1 is not Gt date32 0.
TEST(PropertyPredicate, MatchesTable) {
    // The cases keep pointers to these three values, so they must outlive the table.
    const Value nan = Value::f64(std::nan(""));
    const Value five = Value::i64(5);
    const Value date = Value::date(1);
    struct Case { PropertyPredicate p; const Value* v; bool want; };
    std::vector<Case> cases = {
        {PropertyPredicate::compare("p", Op::Eq, StatScalar::int32(5)), &five, true},
        {PropertyPredicate::compare("p", Op::Eq, f64(5.0)), &five, true},
        {PropertyPredicate::compare("p", Op::Le, f64(1)), &nan, false},
        {PropertyPredicate::compare("p", Op::Ge, f64(1)), &nan, false},
        {PropertyPredicate::compare("p", Op::Lt, f64(1)), &nan, false},
        {PropertyPredicate::compare("p", Op::Gt, f64(1)), &nan, false},
        {PropertyPredicate::compare("p", Op::Gt, StatScalar::date32(0)), &date, false},
        {PropertyPredicate::is_not_null("p"), &date, true},
        {PropertyPredicate::is_null("p"), nullptr, true},
        {PropertyPredicate::in("p", {}), &five, false},
        {PropertyPredicate::in("p", {StatScalar::utf8("5"), StatScalar::int64(5)}), &five, true},
        {PropertyPredicate::in("p", {StatScalar::int64(5)}), nullptr, false},
        {PropertyPredicate::compare("p", Op::Ge, StatScalar::int64(5)), &five, true},
        {PropertyPredicate::compare("p", Op::Lt, StatScalar::int64(5)), &five, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.p.matches(c.v), c.want) << int(c.p.op);
}

// Predicates are joined by AND, so an empty list accepts any row. A missing property passes only
// the is-null test here; is-not-null, Eq and In all reject it.
TEST(PropertyPredicate, RowMatches) {
    PropertyMap empty;
    EXPECT_TRUE(predicates::row_matches(empty, {}));
    EXPECT_TRUE(predicates::row_matches(empty, {PropertyPredicate::is_null("a"), PropertyPredicate::is_null("b")}));
    EXPECT_FALSE(predicates::row_matches(empty, {PropertyPredicate::is_not_null("a")}));
    EXPECT_FALSE(predicates::row_matches(empty, {PropertyPredicate::compare("a", Op::Eq, StatScalar::int64(1))}));
    EXPECT_FALSE(predicates::row_matches(empty, {PropertyPredicate::in("a", {StatScalar::int64(1)})}));
    // Property "n" holds an explicit null and "zz" is absent, yet is_null accepts both.
    PropertyMap row = {{"a", Value::i64(1)}, {"n", Value::null()}};
    EXPECT_TRUE(predicates::row_matches(row, {PropertyPredicate::is_null("n"), PropertyPredicate::is_null("zz"),
                                              PropertyPredicate::compare("a", Op::Eq, StatScalar::int64(1))}));
    EXPECT_FALSE(predicates::row_matches(row, {PropertyPredicate::compare("a", Op::Eq, StatScalar::int64(2))}));
    // The first list holds the required names, the second the available ones. Order is irrelevant,
    // and one absent name is enough to fail.
    EXPECT_TRUE(predicates::all_filter_properties_present({"b", "a"}, {"a", "b", "c"}));
    EXPECT_FALSE(predicates::all_filter_properties_present({"d"}, {"a", "b", "c"}));
    EXPECT_FALSE(predicates::all_filter_properties_present({"a"}, {}));
}

// True means only that the chunk cannot be skipped, so doubt must yield true. A false answer for a
// chunk that does hold a match would lose rows.
TEST(PropertyPredicate, ChunkRulesWithoutBounds) {
    ChunkStats none{"p", std::nullopt, std::nullopt, 0};
    ChunkStats nulls_only{"p", std::nullopt, std::nullopt, 3};
    ChunkStats full{"p", StatScalar::int64(1), StatScalar::int64(9), 0};
    // With no bounds and a count of 0 nothing is known about the chunk, so even is_null keeps it;
    // "full" has bounds and no nulls, so is_null can skip it.
    EXPECT_TRUE(predicates::may_match_chunk(PropertyPredicate::is_null("p"), none));
    EXPECT_TRUE(predicates::may_match_chunk(PropertyPredicate::is_null("p"), nulls_only));
    EXPECT_FALSE(predicates::may_match_chunk(PropertyPredicate::is_null("p"), full));
    EXPECT_TRUE(predicates::may_match_chunk(PropertyPredicate::compare("p", Op::Eq, StatScalar::int64(99)), none));
    // 99 lies outside the bounds 1 to 9, which proves there is no match. The next check asks about
    // "q", so the bounds of "p" must not be applied.
    EXPECT_FALSE(predicates::may_match_chunk(PropertyPredicate::compare("p", Op::Eq, StatScalar::int64(99)), full));
    EXPECT_TRUE(predicates::may_match_chunk(PropertyPredicate::compare("q", Op::Eq, StatScalar::int64(99)), full));
    // An empty In list can match no value, so the chunk is skipped even without bounds.
    EXPECT_FALSE(predicates::may_match_chunk(PropertyPredicate::in("p", {}), none));
    EXPECT_FALSE(nodes::scalar_list_bounds({}).has_value());
    // The list is unsorted on purpose: the bounds of 4, -1, 7 are -1 and 7, not its first and last
    // items.
    auto b = nodes::scalar_list_bounds({StatScalar::int64(4), StatScalar::int64(-1), StatScalar::int64(7)});
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->first, StatScalar::int64(-1));
    EXPECT_EQ(b->second, StatScalar::int64(7));
}

}  // namespace
}  // namespace korvel
