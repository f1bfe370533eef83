/*
 * Checks how a session decides whether a property value is still free under a unique constraint,
 * one key at a time or for a batch of values. Decisions combine committed nodes with the staged
 * batch, where a staged write or tombstone overrides the committed record. The first decision for
 * a constraint builds a complete in-memory map of its holders, and the tests look at that map
 * through constraints() to see that later answers can come from memory. Reserving and staging are
 * separate calls: the reservation reports a conflict, the upsert does not.
 */
#include <gtest/gtest.h>

#include "storage/ingest/session_fixture.h"

namespace korvel {
namespace {

using testing::node_n;
using testing::SessionTest;

using UniqueReservationTest = SessionTest;

TEST_P(UniqueReservationTest, ChecksAgainstStagedCommittedAndOldData) {
    auto s = open_session();
    ASSERT_TRUE(s);
    // Committed data that already broke the constraint: nodes 8 and 9 both hold "dup".
    ASSERT_TRUE(s->upsert_node(node_n(8), {"L"}, PropertyMap{{"k", Value::str("dup")}}).ok());
    // upsert_node does not refuse a value that another node holds, which is how the violating data
    // gets in.
    ASSERT_TRUE(s->upsert_node(node_n(9), {"L"}, PropertyMap{{"k", Value::str("dup")}}).ok());
    commit(*s);
    const UniqueConstraintKey constraint{"L", {"k"}};
    // Neither staging nor committing builds the map; it takes a first decision to do that.
    EXPECT_FALSE(s->constraints().has_complete_map(constraint));
    using K = UniqueCheck::Kind;
    struct Step {
        const char* name;
        std::vector<std::pair<std::string, Value>> pairs;
        std::optional<NodeId> exclude;
        K want;
        std::optional<uint64_t> holder;
        std::optional<uint64_t> then_stage;  // stage this node with the pairs afterwards
    };
    // The steps share one session and their order matters. "first create" finds "a" free and then
    // stages node 1 with it, so the next step finds it Taken by 1, and the one after excludes node
    // 1 and gets Free. For "dup", excluding node 8 still leaves node 9 as holder.
    const Step steps[] = {
        {"missing or null value", {{"k", Value::null()}}, std::nullopt, K::NoKey, {}, {}},
        {"first create", {{"k", Value::str("a")}}, std::nullopt, K::Free, {}, 1},
        {"second create in the batch", {{"k", Value::str("a")}}, std::nullopt, K::Taken, 1, {}},
        {"update keeping own value", {{"k", Value::str("a")}}, node_n(1), K::Free, {}, {}},
        {"old violating data", {{"k", Value::str("dup")}}, node_n(8), K::Taken, 9, {}},
        {"integer is not the string", {{"k", Value::i64(1)}}, std::nullopt, K::Free, {}, {}},
    };
    for (const auto& st : steps) {
        auto r = s->reserve_unique_keys("L", st.pairs, st.exclude);
        ASSERT_TRUE(r.ok()) << st.name;
        EXPECT_EQ(r->kind, st.want) << st.name;
        if (st.holder) {
            EXPECT_EQ(r->holder, node_n(*st.holder)) << st.name;
        }
        if (st.then_stage) {
            PropertyMap props;
            for (const auto& [k, v] : st.pairs) props.emplace(k, v);
            ASSERT_TRUE(s->upsert_node(node_n(*st.then_stage), {"L"}, props).ok());
        }
        // The first decision scanned the label once; memory answers from then on.
        if (st.want != K::NoKey) {
            // This runs after the step's own staging, so it also shows that staging node 1 keeps
            // the map complete.
            EXPECT_TRUE(s->constraints().has_complete_map(constraint)) << st.name;
        }
    }
}

TEST_P(UniqueReservationTest, CompositeConstraintIsCanonical) {
    auto s = open_session();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->upsert_node(node_n(1), {"L"},
                               PropertyMap{{"a", Value::i64(1)}, {"b", Value::str("x")}})
                    .ok());
    // The pairs come as b, a while the map is looked up below under a, b: the order of the
    // properties must not make a different constraint or key.
    auto r = s->reserve_unique_keys("L", {{"b", Value::str("x")}, {"a", Value::i64(1)}},
                                    std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->kind, UniqueCheck::Kind::Taken);
    EXPECT_TRUE(s->constraints().has_complete_map(UniqueConstraintKey{"L", {"a", "b"}}));
}

TEST_P(UniqueReservationTest, MergeBatchResolvesStagedOverCommitted) {
    auto s = open_session();
    ASSERT_TRUE(s);
    // Committed: node 1 holds "x", node 2 holds "y".
    ASSERT_TRUE(s->upsert_node(node_n(1), {"L"}, PropertyMap{{"k", Value::str("x")}}).ok());
    ASSERT_TRUE(s->upsert_node(node_n(2), {"L"}, PropertyMap{{"k", Value::str("y")}}).ok());
    commit(*s);
    // The batch deletes node 1 and gives "z" to node 3; node 2 keeps "y".
    ASSERT_TRUE(s->tombstone_node(node_n(1)).ok());
    ASSERT_TRUE(s->upsert_node(node_n(3), {"L", "M"}, PropertyMap{{"k", Value::str("z")}}).ok());
    // Answers come in the order of the values asked. "x" has no holder because the staged
    // tombstone hides committed node 1, "y" comes from committed data, "z" from the batch, and
    // nobody holds "w".
    auto r = s->reserve_unique_keys_batch("L", "k", {"x", "y", "z", "w"});
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->size(), 4u);
    EXPECT_FALSE((*r)[0].has_value());
    ASSERT_TRUE((*r)[1].has_value());
    EXPECT_EQ((*r)[1]->id, node_n(2));
    ASSERT_TRUE((*r)[2].has_value());
    EXPECT_EQ((*r)[2]->id, node_n(3));
    // LSNs run on across the commit: the two committed upserts took 1 and 2, the tombstone 3, and
    // node 3 gets 4.
    EXPECT_EQ((*r)[2]->lsn, 4u);
    EXPECT_EQ((*r)[2]->labels, (std::vector<std::string>{"L", "M"}));
    EXPECT_FALSE((*r)[3].has_value());
    // The seeded map answers from memory now.
    auto probe = s->constraints().probe(UniqueConstraintKey{"L", {"k"}},
                                          UniqueKey{{UniqueKeyPart::string("z")}}, std::nullopt);
    ASSERT_TRUE(probe.ok());
    // Node 3 is only staged, so the seeded map must hold staged holders as well as committed ones.
    EXPECT_EQ(probe->kind, UniqueProbe::Kind::Taken);
    EXPECT_EQ(s->constraints().probe(UniqueConstraintKey{"L", {"k"}},
                                       UniqueKey{{UniqueKeyPart::string("w")}}, std::nullopt)
                  ->kind,
              UniqueProbe::Kind::Free);
}

TEST_P(UniqueReservationTest, MergeBatchEdgeCases) {
    auto s = open_session();
    ASSERT_TRUE(s);
    auto empty = s->reserve_unique_keys_batch("L", "k", {});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    // A staged record whose label id has no name.
    NodeWriteRecord rec;
    rec.labels = {7};
    rec.properties.emplace("k", Value::str("x"));
    auto bytes = std::make_shared<const std::string>(rec.to_json());
    // stage_write takes a record that is already encoded, so label id 7 gets into the batch
    // without any name behind it, which upsert_node with its label names would not allow. The
    // caller also has to take the LSN itself.
    ASSERT_TRUE(s->stage_write(WalEntry{MemKey::node(node_n(5)), bytes, s->take_lsn()}).ok());
    // A found holder is returned with its label names, so an id that has none must fail the call
    // and not yield a holder with a label missing.
    auto r = s->reserve_unique_keys_batch("", "k", {"x"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invariant violation: staged node " + node_n(5).to_string() +
                                       " references unknown label id 7");
}

INSTANTIATE_TEST_SUITE_P(Stores, UniqueReservationTest,
                         ::testing::Values(testing::backends()[0]),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel
