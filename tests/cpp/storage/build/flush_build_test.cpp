// The node side of a flush build, uploaded to a memory store and read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "core/hash.h"
#include "core/runtime/runtime.h"
#include "core/runtime/threads.h"
#include "core/write_records.h"
#include "storage/build/flush_build.h"
#include "storage/flush/flush_upload.h"
#include "storage/build/node_objects.h"
#include "storage/sst/bloom/bloom_filter.h"
#include "storage/sst/edges/edge_reader.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/store/memory_store.h"

namespace korvel {
namespace {

// Checks what a flush makes of committed node and edge mutations, from object paths down to byte
// offsets and error text. A FlushBuild test takes inputs(), changes its rows, schema or an
// environment setting, and calls build_flush_objects. Tests that read objects back pass each
// result to upload(), which fills store_ and returns the descriptor; get() then fetches by the
// paths in it. Object names carry the descriptor's id, so expected names are put together after
// the build. The FlushNodeObjects tests use no store and call the record codec and the statistics
// code directly.
NodeId nid(uint8_t n) {
    NodeId id;
    id.bytes[15] = n;
    return id;
}

// The label numbers are positions in the label name list passed beside the rows: with {"A", "B"},
// {0, 1} puts the node under both. A deleted node has no record at all and is built by hand with a
// null pointer.
FlushedNodeMutation live(uint8_t n, uint64_t lsn, PropertyMap props, std::vector<uint32_t> labels) {
    NodeWriteRecord rec{std::move(props), 1, std::move(labels)};
    return FlushedNodeMutation{std::make_shared<const std::string>(rec.to_json()), nid(n), lsn};
}

PropertyDef prop(std::string name, DataType::Kind kind, bool unique, bool indexed) {
    PropertyDef p;
    p.name = std::move(name);
    p.data_type.kind = kind;
    p.nullable = true;
    p.unique = unique;
    p.indexed = indexed;
    return p;
}

// Copies through memcpy because the offsets are often unaligned, such as 19. The bytes are taken
// in host order, so the result is the little-endian value only on a little-endian machine. The
// caller must make sure that at + 8 lies within the text.
uint64_t le64(std::string_view b, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

class FlushBuild : public ::testing::Test {
protected:
    // Environment variables belong to the whole process, so a value from the shell, or from a test
    // that left early through an ASSERT, would otherwise change the sidecar format or make the
    // build fail.
    void SetUp() override {
        unsetenv("KORVEL_LEGACY_PROPERTY_INDEX_MAX_BYTES");
        unsetenv("KORVEL_SIDECAR_SORT_MEMORY_BYTES");
    }

    // Four rows with LSNs 10 to 13: nodes 1 and 2 share the email "x@y", node 3 is a tombstone,
    // and node 4 has an explicit null age. Both labels declare "email" with different kinds and
    // flags, so the build has to merge the two definitions. Tests that change these rows must
    // recompute the counts and offsets they expect.
    flush::FlushBuildInputs inputs() {
        Schema schema;
        LabelDef a{"A", {prop("email", DataType::Kind::Int64, true, false), prop("age", DataType::Kind::Int64, false, false)}};
        LabelDef b{"B", {prop("email", DataType::Kind::Utf8, false, true), prop("ok", DataType::Kind::Bool, false, true)}};
        schema.labels.emplace("A", a);
        schema.labels.emplace("B", b);
        std::vector<FlushedNodeMutation> nodes;
        nodes.push_back(live(1, 10, {{"email", Value::str("x@y")}, {"age", Value::i64(30)}}, {0}));
        nodes.push_back(live(2, 11, {{"email", Value::str("x@y")}, {"ok", Value::boolean(true)}}, {0, 1}));
        nodes.push_back(FlushedNodeMutation{nullptr, nid(3), 12});
        nodes.push_back(live(4, 13, {{"ok", Value::boolean(false)}, {"age", Value::null()}}, {1}));
        return flush::FlushBuildInputs{NamespacePaths("p", "acme"), std::move(nodes), {}, std::move(schema), {"A", "B"}};
    }

    // Uploads every object of `built` and returns the descriptor.
    SstDescriptor upload(BuiltFlushObject built) {
        // EXPECT rather than ASSERT, since a fatal assertion needs a void function and this one
        // returns the descriptor. One failed upload is recorded and the remaining objects are
        // still tried.
        EXPECT_TRUE(flush::upload_built_object(std::move(built.object), *store_).ok());
        if (built.inline_object) {
            EXPECT_TRUE(flush::upload_inline(*built.inline_object, *store_).ok());
        }
        for (auto& o : built.side_objects) {
            auto r = flush::upload_built_object(std::move(o), *store_);
            EXPECT_TRUE(r.ok()) << r.error().message();
        }
        return built.descriptor;
    }

    // Every object must sit under the namespace at its descriptor's path.
    std::string get(const std::string& rel) {
        auto r = store_->get("p/acme/" + rel);
        EXPECT_TRUE(r.ok()) << rel;
        // A missing object gives an empty string after the recorded failure, so callers that slice
        // the text at fixed offsets should check its size first.
        return r.ok() ? r->bytes : std::string();
    }

    StoreHandle store_ = make_memory_store();
};

TEST_F(FlushBuild, NodesTableAndSideObjectsReadBack) {
    auto in = inputs();
    auto built = flush::build_flush_objects(in);
    ASSERT_TRUE(built.ok()) << built.error().message();
    // No edges were given, so the node table is the only built object; its indexes travel with it
    // as side objects.
    ASSERT_EQ(built->size(), 1u);
    SstDescriptor d = upload(std::move((*built)[0]));

    const std::string id = uuid::to_string(d.id);
    EXPECT_EQ(d.path, "sst/level0/" + id + "-nodes.parquet");
    EXPECT_EQ(d.scope, "");
    EXPECT_EQ(d.row_count, 4u);
    // The tombstone for node 3 is counted here and also in row_count and the LSN range, because a
    // delete is a row of the table like any other.
    EXPECT_EQ(std::get<NodesStats>(d.kind_specific.value).tombstone_count, 1u);
    EXPECT_EQ(d.min_lsn, 10u);
    EXPECT_EQ(d.max_lsn, 13u);

    // The table is a readable Parquet file with every property in the overflow column.
    std::string table = get(d.path);
    EXPECT_EQ(table.size(), d.size_bytes);
    EXPECT_TRUE(NodeSstReader::open_in_memory(LabelDef{}, SharedBytes(table)).ok());

    // email: unique Int64 under A, indexed Utf8 under B -> one indexed, not unique definition.
    EXPECT_TRUE(d.unique_property_indices.empty());
    // "email" and "ok" each get one equality index, in that order. "age" is neither unique nor
    // indexed and gets none.
    ASSERT_EQ(d.equality_property_indices.size(), 2u);
    const auto& email = d.equality_property_indices[0];
    EXPECT_EQ(email.property, "email");
    EXPECT_EQ(email.path, "sst/level0/" + id + "-nodes-.eqidx_email.bin");
    EXPECT_EQ(email.distinct_values, 1u);
    ASSERT_TRUE(email.paged.has_value());
    // Legacy equality object: one key with both nodes, ascending.
    std::string legacy = get(email.path);
    ASSERT_EQ(legacy.size(), email.size_bytes);
    // The parts are the key count (8), eight bytes ahead of the key text, the text "x@y" (3), the
    // node count (8) and two 16-byte ids, 59 bytes in all. That puts the key at 16, the node count
    // at 19 and the ids at 27 and 43, the offsets used below.
    ASSERT_EQ(legacy.size(), 8u + 8 + 3 + 8 + 32);
    EXPECT_EQ(le64(legacy, 0), 1u);
    EXPECT_EQ(legacy.substr(16, 3), "x@y");
    EXPECT_EQ(le64(legacy, 19), 2u);
    EXPECT_EQ(legacy.substr(27, 16), nid(1).as_bytes());
    EXPECT_EQ(legacy.substr(43, 16), nid(2).as_bytes());
    EXPECT_EQ(get(email.paged->path).size(), email.paged->size_bytes);
    // ok: keys "b:0" then "b:1".
    std::string ok = get(d.equality_property_indices[1].path);
    EXPECT_EQ(le64(ok, 0), 2u);
    // Booleans are keyed as text, so false sorts ahead of true. The values come from node 4
    // (false) and node 2 (true), which makes two distinct keys.
    EXPECT_EQ(ok.substr(16, 3), "b:0");

    // Small tables carry no filter; a table that has one finds its keys in it.
    if (d.bloom) {
        auto bloom = BloomFilter::decode("bloom", get(d.bloom->path));
        ASSERT_TRUE(bloom.ok());
        EXPECT_TRUE(bloom->contains(nid(1).as_bytes()));
    }

    ASSERT_TRUE(d.label_index.has_value());
    EXPECT_EQ(d.label_index->path, "sst/level0/" + id + "-nodes.labelidx.pidx");
    EXPECT_EQ(d.label_index->posting_count, 4u);
    // Label 0 holds nodes 1 and 2, label 1 holds nodes 2 and 4. Node 2 counts once under each
    // label and the tombstone under none, hence four postings from three live nodes.
    EXPECT_EQ(d.label_index->per_label_counts, (std::vector<std::pair<uint32_t, uint64_t>>{{0, 2}, {1, 2}}));
    EXPECT_EQ(get(d.label_index->path).size(), d.label_index->size_bytes);

    ASSERT_TRUE(d.node_locator.has_value());
    EXPECT_EQ(d.node_locator->path, "sst/level0/" + id + "-nodes.nloc2");
    // The locator has an entry for the tombstone as well, so it counts four and not three; the
    // property pages below do the same.
    EXPECT_EQ(d.node_locator->entry_count, 4u);
    EXPECT_EQ(get(d.node_locator->path).size(), d.node_locator->size_bytes);
    ASSERT_TRUE(d.node_locator->property_pages.has_value());
    const auto& pages = *d.node_locator->property_pages;
    EXPECT_EQ(pages.path, "sst/level0/" + id + "-nodes.npp");
    // The pages name the table they belong to by its id, which ties the two objects together
    // beyond the shared file stem.
    EXPECT_EQ(pages.parent_sst_id, d.id);
    EXPECT_EQ(pages.node_count, 4u);
    EXPECT_EQ(get(pages.path).size(), pages.size_bytes);
}

TEST_F(FlushBuild, UniqueSidecarKeepsTheGreatestNodeAndRespectsTheLegacySwitch) {
    // A null setting leaves the variable unset and gives the legacy file. The value "0" does not
    // count as a limit that is too small: it turns the legacy form off, and the build writes the
    // paged form instead of failing.
    struct Case {
        const char* legacy;
        const char* suffix;
        SidecarFormat format;
    } cases[] = {{nullptr, ".bin", SidecarFormat::Legacy}, {"0", ".pidx", SidecarFormat::PagedV1}};
    for (const auto& c : cases) {
        if (c.legacy) setenv("KORVEL_LEGACY_PROPERTY_INDEX_MAX_BYTES", c.legacy, 1);
        auto in = inputs();
        // Without label B, the unique definition under A is the only one left for "email", so a
        // unique index is built. With both labels present the merged definition is not unique.
        in.schema.labels.erase("B");
        auto built = flush::build_flush_objects(in);
        ASSERT_TRUE(built.ok()) << built.error().message();
        SstDescriptor d = upload(std::move((*built)[0]));
        ASSERT_EQ(d.unique_property_indices.size(), 1u);
        const auto& u = d.unique_property_indices[0];
        // Nodes 1 and 2 both hold "x@y", yet a unique index keeps one entry per key.
        EXPECT_EQ(u.entry_count, 1u);
        EXPECT_EQ(u.format, c.format);
        EXPECT_EQ(u.path, "sst/level0/" + uuid::to_string(d.id) + "-nodes-.idx_email" + c.suffix);
        std::string main = get(u.path);
        EXPECT_EQ(main.size(), u.size_bytes);
        if (c.format == SidecarFormat::Legacy) {
            // With a single entry, the last 16 bytes of the legacy file are the id kept for "x@y".
            // It is node 2, the greater of the two ids.
            EXPECT_EQ(main.substr(main.size() - 16), nid(2).as_bytes());
        }
        unsetenv("KORVEL_LEGACY_PROPERTY_INDEX_MAX_BYTES");
    }
}

TEST_F(FlushBuild, SettingErrors) {
    // Each message is compared in full after the common "precondition failed: " prefix. A limit of
    // 7 cannot hold even the 8-byte key count that opens a legacy equality file. The sort memory
    // value 65535 is one below the least accepted.
    struct Case {
        const char* var;
        const char* value;
        const char* message;
    } cases[] = {
        {"KORVEL_LEGACY_PROPERTY_INDEX_MAX_BYTES", "7",
         "legacy property sidecar requires 8 bytes, above KORVEL_LEGACY_PROPERTY_INDEX_MAX_BYTES=7"},
        {"KORVEL_LEGACY_PROPERTY_INDEX_MAX_BYTES", "1e3",
         "invalid KORVEL_LEGACY_PROPERTY_INDEX_MAX_BYTES=1e3: invalid digit found in string"},
        {"KORVEL_SIDECAR_SORT_MEMORY_BYTES", "65535", "external pair sort memory must be at least 65536 bytes"},
    };
    for (const auto& c : cases) {
        setenv(c.var, c.value, 1);
        auto built = flush::build_flush_objects(inputs());
        // Cleared before the assertion, which may leave the test, so that a failing case cannot
        // pass its setting on to later builds.
        unsetenv(c.var);
        ASSERT_FALSE(built.ok()) << c.value;
        EXPECT_EQ(built.error().message(), std::string("precondition failed: ") + c.message);
    }
    // The exact lower bound must be accepted; together with 65535 above, this pins the limit to
    // the byte.
    setenv("KORVEL_SIDECAR_SORT_MEMORY_BYTES", "65536", 1);
    EXPECT_TRUE(flush::build_flush_objects(inputs()).ok());
}

TEST_F(FlushBuild, AFailureInTheParsedRowsOrInThePagesStopsBoth) {
    // Enough rows that the parsing side runs ahead of the pages and waits for them; one bad row
    // late in the table fails one side, and the build must end with that side's error.
    struct Case {
        const char* what;
        std::string bad_record;  // row 15000
        std::string message;
    } cases[] = {
        {"a property name the pages refuse", NodeWriteRecord{{{"long_name", Value::i64(1)}}, 1, {0}}.to_json(),
         "precondition failed: node 00000000-0000-0000-0000-000000003a98 property 'long_name': node property name "
         "requires 9 bytes; allowed range is 1..=8 (limit KORVEL_NODE_PROPERTY_MAX_NAME_BYTES); no flush can "
         "write this committed node: tombstone node 00000000-0000-0000-0000-000000003a98 or rewrite it within the "
         "limit, then flush again"},
        {"a record that does not parse", "{\"properties\":", ""},
        {"no bad row", "", ""},
    };
    // Applies to every case below. The usual property "age" has three bytes and fits within 8,
    // while "long_name" has nine and does not.
    setenv("KORVEL_NODE_PROPERTY_MAX_NAME_BYTES", "8", 1);
    // With free workers the pages are written beside the parsing; with none (a runtime that
    // cannot start one) on the building thread: the same outcome either way, and no wait on a
    // worker that never comes.
    for (const bool free_workers : {true, false})
    for (const auto& c : cases) {
        std::optional<ScopedThreadStartLimit> no_threads;
        std::optional<Runtime> workerless;
        // The start limit has to be in force before the runtime is made, otherwise the runtime
        // could start its worker. Both live until the end of the loop body, and the Use declared
        // after them is destroyed first, so it never outlasts the runtime it points to.
        if (!free_workers) no_threads.emplace(0), workerless.emplace(1);
        const Runtime::Use use(workerless ? &*workerless : nullptr);
        auto in = inputs();
        in.nodes.clear();
        for (uint32_t i = 0; i < 20000; ++i) {
            NodeId id;
            // Writes the row number big-endian into the last four id bytes, so ids ascend bytewise
            // with the row. Row 15000 is 0x3a98 and gets bytes 0x3a and 0x98 at the end, the id
            // quoted in the expected message.
            for (int b = 0; b < 4; ++b) id.bytes[12 + b] = static_cast<uint8_t>(i >> (24 - 8 * b));
            NodeWriteRecord rec{{{"age", Value::i64(i)}}, 1, {0}};
            // An empty bad_record marks the case without a bad row, where row 15000 is written
            // like its neighbours.
            std::string json = i == 15000 && !c.bad_record.empty() ? c.bad_record : rec.to_json();
            in.nodes.push_back(FlushedNodeMutation{std::make_shared<const std::string>(json), id, i + 1});
        }
        auto built = flush::build_flush_objects(in);
        if (c.bad_record.empty()) {
            ASSERT_TRUE(built.ok()) << built.error().message() << free_workers;
            EXPECT_EQ((*built)[0].descriptor.node_locator->property_pages->node_count, 20000u);
            continue;
        }
        ASSERT_FALSE(built.ok()) << c.what << free_workers;
        if (!c.message.empty()) {
            EXPECT_EQ(built.error().message(), c.message) << c.what << free_workers;
        } else {
            // The parser's wording is not fixed here. The check is that the error does not speak
            // of a node property, which would mean the page side's failure had been reported in
            // place of the parse failure.
            EXPECT_EQ(built.error().message().find("node property"), std::string::npos) << c.what << free_workers;
        }
    }
    unsetenv("KORVEL_NODE_PROPERTY_MAX_NAME_BYTES");
}

TEST_F(FlushBuild, TheFirstBadRowInTableOrderDecidesTheError) {
    // Rows are parsed, converted and encoded in slices side by side; two bad rows in different
    // slices of one round must still report the earlier row, whichever slice ends first.
    const std::string first_bad = "{\"properties\":{\"a\":", later_bad = "[1,2";
    auto in = inputs();
    in.nodes.clear();
    for (uint32_t i = 0; i < 8192; ++i) {
        NodeId id;
        for (int b = 0; b < 4; ++b) id.bytes[12 + b] = static_cast<uint8_t>(i >> (24 - 8 * b));
        std::string json = NodeWriteRecord{{{"age", Value::i64(i)}}, 1, {0}}.to_json();
        if (i == 1000) json = first_bad;
        if (i == 7000) json = later_bad;
        in.nodes.push_back(FlushedNodeMutation{std::make_shared<const std::string>(json), id, i + 1});
    }
    // Taken from the parser itself, so a change in its wording does not break this test; only the
    // choice between rows 1000 and 7000 is checked.
    const std::string expected = StorageError(NodeWriteRecord::from_json(first_bad).error()).message();
    ASSERT_NE(expected, StorageError(NodeWriteRecord::from_json(later_bad).error()).message());
    // Which slice finishes first depends on thread timing, so the same input is built several
    // times to give a wrong order more chances to show.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto built = flush::build_flush_objects(in);
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(built.error().message(), expected);
    }
}

// An absent property map leaves the record null, which makes the edge a tombstone. An empty map is
// different: it still gives a live edge with a record.
FlushedEdgeMutation edge(uint8_t src, uint8_t dst, uint64_t lsn, std::optional<PropertyMap> props) {
    RecordBytes rec;
    if (props) rec = std::make_shared<const std::string>(EdgeWriteRecord{std::move(*props), 1}.to_json());
    return FlushedEdgeMutation{rec, nid(src), nid(dst), lsn};
}

TEST_F(FlushBuild, EdgeRecordsInAnyFormMakeTheSameTables) {
    // Records as the writer makes them are read in one pass; any other form is parsed into a
    // map first. The tables must not tell them apart.
    const std::string canonical =
        EdgeWriteRecord{PropertyMap{{"w", Value::i64(1)}, {"x", Value::i64(7)}, {"y", Value::str("a\"\\\n\u00e9")},
                                    {"z", Value::f64(0.1)}},
                        1}
            .to_json();
    const std::string props = R"("w":1,"x":7,"y":"a\"\\\n\u00e9","z":0.1)";
    // The forms after the canonical one cover reversed key order, a repeated key where the last
    // value wins (w is 0, then 1), an array in place of the object, unknown fields, and extra
    // spaces with other spellings of the same values. The last one has no schema_version, and 1e-1
    // must come out as 0.1.
    const std::string variants[] = {
        canonical,
        R"({"properties":{"z":0.1,"y":"a\"\\\n\u00e9","x":7,"w":1},"schema_version":1})",
        R"({"properties":{"w":0,"w":1,"x":7,"y":"a\"\\\n\u00e9","z":0.1},"schema_version":1})",
        R"([{)" + props + R"(},1])",
        R"({"schema_version":1,"labels":[3],"other":{"a":[1]},"properties":{)" + props + R"(}})",
        R"( { "properties" : { "w" : 1 , "x" : 7 , "y" : "a\u0022\\\né" , "z" : 1e-1 } } )",
    };
    PropertyDef x = prop("x", DataType::Kind::Int64, false, false);
    // Per variant: the forward table's "x" and overflow columns and its edge-point index.
    std::vector<std::string> seen;
    for (const std::string& text : variants) {
        auto in = inputs();
        in.nodes.clear();
        // Type "u" has no definition, so its properties all go to the overflow text, while type
        // "d" declares x and gives it a column. Each record form is thus tested on both ways of
        // storing x.
        for (bool declared : {false, true}) {
            const std::string type = declared ? "d" : "u";
            if (declared) in.schema.edge_types.emplace(type, EdgeTypeDef{type, "A", "B", {x}});
            // The second edge is always in the writer's own form, so most tables mix a record in
            // another form with a canonical one.
            in.edges[type] = {FlushedEdgeMutation{std::make_shared<const std::string>(text), nid(1), nid(2), 4},
                              edge(1, 3, 5, PropertyMap{{"x", Value::i64(2)}})};
        }
        auto built = flush::build_flush_objects(in);
        ASSERT_TRUE(built.ok()) << text << ": " << built.error().message();
        ASSERT_EQ(built->size(), 4u);
        std::string got;
        // Two types with a forward and an inverse table each make four objects; the forward ones
        // stand at 0 and 2.
        for (size_t i : {0u, 2u}) {
            SstDescriptor d = upload(std::move((*built)[i]));
            auto fwd = EdgeSstReader::open(SharedBytes(get(d.path)));
            ASSERT_TRUE(fwd.ok());
            for (const char* column : {"x", "__overflow_json"}) {
                auto rows = EdgePropertyPages::decode_stream(**fwd, column);
                ASSERT_TRUE(rows.ok());
                // A table without the requested column gives no value, as for x in the undeclared
                // type; it adds nothing to the text under comparison.
                if (!rows->has_value()) continue;
                for (const auto& r : **rows) got += r.value_or("<none>") + "|";
            }
            std::string epidx = d.path;
            // The index shares the table's stem: the last seven characters, ".ep.csr", are swapped
            // for ".epidx".
            epidx.replace(epidx.size() - std::string(".ep.csr").size(), std::string::npos, ".epidx");
            got += get(epidx);
        }
        seen.push_back(got);
    }
    // Comparing inside EXPECT_TRUE keeps the raw index bytes out of the failure output; the record
    // text that differed is printed instead.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_TRUE(seen[i] == seen[0]) << variants[i];
}

TEST_F(FlushBuild, EdgeTablesPerTypeInNameOrder) {
    auto in = inputs();
    in.nodes.clear();
    PropertyDef x = prop("x", DataType::Kind::Int64, false, false);
    in.schema.edge_types.emplace("b", EdgeTypeDef{"b", "A", "B", {x}});
    // a: 1->2, 1->3, 4->2 (one tombstone); b: declared x, undeclared y.
    in.edges["b"] = {edge(1, 2, 5, PropertyMap{{"x", Value::i64(7)}, {"y", Value::str("z")}}),
                     edge(2, 1, 6, PropertyMap{{"x", Value::i64(8)}})};
    in.edges["a"] = {edge(1, 2, 1, PropertyMap{{"w", Value::i64(1)}}), edge(1, 3, 2, PropertyMap{}),
                     edge(4, 2, 3, std::nullopt)};
    auto built = flush::build_flush_objects(in);
    ASSERT_TRUE(built.ok()) << built.error().message();
    ASSERT_EQ(built->size(), 4u);
    std::vector<SstDescriptor> d;
    for (auto& b : *built) d.push_back(upload(std::move(b)));
    const SstKind kinds[] = {SstKind::EdgesFwd, SstKind::EdgesInv, SstKind::EdgesFwd, SstKind::EdgesInv};
    const char* scopes[] = {"a", "a", "b", "b"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(d[i].kind, kinds[i]);
        EXPECT_EQ(d[i].scope, scopes[i]);
        // Even positions are forward tables and odd ones inverse. Each table has its own id, so
        // the stem is made afresh from every descriptor.
        const std::string stem = "sst/level0/" + uuid::to_string(d[i].id) + (i % 2 ? "-edges-inv-" : "-edges-fwd-") + scopes[i];
        // Forward tables carry an edge-point index, named from the same stem.
        EXPECT_EQ(d[i].path, stem + (i % 2 ? ".csr" : ".ep.csr"));
        if (i % 2 == 0) {
            EXPECT_FALSE(get(stem + ".epidx").empty());
        }
    }
    const auto& a_fwd = std::get<EdgesStats>(d[0].kind_specific.value);
    // The forward table is keyed by source: edges 1->2, 1->3 and 4->2 have the sources 1 and 4, so
    // there are two keys for three rows, the tombstone included.
    EXPECT_EQ(a_fwd.key_count, 2u);
    EXPECT_EQ(a_fwd.tombstone_count, 1u);
    EXPECT_EQ(d[0].row_count, 3u);

    auto inv = EdgeSstReader::open(SharedBytes(get(d[1].path)));
    ASSERT_TRUE(inv.ok()) << inv.error().message();
    auto rows = (*inv)->scan_edges();
    ASSERT_TRUE(rows.ok());
    std::vector<std::pair<NodeId, NodeId>> pairs;
    for (const auto& r : *rows) pairs.emplace_back(r.key, r.partner);
    // The inverse table is keyed by destination with the source as partner, ordered by key and
    // then partner. The deleted edge 4->2 is still listed as (2, 4), so scan_edges returns
    // tombstones too.
    EXPECT_EQ(pairs, (std::vector<std::pair<NodeId, NodeId>>{{nid(2), nid(1)}, {nid(2), nid(4)}, {nid(3), nid(1)}}));

    // Declared x in its column; y alone in the overflow text; none when nothing is left over.
    auto b_fwd = EdgeSstReader::open(SharedBytes(get(d[2].path)));
    ASSERT_TRUE(b_fwd.ok());
    auto xs = EdgePropertyPages::decode_stream(**b_fwd, "x");
    auto overflow = EdgePropertyPages::decode_stream(**b_fwd, "__overflow_json");
    ASSERT_TRUE(xs.ok() && xs->has_value());
    ASSERT_TRUE(overflow.ok() && overflow->has_value());
    EXPECT_EQ(**xs, (PropertyRows{std::string("7"), std::string("8")}));
    ASSERT_EQ((*overflow)->size(), 2u);
    ASSERT_TRUE((**overflow)[0].has_value());
    EXPECT_NE((**overflow)[0]->find("\"y\""), std::string::npos);
    EXPECT_EQ((**overflow)[0]->find("\"x\""), std::string::npos);
    // The second edge has only the declared x, so its overflow entry is absent rather than an
    // empty JSON object.
    EXPECT_FALSE((**overflow)[1].has_value());
}

TEST(FlushNodeObjects, ExactRecordCodecs) {
    FlushedNodeMutation tomb{nullptr, nid(1), 7};
    auto t = flush::exact_node_record(tomb);
    ASSERT_TRUE(t.ok());
    // A tombstone is the bare 13-byte header: the codec byte, eight bytes of LSN and four more
    // bytes. Record text, if there is any, starts at offset 13.
    EXPECT_EQ(t->size(), 13u);
    EXPECT_EQ((*t)[0], 0);
    EXPECT_EQ(le64(*t, 1), 7u);

    FlushedNodeMutation tiny{std::make_shared<const std::string>("{}"), nid(1), 8};
    auto r = flush::exact_node_record(tiny);
    ASSERT_TRUE(r.ok());
    // Codec 1 stores the text as it is, which suits a two-byte record that compression could not
    // shrink.
    EXPECT_EQ((*r)[0], 1);
    EXPECT_EQ(r->substr(13), "{}");

    FlushedNodeMutation big{std::make_shared<const std::string>(std::string(4000, 'a')), nid(1), 9};
    auto z = flush::exact_node_record(big);
    ASSERT_TRUE(z.ok());
    // Codec 2 is chosen for 4000 equal characters, whose stored form must be shorter than the text
    // alone even with the header added.
    EXPECT_EQ((*z)[0], 2);
    EXPECT_LT(z->size(), 4000u);
}

TEST(FlushNodeObjects, PerLabelStatistics) {
    Schema schema;
    schema.labels.emplace("L", LabelDef{"L", {prop("age", DataType::Kind::Int64, false, false),
                                              prop("unset", DataType::Kind::Utf8, false, false)}});
    std::vector<FlushedNodeMutation> rows{
        live(1, 1, {{"age", Value::i64(5)}}, {0}),
        live(2, 2, {{"age", Value::str("z")}}, {0}),
        live(3, 3, {{"age", Value::null()}}, {0, 1}),
        FlushedNodeMutation{nullptr, nid(4), 4},
    };
    // Label M has no definition and its single node holds only a null age, so it adds no entry;
    // the two results are the properties declared under L.
    auto stats = flush::property_stats(rows, {"L", "M"}, schema);
    ASSERT_TRUE(stats.ok());
    ASSERT_EQ(stats->size(), 2u);
    const auto& age = (*stats)[0];
    EXPECT_EQ(age.property, "age");
    EXPECT_EQ(age.null_count, 1u);
    EXPECT_EQ(age.min, StatScalar::int64(5));  // a later value of another kind leaves the bounds
    EXPECT_EQ(age.max, StatScalar::int64(5));
    EXPECT_TRUE(age.ndv_estimate.has_value());
    const auto& unset = (*stats)[1];
    EXPECT_EQ(unset.property, "unset");
    // A property missing from a record counts as null. The three live rows lack "unset", and the
    // tombstone is not counted.
    EXPECT_EQ(unset.null_count, 3u);
    EXPECT_FALSE(unset.min.has_value());
    EXPECT_FALSE(unset.ndv_estimate.has_value());
}

// Bounds and sketch of each counted kind, fed record by record: the sketch hashes the value's
// little-endian bytes (its text as is), an equal value replaces the lower bound (so -0 follows
// 0), and a non-finite float is counted and sketched but bounds nothing.
TEST(FlushNodeObjects, StatisticsBoundsAndSketchPerKind) {
    // Gives the low n bytes of v, lowest first: le(7, 8) is 07 followed by seven zero bytes. This
    // spells out the hashed bytes independently of the collector.
    auto le = [](uint64_t v, size_t n) {
        std::string out;
        for (size_t k = 0; k < n; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
        return out;
    };
    auto bits = [&](double d) {
        uint64_t b;
        std::memcpy(&b, &d, 8);
        return le(b, 8);
    };
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::vector<Value> values;
        // One entry per value, in order and with repeats, as the collector would hash them. An
        // empty list means the kind is not counted and no statistics are expected.
        std::vector<std::string> hashed;
        std::optional<StatScalar> min, max;
    };
    const std::vector<Case> cases{
        {"bool", {Value::boolean(true), Value::boolean(false)}, {"\1", std::string(1, '\0')},
         StatScalar::boolean(false), StatScalar::boolean(true)},
        {"int", {Value::i64(7), Value::i64(-3), Value::i64(7)}, {le(7, 8), le(static_cast<uint64_t>(-3), 8), le(7, 8)},
         StatScalar::int64(-3), StatScalar::int64(7)},
        {"float", {Value::f64(inf), Value::f64(2.5), Value::f64(-inf), Value::f64(0.5)},
         {bits(inf), bits(2.5), bits(-inf), bits(0.5)}, StatScalar::float64(0.5), StatScalar::float64(2.5)},
        {"text", {Value::str("pear"), Value::str("a long text past the short-string buffer"), Value::str("zz")},
         {"pear", "a long text past the short-string buffer", "zz"},
         StatScalar::utf8("a long text past the short-string buffer"), StatScalar::utf8("zz")},
        {"bytes", {Value::bytes(std::string("\x02\x00", 2)), Value::bytes("\x01")}, {std::string("\x02\x00", 2), "\x01"},
         StatScalar::binary("\x01"), StatScalar::binary(std::string("\x02\x00", 2))},
        {"date", {Value::date(-2), Value::date(40)}, {le(static_cast<uint32_t>(-2), 4), le(40, 4)},
         StatScalar::date32(-2), StatScalar::date32(40)},
        {"datetime", {Value::date_time(9), Value::date_time(1)}, {le(9, 8), le(1, 8)},
         StatScalar::timestamp_micros(1), StatScalar::timestamp_micros(9)},
        {"only non-finite", {Value::f64(inf)}, {bits(inf)}, std::nullopt, std::nullopt},
        {"uncounted kind", {Value::vec({1.0f})}, {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        flush::PropertyStatsCollector collector;
        // The null property q runs along in every record to show that it does not leak into the
        // null count of p, which must stay 0.
        for (const auto& v : c.values) collector.add(NodeWriteRecord{{{"p", v}, {"q", Value::null()}}, 1, {0}});
        auto stats = std::move(collector).finish({"L"}, Schema{});
        HllSketch expected;
        for (const auto& h : c.hashed) expected.add_hash(xxh3_64(h));
        const auto p = std::find_if(stats.begin(), stats.end(), [](const auto& s) { return s.property == "p"; });
        if (c.hashed.empty()) {
            EXPECT_EQ(p, stats.end());
            continue;
        }
        ASSERT_NE(p, stats.end());
        EXPECT_EQ(p->null_count, 0u);
        EXPECT_EQ(p->min, c.min);
        EXPECT_EQ(p->max, c.max);
        // The encoded sketches are compared whole, so a different hash, byte width or byte order
        // in the collector would show up here even if the estimate came out close.
        EXPECT_EQ(p->ndv_estimate, expected.encode());
    }

    flush::PropertyStatsCollector zeros;
    zeros.add(NodeWriteRecord{{{"p", Value::f64(0.0)}}, 1, {0}});
    zeros.add(NodeWriteRecord{{{"p", Value::f64(-0.0)}}, 1, {0}});
    auto z = std::move(zeros).finish({"L"}, Schema{});
    ASSERT_EQ(z.size(), 1u);
    ASSERT_TRUE(z[0].min && z[0].max);
    // 0.0 and -0.0 compare equal, so only the sign bit tells which was kept. The later -0.0
    // replaces the lower bound, while the upper bound stays at the first 0.0.
    EXPECT_TRUE(std::signbit(z[0].min->f));
    EXPECT_FALSE(std::signbit(z[0].max->f));
}

}  // namespace
}  // namespace korvel
