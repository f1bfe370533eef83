/*
 * Checks the naming rules for properties and the small lookups on constraints: matching by label
 * and properties, building a default name, and finding by name. Comparison is exact and
 * case-sensitive throughout.
 */
#include <gtest/gtest.h>

#include "core/constraint.h"
#include "core/property_name.h"

namespace korvel {
namespace {

// The prefix rules and the column rule work differently. "__" and "prop_" are refused as prefixes,
// even with nothing after them, while "_" and "prop" pass. Engine column names are refused as
// whole names alone, so "lsn" fails but "lsn2" and "node_ids" pass.
TEST(PropertyName, Rules) {
    struct Case {
        std::string name;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"", "property name must be non-empty"},
        {"_", nullptr},
        {"a", nullptr},
        {"_x", nullptr},
        {"__", "property name '__' uses the reserved '__' prefix"},
        {"__labels", "property name '__labels' uses the reserved '__' prefix"},
        {"prop_", "property name 'prop_' uses the reserved 'prop_' prefix"},
        {"prop_name", "property name 'prop_name' uses the reserved 'prop_' prefix"},
        {"prop", nullptr},
        {"property", nullptr},
        {"Prop_x", nullptr},
        {"lsn", "property name 'lsn' collides with an engine-managed column"},
        {"tombstone", "property name 'tombstone' collides with an engine-managed column"},
        {"node_id", "property name 'node_id' collides with an engine-managed column"},
        {"LSN", nullptr},
        {"node_ids", nullptr},
        {"lsn2", nullptr},
    };
    for (const Case& c : cases) {
        auto r = validate_property_name(c.name);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.ok()) << c.name;
        } else {
            // Must be an ASSERT: it leaves the test before error() is read from a result that
            // holds none.
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), CoreError::schema(c.error)) << c.name;
        }
    }
}

// Property order is ignored but repeats count. Against {a, b}, the list {a, a} has the right
// length and still fails, and against {a} it fails for its extra entry.
TEST(ConstraintMatches, LabelAndPropertyMultiset) {
    const Constraint on_ab{"c1", "Person", {"a", "b"}};
    const Constraint on_a{"c2", "Person", {"a"}};
    const Constraint empty{"c3", "Person", {}};
    struct Case {
        // Points at the constraints declared above, which outlive the table.
        const Constraint* c;
        std::string label;
        std::vector<std::string> props;
        bool expected;
    };
    const Case cases[] = {
        {&on_ab, "Person", {"b", "a"}, true},
        {&on_ab, "Person", {"a", "b"}, true},
        {&on_ab, "person", {"a", "b"}, false},
        {&on_ab, "Company", {"a", "b"}, false},
        {&on_ab, "Person", {"a"}, false},
        {&on_ab, "Person", {"a", "a"}, false},
        {&on_a, "Person", {"a", "a"}, false},
        {&on_a, "Person", {"a"}, true},
        {&on_a, "Person", {"A"}, false},
        {&empty, "Person", {}, true},
        {&empty, "Other", {}, false},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.c->matches(k.label, k.props), k.expected)
            << k.c->name << " vs " << k.label << " / " << k.props.size();
    }
}

// Unlike matching, the name depends on property order, so first, last and last, first give two
// names. An empty property list adds no trailing underscore, while an empty label keeps both
// separators, giving uniq__x.
TEST(ConstraintDefaultName, UniqLabelAndPropertiesJoinedByUnderscores) {
    struct Case {
        std::string label;
        std::vector<std::string> properties;
        std::string name;
    };
    // The temporary vector lives until the loop ends, so the reference c stays valid.
    for (const Case& c : std::vector<Case>{
             {"Person", {"email"}, "uniq_Person_email"},
             {"Person", {"first", "last"}, "uniq_Person_first_last"},  // in the order given
             {"Person", {"last", "first"}, "uniq_Person_last_first"},
             {"A", {}, "uniq_A"},
             {"", {"x"}, "uniq__x"},
         }) {
        EXPECT_EQ(Constraint::default_name(c.label, c.properties), c.name);
    }
}

TEST(ConstraintLookup, FirstByNameInStoredOrder) {
    const std::vector<Constraint> cs = {
        {"unique_email", "Person", {"email"}},
        {"unique_id", "Company", {"id"}},
        {"unique_email", "Company", {"email"}},
    };
    const Constraint* found = schema::find_by_name(cs, "unique_email");
    ASSERT_NE(found, nullptr);
    // Comparing addresses shows that the result points into the caller's vector and is not a copy,
    // and that entry 0 wins over entry 2, which has the same name.
    EXPECT_EQ(found, &cs[0]);
    EXPECT_EQ(schema::find_by_name(cs, "unique_id"), &cs[1]);
    EXPECT_EQ(schema::find_by_name(cs, "Unique_id"), nullptr);
    EXPECT_EQ(schema::find_by_name({}, "x"), nullptr);
}

}  // namespace
}  // namespace korvel
