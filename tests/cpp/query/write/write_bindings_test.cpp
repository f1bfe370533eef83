// Write operators bind and read their variables by the slots the planner gives the statement's
// names. Each statement below binds several names that sit next to each other in name order, with
// different values, so a binding made or read under a neighbouring slot shows in the rows or the
// graph. Statements run as the request driver plans them (slots resolved into the plan) and, for
// the same answers, with a context whose table the plan's variables do not name.
#include "query/write/write_fixture.h"

namespace korvel::writer::testing {
namespace {

// Runs a table of statements through two execution routes and compares the returned rows and the
// committed graph, both as text, with one expected answer per entry. A case starts on a fresh
// session, applies its setup statements through the fixture's exec, then runs its text through
// exec_resolved or exec depending on the pass. Both routes commit on success before they return,
// so the statement has to run before graph() reads the snapshot.
struct BindingCase {
    const char* name;
    std::vector<const char*> setup;  // committed before the statement
    const char* text;
    // Text as show prints it: rows joined by "; ", with columns in name order rather than RETURN
    // order. RETURN a.c AS ac, b.c AS bc, a.m AS am, b.m AS bm is therefore written here as ac,
    // am, bc, bm. It is empty for a statement without RETURN.
    std::string rows;
    // Laid out as graph() prints it: sorted node lines, then sorted relationship lines, each
    // ending in a newline. A relationship line repeats the properties of both end nodes, so a SET
    // on a node has to appear there too.
    std::string graph;  // the committed graph after the statement
};

// Adds a second way to run a statement next to the inherited exec, so one table of cases can check
// both.
class WriteBindingsTest : public WriteTest {
protected:
    // An empty namespace for the next case.
    void reset() {
        // The old session is destroyed before SetUp runs, so the two do not overlap. References or
        // snapshots taken from the old session must not be used after this.
        session.reset();
        SetUp();
    }

    // Plans as the driver does: the plan's variables carry the slots of its table.
    walker::RowsResult exec_resolved(const std::string& text) {
        auto p = plan_of(text);
        if (!p) return err(walker::runtime_error("no plan"));
        walker::ExecContext ctx = walker::ExecContext::for_plan(*p);
        // This assignment is the one difference from exec before execution. It has to work on the
        // same plan object that execute_write gets below, and come before that call, because the
        // plan's variables and ctx.slots must agree.
        ctx.slots = walker::resolve_slots(*p);
        auto rows = execute_write(*p, *session, {}, ctx);
        if (rows.ok()) {
            // EXPECT is used rather than ASSERT because gtest's fatal assertions need a function
            // returning void.
            EXPECT_TRUE(session->commit_batch().ok());
        } else {
            EXPECT_TRUE(session->discard_pending().ok());
        }
        return rows;
    }
};

// Expected values are chosen so that a mix-up changes the text. In the WITH case b takes over the
// node {v: 1} and a becomes 2, so c.v must be 2 and b.v 1. In the FOREACH case n goes 0, 1, 3, 6,
// and since graph() prints final properties, all three relationship lines show n as 6.
const std::vector<BindingCase>& binding_cases() {
    // Built on the first call and kept for the life of the process, so the reference returned here
    // stays valid across both passes.
    static const std::vector<BindingCase> all = {
        {"a path of new nodes and relationships",
         {},
         "CREATE (a:N {i: 1})-[r:R {w: 10}]->(b:N {i: 2})-[s:R {w: 20}]->(c:N {i: 3}) "
         "RETURN a.i AS a, b.i AS b, c.i AS c, r.w AS r, s.w AS s",
         "{a: Integer(1), b: Integer(2), c: Integer(3), r: Integer(10), s: Integer(20)}",
         ":N{\"i\": I64(1)}\n:N{\"i\": I64(2)}\n:N{\"i\": I64(3)}\n"
         "(:N{\"i\": I64(1)})-[R{\"w\": I64(10)}]->(:N{\"i\": I64(2)})\n"
         "(:N{\"i\": I64(2)})-[R{\"w\": I64(20)}]->(:N{\"i\": I64(3)})\n"},
        {"UNWIND then CREATE from an outer node",
         {"CREATE (:O {v: 7})"},
         "MATCH (o:O) UNWIND [1, 2] AS i CREATE (o)-[:H {i: i}]->(n:K {i: i, o: o.v}) "
         "RETURN i, n.i AS ni, n.o AS no, o.v AS ov",
         "{i: Integer(1), ni: Integer(1), no: Integer(7), ov: Integer(7)}; "
         "{i: Integer(2), ni: Integer(2), no: Integer(7), ov: Integer(7)}",
         ":K{\"i\": I64(1), \"o\": I64(7)}\n:K{\"i\": I64(2), \"o\": I64(7)}\n:O{\"v\": I64(7)}\n"
         "(:O{\"v\": I64(7)})-[H{\"i\": I64(1)}]->(:K{\"i\": I64(1), \"o\": I64(7)})\n"
         "(:O{\"v\": I64(7)})-[H{\"i\": I64(2)}]->(:K{\"i\": I64(2), \"o\": I64(7)})\n"},
        {"MERGE creates both ends and sets each",
         {},
         "MERGE (a:A {k: 1})-[:T]->(b:B {k: 2}) ON CREATE SET a.c = 'a', b.c = 'b' ON MATCH SET a.m = 1, b.m = 2 "
         "RETURN a.c AS ac, b.c AS bc, a.m AS am, b.m AS bm",
         "{ac: String(\"a\"), am: Null, bc: String(\"b\"), bm: Null}",
         ":A{\"c\": Str(\"a\"), \"k\": I64(1)}\n:B{\"c\": Str(\"b\"), \"k\": I64(2)}\n"
         "(:A{\"c\": Str(\"a\"), \"k\": I64(1)})-[T{}]->(:B{\"c\": Str(\"b\"), \"k\": I64(2)})\n"},
        {"MERGE matches and sets each",
         {"CREATE (:A {k: 1})-[:T]->(:B {k: 2})"},
         "MERGE (a:A {k: 1})-[:T]->(b:B {k: 2}) ON CREATE SET a.c = 'a', b.c = 'b' ON MATCH SET a.m = 1, b.m = 2 "
         "RETURN a.c AS ac, b.c AS bc, a.m AS am, b.m AS bm",
         "{ac: Null, am: Integer(1), bc: Null, bm: Integer(2)}",
         ":A{\"k\": I64(1), \"m\": I64(1)}\n:B{\"k\": I64(2), \"m\": I64(2)}\n"
         "(:A{\"k\": I64(1), \"m\": I64(1)})-[T{}]->(:B{\"k\": I64(2), \"m\": I64(2)})\n"},
        {"MERGE onto a bound node",
         {"CREATE (:A {k: 1})"},
         "MATCH (a:A) MERGE (a)-[r:T {w: 3}]->(b:B {k: 2}) ON CREATE SET r.c = 'r', b.c = 'b' "
         "RETURN a.k AS ak, b.c AS bc, r.c AS rc",
         "{ak: Integer(1), bc: String(\"b\"), rc: String(\"r\")}",
         ":A{\"k\": I64(1)}\n:B{\"c\": Str(\"b\"), \"k\": I64(2)}\n"
         "(:A{\"k\": I64(1)})-[T{\"c\": Str(\"r\"), \"w\": I64(3)}]->(:B{\"c\": Str(\"b\"), \"k\": I64(2)})\n"},
        {"a name rebound by WITH",
         {},
         "CREATE (a:P {v: 1}) WITH a AS b, 2 AS a CREATE (b)-[:R]->(c:Q {v: a}) "
         "RETURN a, b.v AS bv, c.v AS cv",
         "{a: Integer(2), bv: Integer(1), cv: Integer(2)}",
         ":P{\"v\": I64(1)}\n:Q{\"v\": I64(2)}\n(:P{\"v\": I64(1)})-[R{}]->(:Q{\"v\": I64(2)})\n"},
        {"a CALL body binding names of its own",
         {},
         "UNWIND [1, 2] AS a CALL { WITH a CREATE (b:C {a: a}) RETURN b } RETURN a, b.a AS ba",
         "{a: Integer(1), ba: Integer(1)}; {a: Integer(2), ba: Integer(2)}",
         ":C{\"a\": I64(1)}\n:C{\"a\": I64(2)}\n"},
        {"a FOREACH body creating from its loop variable and an outer node",
         {"CREATE (:S {n: 0})"},
         "MATCH (a:S) FOREACH (b IN [1, 2, 3] | SET a.n = a.n + b CREATE (a)-[:E]->(:F {b: b}))",
         "",
         ":F{\"b\": I64(1)}\n:F{\"b\": I64(2)}\n:F{\"b\": I64(3)}\n:S{\"n\": I64(6)}\n"
         "(:S{\"n\": I64(6)})-[E{}]->(:F{\"b\": I64(1)})\n"
         "(:S{\"n\": I64(6)})-[E{}]->(:F{\"b\": I64(2)})\n"
         "(:S{\"n\": I64(6)})-[E{}]->(:F{\"b\": I64(3)})\n"},
        {"nested FOREACH loops over neighbouring names",
         {},
         "WITH 100 AS c FOREACH (a IN [1, 2] | FOREACH (b IN [10, 20] | CREATE (:G {a: a, b: b, c: c}))) "
         "RETURN c",
         "{c: Integer(100)}",
         ":G{\"a\": I64(1), \"b\": I64(10), \"c\": I64(100)}\n"
         ":G{\"a\": I64(1), \"b\": I64(20), \"c\": I64(100)}\n"
         ":G{\"a\": I64(2), \"b\": I64(10), \"c\": I64(100)}\n"
         ":G{\"a\": I64(2), \"b\": I64(20), \"c\": I64(100)}\n"},
        {"REMOVE and SET on two neighbouring targets",
         {"CREATE (:X {k: 1, p: 1})-[:L {q: 1}]->(:Y {k: 2, p: 2})"},
         "MATCH (a:X)-[b:L]->(c:Y) REMOVE a.p, c.k SET b.q = 5, c.p = 9 RETURN a.k AS ak, a.p AS ap, b.q AS bq, c.k AS ck, c.p AS cp",
         "{ak: Integer(1), ap: Null, bq: Integer(5), ck: Null, cp: Integer(9)}",
         ":X{\"k\": I64(1)}\n:Y{\"p\": I64(9)}\n"
         "(:X{\"k\": I64(1)})-[L{\"q\": I64(5)}]->(:Y{\"p\": I64(9)})\n"},
    };
    return all;
}

TEST_F(WriteBindingsTest, EveryVariableKeepsItsOwnValue) {
    for (const bool resolved : {true, false}) {
        for (const BindingCase& c : binding_cases()) {
            // Without a new namespace, nodes left by the previous case would show up in graph()
            // and could also be matched by this case's MATCH or MERGE.
            reset();
            // Setup uses exec in both passes, so the passes differ just in the statement under
            // test. A failed setup ends the whole test, as the cases after it are not run.
            for (const char* s : c.setup) ASSERT_TRUE(exec(s).ok()) << s;
            const std::string rows = show(resolved ? exec_resolved(c.text) : exec(c.text));
            // A mismatch in the rows does not stop the case: the graph is still compared, and the
            // remaining cases still run.
            EXPECT_EQ(rows, c.rows) << c.name << (resolved ? " (slots resolved)" : "");
            EXPECT_EQ(graph(), c.graph) << c.name << (resolved ? " (slots resolved)" : "");
        }
    }
}

}  // namespace
}  // namespace korvel::writer::testing
