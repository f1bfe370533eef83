/*
 * Checks the strings and numbers that identify a search index definition: catalog signatures,
 * descriptor JSON and legacy base fingerprints. Text indexes have two signatures: a build form
 * made from the descriptor alone, and a state form that continues the same hash input with the
 * label's filter schema. Vector indexes have one signature, which includes that schema. One test
 * rebuilds the hash input by hand to fix its bytes, and the others change one input at a time to
 * show what each result depends on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/blake3.h"
#include "core/hex.h"
#include "core/little_endian.h"
#include "search_lsm_fixtures.h"
#include "storage/search_lsm/catalog_signature.h"

namespace korvel {
namespace {

using namespace search_lsm_test;
using namespace search_lsm;

// The lookup result is dereferenced without a check, so these helpers need a manifest with exactly
// one index of that kind and name.
std::string text_state_sig(const Manifest& m) { return *catalog_signature_for(m, SearchIndexKind::Text, "docs"); }
std::string vector_sig(const Manifest& m) { return *catalog_signature_for(m, SearchIndexKind::Vector, "emb"); }

TEST(SearchCatalogSignature, Form) {
    const Manifest m = valid_manifest();
    for (const std::string& sig : {text_state_sig(m), vector_sig(m), text_catalog_signature(m.text_indexes[0])}) {
        // 14 characters of prefix and a 32-byte digest in hex make 78, and the hex digits start at
        // index 14.
        ASSERT_EQ(sig.size(), 78u);
        EXPECT_TRUE(sig.starts_with("search-lsm-v1:"));
        EXPECT_EQ(sig.find_first_not_of("0123456789abcdef", 14), std::string::npos) << sig;
    }
    // The vector signature has one form; the text forms differ even without filter properties.
    EXPECT_EQ(vector_sig(m), vector_catalog_signature(m.schema.labels, m.vector_indexes[0]));
    // Without labels the filter schema is empty, yet the forms still differ because the state form
    // also hashes a section marker and a zero count.
    Manifest bare = m;
    bare.schema.labels.clear();
    EXPECT_NE(text_state_sig(bare), text_catalog_signature(bare.text_indexes[0]));
}

// The build form of the text signature, fed byte by byte as stored signatures were.
TEST(SearchCatalogSignature, TextBuildFormBytes) {
    // The properties are deliberately unsorted and repeated. The expected input holds the count 2
    // followed by "a" and "b", so sorting and removing repeats come before both the count and the
    // hash.
    const TextIndexDescriptor d{"t", "L", {"b", "a", "b"}};
    std::string fed = "korvel-search-lsm-catalog";
    // The explicit length keeps the zero byte, at which a plain literal would end.
    fed += std::string("\x01\x00\x01", 3);
    // Each text is preceded by its length as a u64, so neighbouring strings cannot run together:
    // "t","L" and "tL","" give different input.
    auto text = [&](std::string_view s) {
        le::append_u64(fed, s.size());
        fed += s;
    };
    text("t");
    text("L");
    fed += std::string("\x01\x00", 2);
    le::append_u64(fed, 2);
    text("a");
    text("b");
    // Hashing the whole buffer in one update gives the same digest as feeding it in pieces, so the
    // test does not depend on how the code splits its updates.
    blake3::Hasher h;
    h.update(fed);
    const auto digest = h.finalize();
    const std::string expected =
        "search-lsm-v1:" + hex::encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    EXPECT_EQ(text_catalog_signature(d), expected);

    // The state form goes on with the section marker and the label's (empty) filter schema.
    Manifest m;
    m.text_indexes.push_back(d);
    // fed still holds the complete build form, so this append relies on the steps above. The
    // manifest has no label "L", which is why the count that follows is 0.
    fed += std::string("\x01\x00", 2);
    le::append_u64(fed, 0);
    blake3::Hasher h2;
    h2.update(fed);
    const auto d2 = h2.finalize();
    EXPECT_EQ(*catalog_signature_for(m, SearchIndexKind::Text, "t"),
              "search-lsm-v1:" + hex::encode(std::string_view(reinterpret_cast<const char*>(d2.data()), d2.size())));
}

// Every block starts from its own copy of the base manifest, so its effects do not add up with
// those of other blocks.
TEST(SearchCatalogSignature, WhatChangesWhich) {
    const Manifest base = valid_manifest();
    const std::string text_build = text_catalog_signature(base.text_indexes[0]);
    const std::string text_json = text_descriptor_json(base.text_indexes[0]);
    const std::string vec_json = vector_descriptor_json(base.schema.labels, base.vector_indexes[0]);

    {  // Reordered and repeated properties: same signatures, other JSON.
        Manifest m = base;
        m.text_indexes[0].properties = {"body", "title", "body"};
        EXPECT_EQ(text_catalog_signature(m.text_indexes[0]), text_build);
        EXPECT_EQ(text_state_sig(m), text_state_sig(base));
        EXPECT_NE(text_descriptor_json(m.text_indexes[0]), text_json);
    }
    {  // A new filterable property: vector and text state form change, text build form does not.
        Manifest m = base;
        m.schema.labels["Doc"].properties.push_back(prop("lang", DataTypeKind::Utf8, true, false));
        EXPECT_NE(vector_sig(m), vector_sig(base));
        EXPECT_NE(text_state_sig(m), text_state_sig(base));
        EXPECT_EQ(text_catalog_signature(m.text_indexes[0]), text_build);
    }
    {  // A unique indexed property: no signature changes, but the vector JSON lists it.
        Manifest m = base;
        m.schema.labels["Doc"].properties.push_back(prop("code", DataTypeKind::Utf8, true, true));
        EXPECT_EQ(vector_sig(m), vector_sig(base));
        EXPECT_EQ(text_state_sig(m), text_state_sig(base));
        EXPECT_NE(vector_descriptor_json(m.schema.labels, m.vector_indexes[0]), vec_json);
    }
    {  // A label the schema lacks hashes like a label without filterable properties.
        // A missing label is not an error: clearing the schema and keeping only an unindexed
        // property lead to the same empty filter list.
        Manifest lacking = base, plain = base;
        lacking.schema.labels.clear();
        plain.schema.labels["Doc"].properties = {prop("body", DataTypeKind::Utf8, false, false)};
        EXPECT_EQ(vector_sig(lacking), vector_sig(plain));
        EXPECT_EQ(text_state_sig(lacking), text_state_sig(plain));
    }
    {  // Every build parameter counts, alpha by its bits.
        Manifest m = base;
        // -0.0 and 0.0 compare equal as floats but differ in the sign bit, so only hashing the
        // bits tells them apart.
        m.vector_indexes[0].alpha = -0.0f;
        Manifest z = base;
        z.vector_indexes[0].alpha = 0.0f;
        EXPECT_NE(vector_sig(m), vector_sig(z));
        z.vector_indexes[0].quantization = Quantization::Int8;
        EXPECT_NE(vector_sig(z), vector_sig(m));
    }
    {  // Missing or ambiguous descriptors give nothing.
        // Two text indexes named "docs" make the lookup ambiguous, and it returns nothing rather
        // than the first. Kind is part of the lookup, so "docs" is unknown as a vector index and
        // "emb" is still found.
        Manifest m = base;
        m.text_indexes.push_back(m.text_indexes[0]);
        EXPECT_FALSE(catalog_signature_for(m, SearchIndexKind::Text, "docs"));
        EXPECT_FALSE(catalog_signature_for(m, SearchIndexKind::Vector, "docs"));
        EXPECT_TRUE(catalog_signature_for(m, SearchIndexKind::Vector, "emb"));
    }
}

TEST(SearchCatalogSignature, DescriptorJson) {
    Manifest m = valid_manifest();
    EXPECT_EQ(text_descriptor_json(m.text_indexes[0]), R"({"name":"docs","label":"Doc","properties":["title","body"]})");
    // This property is unique but not indexed and is still listed, so the JSON covers more than
    // the filterable properties. The list is sorted by name and keeps both entries called "flag",
    // whereas native_filter_properties merges such repeats.
    m.schema.labels["Doc"].properties.push_back(prop("flag", DataTypeKind::LargeUtf8, false, true));
    EXPECT_EQ(vector_descriptor_json(m.schema.labels, m.vector_indexes[0]),
              R"([{"name":"emb","label":"Doc","property":"vec","dim":4,"metric":"cosine","r":16,"l_build":32,)"
              R"("alpha":1.2,"quantization":"none"},[["flag","Bool",true,false],["flag","LargeUtf8",false,true],)"
              R"(["tag","Utf8",true,true],["title","Utf8",true,false]]])");
    VectorIndexDescriptor nan = m.vector_indexes[0];
    nan.metric = Metric::Euclidean;
    nan.quantization = Quantization::Int8;
    nan.alpha = 1.0f;
    EXPECT_TRUE(vector_descriptor_json({}, nan).ends_with(
        R"("metric":"euclidean","r":16,"l_build":32,"alpha":1.0,"quantization":"int8"},[]])"));
    // JSON has no NaN, so alpha is written as null and all NaNs look alike there. The signature,
    // which hashes the bits, still separates them.
    nan.alpha = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(vector_descriptor_json({}, nan).find(R"("alpha":null)"), std::string::npos);
    // A NaN hashes its bits: two NaN payloads differ.
    VectorIndexDescriptor other = nan;
    // Setting the lowest mantissa bit leaves the value a NaN but changes its bits.
    other.alpha = std::bit_cast<float>(std::bit_cast<uint32_t>(nan.alpha) | 1u);
    EXPECT_NE(vector_catalog_signature({}, nan), vector_catalog_signature({}, other));
    EXPECT_EQ(vector_catalog_signature({}, nan), vector_catalog_signature({}, nan));
}

TEST(SearchCatalogSignature, LegacyFingerprint) {
    SstDescriptor d = index_sst(0x50, SstKind::TextIndex, "docs", 1, 9);
    const std::vector<std::string> none;
    const uint64_t fp = legacy_base_fingerprint(d, SearchSegmentFormat::TextV3Base, none);
    EXPECT_NE(fp, 0u);
    EXPECT_EQ(fp, legacy_base_fingerprint(d, SearchSegmentFormat::TextV3Base, none));
    // Scope, level, schema versions and creation time take no part; physical facts do.
    SstDescriptor same = d;
    same.scope = "x";
    same.level = 3;
    same.schema_version_max = 4;
    same.created_at = Timestamp::now();
    EXPECT_EQ(legacy_base_fingerprint(same, SearchSegmentFormat::TextV3Base, none), fp);
    SstDescriptor moved = d;
    moved.path += "x";
    EXPECT_NE(legacy_base_fingerprint(moved, SearchSegmentFormat::TextV3Base, none), fp);
    EXPECT_NE(legacy_base_fingerprint(d, SearchSegmentFormat::VectorV5Base, none), fp);
    // Order counts in this list, unlike in the property list of a text signature, so callers must
    // pass the names in a stable order.
    const std::vector<std::string> ab{"a", "b"}, ba{"b", "a"};
    EXPECT_NE(legacy_base_fingerprint(d, SearchSegmentFormat::TextV3Base, ab),
              legacy_base_fingerprint(d, SearchSegmentFormat::TextV3Base, ba));
    // Only the statistics are swapped while the kind stays the same, and both of these types
    // contribute the same input to the hash.
    SstDescriptor nodes = d;
    nodes.kind_specific.value = NodesStats{};
    SstDescriptor edges = d;
    edges.kind_specific.value = EdgesStats{};
    EXPECT_EQ(legacy_base_fingerprint(nodes, SearchSegmentFormat::TextV3Base, none),
              legacy_base_fingerprint(edges, SearchSegmentFormat::TextV3Base, none));
}

TEST(SearchCatalogSignature, NativeFilterPropertiesAndBuildRecords) {
    Manifest m = valid_manifest();
    m.schema.labels["Doc"].properties.push_back(prop("flag", DataTypeKind::LargeUtf8, true, false));
    // Not indexed (body), unique (tag) and Int64 (count) are skipped; repeats collapse.
    EXPECT_EQ(native_filter_properties(m.schema.labels, "Doc"), (std::vector<std::string>{"flag", "title"}));
    EXPECT_TRUE(native_filter_properties(m.schema.labels, "Nope").empty());

    // A second "docs" would make catalog_signature_for return nothing, but the build records take
    // the first descriptor with that name.
    m.text_indexes.push_back(TextIndexDescriptor{"docs", "Other", {"x"}});
    // Four items yield two records: "gone" matches no index, and "emb", present twice with
    // different flags, appears once.
    const std::vector<SearchWorkItemKey> items{{SearchIndexKind::Text, "docs", false},
                                               {SearchIndexKind::Vector, "emb", true},
                                               {SearchIndexKind::Vector, "gone", false},
                                               {SearchIndexKind::Vector, "emb", false}};
    const auto builds = find_index_descriptor_signature(items, m, 77);
    ASSERT_EQ(builds.size(), 2u);
    EXPECT_EQ(builds[0].kind, SstKind::TextIndex);
    EXPECT_EQ(builds[0].name, "docs");
    // Build records carry the build form of the text signature, not the state form, so changes to
    // the label's filterable properties do not affect it.
    EXPECT_EQ(builds[0].catalog_signature, text_catalog_signature(m.text_indexes[0]));  // the first "docs"
    EXPECT_EQ(builds[0].max_node_lsn, 77u);
    EXPECT_EQ(builds[1].kind, SstKind::VectorGraph);
    EXPECT_EQ(builds[1].catalog_signature, vector_catalog_signature(m.schema.labels, m.vector_indexes[0]));
}

}  // namespace
}  // namespace korvel
