/*
 * Builds label membership indexes from small (label, node) lists and checks their bytes, footers,
 * page bindings and reads. build_labels pushes the pairs through an ExternalSorter into
 * write_label_index and keeps the finished object in memory, so a test can cut, swap or reseal
 * parts of it and read them back through a ProbedBytesSource. The offsets used throughout rest on
 * one layout: a 64-byte header, pages of 4096 bytes, then a 72-byte footer. The streaming
 * LabelIndexWriter is held to the same bytes as the sorted build. Errors are compared by their
 * full message, so changing the wording breaks these tests.
 */
#include "storage/sst/paged_index/label_index.h"

#include <gtest/gtest.h>

#include "paged_test_util.h"
#include "storage/sst/paged_index/label_walk.h"

namespace korvel {
namespace {

using namespace paged_test;
using paged_index::kPageSize;

const NamespacePaths kPaths("", "ns");

// All 16 bytes take the same value, so two ids made here differ in every byte, and uuid_of(7)
// appears in an object key as 07070707-0707-0707-0707-070707070707.
uuid::Bytes uuid_of(uint8_t b) {
    uuid::Bytes u{};
    u.fill(b);
    return u;
}

// The build result keeps the writer's own counts and key beside a full copy of the object. Tests
// damage copies of the bytes and still have undamaged counts to hand to the readers.
struct Built {
    LabelIndexBuild build;
    std::string bytes;
};

// (label, node) memberships in any order.
Built build_labels(const std::vector<std::pair<uint32_t, uint64_t>>& members, uint8_t uuid_byte = 7) {
    ExternalSorter s(1 << 16);
    for (const auto& [label, node] : members)
        EXPECT_TRUE(s.push(label, "", *NodeId::from_bytes(node_key(node))).ok());
    // The level passed here, 1, becomes the level1 part of the object key. The uuid is bound into
    // the object, so a reader that expects another uuid refuses it.
    auto b = paged_index::write_label_index(std::move(s), kPaths, 1, uuid_of(uuid_byte));
    EXPECT_TRUE(b.ok()) << message_of(b);
    // The object has to be copied out before b is moved into Built below, because the read goes
    // through b's own file.
    std::string bytes = *b->file.read_at(0, b->size);
    EXPECT_EQ(bytes.size(), b->size);
    return Built{std::move(*b), std::move(bytes)};
}

// The footer comes in by value, so the caller's copy stays intact for the next case. With reseal
// the checksum is computed after the edit and stored little-endian in bytes 68 to 71, which leaves
// the edited field as the one thing decode can object to. Without it the old checksum stays in
// place.
std::string footer_with(std::string footer, size_t at, char v, bool reseal) {
    footer[at] = v;
    if (reseal) {
        uint32_t c = LabelIndexFooter::checksum(footer);
        for (int i = 0; i < 4; ++i) footer[68 + i] = static_cast<char>((c >> (8 * i)) & 0xFF);
    }
    return footer;
}

TEST(LabelIndexTest, EmptyIndexIsOneLeafAndAFooter) {
    Built b = build_labels({});
    // 64 header bytes, one empty 4096-byte leaf and 72 footer bytes make 4232. The leaf is written
    // even with no memberships, so there is still a root page.
    EXPECT_EQ(b.build.size, 4232u);
    EXPECT_EQ(b.build.posting_count, 0u);
    EXPECT_EQ(b.build.label_count, 0u);
    EXPECT_TRUE(b.build.per_label_counts.empty());
    EXPECT_EQ(b.build.key, "ns/sst/level1/07070707-0707-0707-0707-070707070707-nodes.labelidx.pidx");
    // The footer begins where the pages end, at 64 + 4096 = 4160. That equals page_region_len, so
    // the page region length includes the header.
    auto f = LabelIndexFooter::decode(b.bytes.substr(4160));
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->counts_crc, 0u);
    EXPECT_EQ(f->page_region_len, 4160u);
    auto view = label_index::read_footer(ProbedBytesSource(b.bytes), {}, b.bytes.size(), uuid_of(7));
    ASSERT_TRUE(view.ok()) << message_of(view);
    // Opening an index costs the 64-byte header plus the 72-byte footer, 136 bytes, and touches no
    // page.
    EXPECT_EQ(view->report.bytes_read, 136u);
    EXPECT_EQ(view->report.pages_read, 0u);
}

// Label ids sort numerically (big-endian keys), each node once per label, pages bound to their
// place: every page passes its binding check and holds the memberships in order.
TEST(LabelIndexTest, MembershipsReadBackInLabelThenNodeOrder) {
    std::vector<std::pair<uint32_t, uint64_t>> members;
    // Label 256 is pushed first but must come out last. Its big-endian bytes 00 00 01 00 sort
    // after 00 00 00 03, while little-endian bytes would put it ahead of label 1.
    for (uint64_t n = 0; n < 300; ++n) members.emplace_back(256, n);
    for (uint32_t label : {1u, 2u, 3u}) members.emplace_back(label, 5);  // one node, three labels
    Built b = build_labels(members);
    EXPECT_EQ(b.build.per_label_counts, (PerLabelCounts{{1, 1}, {2, 1}, {3, 1}, {256, 300}}));
    EXPECT_EQ(b.build.posting_count, 303u);
    auto view = label_index::read_footer(ProbedBytesSource(b.bytes), b.build.per_label_counts, b.bytes.size(), uuid_of(7));
    ASSERT_TRUE(view.ok()) << message_of(view);
    // An entry takes 4 bytes of overhead and a 20-byte key, and 4080 bytes of page body hold 170
    // of those. The 303 memberships therefore split into leaves of 170 and 133.
    EXPECT_EQ(view->leaf_page_count, 2u);  // 170 entries per leaf

    std::vector<std::string> keys;
    for (uint32_t id = 0; id < view->leaf_page_count; ++id) {
        std::string page = b.bytes.substr(64 + kPageSize * id, kPageSize);
        ASSERT_TRUE(label_index::check_page_binding(page, id, view->binding, view->page_region_crc).ok());
        EXPECT_FALSE(paged_index::verify_page(page, true).ok());  // rebound, not a plain page
        auto entries = paged_index::decode_leaf(page, PagedIndexKind::LabelMembership, true);
        ASSERT_TRUE(entries.ok());
        for (const auto& e : *entries) keys.emplace_back(e.key);
    }
    ASSERT_EQ(keys.size(), 303u);
    // Labels 1, 2 and 3 have one entry apiece at positions 0 to 2, so label 256 starts at position
    // 3 with its lowest node.
    EXPECT_EQ(keys[0], label_index::membership_key(1, *NodeId::from_bytes(node_key(5))));
    EXPECT_EQ(keys[3], label_index::membership_key(256, *NodeId::from_bytes(node_key(0))));
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // The root holds one separator for each leaf below it, so two leaves must give two separators.
    std::string root = b.bytes.substr(64 + kPageSize * view->root_page, kPageSize);
    LabelIndexFooter f = *LabelIndexFooter::decode(b.bytes.substr(b.bytes.size() - 72));
    auto seps = label_index::decode_page(root, view->root_page, f);
    ASSERT_TRUE(seps.ok());
    EXPECT_EQ(seps->size(), 2u);
}

TEST(LabelIndexTest, MovedOrForeignPagesFailTheirBinding) {
    std::vector<std::pair<uint32_t, uint64_t>> members;
    // At 170 entries to a leaf, 400 memberships give leaves of 170, 170 and 60. That leaves two
    // pages to swap and a third for the check that an unmoved page still passes.
    for (uint64_t n = 0; n < 400; ++n) members.emplace_back(1, n);
    Built b = build_labels(members, 7);
    // The memberships are the same and only the uuid differs, so a page from this object can be
    // told apart by its binding but not by its keys.
    Built other = build_labels(members, 8);
    LabelIndexFooter f = *LabelIndexFooter::decode(b.bytes.substr(b.bytes.size() - 72));
    const std::string binding = invariant("label-index page/footer binding checksum mismatch");
    auto page = [](const std::string& obj, uint32_t id) { return obj.substr(64 + kPageSize * id, kPageSize); };
    // The pages in the next two checks are undamaged and merely claimed to be at each other's
    // position. The page id must therefore enter the binding checksum.
    EXPECT_EQ(message_of(label_index::check_page_binding(page(b.bytes, 1), 0, f.binding, f.region_crc)), binding);
    EXPECT_EQ(message_of(label_index::check_page_binding(page(b.bytes, 0), 1, f.binding, f.region_crc)), binding);
    EXPECT_EQ(message_of(label_index::check_page_binding(page(other.bytes, 0), 0, f.binding, f.region_crc)), binding);
    // Dropping the first byte leaves 4095. The length has to be tested before the checksum, or
    // this would be reported as a binding mismatch.
    EXPECT_EQ(message_of(label_index::check_page_binding(page(b.bytes, 0).substr(1), 0, f.binding, f.region_crc)),
              invariant("short label-index page"));
    EXPECT_TRUE(label_index::check_page_binding(page(b.bytes, 2), 2, f.binding, f.region_crc).ok());
}

TEST(LabelIndexTest, FooterShapeIsCheckedBeforeItsChecksum) {
    Built b = build_labels({{1, 1}});
    const std::string footer = b.bytes.substr(b.bytes.size() - 72);
    const std::string invalid = invariant("invalid label-index V2 footer");
    // The two unsealed edits show the order of the checks. Byte 65 has a stale checksum too, yet
    // must be reported as an invalid footer, so shape comes first. Byte 20 passes the shape check
    // and is caught by the checksum. The resealed edits carry a matching checksum, so the shape
    // check alone can refuse them.
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"71 bytes", footer.substr(0, 71), invalid},
        {"73 bytes", footer + "x", invalid},
        {"reserved tail", footer_with(footer, 65, 1, false), invalid},
        {"version 1", footer_with(footer, 8, 1, true), invalid},
        {"kind", footer_with(footer, 10, 5, true), invalid},
        {"byte 11", footer_with(footer, 11, 1, true), invalid},
        {"magic", footer_with(footer, 7, '1', true), invalid},
        {"checksum", footer_with(footer, 20, 9, false), invariant("label-index V2 footer checksum mismatch")},
        {"intact", footer, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of(LabelIndexFooter::decode(c.bytes)), c.message) << c.name;
}

TEST(LabelIndexTest, FooterReadChecksEveryBinding) {
    Built b = build_labels({{3, 1}, {3, 2}, {4, 1}});
    // These counts come from the caller and not from the object, which is why read_footer has to
    // compare them with what the footer says.
    const PerLabelCounts counts{{3, 2}, {4, 1}};
    const std::string disagree = invariant("label-index footer disagrees with header/manifest binding");
    const std::string order = invariant("label-index per-label counts are not strictly ordered/non-zero");
    // The wrong counts are chosen to get past weaker checks. "other counts" keeps two labels and a
    // total of 3, so it differs just in how the total is split. "fewer labels" keeps the total but
    // has one label. In "overflow", UINT64_MAX + 1 would wrap to 0 if the sum were not guarded.
    struct Case {
        const char* name;
        PerLabelCounts counts;
        uint64_t size;
        uuid::Bytes binding;
        std::string message;
    } cases[] = {
        {"intact", counts, b.bytes.size(), uuid_of(7), ""},
        {"71-byte object", counts, 71, uuid_of(7), invariant("label-index object is shorter than its footer")},
        {"repeated label", {{3, 5}, {3, 2}}, b.bytes.size(), uuid_of(7), order},
        {"zero count", {{3, 0}}, b.bytes.size(), uuid_of(7), order},
        {"overflow", {{3, UINT64_MAX}, {4, 1}}, b.bytes.size(), uuid_of(7), invariant("label posting count exceeds u64")},
        {"other table", counts, b.bytes.size(), uuid_of(8), disagree},
        {"other counts", {{3, 1}, {4, 2}}, b.bytes.size(), uuid_of(7), disagree},
        {"fewer labels", {{3, 3}}, b.bytes.size(), uuid_of(7), disagree},
    };
    for (const auto& c : cases) {
        // The source is cut to the size the case claims, so the 71-byte object really is one byte
        // shorter than a footer.
        ProbedBytesSource src(b.bytes.substr(0, std::min<uint64_t>(c.size, b.bytes.size())));
        EXPECT_EQ(message_of(label_index::read_footer(src, c.counts, c.size, c.binding)), c.message) << c.name;
    }
    ProbedBytesSource short_src(b.bytes);
    // Size, counts and uuid are all correct here, so the error has to come from the source
    // returning less than was asked for.
    short_src.drop_last = true;
    EXPECT_EQ(message_of(label_index::read_footer(short_src, counts, b.bytes.size(), uuid_of(7))),
              invariant("label-index binding ranges are truncated"));
}

TEST(LabelIndexTest, StreamedBuildMatchesTheSortedOne) {
    // Memberships pushed as a flush pushes them: the writer streams pages while the pairs come in
    // index order and leaves the rest to the sort. Either way the object, the counts and any
    // error must be what the sort alone gives. A small budget makes the sort spill on the way.
    auto ascending = [](uint32_t label, uint64_t from, uint64_t n) {
        std::vector<std::pair<uint32_t, uint64_t>> out;
        for (uint64_t i = 0; i < n; ++i) out.emplace_back(label, from + i);
        return out;
    };
    auto joined = [](std::vector<std::vector<std::pair<uint32_t, uint64_t>>> parts) {
        std::vector<std::pair<uint32_t, uint64_t>> out;
        for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // The pairs run (2,1), (5,1), (2,2), so the third already sorts before the second and index
    // order is lost almost at once.
    std::vector<std::pair<uint32_t, uint64_t>> node_major;  // every node under labels 2 and 5
    for (uint64_t n = 1; n <= 400; ++n) node_major.insert(node_major.end(), {{2, n}, {5, n}});
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint64_t>> members;
        bool streamed;
    };
    // The flag follows from comparing the label first and the node second. Label 3 restarting at
    // node 1 after label 1 reached node 309 is still ascending. The range that starts again at
    // node 50 repeats the pair (4,50), and an equal pair does not count as ascending, so streaming
    // stops.
    const Case cases[] = {
        {"none", {}, true},
        {"one label, many pages", ascending(4, 1, 900), true},
        {"labels one after another", joined({ascending(1, 10, 300), ascending(3, 1, 300)}), true},
        {"labels interleaved by node", node_major, false},
        {"a smaller label after many pages", joined({ascending(9, 1, 700), ascending(1, 5, 3)}), false},
        {"a node again under its label", joined({ascending(4, 1, 50), ascending(4, 50, 2)}), false},
        {"the very same pair twice", {{1, 1}, {1, 1}}, false},
    };
    for (const Case& c : cases) {
        ExternalSorter sorter(1 << 12);
        paged_index::LabelIndexWriter writer(1 << 12);
        for (const auto& [label, node] : c.members) {
            const NodeId id = *NodeId::from_bytes(node_key(node));
            ASSERT_TRUE(sorter.push(label, "", id).ok()) << c.what;
            ASSERT_TRUE(writer.push(label, id).ok()) << c.what;
        }
        // This must be asked before finish, which consumes the writer.
        EXPECT_EQ(writer.streaming(), c.streamed) << c.what;
        auto sorted = paged_index::write_label_index(std::move(sorter), kPaths, 0, uuid_of(3));
        auto streamed = std::move(writer).finish(kPaths, 0, uuid_of(3));
        // The test does not say whether a repeated pair is an error, just that both builds agree
        // on it and give the same message. After a failure there is no result to compare, hence
        // the continue.
        ASSERT_EQ(sorted.ok(), streamed.ok()) << c.what;
        if (!sorted.ok()) {
            EXPECT_EQ(message_of(streamed), message_of(sorted)) << c.what;
            continue;
        }
        EXPECT_EQ(streamed->key, sorted->key) << c.what;
        EXPECT_EQ(streamed->size, sorted->size) << c.what;
        EXPECT_EQ(streamed->label_count, sorted->label_count) << c.what;
        EXPECT_EQ(streamed->posting_count, sorted->posting_count) << c.what;
        EXPECT_EQ(streamed->per_label_counts, sorted->per_label_counts) << c.what;
        // Comparing the whole object also covers page boundaries, checksums and footer, which the
        // fields above could miss.
        EXPECT_EQ(*streamed->file.read_at(0, streamed->size), *sorted->file.read_at(0, sorted->size)) << c.what;
    }
}

TEST(LabelIndexTest, BuildRefusesPropertyKeysAndChecksRegionLengths) {
    ExternalSorter s(1 << 16);
    // Label memberships are pushed with an empty property key. The sorter itself accepts "k", so
    // the refusal has to come when the index is written.
    ASSERT_TRUE(s.push(1, "k", *NodeId::from_bytes(node_key(1))).ok());
    EXPECT_EQ(message_of(paged_index::write_label_index(std::move(s), kPaths, 0, uuid_of(1))),
              invariant("label-index scratch record unexpectedly carries a property key"));
    // Nothing is written to this file, so the length alone must decide each error: 63 is one byte
    // short of a header, 64 is a header with no page, and 64 + 4095 is one byte short of a full
    // page.
    auto file = paged_index::ScratchFile::create();
    ASSERT_TRUE(file.ok());
    struct Case {
        uint64_t len;
        const char* message;
    } cases[] = {{63, "label page region is shorter than its header"},
                 {64, "label page region is not page aligned"},
                 {64 + 4095, "label page region is not page aligned"}};
    for (const auto& c : cases)
        EXPECT_EQ(message_of(label_index::check_page_region(*file, c.len, uuid_of(1))), invariant(c.message));
}

// A leaf rewritten with two keys swapped and its binding checksum made good again: the walk and
// the membership probe refuse it instead of returning postings out of order or missing them.
TEST(LabelIndexTest, LeafKeysOutOfOrderAreRefused) {
    std::vector<std::pair<uint32_t, uint64_t>> members;
    // Fifty memberships fit in one leaf, so page 0 is the whole tree and the single page to alter.
    for (uint64_t n = 0; n < 50; ++n) members.emplace_back(1, n);
    Built b = build_labels(members);
    auto view = label_index::read_footer(ProbedBytesSource(b.bytes), b.build.per_label_counts, b.bytes.size(), uuid_of(7));
    ASSERT_TRUE(view.ok()) << message_of(view);
    ASSERT_EQ(view->leaf_page_count, 1u);
    std::string bytes = b.bytes;
    std::string page = bytes.substr(64, kPageSize);
    auto entries = paged_index::decode_leaf(page, PagedIndexKind::LabelMembership, true);
    ASSERT_TRUE(entries.ok() && entries->size() == 50u);
    // The decoded keys are views into page, so subtracting the data pointers gives the offset of
    // each key within it.
    const size_t first = static_cast<size_t>((*entries)[3].key.data() - page.data());
    const size_t second = static_cast<size_t>((*entries)[4].key.data() - page.data());
    // Both keys are copied out before either is overwritten. They are 20 bytes each, so the swap
    // leaves every length and offset valid and changes just the order: node 4 now comes before
    // node 3.
    std::string a = page.substr(first, 20), c = page.substr(second, 20);
    page.replace(first, 20, c);
    page.replace(second, 20, a);
    // The binding checksum sits little-endian in bytes 12 to 15. If it were left stale, the
    // binding check would refuse the page first and the key order check would not be reached.
    const uint32_t crc = label_index::binding_crc(page, 0, view->binding, view->page_region_crc);
    for (int i = 0; i < 4; ++i) page[12 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    ASSERT_TRUE(label_index::check_page_binding(page, 0, view->binding, view->page_region_crc).ok());
    bytes.replace(64, kPageSize, page);

    const std::string refused = invariant("label-index leaf keys are not strictly ascending");
    ProbedBytesSource src(bytes);
    EXPECT_EQ(message_of(label_index::read_postings(src, b.build.per_label_counts, bytes.size(), uuid_of(7), 1,
                                                    std::nullopt, 100)),
              refused);
    // These are exactly the two swapped nodes. A search that trusted the order could report one of
    // them as absent although it is there.
    std::vector<NodeId> ids = {*NodeId::from_bytes(node_key(3)), *NodeId::from_bytes(node_key(4))};
    EXPECT_EQ(message_of(label_index::probe_membership(src, b.build.per_label_counts, bytes.size(), uuid_of(7), 1,
                                                       ids)),
              refused);
    // The intact index answers both.
    ProbedBytesSource intact(b.bytes);
    auto postings = label_index::read_postings(intact, b.build.per_label_counts, b.bytes.size(), uuid_of(7), 1,
                                               std::nullopt, 100);
    ASSERT_TRUE(postings.ok()) << message_of(postings);
    EXPECT_EQ(postings->ids.size(), 50u);
    auto probe = label_index::probe_membership(intact, b.build.per_label_counts, b.bytes.size(), uuid_of(7), 1, ids);
    ASSERT_TRUE(probe.ok()) << message_of(probe);
    EXPECT_EQ(probe->found, (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace korvel
