// Golden plans of lowered statements, in the text form of the test printer, and every
// lowering error with its text and span. Each plan also passes the checker: every name an
// operator reads is bound where it runs, and the root binds the result columns.
#include <gtest/gtest.h>

#include "query/parser/grammar.h"
#include "query/plan/plan_test_util.h"

namespace korvel::plan::testing {
namespace {

// One row of a plan table. Plan text starts at the root, and each operator's inputs stand below
// it, two spaces deeper, so rows flow from the bottom up. Where an operator has two inputs, the
// first is the incoming rows and the second the subplan run against them, whose leaf is often
// Argument with the outer names it reads.
struct Golden {
    const char* statement;
    // Compared as a whole, so spacing counts: the raw string opens on the root operator's line and
    // ends with a newline after the last leaf. Some generated names begin with a space, as in `
    // anon0`, and trimming or reformatting a row would break its match.
    const char* plan;
};

// Lowers each statement and compares the printed plan first, then runs the structural checks on
// the same plan. A text mismatch does not stop the row, so one run can report both a changed shape
// and an unbound name.
void expect_goldens(const std::vector<Golden>& cases) {
    for (const auto& c : cases) {
        // All rows share the assertions below, so a failure's own location cannot tell which row
        // it came from; the trace adds the statement.
        SCOPED_TRACE(c.statement);
        Lowered l = lower_text(c.statement);
        // ASSERT returns from this function, so a statement that does not parse also ends the
        // remaining rows of its table. The EXPECT checks below let the loop go on.
        ASSERT_TRUE(l.parsed) << l.parse_error;
        EXPECT_EQ(l.text(), c.plan);
        // The text comparison above does not stop the row, so a statement that failed to lower can
        // get here without a plan; both checks below dereference it.
        if (!l.plan) continue;
        // check_columns needs the syntax tree as well as the plan, so the statement is parsed
        // again here. The result is dereferenced without a test of its own, relying on the
        // l.parsed assertion above for the same text.
        auto q = cypher::parse(c.statement);
        auto problems = check_plan(*l.plan);
        auto columns = check_columns(*l.plan, *q);
        problems.insert(problems.end(), columns.begin(), columns.end());
        // The message after << is evaluated only when the expectation fails, so front() is not
        // called on an empty vector. Only the first problem is printed, and those from check_plan
        // come before those from check_columns.
        EXPECT_TRUE(problems.empty()) << problems.front();
    }
}

// Statement-level shapes: how clauses, UNION branches and CALL subqueries are joined. Statements
// that begin without reading the graph stand on Empty, which has to supply one row, or RETURN 1
// would return nothing and CREATE would create nothing. A statement without RETURN gets
// DiscardResult as its root.
TEST(LowerGolden, Driver) {
    // A UNION differs from UNION ALL by the Distinct above it. For CALL, the importing WITH
    // decides the join: with `WITH n` the body runs under Apply and starts at Argument [n], so the
    // inner MATCH (n) expands from the outer row instead of scanning again. Without an import this
    // read-only body does not depend on the outer row, and a CrossProduct is enough.
    expect_goldens({
        {"RETURN 1",
         R"(Project 1=1
  Empty
)"},
        {"CREATE (n:A)",
         R"(DiscardResult
  Create (n:A)
    Empty
)"},
        {"MATCH (n) RETURN n.x AS x UNION ALL MATCH (m) RETURN m.x AS x",
         R"(UnionAll
  Project x=n.x
    NodeScan n
  Project x=m.x
    NodeScan m
)"},
        {"MATCH (n) RETURN n.x AS x UNION MATCH (m) RETURN m.x AS x",
         R"(Distinct
  Union
    Project x=n.x
      NodeScan n
    Project x=m.x
      NodeScan m
)"},
        {"MATCH (n) CALL { WITH n MATCH (n)-->(m) RETURN m } RETURN n, m",
         R"(Project n=n, m=m
  Apply
    NodeScan n
    Project m=m
      Expand (n)-[]->(m)
        Argument [n]
)"},
        {"MATCH (n) CALL { MATCH (m) RETURN m } RETURN n, m",
         R"(Project n=n, m=m
  CrossProduct
    NodeScan n
    Project m=m
      NodeScan m
)"},
        {"CALL db.labels() YIELD label AS l RETURN l",
         R"(Project l=l
  CallProcedure db.labels() yields label AS l
)"},
        {"UNWIND [1, 2] AS x RETURN x",
         R"(Project x=x
  Unwind x=[1, 2]
    Empty
)"},
    });
}

// Patterns are lowered from left to right: the first node becomes the scan, each hop an Expand
// above it, and what neither can hold a Filter higher up. A node that is already bound is not
// scanned again, and a hop that ends on one is marked `bound`, as in (a)-->(a), so it tests for a
// connection instead of binding a new target.
TEST(LowerGolden, Match) {
    // A scan takes one label. For n:A:B it takes A and B becomes a filter, but for n:A|B scanning
    // either label alone would lose rows, so the scan has no label and one OR filter tests both.
    // Property map entries become one filter each, the first entry lowest, below the label filter.
    // With a label present, an _id entry turns the scan into NodeById. Hop ranges are normalized:
    // `*..15` prints as 1..15 and `*3` as 3..3. A lone variable-length hop records p itself, while
    // a fixed hop needs a Project that builds it with __path.
    expect_goldens({
        {"MATCH (a)-[r]->(b) WHERE a.x = 1 RETURN a",
         R"(Project a=a
  Filter (a.x = 1)
    Expand (a)-[r]->(b)
      NodeScan a
)"},
        {"MATCH p = (a)-[:T]->(b) RETURN p",
         R"(Project p=p
  Project p=__path(a,  anon0, b) (keeps input)
    Expand (a)-[ anon0:T]->(b)
      NodeScan a
)"},
        {"MATCH p = (a)-[*1..3]->(b) RETURN p",
         R"(Project p=p
  Expand (a)-[ anon0*1..3]->(b) path=p
    NodeScan a
)"},
        {"MATCH (a), (b) MATCH p = shortestPath((a)-[*..15]-(b)) RETURN p",
         R"(Project p=p
  Expand (a)-[*1..15]-(b) bound path=p shortest
    CrossProduct
      NodeScan a
      NodeScan b
)"},
        {"MATCH (a), (b) MATCH p = allShortestPaths((a)-[*3]->(b)) RETURN p",
         R"(Project p=p
  Expand (a)-[*3..3]->(b) bound path=p all-shortest
    CrossProduct
      NodeScan a
      NodeScan b
)"},
        {"MATCH p = ()-->() RETURN *",
         R"(Project  anon0= anon0,  anon1= anon1,  anon2= anon2, p=p
  Project p=__path( anon0,  anon1,  anon2) (keeps input)
    Expand ( anon0)-[ anon1]->( anon2)
      NodeScan  anon0
)"},
        {"MATCH (n:A:B) RETURN n",
         R"(Project n=n
  Filter __label_eq(n, 'B')
    NodeScan n:A
)"},
        {"MATCH (n:A|B) RETURN n",
         R"(Project n=n
  Filter (__label_eq(n, 'A') OR __label_eq(n, 'B'))
    NodeScan n
)"},
        {"MATCH (n:A:B {_id: $x, name: 'z'}) RETURN n",
         R"(Project n=n
  Filter __label_eq(n, 'B')
    Filter (n.name = 'z')
      NodeById n:A id=$x
        Empty
)"},
        {"MATCH (a:L {x: 1, y: 2}) RETURN a",
         R"(Project a=a
  Filter (a.y = 2)
    Filter (a.x = 1)
      NodeScan a:L
)"},
        {"MATCH ()-->() RETURN 1",
         R"(Project 1=1
  Expand (__anon0)-[]->(__anon1)
    NodeScan __anon0
)"},
        {"MATCH (a)-->()-->(c) RETURN c",
         R"(Project c=c
  Expand (__anon0)-[]->(c)
    Expand (a)-[]->(__anon0)
      NodeScan a
)"},
        {"MATCH (a)-->(a) RETURN a",
         R"(Project a=a
  Expand (a)-[]->(a) bound
    NodeScan a
)"},
        {"MATCH (a)-->(b:A|B) RETURN a",
         R"(Project a=a
  Filter (__label_eq(b, 'A') OR __label_eq(b, 'B'))
    Expand (a)-[]->(b)
      NodeScan a
)"},
        {"MATCH (a)-[:R|S]-(b) RETURN b",
         R"(Project b=b
  Expand (a)-[:R|S]-(b)
    NodeScan a
)"},
        {"MATCH (x:Person {name: 'B3'}) OPTIONAL MATCH (x)-[r:KNOWS]->(y) RETURN x.name, r, y",
         R"(Project x.name=x.name, r=r, y=y
  OptionalExpand (x)-[r:KNOWS]->(y)
    Filter (x.name = 'B3')
      NodeScan x:Person
)"},
    });
}

// Covers what RETURN and WITH build: plain columns, pattern comprehensions, aggregation, DISTINCT
// and paging. Items that cannot be computed from a single row are replaced by generated names,
// __pcN for comprehensions and __aggN for aggregates. An operator below binds each name and the
// final Project maps it back to the column the user asked for. An item without an alias is named
// by its source text, so COUNT(*) keeps its capitals as a column although the aggregate prints as
// count(*).
TEST(LowerGolden, Projection) {
    // The place of TopN matters. In `DISTINCT n.name LIMIT 5` it sits above ProjectDistinct,
    // because the limit has to count distinct rows; below it, five input rows with equal names
    // would give one result. Without DISTINCT it sits under the Project. A sort without a limit
    // prints limit=max. SKIP 0 adds no operator, but LIMIT 0 keeps its TopN because it must drop
    // every row. Above an Aggregate, n is no longer available, so ORDER BY n.name is rewritten to
    // the key `name`, and ORDER BY c to __agg0.
    expect_goldens({
        {"MATCH (a)-->(b) RETURN *",
         R"(Project a=a, b=b
  Expand (a)-[]->(b)
    NodeScan a
)"},
        {"MATCH (a) RETURN [(a)-->(b) | b.name]",
         R"(Project __pc0=__pc0
  PatternList __pc0=b.name
    NodeScan a
    Expand (a)-[]->(b)
      Argument [a]
)"},
        {"MATCH (a) RETURN [(a)-->(b) WHERE b.x > 1 | b.name] AS names, [(a)<--(c) | c] AS cs",
         R"(Project names=__pc0, cs=__pc1
  PatternList __pc1=c
    PatternList __pc0=b.name
      NodeScan a
      Filter (b.x > 1)
        Expand (a)-[]->(b)
          Argument [a]
    Expand (a)<-[]-(c)
      Argument [a]
)"},
        {"MATCH (n) RETURN n.name AS name, count(*) AS c ORDER BY c DESC LIMIT 3",
         R"(Project name=name, c=__agg0
  TopN keys=[__agg0 DESC] skip=0 limit=3
    Aggregate keys=[name=n.name] aggs=[__agg0=count(*)]
      NodeScan n
)"},
        {"MATCH (n) RETURN DISTINCT n.name LIMIT 5",
         R"(TopN keys=[] skip=0 limit=5
  ProjectDistinct n.name=n.name
    NodeScan n
)"},
        {"MATCH (n) RETURN DISTINCT n.name ORDER BY n.name",
         R"(ProjectDistinct n.name=n.name
  TopN keys=[n.name] skip=0 limit=max
    NodeScan n
)"},
        {"MATCH (n) RETURN n LIMIT 3",
         R"(Project n=n
  TopN keys=[] skip=0 limit=3
    NodeScan n
)"},
        {"MATCH (n) RETURN n LIMIT 0",
         R"(Project n=n
  TopN keys=[] skip=0 limit=0
    NodeScan n
)"},
        {"MATCH (n) RETURN n SKIP 0",
         R"(Project n=n
  NodeScan n
)"},
        {"MATCH (n) RETURN n SKIP $s LIMIT $n",
         R"(Project n=n
  TopN keys=[] skip=$s limit=$n
    NodeScan n
)"},
        {"MATCH (a) RETURN a, a",
         R"(Project a=a, a=a
  NodeScan a
)"},
        {"MATCH (a) WITH a.v AS x RETURN x ORDER BY x[0]",
         R"(Project x=x
  TopN keys=[x[0]] skip=0 limit=max
    Project x=a.v
      NodeScan a
)"},
        {"MATCH (a) WITH a.v AS x WHERE x > 1 RETURN x",
         R"(Project x=x
  Filter (x > 1)
    Project x=a.v
      NodeScan a
)"},
        {"UNWIND [1] AS x RETURN sum(x) + 1 AS s, [sum(x), max(x)] AS l, {total: sum(x)} AS m",
         R"(Project s=(__agg0 + 1), l=[__agg1, __agg2], m=m
  Aggregate keys=[m={total: sum(x)}] aggs=[__agg0=sum(x), __agg1=sum(x), __agg2=max(x)]
    Unwind x=[1]
      Empty
)"},
        {"UNWIND [1] AS x RETURN count(count(x)), min(DISTINCT x), COUNT(*), count(), stdevp(DISTINCT x), percentileDisc(x, 0.5)",
         R"(Project count(count(x))=__agg0, min(DISTINCT x)=__agg1, COUNT(*)=__agg2, count()=__agg3, stdevp(DISTINCT x)=__agg4, percentileDisc(x, 0.5)=__agg5
  Aggregate keys=[] aggs=[__agg0=count(count(x)), __agg1=min(x), __agg2=count(*), __agg3=count(*), __agg4=stdevp(DISTINCT x), __agg5=percentileDisc(x, 0.5)]
    Unwind x=[1]
      Empty
)"},
        {"MATCH (n) RETURN n.name AS name, count(*) AS c ORDER BY n.name",
         R"(Project name=name, c=__agg0
  TopN keys=[name] skip=0 limit=max
    Aggregate keys=[name=n.name] aggs=[__agg0=count(*)]
      NodeScan n
)"},
    });
}

// Write clauses. Each is an operator over the rows it runs for, with DiscardResult on top because
// none of these statements returns anything. Items keep their written order within an operator,
// which matters for SET: `n = {b: 2}` replaces the properties that `n += {a: 1}` has just added,
// so swapping the two would change the result.
TEST(LowerGolden, Updates) {
    // MERGE gathers its ON CREATE parts into one list even when ON MATCH stands between them, so
    // n.c and n.d end up together in on_create. Foreach has two inputs, the incoming rows and then
    // the body, and the body's Argument lists the outer names plus the loop variable: [a, x], or
    // [x, y] for the nested case. CREATE lists new nodes before relationships, so that both
    // endpoints exist when the relationship is made. Endpoints bound by MATCH are not listed
    // again, which leaves only (a)-[:R]->(b).
    expect_goldens({
        {"MERGE (n:L {k: 1}) ON CREATE SET n.c = 1 ON MATCH SET n.m = 1 ON CREATE SET n.d = 2",
         R"(DiscardResult
  Merge (n:L {k: 1}) on_match=[n.m = 1] on_create=[n.c = 1, n.d = 2]
    Empty
)"},
        {"MATCH (n) REMOVE n:A:B, n.p",
         R"(DiscardResult
  Remove n:A:B, n.p
    NodeScan n
)"},
        {"MATCH (n) DELETE n",
         R"(DiscardResult
  Delete n
    NodeScan n
)"},
        {"MATCH (n) DETACH DELETE n",
         R"(DiscardResult
  DetachDelete n
    NodeScan n
)"},
        {"MATCH (a) FOREACH (x IN [1, 2] | CREATE (:L {v: x}))",
         R"(DiscardResult
  Foreach x IN [1, 2]
    NodeScan a
    Create (__anon0:L {v: x})
      Argument [a, x]
)"},
        {"MATCH (x) FOREACH (x IN [1] | SET x.v = 1)",
         R"(DiscardResult
  Foreach x IN [1]
    NodeScan x
    Set x.v = 1
      Argument [x, x]
)"},
        {"FOREACH (x IN [1] | FOREACH (y IN [x] | CREATE (:L {v: y})))",
         R"(DiscardResult
  Foreach x IN [1]
    Empty
    Foreach y IN [x]
      Argument [x]
      Create (__anon0:L {v: y})
        Argument [x, y]
)"},
        {"CREATE (:Person)",
         R"(DiscardResult
  Create (__anon0:Person)
    Empty
)"},
        {"MATCH (a) CREATE (a:B {x: 1})",
         R"(DiscardResult
  Create 
    NodeScan a
)"},
        {"CREATE (a:A)-[:R]->(b:B)",
         R"(DiscardResult
  Create (a:A), (b:B), (a)-[:R]->(b)
    Empty
)"},
        {"MATCH (a:A), (b:B) CREATE (a)-[:R]->(b)",
         R"(DiscardResult
  Create (a)-[:R]->(b)
    CrossProduct
      NodeScan a:A
      NodeScan b:B
)"},
        {"CREATE (a:A)<-[:R]-(b:B)",
         R"(DiscardResult
  Create (a:A), (b:B), (a)<-[:R]-(b)
    Empty
)"},
        {"CREATE (a:A)-[:R $props]->(b:B)",
         R"(DiscardResult
  Create (a:A), (b:B), (a)-[:R $props]->(b)
    Empty
)"},
        {"MATCH (n) SET n += {a: 1}, n:A:B, n = {b: 2}",
         R"(DiscardResult
  Set n += {a: 1}, n:A:B, n = {b: 2}
    NodeScan n
)"},
        {"MATCH (a)-[r]->(b) SET r.x = 1",
         R"(DiscardResult
  Set r.x = 1
    Expand (a)-[r]->(b)
      NodeScan a
)"},
    });
}

// WHERE is split at its top-level ANDs. A conjunct that is a pattern becomes a SemiApply, or an
// AntiSemiApply under NOT, which keeps or drops the outer row without binding new names. The
// remaining conjuncts form one Filter above. In the first row the pattern runs below and a.x = 1
// is tested on the rows that pass.
TEST(LowerGolden, Where) {
    // Under OR a pattern cannot be split off, since a row that fails it may still pass a.x = 1; it
    // stays in the Filter as exists(...). Two pattern conjuncts stack with the first innermost,
    // and both print __anon0, which does not clash because neither name leaves its own subplan.
    // Nested ANDs are flattened and rebuilt from the left, so `a AND (a.b AND a.c)` prints as ((a
    // AND a.b) AND a.c).
    expect_goldens({
        {"MATCH (a) WHERE (a)-->(:B) AND a.x = 1 RETURN a",
         R"(Project a=a
  Filter (a.x = 1)
    SemiApply
      NodeScan a
      Expand (a)-[]->(__anon0:B)
        Argument [a]
)"},
        {"MATCH (a) WHERE NOT exists((a)-[:R]->()) RETURN a",
         R"(Project a=a
  AntiSemiApply
    NodeScan a
    Expand (a)-[:R]->(__anon0)
      Argument [a]
)"},
        {"MATCH (a) WHERE EXISTS { MATCH (a)-->(b) WHERE b.y > 2 } RETURN a",
         R"(Project a=a
  SemiApply
    NodeScan a
    Filter (b.y > 2)
      Expand (a)-[]->(b)
        Argument [a]
)"},
        {"MATCH (a) WHERE (a)-->() AND (a)<--() RETURN a",
         R"(Project a=a
  SemiApply
    SemiApply
      NodeScan a
      Expand (a)-[]->(__anon0)
        Argument [a]
    Expand (a)<-[]-(__anon0)
      Argument [a]
)"},
        {"MATCH (a) WHERE (a)-->() OR a.x = 1 RETURN a",
         R"(Project a=a
  Filter (exists((a)-->()) OR (a.x = 1))
    NodeScan a
)"},
        {"MATCH (a) WHERE a AND (a.b AND a.c) RETURN a",
         R"(Project a=a
  Filter ((a AND a.b) AND a.c)
    NodeScan a
)"},
    });
}

// Mostly the cases in which a simpler operator would give wrong rows. OPTIONAL MATCH is a plain
// OptionalExpand in the Match table for one hop from a bound node. With a WHERE, a property map, a
// path variable, a second hop or an unbound start, the whole optional part has to succeed or fail
// as one unit, so it moves into the subplan of an OptionalApply. The `introduces` list holds the
// names to be null when the subplan finds nothing.
TEST(LowerGolden, Mends) {
    // In MATCH (a) OPTIONAL MATCH (a:B) the list is empty, because a was bound outside and must
    // keep its value when the label test fails. Name lists here are in byte order, hence [ anon0,
    // b, p]. A CALL body without RETURN also uses OptionalApply with an empty list, so the outer
    // row survives a body that yields no rows. An uncorrelated body that writes runs under Apply,
    // not the CrossProduct of the read-only case. A property map on a variable-length hop is
    // tested with all(...) because that variable holds a list of relationships.
    expect_goldens({
        {"OPTIONAL MATCH (n:Missing) RETURN n",
         R"(Project n=n
  OptionalApply introduces [n]
    Empty
    NodeScan n:Missing
)"},
        {"OPTIONAL MATCH (a)-[r]->(b) WHERE b.x = 1 RETURN a, b",
         R"(Project a=a, b=b
  OptionalApply introduces [a, b, r]
    Empty
    Filter (b.x = 1)
      Expand (a)-[r]->(b)
        NodeScan a
)"},
        {"MATCH (a) OPTIONAL MATCH (a)-->(b) WHERE b.x = 1 RETURN a, b",
         R"(Project a=a, b=b
  OptionalApply introduces [b]
    NodeScan a
    Filter (b.x = 1)
      Expand (a)-[]->(b)
        Argument [a]
)"},
        {"MATCH (a:Person {name: 'A'}) OPTIONAL MATCH (a)-[:LIKES]->(x)-[:KNOWS]->(y) RETURN a.name, x, y",
         R"(Project a.name=a.name, x=x, y=y
  OptionalApply introduces [x, y]
    Filter (a.name = 'A')
      NodeScan a:Person
    Expand (x)-[:KNOWS]->(y)
      Expand (a)-[:LIKES]->(x)
        Argument [a]
)"},
        {"MATCH (a) OPTIONAL MATCH p = (a)-->(b) RETURN a, p",
         R"(Project a=a, p=p
  OptionalApply introduces [ anon0, b, p]
    NodeScan a
    Project p=__path(a,  anon0, b) (keeps input)
      Expand (a)-[ anon0]->(b)
        Argument [a]
)"},
        {"MATCH (a) OPTIONAL MATCH (a:B) RETURN a",
         R"(Project a=a
  OptionalApply introduces []
    NodeScan a
    Filter __label_eq(a, 'B')
      Argument [a]
)"},
        {"MATCH (a) OPTIONAL MATCH (a)-[:R {w: 1}]->(b {v: 2}) RETURN b",
         R"(Project b=b
  OptionalApply introduces [__anon0, b]
    NodeScan a
    Filter (b.v = 2)
      Filter (__anon0.w = 1)
        Expand (a)-[__anon0:R]->(b)
          Argument [a]
)"},
        {"MATCH (n), (m) WHERE (n)-->(m) RETURN n",
         R"(Project n=n
  SemiApply
    CrossProduct
      NodeScan n
      NodeScan m
    Expand (n)-[]->(m) bound
      Argument [m, n]
)"},
        {"MATCH (a) WHERE NOT (a:B) RETURN a",
         R"(Project a=a
  AntiSemiApply
    NodeScan a
    Filter __label_eq(a, 'B')
      Argument [a]
)"},
        {"MATCH (a) MATCH (a:B {v: 1}) RETURN a",
         R"(Project a=a
  Filter __label_eq(a, 'B')
    Filter (a.v = 1)
      NodeScan a
)"},
        {"MATCH (a)-[r:KNOWS {since: 1}]->(b) RETURN count(*)",
         R"(Project count(*)=__agg0
  Aggregate keys=[] aggs=[__agg0=count(*)]
    Filter (r.since = 1)
      Expand (a)-[r:KNOWS]->(b)
        NodeScan a
)"},
        {"MATCH (a)-[:KNOWS*1..2 {since: 1}]->(b) RETURN b",
         R"(Project b=b
  Filter all(__anon1 IN __anon0 WHERE (__anon1.since = 1))
    Expand (a)-[__anon0:KNOWS*1..2]->(b)
      NodeScan a
)"},
        {"MATCH p = (a)-[:T]->(b)-[*1..2]->(c) RETURN p",
         R"(Project p=p
  Project p=__path(a,  anon0, b, __anon0, c) (keeps input)
    Expand (b)-[ anon1*1..2]->(c) path=__anon0
      Expand (a)-[ anon0:T]->(b)
        NodeScan a
)"},
        {"MATCH (a) CALL { CREATE (:X) } RETURN a",
         R"(Project a=a
  OptionalApply introduces []
    NodeScan a
    DiscardResult
      Create (__anon0:X)
        Empty
)"},
        {"CALL { CREATE (:A) }",
         R"(DiscardResult
  OptionalApply introduces []
    Empty
    DiscardResult
      Create (__anon0:A)
        Empty
)"},
        {"MATCH (a) CALL { WITH a MATCH (a)-->(b) } RETURN a",
         R"(Project a=a
  OptionalApply introduces []
    NodeScan a
    DiscardResult
      Expand (a)-[]->(b)
        Argument [a]
)"},
        {"MATCH (a) CALL { MATCH (b) CREATE (:X) RETURN b } RETURN a, b",
         R"(Project a=a, b=b
  Apply
    NodeScan a
    Project b=b
      Create (__anon0:X)
        NodeScan b
)"},
        {"MATCH (a) WITH a, [(a)-->(b) | b] AS __pc1 RETURN *, [(a)-->(c) | c]",
         R"(Project __pc1=__pc1, a=a, __pc0=__pc0
  PatternList __pc0=c
    Project a=a, __pc1=__pc0
      PatternList __pc0=b
        NodeScan a
        Expand (a)-[]->(b)
          Argument [a]
    Expand (a)-[]->(c)
      Argument [a]
)"},
        {"MATCH (a) WITH a RETURN DISTINCT a.name AS x ORDER BY a.name LIMIT 2",
         R"(TopN keys=[x] skip=0 limit=2
  ProjectDistinct x=a.name
    Project a=a
      NodeScan a
)"},
    });
}

// Statements that parse but must be refused by lowering. The expected text is the error kind, the
// message and a half-open span of offsets into the statement: in `RETURN *` the star is at offset
// 7, giving [7..8). Spans are as narrow as the error permits: a repeated UNWIND name points at its
// second use, while mixed UNION branches cover the whole statement.
TEST(LowerGolden, Errors) {
    // Messages repeat names as the user wrote them, so `Sum(a, a)` is reported as Sum and not sum.
    // Scope errors depend on position as well as spelling: in `MATCH (a {k: b.x}), (b)` the b is
    // bound too late for the first node's map, and after `WITH a AS x` the name a is gone even for
    // that clause's own WHERE. A parameter as the upper bound of shortestPath is refused with the
    // same text as an unbounded `*`.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"SET n.x = 1",
         "InvalidPattern: this clause requires a preceding MATCH/WITH/UNWIND at [0..11)"},
        {"MATCH (n) RETURN n.x UNION MATCH (m) RETURN m.x",
         "InvalidUnion: UNION branches must return the same column names in the same order: first branch returns [n.x], a later branch returns [m.x] at [21..47)"},
        {"MATCH (n) RETURN n UNION CREATE (m:A)",
         "InvalidUnion: UNION branches must either all expose result rows or all be write-only at [0..37)"},
        {"UNWIND [1, 2] AS x UNWIND [3] AS x RETURN x",
         "DoubleBinding: binding `x` is already in scope at [33..34)"},
        {"MATCH (n) CALL { WITH n AS k RETURN k } RETURN n",
         "UnsupportedFeature: the importing WITH of a correlated CALL subquery may only list already-bound variables (no aliases, WHERE, ORDER BY, SKIP, LIMIT or DISTINCT) at [17..28)"},
        {"MATCH (n) CALL { WITH n, z RETURN z } RETURN n",
         "InvalidPattern: CALL subquery imports a variable that is not bound in the outer query at [17..26)"},
        {"MATCH (n) CALL { WITH n RETURN n UNION RETURN 1 AS n } RETURN n",
         "UnsupportedFeature: a correlated CALL subquery (importing WITH) cannot use UNION yet at [10..54)"},
        {"MATCH (n) CALL db.labels()",
         "InvalidPattern: CALL must be the first clause in a query at [10..26)"},
        {"CALL db.labels() YIELD a, b AS a",
         "DoubleBinding: binding `a` is already in scope at [0..32)"},
        {"MATCH (n) CREATE INDEX ON :A(x)",
         "UnsupportedFeature: CREATE INDEX is a schema command and must be the sole statement; it cannot be lowered to a query plan at [10..31)"},
        {"MATCH (n) SHOW INDEXES",
         "UnsupportedFeature: SHOW CONSTRAINTS / SHOW INDEXES is a schema command and must be the sole statement; it cannot be lowered to a query plan at [10..22)"},
        {"MATCH p = (a)-->(b), p = (c)-->(d) RETURN p",
         "DoubleBinding: binding `p` is already in scope at [21..22)"},
        {"MATCH p = shortestPath((a)-[*..15]-(b)) RETURN p",
         "UnsupportedFeature: shortestPath endpoint `a` must be bound by a previous MATCH in v0 (e.g. `MATCH (a:...), (b:...) MATCH p = shortestPath((a)-[*..15]-(b))`) at [24..25)"},
        {"MATCH (a), (b) MATCH shortestPath((a)-[*..5]-(b)) RETURN a",
         "UnsupportedFeature: shortestPath / allShortestPaths require a path variable (e.g. `MATCH p = shortestPath(...)`) at [21..48)"},
        {"MATCH (a), (b) MATCH p = shortestPath((a)-[*]-(b)) RETURN p",
         "UnsupportedFeature: shortestPath requires a finite upper bound (e.g. `*..15` or `*1..5`); unbounded `*` is rejected at [41..46)"},
        {"MATCH (a), (b) MATCH p = shortestPath((a)-[*..$hi]-(b)) RETURN p",
         "UnsupportedFeature: shortestPath requires a finite upper bound (e.g. `*..15` or `*1..5`); unbounded `*` is rejected at [41..51)"},
        {"MATCH (a), (b) MATCH p = shortestPath((a)-[*..5]->(x)-[*..5]->(b)) RETURN p",
         "UnsupportedFeature: shortestPath accepts a single relationship hop; split multi-leg paths across separate MATCH clauses at [21..65)"},
        {"MATCH (a), (b) MATCH p = shortestPath(()-[*..5]-(b)) RETURN p",
         "UnsupportedFeature: shortestPath source must reference a previously bound node (e.g. `MATCH (a:Person ...) MATCH p = shortestPath((a)-[*..15]-(b))`) at [38..40)"},
        {"MATCH (a), (b) MATCH p = shortestPath((a)-[*..5]-()) RETURN p",
         "UnsupportedFeature: shortestPath target must reference a previously bound node at [49..51)"},
        {"MATCH (a), (b) MATCH p = shortestPath((a)-[*..5 {w: 1}]-(b)) RETURN p",
         "UnsupportedFeature: a property map on the relationship of shortestPath / allShortestPaths is not supported yet at [41..56)"},
        {"MATCH (a) WHERE b.x = 1 RETURN a",
         "BindingNotFound: binding `b` is not in scope at [16..17)"},
        {"RETURN *",
         "InvalidPattern: `*` projection requires at least one named binding in scope at [7..8)"},
        {"MATCH (a) RETURN * AS x",
         "InvalidPattern: `*` projection cannot carry an alias at [17..18)"},
        {"MATCH (n) RETURN n LIMIT -1",
         "InvalidPattern: SKIP / LIMIT must be a non-negative integer literal or a $parameter at [25..27)"},
        {"MATCH (n) RETURN n LIMIT 1.5",
         "InvalidPattern: SKIP / LIMIT must be a non-negative integer literal or a $parameter at [25..28)"},
        {"MATCH (n) RETURN n SKIP toInteger('3')",
         "InvalidPattern: SKIP / LIMIT must be a non-negative integer literal or a $parameter at [24..38)"},
        {"MATCH (a) WITH a AS x WHERE a.v > 0 RETURN x",
         "BindingNotFound: binding `a` is not in scope at [28..29)"},
        {"MATCH (a) RETURN size([(a)-->(b) | b.name])",
         "UnsupportedFeature: a pattern comprehension inside another expression is not supported: make it a "
         "RETURN or WITH item of its own at [22..42)"},
        {"UNWIND [1] AS a RETURN count(a, a)",
         "InvalidPattern: count takes 0 or 1 argument at [23..34)"},
        {"UNWIND [1] AS a RETURN Sum(a, a)",
         "InvalidPattern: Sum takes exactly 1 argument at [23..32)"},
        {"UNWIND [1] AS x RETURN percentileCont(x)",
         "InvalidPattern: percentileCont takes exactly 2 arguments at [23..40)"},
        {"CREATE p = (a:L)-[:T]->(b:L)",
         "UnsupportedFeature: path bindings inside CREATE are not yet supported at [7..28)"},
        {"MERGE p = (a:L)",
         "UnsupportedFeature: path bindings inside MERGE are not yet supported at [6..15)"},
        {"MATCH (n) REMOVE m.p",
         "BindingNotFound: binding `m` is not in scope at [17..20)"},
        {"MATCH (n) REMOVE m:A",
         "BindingNotFound: binding `m` is not in scope at [17..18)"},
        {"MATCH (n) DETACH DELETE n, m",
         "BindingNotFound: binding `m` is not in scope at [27..28)"},
        {"FOREACH (x IN [1] | MATCH (n) SET n.v = x)",
         "UnsupportedFeature: FOREACH body may only contain CREATE, SET, MERGE, REMOVE, DELETE, or a nested FOREACH at [20..29)"},
        {"FOREACH (x IN [1] | WITH x RETURN x)",
         "UnsupportedFeature: FOREACH body may only contain CREATE, SET, MERGE, REMOVE, DELETE, or a nested FOREACH at [20..26)"},
        {"FOREACH (x IN [y] | CREATE (:A))",
         "BindingNotFound: binding `y` is not in scope at [15..16)"},
        {"MATCH (n {_id: 1}) RETURN n",
         "UnsupportedFeature: _id-lookup requires an explicit label (e.g. `MATCH (n:Label {_id: $x})`) at [6..18)"},
        {"MATCH (n:A|B {_id: 1}) RETURN n",
         "UnsupportedFeature: _id-lookup requires an explicit label (e.g. `MATCH (n:Label {_id: $x})`) at [6..22)"},
        {"MATCH (n $p) RETURN n",
         "UnsupportedFeature: $params spread in a MATCH pattern is not supported yet; list the keys explicitly in WHERE at [9..11)"},
        {"MATCH (a)-[r]->(b)-[r]->(c) RETURN a",
         "DoubleBinding: binding `r` is already in scope at [18..24)"},
        {"MATCH (a)-[r]->(b) MATCH (a)-[r]->(c) RETURN a",
         "DoubleBinding: binding `r` is already in scope at [28..34)"},
        {"MATCH (a) OPTIONAL MATCH (a)-->(b:A|B) RETURN a",
         "UnsupportedFeature: a `|` label disjunction on the target of an OPTIONAL MATCH is not supported yet at [31..38)"},
        {"MATCH (a)-[$p]->(b) RETURN a",
         "UnsupportedFeature: $params spread in a MATCH pattern is not supported yet; list the keys explicitly in WHERE at [11..13)"},
        {"CREATE (a)",
         "InvalidPattern: CREATE node must carry at least one label at [7..10)"},
        {"CREATE (a:A)-[:R|S]->(b:B)",
         "InvalidPattern: CREATE relationship must have exactly one type at [12..21)"},
        {"CREATE (a:A)-->(b:B)",
         "InvalidPattern: CREATE relationship must have exactly one type at [12..15)"},
        {"CREATE (a:A)-[:R]-(b:B)",
         "InvalidPattern: CREATE relationship must be directed (use `->` or `<-`) at [12..18)"},
        {"CREATE (a:A)-[:R*2]->(b:B)",
         "InvalidPattern: CREATE does not accept variable-length patterns at [12..21)"},
        {"CREATE (a:A)-[r:R]->(b:B), (c:C)-[r:R]->(d:D)",
         "DoubleBinding: binding `r` is already in scope at [34..35)"},
        {"MATCH (n) SET n.x = m.y",
         "BindingNotFound: binding `m` is not in scope at [20..21)"},
        {"MATCH (n) SET m += {a: 1}",
         "BindingNotFound: binding `m` is not in scope at [14..15)"},
        {"MATCH (n) SET m:A",
         "BindingNotFound: binding `m` is not in scope at [14..15)"},
        // Sort keys and pattern map values read only names bound where they are evaluated.
        {"MATCH (n) RETURN n ORDER BY zz",
         "BindingNotFound: binding `zz` is not in scope at [28..30)"},
        {"MATCH (c), (r) WITH r, count(*) AS n ORDER BY c RETURN r",
         "BindingNotFound: binding `c` is not in scope at [46..47)"},
        {"MATCH (a {k: b.x}), (b) RETURN a",
         "BindingNotFound: binding `b` is not in scope at [13..14)"},
        {"MATCH (a)-[r {w: z}]->(b) RETURN a",
         "BindingNotFound: binding `z` is not in scope at [17..18)"},
    };
    for (const auto& [statement, error] : cases) {
        SCOPED_TRACE(statement);
        Lowered l = lower_text(statement);
        // Keeps the stages apart: if the grammar began to reject one of these statements, the row
        // would no longer exercise lowering, and it fails here with the parser's message instead.
        ASSERT_TRUE(l.parsed) << l.parse_error;
        // Guards the dereference below. If a statement starts to lower successfully, the message
        // shows what lowering produced, which helps when a feature has been added and the row
        // belongs in a plan table. As an ASSERT in the test body it also ends the remaining rows.
        ASSERT_TRUE(l.error.has_value()) << l.text();
        // Kind, message and span are compared as one string, so rewording a message or moving a
        // span by one character means updating its row.
        EXPECT_EQ(l.error->to_string(), error);
    }
}

}  // namespace
}  // namespace korvel::plan::testing
