// Edge properties from declared property streams and from the overflow JSON of edge tables.
#include <gtest/gtest.h>

#include "storage/ingest/session_fixture.h"
#include "storage/read/edge_read_fixture.h"

namespace korvel {
namespace {

using testing::node_n;

class DeclaredEdgePropertiesTest : public testing::EdgeSessionTest {
protected:
    // Flushes with "w" declared on edge type R: the tables get a stream for it.
    void flush_declaring_w() {
        auto done = session->flush([&](const LoadedManifest& cur, const uuid::Bytes&, const Memtable& frozen)
                                       -> StorageResult<LoadedManifest> {
            LoadedManifest declared = cur;
            declared.manifest.schema.edge_types["R"] = declaration();
            auto out = KORVEL_TRY(flush::flush_memtable(ns, session->identity(), declared, frozen));
            return std::move(out.committed);
        });
        ASSERT_TRUE(done.ok()) << done.error().message();
    }
    static EdgeTypeDef declaration() {
        EdgeTypeDef def;
        def.name = "R";
        def.properties.push_back(PropertyDef{"w", DataType::of(DataType::Kind::Int64), true});
        return def;
    }
    // The session's committed state, with R declared or not.
    Snapshot snapshot(bool declared) {
        LoadedManifest m = session->manifest_state();
        if (declared) {
            m.manifest.schema.edge_types["R"] = declaration();
        } else {
            m.manifest.schema.edge_types.erase("R");
        }
        return Snapshot(m, session->snapshot().memtable(), ns);
    }
    // `point`: what the edge-point index gives, which keeps every property of the edge.
    void expect_reads(const Snapshot& snap, const PropertyMap& props, const PropertyMap& point,
                      const std::string& what) {
        SCOPED_TRACE(what);
        auto out = snap.edge_lookup_via_sst("R", node_n(1), false);
        ASSERT_TRUE(out.ok()) << out.error().message();
        ASSERT_EQ(out->size(), 1u);
        EXPECT_EQ((*out)[0].properties, props);
        auto in = snap.edge_lookup_via_sst("R", node_n(2), true);
        ASSERT_TRUE(in.ok() && in->size() == 1);
        EXPECT_EQ((*in)[0].properties, props);
        auto scan = snap.scan_edges_with_properties("R");
        ASSERT_TRUE(scan.ok() && scan->size() == 1);
        EXPECT_EQ((*scan)[0].properties, props);
        auto found = snap.lookup_edge("R", node_n(1), node_n(2));
        ASSERT_TRUE(found.ok() && found->has_value());
        EXPECT_EQ((**found).properties, point);
    }
};

TEST_F(DeclaredEdgePropertiesTest, StreamsAndOverflowGiveTheSameMap) {
    const PropertyMap props{{"w", Value::i64(7)}, {"note", Value::str("x")}};
    ASSERT_TRUE(session->upsert_edge("R", node_n(1), node_n(2), props).ok());
    flush_declaring_w();
    // Declared: "w" from its stream, "note" from the overflow JSON. Without the declaration the
    // stream is not read, so "w" is missing.
    expect_reads(snapshot(true), props, props, "declared");
    expect_reads(snapshot(false), {{"note", Value::str("x")}}, props, "undeclared reader");
}

TEST_F(DeclaredEdgePropertiesTest, APropertyDeclaredAfterTheTableComesFromTheOverflow) {
    const PropertyMap props{{"w", Value::i64(7)}, {"note", Value::str("x")}};
    ASSERT_TRUE(session->upsert_edge("R", node_n(1), node_n(2), props).ok());
    flush();
    expect_reads(snapshot(true), props, props, "declared later");
    expect_reads(snapshot(false), props, props, "never declared");
}

}  // namespace
}  // namespace korvel
