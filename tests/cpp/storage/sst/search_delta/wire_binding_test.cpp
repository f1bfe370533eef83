/*
 * Checks that a wire binding agrees with the search state, segment and version table it was built
 * from, and that a mismatch is refused with a fixed message. text_fixture() supplies a consistent
 * set of the three. The test binds it for a text and a vector segment, then breaks one relation at
 * a time and compares the message from check_wire_binding.
 */
#include "storage/sst/search_delta/wire_binding.h"

#include <gtest/gtest.h>

#include <functional>

namespace korvel::search_delta {
namespace {

struct Fixture {
    SearchLsmState state;
    SearchSegmentRef segment;
    SearchVersionTableRef table;
};

Fixture text_fixture() {
    Fixture f;
    f.state.index_name = "docs";
    f.state.kind = SearchIndexKind::Text;
    f.state.catalog_signature = "search-lsm-v1:" + std::string(64, 'a');
    f.state.generation_id.fill(0x42);
    f.segment.sst_id.fill(0x17);
    f.segment.format = SearchSegmentFormat::TextV4;
    f.segment.event_ranges = {{0, 3}};
    f.segment.min_lsn = 5;
    f.segment.max_lsn = 8;
    // These numbers depend on one another: 3 mutations are 2 live plus 1 suppressed, and the table
    // repeats the counts and the LSN range 5 to 8.
    f.segment.mutation_count = 3;
    f.segment.live_payload_count = 2;
    f.segment.suppress_count = 1;
    f.table.offset = 8;
    f.table.length = 160 + 48 * 3 + 80;
    f.table.record_count = 3;
    f.table.live_count = 2;
    f.table.suppress_count = 1;
    f.table.page_count = 1;
    f.table.first_node_id.bytes.fill(1);
    f.table.last_node_id.bytes.fill(2);
    f.table.min_lsn = 5;
    f.table.max_lsn = 8;
    f.table.semantic_xxh3 = 99;
    return f;
}

TEST(WireBinding, BindsASegmentToItsStateAndTable) {
    Fixture text = text_fixture();
    auto built = build_wire_binding(text.state, text.segment, text.table);
    ASSERT_TRUE(built.ok()) << built.error().message();
    EXPECT_EQ(built->version, 1);
    EXPECT_EQ(built->segment, text.segment);
    EXPECT_EQ(built->version_table, text.table);

    Fixture vector = text_fixture();
    vector.state.kind = SearchIndexKind::Vector;
    vector.segment.format = SearchSegmentFormat::VectorV6;
    EXPECT_TRUE(build_wire_binding(vector.state, vector.segment, vector.table).ok());

    const std::string lineage = "invariant violation: search segment wire footer disagrees with manifest lineage";
    const std::string stats = "invariant violation: search segment wire footer disagrees with version-table statistics";
    struct Case {
        const char* name;
        // Receives the binding and the fixture, because changing both alike gets past the
        // comparison between them and reaches the later checks.
        std::function<void(SearchSegmentWireBinding&, Fixture&)> edit;
        std::string want;
    };
    // The first case leaves b.segment stale yet expects the format message, so the format is
    // judged before lineage. The last two give segment and binding the same new value, 4 mutations
    // or LSN 9, so only the table's 3 and 8 still disagree.
    const std::vector<Case> cases = {
        {"v5 base", [](auto&, auto& f) { f.segment.format = SearchSegmentFormat::VectorV5Base; },
         "invariant violation: common delta footer can bind only VG6/FT4 segments"},
        {"version 2", [](auto& b, auto&) { b.version = 2; }, lineage},
        {"vector state for a text segment", [](auto&, auto& f) { f.state.kind = SearchIndexKind::Vector; }, lineage},
        {"generation", [](auto& b, auto&) { b.generation_id[15] ^= 1; }, lineage},
        {"index name", [](auto& b, auto&) { b.index_name = "doc"; }, lineage},
        {"signature", [](auto& b, auto&) { b.catalog_signature.back() = 'b'; }, lineage},
        {"segment field", [](auto& b, auto&) { b.segment.content_xxh3 = 1; }, lineage},
        {"table reference", [](auto& b, auto&) { b.version_table.page_count = 2; },
         "invariant violation: search version table reference has inconsistent page count"},
        {"mutation count",
         [](auto& b, auto& f) { b.segment.mutation_count = f.segment.mutation_count = 4; }, stats},
        {"max lsn", [](auto& b, auto& f) { b.segment.max_lsn = f.segment.max_lsn = 9; }, stats},
    };
    for (const Case& c : cases) {
        Fixture f = text_fixture();
        // Built from the unedited fixture in every round, so the dereference holds and no edit
        // carries over.
        SearchSegmentWireBinding b = *build_wire_binding(f.state, f.segment, f.table);
        c.edit(b, f);
        auto r = check_wire_binding(b, f.state, f.segment);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
}

}  // namespace
}  // namespace korvel::search_delta
