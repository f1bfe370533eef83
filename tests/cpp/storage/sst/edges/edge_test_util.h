// Small helpers of the edge table tests: identifiers, rows and whole tables in memory.
#pragma once

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "storage/sst/edges/edge_writer.h"

namespace korvel::edges_test {

// An identifier whose bytes 0..7 hold `hi` little-endian and bytes 8..15 `lo` big-endian, so
// ordering by (lo) matches byte order when hi is equal.
inline NodeId id_of(uint64_t hi_le, uint64_t lo_be) {
    NodeId id;
    for (int i = 0; i < 8; ++i) id.bytes[i] = static_cast<uint8_t>(hi_le >> (8 * i));
    for (int i = 0; i < 8; ++i) id.bytes[8 + i] = static_cast<uint8_t>(lo_be >> (8 * (7 - i)));
    return id;
}

// The identifier whose 16 bytes read as the big-endian number n (small n sort by value).
inline NodeId seq(uint64_t n) {
    NodeId id;
    for (int i = 0; i < 8; ++i) id.bytes[8 + i] = static_cast<uint8_t>(n >> (8 * (7 - i)));
    id.bytes[0] = 0x10;  // a top64 of at least 2^49 keeps small tables' blocks dense
    id.bytes[6] = 0x10;
    return id;
}

inline EdgeWriteRow row(NodeId k, NodeId p, uint64_t lsn, bool tomb = false) {
    EdgeWriteRow r;
    r.key = k;
    r.partner = p;
    r.lsn = lsn;
    r.tombstone = tomb;
    return r;
}

// Writes the rows and returns the whole object. Unless the config carries a layout, the table
// is written a second time with the layout counted from the rows (sections placed as they
// stream), whose bytes must be the same but for the object's own identifier.
inline StorageResult<std::string> write_table(EdgeSstWriterConfig cfg, std::vector<EdgeWriteRow> rows) {
    std::optional<EdgeSstWriterConfig> planned;
    if (!cfg.layout) {
        EdgeLayoutCounter counter(cfg.split_max_degree);
        for (const auto& r : rows) KORVEL_TRY(counter.add(r.key, r.partner, r.tombstone));
        planned = cfg;
        planned->layout = counter.finish();
    }
    const std::vector<EdgeWriteRow> again = planned ? rows : std::vector<EdgeWriteRow>();
    EdgeSstWriter w(std::move(cfg));
    for (auto& r : rows) KORVEL_TRY(w.push_key(std::move(r)));
    EdgeSstOutput out = KORVEL_TRY(std::move(w).finish());
    const auto uuid = w.object_uuid();
    std::string bytes = KORVEL_TRY(std::move(out).read_all());
    if (planned) {
        planned->object_uuid = uuid;
        EdgeSstWriter p(std::move(*planned));
        for (const auto& r : again) KORVEL_TRY(p.push_key(r));
        EdgeSstOutput placed = KORVEL_TRY(std::move(p).finish());
        std::string placed_bytes = KORVEL_TRY(std::move(placed).read_all());
        EXPECT_EQ(placed_bytes.size(), bytes.size());
        EXPECT_TRUE(placed_bytes == bytes) << "a table written with its layout differs";
    }
    return bytes;
}

}  // namespace korvel::edges_test

namespace korvel::edges_test {

struct RawSection {
    uint16_t kind = 0;
    std::string name;
    uint8_t compression = 0;
    std::string bytes;
};

// The sections of an object, in table order.
inline std::vector<RawSection> sections_of(const std::string& object) {
    const uint32_t len = *EdgeSstFooter::read_trailer(object);
    EdgeSstFooter f = *EdgeSstFooter::decode(object.size(), std::string_view(object).substr(object.size() - len));
    std::vector<RawSection> out;
    for (const auto& e : f.entries) out.push_back({e.kind, e.name, e.compression, object.substr(e.offset, e.length)});
    return out;
}

// Reassembles `object` with its header's format_minor set to `minor` and its sections replaced
// by `sections` (offsets and checksums recomputed; the counts and keys of the footer kept).
inline std::string reassemble(const std::string& object, uint8_t minor, const std::vector<RawSection>& sections) {
    const uint32_t len = *EdgeSstFooter::read_trailer(object);
    EdgeSstFooter f = *EdgeSstFooter::decode(object.size(), std::string_view(object).substr(object.size() - len));
    std::string out = object.substr(0, 64);
    out[9] = static_cast<char>(minor);
    f.entries.clear();
    for (const RawSection& s : sections) {
        f.entries.push_back({s.kind, out.size(), s.bytes.size(), s.compression, XXH3_64bits(s.bytes.data(), s.bytes.size()), s.name});
        out += s.bytes;
    }
    (void)f.encode(out);
    return out;
}

}  // namespace korvel::edges_test

namespace korvel::edges_test {

// The object with its page checksum directory rebuilt at `page_size` (the directory is the
// last section and outside the binding's section root, so nothing else changes).
inline std::string repage(const std::string& object, uint32_t page_size) {
    std::vector<RawSection> sections = sections_of(object);
    const uint32_t len = *EdgeSstFooter::read_trailer(object);
    EdgeSstFooter f = *EdgeSstFooter::decode(object.size(), std::string_view(object).substr(object.size() - len));
    std::string dir(edges::kPageDirMagic);
    le::append_n(dir, page_size, 4);
    le::append_n(dir, f.entries.size() - 1, 4);
    for (const EdgeSectionEntry& e : f.entries) {
        if (e.kind == edges::kPageChecksums) continue;
        const uint64_t pages = (e.length + page_size - 1) / page_size;
        le::append_n(dir, e.offset, 8);
        le::append_n(dir, e.length, 8);
        le::append_n(dir, pages, 4);
        for (uint64_t p = 0; p < pages; ++p) {
            const uint64_t a = p * page_size, b = std::min<uint64_t>(e.length, a + page_size);
            le::append_n(dir, XXH3_64bits(object.data() + e.offset + a, b - a), 8);
        }
    }
    sections.back().bytes = dir;
    return reassemble(object, 2, sections);
}

}  // namespace korvel::edges_test
