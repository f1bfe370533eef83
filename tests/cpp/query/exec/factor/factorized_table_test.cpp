// FactorizedTable: flattening, the nearest binding winning, repeated leaves, the cross product's
// order, name clashes and row cap, and the refusal of more entries than 32-bit indices reach.
#include "core/query_row_cap.h"
#include "query/exec/factor/factorized_table.h"
#include "query/exec/walker/walker_fixture.h"

namespace korvel::factor {
namespace {

using walker::testing::show_rows;

// One row per value, each with the single column `name`, in the order given.
Rows ints(const std::string& name, std::vector<int64_t> xs) {
    Rows out;
    for (int64_t x : xs) out.push_back(Row{{name, RuntimeValue::integer(x)}});
    return out;
}

// For rows whose conversion is expected to succeed; a failure is reported against the calling
// test.
FactorizedTable table_of(Rows rows) {
    auto t = FactorizedTable::from_rows(std::move(rows));
    EXPECT_TRUE(t.ok());
    return std::move(t).value();
}

FactorBinding bind(const std::string& name, int64_t v) { return FactorBinding{RuntimeValue::integer(v), shared_name(name)}; }

TEST(FactorizedTable, FlattensUnitEmptyAndRoundTrips) {
    // The unit table is one row without bindings, which differs from a table of no rows: crossing
    // or expanding needs that one row to start from.
    EXPECT_EQ(FactorizedTable::to_rows(FactorizedTable::unit()).size(), 1u);
    EXPECT_TRUE(FactorizedTable::to_rows(FactorizedTable::unit()).front().empty());

    const FactorizedTable none = table_of({});
    // Rows are counted by leaves, not entries: the root entry remains, but with no leaf pointing
    // at it nothing is flattened.
    EXPECT_EQ(none.entries.size(), 1u);
    EXPECT_TRUE(none.leaves.empty());
    EXPECT_TRUE(FactorizedTable::to_rows(none).empty());

    // The rows differ in their columns, and one has none. An explicit null must survive the round
    // trip as a binding, and the empty row as a row.
    Rows rows{Row{{"b", RuntimeValue::string("x")}, {"a", RuntimeValue::null()}}, Row{},
              Row{{"a", RuntimeValue::list({RuntimeValue::integer(1)})}}};
    const Rows copy = rows;
    const FactorizedTable t = table_of(std::move(rows));
    EXPECT_EQ(FactorizedTable::to_rows(t), copy);
    // Depth one, bindings in name order.
    ASSERT_EQ(t.entries.size(), 4u);
    // Entry 0 is the root, and the three rows follow as its children, which makes four entries.
    // The first row was written `b` before `a`, so finding `a` first shows the sorting.
    EXPECT_EQ(*t.entries[1].parent, 0u);
    EXPECT_EQ(t.entries[1].bindings[0].name->name, "a");
}

TEST(FactorizedTable, NearestBindingWinsAndLeavesMayRepeat) {
    FactorizedTable t = FactorizedTable::unit();
    // Drops the unit's own leaf, so that only the leaves chosen below are flattened.
    t.leaves.clear();
    // root <- {x: 1, y: 2} <- {x: 3, x: 4}; the leaf's first x is the visible one.
    ASSERT_TRUE(t.append(FactorEntry{{bind("x", 1), bind("y", 2)}, 0}).ok());
    // Within one entry the earlier binding wins, so 3 hides 4, and it also hides the parent's 1.
    // `y` is found only by going up to the parent.
    ASSERT_TRUE(t.append(FactorEntry{{bind("x", 3), bind("x", 4)}, 1}).ok());
    // Entry 1 is a leaf here as well as the parent of entry 2, and entry 2 is listed twice. Rows
    // follow this list, duplicates included.
    t.leaves = {2, 1, 2};
    EXPECT_EQ(show_rows(FactorizedTable::to_rows(t)),
              "{x: Integer(3), y: Integer(2)}; {x: Integer(1), y: Integer(2)}; {x: Integer(3), y: Integer(2)}");
    EXPECT_EQ(FactorizedTable::lookup(t.entries, 2, "x")->debug(), "Integer(3)");
    EXPECT_EQ(FactorizedTable::lookup(t.entries, 2, "y")->debug(), "Integer(2)");
    // An unbound name gives a null pointer, which keeps it apart from a name bound to a null
    // value.
    EXPECT_EQ(FactorizedTable::lookup(t.entries, 2, "z"), nullptr);
}

TEST(FactorizedTable, CrossProductIsLeftMajorAndTheRightSideWinsAName) {
    auto product = FactorizedTable::cross_product(table_of(ints("a", {1, 2, 3})), table_of(ints("b", {4, 5})));
    ASSERT_TRUE(product.ok());
    EXPECT_EQ(show_rows(FactorizedTable::to_rows(*product)),
              "{a: Integer(1), b: Integer(4)}; {a: Integer(1), b: Integer(5)}; {a: Integer(2), b: Integer(4)}; "
              "{a: Integer(2), b: Integer(5)}; {a: Integer(3), b: Integer(4)}; {a: Integer(3), b: Integer(5)}");

    // Both sides bind `x`: the right side's 7 and 8 hide the left's 1, while `l` is still seen
    // through.
    Rows left{Row{{"x", RuntimeValue::integer(1)}, {"l", RuntimeValue::integer(0)}}};
    auto clash = FactorizedTable::cross_product(table_of(std::move(left)), table_of(ints("x", {7, 8})));
    ASSERT_TRUE(clash.ok());
    EXPECT_EQ(show_rows(FactorizedTable::to_rows(*clash)),
              "{l: Integer(0), x: Integer(7)}; {l: Integer(0), x: Integer(8)}");

    // Either side empty: no rows, the left entries kept.
    for (bool left_empty : {true, false}) {
        auto t = FactorizedTable::cross_product(table_of(left_empty ? Rows{} : ints("a", {1, 2})),
                                                table_of(left_empty ? ints("b", {1}) : Rows{}));
        ASSERT_TRUE(t.ok());
        EXPECT_TRUE(t->leaves.empty());
        // Only the root is left when the left side is empty; otherwise it is the root and the two
        // left rows, with nothing added from the right.
        EXPECT_EQ(t->entries.size(), left_empty ? 1u : 3u);
    }
}

TEST(FactorizedTable, CrossProductRefusesPastTheRowCap) {
    query_row_cap::Scope cap(uint64_t{5});
    // Three rows times two make six, one past the cap of 5, though neither side alone reaches it.
    auto t = FactorizedTable::cross_product(table_of(ints("a", {1, 2, 3})), table_of(ints("b", {4, 5})));
    ASSERT_FALSE(t.ok());
    const auto* capped = t.error().get_if<exec_error::RowCapExceeded>();
    ASSERT_NE(capped, nullptr);
    EXPECT_EQ(capped->cap, 5u);
    // The inner scope takes over from the cap of 5. Six rows under a cap of 6 pass, so the cap
    // itself is still allowed.
    query_row_cap::Scope roomy(uint64_t{6});
    EXPECT_TRUE(FactorizedTable::cross_product(table_of(ints("a", {1, 2, 3})), table_of(ints("b", {4, 5}))).ok());
}

TEST(FactorizedTable, NeverWrapsAnIndex) {
    // Filling the table exactly to the limit is allowed, since the last entry then has index
    // kMaxEntries - 1.
    EXPECT_TRUE(check_entry_room(kMaxEntries - 1, 1).ok());
    EXPECT_TRUE(check_entry_room(0, kMaxEntries).ok());
    // In the last pair, 5 + UINT64_MAX wraps round to 4 in 64 bits, so a check that compared the
    // plain sum with the limit would let it through.
    for (auto [current, adding] : {std::pair<uint64_t, uint64_t>{kMaxEntries, 1}, {kMaxEntries - 1, 2},
                                   {1, kMaxEntries}, {5, UINT64_MAX}}) {
        auto r = check_entry_room(current, adding);
        ASSERT_FALSE(r.ok()) << current << " + " << adding;
        EXPECT_EQ(r.error().message(), "runtime: factorised table exceeds 4294967296 entries");
    }
}

}  // namespace
}  // namespace korvel::factor
