// The executors against a nested-loop evaluator over random graphs: three labels, three types,
// self loops, parallel relationships of different types, relationships to nodes that do not
// exist, and data split between flushed tables and the memtable. Every shape gives the same
// multiset of rows on the walker, the factorised executor and, for cycles, the multi-way join;
// walker and factorised rows also come in the same order.
#include <algorithm>
#include <random>
#include <set>

#include "query/exec/factor/factor_fixture.h"
#include "soak.h"

namespace korvel::walker::testing {
namespace {

// The nested-loop model of a pattern: variables (with an optional label) bound by hops in order.
struct Hop {
    // Both are indexes into the names of the Shape.
    size_t from = 0, to = 0;
    std::vector<std::string> types;  // empty: every type
    char dir = 'R';                  // R out of `from`, L into it, U either
    // A minimum of 0 makes the start node itself an end of the hop.
    uint32_t min = 1, max = 1;
};
// Describes one pattern twice, as query text and as data for the model, and the two must be kept
// in step. names and labels run in parallel, and a label without a value accepts any live node.
struct Shape {
    std::string text;  // the MATCH part; RETURN is added per mode
    std::vector<std::string> names;
    std::vector<std::optional<std::string>> labels;
    std::vector<Hop> hops;
    bool cycle = false;        // also run with the multi-way join
    bool optional_last = false;  // the last hop is an OPTIONAL MATCH of its own
};

// The reference copy of the graph, keyed by node number. edges is a set of (type, source, target),
// so writing the same triple twice counts as one relationship, and the comparison holds only if
// the store treats it the same way.
struct Model {
    std::map<uint64_t, std::set<std::string>> nodes;  // the live nodes
    std::map<uint64_t, int64_t> v;
    std::set<std::tuple<std::string, uint64_t, uint64_t>> edges;
    std::set<std::string> types;

    // False for a node that was never written, which keeps dangling ends out of the results.
    bool fits(uint64_t n, const std::optional<std::string>& label) const {
        auto it = nodes.find(n);
        return it != nodes.end() && (!label || it->second.contains(*label));
    }
    // The relationships of one hop leaving x, as (far end, key), in no particular order.
    std::vector<std::pair<uint64_t, std::tuple<std::string, uint64_t, uint64_t>>> steps(uint64_t x, const Hop& h) const {
        std::vector<std::pair<uint64_t, std::tuple<std::string, uint64_t, uint64_t>>> out;
        for (const auto& e : edges) {
            const auto& [t, s, d] = e;
            if (!h.types.empty() && std::find(h.types.begin(), h.types.end(), t) == h.types.end()) continue;
            if (h.dir != 'L' && s == x) out.push_back({d, e});
            // An undirected hop over a self loop passes the line above already, so it is excluded
            // here and yields one step, not two. For `L` this is the only line that adds a step.
            if (h.dir != 'R' && d == x && !(h.dir == 'U' && s == d)) out.push_back({s, e});
        }
        return out;
    }
    // Far ends of every path of min..max hops from x, one per path, relationships unique per path
    // and every node on the way alive.
    void paths(uint64_t x, const Hop& h, uint32_t depth, std::set<std::tuple<std::string, uint64_t, uint64_t>>& used,
               std::vector<uint64_t>& ends) const {
        // The node is recorded before going deeper, so one path adds an end at each depth from min
        // to max. Repeated ends are wanted, as each is a row of its own. With `*0..3` and a node
        // whose only relationship is a self loop, the ends are the node at depth 0 and again at
        // depth 1, where the used loop stops the search.
        if (depth >= h.min) ends.push_back(x);
        if (depth == h.max) return;
        for (const auto& [far, key] : steps(x, h)) {
            // A dead node ends the path even in the middle. The check for used relationships
            // matters only for hops of variable length, since a single step has nothing before it.
            if (!nodes.contains(far) || (h.max > 1 && used.contains(key))) continue;
            used.insert(key);
            paths(far, h, depth + 1, used, ends);
            // Taken out again on the way back, so that sibling paths may use the same
            // relationship.
            used.erase(key);
        }
    }
    std::vector<uint64_t> with_label(const std::optional<std::string>& label) const {
        std::vector<uint64_t> out;
        for (const auto& [n, labels] : nodes) {
            if (fits(n, label)) out.push_back(n);
        }
        return out;
    }
};

using Binding = std::vector<std::optional<uint64_t>>;

// Extends the binding `b` hop by hop and appends a copy to `out` for each full match. An empty
// slot is a variable not bound yet. Each level restores the slots it filled, because the caller
// goes on with the same `b`.
void evaluate(const Model& m, const Shape& s, size_t hop, Binding& b, std::vector<Binding>& out) {
    if (hop == s.hops.size()) {
        // Variables no hop reached form a cross product.
        for (size_t i = 0; i < b.size(); ++i) {
            // Only the first free variable is looped over here; the call with the same `hop` takes
            // care of the next one. The return after the loop keeps the half-filled binding from
            // being added as a row.
            if (b[i]) continue;
            for (uint64_t n : m.with_label(s.labels[i])) {
                b[i] = n;
                evaluate(m, s, hop, b, out);
            }
            b[i].reset();
            return;
        }
        out.push_back(b);
        return;
    }
    const Hop& h = s.hops[hop];
    // Reached by the first hop and by a later one that starts at a new variable, as in `MATCH
    // (c:C)-[:S]->(b)` after another MATCH. The label of the start is checked by this scan.
    if (!b[h.from]) {
        for (uint64_t n : m.with_label(s.labels[h.from])) {
            b[h.from] = n;
            evaluate(m, s, hop, b, out);
        }
        b[h.from].reset();
        return;
    }
    std::vector<uint64_t> ends;
    // The set is new for each hop, so relationships are unique within a variable-length hop but
    // not across hops. In `(a:A)-[:R]->(b:A)-[:R]->(a)` one self loop can therefore serve both
    // hops and give a row with a = b.
    std::set<std::tuple<std::string, uint64_t, uint64_t>> used;
    m.paths(*b[h.from], h, 0, used, ends);
    // When the target is bound already, as on closing a cycle, the hop only filters: ends other
    // than that node are dropped and the slot is left alone.
    const bool bound = b[h.to].has_value();
    const size_t before = out.size();
    for (uint64_t y : ends) {
        if (!m.fits(y, s.labels[h.to]) || (bound && *b[h.to] != y)) continue;
        b[h.to] = y;
        evaluate(m, s, hop + 1, b, out);
        if (!bound) b[h.to].reset();
    }
    // If the optional hop added no row, the binding is kept once with its target empty, which
    // prints as Null. It goes straight to `out`, since another call to evaluate would take the
    // empty slot for a free variable and form a cross product.
    if (out.size() == before && s.optional_last && hop + 1 == s.hops.size() && !bound) out.push_back(b);
}

// Has to match the format of show_rows exactly, because the two texts are compared as strings.
std::string row_text(const Binding& b, const Shape& s) {
    std::string out = "{";
    for (size_t i = 0; i < b.size(); ++i)
        out += (i ? ", " : "") + s.names[i] + ": " + (b[i] ? "Integer(" + std::to_string(*b[i]) + ")" : "Null");
    return out + "}";
}

// One text per row, so that rows can be sorted and looked up singly.
std::vector<std::string> texts_of(const Rows& rows) {
    std::vector<std::string> out;
    for (const Row& r : rows) out.push_back(show_rows({r}));
    return out;
}

// Searches the whole plan tree, as the join may sit below other operators.
bool has_multiway_join(const plan::LogicalPlan& p) {
    if (p.is<plan::MultiwayJoin>()) return true;
    for (const plan::LogicalPlan* c : p.children()) {
        if (has_multiway_join(*c)) return true;
    }
    return false;
}

Hop hop(size_t from, size_t to, std::vector<std::string> types, char dir, uint32_t min = 1, uint32_t max = 1) {
    return Hop{from, to, std::move(types), dir, min, max};
}

// Hop indexes refer to the list of names, not to the order in the text. In the last cycle the text
// visits a, b, d, c, so its hops run 0 to 1, 1 to 3, 3 to 2 and 2 to 0, with `L` where the arrow
// points back. The trailing flags are cycle and then optional_last.
std::vector<Shape> shapes() {
    const std::optional<std::string> A = "A", B = "B", C = "C", any;
    return {
        {"MATCH (a:A)-[:R]->(b)", {"a", "b"}, {A, any}, {hop(0, 1, {"R"}, 'R')}},
        {"MATCH (a:A)<-[:S]-(b:B)", {"a", "b"}, {A, B}, {hop(0, 1, {"S"}, 'L')}},
        {"MATCH (a)-[:R|T]-(b)", {"a", "b"}, {any, any}, {hop(0, 1, {"R", "T"}, 'U')}},
        {"MATCH (a:B)-[:R]->(b)-[:S]->(c)", {"a", "b", "c"}, {B, any, any}, {hop(0, 1, {"R"}, 'R'), hop(1, 2, {"S"}, 'R')}},
        {"MATCH (a:A)<-[:R]-(b)-[:T]-(c:C)", {"a", "b", "c"}, {A, any, C}, {hop(0, 1, {"R"}, 'L'), hop(1, 2, {"T"}, 'U')}},
        {"MATCH (a:C)-[:R|S|T]->(b)<-[:R]-(c)-[:S]->(d)", {"a", "b", "c", "d"}, {C, any, any, any},
         {hop(0, 1, {"R", "S", "T"}, 'R'), hop(1, 2, {"R"}, 'L'), hop(2, 3, {"S"}, 'R')}},
        {"MATCH (a:A)-[:R*0..3]->(b)", {"a", "b"}, {A, any}, {hop(0, 1, {"R"}, 'R', 0, 3)}},
        {"MATCH (a:B)-[:S|R*1..2]-(b:A)", {"a", "b"}, {B, A}, {hop(0, 1, {"S", "R"}, 'U', 1, 2)}},
        {"MATCH (a:A)-[*0..3]->(b)", {"a", "b"}, {A, any}, {hop(0, 1, {}, 'R', 0, 3)}},
        {"MATCH (a:C)<-[:T*2..3]-(b)", {"a", "b"}, {C, any}, {hop(0, 1, {"T"}, 'L', 2, 3)}},
        {"MATCH (a:A)-[:R]->(b)-[:S]->(a)", {"a", "b"}, {A, any}, {hop(0, 1, {"R"}, 'R'), hop(1, 0, {"S"}, 'R')}},
        {"MATCH (a:A)-[:R]->(b:A)-[:R]->(a)", {"a", "b"}, {A, A}, {hop(0, 1, {"R"}, 'R'), hop(1, 0, {"R"}, 'R')}, true},
        {"MATCH (a:A)-[:R]->(b:B)-[:S]->(c:C)-[:R]->(a)", {"a", "b", "c"}, {A, B, C},
         {hop(0, 1, {"R"}, 'R'), hop(1, 2, {"S"}, 'R'), hop(2, 0, {"R"}, 'R')}, true},
        {"MATCH (a:A)-[:R|S]->(b:A)-[:R|S]->(c:A)-[:R|S|T]->(a)", {"a", "b", "c"}, {A, A, A},
         {hop(0, 1, {"R", "S"}, 'R'), hop(1, 2, {"R", "S"}, 'R'), hop(2, 0, {"R", "S", "T"}, 'R')}, true},
        {"MATCH (a:A)-[:R]->(b:B)-[:R|S]->(c:A)<-[:T]-(d:B)-[:R]->(a)", {"a", "b", "c", "d"}, {A, B, A, B},
         {hop(0, 1, {"R"}, 'R'), hop(1, 2, {"R", "S"}, 'R'), hop(2, 3, {"T"}, 'L'), hop(3, 0, {"R"}, 'R')}, true},
        {"MATCH (a:A)-[:R]->(b:B)-[:S]->(d:C)<-[:T]-(c:B)<-[:R]-(a)", {"a", "b", "c", "d"}, {A, B, B, C},
         {hop(0, 1, {"R"}, 'R'), hop(1, 3, {"S"}, 'R'), hop(3, 2, {"T"}, 'L'), hop(2, 0, {"R"}, 'L')}, true},
        {"MATCH (a:A)-[:R]->(b), (c:C)", {"a", "b", "c"}, {A, any, C}, {hop(0, 1, {"R"}, 'R')}},
        {"MATCH (a:A)-[:R]->(b) MATCH (c:C)-[:S]->(b)", {"a", "b", "c"}, {A, any, C}, {hop(0, 1, {"R"}, 'R'), hop(2, 1, {"S"}, 'R')}},
        {"MATCH (a:A) OPTIONAL MATCH (a)-[:R]->(b:B)", {"a", "b"}, {A, B}, {hop(0, 1, {"R"}, 'R')}, false, true},
        {"MATCH (a:B)-[:T]->(b) OPTIONAL MATCH (b)-[:S|R]-(c:C)", {"a", "b", "c"}, {B, any, C},
         {hop(0, 1, {"T"}, 'R'), hop(1, 2, {"S", "R"}, 'U')}, false, true},
    };
}

class FactorDifferentialTest : public FactorTest {
protected:
    // Writes a random graph to the store and records the same nodes and relationships in the
    // returned model. Anything written to one must also go to the other, or the comparison loses
    // its reference.
    Model random_graph(std::mt19937_64& rng) {
        Model m;
        // The order matters: the parallel relationship finds its type by the distance of the
        // letter from 'R'. Adding 1 or 2 modulo 3 then picks another type, so S, at index 1,
        // becomes T or R.
        const char* type_names[] = {"R", "S", "T"};
        // Gives 6 to 11 nodes, few enough that 8 to 27 base relationships often close cycles.
        const uint64_t count = 6 + rng() % 6;
        struct Edge {
            std::string type;
            uint64_t src, dst;
        };
        std::vector<Edge> edges;
        for (size_t i = 0, n = 8 + rng() % 20; i < n; ++i) {
            // Node count + 1 is never written: its relationships dangle.
            Edge e{type_names[rng() % 3], 1 + rng() % (count + 1), 1 + rng() % (count + 1)};
            // The target is copied from the source, so a loop can also sit on the node that is
            // never written.
            if (rng() % 6 == 0) e.dst = e.src;
            edges.push_back(e);
            // A parallel relationship of another type.
            if (rng() % 4 == 0) edges.push_back(Edge{type_names[(rng() % 2 + 1 + (e.type[0] - 'R')) % 3], e.src, e.dst});
        }
        // Nodes and relationships are written in two halves, the first flushed to tables.
        for (int half = 0; half < 2; ++half) {
            // The first half writes odd node numbers and the second half even ones. Relationships
            // are split by position in their list, so one may be flushed before its end nodes are
            // written.
            for (uint64_t n = 1 + half; n <= count; n += 2) {
                std::vector<std::string> labels;
                for (const char* l : {"A", "B", "C"}) {
                    // Each label is an even chance, so a node may carry several or none.
                    if (rng() % 2) labels.push_back(l);
                }
                // Three possible values for at least six nodes guarantee ties for the TopN check.
                const int64_t v = static_cast<int64_t>(rng() % 3);
                node(n, labels, {{"v", Value::i64(v)}});
                m.nodes[n] = std::set<std::string>(labels.begin(), labels.end());
                m.v[n] = v;
            }
            for (size_t i = half; i < edges.size(); i += 2) {
                edge(edges[i].type, edges[i].src, edges[i].dst);
                m.edges.insert({edges[i].type, edges[i].src, edges[i].dst});
                m.types.insert(edges[i].type);
            }
            if (half == 0) flush();
        }
        commit();
        return m;
    }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST_F(FactorDifferentialTest, ExecutorsAgreeWithNestedLoops) {
    const uint64_t seed = korvel::testing::soak_seed(46046);
    KORVEL_SEED_TRACE(seed);
    // One generator serves all rounds, and each shape draws a limit from it, so adding or removing
    // a shape changes the graphs of later rounds.
    std::mt19937_64 rng(seed);
    for (int round = 0; round < korvel::testing::soak_rounds(60, 4); ++round) {
        // Called by hand because gtest runs it once per test, while each round compares against a
        // model that knows only its own graph.
        SetUp();
        const Model m = random_graph(rng);
        for (const Shape& s : shapes()) {
            SCOPED_TRACE(s.text);
            std::vector<Binding> expect;
            Binding b(s.names.size());
            evaluate(m, s, 0, b, expect);
            std::string returns;
            // Returns the number of each node under the variable's own name, for example ` RETURN
            // a.n AS a, b.n AS b`, which is what row_text prints.
            for (const std::string& n : s.names) returns += (returns.empty() ? " RETURN " : ", ") + n + ".n AS " + n;

            // Rows, as multisets.
            std::vector<std::string> want;
            for (const Binding& e : expect) want.push_back(row_text(e, s));
            // The binary searches further down depend on this order as well.
            want = sorted(std::move(want));
            const LogicalPlan rows_plan = planned(s.text + returns);
            const RowsResult factored = run_factor(rows_plan);
            ASSERT_TRUE(factored.ok()) << factored.error().message();
            EXPECT_EQ(sorted(texts_of(*factored)), want);
            // Both sides are left unsorted here, so this also compares row order, while the check
            // against the model ignores it.
            EXPECT_EQ(run_text(rows_plan), show(factored));
            if (s.cycle) {
                const LogicalPlan joined = planned(s.text + returns, true);
                // Without this check the comparison could pass on a plan that never uses the join.
                EXPECT_TRUE(has_multiway_join(joined));
                const RowsResult wcoj = run_factor(joined);
                ASSERT_TRUE(wcoj.ok()) << wcoj.error().message();
                EXPECT_EQ(sorted(texts_of(*wcoj)), want);
                // LIMIT without ORDER BY over the join: any two of its rows.
                const RowsResult two = run_factor(planned(s.text + returns + " LIMIT 2", true));
                ASSERT_TRUE(two.ok()) << two.error().message();
                // Which two rows come back is not fixed, so only their number and their presence
                // among the matches are tested.
                EXPECT_EQ(two->size(), std::min<size_t>(2, want.size()));
                for (const std::string& row : texts_of(*two)) EXPECT_TRUE(std::binary_search(want.begin(), want.end(), row)) << row;
            }

            // Counts per first variable.
            std::map<std::optional<uint64_t>, int64_t> counts;
            // The first variable is `a` in each shape and is bound in each row, as only the last
            // target can be empty. That makes the dereferences of the key below valid.
            for (const Binding& e : expect) ++counts[e[0]];
            std::vector<std::string> want_counts;
            for (const auto& [a, c] : counts)
                want_counts.push_back("{a: Integer(" + std::to_string(*a) + "), c: Integer(" + std::to_string(c) + ")}");
            // The node number is unique, so grouping by it gives one row per node. Nodes without a
            // match get no row, just as `counts` has no entry for them.
            const LogicalPlan count_plan = planned(s.text + " RETURN a.n AS a, count(*) AS c");
            const RowsResult counted = run_factor(count_plan);
            ASSERT_TRUE(counted.ok()) << counted.error().message();
            EXPECT_EQ(sorted(texts_of(*counted)), sorted(want_counts));
            const RowsResult total = run_factor(planned(s.text + " RETURN count(*) AS c"));
            ASSERT_TRUE(total.ok()) << total.error().message();
            // A count without grouping gives one row even when nothing matches, with a count of 0.
            EXPECT_EQ(show(total), "{c: Integer(" + std::to_string(expect.size()) + ")}");
            EXPECT_EQ(run_text(planned(s.text + " RETURN count(*) AS c")), show(total));
            if (s.cycle) {
                EXPECT_EQ(show(run_factor(planned(s.text + " RETURN count(*) AS c", true))), show(total));
            }

            // TopN with ties on v: the kept keys are the greatest, and each kept row is a match.
            const uint64_t limit = 1 + rng() % 5;
            const LogicalPlan top_plan = planned(s.text + returns + ", a.v AS v ORDER BY v DESC LIMIT " + std::to_string(limit));
            const RowsResult top = run_factor(top_plan);
            ASSERT_TRUE(top.ok()) << top.error().message();
            std::vector<int64_t> keys, want_keys;
            for (const Binding& e : expect) want_keys.push_back(m.v.at(*e[0]));
            // Sorting through reverse iterators puts the greatest values first, as ORDER BY v DESC
            // does.
            std::sort(want_keys.rbegin(), want_keys.rend());
            // The minimum keeps resize from padding a short list with zeros. With keys 2, 1, 1, 0
            // and a limit of 2, the expected keys are 2 and 1, and either row with v = 1 may be
            // kept.
            want_keys.resize(std::min<size_t>(want_keys.size(), limit));
            // Each row is copied because `v` is removed before the lookup; the rows in `want` have
            // no such column.
            for (Row r : *top) {
                keys.push_back(*r.at("v").get_if<int64_t>());
                r.erase("v");
                EXPECT_TRUE(std::binary_search(want.begin(), want.end(), show_rows({r}))) << show_rows({r});
            }
            EXPECT_EQ(keys, want_keys);
            // Between the two executors even the choice and order of tied rows must agree, which
            // is stricter than the check against the model.
            EXPECT_EQ(run_text(top_plan), show(top));
            EXPECT_EQ(run_text(count_plan), show(counted));
        }
    }
}

}  // namespace
}  // namespace korvel::walker::testing
