#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "core/hash.h"
#include "core/record_json.h"
#include "storage/sst/paged_index/paged_test_util.h"
#include "storage/spool/scoped_env.h"
#include "storage/flush/check_counter.h"
#include "storage/sst/edges/edge_point_record.h"
#include "storage/sst/edges/edge_reader.h"
#include "storage/sst/edges/edge_test_util.h"
#include "storage/sst/paged_index/paged_lookup.h"

namespace korvel {
namespace {

using edges_test::id_of;
using edges_test::row;
using edges_test::seq;
using Env = std::map<std::string, std::optional<std::string>>;

EdgeSstWriterConfig config(std::vector<std::string> props = {}, bool inverse = false) {
    EdgeSstWriterConfig c;
    c.edge_type = "KNOWS";
    c.property_names = std::move(props);
    c.inverse = inverse;
    return c;
}

// Pushes rows and returns the first error's message, or "" when every push and finish pass.
std::string push_all(EdgeSstWriterConfig cfg, std::vector<EdgeWriteRow> rows) {
    EdgeSstWriter w(std::move(cfg));
    for (auto& r : rows) {
        auto p = w.push_key(std::move(r));
        if (!p.ok()) return p.error().message();
    }
    auto out = std::move(w).finish();
    return out.ok() ? "" : out.error().message();
}

TEST(EdgeWriter, InputErrors) {
    const std::string order = "invariant violation: edge SST records must be sorted by key_id ascending";
    const std::string partners = "invariant violation: edge SST partners within a key must be sorted ascending and unique";
    EXPECT_EQ(push_all(config({}, true), {row(seq(1), seq(2), 1), row(seq(1), seq(2), 1)}), partners);
    EXPECT_EQ(push_all(config({}, true), {row(seq(1), seq(2), 1), row(seq(0), seq(3), 1)}), order);
    // A forward table's edge-point index refuses the same rows one step earlier.
    EXPECT_NE(push_all(config(), {row(seq(1), seq(2), 1), row(seq(1), seq(2), 1)}), "");
    EXPECT_NE(push_all(config(), {row(seq(1), seq(2), 1), row(seq(1), seq(2), 1)}), partners);
    EdgeWriteRow two = row(seq(1), seq(2), 1);
    two.values = {std::nullopt, std::nullopt};
    EXPECT_EQ(push_all(config({"a", "b", "c"}), {two}),
              "invariant violation: edge SST record carries 2 declared properties; writer expects 3 (edge_type KNOWS)");
    EdgeWriteRow bad = row(seq(1), seq(2), 1);
    bad.overflow = "{not json";
    EXPECT_EQ(push_all(config(), {bad}).rfind("invariant violation: edge overflow decode: ", 0), 0u);
}

TEST(EdgeWriter, EdgePointLimits) {
    const std::string entry_msg = "invariant violation: encoded edge point record exceeds KORVEL_EDGE_POINT_MAX_ENTRY_BYTES=134 for KNOWS";
    struct Case {
        std::optional<std::string> entry, sst;
        int rows;
        std::string message;
    } cases[] = {
        {"135", std::nullopt, 1, ""},
        {"134", std::nullopt, 1, entry_msg},
        {"1k", std::nullopt, 1, ""},
        {" 150", std::nullopt, 1, ""},
        {"-1", std::nullopt, 1, ""},
        {std::nullopt, "4300", 1, ""},
        {std::nullopt, "4300", 2, "invariant violation: edge point sidecar exceeds KORVEL_EDGE_POINT_MAX_SST_BYTES=4300 for KNOWS"},
    };
    for (const Case& c : cases) {
        testing::ScopedEnv env(Env{{"KORVEL_EDGE_POINT_MAX_ENTRY_BYTES", c.entry}, {"KORVEL_EDGE_POINT_MAX_SST_BYTES", c.sst}});
        std::vector<EdgeWriteRow> rows;
        for (int i = 0; i < c.rows; ++i) rows.push_back(row(seq(1), seq(10 + i), 1, true));
        EXPECT_EQ(push_all(config(), rows), c.message) << c.entry.value_or("-") << " " << c.sst.value_or("-");
        // An inverse table has no edge-point index and ignores both limits.
        EXPECT_EQ(push_all(config({}, true), rows), "");
    }
    testing::ScopedEnv env(Env{{"KORVEL_EDGE_POINT_MAX_ENTRY_BYTES", "115"}});
    EdgeWriteRow live = row(seq(1), seq(2), 1);
    live.overflow = "{}";
    EXPECT_EQ(push_all(config(), {live}),
              "invariant violation: edge point record exceeds KORVEL_EDGE_POINT_MAX_ENTRY_BYTES=115 for KNOWS");
}

TEST(EdgeWriter, RowsMustMatchTheirLayout) {
    // Two keys, three edges, one of them a tombstone.
    std::vector<EdgeWriteRow> rows = {row(seq(1), seq(2), 1), row(seq(3), id_of(1, 1), 2, true),
                                      row(seq(3), id_of(UINT64_MAX, 2), 3)};
    EdgeLayoutCounter counter;
    for (const auto& r : rows) ASSERT_TRUE(counter.add(r.key, r.partner, r.tombstone).ok());
    const EdgeSstLayout counted = counter.finish();
    EXPECT_EQ(counted.key_count, 2u);
    EXPECT_EQ(counted.edge_count, 3u);
    EXPECT_EQ(counted.tombstone_count, 1u);
    const std::string off = "invariant violation: edge SST rows disagree with the layout counted for them";
    struct Case {
        const char* what;
        void (*change)(EdgeSstLayout&);
        std::string message;
    } cases[] = {
        {"as counted", [](EdgeSstLayout&) {}, ""},
        {"one key more", [](EdgeSstLayout& l) { ++l.key_count; }, off},
        {"one key fewer", [](EdgeSstLayout& l) { --l.key_count; }, off},
        {"one edge more", [](EdgeSstLayout& l) { ++l.edge_count; }, off},
        {"one edge fewer", [](EdgeSstLayout& l) { --l.edge_count; }, off},
        {"no tombstones", [](EdgeSstLayout& l) { l.tombstone_count = 0; }, off},
        {"more tombstones", [](EdgeSstLayout& l) { ++l.tombstone_count; }, off},
        {"a partner byte more", [](EdgeSstLayout& l) { ++l.partner_bytes; }, off},
        {"a partner byte fewer", [](EdgeSstLayout& l) { --l.partner_bytes; }, off},
    };
    for (const Case& c : cases) {
        for (bool inverse : {false, true}) {
            EdgeSstWriterConfig cfg = config({}, inverse);
            cfg.layout = counted;
            c.change(*cfg.layout);
            EXPECT_EQ(push_all(cfg, rows), c.message) << c.what << (inverse ? " (inverse)" : "");
        }
    }
}

// The (lsn, tombstone, payload) stored for source -> target in a forward table's index.
struct PointValue {
    uint64_t lsn;
    bool tombstone;
    std::string payload;
};
std::optional<PointValue> lookup_point(EdgeSstOutput& out, const NodeId& s, const NodeId& t) {
    auto bytes = out.edge_point->read_all();
    EXPECT_TRUE(bytes.ok());
    paged_test::ProbedBytesSource src(*bytes);
    std::string key(s.as_bytes());
    key.append(t.as_bytes());
    auto found = paged_index::lookup(std::nullopt, src, {key}, 0, PagedIndexKind::EdgePoint);
    EXPECT_TRUE(found.ok()) << (found.ok() ? "" : found.error().message());
    auto it = found->values.find(key);
    if (it == found->values.end()) return std::nullopt;
    auto rec = edge_point::decode_record("<test>", it->second);
    EXPECT_TRUE(rec.ok()) << (rec.ok() ? "" : rec.error().message());
    return PointValue{rec->lsn, rec->tombstone, std::string(rec->payload)};
}

TEST(EdgeWriter, EdgePointRecordsCarryMergedProperties) {
    EdgeSstWriter w(config({"w", "name"}));
    EdgeWriteRow a = row(seq(1), seq(2), 7);
    a.values = {std::nullopt, std::nullopt};
    EdgeWriteRow b = row(seq(1), seq(3), 8);
    b.values = {std::string("5"), std::nullopt};
    b.overflow = "{\"w\":1,\"z\":true}";
    EdgeWriteRow c = row(seq(4), seq(2), 9, true);
    c.values = {std::string("5"), std::nullopt};
    for (auto* r : {&a, &b, &c}) ASSERT_TRUE(w.push_key(*r).ok());
    auto out = std::move(w).finish();
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_TRUE(out->edge_point.has_value());
    EXPECT_EQ(out->edge_point->entry_count, 3u);
    auto pa = lookup_point(*out, seq(1), seq(2));
    ASSERT_TRUE(pa);
    EXPECT_EQ(pa->payload, "{}");
    auto pb = lookup_point(*out, seq(1), seq(3));
    ASSERT_TRUE(pb);
    std::string want;
    PropertyMap m;
    m.emplace("w", *record_json::value_from_slice("5"));
    m.emplace("z", *record_json::value_from_slice("true"));
    record_json::serialize_property_map(m, want);
    EXPECT_EQ(pb->payload, want);
    auto pc = lookup_point(*out, seq(4), seq(2));
    ASSERT_TRUE(pc);
    EXPECT_TRUE(pc->tombstone);
    EXPECT_EQ(pc->payload, "");
    EXPECT_EQ(pc->lsn, 9u);
    EXPECT_FALSE(lookup_point(*out, seq(4), seq(3)));
}

TEST(EdgeWriter, GivenPropertiesMakeTheSameEdgePointRecords) {
    // Values whose text a parse and a second serialization could change if either were lossy.
    const std::vector<std::pair<std::string, std::string>> values = {
        {"f1", "1.0"}, {"f2", "0.1"}, {"f3", "-0.0"}, {"f4", "1e+20"}, {"f5", "5e-324"},
        {"i", "-9223372036854775808"}, {"s", "\"a\\u0001\\\"\\u00e9\\n\""}, {"v", "[1.5,2.0]"},
        {"e", "[]"}, {"n", "null"}, {"b", "true"}, {"d", "{\"$date\":19000}"}, {"y", "{\"$bytes\":[0,255]}"},
        {"l", "{\"$list\":[1,\"x\",2.5]}"}, {"m", "{\"$map\":{\"k\":[0.25]}}"}};
    PropertyMap all;
    for (const auto& [name, text] : values) {
        auto v = record_json::value_from_slice(text);
        ASSERT_TRUE(v.ok()) << text;
        all.emplace(name, std::move(*v));
    }
    for (const std::vector<std::string>& declared : {std::vector<std::string>{}, std::vector<std::string>{"f2", "s", "zz"}}) {
        std::string objects[2];
        for (bool given : {false, true}) {
            EdgeSstWriterConfig cfg = config(declared);
            cfg.object_uuid = edges::Key16{};
            EdgeSstWriter w(std::move(cfg));
            for (size_t k = 0; k < values.size(); ++k) {
                // Edge k carries the first k properties.
                PropertyMap props(all.begin(), std::next(all.begin(), static_cast<long>(k)));
                EdgeWriteRow r = row(seq(1), seq(10 + k), k);
                r.values.resize(declared.size());
                PropertyMap rest;
                for (auto& [name, value] : props) {
                    auto it = std::find(declared.begin(), declared.end(), name);
                    if (it == declared.end()) {
                        rest.emplace(name, value);
                        continue;
                    }
                    r.values[static_cast<size_t>(it - declared.begin())].emplace();
                    value.serialize(*r.values[static_cast<size_t>(it - declared.begin())]);
                }
                if (!rest.empty()) record_json::serialize_property_map(rest, r.overflow.emplace());
                if (given) record_json::serialize_property_map(props, r.all_properties.emplace());
                ASSERT_TRUE(w.push_key(std::move(r)).ok());
            }
            auto out = std::move(w).finish();
            ASSERT_TRUE(out.ok()) << out.error().message();
            auto bytes = out->edge_point->read_all();
            ASSERT_TRUE(bytes.ok());
            objects[given] = *bytes;
        }
        EXPECT_TRUE(objects[0] == objects[1]) << declared.size() << " declared";
    }
}

TEST(EdgeWriter, RecordChecksumCoversLsnFlagsAndTheWholeLengthField) {
    const std::string rec = edge_point::encode_record(0x0102030405060708ull, false, "{\"a\":1}");
    ASSERT_EQ(rec.size(), 21u + 7);
    // The checksum is the CRC-32 of bytes [4, 17) and then the payload, computed independently.
    uint32_t stored;
    std::memcpy(&stored, rec.data() + 17, 4);
    EXPECT_EQ(stored, crc32(rec.substr(21), crc32(rec.substr(4, 13))));
    EXPECT_TRUE(edge_point::decode_record("<t>", rec).ok());
    // Every byte the checksum covers is checked, the length field's high bytes included.
    for (size_t i : {4u, 12u, 15u, 16u, 21u}) {
        std::string bad = rec;
        bad[i] ^= (i == 12 ? 1 : 0x10);
        if (i == 15 || i == 16) {
            // A changed length is also a changed record length; re-pad so only the CRC can tell.
            uint32_t len;
            std::memcpy(&len, bad.data() + 13, 4);
            bad.resize(21 + len, ' ');
        }
        EXPECT_FALSE(edge_point::decode_record("<t>", bad).ok()) << i;
    }
    EXPECT_EQ(edge_point::encode_record(1, true, "").size(), 21u);
}

TEST(EdgeWriter, OffsetsWidthAtTheThreeByteBoundary) {
    // One dense key of degree 1,048,575 (3 + 1 + 16,777,200 bytes) plus one split key of
    // degree 1 whose varint takes 1 or 2 bytes: partners of 16,777,215 or 16,777,216 bytes.
    for (uint64_t top : {5ull, 200ull}) {
        EdgeSstWriter w(config({}, true));
        for (uint64_t j = 0; j < 1048575; ++j) ASSERT_TRUE(w.push_key(row(seq(1), id_of(1ull << 62, j), 1)).ok());
        ASSERT_TRUE(w.push_key(row(seq(2), id_of(top, 0), 1)).ok());
        auto out = std::move(w).finish();
        ASSERT_TRUE(out.ok());
        auto bytes = std::move(*out).read_all();
        ASSERT_TRUE(bytes.ok());
        auto r = EdgeSstReader::open(SharedBytes(std::move(*bytes)));
        ASSERT_TRUE(r.ok()) << r.error().message();
        const uint64_t plen = (*r)->footer().find(edges::kPartners)->length;
        EXPECT_EQ(plen, top < 128 ? 16777215u : 16777216u);
        EXPECT_EQ((*r)->footer().offsets_bits, top < 128 ? 24 : 32);
        EXPECT_EQ((*r)->cumulative().back(), 1048576u);
    }
}

TEST(EdgeWriter, BloomKeptFromQuarterMebibyte) {
    for (uint64_t keys : {1000ull, 20000ull}) {
        EdgeSstWriter w(config({}, true));
        for (uint64_t k = 0; k < keys; ++k) ASSERT_TRUE(w.push_key(row(seq(k), id_of(1ull << 62, k), 1)).ok());
        auto out = std::move(w).finish();
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out->bloom.has_value(), out->size_bytes >= 262144) << out->size_bytes;
        EXPECT_EQ(out->bloom.has_value(), keys == 20000);
        if (out->bloom) {
            EXPECT_TRUE(out->bloom->contains(seq(5).as_bytes()));
        }
        EXPECT_FALSE(out->edge_point.has_value());
        EXPECT_EQ(out->statistics.key_count, keys);
        EXPECT_TRUE(out->statistics.inverse);
    }
}

TEST(EdgeWriter, StatisticsAndHistogram) {
    EdgeSstWriter w(config());
    for (uint64_t j = 0; j < 5; ++j) ASSERT_TRUE(w.push_key(row(seq(1), seq(10 + j), 3 + j)).ok());
    ASSERT_TRUE(w.push_key(row(seq(2), seq(1), 2, true)).ok());
    auto out = std::move(w).finish();
    ASSERT_TRUE(out.ok());
    const EdgeSstStatistics& s = out->statistics;
    EXPECT_EQ(s.edge_count, 6u);
    EXPECT_EQ(s.tombstone_count, 1u);
    EXPECT_EQ(s.min_lsn, 2u);
    EXPECT_EQ(s.max_lsn, 7u);
    EXPECT_EQ(s.max_degree, 5u);
    EXPECT_EQ(s.total_degree, 6u);
    EXPECT_EQ(s.degree_histogram[0], 1u);  // degree 1
    EXPECT_EQ(s.degree_histogram[2], 1u);  // degree 5
    EXPECT_EQ(s.min_key, seq(1).bytes);
    EXPECT_EQ(s.max_key, seq(2).bytes);
}

// A table's sections are laid down a page at a time, most by the finish after the last row;
// a cancellation is seen every batch of pages. An inverse table of megabytes of properties
// (stored uncompressed) is cut at each check with Cancelled, and written whole it has the
// bytes of a table never cut.
TEST(EdgeWriter, ACancelIsSeenEveryBatchOfPagesAndACutLeavesTheTableUnchanged) {
    std::vector<EdgeWriteRow> rows;
    uint64_t property_bytes = 0;
    std::mt19937_64 random(7);
    for (uint64_t i = 0; i < 1200; ++i) {
        EdgeWriteRow r = row(seq(i / 30), seq(1000 + i), 10 + i);
        std::string text(24 * 1024, ' ');
        for (char& c : text) c = "0123456789abcdef"[random() & 15];
        r.overflow = "{\"p\":\"" + text + "\"}";
        property_bytes += r.overflow->size();
        rows.push_back(std::move(r));
    }
    EdgeSstWriterConfig cfg = config({}, true);
    cfg.object_uuid = edges::Key16{};
    cfg.compress_properties = false;
    auto write = [&](CancelToken& token, uint64_t cut_at, uint64_t* checks) -> StorageResult<std::string> {
        const query_deadline::CancelScope scope(token);
        testing::CheckCounter counter(token, cut_at);
        EdgeSstWriter w(cfg);
        for (const auto& r : rows) KORVEL_TRY(w.push_key(r));
        EdgeSstOutput out = KORVEL_TRY(std::move(w).finish());
        if (checks) *checks = counter.checks();
        return std::move(out).read_all();
    };
    CancelToken never;
    uint64_t checks = 0;
    auto whole = write(never, 0, &checks);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    // One check at most every 128 pages of 64 KiB.
    EXPECT_GE(checks, property_bytes / (128 * 65536));
    for (uint64_t at = 1; at <= checks; ++at) {
        CancelToken token;
        auto cut = write(token, at, nullptr);
        ASSERT_FALSE(cut.ok()) << "check " << at;
        EXPECT_TRUE(cut.error().is<storage_error::Cancelled>()) << cut.error().message();
    }
    auto again = write(never, 0, nullptr);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_TRUE(*again == *whole);
}

}  // namespace
}  // namespace korvel
