/*
 * Exercises two edits made in place: declaring a property in a schema, and clearing a manifest of
 * search state that no longer agrees with the catalog. Declaring merges with what the label
 * already holds, and a refused name leaves the property list untouched. Clearing starts from the
 * signature a callback returns for each index, and a dropped state takes its segment tables,
 * barrier table and build entry with it.
 */
#include "storage/ingest/schema_edits.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using schema_edit::declare_property;
using schema_edit::revalidate_search_lsm;

TEST(SchemaEditsTest, DeclarePropertyAddsOrWidensFlags) {
    Schema schema;
    schema.labels["Person"] =
        LabelDef{"Person", {PropertyDef{"email", DataType::of(DataType::Kind::Utf8), false, true, false}}};
    // An index on a unique property keeps it unique and its type.
    ASSERT_TRUE(declare_property(schema, "Person", "email", DataType::of(DataType::Kind::Int64),
                                 true, false)
                    .ok());
    // The second call's flags, compared with its results, show the argument order is indexed, then
    // unique. So the first call asks for an index only, and uniqueness survives because flags are
    // merged: the stored unique flag stays and indexed is added.
    const PropertyDef& email = schema.labels["Person"].properties[0];
    EXPECT_TRUE(email.unique);
    EXPECT_TRUE(email.indexed);
    EXPECT_EQ(email.data_type, DataType::of(DataType::Kind::Utf8));
    EXPECT_FALSE(email.nullable);
    // An unknown label is added with the one property, nullable.
    ASSERT_TRUE(declare_property(schema, "City", "name", DataType::of(DataType::Kind::Utf8), false,
                                 true)
                    .ok());
    ASSERT_EQ(schema.labels["City"].properties.size(), 1u);
    EXPECT_TRUE(schema.labels["City"].properties[0].nullable);
    EXPECT_TRUE(schema.labels["City"].properties[0].unique);
}

TEST(SchemaEditsTest, BadNamesAreRefused) {
    struct Case {
        std::string name;
        std::string message;
    };
    const Case cases[] = {
        {"", "core error: schema error: property name must be non-empty"},
        {"lsn", ""},
        {"__x", ""},
    };
    for (const auto& c : cases) {
        Schema schema;
        auto r = declare_property(schema, "L", c.name, DataType::of(DataType::Kind::Utf8), true,
                                  false);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_TRUE(r.error().is<storage_error::Core>()) << c.name;
        // A case without a message checks only the error type, not the wording.
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message(), c.message);
        }
        // The label added first stays; nothing is declared.
        EXPECT_TRUE(schema.labels.count("L")) << c.name;
        // The count check has to come first, since operator[] would itself create a missing label
        // and hide its absence.
        EXPECT_TRUE(schema.labels["L"].properties.empty()) << c.name;
    }
}

TEST(SchemaEditsTest, RevalidateDropsMismatchedSearchStates) {
    // Ids differ only in their first byte, which is enough to identify the surviving tables
    // further down.
    auto id = [](uint8_t b) {
        uuid::Bytes x{};
        x[0] = b;
        return x;
    };
    Manifest m;
    auto state = [&](std::string name, SearchIndexKind kind, std::string sig,
                     std::vector<uint8_t> segs, std::optional<uint8_t> barrier) {
        SearchLsmState s;
        s.index_name = std::move(name);
        s.kind = kind;
        s.catalog_signature = std::move(sig);
        for (uint8_t b : segs) {
            SearchSegmentRef r;
            r.sst_id = id(b);
            s.segments.push_back(r);
        }
        if (barrier) s.compat_barrier_sst_id = id(*barrier);
        return s;
    };
    m.search_lsm = {state("keep1", SearchIndexKind::Text, "ok", {1}, std::nullopt),
                    state("stale", SearchIndexKind::Vector, "old", {2, 3}, 4),
                    state("unknown", SearchIndexKind::Text, "x", {}, std::nullopt),
                    state("keep2", SearchIndexKind::Vector, "ok", {5}, std::nullopt)};
    // Tables 1 to 5 are referenced by the states above, with 4 only as the barrier of "stale".
    // Table 6 belongs to no state, so it shows that unreferenced tables are left alone.
    for (uint8_t b = 1; b <= 6; ++b) {
        SstDescriptor d;
        d.id = id(b);
        m.ssts.push_back(d);
    }
    // The first two entries share a name and signature and differ only in kind, so a match by name
    // alone would remove both.
    m.search_index_builds = {SearchIndexBuildState{SstKind::VectorGraph, "stale", "old", 0},
                             SearchIndexBuildState{SstKind::TextIndex, "stale", "old", 0},
                             SearchIndexBuildState{SstKind::TextIndex, "keep1", "ok", 0}};
    auto dropped = revalidate_search_lsm(
        m, [](const Manifest&, SearchIndexKind, const std::string& name) -> std::optional<std::string> {
            // No signature means the catalog has no such index, which drops the state just as a
            // differing signature does ("old" against "new").
            if (name == "unknown") return std::nullopt;
            return std::string(name == "stale" ? "new" : "ok");
        });
    EXPECT_EQ(dropped, (std::vector<std::string>{"stale", "unknown"}));
    ASSERT_EQ(m.search_lsm.size(), 2u);
    EXPECT_EQ(m.search_lsm[0].index_name, "keep1");
    EXPECT_EQ(m.search_lsm[1].index_name, "keep2");
    std::vector<uint8_t> left;
    for (const auto& d : m.ssts) left.push_back(d.id[0]);
    // Dropping "stale" removes its segments 2 and 3 and its barrier 4; "unknown" had no tables to
    // remove.
    EXPECT_EQ(left, (std::vector<uint8_t>{1, 5, 6}));
    ASSERT_EQ(m.search_index_builds.size(), 2u);
    // The text build named "stale" survives because the dropped state of that name was a vector
    // index.
    EXPECT_EQ(m.search_index_builds[0].kind, SstKind::TextIndex);
    EXPECT_EQ(m.search_index_builds[0].name, "stale");
}

}  // namespace
}  // namespace korvel
