// Decoding primitives shared by the whole-bytes and the ranged edge readers: LEB128 varints,
// partner blocks (dense and split), the partner probe, the offsets width and the decode cap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"

namespace korvel {
namespace edges {

inline constexpr std::string_view kDecodeMaxBytesVar = "KORVEL_EDGE_DECODE_MAX_BYTES";
inline constexpr uint64_t kDefaultDecodeMaxBytes = 67108864;

struct Varint {
    uint64_t value = 0;
    size_t length = 0;
};

// Unsigned LEB128 at `pos`, at most 10 bytes; non-minimal encodings are accepted.
StorageResult<Varint> read_varint(std::string_view bytes, size_t pos);
// Appends the LEB128 of v; varint_len is its length in bytes.
inline void append_varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}
inline unsigned varint_len(uint64_t v) {
    unsigned n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// The decoded-partner cap, read from the environment on every call (64 MiB when unset).
StorageResult<uint64_t> decode_max_bytes();
// 24/32/40/48 -> 3/4/5/6; other values are an invariant error.
StorageResult<unsigned> parse_offsets_bits(uint8_t bits);

struct DecodedBlock {
    std::vector<NodeId> partners;
    uint64_t consumed = 0;
};

// Decodes the partner block at `offset` of the partners section; `expected_degree` (when
// given) must equal the stored degree; the decoded size must stay within `cap`.
StorageResult<DecodedBlock> decode_partner_block(std::string_view section, uint64_t offset,
                                                 std::optional<uint64_t> expected_degree, uint64_t cap);
// As above with the cap read from the environment.
StorageResult<DecodedBlock> decode_key_partners(std::string_view section, uint64_t offset,
                                                uint64_t expected_degree);
// Whether `target` is a partner of the block held in `block` (which starts with its degree);
// its index when it is. No cap applies.
StorageResult<std::optional<uint64_t>> probe_partner_block(std::string_view block, const NodeId& target);

// Bisection over 16-byte keys in ascending order: the index of `probe`, or none.
StorageResult<std::optional<uint64_t>> search_fixed16(std::string_view run, const NodeId& probe);

}  // namespace edges
}  // namespace korvel
