// The plan's own operations and the shared analyses of plans and expressions, on plans lowered
// from statements (so the cases read like queries) and on small hand-built ones.
#include <gtest/gtest.h>

#include "query/parser/grammar.h"
#include "query/parser/printer.h"
#include "query/plan/operator_exprs.h"
#include "query/plan/plan_test_util.h"

namespace korvel::plan::testing {
namespace {

using cypher::Expr;

// On failure this records the error text and returns an Empty plan, so the caller carries on.
// Tests that then follow get_if through a fixed plan shape depend on the lowering having worked.
LogicalPlan lowered(const std::string& text) {
    Lowered l = lower_text(text);
    EXPECT_TRUE(l.plan.has_value()) << l.text();
    return l.plan ? std::move(*l.plan) : LogicalPlan{Empty{}};
}

// The text is parsed as the first item of a RETURN, so spans inside the expression are shifted by
// the 7 characters of "RETURN ". ScopeTest relies on this offset.
Expr expression(const std::string& text) {
    auto q = cypher::parse("RETURN " + text);
    EXPECT_TRUE(q.ok());
    return std::get<cypher::ReturnClause>(q->first.clauses[0].node).items[0].expr;
}

// Turns a set into a vector so that gtest compares and prints it element by element. The
// comparison is positional, so expected lists must be written in sorted order.
std::vector<std::string> list(const NameSet& s) { return {s.begin(), s.end()}; }
using Names = std::vector<std::string>;

// A leaf for hand-built plans: it binds v and holds no expressions, so it adds nothing to
// expression walks.
LogicalPlan scan(const std::string& v) { return LogicalPlan{NodeScan{std::nullopt, v, {}, {}}}; }

TEST(LogicalPlanTest, NamesChildrenAndWrites) {
    Expand e;
    e.input = box(scan("a"));
    e.source = "a", e.target = "b";
    LogicalPlan expand{e};
    EXPECT_EQ(expand.operator_name(), "Expand");
    // The name is worked out from the operator's current flags, so changing a flag through get_if
    // shows at once. Setting target_bound as well does not alter the name.
    expand.get_if<Expand>()->optional = true;
    expand.get_if<Expand>()->target_bound = true;
    EXPECT_EQ(expand.operator_name(), "OptionalExpand");

    LogicalPlan apply{Apply{box(scan("a")), box(LogicalPlan{Argument{{"a"}}}), true, {}}};
    EXPECT_EQ(apply.operator_name(), "OptionalApply");
    LogicalPlan del{Delete{{}, box(scan("a")), true}};
    EXPECT_EQ(del.operator_name(), "DetachDelete");
    EXPECT_EQ(LogicalPlan{VectorSearch{}}.children().size(), 0u);

    // A statement with no RETURN is wrapped in DiscardResult, so the FOREACH operator is one level
    // down. The plan is kept in a local because the reference below points into it.
    LogicalPlan written = lowered("MATCH (a) FOREACH (x IN [1] | CREATE (:L))");
    const LogicalPlan& each = *written.get_if<DiscardResult>()->input;
    auto kids = each.children();
    // The input comes first and the FOREACH body second. Code that picks children by index depends
    // on this order.
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_TRUE(kids[0]->is<NodeScan>());
    EXPECT_TRUE(kids[1]->is<Create>());

    // A write inside a subquery counts; Empty has none.
    LogicalPlan semi{SemiApply{box(scan("a")), box(LogicalPlan{Create{{}, box(LogicalPlan{Empty{}})}}), false}};
    EXPECT_TRUE(semi.contains_write());
    EXPECT_FALSE(LogicalPlan{Empty{}}.contains_write());
    EXPECT_FALSE(lowered("MATCH (a)-->(b) RETURN b").contains_write());
}

TEST(LogicalPlanTest, EqualityIncludesSpansAndCopiesAreDeep) {
    LogicalPlan a = lowered("MATCH (n) WHERE n.x = 1 RETURN n");
    LogicalPlan b = lowered("MATCH (n) WHERE n.x = 1 RETURN n");
    // The extra space after WHERE moves every later span by one and changes nothing else. Plans
    // meant to compare equal must therefore come from identical text.
    LogicalPlan shifted = lowered("MATCH (n) WHERE  n.x = 1 RETURN n");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, shifted);  // only spans differ
    LogicalPlan copy = a;
    // Changes the deepest node of the copy. If copies shared their children, the edit would reach
    // a too and the comparison with b below would fail. The chain of get_if calls follows the
    // lowered shape: Project over Filter over NodeScan.
    copy.get_if<Project>()->input->get_if<Filter>()->input->get_if<NodeScan>()->label = "L";
    EXPECT_NE(copy, a);
    EXPECT_EQ(a, b);
}

// ORDER BY without SKIP or LIMIT still lowers to TopN. It skips 0 rows and its limit is the
// largest unsigned 64-bit value, 2^64 - 1, which stands for no limit.
TEST(LogicalPlanTest, TopNForOrderByAloneDoesNotPage) {
    LogicalPlan p = lowered("MATCH (n) RETURN n ORDER BY n.x");
    const auto* top = p.get_if<Project>()->input->get_if<TopN>();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->skip, CountValue::literal(0));
    EXPECT_EQ(top->limit, CountValue::literal(18446744073709551615ull));
}

TEST(AnalysisTest, OutputBindings) {
    // RETURN leaves just the projected names, so a and r vanish in the first case. WITH * keeps
    // everything bound so far. The unnamed relationship in the second MATCH gets the generated
    // name " anon0", whose leading space sorts it ahead of the others.
    struct Case {
        const char* statement;
        Names names;
    } cases[] = {
        {"MATCH (a)-[r]->(b) RETURN a.x AS x, b", {"b", "x"}},
        {"MATCH (a)-[r]->(b) WITH * WHERE a.x = 1 MATCH p = (b)-->(c) RETURN *",
         {" anon0", "a", "b", "c", "p", "r"}},
        {"MATCH (a) CREATE (a)-[:R]->(:B)", {}},  // DiscardResult
        {"MATCH (n) RETURN n.x AS x, count(*) AS c", {"c", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        NameSet out;
        output_bindings(lowered(c.statement), out);
        EXPECT_EQ(list(out), c.names);
    }
    // A Union binds what both sides bind; an Expand adds its target, not its source.
    LogicalPlan u{Union{box(LogicalPlan{Argument{{"a", "b"}}}), box(LogicalPlan{Argument{{"b", "c"}}}), false}};
    // One set is reused for the hand-built plans below and cleared between them, so that names
    // from one plan cannot satisfy the check on the next.
    NameSet out;
    output_bindings(u, out);
    EXPECT_EQ(list(out), Names{"b"});
    Expand e;
    e.input = box(LogicalPlan{Empty{}});
    e.source = "s", e.target = "t";
    out.clear();
    output_bindings(LogicalPlan{e}, out);
    EXPECT_EQ(list(out), Names{"t"});
    // This Project, with both flags false, passes its input's names through and adds its own: n
    // from the scan and p from the item. The RETURN cases above drop the input's names instead.
    LogicalPlan keep{Project{{ProjectItem{"p", expression("1")}}, box(scan("n")), false, false}};
    out.clear();
    output_bindings(keep, out);
    EXPECT_EQ(list(out), (Names{"n", "p"}));
}

TEST(AnalysisTest, ExpressionNames) {
    // Both collectors also report names bound inside the expression, such as x in a comprehension
    // or s in a reduce, so neither gives a list of free variables. They differ on patterns:
    // collect_referenced goes into exists and pattern comprehensions, including property values
    // such as m, while collect_variables returns nothing for them. Parameters such as $p are not
    // names to either.
    struct Case {
        const char* expr;
        Names referenced;  // collect_referenced
        Names variables;   // collect_variables
    } cases[] = {
        {"[x IN xs WHERE x > y | x]", {"x", "xs", "y"}, {"x", "xs", "y"}},
        {"all(q IN qs WHERE q = z)", {"q", "qs", "z"}, {"q", "qs", "z"}},
        {"reduce(s = 0, v IN vs | s + v + w)", {"s", "v", "vs", "w"}, {"s", "v", "vs", "w"}},
        {"exists((a)-[r]->(:B {k: m}))", {"a", "m", "r"}, {}},
        {"[(a)-->(b) WHERE b.x = c | b.y]", {"a", "b", "c"}, {}},
        {"$p + 1 + n.x", {"n"}, {"n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        NameSet r, v;
        expr::collect_referenced(expression(c.expr), r);
        expr::collect_variables(expression(c.expr), v);
        EXPECT_EQ(list(r), c.referenced);
        EXPECT_EQ(list(v), c.variables);
    }
}

TEST(AnalysisTest, ConjunctsAndSplits) {
    std::vector<Expr> out;
    // Nested ANDs are flattened on both sides with the order kept, so d comes last. An expression
    // that is not an AND comes back as a single conjunct.
    expr::flatten_and(expression("(a AND b) AND (c AND d)"), out);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(cypher::to_string(out[3]), "d");
    out.clear();
    expr::flatten_and(expression("a OR b"), out);
    EXPECT_EQ(out.size(), 1u);

    // The first result holds the predicates that mention none of the given names, the second those
    // that do. A constant such as 3 = 3 mentions no variable and goes into the first, giving two
    // and one.
    auto [without, with] = expr::split_by_variables(
        {expression("n.x = 1"), expression("m.y = 2"), expression("3 = 3")}, NameSet{"n"});
    ASSERT_EQ(without.size(), 2u);
    ASSERT_EQ(with.size(), 1u);
    EXPECT_EQ(cypher::to_string(without[0]), "(m.y = 2)");
    EXPECT_EQ(cypher::to_string(with[0]), "(n.x = 1)");
}

TEST(AnalysisTest, SimplePipeline) {
    LogicalPlan distinct{Filter{expression("true"), box(LogicalPlan{Distinct{box(scan("a"))}})}};
    // The check looks below the top operator: a Filter alone is fine, as the second plan shows,
    // but the Distinct under this one rules the pipeline out.
    EXPECT_FALSE(is_simple_pipeline(distinct));
    Expand e;
    e.input = box(LogicalPlan{Argument{{"a"}}});
    e.source = "a", e.target = "b";
    EXPECT_TRUE(is_simple_pipeline(LogicalPlan{Filter{expression("true"), box(LogicalPlan{e})}}));
}

// Every expression an operator holds, with what it is evaluated against; the mutable walk
// reaches the same expressions.
TEST(AnalysisTest, ForEachExprListsEachExpressionWithItsSite) {
    // Renders each visit as the expression, an @ and the numeric value of its ExprSite.
    // Renumbering that enum changes the expected strings here even if the walk behaves the same.
    auto listed = [](const LogicalPlan& p) {
        std::vector<std::string> out;
        for_each_expr(p, [&](const Expr& e, ExprSite site) {
            out.push_back(cypher::to_string(e) + "@" + std::to_string(static_cast<int>(site)));
        });
        return out;
    };
    using S = std::vector<std::string>;
    // A join key is a pair whose halves have different sites, 0 for the left and 1 for the right,
    // and the residual has a third, 2.
    HashJoin join;
    join.keys.emplace_back(expression("a.x"), expression("b.y"));
    join.residual = expression("a.z < b.z");
    join.left = box(scan("a"));
    join.right = box(scan("b"));
    EXPECT_EQ(listed(LogicalPlan{join}), (S{"a.x@0", "b.y@1", "(a.z < b.z)@2"}));

    PatternList list;
    list.projection = expression("c.v");
    list.input = box(scan("a"));
    list.subquery = box(scan("c"));
    EXPECT_EQ(listed(LogicalPlan{list}), (S{"c.v@3"}));

    Delete del;
    del.exprs = {expression("n"), expression("m.r")};
    del.input = box(scan("n"));
    EXPECT_EQ(listed(LogicalPlan{del}), (S{"n@4", "m.r@4"}));

    // The parts a hand-written walk forgets: a search's filter, a parameter map, SET values.
    VectorSearch search;
    search.variable = "d";
    search.query = expression("$q");
    search.filter = expression("d.tag = 'x'");
    EXPECT_EQ(listed(LogicalPlan{search}), (S{"$q@0", "(d.tag = 'x')@5"}));
    CreateNode node;
    node.variable = "e";
    node.properties.emplace_back("k", expression("1"));
    node.properties_param = expression("$props");
    // The expected list also fixes the visiting order: the pattern's properties, its parameter
    // map, then on_match and on_create. AddLabels holds no expression and adds no entry.
    Merge merge;
    merge.pattern = {node};
    merge.on_match = {SetProperty{"e", "k", expression("2")}, AddLabels{"e", {"L"}}};
    merge.on_create = {MergeProperties{"e", expression("$more")}};
    merge.input = box(LogicalPlan{Argument{}});
    EXPECT_EQ(listed(LogicalPlan{merge}), (S{"1@0", "$props@0", "2@0", "$more@0"}));
    EXPECT_EQ(listed(scan("a")), S{});

    // The mutable walk works on a copy of the join. Each expression is replaced by 0, so the same
    // three sites must come back in the same order.
    LogicalPlan changed{join};
    for_each_expr_mut(changed, [](Expr& e, ExprSite) { e = expression("0"); });
    EXPECT_EQ(listed(changed), (S{"0@0", "0@1", "0@2"}));
}

// The variable sets the executors get, the relationship need and the label-only check.
TEST(AnalysisTest, ExecutionAnalyses) {
    // Collects twice over the same plan. With true the set also takes in variables a statement
    // merely acts on, such as r in DELETE r; with false it leaves r out. The bindings a and b in
    // the blocks below are these two sets, not the query's nodes.
    auto sets = [](const LogicalPlan& p) {
        NameSet referenced, values;
        collect_expression_variables(p, referenced, true);
        collect_expression_variables(p, values, false);
        return std::pair{referenced, values};
    };
    {
        auto [a, b] = sets(lowered("MATCH (a)-[r]->(b) DELETE r"));
        EXPECT_TRUE(a.count("r"));
        EXPECT_FALSE(b.count("r"));
        // Referenced but not read as a value gives 2, or 1 when the last flag is set. A
        // relationship with no name gives 0, as does r in the next block, which nothing uses.
        EXPECT_EQ(relationship_need(a, b, "r", false), 2);
        EXPECT_EQ(relationship_need(a, b, "r", true), 1);
        EXPECT_EQ(relationship_need(a, b, std::nullopt, false), 0);
    }
    {
        auto [a, b] = sets(lowered("MATCH (a)-[r]->(b:L) RETURN a"));
        EXPECT_EQ(relationship_need(a, b, "r", false), 0);
        // Holds while b is not referenced later, a label is present and the expansion is one step.
        // A range of 1..1 counts as one step but 1..2 does not. A label count of 0 or a true final
        // flag also turns it off.
        EXPECT_TRUE(expand_label_check_only(a, "b", 1, false, std::nullopt, false));
        cypher::VariableLength two{cypher::RangeBound::literal(1), cypher::RangeBound::literal(2)};
        cypher::VariableLength one{cypher::RangeBound::literal(1), cypher::RangeBound::literal(1)};
        EXPECT_FALSE(expand_label_check_only(a, "b", 1, false, two, false));
        EXPECT_TRUE(expand_label_check_only(a, "b", 1, false, one, false));
        EXPECT_FALSE(expand_label_check_only(a, "b", 0, false, std::nullopt, false));
        EXPECT_FALSE(expand_label_check_only(a, "b", 1, false, std::nullopt, true));
    }
    {
        auto [a, b] = sets(lowered("MATCH (a)-[r]->(b:L) RETURN a, b"));
        EXPECT_FALSE(expand_label_check_only(a, "b", 1, false, std::nullopt, false));
    }
    {
        // Variables read only inside a reduce body, a list comprehension or a quantifier count.
        auto [a, b] = sets(lowered(
            "MATCH (a)-[r]->(b) RETURN reduce(s = 0, x IN [1] | s + r.w), [y IN [1] | b.v], "
            "any(z IN [1] WHERE a.k = z)"));
        // r, b and a are read just inside the inner bodies, so finding them in the values set
        // shows that the walk enters those bodies.
        EXPECT_TRUE(b.count("r"));
        EXPECT_TRUE(b.count("b"));
        EXPECT_TRUE(b.count("a"));
    }
    // Setting, removing from or deleting just the matched relationship gives false, as does
    // creating one between matched nodes. Touching a matched node's properties or labels, or
    // deleting the node, gives true. SET r.x alone gives false, but with CREATE (n:L) after it the
    // result is true. For MERGE, the ON CREATE and ON MATCH items count too.
    struct Overlap {
        const char* statement;
        bool overlap;
    } overlaps[] = {
        {"MATCH (a), (b) CREATE (a)-[:R]->(b)", false},
        {"MATCH (a)-[r]->(b) SET r.x = 1", false},
        {"MATCH (a)-[r]->(b) DELETE r", false},
        {"MATCH (a)-[r]->(b) SET r.x = 1 CREATE (n:L)", true},
        {"MATCH (a)-[r]->(b) SET a.x = 1", true},
        {"MATCH (a) SET a:L", true},
        {"MATCH (a)-[r]->(b) REMOVE r.x", false},
        {"MATCH (a)-[r]->(b) REMOVE a:L", true},
        {"MATCH (a) DETACH DELETE a", true},
        {"MATCH (a)-[r]->(b) DELETE a", true},
        {"MATCH (a)-[r]->(b) RETURN r", false},
        {"MATCH (a), (b) MERGE (a)-[r:R]->(b) ON CREATE SET r.x = 1", false},
        {"MATCH (a), (b) MERGE (a)-[r:R]->(b) ON MATCH SET a.x = 1", true},
    };
    for (const auto& o : overlaps) {
        SCOPED_TRACE(o.statement);
        LogicalPlan p = lowered(o.statement);
        EXPECT_EQ(write_read_binding_overlap(p), o.overlap);
    }
}

TEST(ScopeTest, RequireBoundAndErrorText) {
    Scope scope;
    scope.insert("a");
    auto r = scope.require_bound(expression("a.x + b"));
    ASSERT_FALSE(r.ok());
    // With the 7 characters of "RETURN " in front, b in a.x + b falls at 13, and the end, 14, is
    // exclusive.
    EXPECT_EQ(r.error().to_string(), "BindingNotFound: binding `b` is not in scope at [13..14)");
    // The body of a comprehension or reduce is not checked, so the unbound y and z pass. The list
    // being iterated is checked, which is why ys fails below.
    EXPECT_TRUE(scope.require_bound(expression("[x IN [1, 2] | y]")).ok());
    EXPECT_TRUE(scope.require_bound(expression("reduce(s = 0, x IN [1] | s + z)")).ok());
    EXPECT_FALSE(scope.require_bound(expression("[x IN ys | x]")).ok());
    LowerError e = lower_error(LowerErrorKind::InvalidPattern, "query produced no operators", {3, 9});
    EXPECT_EQ(e.to_string(), "InvalidPattern: query produced no operators at [3..9)");
}

}  // namespace
}  // namespace korvel::plan::testing
