// A constraint whose label is empty holds every node, labelled or not; its map must be built
// from all of them.
#include <gtest/gtest.h>

#include "storage/ingest/session_fixture.h"

namespace korvel {
namespace {

using testing::node_n;
using testing::SessionTest;

using AnyLabelReservationTest = SessionTest;

// Node 1 is committed with a label and node 2 is only staged, without one, so a map built from one
// label's nodes or from committed data alone would miss a holder.
TEST_P(AnyLabelReservationTest, EmptyLabelConstraintSeesEveryNode) {
    auto s = open_session();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->upsert_node(node_n(1), {"L"}, PropertyMap{{"k", Value::str("a")}}).ok());
    commit(*s);
    ASSERT_TRUE(s->upsert_node(node_n(2), {}, PropertyMap{{"k", Value::str("b")}}).ok());
    using K = UniqueCheck::Kind;
    struct Case {
        const char* name;
        const char* value;
        std::optional<NodeId> exclude;
        K want;
        std::optional<uint64_t> holder;
    };
    // A holder is given just for Taken. "a" is Taken by node 1 for a new node, but Free when node
    // 1 is excluded, as in an update that keeps its own value.
    const Case cases[] = {
        {"committed labelled holder", "a", std::nullopt, K::Taken, 1},
        {"staged node without labels", "b", std::nullopt, K::Taken, 2},
        {"the holder itself", "a", node_n(1), K::Free, {}},
        {"unheld value", "c", std::nullopt, K::Free, {}},
    };
    for (const auto& c : cases) {
        auto r = s->reserve_unique_keys("", {{"k", Value::str(c.value)}}, c.exclude);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
        EXPECT_EQ(r->kind, c.want) << c.name;
        if (c.holder) {
            EXPECT_EQ(r->holder, node_n(*c.holder)) << c.name;
        }
    }
    // The decisions above must leave a complete map behind, so that later ones need no further
    // scan.
    EXPECT_TRUE(s->constraints().has_complete_map(UniqueConstraintKey{"", {"k"}}));
}

// Runs on the first backend only, unlike suites that take the whole list.
INSTANTIATE_TEST_SUITE_P(Stores, AnyLabelReservationTest,
                         ::testing::Values(testing::backends()[0]),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel
