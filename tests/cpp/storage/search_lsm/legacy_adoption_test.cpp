/*
 * Checks register_legacy_base, which builds an active search state around an index object that
 * existed before the manifest had such states. The success tests call it on legacy_manifest,
 * compare the state's coverage and its single base segment, then add the state and its barrier
 * through installed and run validate_manifest on the result. The refusal table edits a new
 * manifest per row and compares the error text returned by adopt. Since those texts are exact, the
 * table also fixes which check comes first when several would fail.
 */
#include <gtest/gtest.h>

#include <functional>

#include "search_lsm_fixtures.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/legacy_adoption.h"
#include "storage/search_lsm/validate_manifest.h"

namespace korvel {
namespace {

using namespace search_lsm_test;
using search_lsm::register_legacy_base;

// The fixture without search states, with an older v3 text object (0x60) and v5 vector object
// (0x61) and three Nodes tables listed out of id order.
Manifest legacy_manifest() {
    // Starting from valid_manifest keeps the declarations, the schema and Nodes tables 0x11 and
    // 0x12. Clearing search_lsm and dropping the other descriptors belong together, as index
    // descriptors without a state would be left over from the old setup.
    Manifest m = valid_manifest();
    m.search_lsm.clear();
    std::erase_if(m.ssts, [](const SstDescriptor& d) { return d.kind != SstKind::Nodes; });
    m.ssts.insert(m.ssts.begin(), nodes_sst(0x14, 25));  // ids 0x14, 0x11, 0x12
    SstDescriptor text = index_sst(0x60, SstKind::TextIndex, "docs", 1, 25);
    // The row count has to equal the count in the statistics, 6 here and 10 for the vector object,
    // or adoption refuses the base.
    text.row_count = 6;
    text.kind_specific.value = TextIndexStats{6, 40, 90};
    SstDescriptor vec = index_sst(0x61, SstKind::VectorGraph, "emb", 2, 30);
    vec.row_count = 10;
    std::get<VectorGraphStats>(vec.kind_specific.value).point_count = 10;
    m.ssts.push_back(text);
    m.ssts.push_back(vec);
    return m;
}

std::string adopt(const Manifest& m, SearchIndexKind kind, const std::string& name, uint8_t base,
                  uint8_t generation = 0x70, uint8_t barrier = 0x71) {
    // Passing 0 asks for a nil UUID. It needs its own branch because id_of sets the first byte to
    // 01, so id_of(0) would not be nil.
    const uuid::Bytes gen = generation ? id_of(generation) : uuid::Bytes{};
    const uuid::Bytes bar = barrier ? id_of(barrier) : uuid::Bytes{};
    auto r = register_legacy_base(m, kind, name, id_of(base), gen, bar);
    return r ? std::string("ok") : r.error().display();
}

// Installs the adopted state with its barrier descriptor, as the writers do.
Manifest installed(Manifest m, const SearchLsmState& s) {
    // The manifest comes in by value, so the caller's copy stays without a state. Both
    // dereferences need a state that has a barrier id and can be encoded. The size is taken from
    // the encoded object, so the descriptor agrees with what would be stored.
    m.ssts.push_back(search_lsm::barrier_descriptor(s, *s.compat_barrier_sst_id, 0, "sst/level0/b.slb",
                                                    search_lsm::encode_barrier_object(s)->size()));
    m.search_lsm.push_back(s);
    return m;
}

// The three Nodes tables are numbered by ascending id, which here is also ascending max LSN: 0x11
// gets event 0, 0x12 event 1 and 0x14 event 2, although 0x14 is listed first. The base segment
// owns 0..3, so base_frontier and next_event_seq are both 3.
TEST(SearchLegacyAdoption, TextBase) {
    const Manifest m = legacy_manifest();
    const SearchLsmState s =
        register_legacy_base(m, SearchIndexKind::Text, "docs", id_of(0x60), id_of(0x70), id_of(0x71)).value();
    EXPECT_EQ(s.status, SearchLsmStatus::Active);
    EXPECT_EQ(s.catalog_signature, *search_lsm::catalog_signature_for(m, SearchIndexKind::Text, "docs"));
    EXPECT_EQ(s.next_event_seq, 3u);
    EXPECT_EQ(s.base_frontier, 3u);
    EXPECT_EQ(s.compat_barrier_sst_id, id_of(0x71));
    ASSERT_EQ(s.coverage.size(), 3u);
    const uint8_t order[] = {0x11, 0x12, 0x14};
    const uint64_t lsns[] = {10, 20, 25};
    for (uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s.coverage[i], (SearchCoverage{id_of(order[i]), lsns[i], {{i, i + 1}}, CoverageDisposition::segment()}));
    }
    ASSERT_EQ(s.segments.size(), 1u);
    const SearchSegmentRef& b = s.segments[0];
    EXPECT_EQ(b.role, SearchSegmentRole::Base);
    EXPECT_EQ(b.format, SearchSegmentFormat::TextV3Base);
    EXPECT_EQ(b.event_ranges, (std::vector<SearchEventRange>{{0, 3}}));
    // The bounds come from the object's descriptor, not from the Nodes tables, whose lowest max
    // LSN is 10.
    EXPECT_EQ(b.min_lsn, 1u);
    EXPECT_EQ(b.max_lsn, 25u);
    EXPECT_EQ(b.mutation_count, 6u);
    EXPECT_EQ(b.live_payload_count, 6u);
    EXPECT_TRUE(b.complete_filter_properties.empty());
    // A base carries absolute statistics, here the 6 and the 90 of the object's TextIndexStats;
    // the 40 between them is not carried over.
    EXPECT_EQ(b.stats, SearchSegmentStats::text(SearchStatValue::of_absolute(6), SearchStatValue::of_absolute(90), 0));
    EXPECT_EQ(b.content_xxh3, search_lsm::legacy_base_fingerprint(sst(const_cast<Manifest&>(m), 0x60),
                                                                  SearchSegmentFormat::TextV3Base, {}));
    // The adopted state passes validation once installed with its barrier.
    auto valid = search_lsm::validate_manifest(installed(m, s));
    // gtest evaluates the streamed text just when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(valid) << valid.error().display();
}

TEST(SearchLegacyAdoption, VectorBase) {
    Manifest m = legacy_manifest();
    // The schema is edited before adoption because the property must show up in the segment's
    // filter list and because the catalog signature is taken from the manifest as it stands.
    m.schema.labels["Doc"].properties.push_back(prop("flag", DataTypeKind::Utf8, true, false));
    const SearchLsmState s =
        register_legacy_base(m, SearchIndexKind::Vector, "emb", id_of(0x61), id_of(0x70), id_of(0x71)).value();
    const SearchSegmentRef& b = s.segments[0];
    EXPECT_EQ(b.format, SearchSegmentFormat::VectorV5Base);
    // The new property was appended last but comes first here: validation demands a strictly
    // sorted list.
    EXPECT_EQ(b.complete_filter_properties, (std::vector<std::string>{"flag", "title"}));
    EXPECT_EQ(b.stats, SearchSegmentStats::vector(SearchStatValue::of_absolute(10)));
    EXPECT_EQ(b.content_xxh3, search_lsm::legacy_base_fingerprint(sst(m, 0x61), SearchSegmentFormat::VectorV5Base,
                                                                  b.complete_filter_properties));
    auto valid = search_lsm::validate_manifest(installed(m, s));
    EXPECT_TRUE(valid) << valid.error().display();

    // A schema without labels offers no filter properties, and adoption still succeeds with an
    // empty list.
    m.schema.labels.clear();
    const SearchLsmState bare =
        register_legacy_base(m, SearchIndexKind::Vector, "emb", id_of(0x61), id_of(0x70), id_of(0x71)).value();
    EXPECT_TRUE(bare.segments[0].complete_filter_properties.empty());
}

// The rows with equal or nil UUIDs also name base 0x99, which does not exist, yet they expect
// invariant 1: the UUID check comes before the base lookup. The run function both edits the
// manifest and adopts, so a row can choose its own index, base and ids.
TEST(SearchLegacyAdoption, Refusals) {
    auto docs = [](int inv, const std::string& m) {
        return "search LSM invariant " + std::to_string(inv) + " failed for 'docs': " + m;
    };
    auto emb = [](int inv, const std::string& m) {
        return "search LSM invariant " + std::to_string(inv) + " failed for 'emb': " + m;
    };
    struct Case {
        std::string name;
        std::function<std::string(Manifest&)> run;
        std::string expected;
    };
    const std::string nodes14 = "01000000-0000-0000-0000-000000000014";
    const Case cases[] = {
        {"no declaration", [](Manifest& m) { m.text_indexes.clear(); return adopt(m, SearchIndexKind::Text, "docs", 0x60); },
         docs(1, "catalog descriptor is missing or ambiguous")},
        {"same generation and barrier",
         [](Manifest& m) { return adopt(m, SearchIndexKind::Text, "docs", 0x99, 0x70, 0x70); },
         docs(1, "generation and barrier UUIDs must be distinct and non-nil")},
        {"nil generation", [](Manifest& m) { return adopt(m, SearchIndexKind::Text, "docs", 0x99, 0, 0x71); },
         docs(1, "generation and barrier UUIDs must be distinct and non-nil")},
        {"nil barrier", [](Manifest& m) { return adopt(m, SearchIndexKind::Text, "docs", 0x99, 0x70, 0); },
         docs(1, "generation and barrier UUIDs must be distinct and non-nil")},
        {"base missing", [](Manifest& m) { return adopt(m, SearchIndexKind::Text, "docs", 0x99); },
         docs(4, "legacy base descriptor 01000000-0000-0000-0000-000000000099 is missing")},
        {"base listed twice",
         [](Manifest& m) {
             m.ssts.push_back(sst(m, 0x60));
             return adopt(m, SearchIndexKind::Text, "docs", 0x60);
         },
         docs(4, "legacy base UUID is ambiguous or has the wrong kind/scope")},
        {"text object for a vector index", [](Manifest& m) { return adopt(m, SearchIndexKind::Vector, "emb", 0x60); },
         emb(4, "legacy base UUID is ambiguous or has the wrong kind/scope")},
        {"another index's object",
         [](Manifest& m) {
             sst(m, 0x60).scope = "other";
             return adopt(m, SearchIndexKind::Text, "docs", 0x60);
         },
         docs(4, "legacy base UUID is ambiguous or has the wrong kind/scope")},
        {"no Nodes table",
         [](Manifest& m) {
             // Events are numbered from the Nodes tables, so without one there would be nothing
             // for the base to own.
             std::erase_if(m.ssts, [](const SstDescriptor& d) { return d.kind == SstKind::Nodes; });
             return adopt(m, SearchIndexKind::Text, "docs", 0x60);
         },
         docs(6, "cannot register a physical legacy base without a visible Nodes SST")},
        {"Nodes table past the object",
         [](Manifest& m) {
             // Raising 0x14 from 25 to 26 puts it one past the text object's max LSN of 25.
             // Equality is allowed, as the unchanged "level with the object" row shows.
             sst(m, 0x14).max_lsn = 26;
             return adopt(m, SearchIndexKind::Text, "docs", 0x60);
         },
         docs(6, "Nodes SST " + nodes14 + " at LSN 26 outruns legacy base LSN 25")},
        {"Nodes table level with the object", [](Manifest& m) { return adopt(m, SearchIndexKind::Text, "docs", 0x60); },
         "ok"},
        {"vector statistics on a text object",
         [](Manifest& m) {
             sst(m, 0x60).kind_specific = sst(m, 0x61).kind_specific;
             return adopt(m, SearchIndexKind::Text, "docs", 0x60);
         },
         docs(4, "legacy base descriptor has mismatched kind statistics")},
        {"text statistics on a vector object",
         [](Manifest& m) {
             // The first count is 10, equal to the row count, so the variant is what is wrong and
             // not the number.
             sst(m, 0x61).kind_specific.value = TextIndexStats{10, 0, 0};
             return adopt(m, SearchIndexKind::Vector, "emb", 0x61);
         },
         emb(4, "legacy base descriptor has mismatched kind statistics")},
        {"row count disagrees",
         [](Manifest& m) {
             sst(m, 0x61).row_count = 9;
             return adopt(m, SearchIndexKind::Vector, "emb", 0x61);
         },
         emb(4, "legacy base row count disagrees with kind statistics")},
    };
    for (const auto& c : cases) {
        // Rows edit the manifest in place, so each one needs its own.
        Manifest m = legacy_manifest();
        EXPECT_EQ(c.run(m), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace korvel
