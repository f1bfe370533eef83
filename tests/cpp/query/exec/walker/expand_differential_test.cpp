// Expansions against a naive enumeration of trails over the same random relationships (self
// loops, two types, dangling ends, deletions, memtable and flushed versions), and the row-limited
// walker and both shortcuts against the general path.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "query/exec/walker/expand_count.h"
#include "query/exec/walker/expand_fixture.h"
#include "query/exec/walker/fast_paths.h"
#include "query/exec/walker/handoffs.h"
#include "query/exec/walker/live_nodes.h"
#include "query/exec/walker/row_sets.h"
#include "query/plan/plan_test_util.h"
#include "soak.h"
#include "storage/read/property_read_fixture.h"

namespace korvel::walker::testing {
namespace {

using cypher::Direction;
using Key = std::tuple<std::string, uint64_t, uint64_t>;

// Nodes are drawn as 1 + rng() % (kNodes + 1), that is 1 to 9. Raising kNodes makes graphs
// sparser, because the number of relationships per round does not grow with it.
constexpr uint64_t kNodes = 8;  // node kNodes + 1 is never written: its relationships dangle

// The model the store is compared with. It holds the state after all writes: a node absent from
// `nodes` is deleted or was never written, and an edge may still name such a node. As `edges` is a
// set of (type, source, target), writing the same relationship twice leaves one entry, so the
// model expects the store to keep one relationship per triple.
struct Graph {
    std::map<uint64_t, bool> nodes;  // live node -> carries L
    std::set<Key> edges;             // live relationships
};

// Builds a random graph in the store and in a Graph side by side, and turns both the model's
// trails and the operator's rows into sorted lists of text in one format, so that the two can be
// compared directly.
class ExpandDifferentialTest : public ExpandTest {
protected:
    // Random writes in two rounds: the first flushed, the second (with deletions) committed.
    Graph build(std::mt19937_64& rng) {
        // `g` has to change in step with each write to the session. A write added to one side
        // alone shows up later as a difference between operator and model.
        Graph g;
        std::vector<Key> written;
        for (int round = 0; round < 2; ++round) {
            for (uint64_t n = 1; n <= kNodes; ++n) {
                // The random draw comes before the test of the round, so round 0 consumes a number
                // here too. Swapping the two conditions would change the graph that every seed
                // produces. Round 0 writes all eight nodes; round 1 deletes about a third of them,
                // leaves about a third alone and rewrites the rest.
                if (rng() % 3 == 0 && round == 1) {
                    // The relationships of a deleted node stay in `g.edges` and in the store. They
                    // dangle from here on, and the enumeration has to skip them by looking the
                    // node up.
                    if (g.nodes.erase(n)) {
                        EXPECT_TRUE(session->tombstone_node(node_n(n)).ok());
                    }
                    continue;
                }
                if (round == 1 && rng() % 2) continue;
                const bool l = rng() % 2;
                // A rewrite in round 1 may swap L for M or back, so the flushed version of a node
                // can carry a label that its newer version no longer has. The model keeps the last
                // one written.
                node(n, l ? std::vector<std::string>{"L"} : std::vector<std::string>{"M"});
                g.nodes[n] = l;
            }
            // Between 10 and 21 relationships a round, drawn from 2 * 9 * 9 = 162 possible
            // triples, so a triple can come up again within a round or across the two.
            const int count = 10 + static_cast<int>(rng() % 12);
            for (int i = 0; i < count; ++i) {
                const std::string type = rng() % 3 ? "A" : "B";
                const uint64_t src = 1 + rng() % (kNodes + 1);
                // One draw in six forces a self loop; a few more arise when the free draw happens
                // to equal the source.
                const uint64_t dst = rng() % 6 == 0 ? src : 1 + rng() % (kNodes + 1);
                edge_with(type, src, dst, {{"k", Value::i64(i)}});
                g.edges.insert({type, src, dst});
                written.push_back({type, src, dst});
            }
            if (round == 1) {
                for (int i = 0; i < 4; ++i) {
                    // `written` spans both rounds, so a deletion can hit a flushed relationship or
                    // one written moments ago. The same triple may also be picked twice: the
                    // second erase does nothing, and the second tombstone is still expected to
                    // succeed.
                    const Key k = written[rng() % written.size()];
                    EXPECT_TRUE(session->tombstone_edge(std::get<0>(k), node_n(std::get<1>(k)), node_n(std::get<2>(k))).ok());
                    g.edges.erase(k);
                }
                commit();
            } else {
                flush();
            }
        }
        return g;
    }

    // Every trail from `start` as "start|T:s>d,...|target", as the operator defines matches.
    static std::vector<std::string> naive(const Graph& g, uint64_t start, const std::vector<std::string>& types,
                                          Direction dir, uint32_t min, uint32_t max, bool labelled) {
        std::vector<std::string> out;
        // `at` throws for a node that is not live, so callers pass live nodes only: `start` comes
        // from `g.nodes`, and partners are looked up there before they reach this test.
        auto accept = [&](uint64_t n) { return !labelled || g.nodes.at(n); };
        // Relationships are printed in their stored direction whichever way they were walked. A
        // walk from 1 over A:1>2 and the loop B:2>2 gives "1|A:1>2,B:2>2|2", and the empty path at
        // 1 gives "1||1".
        auto text = [&](const std::vector<Key>& path, uint64_t end) {
            std::string s = std::to_string(start) + "|";
            for (size_t i = 0; i < path.size(); ++i)
                s += (i ? "," : "") + std::get<0>(path[i]) + ":" + std::to_string(std::get<1>(path[i])) + ">" +
                     std::to_string(std::get<2>(path[i]));
            return s + "|" + std::to_string(end);
        };
        // The zero-length match ends at the start itself, so the target label applies to the
        // start: with 0..2 and `labelled`, a start that carries M has no empty match but still has
        // its longer ones.
        if (min == 0 && accept(start)) out.push_back(text({}, start));
        std::vector<Key> path;
        // Depth-first search over the whole edge set. `path` holds the relationships used so far
        // and is restored after each branch, so every call finds it as its caller left it.
        std::function<void(uint64_t)> walk = [&](uint64_t at) {
            for (const std::string& type : types) {
                for (const Key& e : g.edges) {
                    const auto& [t, s, d] = e;
                    if (t != type) continue;
                    std::vector<uint64_t> partners;
                    // Right and Undirected leave from the source, Left from the target, and
                    // Undirected also walks backwards. The s != d test keeps an undirected self
                    // loop from matching twice: for 3>3 the first line already added partner 3.
                    if (dir != Direction::Left && s == at) partners.push_back(d);
                    if (dir == Direction::Left && d == at) partners.push_back(s);
                    if (dir == Direction::Undirected && d == at && s != d) partners.push_back(s);
                    for (uint64_t p : partners) {
                        // A dangling end is neither reported nor walked through, even if further
                        // relationships leave from it.
                        if (!g.nodes.count(p)) continue;
                        // A trail may visit a node again but not a relationship. With a max of 1
                        // the path is still empty here, so there is nothing to compare with.
                        if (max >= 2 && std::find(path.begin(), path.end(), e) != path.end()) continue;
                        path.push_back(e);
                        // The minimum and the label decide only what is reported, not where the
                        // walk goes. With 2..3, paths of one relationship are extended without
                        // being reported, and an inner node without L is passed through. The empty
                        // path was handled above, hence the floor of 1.
                        if (path.size() >= std::max<uint32_t>(min, 1) && accept(p)) out.push_back(text(path, p));
                        // Stopping at `max` bounds the recursion; the ban on repeated
                        // relationships would end it too, but much later.
                        if (path.size() < max) walk(p);
                        path.pop_back();
                    }
                }
            }
        };
        if (max > 0) walk(start);
        // Sorted because the order of matches is not compared here. Duplicates are kept, so a
        // match the operator gives twice still makes the lists differ.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Renders rows in the format of `naive`. The rows must bind `a`, `r` and `b`, with `b` a node.
    static std::vector<std::string> texts(const Rows& rows) {
        std::vector<std::string> out;
        for (const Row& row : rows) {
            std::string s = node_n_text(row.at("a")) + "|";
            const RuntimeValue& r = row.at("r");
            // A variable-length expansion binds `r` to a list and a plain hop binds it to one
            // relationship. A list of one and a single relationship give the same text, and an
            // empty list gives nothing between the bars, as in "1||1".
            if (const RuntimeList* rels = r.get_if<RuntimeList>()) {
                for (size_t i = 0; i < rels->size(); ++i) s += (i ? "," : "") + rel_text((*rels)[i]);
            } else {
                s += rel_text(r);
            }
            out.push_back(s + "|" + std::to_string(id_n(row.at("b").get_if<NodeValue>()->id)));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Every combination of adjacency setting, types, direction, range, label, need and laziness is
// checked on each random graph, with one input row per live node.
TEST_F(ExpandDifferentialTest, ExpansionsEqualANaiveEnumeration) {
    const uint64_t seed = korvel::testing::soak_seed(45);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const int graphs = korvel::testing::soak_rounds(8, 1);
    for (int gi = 0; gi < graphs; ++gi) {
        const Graph g = build(rng);
        // `len` goes into the plan, while `min` and `max` tell the model the same thing in
        // numbers. The first two entries match the same trails, but one is a plain hop and the
        // other a variable-length pattern, so they bind `r` differently.
        struct Range {
            std::optional<cypher::VariableLength> len;
            uint32_t min, max;
        };
        const std::vector<Range> ranges = {{std::nullopt, 1, 1}, {range(1, 1), 1, 1}, {range(0, 2), 0, 2},
                                           {range(1, 3), 1, 3}, {range(2, 3), 2, 3}};
        // No list means any type. The model gets {"A", "B"} in its place, which is equivalent as
        // long as `build` writes no third type.
        const std::vector<std::optional<std::vector<std::string>>> type_lists = {
            std::vector<std::string>{"A"}, std::vector<std::string>{"B", "A"}, std::nullopt};
        for (bool on : {false, true}) {
            adjacency_on = on;
            for (const auto& types : type_lists) {
                for (Direction dir : {Direction::Right, Direction::Left, Direction::Undirected}) {
                    for (const Range& rg : ranges) {
                        for (bool labelled : {false, true}) {
                            plan::Expand op = hop("a", "b", types, dir);
                            op.rel_variable = "r";
                            op.length = rg.len;
                            if (labelled) op.target_labels = {"L"};
                            Rows input;
                            std::vector<std::string> want;
                            // Only live nodes become input rows, which is also what `naive`
                            // requires of its start.
                            for (const auto& [n, l] : g.nodes) {
                                Rows one = source_rows({n});
                                input.push_back(std::move(one[0]));
                                const auto part = naive(g, n, types.value_or(std::vector<std::string>{"A", "B"}), dir,
                                                        rg.min, rg.max, labelled);
                                want.insert(want.end(), part.begin(), part.end());
                            }
                            std::sort(want.begin(), want.end());
                            // Laziness is tried for a plain single hop with a target label. For
                            // other shapes `lazy_ok` is false and both passes below run with it
                            // off.
                            const bool lazy_ok = labelled && rg.max == 1 && !rg.len;
                            // The expected text is the same for each need, so the type and both
                            // ends of `r` must be readable from the row even when the plan asks
                            // for nothing of the relationship.
                            for (RelNeed need : {RelNeed::Full, RelNeed::Identity, RelNeed::None}) {
                                for (bool lazy : {false, lazy_ok}) {
                                    auto got = expand(op, input, need, lazy);
                                    ASSERT_TRUE(got.ok()) << got.error().message();
                                    ASSERT_EQ(texts(*got), want)
                                        << "graph " << gi << " adjacency " << on << " dir " << static_cast<int>(dir)
                                        << " range " << rg.min << ".." << rg.max << " labelled " << labelled
                                        << " need " << static_cast<int>(need) << " lazy " << lazy;
                                }
                            }
                        }
                    }
                }
            }
        }
        // The next graph starts from nothing: delete every node and relationship.
        for (const Key& k : g.edges)
            ASSERT_TRUE(session->tombstone_edge(std::get<0>(k), node_n(std::get<1>(k)), node_n(std::get<2>(k))).ok());
        // `g.edges` still lists relationships whose nodes are gone, and the loop above deletes
        // those as well. One left behind would come back to life when the next `build` writes its
        // nodes again, without being in the new model.
        for (const auto& [n, l] : g.nodes) ASSERT_TRUE(session->tombstone_node(node_n(n)).ok());
        commit();
    }
}

// Runs shortcuts on plans lowered from query text. A shortcut has three outcomes: an error, an
// empty optional when it declines and leaves the query to the general path, or rows, which must
// then equal what the general path gives.
class ShortcutTest : public ExpandDifferentialTest {
protected:
    // The plan of `text`, lowered without the optimizer.
    static LogicalPlan lowered(const std::string& text) {
        // EXPECT is used because a function that returns a value cannot hold a fatal ASSERT. After
        // a failed lowering the caller gets an empty plan rather than a missing one to
        // dereference.
        auto l = plan::testing::lower_text(text);
        EXPECT_TRUE(l.plan.has_value()) << text << ": " << l.text();
        return l.plan ? std::move(*l.plan) : empty_plan();
    }
    // The plan with the projection `WITH b` leaves below a DISTINCT removed, as the optimizer
    // removes it, so that the DISTINCT reads the sort directly.
    static LogicalPlan without_passthrough(LogicalPlan p) {
        // Turns a projection over a projection over a sort into a projection over the sort. Any
        // other shape comes back unchanged. The lower projection is dropped without a look at its
        // items, so pass only plans where it merely hands `b` through.
        plan::Project* top = p.get_if<plan::Project>();
        plan::Project* below = top && top->input ? top->input->get_if<plan::Project>() : nullptr;
        if (below && below->input) top->input = std::move(below->input);
        return p;
    }
    // Keeps the snapshot, parameters and context of one execution together, so that a shortcut and
    // the general path it is compared with read the same state.
    struct Run {
        Snapshot snap;
        Params params;
        ExecContext ctx;
        Frame frame() const { return Frame{snap, params, nullptr, ctx}; }
    };
    // The context is computed from `p`, so give it the plan that will really run, after
    // `without_passthrough` and not before. The snapshot is taken here: later commits call for a
    // new Run.
    Run context(const LogicalPlan& p, Params params = {}) {
        return Run{snapshot(), std::move(params), ExecContext::for_plan(p)};
    }
    // The distinct-target shortcut of `text` gives the rows, in order, of the expansion run row
    // by row in distinct mode, then projected and made distinct.
    void expect_distinct_walk_in_row_order(const std::string& text) {
        SCOPED_TRACE(text);
        const LogicalPlan p = without_passthrough(lowered(text));
        const plan::Project* proj = p.get_if<plan::Project>();
        ASSERT_TRUE(proj && proj->distinct && proj->input);
        const plan::Expand* e = proj->input->get_if<plan::Expand>();
        ASSERT_NE(e, nullptr);
        const Run run = context(p);
        auto shortcut = project_distinct_targets(*proj->input, proj->items, proj->replace, std::nullopt, run.frame());
        ASSERT_TRUE(shortcut.ok()) << shortcut.error().message();
        ASSERT_TRUE(shortcut->has_value());
        // The other side is put together by hand from the steps below the projection. Executing
        // the whole plan would let the walker choose the shortcut, and the comparison would be of
        // the shortcut with itself.
        auto input = execute(*e->input, run.snap, run.params, nullptr, run.ctx);
        auto range = resolve_var_length_range(e->length, run.params);
        ASSERT_TRUE(input.ok() && range.ok());
        const uint8_t need = plan::relationship_need(run.ctx.referenced, run.ctx.values, e->rel_variable, false);
        auto rows = execute_expand(std::move(*input), *e, *range, run.frame(), need, false, std::nullopt, true);
        ASSERT_TRUE(rows.ok()) << rows.error().message();
        auto projected = project_rows(std::move(*rows), proj->items, proj->replace, run.params);
        ASSERT_TRUE(projected.ok());
        // Rows are compared unsorted. `distinct_rows` keeps the first of equal rows, so the
        // shortcut has to give each value at the place where the row-by-row run first reaches it.
        EXPECT_EQ(show_rows(**shortcut), show_rows(distinct_rows(std::move(*projected))));
    }
    void expect_distinct_walks_in_row_order() {
        for (bool on : {false, true}) {
            adjacency_on = on;
            // Each query must be one the shortcut takes, since the check asserts that it returned
            // rows. Together they cover both directions, an open upper bound, a minimum of 0,
            // types in either order, no type at all, and a projection with two items over `b`.
            for (const char* q : {"MATCH (a)-[:A*1..3]->(b) RETURN DISTINCT b.n AS x",
                                  "MATCH (a)<-[:A|B*]-(b) RETURN DISTINCT b.n AS x",
                                  "MATCH (a)-[r:A*0..2]->(b:L) RETURN DISTINCT b AS x",
                                  "MATCH (a:L)-[:B|A*1..2]->(b:M) RETURN DISTINCT b.n AS x, b.n + 1 AS y",
                                  "MATCH (a)-[*0..2]->(b) RETURN DISTINCT b AS x"})
                expect_distinct_walk_in_row_order(q);
        }
    }
    // `q` under SKIP and LIMIT gives the slice of its whole rows.
    void expect_limited_prefixes(const char* q, std::initializer_list<uint64_t> limits = {1, 3, 50}) {
        SCOPED_TRACE(q);
        // The query without a limit is the reference. The queries have no ORDER BY, so this also
        // holds the limited run to the order of the unlimited one.
        auto all = run(lowered(q));
        ASSERT_TRUE(all.ok()) << all.error().message();
        for (uint64_t skip : {0, 2}) {
            for (uint64_t limit : limits) {
                auto got = run(lowered(std::string(q) + " SKIP " + std::to_string(skip) + " LIMIT " + std::to_string(limit)));
                ASSERT_TRUE(got.ok()) << got.error().message();
                Rows want;
                // The end is clipped to the rows there are: with 4 rows, SKIP 2 LIMIT 3 expects
                // rows 2 and 3, as min(4, 5) is 4. If the skip passes the last row, nothing is
                // expected.
                for (uint64_t i = skip; i < std::min<uint64_t>(all->size(), skip + limit); ++i) want.push_back((*all)[i]);
                EXPECT_EQ(show_rows(*got), show_rows(want)) << skip << " " << limit;
            }
        }
    }
};

TEST_F(ShortcutTest, DistinctTargetsEqualTheGeneralPathOrDecline) {
    const uint64_t seed = korvel::testing::soak_seed(46);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    build(rng);
    // The declined queries each step outside the accepted shape: a plain hop, a path variable, a
    // minimum of 2, no direction, a projection that reads `a` or does not read `b`, or OPTIONAL
    // MATCH. Declining is not an error, so both kinds must return ok.
    struct Case {
        std::string text;
        bool taken;
    } cases[] = {
        {"MATCH (a)-[:A*1..3]->(b) RETURN DISTINCT b.n AS x", true},
        {"MATCH (a)<-[:A|B*]-(b) RETURN DISTINCT b.n AS x", true},
        {"MATCH (a)-[r:A*0..2]->(b:L) RETURN DISTINCT b AS x", true},
        {"MATCH (a)-[:A*1..3]->(b) WITH b ORDER BY b.n RETURN DISTINCT b.n AS x", true},
        {"MATCH (a)-[:A]->(b) RETURN DISTINCT b.n AS x", false},
        {"MATCH p = (a)-[:A*1..3]->(b) RETURN DISTINCT b.n AS x", false},
        {"MATCH (a)-[:A*2..5]->(b) RETURN DISTINCT b.n AS x", false},
        {"MATCH (a)-[:A*1..3]-(b) RETURN DISTINCT b.n AS x", false},
        {"MATCH (a)-[:A*1..3]->(b) RETURN DISTINCT a.n AS x, b.n AS y", false},
        {"MATCH (a)-[:A*1..3]->(b) RETURN DISTINCT 1 AS x", false},
        {"MATCH (a) OPTIONAL MATCH (a)-[:A*1..3]->(b) RETURN DISTINCT b.n AS x", false},
    };
    for (bool on : {false, true}) {
        adjacency_on = on;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text);
            const LogicalPlan p = without_passthrough(lowered(c.text));
            const plan::Project* proj = p.get_if<plan::Project>();
            ASSERT_TRUE(proj && proj->distinct && proj->input);
            const Run run = context(p);
            auto shortcut = project_distinct_targets(*proj->input, proj->items, proj->replace, std::nullopt, run.frame());
            ASSERT_TRUE(shortcut.ok()) << shortcut.error().message();
            // This has to be fatal: for a taken case the code below dereferences the optional.
            ASSERT_EQ(shortcut->has_value(), c.taken);
            // Starts below the DISTINCT projection, which is then applied by hand, so the shortcut
            // cannot supply the rows it is checked against.
            auto general = execute(*proj->input, run.snap, run.params, nullptr, run.ctx);
            ASSERT_TRUE(general.ok()) << general.error().message();
            auto want = project_rows(std::move(*general), proj->items, proj->replace, run.params);
            ASSERT_TRUE(want.ok());
            Rows distinct = distinct_rows(std::move(*want));
            // The walker runs the shortcut when it applies.
            auto walked = execute(p, run.snap, run.params, nullptr, run.ctx);
            ASSERT_TRUE(walked.ok());
            // For a declined query it is enough that the general steps and the walker both
            // succeed.
            if (!c.taken) continue;
            // Both sets of rows hold the same values; under a sort, in the same order.
            std::string got_text = show_rows(**shortcut), want_text = show_rows(distinct);
            EXPECT_EQ(show_rows(*walked), got_text);
            // The general path may reach the targets in another order, so without a sort only the
            // rows themselves are compared. They go into vectors and not sets, so a row the
            // shortcut fails to merge still shows.
            if (c.text.find("ORDER BY") == std::string::npos) {
                std::vector<std::string> a, b;
                for (const Row& r : **shortcut) a.push_back(show_rows({r}));
                for (const Row& r : distinct) b.push_back(show_rows({r}));
                std::sort(a.begin(), a.end());
                std::sort(b.begin(), b.end());
                EXPECT_EQ(a, b);
            } else {
                EXPECT_EQ(got_text, want_text);
            }
        }
    }
    expect_distinct_walks_in_row_order();
    // A sort below the DISTINCT cannot run under a row limit; a missing bound fails, not declines.
    const LogicalPlan sorted = without_passthrough(lowered("MATCH (a)-[:A*1..3]->(b) WITH b ORDER BY b.n RETURN DISTINCT b.n AS x"));
    const plan::Project* proj = sorted.get_if<plan::Project>();
    const Run run = context(sorted);
    // The 3 is the row limit, which is `nullopt` in the calls above. It alone turns a query that
    // was taken into a declined one.
    auto limited = project_distinct_targets(*proj->input, proj->items, proj->replace, 3, run.frame());
    ASSERT_TRUE(limited.ok());
    EXPECT_FALSE(limited->has_value());
    const LogicalPlan param = lowered("MATCH (a)-[:A*1..$m]->(b) RETURN DISTINCT b.n AS x");
    const Run prun = context(param);
    const plan::Project* pp = param.get_if<plan::Project>();
    // `$m` has no value because `context` was given no parameters. Declining here would be wrong
    // as an answer: the bound is part of the query, and its absence has to be reported.
    auto missing = project_distinct_targets(*pp->input, pp->items, pp->replace, std::nullopt, prun.frame());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "runtime: variable-length bound parameter `$m` not provided");
}

TEST_F(ShortcutTest, LimitedRunsGiveTheFirstRowsOfTheGeneralPath) {
    const uint64_t seed = korvel::testing::soak_seed(47);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    build(rng);
    const char* queries[] = {
        "MATCH (a) RETURN a.n AS a",
        "MATCH (a:L) RETURN a.n AS a",
        "MATCH (a)-[:A]->(b) RETURN a.n AS a, b.n AS b",
        "MATCH (a)-[:A|B*0..2]-(b) RETURN a.n AS a, b.n AS b",
        "MATCH (a:L)-[r]->(b) RETURN a.n AS a, type(r) AS t, b.n AS b",
        "MATCH (a)-[:A*1..2]->(b) RETURN DISTINCT b.n AS b",
        // Chains and optional hops: the scan below asks for more rows until the limit is met.
        "MATCH (a)-[:A]->(b)-[:B]->(c) RETURN a.n AS a, b.n AS b, c.n AS c",
        "MATCH (a:L)-[:B]-(b)<-[:A]-(c) RETURN a.n AS a, b.n AS b, c.n AS c",
        "MATCH (a) OPTIONAL MATCH (a)-[:B]->(b) RETURN a.n AS a, b.n AS b",
    };
    for (const char* q : queries) expect_limited_prefixes(q);
}

// A labelled scan of one flushed table reads a few rows through the label index, its records
// trimmed to the projection; filtered and larger reads decode the table.
TEST_F(ShortcutTest, LimitedReadsOfOneTableGiveTheFirstRows) {
    // Multiples of 3 carry M, which makes 27 nodes with L and 13 with M. The limits 1, 3 and 20
    // therefore cut the plain L scan short, while 300 asks for more than there is.
    for (uint64_t n = 1; n <= 40; ++n)
        node(n, {n % 3 ? "L" : "M"}, {{"n", Value::i64(static_cast<int64_t>(n))}, {"w", Value::str("x")}});
    // Eight relationships, 1>40, 6>35 and so on to 36>5. Five sources carry L (1, 11, 16, 26 and
    // 31), so the last query has five rows, and SKIP 2 LIMIT 3 ends exactly at the last one.
    for (uint64_t n = 1; n <= 40; n += 5) edge_with("A", n, 41 - n, {});
    flush();
    for (const char* q : {"MATCH (a:L) RETURN a.n AS a", "MATCH (a:L) RETURN a", "MATCH (a:M) WHERE a.n > 10 RETURN a.n AS a",
                          "MATCH (a:L)-[:A]->(b) RETURN a.n AS a, b.n AS b"})
        expect_limited_prefixes(q, {1, 3, 20, 300});
}

// count(*) over a chain of hops is counted without rows; it must equal the rows the same chain
// gives when they are read, over self loops, dangling ends, deletions and memtable versions.
class CountedHopsTest : public ShortcutTest {
protected:
    void expect_counts_equal_rows(const std::string& where) {
        // In Cypher one match cannot use the same relationship twice. In a chain that repeats a
        // type, a self loop 3>3 of type A fits either hop but not both at once, so simply
        // multiplying the degrees of the hops would count too many.
        const char* chains[] = {
            "MATCH (a)-[:A]->()-[:A]->(c)",
            "MATCH (a)-[:A|B]-()<-[:B]-(c)",
            "MATCH (a:L)-->(:L)-[:A]-()-[:B]->(d:M)",
            "MATCH (a)-[:A]-()-[:A]-(c)",
            "MATCH (a)<--()<-[:B|A]-(c:L)",
            "MATCH (a:M)-[:B]->(c)",
        };
        for (bool on : {false, true}) {
            adjacency_on = on;
            for (const char* chain : chains) {
                SCOPED_TRACE(std::string(chain) + " adjacency " + std::to_string(on) + " " + where);
                const LogicalPlan counted = lowered(std::string(chain) + " RETURN count(*) AS n");
                // Lowering may leave projections above the aggregate; the loop steps through them
                // to reach it.
                const plan::LogicalPlan* below = &counted;
                while (const plan::Project* p = below->get_if<plan::Project>()) below = p->input.get();
                const plan::Aggregate* agg = below->get_if<plan::Aggregate>();
                ASSERT_NE(agg, nullptr);
                // Makes sure the chain really is counted without rows. If it were not recognised,
                // both queries would read rows and the comparison would prove nothing.
                ASSERT_TRUE(counted_hops(*agg, ExecContext::for_plan(counted)).has_value());
                auto got = run(counted);
                auto rows = run(lowered(std::string(chain) + " RETURN 1 AS k"));
                ASSERT_TRUE(got.ok() && rows.ok());
                // RETURN 1 gives one row per match, unmerged, so the number of rows is the
                // expected count. Without any match the count still gives one row, "{n:
                // Integer(0)}".
                EXPECT_EQ(show_rows(*got), "{n: Integer(" + std::to_string(rows->size()) + ")}");
            }
        }
    }
};

TEST_F(CountedHopsTest, CountsEqualTheRowsOfTheChain) {
    const uint64_t seed = korvel::testing::soak_seed(50);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const int graphs = korvel::testing::soak_rounds(3, 1);
    for (int gi = 0; gi < graphs; ++gi) {
        // Both sides are read from the store here, so `g` is not compared with anything; it only
        // tells the loops below what to delete before the next graph.
        const Graph g = build(rng);
        expect_counts_equal_rows("graph " + std::to_string(gi));
        for (const Key& k : g.edges)
            ASSERT_TRUE(session->tombstone_edge(std::get<0>(k), node_n(std::get<1>(k)), node_n(std::get<2>(k))).ok());
        for (const auto& [n, l] : g.nodes) ASSERT_TRUE(session->tombstone_node(node_n(n)).ok());
        commit();
    }
}

// With every node in one flushed table, targets are tested against one scanned set of the
// label's nodes; a node written since sends the tests back to node reads.
TEST_F(CountedHopsTest, TargetsAreTestedAgainstOneScanWhileTheTablesAloneAnswer) {
    const uint64_t seed = korvel::testing::soak_seed(51);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    std::map<uint64_t, bool> labelled;
    // All nodes are written before the one flush, which puts them in a single table. Adding a node
    // write after that flush would break what the first half of the test relies on.
    for (uint64_t n = 1; n <= kNodes; ++n) {
        labelled[n] = rng() % 2;
        node(n, {labelled[n] ? "L" : "M"});
    }
    // Node kNodes + 1 is never written: its relationships dangle.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 20; ++i) {
            const uint64_t src = 1 + rng() % (kNodes + 1);
            edge_with(rng() % 3 ? "A" : "B", src, rng() % 6 == 0 ? src : 1 + rng() % (kNodes + 1), {});
        }
        // The second round stays unflushed, so relationships are in the memtable while nodes are
        // not. That must not keep the scanned set from being used.
        if (round == 0) flush();
    }
    commit();
    {
        const Snapshot snap = snapshot();
        // One test against eight live nodes: a scan would not pay.
        LiveNodeAnswers few(snap, {});
        // The argument is the number of tests to come. A null set with an ok result means that no
        // scan was made and the nodes are to be read one by one.
        auto none = few.set_for(1);
        ASSERT_TRUE(none.ok());
        EXPECT_EQ(*none, nullptr);
        // The label is given twice, and the set must be the same as for one L.
        LiveNodeAnswers many(snap, {"L", "L"});
        auto set = many.set_for(kNodes);
        ASSERT_TRUE(set.ok()) << set.error().message();
        ASSERT_NE(*set, nullptr);
        // Goes one past the last node to check that the unwritten one is not found. The n <=
        // kNodes test comes first so that `labelled[n]` does not insert an entry for it.
        for (uint64_t n = 1; n <= kNodes + 1; ++n)
            EXPECT_EQ((*set)->find(node_n(n)) != NodePositions::kNone, n <= kNodes && labelled[n]) << n;
    }
    expect_counts_equal_rows("one table");
    expect_distinct_walks_in_row_order();
    // Swaps which relationships dangle: those at node 1 now do, while those at node kNodes + 1
    // gain a live end. Both changes sit in the memtable above the flushed table.
    ASSERT_TRUE(session->tombstone_node(node_n(1)).ok());
    node(kNodes + 1, {"L"});
    commit();
    const Snapshot later = snapshot();
    LiveNodeAnswers after(later, {});
    auto set = after.set_for(1000);
    // A thousand tests would be plenty to pay for a scan, so the null set is due to the newer
    // nodes and not to the count.
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(*set, nullptr);
    expect_counts_equal_rows("nodes in the memtable");
    expect_distinct_walks_in_row_order();
}

TEST_F(ShortcutTest, IndexedInScansEqualTheScanOrDecline) {
    korvel::testing::commit_schema(session, *ns, [](Schema& schema) {
        ASSERT_TRUE(schema_edit::declare_property(schema, "L", "name", DataType::of(DataType::Kind::Utf8), true, false).ok());
    });
    reopen();
    const uint64_t seed = korvel::testing::soak_seed(49);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    // Six names, "a" to "f", for 30 nodes, so a name usually belongs to several nodes, and "zz" in
    // the cases below to none.
    auto name = [&] { return Value::str(std::string(1, static_cast<char>('a' + rng() % 6))); };
    for (uint64_t n = 1; n <= 30; ++n) node(n, {"L"}, {{"name", name()}, {"n", Value::i64(static_cast<int64_t>(n))}});
    node(31, {"M"}, {{"name", Value::str("a")}, {"n", Value::i64(31)}});  // another label
    node(32, {"L"}, {{"n", Value::i64(32)}});                                 // no name
    flush();
    // Renamed, deleted and new nodes in the memtable: the index of the flushed table is stale.
    for (uint64_t n = 1; n <= 30; n += 4) node(n, {"L"}, {{"name", name()}, {"n", Value::i64(static_cast<int64_t>(n))}});
    ASSERT_TRUE(session->tombstone_node(node_n(3)).ok());
    node(33, {"L"}, {{"name", Value::str("b")}, {"n", Value::i64(33)}});
    // An integer under a property declared as a string. The list ["a", 7] matches this node, so
    // looking up strings alone would lose a row; that is why the mixed list has to be declined.
    node(34, {"L"}, {{"name", Value::i64(7)}, {"n", Value::i64(34)}});
    commit();

    auto strings = [](std::initializer_list<const char*> items) {
        RuntimeList out;
        for (const char* s : items) out.push_back(s ? RuntimeValue::string(s) : RuntimeValue::null());
        return RuntimeValue::list(std::move(out));
    };
    // The taken lists include a repeated "b", which must not repeat its rows, a null, which
    // matches nothing, and an empty list, which is answered with no rows rather than declined.
    struct Case {
        RuntimeValue names;
        bool taken;
    } cases[] = {
        {strings({"a"}), true},
        {strings({"b", "a", "b", nullptr, "zz"}), true},
        {strings({}), true},
        {RuntimeValue::list({RuntimeValue::string("a"), RuntimeValue::integer(7)}), false},
        {RuntimeValue::string("a"), false},
        {RuntimeValue::null(), false},
    };
    const LogicalPlan indexed = lowered("MATCH (n:L) WHERE n.name IN $names RETURN n.n AS x, n.name AS name");
    // The same filter in a form the shortcut does not take.
    const LogicalPlan scanned = lowered("MATCH (n:L) WHERE (n.name IN $names) = true RETURN n.n AS x, n.name AS name");
    const plan::LogicalPlan* below = &indexed;
    while (const plan::Project* p = below->get_if<plan::Project>()) below = p->input.get();
    const plan::Filter* filter = below->get_if<plan::Filter>();
    ASSERT_NE(filter, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names.debug());
        Params params;
        params.emplace("names", c.names);
        const Run r = context(indexed, params);
        auto shortcut = indexed_in_scan(*filter, r.frame());
        ASSERT_TRUE(shortcut.ok()) << shortcut.error().message();
        EXPECT_EQ(shortcut->has_value(), c.taken);
        auto got = run(indexed, params);
        auto want = run(scanned, params);
        ASSERT_EQ(got.ok(), want.ok());
        if (got.ok()) {
            // Compared unsorted, so the rows must come in the order of the scan whatever the order
            // of the names in the list.
            EXPECT_EQ(show_rows(*got), show_rows(*want));
        } else {
            EXPECT_EQ(got.error().message(), want.error().message());
        }
    }
    // A missing list is the scan's error, not a decline that hides it.
    auto missing = run(indexed);
    ASSERT_FALSE(missing.ok());
    // The range is the place of `$names` in the query text: "MATCH (n:L) WHERE " is 18 characters,
    // "n.name IN " is 10 more, and the parameter takes the 6 from 28.
    EXPECT_EQ(missing.error().message(), "EvalError: parameter `$names` not provided at [28..34)");
}

TEST_F(ShortcutTest, OrderedScansEqualASortedScanOrDecline) {
    // The declaration matters to the ordered read: the cases at the end show `n.other`, which is
    // not declared, being declined.
    korvel::testing::commit_schema(session, *ns, [](Schema& schema) {
        ASSERT_TRUE(schema_edit::declare_property(schema, "L", "name", DataType::of(DataType::Kind::Utf8), true, false).ok());
    });
    reopen();
    const uint64_t seed = korvel::testing::soak_seed(48);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    // Five letters times three digits make 15 names for 30 nodes, so some nodes must share a name
    // and the sort has ties.
    auto name = [&] { return Value::str(std::string(1, static_cast<char>('a' + rng() % 5)) + std::to_string(rng() % 3)); };
    for (uint64_t n = 1; n <= 30; ++n) node(n, {"L"}, {{"name", name()}});
    node(31, {"L"});  // no name: sorts last
    node(32, {"L"}, {{"name", Value::date(3)}});  // sorts before every string
    flush();
    for (uint64_t n = 1; n <= 30; n += 7) node(n, {"L"}, {{"name", name()}});
    ASSERT_TRUE(session->tombstone_node(node_n(2)).ok());
    commit();

    auto same_as_sorted_scan = [&] {
        const auto sorted = run(lowered("MATCH (n:L) RETURN n.n AS x ORDER BY n.name"));
        ASSERT_TRUE(sorted.ok()) << sorted.error().message();
        // Nodes 1 to 30 without 2, plus 31 and 32, make 31 rows at first, so 40 asks for more than
        // there are. Once node 32 is deleted, 29 is exactly the number of nodes that have a name,
        // and 40 also has to bring in the one without.
        for (uint64_t limit : {1, 5, 12, 29, 40}) {
            const std::string q = "MATCH (n:L) RETURN n.n AS x ORDER BY n.name LIMIT " + std::to_string(limit);
            auto got = run(lowered(q));
            ASSERT_TRUE(got.ok()) << got.error().message();
            Rows want(sorted->begin(), sorted->begin() + std::min<size_t>(limit, sorted->size()));
            EXPECT_EQ(show_rows(*got), show_rows(want)) << q;
        }
    };
    same_as_sorted_scan();
    // The first check ran with a date among the names; the second runs with strings and one
    // missing name.
    ASSERT_TRUE(session->tombstone_node(node_n(32)).ok());
    commit();
    same_as_sorted_scan();

    // The shapes the shortcut leaves to the general path.
    const Run ctx = context(empty_plan());
    auto key = [](const char* text, bool desc = false) { return plan::SortKey{ex(text), desc}; };
    LogicalPlan filtered = scan("n", "L");
    filtered.get_if<plan::NodeScan>()->predicates.push_back(
        PropertyPredicate::is_not_null("name"));
    struct Case {
        const char* name;
        LogicalPlan input;
        std::vector<plan::SortKey> keys;
        bool taken;
    };
    std::vector<Case> cases;
    cases.push_back({"ascending name", scan("n", "L"), {key("n.name")}, true});
    cases.push_back({"descending", scan("n", "L"), {key("n.name", true)}, false});
    cases.push_back({"two keys", scan("n", "L"), {key("n.name"), key("n.n")}, false});
    cases.push_back({"a function of the property", scan("n", "L"), {key("toLower(n.name)")}, false});
    cases.push_back({"another variable", scan("n", "L"), {key("m.name")}, false});
    cases.push_back({"no label", scan("n"), {key("n.name")}, false});
    cases.push_back({"an undeclared property", scan("n", "L"), {key("n.other")}, false});
    cases.push_back({"pushed predicates", std::move(filtered), {key("n.name")}, false});
    for (const Case& c : cases) {
        // A limit of 5 is well below the 29 named nodes, so a decline here comes from the shape of
        // the scan or the keys and not from a lack of rows.
        auto got = ordered_scan_by_string_property(c.input, c.keys, 5, ctx.frame());
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
        EXPECT_EQ(got->has_value(), c.taken) << c.name;
    }
    // More rows asked than nodes hold the property: the read declines.
    auto many = ordered_scan_by_string_property(scan("n", "L"), {key("n.name")}, 31, ctx.frame());
    ASSERT_TRUE(many.ok());
    EXPECT_FALSE(many->has_value());
}

}  // namespace
}  // namespace korvel::walker::testing
