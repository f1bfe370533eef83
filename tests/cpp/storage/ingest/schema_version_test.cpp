/*
 * Checks which schema version a node or edge write record carries: the one in the session's
 * manifest by default, or the number given as the last argument, 0 included. A test first commits
 * a manifest with an edited schema, then opens a new session that loads it, stages writes and
 * decodes their records from the overlay. The node test also commits and reopens, and expects the
 * same versions in the replayed memtable.
 */
#include <gtest/gtest.h>

#include "core/write_records.h"
#include "storage/ingest/schema_edits.h"
#include "storage/ingest/session_fixture.h"
#include "storage/protocol/manifest_commit.h"

namespace korvel {
namespace {

using testing::memtable_of;
using testing::node_n;
using testing::SessionTest;

class SchemaVersionTest : public SessionTest {
protected:
    // Publishes a schema edit under schema version `version`, as an earlier writer would have.
    void publish_schema(uint64_t version) {
        // This session only supplies the identity and loaded manifest that the commit builds on;
        // it ends with this call, before the test opens its own.
        auto first = open_session();
        ASSERT_NE(first, nullptr);
        const LoadedManifest& cur = first->manifest_state();
        Manifest next = cur.manifest;
        // The manifest's own version moves on by one, separately from the schema version set
        // below.
        next.version += 1;
        ASSERT_TRUE(schema_edit::declare_property(next.schema, "L", "email",
                                                  DataType::of(DataType::Kind::Utf8), false, true)
                        .ok());
        // Set after the edit, so the published schema carries exactly `version` whatever
        // declare_property left there.
        next.schema.version = version;
        auto committed = manifest::commit(ns, first->identity(), cur, next);
        ASSERT_TRUE(committed.ok()) << committed.error().message();
    }

    // Decodes the schema version from the record of node `n`. A missing entry, a tombstone or an
    // unreadable record fails the test and gives UINT64_MAX, which equals none of the versions
    // compared here.
    static uint64_t version_of(const Memtable& m, uint64_t n) {
        const MemEntry* e = m.get(MemKey::node(node_n(n)));
        EXPECT_TRUE(e != nullptr && e->record);
        if (e == nullptr || !e->record) return UINT64_MAX;
        auto rec = NodeWriteRecord::from_json(*e->record);
        EXPECT_TRUE(rec.ok());
        return rec.ok() ? rec->schema_version : UINT64_MAX;
    }
};

TEST_P(SchemaVersionTest, NodeWritesCarryTheSchemaVersionUnlessTheCallerGivesOne) {
    publish_schema(3);
    auto s = open_session();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->manifest_state().manifest.schema.version, 3u);

    PropertyMap props{{"email", Value::str("a@b")}};
    ASSERT_TRUE(s->upsert_node(node_n(1), {"L"}, props).ok());
    // An explicit 0 must be kept and not taken for "none given"; the 9 below is kept too, though
    // the published schema is at 3.
    ASSERT_TRUE(s->upsert_node(node_n(2), {"L"}, {}, 0).ok());
    ASSERT_TRUE(s->upsert_node(node_n(3), {"L"}, {}, 9).ok());
    EXPECT_EQ(version_of(*s->staged().overlay(), 1), 3u);
    EXPECT_EQ(version_of(*s->staged().overlay(), 2), 0u);
    EXPECT_EQ(version_of(*s->staged().overlay(), 3), 9u);

    // The versions are what the WAL holds: a reopened session replays them unchanged.
    ASSERT_TRUE(s->commit_batch().ok());
    s.reset();
    auto reopened = open_session();
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(version_of(*memtable_of(*reopened), 1), 3u);
    EXPECT_EQ(version_of(*memtable_of(*reopened), 2), 0u);
    EXPECT_EQ(version_of(*memtable_of(*reopened), 3), 9u);
}

TEST_P(SchemaVersionTest, EdgeWritesCarryTheSchemaVersionUnlessTheCallerGivesOne) {
    publish_schema(3);
    auto s = open_session();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->upsert_edge("E", node_n(1), node_n(2), {}).ok());
    ASSERT_TRUE(s->upsert_edge("E", node_n(1), node_n(3), {}, 0).ok());
    auto edge_version = [&](uint64_t dst) {
        const MemEntry* e = s->staged().overlay()->get(MemKey::edge("E", node_n(1), node_n(dst)));
        EXPECT_TRUE(e != nullptr && e->record);
        auto rec = EdgeWriteRecord::from_json(e && e->record ? *e->record : "");
        return rec.ok() ? rec->schema_version : UINT64_MAX;
    };
    EXPECT_EQ(edge_version(2), 3u);
    EXPECT_EQ(edge_version(3), 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, SchemaVersionTest, ::testing::ValuesIn(testing::backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel
