// Labels, edge types and property names become parts of object names (edge tables, their
// edge-point indexes and blooms, property side-cars), stored under escaped keys. Every read must
// find them after a flush and after a reopen, and every path a descriptor holds must name a
// stored object.
#include <gtest/gtest.h>

#include "storage/cache/cache_env.h"
#include "storage/read/edge_point.h"
#include "storage/read/property_read_fixture.h"

namespace korvel::testing {
namespace {

// Non-ASCII, the local store's staging mark, the escape character itself, a space and a slash.
const std::vector<std::string> kNames = {"caf\xC3\xA9", "a#b", "a%b", "a b", "a/b"};

std::string unique_of(const std::string& name) { return name + "~u"; }

class EscapedNamesTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        commit_schema(open_session(), ns, [](Schema& schema) {
            const auto utf8 = DataType::of(DataType::Kind::Utf8);
            for (const auto& name : kNames) {
                ASSERT_TRUE(schema_edit::declare_property(schema, name, name, utf8, true, false).ok());
                ASSERT_TRUE(schema_edit::declare_property(schema, name, unique_of(name), utf8, false, true).ok());
            }
        });
    }

    // Per name k: nodes 10k+1 and 10k+2 with that label and both properties, and one edge of
    // that type from the first to the second with a property of that name.
    void write(WriterSession& s) {
        for (size_t k = 0; k < kNames.size(); ++k) {
            const std::string& name = kNames[k];
            for (uint64_t i : {1, 2}) {
                PropertyMap props{{name, Value::str("v" + std::to_string(i))},
                                  {unique_of(name), Value::str("u" + std::to_string(i))}};
                ASSERT_TRUE(s.upsert_node(node_n(10 * k + i), {name}, props).ok());
            }
            ASSERT_TRUE(s.upsert_edge(name, node_n(10 * k + 1), node_n(10 * k + 2),
                                      PropertyMap{{name, Value::i64(static_cast<int64_t>(k))}})
                            .ok());
        }
        commit(s);
    }

    void expect_reads(WriterSession& s, const std::string& when) {
        auto adjacency = std::make_shared<AdjacencyCache>(64 << 20);
        for (size_t k = 0; k < kNames.size(); ++k) {
            const std::string& name = kNames[k];
            SCOPED_TRACE(when + ", name '" + name + "'");
            const NodeId a = node_n(10 * k + 1), b = node_n(10 * k + 2);
            Snapshot snap = s.snapshot();
            snap.set_shared_node_cache(nullptr, 0);

            auto scanned = snap.scan_label(name);
            ASSERT_TRUE(scanned.ok()) << scanned.error().message();
            EXPECT_EQ(scanned->size(), 2u);
            auto one = snap.lookup_node(name, a);
            ASSERT_TRUE(one.ok()) << one.error().message();
            ASSERT_TRUE(one->has_value());
            EXPECT_EQ((*one)->properties.at(name), Value::str("v1"));
            auto equal = snap.lookup_nodes_by_property(name, name, "v2");
            ASSERT_TRUE(equal.ok()) << equal.error().message();
            ASSERT_EQ(equal->size(), 1u);
            EXPECT_EQ(equal->front().id, b);
            auto unique = snap.lookup_node_by_property(name, unique_of(name), "u1");
            ASSERT_TRUE(unique.ok()) << unique.error().message();
            ASSERT_TRUE(unique->has_value());
            EXPECT_EQ((*unique)->id, a);

            const EdgeRecord want{name, a, b, PropertyMap{{name, Value::i64(static_cast<int64_t>(k))}}, 0};
            auto same = [&](const EdgeRecord& e) { return e.src == want.src && e.dst == want.dst; };
            auto edges = snap.scan_edges_with_properties(name);
            ASSERT_TRUE(edges.ok()) << edges.error().message();
            ASSERT_EQ(edges->size(), 1u);
            EXPECT_TRUE(same(edges->front()));
            EXPECT_EQ(edges->front().properties, want.properties);
            auto out = snap.out_edges(name, a);
            ASSERT_TRUE(out.ok()) << out.error().message();
            ASSERT_EQ(out->size(), 1u);
            EXPECT_EQ(out->front().properties, want.properties);
            auto in = snap.in_edges(name, b);
            ASSERT_TRUE(in.ok()) << in.error().message();
            ASSERT_EQ(in->size(), 1u);
            EXPECT_TRUE(same(in->front()));
            auto point = snap.lookup_edge(name, a, b);
            ASSERT_TRUE(point.ok()) << point.error().message();
            ASSERT_TRUE(point->has_value());
            auto points = snap.batch_edge_point_lookup_via_sst(name, {EdgePointKey{a, b}, EdgePointKey{b, a}}, true);
            ASSERT_TRUE(points.ok()) << points.error().message();
            ASSERT_EQ(points->size(), 2u);
            ASSERT_TRUE((*points)[0].has_value());
            EXPECT_EQ((*points)[0]->properties, want.properties);
            EXPECT_FALSE((*points)[1].has_value());
            auto counted = snap.count_edges(name);
            ASSERT_TRUE(counted.ok()) << counted.error().message();
            EXPECT_EQ(*counted, 1u);
            snap.set_adjacency_cache(adjacency, cache::adjacency_enabled());
            auto csr = snap.edge_lookup_via_csr(name, b, true);
            ASSERT_TRUE(csr.ok()) << csr.error().message();
            ASSERT_EQ(csr->size(), 1u);
            EXPECT_TRUE(same(csr->front()));
        }

        // Every object a descriptor names is where the reads look for it.
        Snapshot snap = s.snapshot();
        size_t named = 0;
        auto expect_stored = [&](const std::string& relative) {
            ++named;
            EXPECT_TRUE(inner->head(snap.location_of(relative)).ok()) << when << ": " << relative;
        };
        for (const SstDescriptor& d : s.manifest_state().manifest.ssts) {
            expect_stored(d.path);
            if (d.bloom) expect_stored(d.bloom->path);
            for (const auto& u : d.unique_property_indices) expect_stored(u.path);
            for (const auto& e : d.equality_property_indices) expect_stored(e.path);
        }
        EXPECT_GE(named, 4 * kNames.size());
    }
};

TEST_P(EscapedNamesTest, EveryReadFindsTheObjectsAfterFlushAndReopen) {
    auto s = open_session();
    write(*s);
    auto flushed = flush_session(*s, ns);
    ASSERT_TRUE(flushed.ok()) << flushed.error().message();
    // An edge table's name holds its type, escaped in the key: "a/b" makes a folder.
    bool escaped = false;
    for (const auto& key : keys("acme/sst/level0")) escaped = escaped || key.find("-edges-fwd-a%23b") != std::string::npos;
    EXPECT_TRUE(escaped);
    expect_reads(*s, "after the flush");
    s.reset();
    auto again = open_session();
    ASSERT_NE(again, nullptr);
    expect_reads(*again, "after a reopen");
}

INSTANTIATE_TEST_SUITE_P(Stores, EscapedNamesTest, ::testing::ValuesIn(backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::testing
