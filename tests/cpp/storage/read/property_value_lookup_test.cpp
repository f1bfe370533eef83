// Property lookups by a query value of any kind, under query equality, over the memtable, the
// tables and the staged overlay; projected batch lookups against their whole form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "storage/read/property_read_fixture.h"

namespace korvel::testing {
namespace {

// Adds nothing to the base fixture; the separate name gives these tests their own parameterised
// suite, which the instantiation at the end runs once for each value of testing::backends().
class PropertyValueLookupTest : public PropertyReadTest {};

// One query with its full answer. An empty label asks for any label, and an empty node list
// expects a lookup that succeeds without a match. The numbers go through node_n before they are
// compared.
struct Case {
    const char* what;
    std::string label;
    std::string property;
    RuntimeValue value;
    std::vector<uint64_t> nodes;  // ascending
};

// The node numbers refer to what write_all stores in the test below, so the two change together.
// For example, age 30 under "A" finds node 1 (integer 30) and node 2 (float 30.0), but not node 4
// (the string) or node 9 (label "B").
std::vector<Case> cases() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {
        {"integer matches equal integer and float", "A", "age", RuntimeValue::integer(30), {1, 2}},
        {"float matches equal float and integer", "A", "age", RuntimeValue::float64(30.0), {1, 2}},
        {"negative zero equals zero", "A", "age", RuntimeValue::float64(-0.0), {10}},
        {"NaN equals nothing", "A", "age", RuntimeValue::float64(nan), {}},
        {"string only matches the string", "A", "age", RuntimeValue::string("30"), {4}},
        {"null matches nothing", "A", "age", RuntimeValue::null(), {}},
        {"boolean", "A", "flag", RuntimeValue::boolean(true), {5}},
        {"date", "A", "born", RuntimeValue::date(19000), {6}},
        {"list compares structurally", "A", "tags",
         RuntimeValue::list({RuntimeValue::integer(1), RuntimeValue::integer(2)}), {7}},
        {"inside a list 1.0 is not 1", "A", "tags",
         RuntimeValue::list({RuntimeValue::float64(1.0), RuntimeValue::integer(2)}), {}},
        {"vectors equal nothing", "A", "emb", RuntimeValue::vector({1.0f}), {}},
        {"any label", "", "age", RuntimeValue::integer(30), {1, 2, 9}},
        {"other label", "B", "age", RuntimeValue::integer(30), {9}},
    };
}

// Runs the same cases three times over the same data while it moves from staged to committed to
// flushed, so an answer that differs between stages points at the storage it was read from.
TEST_P(PropertyValueLookupTest, QueryEqualityOverMemtableTablesAndOverlay) {
    auto s = open_session();
    ASSERT_NE(s, nullptr);
    // The writing order counts: the single lookups below expect the latest match, so node 2 must
    // follow node 1, and node 9 must follow both.
    auto write_all = [&](WriterSession& w) {
        upsert(w, 1, {"A"}, {{"age", Value::i64(30)}});
        upsert(w, 2, {"A"}, {{"age", Value::f64(30.0)}});
        upsert(w, 3, {"A"}, {{"age", Value::i64(31)}});
        upsert(w, 4, {"A"}, {{"age", Value::str("30")}});
        upsert(w, 5, {"A"}, {{"flag", Value::boolean(true)}});
        upsert(w, 6, {"A"}, {{"born", Value::date(19000)}});
        upsert(w, 7, {"A"}, {{"tags", Value::list({Value::i64(1), Value::i64(2)})}});
        // The stored vector has the same elements as the queried one, so the empty answer comes
        // from the equality rule and not from absent data. Age 29 here and 31 on node 3 are the
        // nearest misses to 30.
        upsert(w, 8, {"A"}, {{"age", Value::i64(29)}, {"emb", Value::vec({1.0f})}});
        upsert(w, 9, {"B"}, {{"age", Value::i64(30)}});
        // Stored as positive zero and queried as negative zero: comparing the bits instead of the
        // numbers would miss it.
        upsert(w, 10, {"A"}, {{"age", Value::f64(0.0)}});
        // Matches the queries for 30 and is written last, so a lookup that overlooked its
        // tombstone would list it and also pick it as the newest match.
        upsert(w, 11, {"A"}, {{"age", Value::i64(30)}});
    };
    write_all(*s);
    // Node 11 holds the value only until its tombstone.
    ASSERT_TRUE(s->tombstone_node(node_n(11)).ok());

    // A failed ASSERT leaves only this lambda: the remaining cases of that stage are skipped, but
    // the test goes on to the next stage.
    auto check = [&](const Snapshot& snap, const std::string& where) {
        for (const Case& c : cases()) {
            SCOPED_TRACE(where + ": " + c.what);
            auto all = snap.lookup_nodes_by_property(c.label, c.property, c.value);
            ASSERT_TRUE(all.ok()) << all.error().message();
            std::vector<NodeId> want;
            for (uint64_t n : c.nodes) want.push_back(node_n(n));
            EXPECT_EQ(ids_of(*all), want);
            auto one = snap.lookup_node_by_property(c.label, c.property, c.value);
            ASSERT_TRUE(one.ok()) << one.error().message();
            // Node 2 was written after node 1: the greatest LSN wins.
            if (want.size() > 1) {
                ASSERT_TRUE(one->has_value());
                // Holds for the present cases with several matches: {1, 2} gives node 2, and {1,
                // 2, 9}, the one without a label, gives node 9. A new case with another newest
                // match needs this line changed.
                EXPECT_EQ((*one)->id, c.label.empty() ? node_n(9) : node_n(2));
            } else {
                EXPECT_EQ(one->has_value(), !want.empty());
            }
        }
    };
    // Must come before the commit, while the writes are still only staged.
    check(s->snapshot_with_pending(), "overlay");
    ASSERT_TRUE(s->commit_batch().ok());
    check(s->snapshot(), "memtable");
    ASSERT_TRUE(flush(*s).ok());
    check(s->snapshot(), "tables");
}

// The whole lookup serves as the model: its records, cut down to the projected names, must equal
// what the projected lookup returns.
TEST_P(PropertyValueLookupTest, ProjectedBatchLookupsEqualWholeOnesLimitedToTheProjection) {
    auto s = open_session();
    ASSERT_NE(s, nullptr);
    upsert(*s, 1, {"A"}, {{"name", Value::str("x")}, {"age", Value::i64(1)}, {"flag", Value::boolean(false)}});
    upsert(*s, 2, {"A"}, {{"age", Value::i64(2)}});
    upsert(*s, 3, {"B"}, {{"name", Value::str("y")}});
    ASSERT_TRUE(s->commit_batch().ok());
    ASSERT_TRUE(flush(*s).ok());
    // Written after the flush, so node 2 has an old version in a table and a newer one in the
    // memtable. Projecting "age" must give 3, not 2.
    upsert(*s, 2, {"A"}, {{"age", Value::i64(3)}, {"name", Value::str("z")}});
    ASSERT_TRUE(s->commit_batch().ok());
    // Out of order, with node 1 twice and node 9 never written: answers belong to positions, so
    // each id needs its own slot even when it repeats or has no node.
    const std::vector<NodeId> ids = {node_n(2), node_n(1), node_n(9), node_n(3), node_n(1)};
    Snapshot snap = s->snapshot();
    for (const std::string label : {"A", ""}) {
        // An empty projection keeps no properties, rather than all of them, and a name that no
        // node has is simply left out of the result.
        for (const std::vector<std::string>& projection :
             std::vector<std::vector<std::string>>{{}, {"age"}, {"name", "missing"}, {"age", "flag", "name"}}) {
            auto whole = snap.batch_lookup_nodes(label, ids);
            auto got = snap.batch_lookup_nodes_projected(label, ids, projection);
            ASSERT_TRUE(whole.ok() && got.ok());
            ASSERT_EQ(got->size(), ids.size());
            for (size_t i = 0; i < ids.size(); ++i) {
                // A copy, so that cutting its properties leaves the whole answer untouched. An
                // absent node stays empty here and must be empty in the projected answer too.
                std::optional<NodeRecord> want = (*whole)[i];
                if (want) {
                    PropertyMap kept;
                    for (const auto& name : projection)
                        if (auto p = want->properties.find(name); p != want->properties.end()) kept.insert(*p);
                    want->properties = kept;
                }
                EXPECT_EQ((*got)[i], want) << "label '" << label << "' id " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, PropertyValueLookupTest, ::testing::ValuesIn(testing::backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::testing
