// The two tables of an edge type built by a flush, read back and checked against the edges
// they were made from, whether the records are parsed once for both tables or by each.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/record_json.h"
#include "core/write_records.h"
#include "storage/build/edge_objects.h"
#include "storage/flush/check_counter.h"
#include "storage/flush/flush_upload.h"
#include "storage/sst/edges/edge_point_record.h"
#include "storage/sst/edges/edge_reader.h"
#include "storage/sst/paged_index/paged_lookup.h"
#include "storage/sst/paged_index/paged_test_util.h"
#include "storage/store/memory_store.h"

namespace korvel {
namespace {

NodeId nid(uint32_t n) {
    NodeId id;
    for (int b = 0; b < 4; ++b) id.bytes[12 + b] = static_cast<uint8_t>(n >> (24 - 8 * b));
    id.bytes[0] = 0x01;
    return id;
}

struct ModelEdge {
    NodeId src, dst;
    uint64_t lsn;
    std::optional<PropertyMap> props;  // none: a tombstone
};

std::string text_of(const PropertyMap& m) {
    std::string s;
    record_json::serialize_property_map(m, s);
    return s;
}

// Edges over a few hundred sources with targets out of source order, so the inverse table
// reorders them and rows span several property pages. Some are tombstones, some carry no
// property, some only the declared one, and some records put their keys out of order (read
// through a map rather than in one pass).
std::vector<ModelEdge> model_edges() {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (uint32_t i = 0; i < 6000; ++i) pairs.emplace_back(i / 7, (i * 7919u + 13) % 1500);
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    std::vector<ModelEdge> out;
    for (size_t i = 0; i < pairs.size(); ++i) {
        ModelEdge e{nid(pairs[i].first), nid(pairs[i].second), 100 + i, PropertyMap{}};
        if (i % 17 == 3) e.props.reset();
        else if (i % 5 != 0) e.props->emplace("x", Value::i64(static_cast<int64_t>(i)));
        if (e.props && i % 3 != 0) e.props->emplace("y", Value::str(std::string(i % 50, 'a' + i % 26)));
        if (e.props && i % 11 == 0) e.props->emplace("a", Value::f64(i * 0.5));
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<FlushedEdgeMutation> mutations(const std::vector<ModelEdge>& model) {
    std::vector<FlushedEdgeMutation> out;
    for (size_t i = 0; i < model.size(); ++i) {
        const ModelEdge& e = model[i];
        RecordBytes rec;
        if (e.props) {
            std::string json = EdgeWriteRecord{*e.props, 1}.to_json();
            if (i % 29 == 0 && e.props->size() > 1) {
                // The same properties with their keys in descending order.
                json = "{\"schema_version\":1,\"properties\":{";
                bool first = true;
                for (auto it = e.props->rbegin(); it != e.props->rend(); ++it) {
                    if (!first) json += ',';
                    first = false;
                    json += "\"" + it->first + "\":";
                    it->second.serialize(json);
                }
                json += "}}";
            }
            rec = std::make_shared<const std::string>(std::move(json));
        }
        out.push_back(FlushedEdgeMutation{rec, e.src, e.dst, e.lsn});
    }
    return out;
}

class FlushEdgeObjects : public ::testing::Test {
protected:
    // Uploads one built object with its side objects; returns the table's bytes and, for a
    // forward table, its edge-point index's.
    std::pair<std::string, std::string> upload(BuiltFlushObject built) {
        std::string index_key;
        for (const auto& o : built.side_objects)
            if (o.location.ends_with(".epidx")) index_key = o.location;
        const std::string key = built.object.location;
        EXPECT_TRUE(flush::upload_built_object(std::move(built.object), *store_).ok());
        for (auto& o : built.side_objects) EXPECT_TRUE(flush::upload_built_object(std::move(o), *store_).ok());
        auto get = [&](const std::string& k) {
            auto r = store_->get(k);
            EXPECT_TRUE(r.ok()) << k;
            return r.ok() ? r->bytes : std::string();
        };
        return {get(key), index_key.empty() ? std::string() : get(index_key)};
    }

    StoreHandle store_ = make_memory_store();
};

TEST_F(FlushEdgeObjects, TablesHoldEachEdgeWithItsOwnProperties) {
    const std::vector<ModelEdge> model = model_edges();
    const std::vector<FlushedEdgeMutation> edges = mutations(model);
    PropertyDef x;
    x.name = "x";
    x.data_type.kind = DataType::Kind::Int64;
    x.nullable = true;
    const EdgeTypeDef typed{"T", "A", "B", {x}};
    struct Case {
        const char* what;
        const EdgeTypeDef* declared;
        uint64_t parse_once_max_bytes;
    } cases[] = {
        {"declared, parsed once", &typed, flush::kEdgeParseOnceMaxBytes},
        {"declared, parsed per table", &typed, 0},
        {"undeclared, parsed once", nullptr, flush::kEdgeParseOnceMaxBytes},
        {"undeclared, parsed per table", nullptr, 0},
        // A slice goes over its share midway: every table parses for itself after all.
        {"undeclared, over the budget midway", nullptr, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto built = flush::build_edge_ssts(NamespacePaths("p", "acme"), "T", c.declared, edges, c.parse_once_max_bytes);
        ASSERT_TRUE(built.ok()) << built.error().message();
        ASSERT_EQ(built->size(), 2u);
        for (size_t t = 0; t < 2; ++t) {
            const bool inverse = t == 1;
            SCOPED_TRACE(inverse ? "inverse" : "forward");
            auto [table, index] = upload(std::move((*built)[t]));
            auto reader = EdgeSstReader::open(SharedBytes(table));
            ASSERT_TRUE(reader.ok()) << reader.error().message();

            // The model's rows in the table's order: by (source, target), or (target, source).
            std::vector<const ModelEdge*> order;
            for (const ModelEdge& e : model) order.push_back(&e);
            if (inverse)
                std::stable_sort(order.begin(), order.end(), [](const ModelEdge* a, const ModelEdge* b) {
                    return a->dst != b->dst ? a->dst < b->dst : a->src < b->src;
                });
            std::vector<EdgeScanRow> want_rows;
            PropertyRows want_x, want_overflow;
            for (const ModelEdge* e : order) {
                want_rows.push_back(EdgeScanRow{inverse ? e->dst : e->src, inverse ? e->src : e->dst, e->lsn, !e->props});
                PropertyMap rest;
                std::optional<std::string> xv;
                if (e->props)
                    for (const auto& [name, value] : *e->props) {
                        if (c.declared && name == "x") {
                            xv.emplace();
                            value.serialize(*xv);
                        } else {
                            rest.emplace(name, value);
                        }
                    }
                want_x.push_back(xv);
                want_overflow.push_back(rest.empty() ? std::nullopt : std::optional<std::string>(text_of(rest)));
            }
            auto rows = (*reader)->scan_edges();
            ASSERT_TRUE(rows.ok());
            EXPECT_TRUE(*rows == want_rows);
            auto column = [&](const char* name) {
                auto got = EdgePropertyPages::decode_stream(**reader, name);
                EXPECT_TRUE(got.ok());
                return got.ok() && got->has_value() ? **got : PropertyRows(model.size());
            };
            EXPECT_TRUE(column("__overflow_json") == want_overflow);
            EXPECT_TRUE(column("x") == (c.declared ? want_x : PropertyRows(model.size())));

            if (inverse) {
                EXPECT_TRUE(index.empty());
                continue;
            }
            // The edge-point index: every edge's LSN and all its properties as one object.
            paged_test::ProbedBytesSource src(index);
            std::vector<std::string> keys;
            for (const ModelEdge& e : model) keys.push_back(std::string(e.src.as_bytes()) + std::string(e.dst.as_bytes()));
            auto found = paged_index::lookup(std::nullopt, src, keys, 0, PagedIndexKind::EdgePoint);
            ASSERT_TRUE(found.ok()) << found.error().message();
            size_t wrong = 0;
            for (size_t i = 0; i < model.size(); ++i) {
                auto it = found->values.find(keys[i]);
                if (it == found->values.end()) {
                    ++wrong;
                    continue;
                }
                auto rec = edge_point::decode_record("<test>", it->second);
                const std::string payload = model[i].props ? text_of(*model[i].props) : "";
                if (!rec.ok() || rec->lsn != model[i].lsn || rec->tombstone != !model[i].props || rec->payload != payload)
                    ++wrong;
            }
            EXPECT_EQ(wrong, 0u);
        }
    }
}

TEST_F(FlushEdgeObjects, TheFirstBadRecordInMemtableOrderDecidesTheError) {
    // Records are parsed in slices side by side; of two bad records in different slices the
    // earlier one is reported, whichever slice ends first.
    const std::string first_bad = "{\"properties\":{\"a\":", later_bad = "[1,2";
    const std::string expected = StorageError(EdgeWriteRecord::from_json(first_bad).error()).message();
    ASSERT_NE(expected, StorageError(EdgeWriteRecord::from_json(later_bad).error()).message());
    std::vector<FlushedEdgeMutation> edges = mutations(model_edges());
    ASSERT_GT(edges.size(), 4000u);
    edges[1000].record = std::make_shared<const std::string>(first_bad);
    edges[edges.size() - 10].record = std::make_shared<const std::string>(later_bad);
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto built = flush::build_edge_ssts(NamespacePaths("p", "acme"), "T", nullptr, edges);
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(built.error().message(), expected);
    }
}

// The inverse order sorted in blocks and merged a piece at a time, for sizes around the block
// and piece sizes, is the order of one stable sort by (target, source); the edges repeat
// targets and sources, and some pairs, so every tie-break is used. Cut at any of its checks it
// stops with Cancelled.
TEST(InverseOrder, BlocksAndMergePiecesGiveTheOneSortOrderAndStopAtEveryCheck) {
    struct Case {
        size_t edges, block, piece;
    };
    const Case cases[] = {{0, 4, 3},   {1, 4, 3},    {4, 4, 3},   {5, 4, 3},      {9, 4, 3},
                          {31, 4, 5},  {64, 8, 64},  {65, 8, 7},  {300, 16, 1},   {1000, 7, 50},
                          {1000, 2048, 50}, {9000, 512, 1000}};
    for (const auto& [n, block, piece] : cases) {
        SCOPED_TRACE(std::to_string(n) + " edges, blocks of " + std::to_string(block) + ", pieces of " +
                     std::to_string(piece));
        std::vector<FlushedEdgeMutation> edges;
        for (size_t i = 0; i < n; ++i) {
            // A target's high word or low word alone decides, or neither and then the source.
            NodeId dst = nid(static_cast<uint32_t>((i * 7919) % 37));
            dst.bytes[3] = static_cast<uint8_t>(i % 3);
            edges.push_back(FlushedEdgeMutation{nullptr, nid(static_cast<uint32_t>((i * 31) % 11)), dst, i + 1});
        }
        std::vector<uint32_t> expected(n);
        for (size_t i = 0; i < n; ++i) expected[i] = static_cast<uint32_t>(i);
        std::stable_sort(expected.begin(), expected.end(), [&](uint32_t a, uint32_t b) {
            if (edges[a].dst != edges[b].dst) return edges[a].dst < edges[b].dst;
            return edges[a].src < edges[b].src;
        });

        CancelToken never;
        const query_deadline::CancelScope whole_scope(never);
        uint64_t checks = 0;
        {
            testing::CheckCounter counter(never, 0);
            auto whole = flush::inverse_order(edges, block, piece);
            ASSERT_TRUE(whole.ok()) << whole.error().message();
            EXPECT_EQ(*whole, expected);
            checks = counter.checks();
        }
        for (uint64_t at = 1; at <= checks; ++at) {
            CancelToken token;
            const query_deadline::CancelScope scope(token);
            testing::CheckCounter counter(token, at);
            auto cut = flush::inverse_order(edges, block, piece);
            ASSERT_FALSE(cut.ok()) << "check " << at;
            EXPECT_TRUE(cut.error().is<storage_error::Cancelled>()) << cut.error().message();
        }
        // A check before every block past the first and every merge piece: none waits long.
        if (n > block) {
            EXPECT_GE(checks, (n - 1) / block + (n + piece - 1) / piece);
        }
    }
}

}  // namespace
}  // namespace korvel
