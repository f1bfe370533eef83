/*
 * Checks when native_filter_covers accepts a vector segment for native filtering, given a base
 * kind, the opened segment, its descriptor and its search-store record. One real segment of 30
 * rows is built and opened, and a descriptor and a record that agree with it are set up by hand.
 * Each table case then changes copies of these and states the expected answer, with the number in
 * a refusing case's name giving the step it aims at. The record carries a fingerprint derived from
 * the descriptor, so a case that means to get past the fingerprint step must seal again after
 * changing a sealed field.
 */
#include <functional>

#include "storage/search_lsm/catalog_signature.h"
#include "storage/sst/vector/v5/native_filter_covers.h"
#include "storage/sst/vector/v5/v5_fixture.h"

namespace korvel::sst::vector::v5_test {
namespace {

TEST(VectorV5NativeFilterCovers, OneCasePerFailingStep) {
    testing::TempDir dir;
    std::vector<Row> rows = random_rows(30, 4, 11);
    for (Row& r : rows) {
        r.filters["colour"] = Value::str("red");
        // Every row holds an empty value for "shape", yet the case that lists both properties
        // expects coverage: the property counts as present even with no real value.
        r.filters["shape"] = Value();
    }
    auto bytes = build_bytes(rows, descriptor(4, Metric::Dot), {}, spool_settings(dir.path()));
    ASSERT_TRUE(bytes.ok());
    auto seg = open_bytes(*bytes);
    ASSERT_TRUE(seg);

    SstDescriptor desc;
    desc.kind = SstKind::VectorGraph;
    desc.path = "sst/level1/graph";
    // The path and size are made up and need not match the built bytes; the size matters here
    // through the fingerprint, as the last case shows.
    desc.size_bytes = 4096;
    desc.row_count = 30;
    desc.min_key = rows.front().id;
    desc.max_key = rows.back().id;
    VectorGraphStats stats;
    stats.dim = 4;
    // Has to name the same metric as the Metric::Dot the segment was built with.
    stats.metric = "dot";
    stats.point_count = 30;
    desc.kind_specific.value = stats;
    SearchSegmentRef record;
    record.role = SearchSegmentRole::Base;
    record.format = SearchSegmentFormat::VectorV5Base;
    record.complete_filter_properties = {"colour"};
    record.stats = SearchSegmentStats::vector(SearchStatValue::of_absolute(30));
    // The fingerprint takes in the descriptor, the format and the property list, but not the
    // record's stats. Run it after those inputs are final, as a later change to them makes it
    // stale.
    auto seal = [](const SstDescriptor& d, SearchSegmentRef& r) {
        r.content_xxh3 = search_lsm::legacy_base_fingerprint(d, r.format, r.complete_filter_properties);
    };
    seal(desc, record);
    // std::get throws if the descriptor holds another kind of stats, so use this only while
    // VectorGraphStats is in place.
    auto stats_of = [](SstDescriptor& d) -> VectorGraphStats& { return std::get<VectorGraphStats>(d.kind_specific.value); };

    struct Case {
        const char* name;
        std::function<void(uint8_t&, SstDescriptor&, SearchSegmentRef&)> change;
        bool covers;
    };
    const std::vector<Case> cases = {
        {"adopted as built", [](uint8_t&, SstDescriptor&, SearchSegmentRef&) {}, true},
        {"all the segment's properties", [&](uint8_t&, SstDescriptor& d, SearchSegmentRef& r) {
             r.complete_filter_properties = {"colour", "shape"};
             seal(d, r);
         }, true},
        {"no properties", [&](uint8_t&, SstDescriptor& d, SearchSegmentRef& r) {
             r.complete_filter_properties = {};
             seal(d, r);
         }, true},
        {"1: base kind", [](uint8_t& k, SstDescriptor&, SearchSegmentRef&) { k = 0; }, false},
        {"1: descriptor stats", [](uint8_t&, SstDescriptor& d, SearchSegmentRef&) { d.kind_specific.value = NodesStats{}; }, false},
        {"2: dim", [&](uint8_t&, SstDescriptor& d, SearchSegmentRef&) { stats_of(d).dim = 5; }, false},
        {"2: metric", [&](uint8_t&, SstDescriptor& d, SearchSegmentRef&) { stats_of(d).metric = "cosine"; }, false},
        {"3: point count", [&](uint8_t&, SstDescriptor& d, SearchSegmentRef&) { stats_of(d).point_count = 31; }, false},
        {"3: row count", [](uint8_t&, SstDescriptor& d, SearchSegmentRef&) { d.row_count = 29; }, false},
        {"3: min key", [&](uint8_t&, SstDescriptor& d, SearchSegmentRef&) { d.min_key = rows[1].id; }, false},
        {"3: max key", [&](uint8_t&, SstDescriptor& d, SearchSegmentRef&) { d.max_key = rows[28].id; }, false},
        {"4: stats kind", [](uint8_t&, SstDescriptor&, SearchSegmentRef& r) {
             r.stats = SearchSegmentStats::text(SearchStatValue::of_absolute(30), {}, 0);
         }, false},
        {"4: delta count", [](uint8_t&, SstDescriptor&, SearchSegmentRef& r) {
             // The number still equals the point count; only its being a delta instead of an
             // absolute count makes the case fail.
             r.stats = SearchSegmentStats::vector(SearchStatValue::of_delta(30));
         }, false},
        {"4: live count", [](uint8_t&, SstDescriptor&, SearchSegmentRef& r) {
             // 29 live rows against 30 points in the graph. Stats are outside the fingerprint, so
             // no new seal is needed to keep it valid.
             r.stats = SearchSegmentStats::vector(SearchStatValue::of_absolute(29));
         }, false},
        {"5: property not in base", [&](uint8_t&, SstDescriptor& d, SearchSegmentRef& r) {
             // No row has "size". Sealing again keeps the fingerprint valid for the new list,
             // which leaves the property lookup as the reason to refuse.
             r.complete_filter_properties = {"colour", "size"};
             seal(d, r);
         }, false},
        {"6: fingerprint", [](uint8_t&, SstDescriptor&, SearchSegmentRef& r) { r.content_xxh3 ^= 1; }, false},
        {"6: descriptor changed after sealing", [](uint8_t&, SstDescriptor& d, SearchSegmentRef&) { d.size_bytes += 1; }, false},
    };
    for (const Case& c : cases) {
        uint8_t kind = 1;
        // Fresh copies for each case keep a change from leaking into the next one; only the opened
        // segment is shared.
        SstDescriptor d = desc;
        SearchSegmentRef r = record;
        c.change(kind, d, r);
        EXPECT_EQ(predicates::native_filter_covers(kind, seg.get(), d, r), c.covers) << c.name;
    }
    // Descriptor, record and kind are those of the first, accepted case, so the null segment alone
    // causes the refusal.
    EXPECT_FALSE(predicates::native_filter_covers(1, nullptr, desc, record));  // a legacy graph base
}

}  // namespace
}  // namespace korvel::sst::vector::v5_test
