// Expansions over factorised tables, against the walker's: hop counts, per-path relationship uniqueness, back
// references, null and missing sources, missing far ends, labels along a path, undirected self
// loops, and OPTIONAL rows.
#include "query/exec/factor/factor_fixture.h"

namespace korvel::walker::testing {
namespace {

constexpr auto kRight = cypher::Direction::Right;

class FactorExpandTest : public FactorTest {
protected:
    // 1:A -R-> 2:A:B -R-> 3:B -R-> 1, 1 -S-> 2, a self loop R on 4 (no label), 3 -R-> 9 (no
    // such node), and 5:A alone. Half of it flushed, half in the memtable.
    void SetUp() override {
        FactorTest::SetUp();
        node(1, {"A"});
        node(2, {"A", "B"});
        node(3, {"B"});
        edge("R", 1, 2);
        edge("R", 2, 3);
        flush();
        node(4, {});
        node(5, {"A"});
        edge("R", 3, 1);
        edge("S", 1, 2);
        edge("R", 4, 4);
        edge("R", 3, 9);
        commit();
    }

    std::string q(const std::string& text) { return both(planned(text)); }

    // Rows (a, t) from the A nodes with t bound to `t_expr`, expanded along R to the target t
    // (`target_bound`) or b.
    LogicalPlan expand_from(const std::string& a_expr, const std::string& t_expr, bool target_bound, bool optional) {
        plan::Expand e;
        e.input = in(project({{"a", a_expr}, {"t", t_expr}}, scan("a", "A")));
        e.source = "a";
        e.target = target_bound ? "t" : "b";
        e.edge_types = std::vector<std::string>{"R"};
        e.optional = optional;
        e.target_bound = target_bound;
        e.direction = kRight;
        return LogicalPlan{std::move(e)};
    }
};

TEST_F(FactorExpandTest, HopsPathsAndLabels) {
    struct Case {
        const char* text;
        const char* rows;
    } cases[] = {
        {"MATCH (a:A)-[:R]->(b) RETURN a.n AS a, b.n AS b", "{a: Integer(1), b: Integer(2)}; {a: Integer(2), b: Integer(3)}"},
        // The missing node 9 is skipped.
        {"MATCH (a {n: 3})-[:R]->(b) RETURN b.n AS b", "{b: Integer(1)}"},
        // Minimum 0: the source is its own match when it carries the target label.
        {"MATCH (a {n: 1})-[:R*0..1]->(b:A) RETURN b.n AS b", "{b: Integer(1)}; {b: Integer(2)}"},
        {"MATCH (a {n: 3})-[:R*0..1]->(b:A) RETURN b.n AS b", "{b: Integer(1)}"},
        // Back to the start through other relationships; never the same one twice on a path.
        {"MATCH (a {n: 1})-[:R*3]->(b) RETURN b.n AS b", "{b: Integer(1)}"},
        {"MATCH (a {n: 4})-[:R*1..3]->(b) RETURN b.n AS b", "{b: Integer(4)}"},
        // 3 lacks the label but leads on to 1.
        {"MATCH (a {n: 2})-[:R*1..2]->(b:A) RETURN b.n AS b", "{b: Integer(1)}"},
        // An undirected self loop reaches its own node once; types in order, outgoing first.
        {"MATCH (a {n: 4})-[:R]-(b) RETURN b.n AS b", "{b: Integer(4)}"},
        {"MATCH (a {n: 2})-[:R|S]-(b) RETURN b.n AS b", "{b: Integer(3)}; {b: Integer(1)}; {b: Integer(1)}"},
        {"MATCH (a {n: 1})-[r]->(b) RETURN type(r) AS t, b.n AS b", "{b: Integer(2), t: String(\"R\")}; {b: Integer(2), t: String(\"S\")}"},
        {"MATCH (a {n: 2})<-[:R]-(b:A) RETURN b.n AS b", "{b: Integer(1)}"},
        {"MATCH (a:A) OPTIONAL MATCH (a)-[:S]->(b) RETURN a.n AS a, b.n AS b",
         "{a: Integer(1), b: Integer(2)}; {a: Integer(2), b: Null}; {a: Integer(5), b: Null}"},
        {"MATCH (a:A)-[:R|S]->(b) RETURN count(*) AS c", "{c: Integer(3)}"},
        {"MATCH (a:A)-[:R]->(b)-[:R]->(a) RETURN a.n AS a", ""},
        {"MATCH (a:A)-[:R]->(b)-[:R]->(c)-[:R]->(a) RETURN a.n AS a, b.n AS b, c.n AS c",
         "{a: Integer(1), b: Integer(2), c: Integer(3)}; {a: Integer(2), b: Integer(3), c: Integer(1)}"},
    };
    for (const Case& c : cases) EXPECT_EQ(q(c.text), c.rows) << c.text;
}

TEST_F(FactorExpandTest, UnboundedHopsStopAt64) {
    for (uint64_t n = 100; n <= 170; ++n) {
        node(n, {"C"});
        if (n > 100) edge("R", n - 1, n);
    }
    commit();
    EXPECT_EQ(q("MATCH (a {n: 100})-[:R*]->(b) RETURN count(*) AS c"), "{c: Integer(64)}");
    EXPECT_EQ(q("MATCH (a {n: 160})-[:R*]->(b) RETURN count(*) AS c"), "{c: Integer(10)}");
}

TEST_F(FactorExpandTest, SourcesAndBackReferences) {
    // A back-reference bound to null matches nothing; OPTIONAL keeps the row without binding it.
    EXPECT_EQ(both(expand_from("a", "null", true, false)), "");
    EXPECT_EQ(both(expand_from("a", "null", true, true)),
              "{a: Node(Integer(1)), t: Null}; {a: Node(Integer(2)), t: Null}; {a: Node(Integer(5)), t: Null}");
    EXPECT_EQ(both(expand_from("a", "'x'", true, false)),
              "error: runtime: Expand back-reference target `t` is not a Node (got Some(String(\"x\")))");
    // Bound to a node: only relationships to that node.
    EXPECT_EQ(both(expand_from("a", "a", true, false)), "");
    // A source bound to null (as an earlier OPTIONAL MATCH leaves it) matches nothing.
    EXPECT_EQ(both(expand_from("null", "1", false, false)), "");
    EXPECT_EQ(both(expand_from("null", "1", false, true)),
              "{a: Null, b: Null, t: Integer(1)}; {a: Null, b: Null, t: Integer(1)}; {a: Null, b: Null, t: Integer(1)}");
    EXPECT_EQ(both(expand_from("'a'", "1", false, false)), "error: runtime: Expand source `a` is not a Node");
    LogicalPlan unbound = expand_from("a", "1", false, false);
    unbound.get_if<plan::Expand>()->source = "z";
    // (The walker names an unbound source as not a Node.)
    EXPECT_EQ(factor_text(unbound), "error: runtime: Expand source `z` is not bound in the input row");
}

TEST_F(FactorExpandTest, BackReferenceOverOneHopLooksUpTheEdge) {
    plan::Expand e;
    e.input = in(project({{"a", "a"}, {"t", "b"}}, LogicalPlan{plan::CrossProduct{in(scan("a", "A")), in(scan("b", "B"))}}));
    e.source = "a";
    e.target = "t";
    e.target_labels = {"B"};
    e.edge_types = std::vector<std::string>{"R", "S"};
    e.rel_variable = "r";
    e.target_bound = true;
    EXPECT_EQ(both(project({{"a", "a.n"}, {"t", "t.n"}, {"r", "type(r)"}}, LogicalPlan{std::move(e)})),
              "{a: Integer(1), r: String(\"R\"), t: Integer(2)}; {a: Integer(1), r: String(\"S\"), t: Integer(2)}; "
              "{a: Integer(2), r: String(\"R\"), t: Integer(3)}");
}

}  // namespace
}  // namespace korvel::walker::testing
