// Golden plans of the optimizer, pass by pass and through the whole pipeline, in the text form
// of the test printer. Each optimized plan also passes the plan checker.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "query/optimize/optimize_test_util.h"
#include "query/optimize/passes.h"
#include "query/plan/plan_test_util.h"

namespace korvel::optimize::testing {
namespace {

using plan::LogicalPlan;
using plan::testing::check_plan;
using plan::testing::print_plan;

// One case: a statement and the exact text its plan must print. The text is compared whole, so the
// indent, the order of conjuncts and the newline after the last operator all count.
struct OptGolden {
    std::string statement;
    std::string plan;
};

// With KORVEL_GOLDEN_PRINT set, prints what each case gives (to review a new case).
bool print_mode() { return std::getenv("KORVEL_GOLDEN_PRINT") != nullptr; }

// Lowers each statement, hands the plan to pass and compares the printed result. The pass is
// called once per case, so it must be callable repeatedly. The checks are EXPECTs, so one wrong
// plan does not hide the cases after it.
template <class F>
void expect_pass_goldens(const std::vector<OptGolden>& cases, F&& pass) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        LogicalPlan p = pass(lowered(c.statement));
        std::string got = print_plan(p);
        // Printed in the form of a case literal, ready to paste into a table. The presence of the
        // variable is what counts, so an empty value prints too, and the comparison below still
        // runs.
        if (print_mode()) std::cout << "{\"" << c.statement << "\",\n R\"(" << got << ")\"},\n";
        EXPECT_EQ(got, c.plan);
        auto problems = check_plan(p);
        // The message is evaluated when the assertion fails, so front() is reached with at least
        // one problem in the list.
        EXPECT_TRUE(problems.empty()) << problems.front();
    }
}

// Runs the cases through optimize_plan in place of a single pass. The lambda captures by
// reference, which holds because expect_pass_goldens calls it before returning. A null switches
// means that the switches are off, not that the process environment is consulted.
void expect_goldens(const std::vector<OptGolden>& cases, const statistics::StatisticsView& view,
                    const env::Lookup* switches = nullptr) {
    expect_pass_goldens(cases, [&](LogicalPlan p) {
        // Answers nullopt whatever name is asked, so a variable set in the shell cannot alter the
        // expected plans.
        static const env::Lookup kOff = [](const char*) -> env::Value { return std::nullopt; };
        OptimizeOptions options;
        options.env = switches ? switches : &kOff;
        return optimize_plan(std::move(p), view, options, nullptr);
    });
}

// An empty view: no label counts, no unique or indexed properties, no vector indexes. Plans pinned
// with it follow from the shape of the statement and the switches.
statistics::StatisticsView no_stats() { return {}; }

// Statistics shared by the lookup and vector tests. The first flag marks a property unique and the
// second one indexed, as the (unique) and (index) marks in the plans show; age has neither. The
// counts matter as well: the hundred-item list below is measured against the 100 User nodes, and B
// has 10 nodes against 1000 of A. A changed number here can change plans in several tests.
statistics::StatisticsView users() {
    ViewBuilder b;
    b.label("User", 100).label("A", 1000).label("B", 10).label("Doc", 500);
    b.prop("User", "email", PropSpec::flags(true, false));
    b.prop("User", "city", PropSpec::flags(false, true));
    b.prop("User", "code", PropSpec::flags(false, true));
    b.prop("User", "age", PropSpec{});
    b.prop("B", "key", PropSpec::flags(true, false));
    b.prop("B", "tag", PropSpec::flags(false, true));
    b.prop("A", "tag", PropSpec::flags(false, true));
    b.prop("Doc", "lang", PropSpec::flags(false, true));
    b.prop("Doc", "slug", PropSpec::flags(true, false));
    b.vector_index("Doc", "embedding", Metric::Cosine);
    b.vector_index("Doc", "e2", Metric::Euclidean);
    return b.view();
}


// The count becomes EdgeTypeCount for one directed, typed hop between unlabelled ends, when the
// lone ungrouped aggregate is count(*) or a count of the edge. The edge is bound in each matched
// row, so count(r) equals count(*). A label needs the end nodes looked at, an undirected hop can
// meet an edge from both ends, and a variable length counts paths, so those keep the Aggregate.
TEST(OptimizerGolden, EdgeTypeCount) {
    // The last case ends without a Filter and still has its Aggregate. That fits edge_type_count
    // running once on the lowered plan, while WHERE true is still a Filter below the Aggregate;
    // dropping the Filter later does not bring the rewrite back.
    expect_goldens({
        {"MATCH (a)-[r:T]->(b) RETURN count(r)",
         R"(Project count(r)=__agg0
  EdgeTypeCount __agg0=[T]
)"},
        {"MATCH (a)-[:T]->(b) RETURN count(*)",
         R"(Project count(*)=__agg0
  EdgeTypeCount __agg0=[T]
)"},
        {"MATCH (a)<-[:A|B]-(b) RETURN count(*) AS n",
         R"(Project n=__agg0
  EdgeTypeCount __agg0=[A, B]
)"},
        {"MATCH (a:L)-[:T]->(b) RETURN count(*)",
         R"(Project count(*)=__agg0
  Aggregate keys=[] aggs=[__agg0=count(*)]
    Expand (a)-[:T]->(b)
      NodeScan a:L reads [id]
)"},
        {"MATCH (a)-[:T]->(b:L) RETURN count(*)",
         R"(Project count(*)=__agg0
  Aggregate keys=[] aggs=[__agg0=count(*)]
    Expand (a)-[:T]->(b:L)
      NodeScan a reads [id]
)"},
        {"MATCH (a)-[:T]-(b) RETURN count(*)",
         R"(Project count(*)=__agg0
  Aggregate keys=[] aggs=[__agg0=count(*)]
    Expand (a)-[:T]-(b)
      NodeScan a reads [id]
)"},
        {"MATCH (a)-->(b) RETURN count(*)",
         R"(Project count(*)=__agg0
  Aggregate keys=[] aggs=[__agg0=count(*)]
    Expand (a)-[]->(b)
      NodeScan a reads [id]
)"},
        {"MATCH (a)-[:T*1..2]->(b) RETURN count(*)",
         R"(Project count(*)=__agg0
  Aggregate keys=[] aggs=[__agg0=count(*)]
    Expand (a)-[:T*1..2]->(b)
      NodeScan a reads [id]
)"},
        {"MATCH (a)-[r:T]->(b) RETURN count(b)",
         R"(Project count(b)=__agg0
  Aggregate keys=[] aggs=[__agg0=count(b)]
    Expand (a)-[r:T]->(b)
      NodeScan a reads [id]
)"},
        {"MATCH (a)-[:T]->(b) RETURN a, count(*)",
         R"(Project a=a, count(*)=__agg0
  Aggregate keys=[a=a] aggs=[__agg0=count(*)]
    Expand (a)-[:T]->(b)
      NodeScan a
)"},
        {"MATCH (a)-[:T]->(b) RETURN count(*), count(*) AS m",
         R"(Project count(*)=__agg0, m=__agg1
  Aggregate keys=[] aggs=[__agg0=count(*), __agg1=count(*)]
    Expand (a)-[:T]->(b)
      NodeScan a reads [id]
)"},
        {"MATCH (a)-[:T]->(b) WHERE true RETURN count(*)",
         R"(Project count(*)=__agg0
  Aggregate keys=[] aggs=[__agg0=count(*)]
    Expand (a)-[:T]->(b)
      NodeScan a reads [id]
)"},
    }, no_stats());
}

// Conjuncts move down one by one, and a scan takes those comparing its own property with a
// literal. A literal on the left turns the operator round: 30 < n.age is kept as age > 30. An
// inequality, a parameter, a comparison with null and a list holding null stay in the Filter, in
// their written order. A predicate on b or r stays above the Expand that binds it.
TEST(OptimizerGolden, PredicatePushdown) {
    // Runs this pass alone, so the scans print no reads list; projections are attached by another
    // step.
    auto pushdown = [](LogicalPlan p) { return predicate_pushdown(std::move(p), {}); };
    // Where a conjunct stops depends on what it reads. city = 'x' passes the Project but not the
    // Aggregate that makes city, while n.x = 1 over the key n reaches the scan. 1 = 1 may sink
    // below an Aggregate with keys, because no rows then give no groups. Without keys WHERE false
    // must stay above: an aggregate over no rows still yields one row, so the statement would
    // return a count of 0 instead of nothing.
    expect_pass_goldens({
        {"MATCH (n:P) WHERE n.age > 30 AND n.name = 'x' RETURN n",
         R"(Project n=n
  NodeScan n:P where [age > 30, name = 'x']
)"},
        {"MATCH (n:P) WHERE 30 < n.age AND n.k IN [1, 'a', true] AND n.j IN [] RETURN n",
         R"(Project n=n
  NodeScan n:P where [age > 30, k IN [1, 'a', true], j IN []]
)"},
        {"MATCH (n:P) WHERE n.age <> 30 AND n.age = $p AND n.x = null AND n.k IN [1, null] RETURN n",
         R"(Project n=n
  Filter ((((n.age <> 30) AND (n.age = $p)) AND (n.x = NULL)) AND (n.k IN [1, NULL]))
    NodeScan n:P
)"},
        {"MATCH (n:P) WHERE n.k IS NULL AND n.j IS NOT NULL AND 1.5 >= n.f RETURN n",
         R"(Project n=n
  NodeScan n:P where [k IS NULL, j IS NOT NULL, f <= 1.500000f]
)"},
        {"MATCH (a)-[r:R]->(b) WHERE a.x = 1 AND b.y = 2 AND r.w = 3 AND a.x = b.y RETURN a",
         R"(Project a=a
  Filter (((b.y = 2) AND (r.w = 3)) AND (a.x = b.y))
    Expand (a)-[r:R]->(b)
      NodeScan a where [x = 1]
)"},
        {"MATCH (a), (b) WHERE a.x = b.y AND a.x = 1 AND 1 = 2 RETURN a",
         R"(Project a=a
  Filter ((a.x = b.y) AND (1 = 2))
    CrossProduct
      NodeScan a where [x = 1]
      NodeScan b
)"},
        {"MATCH (n) WITH n, n.age AS age WHERE n.x = 1 AND age = 2 RETURN n",
         R"(Project n=n
  Filter (age = 2)
    Project n=n, age=n.age
      NodeScan n where [x = 1]
)"},
        {"MATCH (n) WITH n.city AS city, count(*) AS c WHERE city = 'x' AND c > 1 RETURN c",
         R"(Project c=c
  Filter (c > 1)
    Project city=city, c=__agg0
      Filter (city = 'x')
        Aggregate keys=[city=n.city] aggs=[__agg0=count(*)]
          NodeScan n
)"},
        {"MATCH (n) WITH n, count(*) AS c WHERE n.x = 1 AND c > 1 AND 1 = 1 RETURN c",
         R"(Project c=c
  Filter (c > 1)
    Project n=n, c=__agg0
      Aggregate keys=[n=n] aggs=[__agg0=count(*)]
        Filter (1 = 1)
          NodeScan n where [x = 1]
)"},
        {"WITH count(*) AS c WHERE false RETURN c",
         R"(Project c=c
  Project c=__agg0
    Filter FALSE
      Aggregate keys=[] aggs=[__agg0=count(*)]
        Empty
)"},
        {"MATCH (n) WITH DISTINCT n WHERE n.x = 1 RETURN n",
         R"(Project n=n
  ProjectDistinct n=n
    NodeScan n where [x = 1]
)"},
        {"MATCH (n) RETURN n.x AS x UNION MATCH (n) RETURN n.x AS x",
         R"(Distinct
  Union
    Project x=n.x
      NodeScan n
    Project x=n.x
      NodeScan n
)"},
        {"MATCH (n) WHERE (n)-->() AND n.x = 1 RETURN n",
         R"(Project n=n
  SemiApply
    NodeScan n where [x = 1]
    Expand (n)-[]->(__anon0)
      Argument [n]
)"},
    }, pushdown);
}

// A label test goes away where the Expand binding the variable already demands exactly that label;
// Company, a test on a, and the differently cased person keep theirs. A Filter that is just TRUE
// is dropped, but TRUE AND TRUE is not folded first, and a Filter TRUE inside the branch of a
// SemiApply stays.
TEST(OptimizerGolden, Normalisation) {
    expect_pass_goldens({
        {"MATCH (a:A)-[:R]->(b:Person) WHERE b:Person RETURN b",
         R"(Project b=b
  Expand (a)-[:R]->(b:Person)
    NodeScan a:A
)"},
        {"MATCH (a:A)-[:R]->(b:Company) WHERE b:Person RETURN b",
         R"(Project b=b
  Filter __label_eq(b, 'Person')
    Expand (a)-[:R]->(b:Company)
      NodeScan a:A
)"},
        {"MATCH (a:A)-[:R]->(b:Person) WHERE a:Person RETURN b",
         R"(Project b=b
  Filter __label_eq(a, 'Person')
    Expand (a)-[:R]->(b:Person)
      NodeScan a:A
)"},
        {"MATCH (a:A)-[:R]->(b:Person) WHERE b:person RETURN b",
         R"(Project b=b
  Filter __label_eq(b, 'person')
    Expand (a)-[:R]->(b:Person)
      NodeScan a:A
)"},
        {"MATCH (n) WHERE true RETURN n",
         R"(Project n=n
  NodeScan n
)"},
        {"MATCH (n) WHERE true AND true RETURN n",
         R"(Project n=n
  Filter (TRUE AND TRUE)
    NodeScan n
)"},
        {"MATCH (n) WHERE EXISTS { MATCH (n)-->(m) WHERE true } RETURN n",
         R"(Project n=n
  SemiApply
    NodeScan n
    Filter TRUE
      Expand (n)-[]->(m)
        Argument [n]
)"},
    }, [](LogicalPlan p) { return normalize::normalize_predicates(std::move(p)); });
}

// The middle predicate holds a nested conjunction, so the case also pins flattening: b, x and y
// come out as separate conjuncts of one left-deep chain, between a from the innermost filter and c
// from the top one.
TEST(OptimizerGolden, StackedFiltersMergeInnerFirst) {
    // Filters stacked by hand over a scan: p3 (top), p2, p1 become ((p1 AND p2) AND p3).
    LogicalPlan p = lowered("MATCH (n) WHERE n.a = 1 RETURN n");
    // Needs a statement that lowers to a Project over a Filter, as the pointers are followed
    // unchecked. The predicate is returned by value, so it outlives the local plan.
    auto filter_of = [](const std::string& stmt) {
        LogicalPlan l = lowered(stmt);
        return l.get_if<plan::Project>()->input->get_if<plan::Filter>()->predicate;
    };
    LogicalPlan scan = *p.get_if<plan::Project>()->input->get_if<plan::Filter>()->input;
    LogicalPlan stacked{plan::Filter{filter_of("MATCH (n) WHERE n.c = 3 RETURN n"),
                                     plan::box(LogicalPlan{plan::Filter{filter_of("MATCH (n) WHERE n.b = 2 AND (n.x = 1 AND n.y = 1) RETURN n"),
                                                                        plan::box(LogicalPlan{plan::Filter{filter_of("MATCH (n) WHERE n.a = 1 RETURN n"),
                                                                                                           plan::box(std::move(scan))}})}})}};
    EXPECT_EQ(print_plan(normalize::normalize_predicates(std::move(stacked))),
              "Filter (((((n.a = 1) AND (n.b = 2)) AND (n.x = 1)) AND (n.y = 1)) AND (n.c = 3))\n  NodeScan n\n");
}

// The reads list of a scan covers its own predicates too: age > 30 needs age though RETURN names
// just name, so both are listed, sorted. Returning n, binding it into a path or setting a property
// on it uses the whole node and leaves the list out. After OPTIONAL MATCH the label test stays,
// unlike over a plain Expand, because b may be null and the test must still drop that row.
TEST(OptimizerGolden, WholePipeline) {
    // The name made for the unnamed edge of a path begins with a space, so the blank in front of
    // anon0 is part of the expected text.
    expect_goldens({
        {"MATCH (n:P) WHERE n.age > 30 RETURN n.name",
         R"(Project n.name=n.name
  NodeScan n:P where [age > 30] reads [age, name]
)"},
        {"MATCH (n:P) RETURN n",
         R"(Project n=n
  NodeScan n:P
)"},
        {"MATCH (a:A)-[:R]->(b) RETURN b.x",
         R"(Project b.x=b.x
  Expand (a)-[:R]->(b)
    NodeScan a:A reads [id]
)"},
        {"MATCH p = (a:A)-[:R]->(b) RETURN p",
         R"(Project p=p
  Project p=__path(a,  anon0, b) (keeps input)
    Expand (a)-[ anon0:R]->(b)
      NodeScan a:A
)"},
        {"MATCH (n:A) RETURN count(*)",
         R"(Project count(*)=__agg0
  Aggregate keys=[] aggs=[__agg0=count(*)]
    NodeScan n:A
)"},
        {"MATCH (n:A) SET n.x = 1",
         R"(DiscardResult
  Set n.x = 1
    NodeScan n:A
)"},
        {"MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b:Person) WITH a, b WHERE b:Person RETURN a",
         R"(Project a=a
  Project a=a, b=b
    Filter __label_eq(b, 'Person')
      OptionalExpand (a)-[:R]->(b:Person)
        NodeScan a:A
)"},
        {"WITH count(*) AS c WHERE false RETURN c",
         R"(Project c=c
  Project c=__agg0
    Filter FALSE
      Aggregate keys=[] aggs=[__agg0=count(*)]
        Empty
)"},
    }, no_stats());
}

// An equality between an indexed property and a value that does not depend on the node itself
// replaces the scan with a seek, whichever side the property is written on. A unique property wins
// over an indexed one wherever it stands; between city and code the first written wins. The other
// conjuncts stay in a Filter above. An equality inside an OR cannot drive a seek, for nodes
// matching the other side would be lost.
TEST(OptimizerGolden, UniqueLookup) {
    // With m matched first, its rows feed the seek on m.x; with n first the same condition becomes
    // a HashJoin. Without a label the lookup prints (index), because uniqueness on User says
    // nothing about other labels. id(n) = 5 becomes NodeById when it stands alone, and a further
    // conjunct keeps the scan. A hop can be turned round to start at a seek on its target, as in
    // (b)<-[:R]-(a:A), but here not towards a.tag from the ten B nodes, nor when the source has no
    // label.
    expect_goldens({
        {"MATCH (n:User) WHERE n.email = $e RETURN n",
         R"(Project n=n
  NodeByPropertyValue n:User email=$e (unique)
    Empty
)"},
        {"MATCH (n:User) WHERE $e = n.email RETURN n",
         R"(Project n=n
  NodeByPropertyValue n:User email=$e (unique)
    Empty
)"},
        {"MATCH (u:User) WHERE u.email = 'e1' AND u.age > 3 RETURN u.email",
         R"(Project u.email=u.email
  Filter (u.age > 3)
    NodeByPropertyValue u:User email='e1' (unique)
      Empty
)"},
        {"MATCH (n:User) WHERE n.city = 'x' AND n.email = $e RETURN n",
         R"(Project n=n
  Filter (n.city = 'x')
    NodeByPropertyValue n:User email=$e (unique)
      Empty
)"},
        {"MATCH (n:User) WHERE n.city = 'x' AND n.code = 'y' RETURN n",
         R"(Project n=n
  Filter (n.code = 'y')
    NodeByPropertyValue n:User city='x' (index)
      Empty
)"},
        {"MATCH (n:User) WHERE (n.age = 1 AND n.email = 2) AND n.code2 = 3 RETURN n",
         R"(Project n=n
  Filter ((n.age = 1) AND (n.code2 = 3))
    NodeByPropertyValue n:User email=2 (unique)
      Empty
)"},
        {"MATCH (n:User) WHERE n.email = n.other RETURN n",
         R"(Project n=n
  Filter (n.email = n.other)
    NodeScan n:User
)"},
        {"MATCH (n:User) WHERE n.age = 1 RETURN n",
         R"(Project n=n
  NodeScan n:User where [age = 1]
)"},
        {"MATCH (n:User) WHERE n.email = $e OR n.name = $n RETURN n",
         R"(Project n=n
  Filter ((n.email = $e) OR (n.name = $n))
    NodeScan n:User
)"},
        {"MATCH (n) WHERE n.email = $e RETURN n",
         R"(Project n=n
  NodeByPropertyValue n email=$e (index)
    Empty
)"},
        {"MATCH (m:A) MATCH (n:User) WHERE n.email = m.x RETURN n",
         R"(Project n=n
  NodeByPropertyValue n:User email=m.x (unique)
    NodeScan m:A reads [x]
)"},
        {"MATCH (n:User) MATCH (m:A) WHERE n.email = m.x RETURN n",
         R"(Project n=n
  HashJoin on n.email = m.x
    NodeScan n:User
    NodeScan m:A reads [x]
)"},
        {"MATCH (n) WHERE id(n) = 5 RETURN n",
         R"(Project n=n
  NodeById n id=5
    Empty
)"},
        {"MATCH (n) WHERE ID(n) = 5 RETURN n",
         R"(Project n=n
  NodeById n id=5
    Empty
)"},
        {"MATCH (n) WHERE id(n) = 5 AND n.x = 1 RETURN n",
         R"(Project n=n
  Filter (id(n) = 5)
    NodeScan n where [x = 1]
)"},
        {"MATCH (n) WHERE id(n) = n.x RETURN n",
         R"(Project n=n
  Filter (id(n) = n.x)
    NodeScan n
)"},
        {"MATCH (a:A)-[:R]->(b:B) WHERE b.key = $k RETURN a",
         R"(Project a=a
  Expand (b)<-[:R]-(a:A)
    NodeByPropertyValue b:B key=$k (unique)
      Empty
)"},
        {"MATCH (a:A)-[:R]->(b:B) WHERE b.tag = $k RETURN a",
         R"(Project a=a
  Expand (b)<-[:R]-(a:A)
    NodeByPropertyValue b:B tag=$k (index)
      Empty
)"},
        {"MATCH (b:B)-[:R]->(a:A) WHERE a.tag = $k RETURN a",
         R"(Project a=a
  Filter (a.tag = $k)
    Expand (b)-[:R]->(a:A)
      NodeScan b:B reads [id]
)"},
        {"MATCH (a)-[:R]->(b:B) WHERE b.tag = $k RETURN a",
         R"(Project a=a
  Filter (b.tag = $k)
    Expand (a)-[:R]->(b:B)
      NodeScan a
)"},
    }, users());
}

// `v.p IN list` seeks one index probe per item where the property is indexed and the items find
// fewer nodes than the scan reads; an equality seek is still preferred, and a list holding a
// literal no index holds (only strings are indexed) keeps the scan.
TEST(OptimizerGolden, ListLookup) {
    // Builds ['0', '1', ..., '99'] with the spacing of the printer, since the same text serves in
    // the statement and in the expected plan.
    std::string hundred = "[";
    for (int i = 0; i < 100; ++i) hundred += (i ? ", '" : "'") + std::to_string(i) + "'";
    hundred += "]";
    // A unique email finds at most one node per item, so a hundred items may find 100, which is
    // not fewer than the 100 User nodes, and the scan stays. A parameter list has no known length
    // and is still taken as a seek. A null item is accepted, as it equals nothing, while the
    // integer in ['a', 1] rules the index out. NOT needs the nodes that the probes do not find, so
    // it stays a Filter.
    expect_goldens({
        {"MATCH (n:User) WHERE n.email IN $e RETURN n",
         R"(Project n=n
  NodeByPropertyValue n:User email IN $e (unique)
    Empty
)"},
        {"MATCH (n:User) WHERE n.city IN ['a', null, 'b'] AND n.age > 3 RETURN n",
         R"(Project n=n
  Filter (n.age > 3)
    NodeByPropertyValue n:User city IN ['a', NULL, 'b'] (index)
      Empty
)"},
        {"MATCH (n:User) WHERE n.city IN $c AND n.email = $e RETURN n",
         R"(Project n=n
  Filter (n.city IN $c)
    NodeByPropertyValue n:User email=$e (unique)
      Empty
)"},
        {"MATCH (n:User) WHERE n.city IN $c AND n.email IN $e RETURN n",
         R"(Project n=n
  Filter (n.city IN $c)
    NodeByPropertyValue n:User email IN $e (unique)
      Empty
)"},
        {"MATCH (n:User) WHERE n.email IN ['a', 1] RETURN n",
         R"(Project n=n
  NodeScan n:User where [email IN ['a', 1]]
)"},
        {"MATCH (n:User) WHERE n.age IN $a RETURN n",
         R"(Project n=n
  Filter (n.age IN $a)
    NodeScan n:User
)"},
        {"MATCH (n:User) WHERE n.email IN " + hundred + " RETURN n",
         R"(Project n=n
  NodeScan n:User where [email IN )" + hundred + R"(]
)"},
        {"MATCH (n:User) WHERE NOT n.email IN $e RETURN n",
         R"(Project n=n
  Filter NOT ((n.email IN $e))
    NodeScan n:User
)"},
        {"MATCH (n) WHERE n.email IN $e RETURN n",
         R"(Project n=n
  NodeByPropertyValue n email IN $e (index)
    Empty
)"},
        {"MATCH (a:A)-[:R]->(b:B) WHERE b.key IN $k RETURN a",
         R"(Project a=a
  Expand (b)<-[:R]-(a:A)
    NodeByPropertyValue b:B key IN $k (unique)
      Empty
)"},
        {"MATCH (m:A) MATCH (n:User) WHERE n.email IN m.list RETURN n",
         R"(Project n=n
  NodeByPropertyValue n:User email IN m.list (unique)
    NodeScan m:A reads [list]
)"},
        // A vector search over the nodes of a list lookup filters by the same IN.
        {"MATCH (n:Doc) WHERE n.lang IN $l RETURN n ORDER BY cosine_similarity(n.embedding, $q) DESC LIMIT 3",
         R"(Project n=n
  VectorSearch n:Doc.embedding cosine k=3 query=$q score=score filter (n.lang IN $l)
)"},
    }, users());
}

// A TopN becomes a VectorSearch when the rows it wants first are the nearest: cosine similarity
// descending, euclidean distance ascending. The function must fit the metric of the index, so
// dot_product over the cosine index stays a TopN. Argument order and the case of the function name
// do not matter. k takes the limit, a number or a parameter; without LIMIT there is no k, and with
// SKIP 5 LIMIT 10 a search for 10 would leave five rows too few.
TEST(OptimizerGolden, VectorSearch) {
    // A condition on n alone moves into the search as its filter, even one on lang, which has an
    // index of its own. One that also reads m keeps the TopN, as does a query vector taken from
    // m.embedding, which changes from row to row. A seek on the unique slug stays too, with at
    // most one node left to order. The index belongs to Doc, so an unlabelled n cannot use it.
    expect_goldens({
        {"MATCH (n:Doc) RETURN n ORDER BY cosine_similarity(n.embedding, $q) DESC LIMIT 10",
         R"(Project n=n
  VectorSearch n:Doc.embedding cosine k=10 query=$q score=score
)"},
        {"MATCH (n:Doc) RETURN n ORDER BY cosine_similarity(n.embedding, $q) ASC LIMIT 10",
         R"(Project n=n
  TopN keys=[cosine_similarity(n.embedding, $q)] skip=0 limit=10
    NodeScan n:Doc
)"},
        {"MATCH (n:Doc) RETURN n ORDER BY euclidean_distance(n.e2, $q) LIMIT 5",
         R"(Project n=n
  VectorSearch n:Doc.e2 euclidean k=5 query=$q score=score
)"},
        {"MATCH (n:Doc) RETURN n ORDER BY euclidean_distance(n.e2, $q) DESC LIMIT 5",
         R"(Project n=n
  TopN keys=[euclidean_distance(n.e2, $q) DESC] skip=0 limit=5
    NodeScan n:Doc
)"},
        {"MATCH (n:Doc) RETURN n, COSINE_SIMILARITY($q, n.embedding) AS sim ORDER BY sim DESC LIMIT $k",
         R"(Project n=n, sim=COSINE_SIMILARITY($q, n.embedding)
  VectorSearch n:Doc.embedding cosine k=$k query=$q score=score
)"},
        {"MATCH (n:Doc) RETURN n ORDER BY dot_product(n.embedding, $q) DESC LIMIT 10",
         R"(Project n=n
  TopN keys=[dot_product(n.embedding, $q) DESC] skip=0 limit=10
    NodeScan n:Doc
)"},
        {"MATCH (n:Doc) RETURN n ORDER BY cosine_similarity(n.embedding, $q) DESC SKIP 5 LIMIT 10",
         R"(Project n=n
  TopN keys=[cosine_similarity(n.embedding, $q) DESC] skip=5 limit=10
    NodeScan n:Doc
)"},
        {"MATCH (n:Doc) RETURN n ORDER BY cosine_similarity(n.embedding, $q) DESC",
         R"(Project n=n
  TopN keys=[cosine_similarity(n.embedding, $q) DESC] skip=0 limit=max
    NodeScan n:Doc
)"},
        {"MATCH (n:Doc) WHERE n.year > 2020 RETURN n ORDER BY cosine_similarity(n.embedding, $q) DESC LIMIT 3",
         R"(Project n=n
  VectorSearch n:Doc.embedding cosine k=3 query=$q score=score filter (n.year > 2020)
)"},
        {"MATCH (m:Doc) MATCH (n:Doc) WHERE n.year > m.year RETURN n ORDER BY cosine_similarity(n.embedding, $q) DESC LIMIT 3",
         R"(Project n=n
  TopN keys=[cosine_similarity(n.embedding, $q) DESC] skip=0 limit=3
    Filter (n.year > m.year)
      CrossProduct
        NodeScan m:Doc reads [year]
        NodeScan n:Doc
)"},
        {"MATCH (n:Doc), (m:Doc) RETURN n ORDER BY cosine_similarity(n.embedding, m.embedding) DESC LIMIT 3",
         R"(Project n=n
  TopN keys=[cosine_similarity(n.embedding, m.embedding) DESC] skip=0 limit=3
    CrossProduct
      NodeScan n:Doc
      NodeScan m:Doc reads [embedding]
)"},
        {"MATCH (n) RETURN n ORDER BY cosine_similarity(n.embedding, $q) DESC LIMIT 3",
         R"(Project n=n
  TopN keys=[cosine_similarity(n.embedding, $q) DESC] skip=0 limit=3
    NodeScan n
)"},
        {"MATCH (n:Doc) WHERE n.lang = 'en' RETURN n ORDER BY cosine_similarity(n.embedding, $q) DESC LIMIT 3",
         R"(Project n=n
  VectorSearch n:Doc.embedding cosine k=3 query=$q score=score filter (n.lang = 'en')
)"},
        {"MATCH (n:Doc) WHERE n.slug = 'x' RETURN n ORDER BY cosine_similarity(n.embedding, $q) DESC LIMIT 3",
         R"(Project n=n
  TopN keys=[cosine_similarity(n.embedding, $q) DESC] skip=0 limit=3
    NodeByPropertyValue n:Doc slug='x' (unique)
      Empty
)"},
    }, users());
}

TEST(OptimizerGolden, VectorSearchKeepsTheProjectBelowTheOrder) {
    // The lowering puts projections above the order; these keep their shape.
    expect_goldens({
        {"MATCH (n:Doc) WITH n ORDER BY cosine_similarity(n.embedding, $q) DESC LIMIT 3 RETURN n",
         R"(Project n=n
  Project n=n
    VectorSearch n:Doc.embedding cosine k=3 query=$q score=score
)"},
        {"MATCH (n:Doc) WITH n, cosine_similarity(n.embedding, $q) AS s ORDER BY s DESC LIMIT 3 RETURN n.title, s",
         R"(Project n.title=n.title, s=s
  Project n=n, s=cosine_similarity(n.embedding, $q)
    VectorSearch n:Doc.embedding cosine k=3 query=$q score=score
)"},
    }, users());
    // A Project between the order and the scan names the score and stays above the search, so
    // its columns are not lost.
    LogicalPlan l = lowered(
        "MATCH (n:Doc) WITH n, cosine_similarity(n.embedding, $q) AS s ORDER BY s DESC LIMIT 3 RETURN n, s");
    // Takes the lowered plan apart: RETURN Project, WITH Project, TopN, scan. Both references
    // point into l, so l must stay alive until the new plan is built.
    auto& with = *l.get_if<plan::Project>()->input->get_if<plan::Project>();
    auto& order = *with.input->get_if<plan::TopN>();
    // Moves the scan out from under the old TopN. After this only the items, keys, skip and limit
    // of the old nodes are read.
    LogicalPlan scan = std::move(*order.input);
    plan::Project below{with.items, plan::box(std::move(scan)), false, true};
    LogicalPlan top{plan::TopN{order.keys, order.skip, order.limit, plan::box(LogicalPlan{std::move(below)})}};
    // The score is called s here, after the column that holds the same similarity, where the cases
    // above get the name score. The temporary view from users() lives to the end of the full
    // expression, long enough for the call.
    EXPECT_EQ(print_plan(vector_search::rewrite_candidate(std::move(top), users().vector_indexes)),
              "Project n=n, s=cosine_similarity(n.embedding, $q)\n"
              "  VectorSearch n:Doc.embedding cosine k=3 query=$q score=s\n");
}

// The scan is passed without a move, so each call starts again from [a, b]. The new list replaces
// the old one: uses of b and c give [b, c], neither the intersection [b] nor the union [a, b, c].
TEST(OptimizerGolden, ProjectionsFollowEachIteration) {
    // Reads of b and c over a scan that projected a and b in an earlier iteration: the scan now
    // reads b and c (c was lost by intersecting); a whole use clears the projection.
    LogicalPlan scan{plan::NodeScan{"L", "n", {}, std::vector<std::string>{"a", "b"}}};
    PropertyUses uses;
    uses["n"].properties = {"b", "c"};
    EXPECT_EQ(print_plan(attach_scan_projections(scan, uses)), "NodeScan n:L reads [b, c]\n");
    uses["n"].whole = true;
    EXPECT_EQ(print_plan(attach_scan_projections(scan, uses)), "NodeScan n:L\n");
    // A variable with no entry in the uses keeps the projection it had; a missing entry is not
    // taken as a use of nothing.
    EXPECT_EQ(print_plan(attach_scan_projections(scan, PropertyUses{})), "NodeScan n:L reads [a, b]\n");
}

// A lower bound given as a parameter is not known while planning, so $lo..2 is treated as possibly
// zero and the source reads name as well. With 1..2 the target is reached over an edge, and s
// needs just its id. In the chain, name travels from u to t to s. SET needs the whole node, so
// there the list is gone.
TEST(OptimizerGolden, AZeroLengthHopReadsItsTargetThroughItsSource) {
    // A zero-length match binds the target to the source node itself: what the target's readers
    // and writers need, the source's scan reads, along chains of such hops too.
    expect_goldens({
        {"MATCH (s:Start)-[:NEXT*0..1]->(t) RETURN t.name",
         R"(Project t.name=t.name
  Expand (s)-[:NEXT*0..1]->(t)
    NodeScan s:Start reads [id, name]
)"},
        {"MATCH (s:Start)-[:NEXT*$lo..2]->(t) RETURN t.name",
         R"(Project t.name=t.name
  Expand (s)-[:NEXT*$lo..2]->(t)
    NodeScan s:Start reads [id, name]
)"},
        {"MATCH (s:Start)-[:NEXT*1..2]->(t) RETURN t.name",
         R"(Project t.name=t.name
  Expand (s)-[:NEXT*1..2]->(t)
    NodeScan s:Start reads [id]
)"},
        {"MATCH (s:Start)-[:NEXT*0..1]->(t)-[:NEXT*0..1]->(u) RETURN u.name",
         R"(Project u.name=u.name
  Expand (t)-[:NEXT*0..1]->(u)
    Expand (s)-[:NEXT*0..1]->(t)
      NodeScan s:Start reads [id, name]
)"},
        {"MATCH (s:Start)-[:NEXT*0..1]->(t) SET t.seen = 1",
         R"(DiscardResult
  Set t.seen = 1
    Expand (s)-[:NEXT*0..1]->(t)
      NodeScan s:Start
)"},
    }, no_stats());
}

// The smaller input goes to the left: with 10 Small nodes and 1000 Big ones, b moves to the left
// in the second case. Equal counts keep the written order, as Same and Small do. In a key the
// expression over the left input comes first, so b.w = a.v is printed as a.v = b.w.
TEST(OptimizerGolden, HashJoinAndCost) {
    ViewBuilder b;
    b.label("Big", 1000).label("Small", 10).label("Same", 10);
    // An equality with one input on each side gives a key. Beside such keys, a.z > b.z becomes a
    // residual of the join. a.x = a.y sinks to its own side and leaves a CrossProduct, and neither
    // a.x + b.y = 3 nor an OR of equalities gives a key, since no single side can be computed
    // alone or must match.
    expect_goldens({
        {"MATCH (a:Small), (b:Big) WHERE a.x = b.y RETURN a",
         R"(Project a=a
  HashJoin on a.x = b.y
    NodeScan a:Small
    NodeScan b:Big reads [y]
)"},
        {"MATCH (a:Big), (b:Small) WHERE b.y = a.x RETURN a",
         R"(Project a=a
  HashJoin on b.y = a.x
    NodeScan b:Small reads [y]
    NodeScan a:Big
)"},
        {"MATCH (a:Small), (b:Big) WHERE a.x = b.y AND a.z > b.z AND b.w = a.v RETURN a",
         R"(Project a=a
  HashJoin on a.x = b.y, a.v = b.w residual (a.z > b.z)
    NodeScan a:Small
    NodeScan b:Big reads [w, y, z]
)"},
        {"MATCH (a:Small), (b:Big) WHERE a.x = a.y RETURN a",
         R"(Project a=a
  CrossProduct
    Filter (a.x = a.y)
      NodeScan a:Small
    NodeScan b:Big
)"},
        {"MATCH (a:Small), (b:Big) WHERE a.x + b.y = 3 RETURN a",
         R"(Project a=a
  Filter ((a.x + b.y) = 3)
    CrossProduct
      NodeScan a:Small
      NodeScan b:Big reads [y]
)"},
        {"MATCH (a:Small), (b:Big) WHERE a.x = b.y OR a.z = b.w RETURN a",
         R"(Project a=a
  Filter ((a.x = b.y) OR (a.z = b.w))
    CrossProduct
      NodeScan a:Small
      NodeScan b:Big reads [w, y]
)"},
        {"MATCH (a:Small), (b:Same), (c:Big) WHERE a.x = b.x AND b.y = c.y RETURN a",
         R"(Project a=a
  HashJoin on b.y = c.y
    HashJoin on a.x = b.x
      NodeScan a:Small
      NodeScan b:Same reads [x, y]
    NodeScan c:Big reads [y]
)"},
        {"MATCH (a:Same), (b:Small) WHERE a.x = b.x RETURN a",
         R"(Project a=a
  HashJoin on a.x = b.x
    NodeScan a:Same
    NodeScan b:Small reads [x]
)"},
    }, b.view());
}

// SemiApply feeds the outer row to its branch through Argument. Where the one shared variable is a
// labelled node, the branch can scan that label itself and be matched by node id in a
// HashSemiJoin, or an AntiHashSemiJoin under NOT. Without a label, with a value from UNWIND, with
// two shared variables or with another SemiApply in the branch, the apply stays. For a:A:B the
// branch scans a:A; the wider set does no harm, since the id must match an outer row.
TEST(OptimizerGolden, Decorrelation) {
    expect_goldens({
        {"MATCH (a:Person) WHERE (a)-[:R]->() RETURN a",
         R"(Project a=a
  HashSemiJoin on a._id = a._id
    NodeScan a:Person
    Expand (a)-[:R]->(__anon0)
      NodeScan a:Person
)"},
        {"MATCH (a:Person) WHERE NOT (a)-[:R]->() RETURN a",
         R"(Project a=a
  AntiHashSemiJoin on a._id = a._id
    NodeScan a:Person
    Expand (a)-[:R]->(__anon0)
      NodeScan a:Person
)"},
        {"MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:R]->(b) WHERE b.x = 1 } RETURN a",
         R"(Project a=a
  HashSemiJoin on a._id = a._id
    NodeScan a:Person
    Filter (b.x = 1)
      Expand (a)-[:R]->(b)
        NodeScan a:Person
)"},
        {"MATCH (a) WHERE (a)-[:R]->() RETURN a",
         R"(Project a=a
  SemiApply
    NodeScan a
    Expand (a)-[:R]->(__anon0)
      Argument [a]
)"},
        {"MATCH (a:P)-[:R]->(b:Q) WHERE (a)-[:R]->(b) RETURN a",
         R"(Project a=a
  SemiApply
    Expand (a)-[:R]->(b:Q)
      NodeScan a:P
    Expand (a)-[:R]->(b) bound
      Argument [a, b]
)"},
        {"MATCH (x)-[:R]->(a:A:B) WHERE (a)-[:S]->() RETURN a",
         R"(Project a=a
  HashSemiJoin on a._id = a._id
    Expand (x)-[:R]->(a:A:B)
      NodeScan x reads [id]
    Expand (a)-[:S]->(__anon0)
      NodeScan a:A
)"},
        {"UNWIND [1] AS a WITH a WHERE (a)-->() RETURN a",
         R"(Project a=a
  SemiApply
    Project a=a
      Unwind a=[1]
        Empty
    Expand (a)-[]->(__anon0)
      Argument [a]
)"},
        {"MATCH (a:Person) WHERE EXISTS { MATCH (a)-->(b) WHERE (b)-->() } RETURN a",
         R"(Project a=a
  SemiApply
    NodeScan a:Person
    SemiApply
      Expand (a)-[]->(b)
        Argument [a]
      Expand (b)-[]->(__anon0)
        Argument [b]
)"},
    }, no_stats());
}

// Expands that close a cycle become one MultiwayJoin when their variables have one label each and
// their edges are directed and unnamed. A named or undirected edge, a missing label on a or a
// second label on its return keeps the Expands, as does a path without a cycle. Hops leading into
// the cycle come along: a->b joins in when b, c and d form the ring. Inside EXISTS, over Argument
// [z], the Expands stay.
TEST(OptimizerGolden, MultiwayJoin) {
    env::Lookup on = table_env({{"KORVEL_WCOJ", "1"}, {"KORVEL_FACTORIZE", "yes"}});
    env::Lookup wcoj_only = table_env({{"KORVEL_WCOJ", " Yes "}});
    // Edges print as indexes into vars, outermost Expand first. In the triangle a is 0, b is 1 and
    // c is 2, and the closing hop from c to a is on top, which gives 2->0, 1->2, 0->1. A property
    // literal travels with its variable as a where list.
    expect_goldens({
        {"MATCH (a:A)-[:R]->(b:B)-[:R]->(c:C)-[:R]->(a) RETURN a",
         R"(Project a=a
  MultiwayJoin vars=[a:A, b:B, c:C] edges=[2->0:R, 1->2:R, 0->1:R] order=[0, 1, 2] factorize
)"},
        {"MATCH (a:A {x: 1})-[:R]->(b:B)-[:R]->(c:C)-[:R]->(a) RETURN a",
         R"(Project a=a
  MultiwayJoin vars=[a:A where [x = 1], b:B, c:C] edges=[2->0:R, 1->2:R, 0->1:R] order=[0, 1, 2] factorize
)"},
        {"MATCH (a:A)-[:R]->(b:B)-[:R]->(c:C) RETURN a",
         R"(Project a=a
  Expand (b)-[:R]->(c:C)
    Expand (a)-[:R]->(b:B)
      NodeScan a:A
)"},
        {"MATCH (a:A)-[:R]->(b:B)-[:S]->(a) RETURN a",
         R"(Project a=a
  MultiwayJoin vars=[a:A, b:B] edges=[1->0:S, 0->1:R] order=[0, 1] factorize
)"},
        {"MATCH (a:A)-[:R]->(a) RETURN a",
         R"(Project a=a
  MultiwayJoin vars=[a:A] edges=[0->0:R] order=[0] factorize
)"},
        {"MATCH (a:A)-[:R]->(b:B)-[r:R]->(c:C)-[:R]->(a) RETURN a",
         R"(Project a=a
  Expand (c)-[:R]->(a) bound
    Expand (b)-[r:R]->(c:C)
      Expand (a)-[:R]->(b:B)
        NodeScan a:A
)"},
        {"MATCH (a:A)-[:R]->(b:B)-[:R]-(c:C)-[:R]->(a) RETURN a",
         R"(Project a=a
  Expand (c)-[:R]->(a) bound
    Expand (b)-[:R]-(c:C)
      Expand (a)-[:R]->(b:B)
        NodeScan a:A
)"},
        {"MATCH (a)-[:R]->(b:B)-[:R]->(c:C)-[:R]->(a) RETURN a",
         R"(Project a=a
  Expand (c)-[:R]->(a) bound
    Expand (b)-[:R]->(c:C)
      Expand (a)-[:R]->(b:B)
        NodeScan a
)"},
        {"MATCH (a:A)-[:R]->(b:B)-[:R]->(a:C) RETURN a",
         R"(Project a=a
  Expand (b)-[:R]->(a:C) bound
    Expand (a)-[:R]->(b:B)
      NodeScan a:A
)"},
        {"MATCH (a:A)-[:R]->(b:B)-[:R]->(c:C)-[:R]->(d:D)-[:R]->(b) RETURN a",
         R"(Project a=a
  MultiwayJoin vars=[a:A, b:B, c:C, d:D] edges=[3->1:R, 2->3:R, 1->2:R, 0->1:R] order=[0, 1, 2, 3] factorize
)"},
        {"MATCH (a:A)-[:R]->(b:B)-[:R]->(c:C)-[:R]->(d:D)-[:R]->(e:E)-[:R]->(c) RETURN a",
         R"(Project a=a
  MultiwayJoin vars=[a:A, b:B, c:C, d:D, e:E] edges=[4->2:R, 3->4:R, 2->3:R, 1->2:R, 0->1:R] order=[0, 1, 2, 3, 4] factorize
)"},
        {"MATCH (z:Z) WHERE EXISTS { MATCH (a:A)-[:R]->(b:B)-[:R]->(a) WHERE a = z } RETURN z",
         R"(Project z=z
  SemiApply
    NodeScan z:Z
    Filter (a = z)
      Expand (b)-[:R]->(a) bound
        Expand (a)-[:R]->(b:B)
          CrossProduct
            Argument [z]
            NodeScan a:A
)"},
    }, no_stats(), &on);
    // The first triangle again, without KORVEL_FACTORIZE: the Expands stay, so KORVEL_WCOJ does
    // not bring the join by itself. The last hop is marked bound because a already has its node.
    expect_goldens({
        {"MATCH (a:A)-[:R]->(b:B)-[:R]->(c:C)-[:R]->(a) RETURN a",
         R"(Project a=a
  Expand (c)-[:R]->(a) bound
    Expand (b)-[:R]->(c:C)
      Expand (a)-[:R]->(b:B)
        NodeScan a:A
)"},
    }, no_stats(), &wcoj_only);
}

TEST(OptimizerGolden, TextToPlan) {
    // The two requests named for the whole road from text: the counting rewrite, and the unique
    // lookup under its residual filter.
    ViewBuilder b;
    // The unique seek is chosen over the scan even for a label of two nodes. KNOWS has no
    // statistics here, and the counting rewrite does not need them.
    b.label("User", 2);
    b.prop("User", "email", PropSpec::flags(true, false));
    b.prop("User", "age", PropSpec{});
    expect_goldens({
        {"MATCH (a)-[:KNOWS]->(b) RETURN count(*)",
         R"(Project count(*)=__agg0
  EdgeTypeCount __agg0=[KNOWS]
)"},
        {"MATCH (u:User) WHERE u.email = 'e1' AND u.age > 3 RETURN u.email",
         R"(Project u.email=u.email
  Filter (u.age > 3)
    NodeByPropertyValue u:User email='e1' (unique)
      Empty
)"},
    }, b.view());
}

}  // namespace
}  // namespace korvel::optimize::testing
