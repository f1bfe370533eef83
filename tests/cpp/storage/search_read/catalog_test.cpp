/*
 * Checks which of four answers SearchLsmCatalog::states_for_index gives for an index name and
 * kind: a usable generation, a single adopted base, an older object without a generation, or a
 * numbered reason for refusal. Each table case takes a fresh valid_manifest(), applies one change
 * and compares the answer as text. The helpers rewrite a state in place and keep its segments, the
 * manifest's object list, the event ranges and the fingerprint in agreement, so that a case meets
 * the reason it names and not another one.
 */
#include "storage/search_read/catalog.h"

#include <gtest/gtest.h>

#include <functional>

#include "../search_lsm/search_lsm_fixtures.h"

namespace korvel {
namespace {

using namespace search_lsm_test;
using search_lsm_read::SearchLsmCatalog;

// The fixture manifest holds the text state first and the vector state second. This and
// vector_state return references into that vector, so a push_back to search_lsm may leave them
// dangling.
SearchLsmState& text_state(Manifest& m) { return m.search_lsm[0]; }
SearchLsmState& vector_state(Manifest& m) { return m.search_lsm[1]; }

// The text state as `count` deltas of one event each, ids from 0x80.
void text_deltas(Manifest& m, size_t count) {
    SearchLsmState& t = text_state(m);
    // The descriptors of the segments cleared next go too, because each new delta lists its own
    // object.
    std::erase_if(m.ssts, [](const SstDescriptor& d) { return d.id == id_of(0x21) || d.id == id_of(0x22); });
    t.segments.clear();
    // No base segment remains, so there is no frontier. Events 0 to count - 1 are taken, which
    // makes count the next one.
    t.base_frontier.reset();
    t.next_event_seq = count;
    for (size_t i = 0; i < count; ++i) {
        // 33 deltas end at 0x80 + 32 = 0xA0. More than 128 would wrap the byte round to 0.
        const auto n = static_cast<uint8_t>(0x80 + i);
        t.segments.push_back(segment(n, SearchSegmentRole::Delta, SearchSegmentFormat::TextV4, {{i, i + 1}}, 1, 2));
        t.segments.back().stats = SearchSegmentStats::text(SearchStatValue::of_delta(1), SearchStatValue::of_delta(1), 0);
        m.ssts.push_back(index_sst(n, SstKind::TextIndex, "docs", 1, 2));
    }
    // Each coverage range lies inside one segment's range.
    t.coverage = {covers(0x11, 10, 0, 1), covers(0x12, 20, 1, 2)};
    // The second entry keeps its other values but trades its single range for one range per later
    // delta. With count 3 it covers {1, 2} and {2, 3}, while the first entry keeps event 0.
    t.coverage[1].event_ranges.clear();
    for (size_t i = 1; i < count; ++i) t.coverage[1].event_ranges.push_back({i, i + 1});
}

// Segment `i` of `s` as an adopted older whole-index object.
void legacy_base(Manifest& m, SearchLsmState& s, size_t i, SearchSegmentFormat format) {
    SearchSegmentRef& seg = s.segments[i];
    const SstDescriptor& d = sst(m, seg.sst_id[15]);
    seg.format = format;
    seg.role = SearchSegmentRole::Base;
    seg.suppress_count = 0;
    seg.mutation_count = seg.live_payload_count = d.row_count;
    // The fingerprint is derived from the descriptor, so a case that edits the descriptor has to
    // do so before calling this helper.
    seg.content_xxh3 = search_lsm::legacy_base_fingerprint(d, format, seg.complete_filter_properties);
}

// "Lsm", "SingleBase", "Legacy" or "Unavailable <reason>".
std::string classify(const Manifest& m, SearchIndexKind kind, std::string_view name) {
    const auto r = SearchLsmCatalog::states_for_index(m, kind, name);
    // The reason is compared by its number, so renumbering the reasons changes the expected
    // strings below.
    if (const auto* u = std::get_if<search_lsm_read::Unavailable>(&r)) return "Unavailable " + std::to_string(u->reason);
    if (std::holds_alternative<search_lsm_read::Lsm>(r)) return "Lsm";
    if (std::holds_alternative<search_lsm_read::SingleBase>(r)) return "SingleBase";
    return "Legacy";
}

TEST(SearchLsmCatalog, ClassifiesEveryReason) {
    struct Case {
        std::string name;
        SearchIndexKind kind;
        std::string index;
        std::function<void(Manifest&)> change;
        std::string expected;
    };
    const auto text = SearchIndexKind::Text;
    const auto vec = SearchIndexKind::Vector;
    const std::vector<Case> cases = {
        {"text generation", text, "docs", [](Manifest&) {}, "Lsm"},
        {"vector generation", vec, "emb", [](Manifest&) {}, "Lsm"},
        {"nothing of that name", text, "other", [](Manifest&) {}, "Unavailable 0"},
        {"kind matters", vec, "docs", [](Manifest&) {}, "Unavailable 0"},
        {"one legacy object", text, "old",
         [](Manifest& m) { m.ssts.push_back(index_sst(0x41, SstKind::TextIndex, "old", 1, 5)); }, "Legacy"},
        {"two legacy objects", text, "old",
         [](Manifest& m) {
             // The two ranges, 1 to 5 and 6 to 9, do not overlap, and the pair is still refused:
             // without a generation just one object may exist.
             m.ssts.push_back(index_sst(0x41, SstKind::TextIndex, "old", 1, 5));
             m.ssts.push_back(index_sst(0x42, SstKind::TextIndex, "old", 6, 9));
         }, "Unavailable 1"},
        {"building", text, "docs", [](Manifest& m) { text_state(m).status = SearchLsmStatus::Building; },
         "Unavailable 2"},
        {"two states", text, "docs", [](Manifest& m) { m.search_lsm.push_back(text_state(m)); }, "Unavailable 3"},
        {"invalid elsewhere in the manifest", text, "docs",
         [](Manifest& m) { vector_state(m).catalog_signature = "search-lsm-v1:00"; }, "Unavailable 3"},
        {"no barrier", text, "docs", [](Manifest& m) { text_state(m).compat_barrier_sst_id.reset(); },
         "Unavailable 3"},
        {"32 segments", text, "docs", [](Manifest& m) { text_deltas(m, 32); }, "Lsm"},
        {"33 segments", text, "docs", [](Manifest& m) { text_deltas(m, 33); }, "Unavailable 5"},
        {"text v3 base alone", text, "docs",
         [](Manifest& m) {
             // One segment now has to stand for both events: its range grows to {0, 2}, the
             // frontier moves to 2, and the second segment leaves together with its object.
             SearchLsmState& t = text_state(m);
             t.segments.resize(1);
             std::erase_if(m.ssts, [](const SstDescriptor& d) { return d.id == id_of(0x22); });
             t.segments[0].event_ranges = {{0, 2}};
             t.segments[0].max_lsn = 20;
             // Segment and descriptor get the same upper bound, and legacy_base runs last so that
             // the fingerprint includes it.
             sst(m, 0x21).max_lsn = 20;
             t.base_frontier = 2;
             legacy_base(m, t, 0, SearchSegmentFormat::TextV3Base);
         }, "SingleBase"},
        {"text v3 base with a delta", text, "docs",
         [](Manifest& m) { legacy_base(m, text_state(m), 0, SearchSegmentFormat::TextV3Base); }, "Unavailable 4"},
        {"v5 base alone", vec, "emb",
         [](Manifest& m) { legacy_base(m, vector_state(m), 0, SearchSegmentFormat::VectorV5Base); }, "SingleBase"},
    };
    for (const Case& c : cases) {
        // A new manifest for each case keeps one change from leaking into the next.
        Manifest m = valid_manifest();
        c.change(m);
        EXPECT_EQ(classify(m, c.kind, c.index), c.expected) << c.name;
    }
}

TEST(SearchLsmCatalog, CopiesTheStateAndItsBarrier) {
    const Manifest m = valid_manifest();
    const auto r = SearchLsmCatalog::states_for_index(m, SearchIndexKind::Text, "docs");
    // std::get throws when the answer is another alternative, which fails the test before the
    // members are compared.
    const auto& lsm = std::get<search_lsm_read::Lsm>(r);
    EXPECT_EQ(lsm.state, m.search_lsm[0]);
    EXPECT_EQ(lsm.barrier_sst_id, id_of(0x2B));
}

}  // namespace
}  // namespace korvel
