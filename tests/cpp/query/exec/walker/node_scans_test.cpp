// NodeScan (pushed predicates against a Filter over the full scan), NodeById and the three
// NodeByPropertyValue strategies over a memory:// namespace.
#include <cmath>

#include "query/exec/walker/node_lookup_batch.h"
#include "query/exec/walker/walker_fixture.h"

namespace korvel::walker::testing {
namespace {

// Builds scan and lookup plans by hand and runs them over six nodes with mixed labels and value
// types. The small builders all bind the found node to m, and matches prints that node for each
// row, preceded by the input value x if the row has one, so a test can see which input gave which
// node. Pushed predicates are judged against an ordinary filter, while the lookups are judged
// against written-out rows. A last test checks the guards that keep batch answers lined up with
// their inputs, without a store.
LogicalPlan by_id(const std::string& id, std::optional<std::string> label, LogicalPlan input = empty_plan()) {
    return LogicalPlan{plan::NodeById{in(std::move(input)), std::move(label), "m", ex(id)}};
}
// The property looked up is always name. The flag all asks for every matching node per input row
// instead of just the first.
LogicalPlan by_value(std::string label, const std::string& value, bool all, LogicalPlan input) {
    return LogicalPlan{plan::NodeByPropertyValue{in(std::move(input)), std::move(label), "m", "name", ex(value), all}};
}
// The n of the bound m of every row, with the row's x when it has one.
std::string matches(const RowsResult& r) {
    // A failed run becomes text too, so tests compare rows and errors in the same way.
    if (!r.ok()) return "error: " + r.error().message();
    std::string out;
    for (const Row& row : *r) {
        auto x = row.find("x");
        // A row with x = "a" and node 1 prints as String("a"):Node(Integer(1)). The row must have
        // an m, since at throws without one.
        out += (out.empty() ? "" : " ") + (x == row.end() ? "" : x->second.debug() + ":") + show_value(row.at("m"));
    }
    return out;
}

class WalkerNodeTest : public WalkerTest {
protected:
    void SetUp() override {
        WalkerTest::SetUp();
        // Nodes 1..6: names a, b, a, c and numbers; x 1, 1.0, null, NaN, 2, 2; some flushed.
        node(1, {"P"}, {{"name", Value::str("a")}, {"x", Value::i64(1)}});
        node(2, {"P"}, {{"name", Value::str("b")}, {"x", Value::f64(1.0)}});
        node(3, {"Q"}, {{"name", Value::str("a")}});
        // Nodes 1 to 3 are flushed and 4 to 6 only committed afterwards, so a full scan has to
        // bring both groups together.
        flush();
        // Carries both labels, so it must turn up in a scan of either one, and its NaN is a
        // present value, not a null.
        node(4, {"P", "Q"}, {{"name", Value::str("c")}, {"x", Value::f64(NAN)}});
        // The name is an integer here, so a lookup by name also has to handle a key that is not a
        // string.
        node(5, {"P"}, {{"name", Value::i64(7)}, {"x", Value::i64(2)}});
        // Has no label, so only scans and lookups that are not limited to a label can find it.
        node(6, {}, {{"name", Value::str("a")}, {"x", Value::i64(2)}});
        commit();
    }
};

TEST_F(WalkerNodeTest, ScansALabelOrEveryNode) {
    EXPECT_EQ(matches(run(LogicalPlan{plan::NodeScan{std::string("P"), "m", {}, std::nullopt}})),
              "Node(Integer(1)) Node(Integer(2)) Node(Integer(4)) Node(Integer(5))");
    EXPECT_EQ(run(scan("m"))->size(), 6u);
    // A label that no node carries gives an empty result, not an error.
    EXPECT_EQ(run(scan("m", "Missing"))->size(), 0u);
    // A projection keeps only the listed properties.
    LogicalPlan projected{plan::NodeScan{std::string("Q"), "m", {}, std::vector<std::string>{"name"}}};
    auto rows = run(projected);
    ASSERT_TRUE(rows.ok());
    // The property n is what matches prints to identify a node, so its absence here shows that the
    // projection really dropped an unlisted property.
    for (const Row& row : *rows) EXPECT_EQ(row.at("m").get_if<NodeValue>()->properties.count("n"), 0u);
}

TEST_F(WalkerNodeTest, PushedPredicatesKeepTheRowsOfTheFilter) {
    using Op = PropertyPredicate::Op;
    // Each predicate is paired with the same condition as query text; the two must be kept in step
    // when a case is added.
    struct Case {
        PropertyPredicate predicate;
        std::string filter;
    } cases[] = {
        {PropertyPredicate::compare("x", Op::Eq, StatScalar::int64(2)), "m.x = 2"},
        {PropertyPredicate::compare("x", Op::Gt, StatScalar::int64(1)), "m.x > 1"},
        {PropertyPredicate::compare("name", Op::Eq, StatScalar::utf8("a")), "m.name = 'a'"},
        {PropertyPredicate::is_null("x"), "m.x IS NULL"},
        {PropertyPredicate::is_not_null("x"), "m.x IS NOT NULL"},
    };
    // The run without a label widens the answers: x = 2 finds node 5 under P but nodes 5 and 6
    // over all nodes, and x IS NULL finds node 3 only when Q nodes are included.
    for (std::optional<std::string> label : {std::optional<std::string>("P"), std::optional<std::string>()}) {
        for (const Case& c : cases) {
            plan::NodeScan pushed{label, "m", {c.predicate}, std::nullopt};
            EXPECT_EQ(matches(run(LogicalPlan{pushed})), matches(run(filter(c.filter, scan("m", label)))))
                << c.filter << " " << label.value_or("*");
        }
    }
}

TEST_F(WalkerNodeTest, NodeByIdLooksUpPerRow) {
    // The middle id belongs to no node. Its row must disappear without disturbing the rows before
    // and after it.
    const Params params{{"ids", RuntimeValue::list({RuntimeValue::string(node_n(2).to_string()),
                                                    RuntimeValue::string(node_n(99).to_string()),
                                                    RuntimeValue::string(node_n(3).to_string())})}};
    EXPECT_EQ(matches(run(by_id("x", std::nullopt, unwind("$ids", "x")), params)),
              "String(\"" + node_n(2).to_string() + "\"):Node(Integer(2)) String(\"" + node_n(3).to_string() +
                  "\"):Node(Integer(3))");
    // With a label the node must carry it.
    EXPECT_EQ(matches(run(by_id("x", "P", unwind("$ids", "x")), params)),
              "String(\"" + node_n(2).to_string() + "\"):Node(Integer(2))");
    // A null id is an error rather than a row without a match. The reported span is four
    // characters wide, the length of the word null.
    EXPECT_EQ(matches(run(by_id("null", std::nullopt))), "error: EvalError: NodeId must be a UUID string or Node, got NULL at [7..11)");
    // The first 32 characters are exactly the text up to "invalid NodeId"; the rest of the message
    // is left open.
    EXPECT_EQ(matches(run(by_id("'x-1'", std::nullopt))).substr(0, 32), "error: EvalError: invalid NodeId");
}

TEST_F(WalkerNodeTest, PropertyLookupStrategies) {
    // The list covers a repeated key, a key without a node, a null and an integer among strings,
    // so answers handed to the wrong row would show in the printed pairs.
    const Params params{{"vs", RuntimeValue::list({RuntimeValue::string("a"), RuntimeValue::string("zz"),
                                                   RuntimeValue::null(), RuntimeValue::integer(7),
                                                   RuntimeValue::string("b"), RuntimeValue::string("a")})}};
    // by_value takes its input plan by value, so this one plan can feed all the lookups below.
    const LogicalPlan values = unwind("$vs", "x");
    // Every match of a label, one lookup per row.
    EXPECT_EQ(matches(run(by_value("P", "x", true, values), params)),
              "String(\"a\"):Node(Integer(1)) Integer(7):Node(Integer(5)) String(\"b\"):Node(Integer(2)) "
              "String(\"a\"):Node(Integer(1))");
    // Every match over all labels: a and a both get theirs; null nothing; 7 looked up alone.
    EXPECT_EQ(matches(run(by_value("", "x", true, values), params)),
              "String(\"a\"):Node(Integer(1)) String(\"a\"):Node(Integer(3)) String(\"a\"):Node(Integer(6)) "
              "Integer(7):Node(Integer(5)) String(\"b\"):Node(Integer(2)) String(\"a\"):Node(Integer(1)) "
              "String(\"a\"):Node(Integer(3)) String(\"a\"):Node(Integer(6))");
    // The first match: a key with no node ("zz") does not shift the answers of later keys.
    EXPECT_EQ(matches(run(by_value("Q", "x", false, values), params)),
              "String(\"a\"):Node(Integer(3)) String(\"a\"):Node(Integer(3))");
    // Each name occurs at most once among the P nodes, so taking the first match gives the same
    // rows here as taking every match.
    EXPECT_EQ(matches(run(by_value("P", "x", false, values), params)),
              "String(\"a\"):Node(Integer(1)) Integer(7):Node(Integer(5)) String(\"b\"):Node(Integer(2)) "
              "String(\"a\"):Node(Integer(1))");
    // A failing value on the last row fails before any lookup.
    reads = 0;
    const Params bad{{"vs", RuntimeValue::list({RuntimeValue::string("a"), RuntimeValue::integer(0)})}};
    EXPECT_EQ(matches(run(by_value("", "'k' + 1 / x", false, values), bad)).substr(0, 16), "error: EvalError");
    // The counter was reset just before this run, so zero means that the values were evaluated,
    // and the error raised, before anything was read.
    EXPECT_EQ(reads, 0u);
}

// Answers are paired with inputs by position alone, so a missing one would silently shift the
// rest. Both guards must turn that into an error.
TEST(WalkerNodeBatch, AlignmentIsChecked) {
    EXPECT_TRUE(check_batch_size(3, 3).ok());
    // The first argument is the number of results and the second the number of values, as the
    // message "2 results for 3 values" shows.
    auto size = check_batch_size(2, 3);
    ASSERT_FALSE(size.ok());
    EXPECT_EQ(size.error().message(), "runtime: batch property lookup returned 2 results for 3 values");
    std::vector<int> answers{1};
    BatchCursor cursor(answers);
    ASSERT_TRUE(cursor.next().ok());
    // The single answer has been taken, so asking again must report lost alignment instead of
    // reading past the end.
    auto lost = cursor.next();
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().message(), "runtime: batch property lookup result alignment was lost");
}

}  // namespace
}  // namespace korvel::walker::testing
