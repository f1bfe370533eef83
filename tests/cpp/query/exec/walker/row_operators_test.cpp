// Filter, Project, Aggregate's count fast path, TopN, Distinct, Union, Unwind, Empty and
// EdgeTypeCount on hand-built plans.
#include "query/exec/walker/operators.h"
#include "query/exec/walker/walker_fixture.h"

namespace korvel::walker::testing {
namespace {

// Builds small logical plans by hand, runs them and compares the rows, printed as text, with the
// exact output expected, so value kinds and row order count as much as the values. The helpers
// wrap an input plan in one more operator, and most inputs are unwound literal lists that need no
// stored data. The count and edge tests write nodes and edges first, partly before and partly
// after a flush, and have to commit before they run a plan. Failures show up in the same text with
// an `error:` prefix.
LogicalPlan top_n(std::vector<std::pair<std::string, bool>> keys, plan::CountValue skip, plan::CountValue limit,
                  LogicalPlan input) {
    plan::TopN t;
    for (auto& [text, desc] : keys) t.keys.push_back({ex(text), desc});
    t.skip = std::move(skip);
    t.limit = std::move(limit);
    t.input = in(std::move(input));
    return LogicalPlan{std::move(t)};
}
// No argument stands for count(*). The group key list stays empty, so the whole input forms one
// group with the single column `c`.
LogicalPlan count_of(std::optional<std::string> arg, LogicalPlan input) {
    plan::AggregateFunction f;
    if (arg) f.arg = ex(*arg);
    return LogicalPlan{plan::Aggregate{{}, {{"c", f}}, in(std::move(input))}};
}

// Of the five inputs, 2 gives null, 3 gives a string and 9 fails `x < 5`, which leaves 1 and 4.
TEST_F(WalkerTest, FilterKeepsOnlyTrue) {
    // null, a string and false drop the row without an error.
    EXPECT_EQ(run_text(filter("CASE x WHEN 2 THEN null WHEN 3 THEN 'yes' ELSE x < 5 END",
                              unwind("[1, 2, 3, 4, 9]", "x"))),
              "{x: Integer(1)}; {x: Integer(4)}");
}

TEST_F(WalkerTest, ProjectionItemsReadTheInputRow) {
    // `b` sees the input's a, not the item bound just before it.
    EXPECT_EQ(run_text(project({{"a", "x * 100"}, {"b", "a"}}, project({{"a", "x"}, {"x", "x"}}, unwind("[7]", "x")))),
              "{a: Integer(700), b: Integer(7)}");
    // With no `a` in the input, the same item fails; only the prefix is compared, so the wording
    // of the error may change.
    EXPECT_EQ(run_text(project({{"b", "a"}}, unwind("[7]", "x"))).substr(0, 6), "error:");
    // The trailing false keeps the input's columns beside the new one.
    EXPECT_EQ(run_text(project({{"y", "x"}}, unwind("[7]", "x"), false)), "{x: Integer(7), y: Integer(7)}");
    // No items still give one row per input row, printed as `{}`; the empty input below gives no
    // row and prints nothing.
    EXPECT_EQ(run_text(project({}, unwind("[7]", "x"))), "{}");
    EXPECT_EQ(run_text(project({{"y", "x"}}, unwind("[]", "x"))), "");
    // The items come out as 1, 0, 1 and 1.0. The repeated 1 goes, while 1.0 stays because
    // duplicates are told apart by kind. The plan is copied out before the temporary that holds it
    // ends.
    plan::Project distinct = *project({{"y", "x % 2"}}, unwind("[1, 2, 3, 1.0]", "x")).get_if<plan::Project>();
    distinct.distinct = true;
    EXPECT_EQ(run_text(LogicalPlan{distinct}), "{y: Integer(1)}; {y: Integer(0)}; {y: Float(1.0)}");
}

TEST_F(WalkerTest, CountFastPathAnswersWhenTheShapeAllowsIt) {
    for (uint64_t i = 1; i <= 5; ++i) node(i, {i <= 3 ? "A" : "B"}, {{"x", Value::i64(static_cast<int64_t>(i))}});
    flush();
    // Written after the flush, so a right count has to add flushed and unflushed nodes: A has 1,
    // 2, 3 and 6, and all labels together have six.
    node(6, {"A"}, {{"x", Value::i64(6)}});
    commit();
    struct Case {
        const char* what;
        LogicalPlan plan;
        std::string rows;
        // True when the fast path must decline and the rows come from a real scan.
        bool scans;
    };
    plan::NodeScan pushed{std::string("A"), "n", {}, std::nullopt};
    pushed.predicates.push_back(PropertyPredicate::compare("x", PropertyPredicate::Op::Eq, StatScalar::int64(1)));
    std::vector<Case> cases;
    cases.push_back({"count(*) of a label", count_of(std::nullopt, scan("n", "A")), "{c: Integer(4)}", false});
    cases.push_back({"count(n) of all nodes", count_of("n", scan("n")), "{c: Integer(6)}", false});
    // A property can be null and count() skips nulls, so the nodes have to be read even though
    // each one here has `x`.
    cases.push_back({"count of a property", count_of("n.x", scan("n", "A")), "{c: Integer(4)}", true});
    cases.push_back({"pushed predicate", count_of(std::nullopt, LogicalPlan{pushed}), "{c: Integer(1)}", true});
    cases.push_back({"other variable", count_of("m", scan("n", "A")),
                     "error: EvalError: binding `m` not bound at [7..8)", true});
    // The A nodes hold x = 1, 2, 3 and 6, so `n.x > 2` splits them two and two.
    LogicalPlan grouped = count_of(std::nullopt, scan("n", "A"));
    grouped.get_if<plan::Aggregate>()->group_keys.push_back({ex("n.x > 2"), "big"});
    cases.push_back({"grouped", std::move(grouped), "{big: Bool(false), c: Integer(2)}; {big: Bool(true), c: Integer(2)}", true});
    for (Case& c : cases) {
        EXPECT_EQ(run_text(c.plan), c.rows) << c.what;
        // Checked apart from the rows, since both paths give the same answer and a lost shortcut
        // would otherwise go unnoticed.
        EXPECT_EQ(count_fast_path(*c.plan.get_if<plan::Aggregate>()) == nullptr, c.scans) << c.what;
    }
}

TEST_F(WalkerTest, TopNSortsSkipsAndLimits) {
    using C = plan::CountValue;
    // k runs 1, 2, 0 three times over, so each key has three tied rows whose order shows whether
    // the sort is stable.
    const LogicalPlan rows = project({{"k", "x % 3"}, {"x", "x"}}, unwind("range(1, 9)", "x"));
    struct Case {
        const char* what;
        LogicalPlan plan;
        std::string xs;
    };
    auto xs = [&](const LogicalPlan& p) {
        std::string out;
        auto r = run(p);
        if (!r.ok()) return "error: " + r.error().message();
        for (const Row& row : *r) out += (out.empty() ? "" : " ") + row.at("x").debug();
        return out;
    };
    std::vector<Case> cases;
    cases.push_back({"ties keep input order", top_n({{"k", false}}, C::literal(0), C::literal(plan::kNoLimit), rows),
                     "Integer(3) Integer(6) Integer(9) Integer(1) Integer(4) Integer(7) Integer(2) Integer(5) Integer(8)"});
    // Descending order is 2 5 8 1 4 7 and so on; skipping one and taking three crosses from k = 2
    // into k = 1.
    cases.push_back({"bounded with ties", top_n({{"k", true}}, C::literal(1), C::literal(3), rows),
                     "Integer(5) Integer(8) Integer(1)"});
    cases.push_back({"skip 5 limit 0", top_n({{"k", false}}, C::literal(5), C::literal(0), rows), ""});
    cases.push_back({"skip beyond the rows", top_n({{"x", false}}, C::literal(20), C::literal(2), rows), ""});
    cases.push_back({"limit without order", top_n({}, C::literal(2), C::literal(2), rows), "Integer(3) Integer(4)"});
    // The plan runs without parameters, so `$n` cannot be resolved.
    cases.push_back({"limit parameter", top_n({}, C::literal(0), C::param("n"), rows),
                     "error: runtime: LIMIT parameter `$n` not provided"});
    // Both parameters are missing, and the error names SKIP because it is resolved before LIMIT.
    cases.push_back({"skip parameter first", top_n({}, C::param("s"), C::param("n"), rows),
                     "error: runtime: SKIP parameter `$s` not provided"});
    for (const Case& c : cases) EXPECT_EQ(xs(c.plan), c.xs) << c.what;
}

TEST_F(WalkerTest, UnionRemovesDuplicatesAcrossAndWithinSides) {
    auto side = [] { return unwind("[1, 1, 1.0]", "x"); };
    EXPECT_EQ(run_text(LogicalPlan{plan::Union{in(side()), in(side()), false}}), "{x: Integer(1)}; {x: Float(1.0)}");
    // The last field true keeps duplicates: three rows from each side.
    EXPECT_EQ(run(LogicalPlan{plan::Union{in(side()), in(side()), true}})->size(), 6u);
    // The two zeros count as one value and the first is kept; nulls equal each other here, unlike
    // under `=`.
    EXPECT_EQ(run_text(LogicalPlan{plan::Distinct{in(unwind("[0.0, -0.0, 'a', 'a', null, null]", "x"))}}),
              "{x: Float(0.0)}; {x: String(\"a\")}; {x: Null}");
}

TEST_F(WalkerTest, UnwindEmptyAndEdgeTypeCount) {
    EXPECT_EQ(run_text(unwind("null", "x")), "");
    EXPECT_EQ(run_text(unwind("[]", "x")), "");
    EXPECT_EQ(run_text(unwind("5", "x")), "error: runtime: UNWIND requires a list; got INTEGER");
    // A null element still gives a row, unlike a null list, and only the outer list is opened.
    EXPECT_EQ(run_text(unwind("[null, [1]]", "x")), "{x: Null}; {x: List([Integer(1)])}");
    // The element replaces an existing binding of the same name.
    EXPECT_EQ(run_text(unwind("[x + 1]", "x", unwind("[1]", "x"))), "{x: Integer(2)}");
    // Yields one row without columns, not zero rows.
    EXPECT_EQ(run_text(empty_plan()), "{}");
    EXPECT_EQ(run_text(LogicalPlan{plan::DiscardResult{in(unwind("[1]", "x"))}}), "");

    node(1, {"A"});
    node(2, {"A"});
    edge("T", 1, 2);
    edge("T", 2, 1);
    edge("U", 1, 1);
    commit();
    // Two T edges and the U self-loop make three; V has no edges and adds nothing.
    EXPECT_EQ(run_text(LogicalPlan{plan::EdgeTypeCount{{"T", "U", "V"}, "c"}}), "{c: Integer(3)}");
    // An empty type list matches no edge rather than every type.
    EXPECT_EQ(run_text(LogicalPlan{plan::EdgeTypeCount{{}, "c"}}), "{c: Integer(0)}");
}

TEST_F(WalkerTest, EdgeTypeCountSkipsEdgesOfMissingNodes) {
    // The expansion it stands for skips an edge whose endpoint is tombstoned or was never
    // written; flushed and committed edges alike.
    for (uint64_t n : {1, 2, 3, 4}) node(n, {"A"});
    edge("T", 1, 2);
    edge("T", 1, 3);
    flush();
    edge("T", 3, 3);
    // Node 9 is never written, so this edge must not count.
    edge("T", 2, 9);
    edge("T", 4, 1);
    commit();
    // Counted are 1 to 2, 1 to 3, 3 to 3 and 4 to 1.
    EXPECT_EQ(run_text(LogicalPlan{plan::EdgeTypeCount{{"T"}, "c"}}), "{c: Integer(4)}");
    ASSERT_TRUE(session->tombstone_node(node_n(3)).ok());
    commit();
    // Without node 3, the flushed edge 1 to 3 and the later self-loop drop out, leaving 1 to 2 and
    // 4 to 1.
    EXPECT_EQ(run_text(LogicalPlan{plan::EdgeTypeCount{{"T"}, "c"}}), "{c: Integer(2)}");
    // A type listed twice counts twice, as the expansion walks it twice.
    EXPECT_EQ(run_text(LogicalPlan{plan::EdgeTypeCount{{"T", "T"}, "c"}}), "{c: Integer(4)}");
}

}  // namespace
}  // namespace korvel::walker::testing
