// The factorised executor against the walker on the same plans, and the operators whose
// factorised form has its own rules: ordering over leaves, hash joins keeping the probe side,
// expansions attaching entries, counting leaves, the switch.
#include <functional>

#include "core/query_deadline.h"
#include "core/query_row_cap.h"
#include "query/exec/limits/limits.h"
#include "query/exec/factor/factor_fixture.h"

namespace korvel::walker::testing {
namespace {

// Parses each text pair into join keys. In the joins below, the first text reads the build row and
// the second the probe row. That order also holds for the semi join, although it takes its probe
// plan before its build plan.
std::vector<plan::KeyPair> key_pairs(std::vector<std::pair<std::string, std::string>> texts) {
    std::vector<plan::KeyPair> out;
    for (auto& [a, b] : texts) out.emplace_back(ex(a), ex(b));
    return out;
}

TEST(FactorizeSwitch, TrimsAndLowerCases) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    } cases[] = {{" Yes ", true}, {"1", true}, {"ON", true}, {"\ttrue\n", true}, {"2", false},
                 {"enabled", false}, {"", false}, {std::nullopt, false}, {"\xff", false}};
    for (const Case& c : cases) {
        // The lookup ignores the name it is asked for, so the case holds for whatever variable the
        // switch reads. An unset variable is nullopt and must leave the switch off, just as an
        // empty one does.
        const env::Lookup lookup = [&](const char*) -> env::Value { return c.value; };
        EXPECT_EQ(factor::factorize_enabled(lookup), c.on) << c.value.value_or("<unset>");
    }
}

TEST_F(FactorTest, StatementsGiveTheWalkersRows) {
    node(1, {"P"}, {{"name", Value::str("ann")}, {"x", Value::i64(3)}, {"k", Value::str("x")}});
    // The float 1.0 here and the integer 1 on the next node make grouping, ordering and `n.x = v`
    // compare numbers of different kinds. Likewise `k` holds strings and an integer, so the filter
    // on 'x' also meets a value of another kind.
    node(2, {"P"}, {{"name", Value::str("bob")}, {"x", Value::f64(1.0)}, {"k", Value::str("x")}});
    node(3, {"P"}, {{"name", Value::str("cy")}, {"x", Value::i64(1)}, {"k", Value::i64(5)}});
    node(4, {"Q"}, {{"name", Value::str("dee")}, {"xs", Value::list({Value::i64(1), Value::i64(7)})}});
    commit();
    // Where sort keys tie, as in ORDER BY x LIMIT 2 over four equal values of x, the rows kept
    // depend on how ties are broken, so both executors must break them alike. Ordering 1 to 10 by
    // x % 3, x gives 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, so SKIP 2 LIMIT 3 leaves 9, 1, 4.
    const char* statements[] = {
        "MATCH (n:P) RETURN n.name AS name ORDER BY n.x DESC, name SKIP 1 LIMIT 1",
        "MATCH (n:P) RETURN n.x AS x, count(*) AS c ORDER BY c DESC, x",
        "UNWIND [3, null, 1] AS x RETURN x ORDER BY x",
        "UNWIND [3, null, 1] AS x RETURN x ORDER BY x DESC",
        "UNWIND [1, 2, 2, null] AS x RETURN DISTINCT x",
        "UNWIND [1, 2] AS x RETURN x UNION UNWIND [2, 3] AS x RETURN x",
        "UNWIND [1, 2] AS x RETURN x UNION ALL UNWIND [2] AS x RETURN x",
        "UNWIND [1, 2, 3] AS a UNWIND [4, 5] AS b RETURN a, b",
        "MATCH (a:P), (b:P) RETURN a.name AS a, b.name AS b",
        "MATCH (a:P), (b:Q) RETURN a.name AS a, b.name AS b ORDER BY a LIMIT 2",
        "UNWIND [1, 'a', 2.5, null, true] AS x RETURN x ORDER BY x LIMIT 3",
        "UNWIND [1, 1, 1, 1] AS x UNWIND [1, 2, 3, 4] AS y WITH x, y ORDER BY x LIMIT 2 RETURN y",
        "UNWIND range(1, 10) AS x RETURN x ORDER BY x % 3, x SKIP 2 LIMIT 3",
        "UNWIND range(1, 3) AS x RETURN x ORDER BY x SKIP 0 LIMIT 0",
        "UNWIND range(1, 3) AS x RETURN x ORDER BY x SKIP 3",
        "UNWIND range(1, 3) AS x RETURN x LIMIT 2",
        "UNWIND range(1, 3) AS x RETURN x SKIP 1",
        "UNWIND [2, 'b', 1, 'a'] AS x UNWIND [1, 0] AS y RETURN x, y ORDER BY x, y",
        "MATCH (n:P), (m:Q) RETURN n.name AS name ORDER BY size([x IN m.xs WHERE x > n.x]), name",
        "UNWIND null AS x RETURN x",
        "UNWIND 5 AS x RETURN x",
        "RETURN 1 AS one",
        "MATCH (n) WHERE n.k = 'x' RETURN n.name AS name",
        "UNWIND [1, null, 'x', 2] AS v MATCH (n:P) WHERE n.x = v RETURN v, n.name AS name",
        "MATCH (n:P) WHERE n.x > null RETURN n",
        "MATCH (n:P) WHERE n.name RETURN n",
        "MATCH (n:P) WITH count(*) AS c, count(*) AS d RETURN c, d",
        "UNWIND [1, 2, 3] AS x WITH x WHERE x > 1 RETURN count(*) AS c",
        "MATCH (n:P) WHERE EXISTS { MATCH (m:Q) WHERE m.name = 'dee' } RETURN n.name AS name",
        "MATCH (n:P) WHERE NOT EXISTS { MATCH (m:Q) WHERE m.name = n.name } RETURN n.name AS name",
        "MATCH (n:P) CALL { WITH n UNWIND [n.x, n.x] AS y RETURN y } RETURN n.name AS name, y",
        "MATCH (n:P) OPTIONAL MATCH (m:Q) WHERE m.name = n.name RETURN n.name AS name, m",
        "UNWIND [1, 2] AS x MATCH (n:P) WHERE n.x = x RETURN x, n.name AS name",
        "UNWIND [[1, 2], [3]] AS l UNWIND l AS x RETURN collect(x) AS xs, sum(x) AS s",
    };
    for (const char* text : statements) {
        SCOPED_TRACE(text);
        // The comparison happens inside `both`, so the returned text can be dropped. Its failure
        // message does not carry the statement; the trace above supplies it.
        both(planned(text), {});
    }
    // A few pinned, so that agreeing on a wrong answer shows.
    EXPECT_EQ(both(planned("UNWIND range(1, 10) AS x RETURN x ORDER BY x % 3, x SKIP 2 LIMIT 3")),
              "{x: Integer(9)}; {x: Integer(1)}; {x: Integer(4)}");
    // DESC reverses the whole order, nulls included: null sorts last going up, so it comes first
    // here.
    EXPECT_EQ(both(planned("UNWIND [3, null, 1] AS x RETURN x ORDER BY x DESC")), "{x: Null}; {x: Integer(3)}; {x: Integer(1)}");
    // An error is rendered into the same string that rows would be, so a failing statement can be
    // pinned in the same way.
    EXPECT_EQ(both(planned("UNWIND 5 AS x RETURN x")), "error: runtime: UNWIND requires a list; got INTEGER");
    // Values of different kinds sort by kind, nulls last.
    EXPECT_EQ(both(planned("UNWIND [1, 'a', 2.5, null, true] AS x RETURN x ORDER BY x LIMIT 4")),
              "{x: String(\"a\")}; {x: Bool(true)}; {x: Integer(1)}; {x: Float(2.5)}");
}

// Plans given their slots bind the names the walker (or, for a multi-way join, this executor)
// binds by name: on rows of the plan's table and, by name, on rows of another (one whose slots
// are shifted by a name interned first).
TEST_F(FactorTest, ResolvedPlansBindTheWalkersNames) {
    // The three K edges close the cycle 1, 2, 3, 1, so the triangle pattern can start from any of
    // the three nodes.
    node(1, {"P"}, {{"name", Value::str("ann")}, {"x", Value::i64(3)}});
    node(2, {"P"}, {{"name", Value::str("bob")}, {"x", Value::i64(1)}});
    node(3, {"P"}, {{"name", Value::str("cy")}, {"x", Value::i64(7)}});
    edge("K", 1, 2);
    edge("K", 2, 3);
    edge("K", 3, 1);
    commit();
    // The flag turns on the multi-way join rewrite. Several result columns reuse a pattern
    // variable's name for another value, as in `a.name AS b, b.name AS a`, so that reading a slot
    // after it was overwritten would show as a wrong row.
    const std::pair<const char*, bool> statements[] = {
        {"MATCH (a:P)-[r:K]->(b) RETURN a.name AS b, b.name AS a, type(r) AS r", false},
        {"MATCH (a:P)-[r:K]->(b)-[s:K]->(c) RETURN a.name AS a, c.name AS c, r, s", false},
        {"MATCH (a:P)-[:K]->(b) WITH b.x AS b, count(*) AS a RETURN b, a", false},
        {"MATCH (a:P {name: 'ann'})-[:K]->(b) RETURN b.name AS a", false},
        {"MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) RETURN a.name AS c, b.name AS a, c.name AS b", true},
        {"MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) RETURN count(*) AS a", true},
    };
    for (const auto& [text, wcoj] : statements) {
        SCOPED_TRACE(text);
        const LogicalPlan p = planned(text, wcoj);
        // Searches the whole tree, since the join may sit below a projection or an aggregate. It
        // is a std::function so that the lambda can call itself by name.
        std::function<bool(const LogicalPlan&)> joins = [&](const LogicalPlan& q) {
            if (q.is<plan::MultiwayJoin>()) return true;
            for (const LogicalPlan* c : q.children())
                if (joins(*c)) return true;
            return false;
        };
        // Without this check a statement the optimizer stopped rewriting would still pass, with
        // the multi-way join never run.
        EXPECT_EQ(joins(p), wcoj);
        // The walker leaves a multi-way join to this executor: then its run by name is the reference.
        const std::string walked = wcoj ? factor_text(p) : run_text(p);
        // Slots are resolved on a copy. The reference text was already taken from the plan as it
        // stood before, so the two runs differ in how names are bound.
        LogicalPlan resolved = p;
        const std::shared_ptr<SlotTable> table = resolve_slots(resolved);
        auto other = std::make_shared<SlotTable>();
        // Taking the first slot pushes names interned later one place along, so the slot numbers
        // in the plan do not fit this table. The leading blanks keep the name apart from the
        // variables in the statements.
        other->intern("  shifted");
        for (const auto& slots : {table, other}) {
            const Snapshot snap = session->snapshot();
            ExecContext ctx = ExecContext::for_plan(resolved);
            // Replaces the slots the context was made with, so the same resolved plan runs first
            // on its own table and then on the foreign one. Both runs must give the reference
            // rows.
            ctx.slots = slots;
            auto t = execute_factorized(resolved, snap, {}, nullptr, ctx);
            EXPECT_EQ(t ? show_rows(factor::FactorizedTable::to_rows(*t)) : "error: " + t.error().message(), walked);
            if (!wcoj) {
                // The walker gets the same resolved plan and context, so its slot binding is held
                // to the same reference.
                EXPECT_EQ(show(execute(resolved, snap, {}, nullptr, ctx)), walked);
            }
        }
    }
}

TEST_F(FactorTest, LookupsExtendTheirInputLeaves) {
    node(1, {"P"}, {{"k", Value::str("x")}});
    node(2, {"Q"}, {{"k", Value::str("x")}});
    node(3, {"Q"}, {{"k", Value::i64(5)}});
    commit();
    // Any label, every match: x twice in one batch, 5 alone, null nothing.
    LogicalPlan by_value{plan::NodeByPropertyValue{in(unwind("['x', 5, null, 'x']", "v")), "", "n", "k", ex("v"), true}};
    // Rows follow the input values, and under each value the matches come as node 1, then node 2.
    // The second 'x' repeats both matches, so equal values in a batch must not be merged into one.
    EXPECT_EQ(factor_text(by_value), "{n: Node(Integer(1)), v: String(\"x\")}; {n: Node(Integer(2)), v: String(\"x\")}; "
                                     "{n: Node(Integer(3)), v: Integer(5)}; {n: Node(Integer(1)), v: String(\"x\")}; "
                                     "{n: Node(Integer(2)), v: String(\"x\")}");
    // First match of a label, per value.
    LogicalPlan first{plan::NodeByPropertyValue{in(unwind("['x', 5, null]", "v")), "Q", "n", "k", ex("v"), false}};
    // The label Q rules out node 1, which also holds 'x', so 'x' finds node 2 and 5 finds node 3.
    // The null row disappears.
    EXPECT_EQ(both(first), "{n: Node(Integer(2)), v: String(\"x\")}; {n: Node(Integer(3)), v: Integer(5)}");

    // Node 9 is not created in this test, so its well-formed id finds nothing and that input row
    // is dropped without an error.
    const std::string id1 = node_n(1).to_string();
    LogicalPlan by_id{plan::NodeById{in(unwind("['" + id1 + "', '" + node_n(9).to_string() + "']", "i")), std::nullopt,
                                     "n", ex("i")}};
    EXPECT_EQ(both(by_id), "{i: String(\"" + id1 + "\"), n: Node(Integer(1))}");
    // The same plan with a label node 1 does not carry: the id still names a node, but the row
    // must go.
    by_id.get_if<plan::NodeById>()->label = "Q";
    EXPECT_EQ(both(by_id), "");
    LogicalPlan bad_id{plan::NodeById{in(unwind("[1]", "i")), std::nullopt, "n", ex("i")}};
    // rfind with position 0 tests for a prefix, so whatever follows the pinned part of the message
    // is left open.
    EXPECT_EQ(both(bad_id).rfind("error: EvalError: NodeId must be a UUID string or Node, got INTEGER", 0), 0u);
}

TEST_F(FactorTest, RefusalsAndEmptyPlans) {
    // The empty plan gives one row with no bindings, shown as `{}`. No rows at all would show as
    // an empty string, as for the discarded result below.
    EXPECT_EQ(both(empty_plan()), "{}");
    LogicalPlan discard{plan::DiscardResult{in(unwind("[1, 2]", "x"))}};
    EXPECT_EQ(both(discard), "");
    // The Set has no items and would change nothing, yet it is refused: the kind of operator
    // decides, not its effect.
    LogicalPlan write{plan::Set{{}, in(empty_plan())}};
    EXPECT_EQ(both(write), "error: runtime: write operators require execute_write(plan, &mut WriterSession, params)");
    // No outer row is passed by `both`, so the Argument has nothing to read its `x` from.
    EXPECT_EQ(both(LogicalPlan{plan::Argument{{"x"}}}),
              "error: runtime: Argument operator requires an outer row from a containing SemiApply / PatternList");

    // The cap stays in force to the end of the test, so plans that need more room have to come
    // before it.
    query_row_cap::Scope cap(uint64_t{1});
    // The second statement crosses one row with two, which already passes the cap of 1. This test
    // creates no nodes, so the refusal cannot be left to the rows of the final MATCH.
    for (const char* text : {"UNWIND [1, 2] AS x RETURN x", "UNWIND [1] AS a UNWIND [1, 2] AS b WITH * MATCH (n), (m) RETURN n"}) {
        auto rows = run_factor(planned(text));
        ASSERT_FALSE(rows.ok()) << text;
        // Checks the kind of error as well, so a plan failing for some other reason does not count
        // as capped.
        EXPECT_TRUE(rows.error().is<exec_error::RowCapExceeded>()) << rows.error().message();
    }
}

TEST_F(FactorTest, DeepPlansRunWithTheCallersLimits) {
    LogicalPlan p = unwind("[1, 2, 3, 4]", "x");
    // Stacks kMaxPlanDepth - 2 filters on the unwind. They all test the same condition, so the
    // result stays 2, 3, 4 however many there are.
    for (size_t i = 1; i < plan::kMaxPlanDepth - 1; ++i) p = filter("x > 1", std::move(p));
    EXPECT_EQ(factor_text(p), "{x: Integer(2)}; {x: Integer(3)}; {x: Integer(4)}");
    // The helper thread of a deep plan sees the caller's row cap and deadline.
    EXPECT_EQ(limits::scope(2, [&] { return factor_text(p); }), "error: query exceeded the configured row cap of 2");
    // A deadline already one second past makes the timeout independent of how fast the plan runs.
    query_deadline::Scope past(query_deadline::Clock::now() - std::chrono::seconds(1));
    EXPECT_EQ(factor_text(p), "error: query exceeded the configured timeout");
}

// As in the walker: the query's deadline and flag are installed for the code below the
// snapshot on the thread that runs the plan, the deep-plan thread included.
TEST_F(FactorTest, TheQuerysReadLimitsReachCodeBelowTheSnapshot) {
    // The callback puts this executor in the place of the one under test; the helper supplies the
    // plan, snapshot and context. The context must be passed on as given, since it is part of what
    // the run is checked with.
    const auto seen = read_limits_seen_below_the_snapshot([](const LogicalPlan& p, const Snapshot& snap,
                                                              const ExecContext& ctx) {
        return execute_factorized(p, snap, {}, nullptr, ctx);
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"deadline flag ok", "deadline flag ok"}));
}

TEST_F(FactorTest, HashJoinsProbeLeafByLeaf) {
    // Build rows (a, side) from $l, probe rows (b, side) from $r.
    const Params params{{"l", RuntimeValue::list({RuntimeValue::integer(1), RuntimeValue::null(), RuntimeValue::string("s"),
                                                  RuntimeValue::integer(1), RuntimeValue::integer(1)})},
                        {"r", RuntimeValue::list({RuntimeValue::float64(1.0), RuntimeValue::null(), RuntimeValue::integer(7),
                                                  RuntimeValue::string("s")})}};
    // Each call makes a new plan, because a join takes over its inputs and the same plan cannot be
    // handed to two joins.
    auto build = [] { return in(project({{"a", "a"}, {"side", "'build'"}}, unwind("$l", "a"))); };
    auto probe = [] { return in(project({{"b", "b"}, {"side", "'probe'"}}, unwind("$r", "b"))); };
    // Integer 1 and float 1.0 are equal as keys, and a null key matches nothing, not even a null
    // on the other side. So 1.0 meets three build rows, 's' meets one, and the probe's null and 7
    // drop out.
    LogicalPlan join{plan::HashJoin{key_pairs({{"a", "b"}}), std::nullopt, build(), probe()}};
    // Three build rows for 1, in build order; the probe's `side` wins.
    EXPECT_EQ(both(join, params),
              "{a: Integer(1), b: Float(1.0), side: String(\"probe\")}; {a: Integer(1), b: Float(1.0), side: String(\"probe\")}; "
              "{a: Integer(1), b: Float(1.0), side: String(\"probe\")}; {a: String(\"s\"), b: String(\"s\"), side: String(\"probe\")}");
    // Numbering the build rows shows the residual dropping the second of the three.
    LogicalPlan numbered{plan::HashJoin{key_pairs({{"a", "b"}}), ex("i <> 3"),
                                        in(project({{"a", "$l[i]"}, {"i", "i"}}, unwind("range(0, 4)", "i"))), probe()}};
    EXPECT_EQ(both(numbered, params),
              "{a: Integer(1), b: Float(1.0), i: Integer(0), side: String(\"probe\")}; "
              "{a: Integer(1), b: Float(1.0), i: Integer(4), side: String(\"probe\")}; "
              "{a: String(\"s\"), b: String(\"s\"), i: Integer(2), side: String(\"probe\")}");

    for (bool anti : {false, true}) {
        // A semi join gives a probe row once however many build rows match, so 1.0 appears once
        // despite its three. The anti join gives exactly the other probe rows, the null key among
        // them because it matches nothing.
        LogicalPlan semi{plan::HashSemiJoin{key_pairs({{"a", "b"}}), std::nullopt, probe(), build(), anti}};
        EXPECT_EQ(both(semi, params), anti ? "{b: Null, side: String(\"probe\")}; {b: Integer(7), side: String(\"probe\")}"
                                           : "{b: Float(1.0), side: String(\"probe\")}; {b: String(\"s\"), side: String(\"probe\")}");
        // With no build rows the semi join gives nothing and the anti join keeps its probe rows.
        LogicalPlan none{plan::HashSemiJoin{key_pairs({{"a", "b"}}), std::nullopt, probe(), in(unwind("[]", "a")), anti}};
        EXPECT_EQ(both(none, params).empty(), !anti);
        // A residual on the combined row: the probe's `side` replaces the build's.
        LogicalPlan residual{plan::HashSemiJoin{key_pairs({{"a", "b"}}), ex("side = 'probe' AND b = 's'"), probe(), build(), anti}};
        // The key of 1.0 matches, but `b = 's'` fails on its combined rows, so it counts as
        // unmatched and moves to the anti join. Were `side` read from the build row, 's' would
        // fail too and the semi join would be empty.
        EXPECT_EQ(both(residual, params), anti ? "{b: Float(1.0), side: String(\"probe\")}; {b: Null, side: String(\"probe\")}; "
                                                 "{b: Integer(7), side: String(\"probe\")}"
                                               : "{b: String(\"s\"), side: String(\"probe\")}");
    }

    // The build side alone passes the row cap: it fails even where no probe row would match.
    query_row_cap::Scope cap(uint64_t{4});
    // The build side has five rows against a cap of 4, and the probe side has none, so the error
    // can only come from collecting the build rows.
    LogicalPlan unmatched{plan::HashJoin{key_pairs({{"a", "b"}}), std::nullopt, build(), in(unwind("[]", "b"))}};
    EXPECT_EQ(factor_text(unmatched, params), "error: query exceeded the configured row cap of 4");
    // The same for the anti join, where an empty probe side would otherwise mean an empty result.
    LogicalPlan semi{plan::HashSemiJoin{key_pairs({{"a", "b"}}), std::nullopt, in(unwind("[]", "b")), build(), true}};
    EXPECT_EQ(factor_text(semi, params), "error: query exceeded the configured row cap of 4");
}

}  // namespace
}  // namespace korvel::walker::testing
