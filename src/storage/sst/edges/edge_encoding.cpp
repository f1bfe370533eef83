/*
 * Decodes the building blocks of an edge table from raw bytes: varints, partner blocks and sorted
 * runs of 16-byte ids, along with the environment setting that caps one decode. Both block readers
 * begin with read_head, which yields the degree and the tag position, and then branch on the tag.
 * Dense payloads are copied or bisected in place. Split payloads go through walk_split, which
 * hands out one id at a time, so a decode can collect them and a probe can stop early.
 */
#include "storage/sst/edges/edge_encoding.h"

#include <bit>
#include <compare>
#include <cstdlib>
#include <cstring>

#include "core/env.h"
#include "core/utf8.h"
#include "storage/sst/edges/edge_format.h"

namespace korvel {
namespace edges {

namespace {
std::string u(uint64_t v) { return std::to_string(v); }
StorageError inv(std::string m) { return StorageError::invariant(m); }

// Unicode white space, as a trim of an environment value understands it.
size_t space_len_at(std::string_view s, size_t i, bool backwards) {
    // Backwards, the character examined ends just before i, so i must be above 0; forwards it
    // starts at i, so i must be below the size. The result is its length in bytes, 0 when it is
    // not white space.
    auto ascii = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
    if (!backwards) {
        if (ascii(s[i])) return 1;
    } else if (ascii(s[i - 1])) {
        return 1;
    }
    static const char* kMulti[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
                                   "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
                                   "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
                                   "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                   "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (const char* m : kMulti) {
        std::string_view mv(m);
        if (!backwards && s.substr(i).starts_with(mv)) return mv.size();
        if (backwards && s.substr(0, i).ends_with(mv)) return mv.size();
    }
    return 0;
}

std::string_view trim_unicode(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b) {
        size_t n = space_len_at(s, a, false);
        if (n == 0) break;
        a += n;
    }
    while (b > a) {
        size_t n = space_len_at(s, b, true);
        if (n == 0) break;
        b -= n;
    }
    return s.substr(a, b - a);
}
}  // namespace

// Gathers seven bits per byte, lowest group first, until a byte without the high bit. The bytes AC
// 02 give 0x2C | 2 << 7 = 300 with length 2.
StorageResult<Varint> read_varint(std::string_view b, size_t pos) {
    uint64_t v = 0;
    for (size_t i = 0; i < 10; ++i) {
        if (pos >= b.size() || i >= b.size() - pos)
            return err(inv("varint truncated: read past end of buffer"));
        uint8_t c = static_cast<uint8_t>(b[pos + i]);
        // Nine bytes already supply 63 bits, so the tenth may add only bit 63: its value must be 0
        // or 1, and it cannot continue.
        if (i == 9) {
            if ((c & 0x7F) > 1) return err(inv("varint overflows u64: top byte sets bits beyond bit 63"));
            if (c & 0x80) return err(inv("varint overflows u64"));
        }
        v |= static_cast<uint64_t>(c & 0x7F) << (7 * i);
        if ((c & 0x80) == 0) return Varint{v, i + 1};
    }
    return err(inv("varint overflows u64"));
}

StorageResult<uint64_t> decode_max_bytes() {
    const std::string name(kDecodeMaxBytesVar);
    const auto raw = env::get(name.c_str());
    if (!raw) return kDefaultDecodeMaxBytes;
    std::string_view text(*raw);
    // Validity is checked before the trim because the trim matches whole UTF-8 sequences; in valid
    // text a match cannot begin inside another character.
    if (!utf8::is_valid(text)) return err(inv(name + " is not valid UTF-8"));
    auto parsed = env::parse_exact_u64(trim_unicode(text));
    if (!parsed) return err(inv(name + " must be an exact positive byte count: " + parsed.error()));
    // One decoded partner takes 16 bytes, so a smaller cap would refuse every block that is not
    // empty.
    if (*parsed < 16) return err(inv(name + " must be at least 16"));
    return *parsed;
}

StorageResult<unsigned> parse_offsets_bits(uint8_t bits) {
    if (bits == 24 || bits == 32 || bits == 40 || bits == 48) return static_cast<unsigned>(bits / 8);
    return err(inv("unsupported offsets_bits=" + u(bits) + "; expected one of 24/32/40/48"));
}

namespace {

struct BlockHead {
    uint64_t degree = 0;
    size_t tag_pos = 0;
};

// Makes sure the tag byte exists, so callers can index tag_pos directly and subtract tag_pos + 1
// from the buffer size without wrapping. Even a block of degree 0 needs its tag.
StorageResult<BlockHead> read_head(std::string_view b, size_t o) {
    Varint d = KORVEL_TRY(read_varint(b, o));
    if (d.length > SIZE_MAX - o) return err(inv("partner block cursor overflows usize"));
    BlockHead h{d.value, o + d.length};
    if (h.tag_pos >= b.size()) return err(inv("partner block truncated: missing tag"));
    return h;
}

// Walks a split payload starting at `cur`, calling `each(index, id)` until it returns false.
template <class F>
StorageResult<size_t> walk_split(std::string_view b, size_t cur, uint64_t degree, bool index_in_message,
                                 F&& each) {
    // Each entry is a varint followed by 8 raw bytes. The varints accumulate into the first half
    // of the id, lowest byte first, so 5, 0, 3 stand for 5, 5, 8; the raw bytes are the second
    // half.
    uint64_t top = 0;
    for (uint64_t j = 0; j < degree; ++j) {
        Varint d = KORVEL_TRY(read_varint(b, cur));
        if (d.length > SIZE_MAX - cur) return err(inv("split partner cursor overflows usize"));
        cur += d.length;
        if (cur > SIZE_MAX - 8) return err(inv("split partner bot64 end overflows usize"));
        if (cur + 8 > b.size()) {
            if (index_in_message) return err(inv("split block truncated: bot64[" + u(j) + "]"));
            return err(inv(j == 0 ? "split block truncated: bot64[0]" : "split block truncated: bot64[j]"));
        }
        top += d.value;  // wrapping: later varints are deltas modulo 2^64
        NodeId id;
        for (int k = 0; k < 8; ++k) id.bytes[k] = static_cast<uint8_t>(top >> (8 * k));
        std::memcpy(id.bytes.data() + 8, b.data() + cur, 8);
        cur += 8;
        // The cursor is already past this entry, so the returned position includes the one the
        // callback stopped on.
        if (!each(j, id)) break;
    }
    return cur;
}

}  // namespace

// The checks run before memory is set aside: the degree must match the expectation, stay below
// 2^60 so that degree * 16 cannot wrap, fit the cap and fit the bytes present. A damaged degree
// thus fails instead of causing a huge allocation.
StorageResult<DecodedBlock> decode_partner_block(std::string_view b, uint64_t offset,
                                                 std::optional<uint64_t> expected, uint64_t cap) {
    if (offset > b.size()) return err(inv("varint truncated: read past end of buffer"));
    const size_t o = static_cast<size_t>(offset);
    BlockHead h = KORVEL_TRY(read_head(b, o));
    if (expected && h.degree != *expected)
        return err(inv("partner block degree " + u(h.degree) + " disagrees with expected ordinal delta " +
                       u(*expected)));
    if (h.degree >= (1ull << 60)) return err(inv("decoded partner block size overflows usize"));
    if (h.degree * 16 > cap)
        return err(inv("decoded partner block requires " + u(h.degree * 16) + " bytes, above " +
                       std::string(kDecodeMaxBytesVar) + "=" + u(cap) + "; use paged expansion"));
    const uint8_t tag = static_cast<uint8_t>(b[h.tag_pos]);
    const size_t payload = h.tag_pos + 1;
    const uint64_t remaining = b.size() - payload;
    DecodedBlock out;
    if (tag == kTagSplit) {
        // A split entry takes at least 9 bytes, a one-byte varint and 8 raw bytes. Longer varints
        // need more, so walk_split still tests each read.
        if (remaining < h.degree * 9)
            return err(inv("split block degree " + u(h.degree) + " requires at least " + u(h.degree * 9) +
                           " payload bytes, have " + u(remaining)));
        out.partners.reserve(h.degree);
        size_t end = KORVEL_TRY(walk_split(b, payload, h.degree, false, [&](uint64_t, const NodeId& id) {
            out.partners.push_back(id);
            return true;
        }));
        out.consumed = end - o;
        return out;
    }
    if (tag == kTagDense) {
        if (remaining < h.degree * 16)
            return err(inv("dense block truncated: need " + u(h.degree * 16) + " bytes, have " + u(remaining)));
        out.partners.resize(h.degree);
        if (h.degree > 0) std::memcpy(out.partners.data(), b.data() + payload, h.degree * 16);
        // Measured from the block's own start, so the degree and tag count too: a dense block of 3
        // partners uses 1 + 1 + 48 = 50 bytes.
        out.consumed = payload + h.degree * 16 - o;
        return out;
    }
    return err(corrupt("unknown partner block tag 0x" + hex(tag, 2)));
}

StorageResult<DecodedBlock> decode_key_partners(std::string_view section, uint64_t offset,
                                                uint64_t expected_degree) {
    uint64_t cap = KORVEL_TRY(decode_max_bytes());
    return decode_partner_block(section, offset, expected_degree, cap);
}

// Builds no partner list, so it needs no cap. Dense payloads have fixed 16-byte steps and are
// bisected; split ones have varints of differing length and must be walked from the start.
StorageResult<std::optional<uint64_t>> probe_partner_block(std::string_view b, const NodeId& target) {
    BlockHead h = KORVEL_TRY(read_head(b, 0));
    const uint8_t tag = static_cast<uint8_t>(b[h.tag_pos]);
    const size_t payload = h.tag_pos + 1;
    if (tag == kTagDense) {
        if (h.degree >= (1ull << 60)) return err(inv("dense partner block size overflows usize"));
        if (b.size() - payload < h.degree * 16)
            return err(inv("dense block truncated: need " + u(h.degree * 16) + " bytes, have " +
                           u(b.size() - payload)));
        return search_fixed16(b.substr(payload, h.degree * 16), target);
    }
    if (tag == kTagSplit) {
        std::optional<uint64_t> found;
        KORVEL_TRY(walk_split(b, payload, h.degree, true, [&](uint64_t j, const NodeId& id) {
            // Partners ascend, so the first id not below the target settles the answer: it is
            // either the match, whose index was just recorded, or proof that there is none.
            if (id == target) found = j;
            return id < target;
        }));
        return found;
    }
    return err(corrupt("unknown partner block tag 0x" + hex(tag, 2)));
}

namespace {

// A 16-byte id as two integers that compare as its bytes do (big-endian halves): the search
// below runs for every table a point read probes, and a call to memcmp per step was most of it.
struct OrderedId {
    // Field order matters: the defaulted comparison looks at high first and at low only on a tie.
    uint64_t high, low;
    static OrderedId of(const void* bytes) {
        static_assert(std::endian::native == std::endian::little);
        uint64_t h, l;
        std::memcpy(&h, bytes, 8);
        std::memcpy(&l, static_cast<const char*>(bytes) + 8, 8);
        return {__builtin_bswap64(h), __builtin_bswap64(l)};
    }
    auto operator<=>(const OrderedId&) const = default;
};

}  // namespace

StorageResult<std::optional<uint64_t>> search_fixed16(std::string_view run, const NodeId& probe) {
    if (run.size() % 16 != 0)
        return err(inv("fixed-16 sequence length " + u(run.size()) + " is not divisible by 16"));
    auto at = [&](size_t i) { return OrderedId::of(run.data() + i * 16); };
    const OrderedId want = OrderedId::of(probe.bytes.data());
    // The candidates are the half-open range [lo, hi), so an empty run yields none at once. With 3
    // keys the first look is at index 1. The run must already ascend in byte order.
    size_t lo = 0, hi = run.size() / 16;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        const OrderedId here = at(mid);
        if (here < want) lo = mid + 1;
        else if (want < here) hi = mid;
        else return std::optional<uint64_t>(mid);
    }
    return std::optional<uint64_t>();
}

}  // namespace edges
}  // namespace korvel
