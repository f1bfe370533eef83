#include "query/write/direct_unique.h"

#include <gtest/gtest.h>

#include "storage/ingest/schema_edits.h"
#include "storage/ingest/session_fixture.h"
#include "storage/protocol/manifest_commit.h"

namespace korvel {
namespace {

using testing::node_n;

class DirectUniqueTest : public testing::SessionTest {
protected:
    // Person.email and Employee.email unique; a composite constraint on Pair(a, b).
    std::unique_ptr<WriterSession> session_with_constraints() {
        auto s = open_session();
        auto installed = s->install_prepared_compaction(
            [this](const LoadedManifest& cur, const uuid::Bytes& w) -> StorageResult<LoadedManifest> {
                Manifest next = cur.manifest;
                next.version += 1;
                for (const char* label : {"Person", "Employee"}) {
                    KORVEL_TRY(schema_edit::declare_property(next.schema, label, "email",
                                                             DataType::of(DataType::Kind::Utf8), false, true));
                }
                next.schema.constraints.push_back(Constraint{"pair", "Pair", {"a", "b"}, {}});
                return manifest::commit(ns, WriterIdentity{w, cur.manifest.epoch}, cur, next);
            });
        EXPECT_TRUE(installed.ok()) << (installed.ok() ? "" : installed.error().message());
        return s;
    }
    static std::optional<std::string> write(WriterSession& s, uint64_t n,
                                            std::vector<std::string> labels, PropertyMap props) {
        auto refused = writer::enforce_unique_constraints(s, labels, node_n(n), props);
        EXPECT_TRUE(refused.ok()) << (refused.ok() ? "" : refused.error().message());
        if (!refused.ok()) return "<storage error>";
        if (*refused) return (*refused)->message;
        EXPECT_TRUE(s.upsert_node(node_n(n), labels, std::move(props)).ok());
        return std::nullopt;
    }
};

TEST_P(DirectUniqueTest, RefusesValuesHeldByAnotherNode) {
    auto s = session_with_constraints();
    ASSERT_TRUE(s);
    const PropertyMap ann{{"email", Value::str("ann@x")}};
    EXPECT_FALSE(write(*s, 1, {"Person"}, ann));
    commit(*s);
    EXPECT_EQ(write(*s, 2, {"Person"}, ann), "Person.email = 'ann@x' already exists (unique constraint)");
    // Staged in the open batch counts as held too.
    EXPECT_FALSE(write(*s, 3, {"Person"}, PropertyMap{{"email", Value::str("bob@x")}}));
    EXPECT_EQ(write(*s, 4, {"Employee", "Person"}, PropertyMap{{"email", Value::str("bob@x")}}),
              "Person.email = 'bob@x' already exists (unique constraint)");
    // Re-writing a node with the value it already holds is an update, not a clash.
    EXPECT_FALSE(write(*s, 1, {"Person"}, PropertyMap{{"email", Value::str("ann@x")}, {"age", Value::i64(3)}}));
    // Undeclared labels, other labels and nulls never clash.
    EXPECT_FALSE(write(*s, 5, {"Robot"}, ann));
    EXPECT_FALSE(write(*s, 6, {"Employee"}, ann));
    EXPECT_FALSE(write(*s, 7, {"Person"}, PropertyMap{{"email", Value::null()}}));
    EXPECT_FALSE(write(*s, 8, {"Person"}, PropertyMap{{"email", Value::null()}}));
    // After a tombstone the value is free again.
    ASSERT_TRUE(s->tombstone_node(node_n(1)).ok());
    EXPECT_FALSE(write(*s, 9, {"Person"}, ann));
}

TEST_P(DirectUniqueTest, CompositeKeysAndValuesWithoutAKey) {
    auto s = session_with_constraints();
    ASSERT_TRUE(s);
    const PropertyMap ab{{"a", Value::i64(1)}, {"b", Value::str("x")}};
    EXPECT_FALSE(write(*s, 1, {"Pair"}, ab));
    EXPECT_EQ(write(*s, 2, {"Pair"}, ab),
              "(a = 1, b = 'x') already exists (composite unique constraint on Pair)");
    EXPECT_FALSE(write(*s, 3, {"Pair"}, PropertyMap{{"a", Value::i64(1)}}));  // incomplete key
    EXPECT_FALSE(write(*s, 4, {"Pair"}, PropertyMap{{"a", Value::i64(1)}, {"b", Value::null()}}));
    // A vector forms no key: the label scan decides, with value equality.
    const PropertyMap vec{{"a", Value::vec({1.0f, 2.0f})}, {"b", Value::str("y")}};
    EXPECT_FALSE(write(*s, 5, {"Pair"}, vec));
    EXPECT_EQ(write(*s, 6, {"Pair"}, vec),
              "(a = [1.0, 2.0]"
                  ", b = 'y') already exists (composite unique constraint on Pair)");
    EXPECT_FALSE(write(*s, 5, {"Pair"}, vec));  // its own value
}

// A check that cannot read what it needs fails with the storage error; it is not a violation.
TEST_P(DirectUniqueTest, AFailedReadIsAnErrorNotAViolation) {
    auto s = session_with_constraints();
    ASSERT_TRUE(s);
    // A node in the memtable: the scan of Person must reconcile, so it reads the listed table.
    EXPECT_FALSE(write(*s, 7, {"Employee"}, PropertyMap{{"email", Value::str("eve@x")}}));
    commit(*s);
    auto listed = s->install_prepared_compaction(
        [this](const LoadedManifest& cur, const uuid::Bytes& w) -> StorageResult<LoadedManifest> {
            Manifest next = cur.manifest;
            next.version += 1;
            SstDescriptor table;
            table.kind = SstKind::Nodes;
            table.scope = "Person";
            table.path = "sst/level0/t1.parquet";
            table.row_count = 1;
            table.min_key = node_n(1);
            table.max_key = node_n(9);
            table.kind_specific.value = NodesStats{0};
            next.ssts.push_back(table);
            return manifest::commit(ns, WriterIdentity{w, cur.manifest.epoch}, cur, next);
        });
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    auto checked = writer::enforce_unique_constraints(
        *s, {"Person"}, node_n(2), PropertyMap{{"email", Value::str("ann@x")}});
    ASSERT_FALSE(checked.ok());
    // The table the manifest lists is not in the store.
    EXPECT_TRUE(checked.error().is_store(ObjectStoreError::Kind::NotFound)) << checked.error().message();
    // Labels without constraints read nothing, so they still pass.
    EXPECT_FALSE(write(*s, 3, {"Robot"}, PropertyMap{{"email", Value::str("ann@x")}}));
}

INSTANTIATE_TEST_SUITE_P(Stores, DirectUniqueTest, ::testing::Values(testing::backends()[0]),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel
