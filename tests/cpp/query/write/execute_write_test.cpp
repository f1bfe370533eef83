// Write statements run end to end: each table row is one statement over a fresh namespace or over
// the graph the earlier rows of the same test left committed.
#include "query/write/write_fixture.h"

#include "core/query_deadline.h"
#include "query/write/write_ops.h"

namespace korvel::writer::testing {
namespace {

// One statement and the text its outcome must print as. Rows are joined by "; ", and the columns
// in a row appear in name order, not RETURN order. A statement that yields no rows prints as the
// empty string, so "" expects success without output.
struct Step {
    const char* text;
    std::string result;  // rows, or "error: <message>"
};

// Adds a scripted form to the fixture: a list of statements run against one session, where later
// steps read what earlier ones left. Expected values therefore depend on step order, and inserting
// or moving a step can change results further down.
class ExecuteWriteTest : public WriteTest {
protected:
    // Every step gets the same `params`, including steps that use none of them. A mismatch is
    // reported with its statement and the script goes on, so one wrong write can make later steps
    // fail as well; look at the first failure first.
    void run_steps(const std::vector<Step>& steps, const Params& params = {}) {
        for (const auto& s : steps) EXPECT_EQ(write(s.text, params), s.result) << s.text;
    }
};

// The null property `x` given to CREATE still shows up in keys(a), and the repeated label in
// `b:P:P` is stored once. In the SKIP / LIMIT step the rows sort as 3, 2, 1, so one row, 2, is
// returned, while the count that follows proves that all three nodes were written.
TEST_F(ExecuteWriteTest, CreateBindsStagesAndReturns) {
    run_steps({
        {"CREATE (a:P {name: 'ann', x: null})-[r:KNOWS {w: 1}]->(b:P:P {name: 'bob'}) "
         "RETURN a.name AS a, b.name AS b, r.w AS w, labels(b) AS lb, keys(a) AS ka",
         "{a: String(\"ann\"), b: String(\"bob\"), ka: List([String(\"name\"), String(\"x\")]), "
         "lb: List([String(\"P\")]), w: Integer(1)}"},
        // A self-loop; SKIP / LIMIT never limit the writes.
        {"UNWIND [1, 2, 3] AS i CREATE (n:Q {i: i})-[:SELF]->(n) RETURN n.i AS i ORDER BY i DESC SKIP 1 LIMIT 1",
         "{i: Integer(2)}"},
        {"MATCH (n:Q) RETURN count(n) AS c", "{c: Integer(3)}"},
        {"CREATE (n:Q {v: [1, {k: 'x'}]}) RETURN n.v AS v",
         "{v: List([Integer(1), Map({\"k\": String(\"x\")})])}"},
        {"MATCH (a:P {name: 'ann'}) CREATE (n:Q {a: a})",
         "error: runtime: property value at `a` is NODE \u2014 only scalars, lists, and string-keyed maps are storable"},
        {"CREATE (n:Q $p)", "error: runtime: properties spread expects a MAP, got INTEGER"},
        {"OPTIONAL MATCH (m:Missing) CREATE (m)-[:T]->(n:Q)",
         "error: runtime: CREATE/MERGE source/target `m` must be a Node, got NULL"},
        {"CREATE (a:Q)-[:T {_id: 'x'}]->(b:Q)", "error: runtime: _id is not valid on a relationship CREATE"},
    }, Params{{"p", RuntimeValue::integer(5)}});
}

// An id is taken while a live node holds it, whether that node is committed or only staged by the
// running statement. In the last step :A gives its id up and :D takes it; `m.k` is null there
// because the new node inherits nothing from the deleted one.
TEST_F(ExecuteWriteTest, GivenIdsConflictWithLiveNodesOnly) {
    const std::string id = "0190a0a0-0000-7000-8000-000000000001";
    const Params p{{"id", RuntimeValue::string(id)}};
    run_steps({
        {"CREATE (n:A {_id: $id, k: 1}) RETURN n.k AS k, keys(n) AS ks", "{k: Integer(1), ks: List([String(\"k\")])}"},
        {"CREATE (n:B {_id: $id})", "error: constraint violation: CREATE with _id " + id + " conflicts with an existing node"},
        // The same id twice in one statement: the first is visible through the staged writes.
        {"UNWIND [1, 2] AS i CREATE (n:C {_id: $id2})",
         "error: constraint violation: CREATE with _id 0190a0a0-0000-7000-8000-000000000002 conflicts with an existing node"},
        // A node deleted earlier in the statement frees its id.
        {"MATCH (n:A) DETACH DELETE n CREATE (m:D {_id: $id}) RETURN m.k AS k", "{k: Null}"},
    }, Params{{"id", RuntimeValue::string(id)}, {"id2", RuntimeValue::string("0190a0a0-0000-7000-8000-000000000002")}});
    // Only :D remains. The :B step failed at once, and the :C step's first node, already staged
    // when its second row clashed, was dropped with the statement.
    EXPECT_EQ(graph(), ":D{}\n");
}

// Checks two things about a refused statement: the graph stays as it was, and a check that fails
// before anything is staged uses up no LSN. The cases run against a single committed node with
// email 'a' and name 'x'.
TEST_F(ExecuteWriteTest, FailedStatementsLeaveNothingAndTakeNoLsnForFailedChecks) {
    declare("U", "email", true);
    declare("U", "name", false, false, /*nullable=*/false);
    EXPECT_EQ(write("CREATE (:U {email: 'a', name: 'x'})"), "");
    // Read after the seeding CREATE, so the total at the end counts only what the failing cases
    // used.
    const uint64_t before = session->versions().next_lsn();
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"CREATE (:U {email: 'b', name: 'y'}), (:U {email: 'a', name: 'z'})",
         "constraint violation: U.email = 'a' already exists (unique constraint)"},
        {"CREATE (:U {email: 'c'})", "constraint violation: U.name is declared NOT NULL but is missing (not-null constraint)"},
        {"CREATE (:U {email: 'c', name: null})",
         "constraint violation: U.name is declared NOT NULL but was set to null (not-null constraint)"},
        {"MATCH (u:U) SET u.name = null", "constraint violation: U.name is declared NOT NULL and cannot be set to null (not-null constraint)"},
        {"MATCH (u:U) REMOVE u.name", "constraint violation: U.name is declared NOT NULL and cannot be removed (not-null constraint)"},
        {"MATCH (u:U) SET u = {email: 'a'}", "constraint violation: U.name is declared NOT NULL but is missing (not-null constraint)"},
    };
    // Must iterate by reference: the address comparison below recognises the first case by its
    // place in the array, and a copy would never match it.
    for (const auto& c : cases) {
        const uint64_t lsn = session->versions().next_lsn();
        EXPECT_EQ(write(c.text), std::string("error: ") + c.error) << c.text;
        // Only the first case stages a node before its failing check.
        if (&c != &cases[0]) {
            // These cases either create one node that fails its own check or change the existing
            // node in a forbidden way, so the refusal comes before any staging. In the `SET u =
            // {email: 'a'}` case the map replaces all properties, which is why `name` counts as
            // missing.
            EXPECT_EQ(session->versions().next_lsn(), lsn) << c.text;
        }
    }
    // Exactly one LSN is gone over all the cases: the first case staged its valid 'b' node before
    // the second node clashed on 'a'. Dropping the staged node does not hand its number back.
    EXPECT_EQ(session->versions().next_lsn(), before + 1);
    EXPECT_EQ(graph(), ":U{\"email\": Str(\"a\"), \"name\": Str(\"x\")}\n");
    // Null takes no part in uniqueness.
    EXPECT_EQ(write("CREATE (:U {email: null, name: 'n1'}), (:U {email: null, name: 'n2'})"), "");
    // The other node, n2, also has a null email, so this write would clash if null were compared
    // like an ordinary value.
    EXPECT_EQ(write("MATCH (u:U {name: 'n1'}) SET u.email = null"), "");
}

// Covers property, map and label SET, with one uniquely constrained property in play. The steps
// share the four nodes created first, and several rely on an earlier failed step having changed
// nothing.
TEST_F(ExecuteWriteTest, SetForms) {
    declare("U", "email", true);
    EXPECT_EQ(write("CREATE (:U {email: 'a', n: 1}), (:U {email: 'b', n: 2}), (:V {n: 3})-[:R {w: 1}]->(:V {n: 4})"), "");
    // Items of one SET apply left to right, so `u.b = u.a + 1` sees the new `a` and gives 2. Null
    // means different things by form: `u.p = null` keeps the key `p`, while `u += {p: null}`
    // removes it. `SET b = r` replaces the node's properties with the relationship's, so `b.n`
    // becomes null and `b.w` becomes 2.
    run_steps({
        {"MATCH (u:U {n: 1}) SET u.a = 1, u.b = u.a + 1, u.p = null RETURN u.a AS a, u.b AS b, keys(u) AS k",
         "{a: Integer(1), b: Integer(2), k: List([String(\"a\"), String(\"b\"), String(\"email\"), String(\"n\"), String(\"p\")])}"},
        {"MATCH (u:U {n: 1}) SET u += {p: null, q: 'x'} RETURN keys(u) AS k",
         "{k: List([String(\"a\"), String(\"b\"), String(\"email\"), String(\"n\"), String(\"q\")])}"},
        {"MATCH (u:U {n: 1}) SET u.email = 'a' RETURN u.email AS e", "{e: String(\"a\")}"},
        {"MATCH (u:U {n: 1}) SET u.email = 'b'",
         "error: constraint violation: U.email = 'b' already held by another node (unique constraint)"},
        {"MATCH (u:U {n: 1}) SET u = 5", "error: runtime: SET u = requires a map, node, or relationship, got INTEGER"},
        {"MATCH (u:U {n: 1}) SET u += 'x'", "error: runtime: SET u += requires a map, node, or relationship, got STRING"},
        {"OPTIONAL MATCH (x:Missing) SET x.p = 1", "error: runtime: SET target `x` must be a Node or Relationship, got NULL"},
        {"OPTIONAL MATCH (x:Missing) SET x:L", "error: runtime: SET x:Label target must be a Node, got Some(Null)"},
        {"OPTIONAL MATCH (x:Missing) SET x += null RETURN x", "{x: Null}"},
        {"MATCH (a:V {n: 3}), (u:U {n: 2}) SET u.p = a",
         "error: runtime: property value at `a` is NODE \u2014 only scalars, lists, and string-keyed maps are storable"},
        {"MATCH (a:V {n: 3}), (u:U {n: 2}) SET u += {p: a}",
         "error: runtime: property `p` cannot round-trip: NODE is not storable (only scalars, lists, and string-keyed maps round-trip)"},
        {"MATCH (a:V {n: 3}), (b:V {n: 4}) MERGE (a)-[r:R]->(b) SET r.w = 2 RETURN r.w AS w", "{w: Integer(2)}"},
        {"MATCH (a:V {n: 3}), (b:V {n: 4}) MERGE (a)-[r:R]->(b) SET b = r RETURN b.w AS w, b.n AS n",
         "{n: Null, w: Integer(2)}"},
        {"MATCH (v:V {n: 3}) SET v:U:U RETURN labels(v) AS l", "{l: List([String(\"U\"), String(\"V\")])}"},
        {"MATCH (u:U {n: 2}) DELETE u SET u.x = 1", "error: runtime: SET target `u` was deleted earlier in this transaction"},
    });
    // SET n:L for a label whose unique property another node already holds.
    EXPECT_EQ(write("CREATE (:W {email: 'b'})"), "");
    // The holder of 'b' is the U node with n = 2. It is still there because the last step above,
    // which deleted it and then tried to write it, failed as a whole. The :W node may hold the
    // same email until it gains the label U, so adding a label has to run the unique check too.
    EXPECT_EQ(write("MATCH (w:W) SET w:U"),
              "error: constraint violation: U.email = 'b' already held by another node (unique constraint)");
}

// If a write started from the partial binding instead of the stored node, it would silently drop
// the labels and properties the binding lacks. The test calls the write functions directly with
// such bindings and then compares the whole graph.
TEST_F(ExecuteWriteTest, AProjectedBindingIsWrittenFromTheStoredRecord) {
    // Reads may bind a node with only some of its labels and properties (a projected scan, a
    // label-tested target, a procedure's bare node); every write item starts from the stored node.
    node(1, {"A", "B"}, PropertyMap{{"keep", Value::str("k")}});
    // Node 1 is flushed while node 2 is only committed afterwards, so the stored record is looked
    // up for a node on each side of a flush.
    flush();
    node(2, {"A"}, PropertyMap{{"keep", Value::str("j")}});
    commit();
    using korvel::testing::node_n;
    using walker::testing::ex;
    // The three kinds of SET item go through one call, so each has to keep what the one before it
    // wrote as well as what was stored.
    const plan::PlanSetItem set_x = plan::SetProperty{"v", "x", ex("1")};
    const plan::PlanSetItem merge_y = plan::MergeProperties{"v", ex("{y: 2}")};
    const plan::PlanSetItem label_c = plan::AddLabels{"v", {"C"}};
    const std::vector<plan::PlanRemoveItem> remove_keep{plan::RemoveProperty{"v", "keep"}};
    for (uint64_t n : {1, 2}) {
        Row row;
        // The binding names only label A, has no properties and is marked projected by the final
        // `true`. Node 1 also has label B, and both nodes have `keep`, none of which the row
        // reveals.
        row.emplace("v", RuntimeValue::node(NodeValue{node_n(n), {"A"}, {}, true}));
        auto after = writer::set({set_x, merge_y, label_c}, *session, {}, std::move(row));
        ASSERT_TRUE(after.ok()) << after.error().message();
        // The row must come back with the full node, otherwise later clauses would go on reading
        // the partial one.
        EXPECT_FALSE(after->at("v").get_if<NodeValue>()->projected);
    }
    Row row;
    // This binding lacks even its labels, and the SET results for node 1 are still uncommitted
    // here. The removal has to start from those staged values: node 1 ends with A, B, C, `x` and
    // `y` intact and only `keep` gone. Node 2, which is not touched, still has its `keep`.
    row.emplace("v", RuntimeValue::node(NodeValue{node_n(1), {}, {}, true}));
    ASSERT_TRUE(writer::remove(remove_keep, std::move(row), *session).ok());
    commit();
    EXPECT_EQ(graph(),
              ":A:B:C{\"n\": I64(1), \"x\": I64(1), \"y\": I64(2)}\n"
              ":A:C{\"keep\": Str(\"j\"), \"n\": I64(2), \"x\": I64(1), \"y\": I64(2)}\n");
}

// Starts with two relationships from node 1 to node 2 and a self-loop on node 3. Plain DELETE of
// node 1 is refused, yet `DETACH DELETE a DELETE b` succeeds because detaching `a` removes both of
// b's relationships first. The deleted `b` can still be read in RETURN. Removing an absent label
// (Z) or property is not an error.
TEST_F(ExecuteWriteTest, DeleteAndRemove) {
    EXPECT_EQ(write("CREATE (a:N {k: 1})-[:R]->(b:N {k: 2}), (a)-[:A]->(b), (c:N {k: 3})-[:L]->(c)"), "");
    run_steps({
        {"MATCH (n:N {k: 1}) DELETE n",
         "error: runtime: cannot DELETE a node that still has relationships (found A); use DETACH DELETE to remove the node and its relationships"},
        {"UNWIND [1] AS x DELETE x", "error: runtime: DELETE target must be a Node, Relationship or NULL, got INTEGER"},
        {"OPTIONAL MATCH (m:Missing) DELETE m RETURN m", "{m: Null}"},
        // The neighbour of a detached node loses its relationships in the same statement.
        {"MATCH (a:N {k: 1}), (b:N {k: 2}) DETACH DELETE a DELETE b RETURN b.k AS k", "{k: Integer(2)}"},
        {"MATCH (c:N {k: 3}) DETACH DELETE c", ""},
        {"CREATE (n:N:M {k: 4, p: 1})", ""},
        {"MATCH (n:N) REMOVE n:M:Z, n.p RETURN labels(n) AS l, keys(n) AS k",
         "{k: List([String(\"k\")]), l: List([String(\"N\")])}"},
        {"MATCH (n:N) REMOVE n.absent RETURN n.k AS k", "{k: Integer(4)}"},
        {"UNWIND [1] AS x REMOVE x.p", "error: runtime: REMOVE target `x` must be a Node or Relationship, got Some(Integer(1))"},
        {"UNWIND [1] AS x REMOVE x:L", "error: runtime: REMOVE x:Label target must be a Node, got Some(Integer(1))"},
    });
    // Nodes 1, 2 and 3 were deleted by the steps, and the fourth lost label M and property `p`,
    // leaving just its `k`.
    EXPECT_EQ(graph(), ":N{\"k\": I64(4)}\n");
}

// A self-loop is both an outgoing and an incoming relationship of its node, so it is the case
// where detaching meets one relationship from two sides.
TEST_F(ExecuteWriteTest, DetachDeleteOfASelfLoopStagesTwoTombstones) {
    EXPECT_EQ(write("CREATE (c:N)-[:L]->(c)"), "");
    ASSERT_TRUE(session->commit_batch().ok());
    auto p = plan_of("MATCH (c:N) DETACH DELETE c");
    ASSERT_TRUE(p);
    // Taken after the commit and the planning, directly before execution, so that the difference
    // below counts only what this statement stages.
    const uint64_t lsn = session->versions().next_lsn();
    ASSERT_TRUE(execute_write(*p, *session, {}, walker::ExecContext::for_plan(*p)).ok());
    // Three numbers: one for the node's tombstone and two for the single loop.
    EXPECT_EQ(session->versions().next_lsn(), lsn + 3);
    ASSERT_TRUE(session->commit_batch().ok());
    EXPECT_EQ(graph(), "");
}

// MERGE matches on the whole pattern, then creates if nothing fits. `{email: 'a', name: 'x'}` fits
// no node, since the stored one has no name, so it turns into a create and hits the unique
// constraint. Where two nodes fit, as with :Q, both are matched and two rows come out.
TEST_F(ExecuteWriteTest, MergeNodesAndRelationships) {
    declare("P", "email", true);
    run_steps({
        {"MERGE (p:P {email: 'a'}) ON CREATE SET p.c = 1 ON MATCH SET p.m = 1 RETURN p.c AS c, p.m AS m",
         "{c: Integer(1), m: Null}"},
        {"MERGE (p:P {email: 'a'}) ON CREATE SET p.c = 2 ON MATCH SET p.m = 1 RETURN p.c AS c, p.m AS m",
         "{c: Integer(1), m: Integer(1)}"},
        // A node staged by an earlier row is matched, not created again.
        {"UNWIND ['b', 'b', 'a'] AS e MERGE (p:P {email: e}) ON MATCH SET p.hits = coalesce(p.hits, 0) + 1 "
         "RETURN e, p.hits AS h",
         "{e: String(\"b\"), h: Null}; {e: String(\"b\"), h: Integer(1)}; {e: String(\"a\"), h: Integer(1)}"},
        {"MERGE (p:P {email: 'a', name: 'x'})",
         "error: constraint violation: P.email = 'a' already exists (unique constraint)"},
        {"CREATE (:Q {k: 1}), (:Q {k: 1})", ""},
        {"MERGE (q:Q {k: 1}) ON MATCH SET q.seen = true RETURN q.seen AS s", "{s: Bool(true)}; {s: Bool(true)}"},
        {"MATCH (a:P {email: 'a'}), (b:P {email: 'b'}) MERGE (a)-[r:KNOWS]->(b) ON CREATE SET r.c = 1 RETURN r.c AS c",
         "{c: Integer(1)}"},
        {"MATCH (a:P {email: 'a'}), (b:P {email: 'b'}) MERGE (a)-[r:KNOWS]->(b) ON CREATE SET r.c = 2 RETURN r.c AS c",
         "{c: Integer(1)}"},
        {"MATCH (a:P {email: 'a'}), (b:P {email: 'b'}) MERGE (a)<-[:KNOWS]-(b) RETURN a.email AS a", "{a: String(\"a\")}"},
        {"MATCH (a:P {email: 'a'}) MERGE (a)-[:OWNS]->(d:Doc {id: 2}) RETURN d.id AS d", "{d: Integer(2)}"},
        {"MATCH (a:P {email: 'a'}) MERGE (a)-[:OWNS]->(d:Doc {id: 2}) RETURN d.id AS d", "{d: Integer(2)}"},
        {"MATCH (a:P {email: 'a'}) MERGE (a)-[:T {_id: 1}]->(b:Q)", "error: runtime: _id is not valid on a relationship MERGE"},
    });
    // The repeated MERGEs left no duplicates: one :Doc, and one KNOWS from a to b with `c` still
    // 1, because the second run took the match branch. KNOWS from b to a is a separate
    // relationship, as direction is part of the pattern. Node b has one hit: its first row created
    // it and its second matched it.
    EXPECT_EQ(graph(),
              ":Doc{\"id\": I64(2)}\n"
              ":P{\"c\": I64(1), \"email\": Str(\"a\"), \"hits\": I64(1), \"m\": I64(1)}\n"
              ":P{\"email\": Str(\"b\"), \"hits\": I64(1)}\n"
              ":Q{\"k\": I64(1), \"seen\": Bool(true)}\n"
              ":Q{\"k\": I64(1), \"seen\": Bool(true)}\n"
              "(:P{\"c\": I64(1), \"email\": Str(\"a\"), \"hits\": I64(1), \"m\": I64(1)})-[KNOWS{\"c\": I64(1)}]->(:P{\"email\": Str(\"b\"), \"hits\": I64(1)})\n"
              "(:P{\"c\": I64(1), \"email\": Str(\"a\"), \"hits\": I64(1), \"m\": I64(1)})-[OWNS{}]->(:Doc{\"id\": I64(2)})\n"
              "(:P{\"email\": Str(\"b\"), \"hits\": I64(1)})-[KNOWS{}]->(:P{\"c\": I64(1), \"email\": Str(\"a\"), \"hits\": I64(1), \"m\": I64(1)})\n");
}

// Body writes build on each other, so `n.c` goes 0, 1, 3, 6, but the outer row keeps the binding
// it had before the loop and returns 0. A loop variable hides an outer one of the same name only
// inside the body: `i` is 10 again afterwards. A null list means no iterations, while any other
// non-list is an error.
TEST_F(ExecuteWriteTest, ForeachCarriesOuterBindingsAndRefusesReads) {
    run_steps({
        {"CREATE (n:N {c: 0}) FOREACH (i IN [1, 2, 3] | SET n.c = n.c + i) RETURN n.c AS c", "{c: Integer(0)}"},
        {"MATCH (n:N) RETURN n.c AS c", "{c: Integer(6)}"},
        {"UNWIND [10] AS i FOREACH (i IN [1, 2] | CREATE (:M {i: i})) RETURN i", "{i: Integer(10)}"},
        {"MATCH (m:M) RETURN m.i AS i ORDER BY i", "{i: Integer(1)}; {i: Integer(2)}"},
        {"FOREACH (x IN null | CREATE (:Z))", ""},
        {"FOREACH (x IN 5 | CREATE (:Z))", "error: runtime: FOREACH requires a list; got INTEGER"},
        {"FOREACH (x IN [[1, 2], [3]] | FOREACH (y IN x | CREATE (:Y {y: y})))", ""},
        {"MATCH (y:Y) RETURN sum(y.y) AS s", "{s: Integer(6)}"},
    });
}

// Runs hand-built plans through execute_operator, where the last argument marks the plan as a
// FOREACH body. Nothing has been written in this test, so the refusal must depend on the operator
// itself and not on finding rows.
TEST_F(ExecuteWriteTest, ABodyRefusesReadOperatorsWhenItReachesThem) {
    const plan::LogicalPlan scan{plan::NodeScan{std::string("N"), "n", {}, std::nullopt}};
    const plan::LogicalPlan filter{plan::Filter{walker::testing::ex("true"), plan::box(plan::LogicalPlan{plan::Empty{}})}};
    for (const auto* body : {&scan, &filter}) {
        auto rows = execute_operator(*body, Row{}, *session, {}, true);
        ASSERT_FALSE(rows.ok());
        EXPECT_EQ(rows.error().message(), "runtime: operator `" + std::string(body->operator_name()) +
                                              "` is not allowed in a FOREACH body");
    }
}

// Write clauses feed ordinary row operators, whose filtering must not undo or skip writes. UNION
// merges two equal rows into one, yet both branches created their node, which gives four :U nodes
// with the UNION ALL step. The missing `$l` fails the statement, and the count of 0 shows that its
// :O nodes went with it.
TEST_F(ExecuteWriteTest, RowOperatorsBetweenWrites) {
    run_steps({
        {"UNWIND [3, 1, 2] AS i CREATE (n:N {i: i}) WITH n WHERE n.i > 1 RETURN n.i AS i ORDER BY i",
         "{i: Integer(2)}; {i: Integer(3)}"},
        {"UNWIND [1, 2] AS i CREATE (n:O {i: i}) RETURN n.i AS i LIMIT $l", "error: runtime: LIMIT parameter `$l` not provided"},
        {"MATCH (o:O) RETURN count(o) AS c", "{c: Integer(0)}"},
        {"CREATE (a:U {i: 1}) RETURN a.i AS i UNION CREATE (b:U {i: 1}) RETURN b.i AS i", "{i: Integer(1)}"},
        {"CREATE (a:U {i: 2}) RETURN a.i AS i UNION ALL CREATE (b:U {i: 2}) RETURN b.i AS i", "{i: Integer(2)}; {i: Integer(2)}"},
        {"MATCH (u:U) RETURN count(u) AS c", "{c: Integer(4)}"},
        {"UNWIND 1 AS x CREATE (:Z)", "error: runtime: UNWIND requires a list; got INTEGER"},
        {"CREATE (n:K {i: 1}) WITH n MATCH (m:K {i: 1}) RETURN count(m) AS c", "{c: Integer(1)}"},
        {"CREATE (n:K {i: 2}) RETURN count(*) AS c", "{c: Integer(1)}"},
        {"UNWIND [1, 2] AS i CALL { WITH i CREATE (:S {i: i}) } RETURN i", "{i: Integer(1)}; {i: Integer(2)}"},
        {"MATCH (s:S) RETURN count(s) AS c", "{c: Integer(2)}"},
    });
}

// The body must run again for each outer row and see the earlier runs' writes: the counter reads
// 1, 3, 6 for x = 1, 2, 3. A body without RETURN leaves the outer rows as they were, so three
// matched items still give a single `one` row. In the failing step x = 1 sets the counter to 100
// and x = 2 loops over 5, so the counter must read 6 again afterwards.
TEST_F(ExecuteWriteTest, CallBodiesThatReadRunOncePerOuterRow) {
    const char* seed = "UNWIND ['a', 'b', 'c'] AS n CREATE (:Item {name: n})";
    run_steps({
        {seed, ""},
        {"CALL { MATCH (i:Item) SET i.seen = true } RETURN 1 AS one", "{one: Integer(1)}"},
        {"MATCH (i:Item) WHERE i.seen RETURN count(i) AS c", "{c: Integer(3)}"},
        {"UNWIND [1, 2] AS x CALL { MATCH (i:Item) SET i.n = coalesce(i.n, 0) + 1 } RETURN x",
         "{x: Integer(1)}; {x: Integer(2)}"},
        {"MATCH (i:Item) RETURN collect(i.n) AS n", "{n: List([Integer(2), Integer(2), Integer(2)])}"},
        {"MATCH (i) CALL { WITH i MATCH (j) WHERE j.name <> i.name SET j.o = 1 }", ""},
        {"MATCH (i:Item) RETURN collect(i.o) AS o", "{o: List([Integer(1), Integer(1), Integer(1)])}"},
        // A body that returns: each run reads what the earlier runs wrote.
        {"CREATE (:Counter {n: 0})", ""},
        {"UNWIND [1, 2, 3] AS x CALL { WITH x MATCH (c:Counter) SET c.n = c.n + x RETURN c.n AS after } "
         "RETURN x, after",
         "{after: Integer(1), x: Integer(1)}; {after: Integer(3), x: Integer(2)}; {after: Integer(6), x: Integer(3)}"},
        // The whole statement or nothing: the second run fails, the first run's write goes too.
        {"UNWIND [1, 2] AS x CALL { WITH x MATCH (c:Counter) SET c.n = 100 "
         "FOREACH (y IN CASE WHEN x = 2 THEN 5 ELSE [] END | CREATE (:Z)) }",
         "error: runtime: FOREACH requires a list; got INTEGER"},
        {"MATCH (c:Counter) RETURN c.n AS n", "{n: Integer(6)}"},
    });
}

// A CALL body run per outer row leaves the graph that running its body as separate statements,
// one per row in the same order, leaves.
TEST_F(ExecuteWriteTest, CallBodiesEqualTheSameStatementsUnrolled) {
    // `call` is the statement with the subquery. `unrolled` holds the equivalent single statements
    // in outer row order, each with a parameter in place of the variable the body imports.
    struct Case {
        const char* call;
        std::vector<std::pair<const char*, Params>> unrolled;
    };
    auto x = [](int64_t v) { return Params{{"x", RuntimeValue::integer(v)}}; };
    auto k = [](const char* v) { return Params{{"k", RuntimeValue::string(v)}}; };
    // Logs the counter before raising it, so the order and visibility of runs show in the graph:
    // for x = 1, 2, 3 the logged values are 0, 1, 3 and the counter ends at 6.
    const char* counter = "MATCH (c:Counter) CREATE (:Log {x: $x, seen: c.n}) SET c.n = c.n + $x";
    // Each item adds its `k` to the others. With k = 1, 2, 4 the sums are 6 for a, 5 for b and 3
    // for c, and each item gets two hits; a skipped or repeated run would change them.
    const char* hits = "MATCH (a:Item {name: $k}) MATCH (b:Item) WHERE b.name <> a.name "
                       "SET b.hits = coalesce(b.hits, 0) + 1, b.sum = coalesce(b.sum, 0) + a.k";
    // Takes no outer value. The second run has to see the first one's delete to pick k = 2;
    // otherwise it would choose k = 1 again and two :Tmp nodes would remain instead of one.
    const char* drop = "MATCH (t:Tmp) WITH t ORDER BY t.k LIMIT 1 DETACH DELETE t";
    // The key 'a' comes twice in the list, so the third run must match the :Tag made by the first
    // and create nothing.
    const char* tag = "MATCH (i:Item {name: $k}) MERGE (i)-[:TAG]->(:Tag {k: $k})";
    const std::vector<Case> cases = {
        {"UNWIND [1, 2, 3] AS x CALL { WITH x MATCH (c:Counter) CREATE (:Log {x: x, seen: c.n}) "
         "SET c.n = c.n + x }",
         {{counter, x(1)}, {counter, x(2)}, {counter, x(3)}}},
        {"MATCH (a:Item) CALL { WITH a MATCH (b:Item) WHERE b.name <> a.name "
         "SET b.hits = coalesce(b.hits, 0) + 1, b.sum = coalesce(b.sum, 0) + a.k }",
         {{hits, k("a")}, {hits, k("b")}, {hits, k("c")}}},
        {"UNWIND [1, 2] AS x CALL { MATCH (t:Tmp) WITH t ORDER BY t.k LIMIT 1 DETACH DELETE t }",
         {{drop, {}}, {drop, {}}}},
        {"UNWIND ['a', 'b', 'a'] AS k CALL { WITH k MATCH (i:Item {name: k}) MERGE (i)-[:TAG]->(:Tag {k: k}) }",
         {{tag, k("a")}, {tag, k("b")}, {tag, k("a")}}},
    };
    // Wipes everything and rebuilds the same start graph. It runs before both halves of a case, so
    // any difference in the end comes from how the body was run.
    auto reseed = [&] {
        EXPECT_EQ(write("MATCH (n) DETACH DELETE n"), "");
        EXPECT_EQ(write("UNWIND [['a', 1], ['b', 2], ['c', 4]] AS p CREATE (:Item {name: p[0], k: p[1]})"), "");
        EXPECT_EQ(write("UNWIND [1, 2, 3] AS k CREATE (:Tmp {k: k})"), "");
        EXPECT_EQ(write("CREATE (:Counter {n: 0})"), "");
    };
    for (const Case& c : cases) {
        reseed();
        EXPECT_EQ(write(c.call), "") << c.call;
        // Has to be captured before the next reseed deletes the graph the CALL produced.
        const std::string called = graph();
        reseed();
        for (const auto& [text, params] : c.unrolled) EXPECT_EQ(write(text, params), "") << text;
        // Compares labels, properties and relationships as text. Node ids are not part of that
        // text, so nodes created anew in the second half still compare equal.
        EXPECT_EQ(graph(), called) << c.call;
    }
}

// A list parameter may hold rows, be null, be something other than a list, or not be given at all;
// each has its own step. The closing query lists every node and shows no :D, so the null, map and
// missing cases wrote nothing.
TEST_F(ExecuteWriteTest, CreateOverAParameterListMakesOneRowPerElement) {
    RuntimeList rows;
    for (int64_t i = 1; i <= 3; ++i) {
        rows.push_back(RuntimeValue::map(RuntimeMap{{"k", RuntimeValue::integer(i)}}));
    }
    // `missing` is deliberately not among these parameters. Its expected error is taken from a
    // plain read over the same absent parameter, so the write must fail with the same message.
    // That read runs while the step list is being built, before the first step.
    const Params p{{"rows", RuntimeValue::list(std::move(rows))},
                   {"none", RuntimeValue::null()},
                   {"one", RuntimeValue::map(RuntimeMap{})}};
    run_steps({
        {"UNWIND $rows AS r CREATE (n:A {k: r.k}) RETURN n.k AS k, r.k AS rk",
         "{k: Integer(1), rk: Integer(1)}; {k: Integer(2), rk: Integer(2)}; {k: Integer(3), rk: Integer(3)}"},
        {"UNWIND $rows AS r CREATE (:B {k: r.k * 10})", ""},
        // Not the statement's first clause: the same rows through the general walk.
        {"WITH 1 AS one UNWIND $rows AS r CREATE (:C {k: r.k + one})", ""},
        {"UNWIND $none AS r CREATE (:D)", ""},
        {"UNWIND $one AS r CREATE (:D)", "error: runtime: UNWIND requires a list; got MAP"},
        {"UNWIND $missing AS r CREATE (:D)", write("UNWIND $missing AS r RETURN r", p)},
        {"MATCH (n) RETURN labels(n)[0] AS l, n.k AS k ORDER BY l, k",
         "{k: Integer(1), l: String(\"A\")}; {k: Integer(2), l: String(\"A\")}; {k: Integer(3), l: String(\"A\")}; "
         "{k: Integer(10), l: String(\"B\")}; {k: Integer(20), l: String(\"B\")}; {k: Integer(30), l: String(\"B\")}; "
         "{k: Integer(2), l: String(\"C\")}; {k: Integer(3), l: String(\"C\")}; {k: Integer(4), l: String(\"C\")}"},
    }, p);
}

TEST_F(ExecuteWriteTest, DeadlineStopsAtTheNextRow) {
    auto p = plan_of("UNWIND range(1, 10) AS i CREATE (:N {i: i})");
    ASSERT_TRUE(p);
    // Set after planning, so only execution runs under the expired deadline. The scope stays in
    // force until the test ends.
    query_deadline::Scope passed(query_deadline::Clock::now() - std::chrono::seconds(1));
    auto rows = execute_write(*p, *session, {}, walker::ExecContext::for_plan(*p));
    ASSERT_FALSE(rows.ok());
    EXPECT_TRUE(rows.error().is<exec_error::Timeout>());
    EXPECT_EQ(rows.error().message(), "query exceeded the configured timeout");
    // The deadline had passed before the first row, so none of the ten nodes may have been staged.
    // The statement goes to execute_write directly, which lets the test look at the session before
    // anything is committed or discarded.
    EXPECT_TRUE(session->staged().empty());
}

// Unusable text falls back to 128 rows: unset, empty, zero, negative, a leading space, not a
// number, or too large to parse. Valid numbers above 1024 are cut to 1024, so 1025 gives 1024,
// while the 20-digit value counts as unusable and gives 128. A leading plus sign is accepted.
TEST_F(ExecuteWriteTest, ChunkRowsSetting) {
    struct Case {
        std::optional<std::string> text;
        size_t rows;
    } cases[] = {{std::nullopt, 128}, {"0", 128},    {"word", 128}, {"-5", 128},
                 {" 64", 128},        {"99999999999999999999", 128}, {"", 128},
                 {"1", 1},            {"+64", 64},   {"1025", 1024}, {"5000", 1024},
                 {"\xff", 128}};
    for (const auto& c : cases) EXPECT_EQ(parse_chunk_rows(c.text), c.rows) << c.text.value_or("<unset>");
}

// Two size extremes: 60 nested FOREACH bodies, which must work, and 10000 CREATE clauses in one
// statement, which may be refused but only with a proper error.
TEST_F(ExecuteWriteTest, DeepAndWideStatementsRunOrFailCleanly) {
    std::string nested = "FOREACH (x0 IN [1] | ";
    // Starts at 1 because x0 is already open, so 60 levels are open in total, matching the 60
    // closing brackets below. Every list has one element, so the innermost CREATE runs exactly
    // once.
    for (int i = 1; i < 60; ++i) nested += "FOREACH (x" + std::to_string(i) + " IN [1] | ";
    nested += "CREATE (:Deep)";
    for (int i = 0; i < 60; ++i) nested += ")";
    EXPECT_EQ(write(nested), "");
    EXPECT_EQ(node_count(), 1u);
    std::string wide;
    for (int i = 0; i < 10000; ++i) wide += "CREATE (:W" + std::to_string(i % 3) + ") ";
    auto lowered = plan::testing::lower_text(wide);
    // A statement this wide may already be turned down when it is lowered. Then there is no plan
    // to run, and getting here without a crash is the whole result.
    if (lowered.plan) {
        auto rows = execute_write(*lowered.plan, *session, {}, walker::ExecContext::for_plan(*lowered.plan));
        EXPECT_TRUE(rows.ok() || !rows.error().message().empty());
        // execute_write leaves its nodes staged on success, so they are thrown away here instead
        // of being committed.
        EXPECT_TRUE(session->discard_pending().ok());
    }
}

}  // namespace
}  // namespace korvel::writer::testing
