/*
 * Writes tables through the edge writer, opens the bytes with EdgeSstReader and checks that keys,
 * partners, LSNs, tombstones and properties come back as written. Several tests also inspect
 * sections, tags and flags, which pins the points where the layout changes: split or dense partner
 * blocks, the high-degree flag, and the fence index. The usual path is to build rows beside the
 * expected result, write them, open them with open_ok, and read by key, by full scan or by
 * property stream.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "storage/sst/edges/edge_reader.h"
#include "storage/sst/edges/edge_test_util.h"

namespace korvel {
namespace {

using edges_test::id_of;
using edges_test::row;
using edges_test::seq;

EdgeSstWriterConfig config(std::vector<std::string> props = {}) {
    EdgeSstWriterConfig c;
    c.edge_type = "KNOWS";
    c.property_names = std::move(props);
    return c;
}

// Returns null after recording the failure, since gtest's fatal ASSERT macros can't be used in a
// function that returns a value. Callers must check the pointer before using it.
std::shared_ptr<const EdgeSstReader> open_ok(const std::string& bytes) {
    auto r = EdgeSstReader::open(SharedBytes(bytes));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : nullptr;
}

TEST(EdgeRoundTrip, EmptyTableHasTheMandatorySectionsAndReadsNothing) {
    auto bytes = edges_test::write_table(config(), {});
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    auto r = open_ok(*bytes);
    ASSERT_TRUE(r);
    std::vector<uint16_t> kinds;
    for (const auto& e : r->footer().entries) kinds.push_back(e.kind);
    // Footer entries are sorted by offset, so this is also the order of the sections in the body.
    EXPECT_EQ(kinds, (std::vector<uint16_t>{1, 2, 7, 3, 4, 9, 8}));
    EXPECT_EQ(r->footer().offsets_bits, 24);
    // Without keys there is still one closing offset, 24 bits wide and so 3 bytes, and one 8-byte
    // ordinal, the single 0 in cumulative().
    EXPECT_EQ(r->footer().find(edges::kOffsets)->length, 3u);
    EXPECT_EQ(r->footer().find(edges::kEdgeOrdinals)->length, 8u);
    EXPECT_EQ(r->cumulative(), std::vector<uint64_t>{0});
    EXPECT_EQ(r->footer().min_lsn, 0u);
    EXPECT_FALSE(r->find_key(seq(1))->has_value());
    EXPECT_TRUE(r->scan_edges()->empty());
}

// A split block stores the top 64 bits as a varint and the other 8 bytes raw; a dense one stores
// all 16 raw. Both begin with degree and tag, one byte each here. 2^49 - 1 fits in 7 varint bytes,
// so split takes 17 bytes against 18. At 2^49 the varint needs 8 bytes, both come to 18, and the
// tie goes to dense.
TEST(EdgeRoundTrip, OneEdgeSplitOrDenseAtTop64TwoPow49) {
    struct Case {
        uint64_t top;
        uint8_t tag;
        size_t block_len;
    } cases[] = {
        {(1ull << 49) - 1, edges::kTagSplit, 1 + 1 + 7 + 8},
        {1ull << 49, edges::kTagDense, 1 + 1 + 16},
    };
    for (const Case& c : cases) {
        NodeId partner = id_of(c.top, 42);
        auto bytes = edges_test::write_table(config(), {row(seq(1), partner, 5)});
        ASSERT_TRUE(bytes.ok());
        auto r = open_ok(*bytes);
        ASSERT_TRUE(r);
        std::string_view partners = *r->section_slice(edges::kPartners);
        ASSERT_EQ(partners.size(), c.block_len) << c.top;
        EXPECT_EQ(static_cast<uint8_t>(partners[1]), c.tag);
        EXPECT_EQ(r->footer().find(edges::kTombstones), nullptr);
        EXPECT_EQ(r->footer().find(edges::kFenceIndex), nullptr);
        auto rows = r->read_edge_rows(seq(1));
        ASSERT_TRUE(rows.ok() && rows->has_value());
        EXPECT_EQ((*rows)->partners, std::vector<NodeId>{partner});
        EXPECT_EQ((*rows)->lsns, std::vector<uint64_t>{5});
    }
}

// The default limit is inclusive: 1024 partners stay split, while 1025 turn dense and set the
// flag.
TEST(EdgeRoundTrip, DegreeAboveThresholdIsDenseWithHighDegreeFlag) {
    for (uint64_t degree : {1024u, 1025u}) {
        std::vector<EdgeWriteRow> rows;
        for (uint64_t j = 0; j < degree; ++j) rows.push_back(row(seq(7), id_of(0, j), j + 1));
        auto bytes = edges_test::write_table(config(), std::move(rows));
        ASSERT_TRUE(bytes.ok());
        auto r = open_ok(*bytes);
        ASSERT_TRUE(r);
        std::string_view partners = *r->section_slice(edges::kPartners);
        const bool high = degree > 1024;
        // The tag is at index 2 because a degree of 128 or more takes a second varint byte: 1024
        // is stored as 80 08.
        EXPECT_EQ(static_cast<uint8_t>(partners[2]), high ? edges::kTagDense : edges::kTagSplit);
        EXPECT_EQ((r->header().flags & edges::kHasHighDegree) != 0, high);
        auto got = r->read_edge_rows(seq(7));
        ASSERT_TRUE(got.ok() && got->has_value());
        EXPECT_EQ((*got)->partners.size(), degree);
        EXPECT_EQ((*got)->partners.back(), id_of(0, degree - 1));
    }
}

TEST(EdgeRoundTrip, TombstonesAtEdgesZeroAndNineGiveBytes01And02) {
    std::vector<EdgeWriteRow> rows;
    // Bits are numbered by edge across the whole table, not per key, lowest bit first. Edge 0 sets
    // bit 0 of byte 0, giving 01; edge 9, the second edge of key 2, sets bit 1 of byte 1, giving
    // 02.
    for (uint64_t j = 0; j < 16; ++j) rows.push_back(row(seq(j / 4), seq(100 + j), 10 + j, j == 0 || j == 9));
    auto bytes = edges_test::write_table(config(), std::move(rows));
    ASSERT_TRUE(bytes.ok());
    auto r = open_ok(*bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->section_slice(edges::kTombstones), std::string_view("\x01\x02", 2));
    EXPECT_NE(r->header().flags & edges::kHasTombstones, 0u);
    auto scan = r->scan_edges();
    ASSERT_TRUE(scan.ok());
    ASSERT_EQ(scan->size(), 16u);
    for (size_t j = 0; j < 16; ++j) EXPECT_EQ((*scan)[j].tombstone, j == 0 || j == 9) << j;
}

TEST(EdgeRoundTrip, SplitBlockWithWrappingDeltaDecodes) {
    // The second partner sorts higher by its first byte but its little-endian top64 is smaller.
    NodeId a = id_of(0x0000000000000201ull, 1);  // bytes 01 02 ...
    NodeId b = id_of(0x0000000000000102ull, 2);  // bytes 02 01 ...
    ASSERT_LT(a, b);
    // The delta 0x0102 - 0x0201 is -255, which wraps to 2^64 - 255. Adding it to 0x0201 wraps
    // again and gives 0x0102, so encoder and decoder both depend on arithmetic modulo 2^64.
    auto bytes = edges_test::write_table(config(), {row(seq(1), a, 1), row(seq(1), b, 2)});
    ASSERT_TRUE(bytes.ok());
    auto r = open_ok(*bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(static_cast<uint8_t>((*r->section_slice(edges::kPartners))[1]), edges::kTagSplit);
    auto got = r->read_edge_rows(seq(1));
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ((*got)->partners, (std::vector<NodeId>{a, b}));
}

TEST(EdgeRoundTrip, LargeTableScansBackExactlyWithFenceIndex) {
    // 65,537 keys plus one key of degree 1025.
    std::vector<EdgeWriteRow> rows;
    std::vector<EdgeScanRow> expect;
    std::mt19937_64 rng(7);
    for (uint64_t k = 0; k < 65537; ++k) {
        // Both lists take the id from one variable, so the order in which the two rng() arguments
        // are evaluated doesn't matter.
        NodeId p = id_of(rng(), rng());
        bool t = rng() % 5 == 0;
        rows.push_back(row(seq(k), p, k + 1, t));
        expect.push_back({seq(k), p, k + 1, t});
    }
    for (uint64_t j = 0; j < 1025; ++j) {
        rows.push_back(row(seq(70000), seq(j), 99, false));
        expect.push_back({seq(70000), seq(j), 99, false});
    }
    auto cfg = config();
    cfg.expected_keys = 65538;
    auto bytes = edges_test::write_table(cfg, std::move(rows));
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    auto r = open_ok(*bytes);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->fence().has_value());
    EXPECT_EQ(r->fence()->entries.size(), 257u);  // 65,538 keys, stride 256
    // The last fence is number 256, at key index 256 * 256 = 65536. Its position is a byte offset,
    // and shifting by 4 divides it by the 16-byte key size.
    EXPECT_EQ(r->fence()->entries.back().position >> 4, 65536u);
    auto scan = r->scan_edges();
    ASSERT_TRUE(scan.ok());
    EXPECT_TRUE(*scan == expect);
    // 255 and 256 lie on either side of a fence, and 65536 is the last key with a single edge. The
    // keys before k hold one edge each, so the first edge of key k has number k.
    for (uint64_t k : {0ull, 255ull, 256ull, 40000ull, 65536ull}) {
        auto got = r->read_edge_rows(seq(k));
        ASSERT_TRUE(got.ok() && got->has_value()) << k;
        EXPECT_EQ((*got)->first_edge, k);
    }
    // Falls between keys 65536 and 70000, so it is a miss inside the key range, not past its end.
    EXPECT_FALSE(r->find_key(seq(65537))->has_value());
}

TEST(EdgeRoundTrip, KeysWithManyPartnersScanBackInBothEncodings) {
    // A key's partners are held in memory up to 4,096 and spooled beyond; both encodings.
    struct Case {
        uint64_t degree;
        std::optional<uint64_t> split_max;
        bool dense;
    } cases[] = {{4096, 20000, false}, {4097, 20000, false}, {9000, 20000, false},
                 {4096, std::nullopt, true}, {4097, std::nullopt, true}, {9000, std::nullopt, true}};
    for (const Case& c : cases) {
        std::vector<EdgeWriteRow> rows;
        std::vector<EdgeScanRow> expect;
        for (uint64_t k : {1ull, 2ull}) {
            // The small second key follows the large one, so anything left over from writing the
            // first would show up in its rows.
            for (uint64_t j = 0; j < (k == 1 ? c.degree : 3); ++j) {
                rows.push_back(row(seq(k), seq(100 + j), j + 1));
                expect.push_back({seq(k), seq(100 + j), j + 1, false});
            }
        }
        auto cfg = config();
        // A limit of 20000 keeps even 9000 partners split and the high-degree flag clear; with the
        // default limit, these degrees are all dense.
        cfg.split_max_degree = c.split_max;
        auto bytes = edges_test::write_table(cfg, std::move(rows));
        ASSERT_TRUE(bytes.ok()) << bytes.error().message();
        auto r = open_ok(*bytes);
        ASSERT_TRUE(r);
        EXPECT_EQ((r->header().flags & edges::kHasHighDegree) != 0, c.dense) << c.degree;
        auto scan = r->scan_edges();
        ASSERT_TRUE(scan.ok());
        EXPECT_TRUE(*scan == expect) << c.degree << (c.dense ? " dense" : " split");
    }
}

// 65536 keys get no fence index. One more key brings it in, with ceil(65537 / 256) = 257 fences.
TEST(EdgeRoundTrip, FenceThresholdIsExclusive) {
    for (uint64_t keys : {65536ull, 65537ull}) {
        std::vector<EdgeWriteRow> rows;
        for (uint64_t k = 0; k < keys; ++k) rows.push_back(row(seq(k), seq(1), 1));
        auto bytes = edges_test::write_table(config(), std::move(rows));
        ASSERT_TRUE(bytes.ok());
        auto r = open_ok(*bytes);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->fence().has_value(), keys > 65536);
        if (r->fence()) {
            EXPECT_EQ(r->fence()->entries.size(), 257u);
        }
    }
}

TEST(EdgeRoundTrip, PropertiesComeBackPerEdge) {
    std::vector<EdgeWriteRow> rows;
    for (uint64_t j = 0; j < 3000; ++j) {
        EdgeWriteRow r = row(seq(j / 3), seq(j % 3), j + 1);
        // `w` has a value for odd j alone, and `never` has none in any row. Rows are built in key
        // and partner order, so row j is edge j and the streams below can be compared by index.
        r.values = {j % 2 ? std::optional<std::string>(std::to_string(j)) : std::nullopt, std::nullopt};
        if (j % 7 == 0) r.overflow = "{\"x\":" + std::to_string(j) + "}";
        rows.push_back(std::move(r));
    }
    for (bool compress : {true, false}) {
        auto cfg = config({"w", "never"});
        cfg.compress_properties = compress;
        auto bytes = edges_test::write_table(cfg, rows);
        ASSERT_TRUE(bytes.ok()) << bytes.error().message();
        auto r = open_ok(*bytes);
        ASSERT_TRUE(r);
        EXPECT_NE(r->header().flags & edges::kHasProperties, 0u);
        EXPECT_EQ(r->footer().find(edges::kProperty, "__overflow_json")->compression,
                  compress ? edges::kPagesZstd : edges::kPagesRaw);
        auto w = EdgePropertyPages::decode_stream(*r, "w");
        ASSERT_TRUE(w.ok() && w->has_value()) << (w.ok() ? "" : w.error().message());
        // Nulls keep their place in the stream, so it has one element per edge even though half of
        // them are empty.
        ASSERT_EQ((*w)->size(), 3000u);
        for (uint64_t j = 0; j < 3000; ++j) EXPECT_EQ((**w)[j], rows[j].values[0]);
        auto o = EdgePropertyPages::decode_stream(*r, "__overflow_json");
        ASSERT_TRUE(o.ok() && o->has_value());
        for (uint64_t j = 0; j < 3000; ++j) EXPECT_EQ((**o)[j], rows[j].overflow);
        auto never = EdgePropertyPages::decode_stream(*r, "never");
        // A column that is null throughout has no stream: decode_stream succeeds and returns an
        // empty optional.
        ASSERT_TRUE(never.ok());
        EXPECT_FALSE(never->has_value());
    }
}

TEST(EdgeRoundTrip, ScanRunsItsHookBetweenRunsOfRowsAndStopsOnItsFailure) {
    // The hook runs at the first key boundary at least kScanRowsPerCall rows past its last run:
    // a key's partners are never split, so one large key is one run.
    static_assert(EdgeSstReader::kScanRowsPerCall == 4096);
    struct Case {
        uint64_t keys, degree, calls;
    };
    // The distance is counted from the last run, not in multiples of 4096: with degree 100 the
    // first run is at row 4100, the next is due from 8196 on and comes at the boundary 8200. The
    // end of the table is no boundary, so no run follows the last key.
    const Case cases[] = {
        {10000, 1, 2},   // after rows 4096 and 8192
        {100, 100, 2},   // after rows 4100 and 8200
        {1, 9000, 0},    // one key: no boundary
        {3, 5000, 2},    // before the second and third keys
        {4096, 1, 0},    // the last boundary is at row 4095
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.keys) + " keys of degree " + std::to_string(c.degree));
        std::vector<EdgeWriteRow> rows;
        for (uint64_t k = 0; k < c.keys; ++k)
            for (uint64_t j = 0; j < c.degree; ++j) rows.push_back(row(seq(k), seq(100000 + j), k + 1, j % 7 == 0));
        auto bytes = edges_test::write_table(config(), std::move(rows));
        ASSERT_TRUE(bytes.ok()) << bytes.error().message();
        auto r = open_ok(*bytes);
        ASSERT_TRUE(r);
        const auto plain = r->scan_edges();
        ASSERT_TRUE(plain.ok());
        ASSERT_EQ(plain->size(), c.keys * c.degree);

        uint64_t calls = 0;
        const auto hooked = r->scan_edges([&]() -> StorageResult<void> {
            ++calls;
            return {};
        });
        ASSERT_TRUE(hooked.ok());
        EXPECT_EQ(calls, c.calls);
        EXPECT_TRUE(*hooked == *plain);

        // A failing hook ends the scan with its own error, at each of its runs in turn.
        for (uint64_t cut = 1; cut <= c.calls; ++cut) {
            uint64_t seen = 0;
            // `seen` equals `cut` only if the scan stops at the failing call and doesn't run the
            // hook again. Cancelled is an error the scan would not produce by itself here, so
            // getting it back shows that the hook's error was passed on.
            const auto stopped = r->scan_edges([&]() -> StorageResult<void> {
                if (++seen == cut) return err(StorageError(storage_error::Cancelled{}));
                return {};
            });
            ASSERT_FALSE(stopped.ok());
            EXPECT_TRUE(stopped.error().is<storage_error::Cancelled>()) << stopped.error().message();
            EXPECT_EQ(seen, cut);
        }
    }
}

}  // namespace
}  // namespace korvel
