// Equality keys, table coverage and the side-car choice.
#include <gtest/gtest.h>

#include <limits>

#include "storage/read/property_index.h"
#include "storage/unique_index/equality_key.h"

namespace korvel {
namespace {

// Checks that equality_key orders integers, dates and date-times the way their values order, and
// that indexed_property picks the right side-car from table descriptors built by hand. No store or
// session is opened, and the two tests share no state. The second fills its descriptors through
// the table and equality helpers and looks at which entries come back.
TEST(EqualityKeyTest, OrderedKindsSortAsBytes) {
    // Each run ascends strictly, so comparing neighbours settles the order of the whole run. The
    // step across zero matters most: plain two's complement bytes of -1 are all ones and would
    // sort after those of 0.
    const std::vector<std::vector<Value>> runs = {
        {Value::i64(std::numeric_limits<int64_t>::min()), Value::i64(-1), Value::i64(0), Value::i64(1),
         Value::i64(std::numeric_limits<int64_t>::max())},
        {Value::date(-100), Value::date(-1), Value::date(0), Value::date(1)},
        {Value::date_time(-5), Value::date_time(0), Value::date_time(7)},
    };
    for (const auto& run : runs) {
        for (size_t i = 1; i < run.size(); ++i) EXPECT_LT(*equality_key(run[i - 1]), *equality_key(run[i])) << i;
    }
}

SstDescriptor table(std::string scope) {
    SstDescriptor d;
    d.kind = SstKind::Nodes;
    d.scope = std::move(scope);
    return d;
}

EqualityIndexDescriptor equality(std::string property, bool complete, EqualityKeyEncoding enc = EqualityKeyEncoding::ScalarV1,
                                 std::string path = "eq") {
    EqualityIndexDescriptor e;
    e.property = std::move(property);
    e.mixed_type_complete = complete;
    e.key_encoding = enc;
    e.path = std::move(path);
    return e;
}

TEST(SidecarChoiceTest, UniqueOnlyForTheScopedLabelThenCompleteEquality) {
    SstDescriptor scoped = table("A");
    UniquePropertyIndexDescriptor u;
    u.property = "p";
    scoped.unique_property_indices.push_back(u);
    scoped.equality_property_indices.push_back(equality("p", false, EqualityKeyEncoding::ScalarV1, "first"));
    scoped.equality_property_indices.push_back(equality("p", true, EqualityKeyEncoding::ScalarV1, "second"));
    // This table has no equality entry, and its empty scope equals the empty label asked for
    // below, so usable() could only come from the unique entry, which must not be offered.
    SstDescriptor multi = table("");
    multi.unique_property_indices.push_back(u);

    auto a = indexed_property(scoped, "A", "p");
    EXPECT_NE(a.unique, nullptr);
    auto other = indexed_property(scoped, "B", "p");
    EXPECT_EQ(other.unique, nullptr);
    ASSERT_NE(other.equality, nullptr);
    EXPECT_EQ(other.equality->path, "second");  // the incomplete one is skipped
    EXPECT_FALSE(indexed_property(multi, "", "p").usable());
    EXPECT_FALSE(indexed_property(scoped, "A", "q").usable());
}

}  // namespace
}  // namespace korvel
