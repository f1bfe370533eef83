// Node pattern matching for MERGE: the equality of pattern values against stored ones, and the
// one access path find_matching_nodes chooses for a pattern.
#include <cmath>

#include "query/exec/walker/pattern_equality.h"
#include "query/exec/walker/walker_fixture.h"
#include "query/exec/writer/node_matching.h"
#include "query/exec/writer/storable.h"
#include "storage/ingest/schema_edits.h"

namespace korvel::walker::testing {
namespace {

// Checks how a node pattern is matched against stored nodes, first value by value and then through
// the whole lookup. A table of value pairs pins pattern_values_equal. The fixture then builds a
// small schema and graph, and its match helper turns a pattern into the two forms the lookup
// needs, calls find_matching_nodes with a uniqueness callback that records its calls, and prints
// the nodes found. Comparing both the nodes and the recorded calls shows which way a pattern was
// answered.
RuntimeValue ints(std::initializer_list<RuntimeValue> items) { return RuntimeValue::list(RuntimeList(items)); }

// This equality differs from the = of a query: null matches null here, because a pattern asks
// whether a node already holds the value.
TEST(PatternValuesEqualTest, Table) {
    using R = RuntimeValue;
    const NodeId a = node_n(1), b = node_n(2);
    // The same NaN is used on both sides, so the expected mismatch comes from NaN itself and not
    // from two different values.
    const double nan = std::nan("");
    // The two large integers are 2^53 + 1 and 2^53. As doubles both become 2^53, so the case fails
    // if integers are compared through floats. Nodes compare by id and relationships by type and
    // directed ends, with properties ignored in both. Maps need the same keys: an extra j, even a
    // null one, makes them differ.
    struct Case {
        const char* name;
        R pattern, stored;
        bool equal;
    } cases[] = {
        {"null matches null", R::null(), R::null(), true},
        {"null is not false", R::null(), R::boolean(false), false},
        {"integer matches its float", R::integer(30), R::float64(30.0), true},
        {"float matches its integer", R::float64(30.0), R::integer(30), true},
        {"integers exactly", R::integer(9007199254740993), R::integer(9007199254740992), false},
        {"zero signs", R::float64(0.0), R::float64(-0.0), true},
        {"NaN never", R::float64(nan), R::float64(nan), false},
        {"string", R::string("a"), R::string("a"), true},
        {"string is not bytes", R::string("a"), R::bytes("a"), false},
        {"list element-wise", ints({R::integer(1), R::integer(2)}), ints({R::float64(1.0), R::integer(2)}), true},
        {"list length", ints({R::integer(1)}), ints({R::integer(1), R::integer(1)}), false},
        {"map by key", R::map({{"k", R::integer(1)}}), R::map({{"k", R::float64(1.0)}}), true},
        {"map size", R::map({{"k", R::integer(1)}}), R::map({{"k", R::integer(1)}, {"j", R::null()}}), false},
        {"nodes by id", R::node({a, {"X"}, {}}), R::node({a, {}, {{"p", R::integer(1)}}}), true},
        {"other node", R::node({a, {}, {}}), R::node({b, {}, {}}), false},
        {"relationship by ends", R::rel({"T", a, b, {{"p", R::integer(1)}}}), R::rel({"T", a, b, {}}), true},
        {"relationship direction", R::rel({"T", a, b, {}}), R::rel({"T", b, a, {}}), false},
        {"dates", R::date(5), R::date(5), true},
        {"date is not datetime", R::date(5), R::date_time(5), false},
        {"vectors", R::vector({1.0f, 2.0f}), R::vector({1.0f, 2.0f}), true},
        {"vector lengths", R::vector({1.0f}), R::vector({1.0f, 2.0f}), false},
        {"int8 vectors", R::vector8({1, 2}, 0.5f), R::vector8({1, 2}, 0.5f), true},
        {"int8 scale", R::vector8({1, 2}, 0.5f), R::vector8({1, 2}, 0.25f), false},
        {"paths never", R::path({R::node({a, {}, {}})}), R::path({R::node({a, {}, {}})}), false},
        {"kinds", R::string("1"), R::integer(1), false},
    };
    for (const Case& c : cases) EXPECT_EQ(pattern_values_equal(c.pattern, c.stored), c.equal) << c.name;
}

class NodeMatchingTest : public WalkerTest {
protected:
    // The schema is declared before the nodes are written, and everything is committed before
    // match takes its first snapshot.
    void SetUp() override {
        WalkerTest::SetUp();
        Schema schema;
        const auto utf8 = DataType::of(DataType::Kind::Utf8);
        // The two declarations differ in their last two flags: email serves below as the unique
        // key and nick as the indexed property.
        ASSERT_TRUE(schema_edit::declare_property(schema, "Person", "email", utf8, false, true).ok());
        ASSERT_TRUE(schema_edit::declare_property(schema, "Person", "nick", utf8, true, false).ok());
        // The local schema hides the member of the same name, hence this->; match passes the
        // member to the lookup.
        this->schema = schema;
        // The age is stored as 30.0 so that a pattern with the integer 30 has to match across
        // number types.
        node(1, {"Person"}, {{"email", Value::str("a@x")}, {"nick", Value::str("al")}, {"age", Value::f64(30.0)}});
        // Shares its nick with node 1, so an indexed lookup has two answers, and has no email, so
        // it never owns that key.
        node(2, {"Person", "Admin"}, {{"nick", Value::str("al")}, {"tags", Value::list({Value::f64(1.0), Value::i64(2)})}});
        // Nodes 3 and 4 differ in a stored null against no property at all; a pattern of x: null
        // must find only node 3.
        node(3, {"Robot"}, {{"x", Value::null()}});
        node(4, {"Robot"}, {});
        commit();
    }

    // The node ids (as their n) the pattern matches, and which owner probes were made.
    std::string match(std::vector<std::string> labels, RuntimeMap props, std::optional<NodeId> id = std::nullopt,
                      const KnownNodes* known = nullptr) {
        PatternProperties p;
        for (const auto& [name, value] : props) {
            // A value that cannot be stored ends the helper before any lookup, with text that no
            // node list resembles.
            auto stored = writer::value_to_storable(value);
            if (!stored) return "unstorable " + name;
            p.stored.emplace(name, std::move(*stored));
        }
        // Moved only after the loop above has read every entry.
        p.runtime = std::move(props);
        p.id = id;
        const Snapshot view = session->snapshot();
        // Plays the part of the unique index. It holds view by reference, so view has to outlive
        // the lookup. Only the first property of the key is noted and compared, which is enough
        // for the one-property key declared here.
        const writer::UniqueOwnerFn owner = [&](const std::string& label, const writer::KeyPairs& pairs) {
            probes += label + ":" + pairs.front().first + " ";
            UniqueProbe probe;
            probe.kind = UniqueProbe::Kind::Free;
            // Only the two Person nodes are tried. The probe stays Free unless one of them stores
            // exactly the value asked for, and then names that node as holder.
            for (uint64_t n : {1, 2}) {
                auto node = view.lookup_node_by_id(node_n(n));
                if (!node.ok() || !*node) continue;
                auto it = (*node)->properties.find(pairs.front().first);
                if (it != (*node)->properties.end() && it->second == pairs.front().second) {
                    probe.kind = UniqueProbe::Kind::Taken;
                    probe.holder = node_n(n);
                }
            }
            return StorageResult<UniqueProbe>(probe);
        };
        auto got = find_matching_nodes(labels, p, known, schema, owner, view);
        if (!got.ok()) return "error: " + got.error().message();
        std::string out;
        for (const RuntimeValue& v : *got) out += (out.empty() ? "" : " ") + show_value(v);
        return out;
    }

    Schema schema;
    // Grows over all match calls of a test and is never cleared, so a check must come before the
    // next pattern that probes.
    std::string probes;
};

TEST_F(NodeMatchingTest, OneAccessPathPerPattern) {
    using R = RuntimeValue;
    // An id with a label the node lacks matches nothing though the id exists.
    EXPECT_EQ(match({"Admin"}, {}, node_n(1)), "");
    EXPECT_EQ(match({"Person"}, {}, node_n(1)), "Node(Integer(1))");
    // A covered unique key decides alone: no owner, no match, and no scan of the label.
    EXPECT_EQ(match({"Person"}, {{"email", R::string("b@x")}}), "");
    // Exactly one entry also shows that the two lookups by id above made no probe.
    EXPECT_EQ(probes, "Person:email ");
    // The probe finds node 1 as the owner of the email, and the remaining property is still
    // compared: integer 30 against the stored 30.0.
    EXPECT_EQ(match({"Person"}, {{"email", R::string("a@x")}, {"age", R::integer(30)}}), "Node(Integer(1))");
    // The indexed property answers for a string; an integer falls through to the label scan.
    EXPECT_EQ(match({"Person"}, {{"nick", R::string("al")}}), "Node(Integer(1)) Node(Integer(2))");
    EXPECT_EQ(match({"Person"}, {{"nick", R::integer(7)}}), "");
    EXPECT_EQ(match({"Person", "Admin"}, {{"tags", ints({R::integer(1), R::integer(2)})}}), "Node(Integer(2))");
    // Without labels every node is a candidate; a null in the pattern matches only a stored null.
    EXPECT_EQ(match({}, {{"x", R::null()}}), "Node(Integer(3))");
    // With no properties to compare, the label alone decides, so both Robot nodes match.
    EXPECT_EQ(match({"Robot"}, {}), "Node(Integer(3)) Node(Integer(4))");
    // A candidate the caller holds is judged in the caller's version.
    KnownNodes known;
    // Storage has age 30.0 for node 1, which the pattern would match; the caller's copy says 31,
    // so the result must be empty.
    known.emplace(node_n(1), R::node({node_n(1), {"Person"}, {{"email", R::string("a@x")}, {"age", R::integer(31)}}}));
    EXPECT_EQ(match({"Person"}, {{"email", R::string("a@x")}, {"age", R::integer(30)}}, std::nullopt, &known), "");
}

}  // namespace
}  // namespace korvel::walker::testing
