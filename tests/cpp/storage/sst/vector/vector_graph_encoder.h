// Test-only writer of single-object nearest-neighbour graphs: the engine never writes them, so
// the tests make them here, field by field, and may set any field to a wrong value.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/little_endian.h"
#include "core/node_id.h"

namespace korvel::vector_graph_test {

struct Posting {
    uint32_t variant = 0;  // 0 sparse, 1 dense; others are written as given
    std::vector<uint32_t> ordinals;
    std::vector<uint64_t> words;
};

struct GraphBody {
    std::string magic = "KORVVG04";
    uint32_t dim = 0;
    std::string metric = "cosine";
    std::vector<NodeId> ids;
    uint32_t storage_variant = 0;  // 0 f32, 1 int8
    std::vector<std::vector<float>> rows;
    std::vector<std::vector<int8_t>> codes;
    std::vector<float> scales;
    std::vector<std::vector<uint32_t>> adjacency;
    uint32_t entry = 0;
    // Written in this order; repeats are kept (the reader keeps the later one).
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, Posting>>>> filters;
    std::string trailing;

    std::string encode() const {
        std::string out = magic;
        le::append_u32(out, dim);
        text(out, metric);
        le::append_u64(out, ids.size());
        for (const NodeId& id : ids) out.append(id.as_bytes());
        le::append_u32(out, storage_variant);
        if (storage_variant == 1) {
            le::append_u64(out, codes.size());
            for (const auto& row : codes) {
                le::append_u64(out, row.size());
                for (int8_t c : row) out.push_back(static_cast<char>(c));
            }
            le::append_u64(out, scales.size());
            for (float s : scales) le::append_u32(out, std::bit_cast<uint32_t>(s));
        } else {
            le::append_u64(out, rows.size());
            for (const auto& row : rows) {
                le::append_u64(out, row.size());
                for (float v : row) le::append_u32(out, std::bit_cast<uint32_t>(v));
            }
        }
        le::append_u64(out, adjacency.size());
        for (const auto& list : adjacency) {
            le::append_u64(out, list.size());
            for (uint32_t u : list) le::append_u32(out, u);
        }
        le::append_u32(out, entry);
        if (magic == "KORVVG04") {
            le::append_u64(out, filters.size());
            for (const auto& [property, postings] : filters) {
                text(out, property);
                le::append_u64(out, postings.size());
                for (const auto& [key, p] : postings) {
                    text(out, key);
                    le::append_u32(out, p.variant);
                    if (p.variant == 1) {
                        le::append_u64(out, p.words.size());
                        for (uint64_t w : p.words) le::append_u64(out, w);
                    } else {
                        le::append_u64(out, p.ordinals.size());
                        for (uint32_t o : p.ordinals) le::append_u32(out, o);
                    }
                }
            }
        }
        return out + trailing;
    }

    static void text(std::string& out, const std::string& s) {
        le::append_u64(out, s.size());
        out.append(s);
    }
};

inline NodeId test_id(uint32_t i) {
    NodeId id;
    id.bytes[0] = 0x01;
    id.bytes[12] = static_cast<uint8_t>(i >> 24);
    id.bytes[13] = static_cast<uint8_t>(i >> 16);
    id.bytes[14] = static_cast<uint8_t>(i >> 8);
    id.bytes[15] = static_cast<uint8_t>(i);
    return id;
}

// A small valid f32 graph: n points of dimension 2 on a ring, each linked to its two
// neighbours, with a few postings in version 4.
inline GraphBody small_graph(uint32_t n = 6, std::string metric = "cosine") {
    GraphBody g;
    g.dim = 2;
    g.metric = std::move(metric);
    for (uint32_t i = 0; i < n; ++i) {
        g.ids.push_back(test_id(i));
        g.rows.push_back({static_cast<float>(i + 1), static_cast<float>(n - i)});
        std::vector<uint32_t> list;
        if (n > 1) list.push_back((i + 1) % n);
        if (n > 2) list.push_back((i + n - 1) % n);
        g.adjacency.push_back(list);
    }
    if (n > 0) {
        // Only bits and ordinals below n, so every size loads.
        const uint64_t mask = n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
        std::vector<uint32_t> red = {0};
        if (n > 2) red.push_back(2);
        g.filters.push_back({"color", {{"s:red", Posting{0, red, {}}},
                                       {"s:blue", Posting{1, {}, {0b1010 & mask}}}}});
        g.filters.push_back({"flag", {{"b:1", Posting{1, {}, {0b0111 & mask}}}}});
    }
    return g;
}

}  // namespace korvel::vector_graph_test
