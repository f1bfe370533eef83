// Statements parsed and lowered (without the optimizer) and run by the walker.
#include "query/exec/walker/walker_fixture.h"
#include "query/plan/plan_test_util.h"

#include <functional>
#include <memory>

#include "query/exec/walker/output_columns.h"
#include "query/plan/operator_exprs.h"

namespace korvel::walker::testing {
namespace {

// Takes statement text through lower_text to a plan, runs the plan with the walker and compares
// the printed rows as strings. One test pins the exact text expected of each statement. The other
// writes down no expected rows: it first runs the plan as lowered, then resolves the variables of
// a copy to slots, checks the slots, and requires the resolved copy to print the same text under
// two different slot tables. Both work on nodes that are committed before the first statement
// runs.
class WalkerLoweredTest : public WalkerTest {
protected:
    // A statement that cannot be lowered comes back as text with its own prefix, so it can be
    // compared like a result and is not mistaken for an error raised during the run.
    std::string query(const std::string& text, const Params& params = {}) {
        auto lowered = plan::testing::lower_text(text);
        if (!lowered.plan) return "lowering failed: " + lowered.text();
        return run_text(*lowered.plan, params);
    }
};

TEST_F(WalkerLoweredTest, StatementsGiveTheirRows) {
    // The x values mix integers and a float on purpose. The filter n.x = 1 keeps both bob (1.0)
    // and cy (1), while grouping by n.x keeps them as two keys. Sorting by n.x DESC, name gives
    // ann, bob, cy, so SKIP 1 LIMIT 1 leaves bob.
    node(1, {"P"}, {{"name", Value::str("ann")}, {"x", Value::i64(3)}});
    node(2, {"P"}, {{"name", Value::str("bob")}, {"x", Value::f64(1.0)}});
    node(3, {"P"}, {{"name", Value::str("cy")}, {"x", Value::i64(1)}});
    node(4, {"Q"}, {{"name", Value::str("dee")}});
    commit();
    // Expected text lists a row's columns by name, not in RETURN order, and separates rows with ";
    // "; no rows give an empty string. In the statistics case the mean is 5 and the squared
    // deviations sum to 32, so stdevp is sqrt(32/8) = 2.0 and stdev is sqrt(32/7) = 2.138. The two
    // middle values are 4 and 5: percentileCont interpolates to 4.5, percentileDisc takes the
    // stored 4.
    struct Case {
        const char* text;
        std::string rows;
    } cases[] = {
        {"MATCH (n) WHERE false RETURN count(*) AS c", "{c: Integer(0)}"},
        {"MATCH (n:P) RETURN count(n) AS c", "{c: Integer(3)}"},
        {"WITH count(*) AS c WHERE false RETURN c", ""},
        {"OPTIONAL MATCH (n:Missing) RETURN n", "{n: Null}"},
        {"MATCH (n:P) WHERE n.x = 1 RETURN n.name AS name", "{name: String(\"bob\")}; {name: String(\"cy\")}"},
        {"MATCH (n:P) RETURN n.name AS name ORDER BY n.x DESC, name SKIP 1 LIMIT 1", "{name: String(\"bob\")}"},
        {"MATCH (n:P) RETURN n.x AS x, count(*) AS c ORDER BY c DESC, x",
         "{c: Integer(1), x: Float(1.0)}; {c: Integer(1), x: Integer(1)}; {c: Integer(1), x: Integer(3)}"},
        {"UNWIND [1, 2, 2, null] AS x RETURN DISTINCT x", "{x: Integer(1)}; {x: Integer(2)}; {x: Null}"},
        {"UNWIND [1, 2] AS x RETURN x UNION UNWIND [2, 3] AS x RETURN x",
         "{x: Integer(1)}; {x: Integer(2)}; {x: Integer(3)}"},
        {"UNWIND [1, 2] AS x RETURN x UNION ALL UNWIND [2] AS x RETURN x",
         "{x: Integer(1)}; {x: Integer(2)}; {x: Integer(2)}"},
        {"MATCH (a:P), (b:Q) RETURN a.name AS a, b.name AS b ORDER BY a LIMIT 2",
         "{a: String(\"ann\"), b: String(\"dee\")}; {a: String(\"bob\"), b: String(\"dee\")}"},
        {"UNWIND [3, 1, 2] AS x WITH x ORDER BY x LIMIT $n RETURN collect(x) AS xs", "{xs: List([Integer(1), Integer(2)])}"},
        {"UNWIND [3, null, 1] AS x RETURN x ORDER BY x", "{x: Integer(1)}; {x: Integer(3)}; {x: Null}"},
        {"UNWIND [3, null, 1] AS x RETURN x ORDER BY x DESC", "{x: Null}; {x: Integer(3)}; {x: Integer(1)}"},
        {"UNWIND [2,4,4,4,5,5,7,9] AS x RETURN stdev(x) AS a, stdevp(x) AS b, percentileCont(x, 0.5) AS c, "
         "percentileDisc(x, 0.5) AS d",
         "{a: Float(2.138089935299395), b: Float(2.0), c: Float(4.5), d: Integer(4)}"},
        {"UNWIND [1, 1.0, 2, 2] AS x RETURN count(DISTINCT x) AS c", "{c: Integer(3)}"},
        {"MATCH (n:Nope) RETURN count(*) AS c, sum(n.x) AS s, avg(n.x) AS a, collect(n.x) AS l",
         "{a: Null, c: Integer(0), l: List([]), s: Integer(0)}"},
        {"UNWIND 5 AS x RETURN x", "error: runtime: UNWIND requires a list; got INTEGER"},
        {"CALL db.labels()",
         "error: unknown procedure namespace `db` (supported: `algo`, `search`, `db.index.vector`)"},
        {"MATCH (n:P) RETURN avg(n.x) AS a, min(n.name) AS lo, percentileDisc(n.x, 0.5) AS p",
         "{a: Float(1.6666666666666667), lo: String(\"ann\"), p: Integer(1)}"},
    };
    // Passed to every case, though just the LIMIT $n statement uses it: 3, 1, 2 sorted and cut to
    // two rows collects as [1, 2].
    const Params params{{"n", RuntimeValue::integer(2)}};
    for (const Case& c : cases) EXPECT_EQ(query(c.text, params), c.rows) << c.text;
}

// Variables resolved to slots before the run read the same bindings as by name: on the rows of
// the table they were resolved against, and, by name, on rows of any other table (here one
// whose slots are shifted by a name interned first).
TEST_F(WalkerLoweredTest, ResolvedVariablesReadTheBindingsTheirNamesDo) {
    // The x values 3, 1, 7 along the chain ann to bob to cy make the edge conditions selective:
    // m.x < n.x holds only from ann to bob (1 < 3), and b.x > 5 only from bob to cy, so the
    // optional match leaves nulls for ann and cy.
    node(1, {"P"}, {{"name", Value::str("ann")}, {"x", Value::i64(3)}});
    node(2, {"P"}, {{"name", Value::str("bob")}, {"x", Value::i64(1)}});
    node(3, {"P"}, {{"name", Value::str("cy")}, {"x", Value::i64(7)}});
    edge("K", 1, 2);
    edge("K", 2, 3);
    commit();
    const char* texts[] = {
        "UNWIND [1, 2, 3] AS x WITH x AS y, x * 10 AS x RETURN x, y",
        "UNWIND [1, 2] AS x RETURN [x IN [x, x + 1] WHERE x > 1 | x * 2] AS l, x",
        "UNWIND [[1, 2], [3]] AS x RETURN reduce(a = 0, x IN x | a + x) AS s, any(x IN x WHERE x = 3) AS q",
        "MATCH (a:P)-[r:K]->(b) RETURN a.name AS a, b.name AS b, type(r) AS t",
        "MATCH (n:P) WITH n.x AS k, collect(n.name) AS ns RETURN k, ns ORDER BY k",
        "MATCH (n:P) WHERE EXISTS { MATCH (n)-[:K]->(m) WHERE m.x < n.x } RETURN n.name AS n",
        "UNWIND [1, 2] AS x CALL { WITH x RETURN x + 1 AS y } RETURN x, y",
        "UNWIND [1, 2] AS x RETURN DISTINCT x % 2 AS k",
        "WITH 1 AS a RETURN b",
        // Operators' own outputs: group keys and aggregates shadowing their input's names,
        // re-bound names, the nulls of an optional match, relationships and paths, YIELD renames.
        "MATCH (n:P) WITH n.x % 2 AS n, count(*) AS c, collect(n.name) AS x RETURN n, c, x ORDER BY n",
        "MATCH (n:P) RETURN count(*) AS n",
        "MATCH (n:P) WITH n, n.name AS k WITH k AS n, n AS k RETURN n, k.x AS x ORDER BY n",
        "MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->(b) RETURN a.name AS a, r IS NULL AS none, b.name AS b ORDER BY a",
        "MATCH (a:P) OPTIONAL MATCH (a)-[r:K]->(b) WHERE b.x > 5 RETURN a.name AS a, r, b ORDER BY a",
        "MATCH p = (a:P)-[r:K*0..2]->(b) RETURN p, r, b.name AS b ORDER BY a.name, b",
        "MATCH p = (a:P)-[r:K]->(b) RETURN p, r AS a, a AS r",
        "MATCH (a:P)-[:K]->(b) MATCH (a)-[s:K]->(b) RETURN a.name AS a, b.name AS b, type(s) AS s",
        "MATCH (a:P {name: 'ann'}), (b:P {name: 'cy'}) MATCH p = shortestPath((a)-[:K*]-(b)) RETURN p",
        "MATCH (a:P)-[:K]->(b) RETURN count(b) AS b",
        "MATCH (a:P)-[:K*1..2]->(b) RETURN count(*) AS a",
        "MATCH ()-[r:K]->() RETURN count(r) AS r",
        "MATCH (a:P) RETURN a.name AS a, [(a)-[:K]->(b) | b.name] AS b ORDER BY a",
        "CALL algo.table() YIELD node AS score, score AS node RETURN score, node",
        "CALL algo.table() YIELD node, score WITH node AS score, score AS node RETURN node, score",
    };
    // A procedure's table, its rows bound under the call's YIELD items.
    auto procedures = [](const ProcedureCall& call) {
        // The second column differs from the first in both type and value, so a YIELD that swaps
        // node and score and binds them the wrong way round would show in the printed rows.
        std::vector<std::vector<RuntimeValue>> rows;
        rows.push_back({RuntimeValue::integer(1), RuntimeValue::float64(0.5)});
        rows.push_back({RuntimeValue::integer(2), RuntimeValue::float64(0.25)});
        // The column names must stand in the order of the cells pushed above: 1 belongs to node
        // and 0.5 to score.
        return search_procs::check_output_columns("algo.table", {"node", "score"}, call.yields, std::move(rows));
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        auto lowered = plan::testing::lower_text(text);
        if (!lowered.plan) {
            // Without a plan there is nothing to resolve, so lowering the text again must just
            // give the same failure.
            EXPECT_EQ(query(text), "lowering failed: " + lowered.text());
            continue;
        }
        // Run before resolve_slots is called; this text is what both later runs are measured
        // against.
        const std::string by_name = [&] {
            const Snapshot snap = session->snapshot();
            ExecContext ctx = ExecContext::for_plan(*lowered.plan);
            ctx.procedures = procedures;
            return show(execute(*lowered.plan, snap, {}, nullptr, ctx));
        }();
        // Resolving works on a copy, so the plan that gave by_name keeps its variables as they
        // were lowered.
        plan::LogicalPlan resolved = *lowered.plan;
        const std::shared_ptr<SlotTable> table = resolve_slots(resolved);
        // Counts variables and operator slots that do not fit the table; one mismatch anywhere in
        // the plan fails the check below.
        size_t unresolved = 0;
        // A std::function rather than auto, because the lambda calls itself for the child plans.
        std::function<void(const plan::LogicalPlan&)> count = [&](const plan::LogicalPlan& p) {
            plan::for_each_expr(p, [&](const cypher::Expr& root, plan::ExprSite) {
                // An explicit stack reaches nested expressions too. The visiting order does not
                // matter, since only a sum is kept.
                std::vector<const cypher::Expr*> stack{&root};
                while (!stack.empty()) {
                    const cypher::Expr* e = stack.back();
                    stack.pop_back();
                    // The table id is compared first, so a slot that belongs to another table is
                    // never used to index this one.
                    if (const auto* v = e->get_if<cypher::Variable>())
                        unresolved += v->slot_table != table->id() || table->name(v->slot) != v->name.name;
                    cypher::for_each_child(*e, [&](const cypher::Expr& c) { stack.push_back(&c); });
                }
            });
            // Every operator that binds names carries their slots in the same table.
            std::visit(
                [&](const auto& n) {
                    // Operators without a slots member skip this block at compile time, which is
                    // why the visitor is a generic lambda.
                    if constexpr (requires { n.slots; }) {
                        unresolved += n.slots.table != table->id();
                        // kNone is a permitted entry. Otherwise a slot must lie below the size:
                        // with three names, 2 passes and 3 is counted.
                        for (uint32_t slot : n.slots.at) unresolved += slot != SlotTable::kNone && slot >= table->size();
                    }
                },
                p.node);
            for (const plan::LogicalPlan* child : p.children()) count(*child);
        };
        count(resolved);
        EXPECT_EQ(unresolved, 0u);
        // Interning an extra name first moves the names that follow, so the slots stored in the
        // plan would point at wrong entries here. Rows come out right only if the variables are
        // then read by name.
        auto other = std::make_shared<SlotTable>();
        other->intern("  shifted");
        // Each table gets its own context, so nothing held in one run's context carries over to
        // the next.
        for (const auto& slots : {table, other}) {
            const Snapshot snap = session->snapshot();
            ExecContext ctx = ExecContext::for_plan(resolved);
            ctx.slots = slots;
            ctx.procedures = procedures;
            // The comparison is on printed text, so the row order must agree as well, even for
            // statements without ORDER BY.
            EXPECT_EQ(show(execute(resolved, snap, {}, nullptr, ctx)), by_name);
        }
    }
}

}  // namespace
}  // namespace korvel::walker::testing
