// The expand operator and its edge routing over memtable and flushed relationships.
#include "query/exec/walker/expand_fixture.h"

namespace korvel::walker::testing {
namespace {

using cypher::Direction;

// "T:1>2 ..."; `props` marks a relationship with properties "{count}".
std::string edges_text(const ExecResult<EdgeList>& edges, bool props) {
    // A failed read becomes text too, so a comparison that fails on it prints the storage message
    // rather than an empty string.
    if (!edges.ok()) return "error: " + edges.error().message();
    std::string out;
    for (const EdgeRecord& e : *edges) {
        out += (out.empty() ? "" : " ") + e.edge_type + ":" + std::to_string(id_n(e.src)) + ">" +
               std::to_string(id_n(e.dst));
        // The marker is left out for an empty property map, so comparing the `props` form with a
        // plain edge list also proves that no relationship carried properties.
        if (props && !e.properties.empty()) out += "{" + std::to_string(e.properties.size()) + "}";
    }
    return out;
}

// Node 1 with relationships on both sides, a self loop, two types, half of them flushed.
class RouteTest : public ExpandTest {
protected:
    void SetUp() override {
        ExpandTest::SetUp();
        for (uint64_t n = 1; n <= 4; ++n) node(n, {"N"});
        edge_with("T", 1, 2, {{"w", Value::i64(1)}});
        edge_with("T", 4, 1, {{"w", Value::i64(2)}});
        edge_with("U", 2, 1, {});
        // The flush splits the relationships of node 1: 1>2, 4>1 and 2>1 are flushed, while 1>3
        // and the loop 1>1 come later. An expected list such as "T:1>1 T:1>2 T:1>3" therefore
        // holds only if both sources are merged by partner, not appended one after the other.
        flush();
        edge_with("T", 1, 3, {{"w", Value::i64(3)}});
        edge_with("T", 1, 1, {{"w", Value::i64(4)}});
        commit();
    }
};

TEST_F(RouteTest, TheReadFollowsNeedAndDirection) {
    // Types are read in the order given and a repeated type is read again: {"U", "T"} puts 2>1
    // before the T edges, and {"T", "T"} gives the incoming pair twice. An empty list gives no
    // edges and no error, as does an unknown type.
    struct Case {
        std::vector<std::string> types;
        Direction direction;
        std::string edges;
    } cases[] = {
        {{"T"}, Direction::Right, "T:1>1 T:1>2 T:1>3"},
        {{"T"}, Direction::Left, "T:1>1 T:4>1"},
        // Outgoing before incoming, each ascending by partner; the self loop once.
        {{"T"}, Direction::Undirected, "T:1>1 T:1>2 T:1>3 T:4>1"},
        {{"U", "T"}, Direction::Undirected, "U:2>1 T:1>1 T:1>2 T:1>3 T:4>1"},
        {{"T", "T"}, Direction::Left, "T:1>1 T:4>1 T:1>1 T:4>1"},
        {{}, Direction::Right, ""},
        {{"Missing"}, Direction::Undirected, ""},
    };
    for (bool on : {false, true}) {
        // The flag must be set before the snapshot is taken, because snapshot() attaches the
        // adjacency cache according to its value at that moment.
        adjacency_on = on;
        const Snapshot snap = snapshot();
        for (const Case& c : cases) {
            // The need may change how the edges are read but not which edges come back or their
            // order, so all three values share one expected text.
            for (RelNeed need : {RelNeed::Full, RelNeed::Identity, RelNeed::None}) {
                const auto got = collect_edges(node_n(1), c.types, snap, c.direction, need);
                EXPECT_EQ(edges_text(got, false), c.edges) << "need " << static_cast<int>(need) << " adjacency " << on;
                // The partner-list read never carries properties.
                if (need == RelNeed::Identity) {
                    EXPECT_EQ(edges_text(got, true), c.edges);
                }
            }
        }
    }
    // A full read has the stored properties; the partner-list read has none and LSN 0.
    const Snapshot snap = snapshot();
    // The loop leaves `adjacency_on` true, so this snapshot has the cache attached and a full read
    // must still return the stored properties and sequence numbers.
    auto full = collect_edges(node_n(1), {"T"}, snap, Direction::Right, RelNeed::Full);
    auto ident = collect_edges(node_n(1), {"T"}, snap, Direction::Right, RelNeed::Identity);
    ASSERT_TRUE(full.ok() && ident.ok());
    for (const EdgeRecord& e : *full) EXPECT_EQ(e.properties.size(), 1u);
    for (const EdgeRecord& e : *full) EXPECT_NE(e.lsn, 0u);
    for (const EdgeRecord& e : *ident) EXPECT_TRUE(e.properties.empty() && e.lsn == 0);
}

// Direction is seen from the first node: between 1 and 2, Right finds T:1>2 and Left finds U:2>1.
// Between 1 and 4 only 4>1 is stored, so Right gives an empty list, which is a success.
TEST_F(RouteTest, PointLookupsBetweenKnownEndpoints) {
    const Snapshot snap = snapshot();
    struct Case {
        uint64_t node, other;
        std::vector<std::string> types;
        Direction direction;
        std::string edges;
    } cases[] = {
        {1, 2, {"T", "U"}, Direction::Right, "T:1>2"},
        {1, 2, {"T", "U"}, Direction::Left, "U:2>1"},
        {1, 2, {"U", "T"}, Direction::Undirected, "U:2>1 T:1>2"},
        {1, 1, {"T"}, Direction::Undirected, "T:1>1"},  // one lookup: the loop once
        {1, 4, {"T"}, Direction::Right, ""},
    };
    for (const Case& c : cases) {
        for (RelNeed need : {RelNeed::Full, RelNeed::Identity}) {
            auto got = lookup_edges_between(node_n(c.node), node_n(c.other), c.types, snap, c.direction, need);
            ASSERT_TRUE(got.ok()) << got.error().message();
            std::string text;
            for (const EdgeRecord& e : *got) {
                text += (text.empty() ? "" : " ") + e.edge_type + ":" + std::to_string(id_n(e.src)) + ">" +
                        std::to_string(id_n(e.dst));
                // Properties are expected only for a full read of a T edge; the U edge was stored
                // with an empty map and so has none under either need.
                EXPECT_EQ(e.properties.empty(), need != RelNeed::Full || e.edge_type == "U");
            }
            EXPECT_EQ(text, c.edges) << c.node << "-" << c.other;
        }
    }
}

// A node must have every listed label: 5 has N and M, 1 has only N. Node 9 was never created, yet
// it gets an entry with the value false, so the map has one entry for each id asked about.
TEST_F(RouteTest, MembershipIsOneBatchedAnswer) {
    node(5, {"N", "M"});
    commit();
    const Snapshot snap = snapshot();
    const std::vector<NodeId> ids = {node_n(5), node_n(1), node_n(9)};
    auto lazy = endpoint_membership({"N", "M"}, ids, snap, true);
    ASSERT_TRUE(lazy.ok() && lazy->has_value());
    EXPECT_EQ((**lazy).size(), 3u);
    EXPECT_TRUE((**lazy).at(node_n(5)));
    EXPECT_FALSE((**lazy).at(node_n(1)));
    EXPECT_FALSE((**lazy).at(node_n(9)));
    // With the last argument false the call succeeds but holds no map, which is different from a
    // map that says false for each id.
    auto eager = endpoint_membership({"N"}, ids, snap, false);
    ASSERT_TRUE(eager.ok());
    EXPECT_FALSE(eager->has_value());
    // No candidates: no read at all.
    const uint64_t before = reads;
    auto none = endpoint_membership({"N"}, {}, snap, true);
    ASSERT_TRUE(none.ok() && none->has_value() && (*none)->empty());
    EXPECT_FALSE(endpoint_membership({"N"}, {}, snap, false)->has_value());
    // The counter was taken before both calls with no ids, so this covers the lazy and the eager
    // form together.
    EXPECT_EQ(reads, before);
}

// Scenario graph: 1 knows 2, 3 and 4; 2 knows 3.
class ExpandOrderTest : public ExpandTest {
protected:
    void SetUp() override {
        ExpandTest::SetUp();
        for (uint64_t n = 1; n <= 4; ++n) node(n, {"P"});
        // Partners are stored in the order 4, 2, 3, with a flush before the last one, so neither
        // insertion order nor storage order can produce the expected 2, 3, 4 by accident.
        edge("KNOWS", 1, 4);
        edge("KNOWS", 1, 2);
        flush();
        edge("KNOWS", 1, 3);
        edge("KNOWS", 2, 3);
        edge("LIKES", 1, 1);
        commit();
    }
};

TEST_F(ExpandOrderTest, RowsComeLevelByLevelInPartnerOrder) {
    // The operator is taken by value, so each case changes its own copy and `knows` stays a plain
    // one-hop template.
    auto with = [](plan::Expand e, std::optional<std::string> r, std::optional<cypher::VariableLength> len,
                   std::optional<std::string> p = std::nullopt) {
        e.rel_variable = std::move(r);
        e.length = len;
        e.path_variable = std::move(p);
        return e;
    };
    const plan::Expand knows = hop("a", "b", std::vector<std::string>{"KNOWS"});
    // A plain hop binds `r` to the relationship itself, while any length range binds a list, empty
    // at depth 0. For *2..2 only 1>2>3 qualifies, since 3 and 4 have no outgoing KNOWS. With no
    // type list the types go by name, so the LIKES loop comes last although its partner, 1, is the
    // lowest.
    struct Case {
        const char* name;
        plan::Expand op;
        std::string rows;
    } cases[] = {
        {"one hop", with(knows, "r", std::nullopt), "a=1 b=2 r=KNOWS:1>2; a=1 b=3 r=KNOWS:1>3; a=1 b=4 r=KNOWS:1>4"},
        {"*0..1 starts with the source", with(knows, "r", range(0, 1), "p"),
         "a=1 b=1 p=<1> r=[]; a=1 b=2 p=<1 KNOWS:1>2 2> r=[KNOWS:1>2]; a=1 b=3 p=<1 KNOWS:1>3 3> r=[KNOWS:1>3]; "
         "a=1 b=4 p=<1 KNOWS:1>4 4> r=[KNOWS:1>4]"},
        {"*0..0", with(knows, "r", range(0, 0)), "a=1 b=1 r=[]"},
        {"*2..2", with(knows, "r", range(2, 2)), "a=1 b=3 r=[KNOWS:1>2 KNOWS:2>3]"},
        {"a self loop undirected once", with(hop("a", "b", std::vector<std::string>{"LIKES"}, Direction::Undirected), "r", std::nullopt),
         "a=1 b=1 r=LIKES:1>1"},
        {"a type listed twice", with(hop("a", "b", std::vector<std::string>{"LIKES", "LIKES"}), std::nullopt, std::nullopt),
         "a=1 b=1; a=1 b=1"},
        {"every type, by name", with(hop("a", "b", std::nullopt), "r", std::nullopt),
         "a=1 b=2 r=KNOWS:1>2; a=1 b=3 r=KNOWS:1>3; a=1 b=4 r=KNOWS:1>4; a=1 b=1 r=LIKES:1>1"},
        {"incoming", with(hop("a", "b", std::vector<std::string>{"KNOWS"}, Direction::Left), "r", std::nullopt), ""},
    };
    for (bool on : {false, true}) {
        adjacency_on = on;
        for (const Case& c : cases) {
            // The rows are rebuilt for each run because expand takes them by value and moves them
            // on; the text shows no properties, so the same rows are expected under every need.
            for (RelNeed need : {RelNeed::Full, RelNeed::Identity, RelNeed::None})
                EXPECT_EQ(expand_text(c.op, source_rows({1}), need), c.rows) << c.name;
        }
    }
}

TEST_F(ExpandOrderTest, SourcesAndBoundTargets) {
    plan::Expand op = hop("a", "b", std::vector<std::string>{"KNOWS"});
    op.rel_variable = "r";
    Rows null_source(1);
    null_source[0].emplace("a", RuntimeValue::null());
    Rows int_source(1);
    int_source[0].emplace("a", RuntimeValue::integer(7));
    // This row has no `a` at all. A missing binding is an error, unlike a binding that is present
    // and null.
    EXPECT_EQ(expand_text(op, Rows(1)), "error: runtime: Expand source `a` is not a Node");
    EXPECT_EQ(expand_text(op, int_source), "error: runtime: Expand source `a` is not a Node");
    // A source an earlier OPTIONAL MATCH left null matches nothing; optionally, its null row.
    EXPECT_EQ(expand_text(op, null_source), "");
    // This copy is made before `back` gets its own settings and is used again at the end of the
    // test, so it stays a single hop with an unbound target.
    plan::Expand optional = op;
    optional.optional = true;
    optional.path_variable = "p";
    EXPECT_EQ(expand_text(optional, null_source), "a=null b=null p=null r=null");

    plan::Expand back = op;
    // With a bound target, `b` must already be in the input row, and only paths ending at that
    // node are kept. A null `b` matches nothing, while a missing or non-node `b` is an error.
    back.target_bound = true;
    auto bound = [&](RuntimeValue target) {
        Rows rows = source_rows({1});
        rows[0].emplace("b", std::move(target));
        return rows;
    };
    auto node3 = source_rows({3}, "b")[0].at("b");
    EXPECT_EQ(expand_text(back, bound(node3)), "a=1 b=3 r=KNOWS:1>3");
    EXPECT_EQ(expand_text(back, bound(RuntimeValue::null())), "");
    EXPECT_EQ(expand_text(back, bound(RuntimeValue::integer(5))),
              "error: runtime: Expand back-reference target `b` is not a Node (got Some(Integer(5)))");
    EXPECT_EQ(expand_text(back, source_rows({1})), "error: runtime: Expand back-reference target `b` is not a Node (got None)");
    back.optional = true;
    // The null row of an optional hop keeps `a` and leaves the already bound `b` as it was, here
    // null.
    EXPECT_EQ(expand_text(back, bound(RuntimeValue::null())), "a=1 b=null r=null");
    // A bound target reached over a longer path: the path names every node on the way.
    back.optional = false;
    // Node 3 is reached at depth 1 by 1>3 and at depth 2 by 1>2>3. Both are within the range, so
    // one input row gives two, the shorter path first.
    back.length = range(1, 2);
    back.path_variable = "p";
    EXPECT_EQ(expand_text(back, bound(node3)),
              "a=1 b=3 p=<1 KNOWS:1>3 3> r=[KNOWS:1>3]; a=1 b=3 p=<1 KNOWS:1>2 2 KNOWS:2>3 3> r=[KNOWS:1>2 KNOWS:2>3]");
    // Without a match an OptionalExpand keeps the row with null bindings.
    Rows from4 = source_rows({4});
    // Here the source is a real node, but 4 has no outgoing KNOWS, so the null row comes from the
    // lack of a match and not from a null source.
    EXPECT_EQ(expand_text(optional, from4), "a=4 b=null p=null r=null");
}

TEST_F(ExpandTest, ShortestPathsStopAtTheFirstDepthWithAMatch) {
    for (uint64_t n = 10; n <= 15; ++n) node(n, {"P"});
    // Two two-hop routes 10 -> 13, a three-hop one, and a dead end.
    edge("R", 10, 11);
    edge("R", 10, 12);
    edge("R", 11, 13);
    edge("R", 12, 13);
    edge("R", 10, 14);
    edge("R", 14, 15);
    edge("R", 15, 13);
    commit();
    Rows input = source_rows({10});
    // Both endpoints are bound in the same row, so the search runs from 10 towards the known node
    // 13.
    input[0].emplace("b", source_rows({13}, "b")[0].at("b"));
    plan::Expand op = hop("a", "b", std::vector<std::string>{"R"});
    op.target_bound = true;
    // The upper bound is above the longest route of three hops, so the differences below come from
    // the mode and not from the range.
    op.length = range(1, 5);
    op.path_variable = "p";
    op.shortest = plan::ShortestPathMode::Shortest;
    // Both two-hop routes tie; the single result goes through 11, the lower partner, which is
    // expanded before 12.
    EXPECT_EQ(expand_text(op, input), "a=10 b=13 p=<10 R:10>11 11 R:11>13 13>");
    op.shortest = plan::ShortestPathMode::AllShortest;
    EXPECT_EQ(expand_text(op, input), "a=10 b=13 p=<10 R:10>11 11 R:11>13 13>; a=10 b=13 p=<10 R:10>12 12 R:12>13 13>");
    op.shortest = plan::ShortestPathMode::Off;
    EXPECT_EQ(expand_text(op, input),
              "a=10 b=13 p=<10 R:10>11 11 R:11>13 13>; a=10 b=13 p=<10 R:10>12 12 R:12>13 13>; "
              "a=10 b=13 p=<10 R:10>14 14 R:14>15 15 R:15>13 13>");
}

TEST_F(ExpandTest, RelationshipsAreUniqueWithinAPath) {
    for (uint64_t n = 20; n <= 22; ++n) node(n, {"P"});
    edge("T", 20, 21);
    edge("T", 21, 20);
    edge("U", 22, 22);
    commit();
    plan::Expand op = hop("a", "b", std::vector<std::string>{"T"});
    op.length = range(2, 2);
    op.rel_variable = "r";
    // Two relationships make a cycle; one relationship cannot be walked back and forth.
    EXPECT_EQ(expand_text(op, source_rows({20})), "a=20 b=20 r=[T:20>21 T:21>20]");
    op.direction = Direction::Undirected;
    // Undirected, each of the two relationships can be the first step from 20 and the second step
    // back from 21, which makes four combinations. The two that would use the same relationship
    // twice are dropped, leaving one row for each order.
    EXPECT_EQ(expand_text(op, source_rows({20})),
              "a=20 b=20 r=[T:20>21 T:21>20]; a=20 b=20 r=[T:21>20 T:20>21]");
    op.edge_types = std::vector<std::string>{"U"};
    op.length = range(1, 3);
    // The loop is used up at depth 1, so depths 2 and 3 add nothing. Nodes may repeat within a
    // path, as 22 does here; relationships may not.
    EXPECT_EQ(expand_text(op, source_rows({22})), "a=22 b=22 r=[U:22>22]");
}

TEST_F(ExpandTest, UnboundedRangesStopAt64Hops) {
    for (uint64_t n = 100; n <= 170; ++n) node(n, {"C"});
    // The chain has 70 relationships, from 100>101 to 169>170, so it is longer than the limit and
    // the walk cannot end merely because the graph does.
    for (uint64_t n = 100; n < 170; ++n) edge("NEXT", n, n + 1);
    flush();
    plan::Expand op = hop("a", "b", std::vector<std::string>{"NEXT"});
    op.length = cypher::VariableLength{cypher::RangeBound::literal(1), cypher::RangeBound::literal(cypher::kUnboundedLength)};
    auto rows = expand(op, source_rows({100}), RelNeed::None);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    // The chain gives one row at each depth, so 64 hops from 100 give 101 to 164, and the last row
    // holds the deepest node.
    ASSERT_EQ(rows->size(), 64u);
    EXPECT_EQ(node_n_text(rows->back().at("b")), "164");
}

TEST_F(ExpandTest, AHintStopsTakingInputRowsButFinishesTheStartedOne) {
    for (uint64_t n = 40; n <= 50; ++n) node(n, {"P"});
    for (uint64_t n = 42; n <= 49; ++n) edge("T", 40, n);
    edge("T", 41, 50);
    commit();
    const plan::Expand op = hop("a", "b", std::vector<std::string>{"T"});
    // Node 40 has eight partners and 41 has one. With a hint of 5, the first input row passes it
    // but still gives all eight rows, and 41 is not taken. With a hint of 9, eight rows are too
    // few, so 41 is taken as well.
    auto rows = expand(op, source_rows({40, 41}), RelNeed::Full, false, 5);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), 8u);
    rows = expand(op, source_rows({40, 41}), RelNeed::Full, false, 9);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), 9u);
}

TEST_F(ExpandTest, LazyTargetsCarryOnlyTheirLabels) {
    node(1, {"S"});
    node(2, {"L", "K"});
    node(3, {"K"});
    node(4, {"L"});
    for (uint64_t n : {2, 3, 4, 5}) edge("T", 1, n);  // 5 dangles
    plan::Expand op = hop("a", "b", std::vector<std::string>{"T"});
    // All listed labels are required and the repeated L changes nothing. Nodes 3 and 4 each lack
    // one label and 5 has no node behind it, so only 2 remains.
    op.target_labels = {"L", "K", "L"};
    for (bool flushed : {false, true}) {
        // Memtable nodes leave the label indexes unable to answer; flushed ones use them.
        if (flushed) flush(); else commit();
        auto rows = expand(op, source_rows({1}), RelNeed::None, true);
        ASSERT_TRUE(rows.ok()) << rows.error().message();
        ASSERT_EQ(rows->size(), 1u) << flushed;
        const NodeValue* b = rows->front().at("b").get_if<NodeValue>();
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->id, node_n(2));
        // The labels are expected sorted and without repeats, although both the node and the
        // operator list L first.
        EXPECT_EQ(b->labels, (std::vector<std::string>{"K", "L"}));
        EXPECT_TRUE(b->properties.empty());
        // The eager form reads the nodes and agrees.
        EXPECT_EQ(expand_text(op, source_rows({1})), "a=1 b=2") << flushed;
    }
}

TEST_F(ExpandTest, LimitsAreCheckedAsTheExpansionGrows) {
    for (uint64_t n = 1; n <= 6; ++n) node(n, {"P"});
    for (uint64_t n = 2; n <= 6; ++n) edge("T", 1, n);
    commit();
    const plan::Expand op = hop("a", "b", std::vector<std::string>{"T"});
    {
        // The inner block ends this cap before the next one is set. Each input row would give five
        // rows, so the first one alone exceeds 3, and the result is an error, not a shortened
        // list.
        query_row_cap::Scope cap(3);
        EXPECT_EQ(expand_text(op, source_rows({1, 1})), "error: query exceeded the configured row cap of 3");
    }
    query_row_cap::Scope cap(5);
    auto rows = expand(op, source_rows({1}));
    ASSERT_TRUE(rows.ok());
    // Reaching the cap exactly is allowed: five rows under a cap of 5 succeed.
    EXPECT_EQ(rows->size(), 5u);
}

}  // namespace
}  // namespace korvel::walker::testing
