// Relationship patterns from statement text (lowered without the optimizer) on the scenario
// graph: A knows B1, B2 and B3; B1 knows B2.
#include <algorithm>

#include "query/exec/walker/walker_fixture.h"
#include "query/plan/plan_test_util.h"

namespace korvel::walker::testing {
namespace {

class ExpandLoweredTest : public WalkerTest {
protected:
    void SetUp() override {
        WalkerTest::SetUp();
        node(1, {"Person"}, {{"name", Value::str("A")}});
        node(2, {"Person"}, {{"name", Value::str("B1")}});
        node(3, {"Person"}, {{"name", Value::str("B2")}});
        node(4, {"Person"}, {{"name", Value::str("B3")}});
        node(5, {"Tag"}, {{"name", Value::str("T")}});
        edge("KNOWS", 1, 2);
        edge("KNOWS", 1, 4);
        flush();
        edge("KNOWS", 1, 3);
        edge("KNOWS", 2, 3);
        edge("TAGGED", 4, 5);
        commit();
    }
    std::string query(const std::string& text, const Params& params = {}) {
        auto lowered = plan::testing::lower_text(text);
        if (!lowered.plan) return "lowering failed: " + lowered.text();
        return run_text(*lowered.plan, params);
    }
};

TEST_F(ExpandLoweredTest, PatternsGiveTheirRows) {
    struct Case {
        const char* text;
        std::string rows;
    } cases[] = {
        {"MATCH (a:Person {name: 'A'})-[r:KNOWS]->(b) RETURN b.name AS b",
         "{b: String(\"B1\")}; {b: String(\"B2\")}; {b: String(\"B3\")}"},
        {"MATCH (a:Person {name: 'A'})-[r:KNOWS*0..1]->(b) RETURN b.name AS b, size(r) AS s",
         "{b: String(\"A\"), s: Integer(0)}; {b: String(\"B1\"), s: Integer(1)}; {b: String(\"B2\"), s: Integer(1)}; "
         "{b: String(\"B3\"), s: Integer(1)}"},
        {"MATCH (x:Person {name: 'B3'}) OPTIONAL MATCH (x)-[r:KNOWS]->(y) RETURN x.name AS x, r, y",
         "{r: Null, x: String(\"B3\"), y: Null}"},
        {"MATCH (a:Person {name: 'A'}), (c:Person {name: 'B2'}) MATCH p = shortestPath((a)-[*..3]->(c)) "
         "RETURN length(p) AS l",
         "{l: Integer(1)}"},
        {"MATCH (a:Person {name: 'A'}), (c:Person {name: 'B2'}) MATCH p = allShortestPaths((a)-[*..3]->(c)) "
         "RETURN length(p) AS l",
         "{l: Integer(1)}"},
        // Only the first hop exists: both later variables are null.
        {"MATCH (a:Person {name: 'B3'}) OPTIONAL MATCH (a)-->(b)-->(c) RETURN b, c", "{b: Null, c: Null}"},
        {"MATCH (a:Person {name: 'A'}) OPTIONAL MATCH (a)-[:LIKES]->(x)-[:KNOWS]->(y) RETURN a.name AS a, x, y",
         "{a: String(\"A\"), x: Null, y: Null}"},
        // A failed optional named path is null, fixed-length or variable-length.
        {"MATCH (a:Person {name: 'B2'}) OPTIONAL MATCH p = (a)-[:KNOWS]->(b) RETURN p", "{p: Null}"},
        {"MATCH (a:Person {name: 'B2'}) OPTIONAL MATCH p = (a)-[:KNOWS*]->(b) RETURN p", "{p: Null}"},
        {"MATCH p = (a:Person {name: 'A'})-[*0..1]->(b:Person {name: 'B1'})-[*0..1]->(c:Person {name: 'B2'}) "
         "RETURN length(p) AS l, [n IN nodes(p) | n.name] AS names",
         "{l: Integer(2), names: List([String(\"A\"), String(\"B1\"), String(\"B2\")])}"},
        {"MATCH (n:Person), (m:Person) WHERE (n)-->(m) RETURN n.name AS n, m.name AS m ORDER BY n, m",
         "{m: String(\"B1\"), n: String(\"A\")}; {m: String(\"B2\"), n: String(\"A\")}; "
         "{m: String(\"B3\"), n: String(\"A\")}; {m: String(\"B2\"), n: String(\"B1\")}"},
        {"MATCH (a)-->(b) WHERE NOT (b:Person) RETURN b.name AS b", "{b: String(\"T\")}"},
        // A target read only inside a comprehension is still read whole.
        {"MATCH (a)-[r]->(b:Tag) RETURN [x IN [1] | b.name] AS names", "{names: List([String(\"T\")])}"},
        {"MATCH (a:Person {name: 'A'})-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN c.name AS c", "{c: String(\"B2\")}"},
        {"MATCH (a:Person)-[:KNOWS*1..3]->(b) RETURN DISTINCT b.name AS b ORDER BY b",
         "{b: String(\"B1\")}; {b: String(\"B2\")}; {b: String(\"B3\")}"},
        {"MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS a, b.name AS b LIMIT 2",
         "{a: String(\"A\"), b: String(\"B1\")}; {a: String(\"A\"), b: String(\"B2\")}"},
        {"MATCH (a:Person {name: 'B1'})<-[r]-(b) RETURN type(r) AS t, b.name AS b", "{b: String(\"A\"), t: String(\"KNOWS\")}"},
    };
    for (const Case& c : cases) EXPECT_EQ(query(c.text), c.rows) << c.text;
}

// count(*) over hops nobody reads counts paths without building rows: a node reached by several
// paths counts once per path, the last target's labels still filter, a null source adds nothing.
TEST_F(ExpandLoweredTest, CountsOverHopsEqualTheRowsTheyCount) {
    struct Case {
        const char* text;
        std::string rows;
    } cases[] = {
        // B2 is reached from A and from B1, and has two incoming KNOWS itself.
        {"MATCH (a)-[:KNOWS]->(b:Person)<-[:KNOWS]-(c) RETURN count(*) AS n, count(*) AS m",
         "{m: Integer(6), n: Integer(6)}"},
        {"MATCH (a)-->(b)-->(c:Tag) RETURN count(*) AS n", "{n: Integer(1)}"},
        {"MATCH (a)-->(b)-->(c:Person) RETURN count(*) AS n", "{n: Integer(1)}"},
        {"MATCH (a:Person)-[:KNOWS]-(b)-[:KNOWS]-(c) RETURN count(*) AS n", "{n: Integer(18)}"},
        {"MATCH (a:Tag)<--(b)<--(c)<--(d) RETURN count(*) AS n", "{n: Integer(0)}"},
        {"OPTIONAL MATCH (x:Missing) WITH x MATCH (x)-->(y)-->(z) RETURN count(*) AS n", "{n: Integer(0)}"},
        {"WITH 1 AS x MATCH (x)-->(y) RETURN count(*) AS n", "error: runtime: Expand source `x` is not a Node"},
    };
    for (const Case& c : cases) {
        const std::string got = query(c.text);
        EXPECT_EQ(got, c.rows) << c.text;
        if (c.rows.rfind("error", 0) == 0) continue;
        // As many as the rows the pattern gives when something reads them.
        const std::string text = c.text;
        const std::string rows = query(text.substr(0, text.find(" RETURN")) + " RETURN 1 AS k");
        const std::string n = "n: Integer(" + std::to_string(std::count(rows.begin(), rows.end(), '{')) + ")";
        EXPECT_NE(got.find(n), std::string::npos) << text << " gave " << got << ", rows: " << rows;
    }
}

}  // namespace
}  // namespace korvel::walker::testing
