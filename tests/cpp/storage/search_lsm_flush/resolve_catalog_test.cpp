// Which generation a flush extends: the committed state, an adopted older whole-index object, or
// a fresh generation, and which barriers leave the manifest with it.
#include <gtest/gtest.h>

#include "../search_lsm/search_lsm_fixtures.h"
#include "storage/search_lsm/barrier_encoder.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm_flush/resolve_catalog.h"
#include "storage/store/memory_store.h"

namespace korvel {
namespace {

using namespace search_lsm_test;
using Removed = std::unordered_set<uuid::Bytes, search_lsm::UuidHash>;

// Edits a manifest, hands it to resolve_catalog and checks the returned state along with the set
// of removed table ids. The fixture's namespace sits on a memory store, so bytes written with put
// are what the resolver finds when it looks at an older index object. The valid flag and the
// removed set come from the test: the first selects between reuse and replacement, the second is
// filled through a reference and outlives the call.
struct ResolveFixture {
    NamespaceStore ns{make_memory_store(), NamespacePaths("", "acme")};

    void put(const SstDescriptor& d, std::string bytes) {
        ASSERT_TRUE(ns.store->put(search_lsm_flush::join_relative(ns.paths, d.path), bytes, PutMode::create()).ok());
    }
    StorageResult<SearchLsmState> resolve(const Manifest& m, SearchIndexKind kind, const std::string& name,
                                          bool valid, Removed& removed) {
        return search_lsm_flush::resolve_catalog(m, kind, name, valid, removed, ns);
    }
};

TEST(SearchFlushCatalog, CommittedStateIsReusedOnlyWhileValid) {
    ResolveFixture f;
    // The manifest carries a committed state for the text index "docs". Both calls below use it
    // unchanged, so only the valid flag can explain their different results.
    const Manifest m = valid_manifest();
    Removed removed;
    auto reused = f.resolve(m, SearchIndexKind::Text, "docs", true, removed);
    ASSERT_TRUE(reused.ok()) << reused.error().message();
    EXPECT_EQ(*reused, m.search_lsm[0]);
    EXPECT_TRUE(removed.empty());

    auto fresh = f.resolve(m, SearchIndexKind::Text, "docs", false, removed);
    ASSERT_TRUE(fresh.ok()) << fresh.error().message();
    EXPECT_NE(fresh->generation_id, m.search_lsm[0].generation_id);
    // The manifest still has Nodes tables that the new generation has not covered, so it cannot
    // start as Active.
    EXPECT_EQ(fresh->status, SearchLsmStatus::Building);
    EXPECT_EQ(fresh->next_event_seq, 0u);
    EXPECT_TRUE(fresh->segments.empty() && fresh->coverage.empty() && !fresh->compat_barrier_sst_id);
    EXPECT_EQ(removed, (Removed{id_of(0x2B)}));

    // The flag is true here too, yet an index name absent from the manifest is an error and does
    // not yield a fresh generation.
    auto missing = f.resolve(m, SearchIndexKind::Text, "nope", true, removed);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              "precondition failed: search catalog identity for 'nope' is missing or ambiguous");
}

TEST(SearchFlushCatalog, FreshGenerationIsActiveOnlyWithoutHistory) {
    ResolveFixture f;
    Manifest m = valid_manifest();
    m.search_lsm.clear();
    // Dropping the states alone would leave Nodes tables behind, and those count as history. With
    // no table left the generation is Active; the single table added below turns the same call to
    // Building.
    std::erase_if(m.ssts, [](const SstDescriptor&) { return true; });
    Removed removed;
    EXPECT_EQ(f.resolve(m, SearchIndexKind::Vector, "emb", true, removed)->status, SearchLsmStatus::Active);
    m.ssts.push_back(nodes_sst(0x11, 10));
    EXPECT_EQ(f.resolve(m, SearchIndexKind::Vector, "emb", true, removed)->status, SearchLsmStatus::Building);
}

// The text index "docs" with one older object (0x60, LSNs 1..25) over Nodes tables up to LSN 25.
Manifest legacy_manifest() {
    Manifest m = valid_manifest();
    m.search_lsm.clear();
    std::erase_if(m.ssts, [](const SstDescriptor& d) { return d.kind != SstKind::Nodes; });
    m.ssts.push_back(nodes_sst(0x14, 25));
    SstDescriptor text = index_sst(0x60, SstKind::TextIndex, "docs", 1, 25);
    text.row_count = 6;
    text.kind_specific.value = TextIndexStats{6, 40, 90};
    m.ssts.push_back(text);
    // The record's LSN of 25 equals both the end of the text object and the newest Nodes table.
    // The cases below rely on that match, since moving any one of the three breaks it.
    m.search_index_builds.push_back(
        SearchIndexBuildState{SstKind::TextIndex, "docs", search_lsm::text_catalog_signature(m.text_indexes[0]), 25});
    return m;
}

TEST(SearchFlushCatalog, LegacyAdoption) {
    struct Case {
        const char* what;
        std::function<void(Manifest&)> edit;
        std::string magic;
        bool adopted;
    };
    // Each refused case departs from the adoptable manifest in one respect. A record at LSN 24
    // falls short of the table at 25, and an object ending at 25 falls short of an added table at
    // 30. The JSON case shows that a second form of the recorded signature is accepted as well.
    const std::vector<Case> cases = {
        {"recorded and current", [](Manifest&) {}, "KORVFT03", true},
        {"recorded by the descriptor JSON",
         [](Manifest& m) { m.search_index_builds[0].catalog_signature = search_lsm::text_descriptor_json(m.text_indexes[0]); },
         "KORVFT03", true},
        {"a vector magic in a text object", [](Manifest&) {}, "KORVVG05", false},
        {"no build record", [](Manifest& m) { m.search_index_builds.clear(); }, "KORVFT03", false},
        {"record older than the flushed tables", [](Manifest& m) { m.search_index_builds[0].max_node_lsn = 24; },
         "KORVFT03", false},
        {"object older than the flushed tables", [](Manifest& m) { m.ssts.push_back(nodes_sst(0x15, 30)); },
         "KORVFT03", false},
        {"two older objects",
         [](Manifest& m) { m.ssts.push_back(index_sst(0x62, SstKind::TextIndex, "docs", 1, 25)); }, "KORVFT03", false},
        {"no Nodes tables",
         [](Manifest& m) { std::erase_if(m.ssts, [](const SstDescriptor& d) { return d.kind == SstKind::Nodes; }); },
         "KORVFT03", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResolveFixture f;
        Manifest m = legacy_manifest();
        // The edit runs before the objects are stored, so a text object it adds also gets its
        // bytes.
        c.edit(m);
        for (const auto& d : m.ssts) {
            if (d.kind == SstKind::TextIndex) f.put(d, c.magic + std::string(64, '\0'));
        }
        Removed removed;
        auto r = f.resolve(m, SearchIndexKind::Text, "docs", true, removed);
        // Declining to adopt is not an error: the refused cases also return a state, one with no
        // segments and event 0 next.
        ASSERT_TRUE(r.ok()) << r.error().message();
        if (c.adopted) {
            ASSERT_EQ(r->segments.size(), 1u);
            EXPECT_EQ(r->segments[0].sst_id, id_of(0x60));
            EXPECT_EQ(r->segments[0].role, SearchSegmentRole::Base);
            EXPECT_EQ(r->status, SearchLsmStatus::Active);
            EXPECT_TRUE(r->compat_barrier_sst_id);
        } else {
            EXPECT_TRUE(r->segments.empty());
            EXPECT_EQ(r->next_event_seq, 0u);
        }
    }
}

}  // namespace
}  // namespace korvel
