/*
 * Turns footers and navigation pages into their stored bytes and back, and predicts their encoded
 * lengths. Encoding goes through a chunking buffer to a sink, and decoding through a
 * bounds-checked cursor. Both remember the first failure and turn later calls into no-ops, so
 * field code runs straight through and checks once at the end. The field order of an encoder, its
 * decoder and its length formula must change together, since the bytes carry no field tags.
 */
#include <bit>
#include <cstring>

#include "core/byte_cursor.h"
#include "core/little_endian.h"
#include "core/utf8.h"
#include "storage/sst/vector/v5/v5_format.h"

namespace korvel::sst::vector::v5 {
namespace {

// Tests by subtraction, because a + b could already have wrapped by the time it was compared.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// The zero test comes first because the limit is found by dividing by a.
uint64_t sat_mul(uint64_t a, uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}

// Buffers encoded bytes and hands them to the sink in chunks, so a large footer or page is never
// held whole.
class V5Encoder {
public:
    explicit V5Encoder(const ByteSink& sink) : sink_(sink) { buf_.reserve(kChunk); }

    // A full buffer is flushed at once, so there is room at the top of each turn and the loop
    // moves forward. With an empty buffer, 150000 bytes give two sink calls of 65536 bytes and
    // leave 18928 buffered.
    void bytes(std::string_view b) {
        if (failed_) return;
        while (!b.empty()) {
            const size_t n = std::min(b.size(), kChunk - buf_.size());
            buf_.append(b.data(), n);
            b.remove_prefix(n);
            if (buf_.size() == kChunk) flush();
        }
    }
    void u8(uint8_t v) { bytes(std::string_view(reinterpret_cast<const char*>(&v), 1)); }
    void u16(uint16_t v) { fixed(v); }
    void u32(uint32_t v) { fixed(v); }
    void u64(uint64_t v) { fixed(v); }
    void f32(float v) { fixed(std::bit_cast<uint32_t>(v)); }
    // Text is a u64 byte length followed by the bytes, with no terminator.
    void text(std::string_view s) {
        u64(s.size());
        bytes(s);
    }
    // Must be called last: the destructor does not flush, so without it the tail below one chunk
    // would never reach the sink.
    bool finish() {
        flush();
        return !failed_;
    }

private:
    static constexpr size_t kChunk = 64 * 1024;
    template <class T>
    void fixed(T v) {
        char tmp[sizeof(T)];
        le::store(tmp, v);
        bytes(std::string_view(tmp, sizeof(T)));
    }
    // Clears the buffer even after a refusal. Otherwise a full buffer would leave no room and the
    // loop in bytes() would not end.
    void flush() {
        if (!failed_ && !buf_.empty() && !sink_(buf_)) failed_ = true;
        buf_.clear();
    }

    // Held by reference, so the sink must outlive the encoder.
    const ByteSink& sink_;
    std::string buf_;
    bool failed_ = false;
};

// Writes 20 bytes. A page record is two of these plus a u32 row count, which gives the 44 of
// kPageRecordBytes.
void encode_block_ref(V5Encoder& e, const BlockRef& r) {
    e.u64(r.offset);
    e.u32(r.compressed_len);
    e.u32(r.raw_len);
    e.u32(r.crc32);
}

constexpr std::string_view kUnexpectedEnd = "unexpected end of input";

// Reads the fixed record encoding; the first failure's text is kept.
class V5Decoder {
public:
    explicit V5Decoder(std::string_view in) : c_(in) {}

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    bool at_end() const { return c_.at_end(); }
    // Failure is signalled by the text being non-empty, so the text passed in must not be empty.
    void fail(std::string text) {
        if (error_.empty()) error_ = std::move(text);
    }

    // Returns zero once anything has failed. Callers may use the value without a check, but loops
    // must test failed() to stop early.
    template <class T>
    T fixed() {
        if (failed()) return T{};
        std::optional<std::string_view> b = c_.take(sizeof(T));
        if (!b) {
            fail(std::string(kUnexpectedEnd));
            return T{};
        }
        return le::load<T>(b->data());
    }
    float f32() { return std::bit_cast<float>(fixed<uint32_t>()); }
    // The view points into the input bytes, so it must be copied before they go away.
    std::string_view take(uint64_t n) {
        if (failed()) return {};
        std::optional<std::string_view> b = c_.take(n);
        if (!b) {
            fail(std::string(kUnexpectedEnd));
            return {};
        }
        return *b;
    }
    std::string text() {
        const uint64_t n = fixed<uint64_t>();
        std::string_view b = take(n);
        if (failed()) return {};
        if (!utf8::is_valid(b)) {
            fail("invalid UTF-8 text");
            return {};
        }
        return std::string(b);
    }
    // A count whose elements are at least `min_bytes` each cannot exceed the bytes left; a
    // larger count is an unexpected end, found before anything is reserved.
    uint64_t count(uint64_t min_bytes) {
        const uint64_t n = fixed<uint64_t>();
        if (failed()) return 0;
        // Dividing avoids the overflow that n * min_bytes could have. With 100 bytes left and 21 a
        // node, a count of 4 passes and 5 fails.
        if (min_bytes != 0 && n > c_.remaining() / min_bytes) {
            fail(std::string(kUnexpectedEnd));
            return 0;
        }
        return n;
    }
    NodeId node_id() {
        NodeId id;
        std::string_view b = take(16);
        if (!failed()) std::memcpy(id.bytes.data(), b.data(), 16);
        return id;
    }
    // Each field is read in its own statement because the order of the reads is the stored order.
    BlockRef block_ref() {
        BlockRef r;
        r.offset = fixed<uint64_t>();
        r.compressed_len = fixed<uint32_t>();
        r.raw_len = fixed<uint32_t>();
        r.crc32 = fixed<uint32_t>();
        return r;
    }

private:
    ByteCursor c_;
    std::string error_;
};

// The length n comes straight from the input, so the reservation is capped before take() has
// proved that the bytes exist. A length of 2^60 reserves only cap elements and then fails as an
// unexpected end, with out left empty.
void decode_i8s(V5Decoder& d, uint64_t n, uint64_t cap, std::vector<int8_t>& out) {
    out.reserve(std::min(n, cap));
    std::string_view b = d.take(n);
    if (d.failed()) return;
    out.assign(reinterpret_cast<const int8_t*>(b.data()), reinterpret_cast<const int8_t*>(b.data()) + b.size());
}

}  // namespace

// The constant 88 is the fixed part: 2 version, 4 dimension, 8 metric length, 8 point count, 32
// for two node ids, 4 root, 24 for three list counts, 4 page rows and 2 branch factor.
uint64_t footer_length(const Footer& f) {
    uint64_t n = sat_add(88, f.metric.size());
    for (const CentroidNode& node : f.nodes) {
        // A node's 21 bytes are its code count (8), scale (4), child count (8) and page tag (1).
        // Codes are counted as f.dimension, so the result equals the encoded size only when each
        // node holds that many.
        uint64_t s = sat_add(21, f.dimension);
        s = sat_add(s, sat_mul(4, node.children.size()));
        if (node.page) s = sat_add(s, 4);
        n = sat_add(n, s);
    }
    n = sat_add(n, sat_mul(kPageRecordBytes, f.pages.size()));
    for (const std::string& name : f.filter_properties) n = sat_add(n, sat_add(8, name.size()));
    return n;
}

// The 32 covers four u64 counts, and each row adds a 16-byte id, a 4-byte scale and d codes. With
// n = 100 and d = 8 and no filters that is 32 + 100 * 28 = 2832. Vectors are assumed to match n
// and d; only node_ids is measured.
uint64_t navigation_page_length(const NavigationPage& p, uint64_t d) {
    const uint64_t n = p.node_ids.size();
    // Bitmap words round up: 64 rows need one word and 65 need two.
    const uint64_t w = (n + 63) / 64;
    uint64_t total = sat_add(32, sat_mul(n, sat_add(20, d)));
    for (const auto& [name, values] : p.filters) {
        // A property costs its name length and value count, 8 bytes each, plus the name. A value
        // likewise costs a key length and a word count, plus the key and its words.
        total = sat_add(total, sat_add(16, name.size()));
        for (const auto& [key, words] : values) {
            (void)words;
            total = sat_add(total, sat_add(sat_add(16, key.size()), sat_mul(8, w)));
        }
    }
    return total;
}

// After the sink refuses, the remaining fields are still walked but nothing more is sent, and only
// the final result reports it.
bool encode_footer(const Footer& f, const ByteSink& sink) {
    V5Encoder e(sink);
    e.u16(f.format_version);
    e.u32(f.dimension);
    e.text(f.metric);
    e.u64(f.point_count);
    e.bytes(f.first_node_id.as_bytes());
    e.bytes(f.last_node_id.as_bytes());
    e.u32(f.root);
    e.u64(f.nodes.size());
    for (const CentroidNode& node : f.nodes) {
        e.u64(node.codes.size());
        e.bytes(std::string_view(reinterpret_cast<const char*>(node.codes.data()), node.codes.size()));
        e.f32(node.scale);
        e.u64(node.children.size());
        for (uint32_t c : node.children) e.u32(c);
        // The optional page is a tag byte, followed by the index only when the tag is 1. Page 0 is
        // therefore distinct from no page.
        if (node.page) {
            e.u8(1);
            e.u32(*node.page);
        } else {
            e.u8(0);
        }
    }
    e.u64(f.pages.size());
    for (const PageRecord& p : f.pages) {
        e.u32(p.rows);
        encode_block_ref(e, p.navigation);
        encode_block_ref(e, p.exact);
    }
    e.u64(f.filter_properties.size());
    for (const std::string& name : f.filter_properties) e.text(name);
    e.u32(f.page_rows);
    e.u16(f.branch_factor);
    return e.finish();
}

// The filters are ordered maps, so properties and values come out in ascending key order and equal
// pages give equal bytes.
bool encode_navigation_page(const NavigationPage& p, const ByteSink& sink) {
    V5Encoder e(sink);
    e.u64(p.node_ids.size());
    for (const NodeId& id : p.node_ids) e.bytes(id.as_bytes());
    e.u64(p.codes.size());
    e.bytes(std::string_view(reinterpret_cast<const char*>(p.codes.data()), p.codes.size()));
    e.u64(p.scales.size());
    for (float s : p.scales) e.f32(s);
    e.u64(p.filters.size());
    for (const auto& [name, values] : p.filters) {
        e.text(name);
        e.u64(values.size());
        for (const auto& [key, words] : values) {
            e.text(key);
            e.u64(words.size());
            for (uint64_t w : words) e.u64(w);
        }
    }
    return e.finish();
}

// This sink accepts everything, so the result of the streaming form carries no news and is
// dropped.
std::string encode_footer(const Footer& footer) {
    std::string out;
    encode_footer(footer, [&](std::string_view b) {
        out.append(b);
        return true;
    });
    return out;
}

std::string encode_navigation_page(const NavigationPage& page) {
    std::string out;
    encode_navigation_page(page, [&](std::string_view b) {
        out.append(b);
        return true;
    });
    return out;
}

// Checks only that the bytes form a footer. Whether counts, indexes and offsets make sense is left
// to validate_footer.
Result<Footer, std::string> decode_footer(std::string_view bytes) {
    V5Decoder d(bytes);
    Footer f;
    f.format_version = d.fixed<uint16_t>();
    f.dimension = d.fixed<uint32_t>();
    f.metric = d.text();
    f.point_count = d.fixed<uint64_t>();
    f.first_node_id = d.node_id();
    f.last_node_id = d.node_id();
    f.root = d.fixed<uint32_t>();
    // A node is at least 21 bytes, a page record 44, a name 8.
    const uint64_t nodes = d.count(21);
    f.nodes.reserve(std::min(nodes, kReserveNodes));
    for (uint64_t i = 0; i < nodes && !d.failed(); ++i) {
        CentroidNode node;
        // Read without count(), since decode_i8s takes all the codes in one step and that fails if
        // they are not there.
        const uint64_t ncodes = d.fixed<uint64_t>();
        decode_i8s(d, ncodes, kReserveCodes, node.codes);
        node.scale = d.f32();
        const uint64_t nchildren = d.count(4);
        node.children.reserve(std::min(nchildren, kReserveChildren));
        for (uint64_t c = 0; c < nchildren && !d.failed(); ++c) node.children.push_back(d.fixed<uint32_t>());
        const uint8_t tag = d.fixed<uint8_t>();
        if (!d.failed()) {
            if (tag == 1) {
                node.page = d.fixed<uint32_t>();
            } else if (tag != 0) {
                // Only 0 and 1 are accepted, so a tag of 2 ends the decoding with "invalid
                // optional tag 2".
                d.fail("invalid optional tag " + std::to_string(tag));
            }
        }
        // A node cut short is still appended, but the failure check at the end discards the whole
        // footer.
        f.nodes.push_back(std::move(node));
    }
    const uint64_t pages = d.count(kPageRecordBytes);
    f.pages.reserve(std::min(pages, kReservePages));
    for (uint64_t i = 0; i < pages && !d.failed(); ++i) {
        PageRecord p;
        p.rows = d.fixed<uint32_t>();
        p.navigation = d.block_ref();
        p.exact = d.block_ref();
        f.pages.push_back(p);
    }
    const uint64_t names = d.count(8);
    f.filter_properties.reserve(std::min(names, kReserveFilterNames));
    for (uint64_t i = 0; i < names && !d.failed(); ++i) f.filter_properties.push_back(d.text());
    f.page_rows = d.fixed<uint32_t>();
    f.branch_factor = d.fixed<uint16_t>();
    // The failure is tested first, so a truncated input reports its own error and not leftover
    // bytes.
    if (d.failed()) return err(d.error());
    if (!d.at_end()) return err(std::string(kTrailingBytes));
    return f;
}

// The id, code and scale counts are decoded independently and not compared with each other here,
// nor are bitmap lengths checked against the row count.
Result<NavigationPage, std::string> decode_navigation_page(std::string_view bytes) {
    V5Decoder d(bytes);
    NavigationPage p;
    const uint64_t n = d.count(16);
    p.node_ids.reserve(std::min(n, kReservePageIds));
    for (uint64_t i = 0; i < n && !d.failed(); ++i) p.node_ids.push_back(d.node_id());
    const uint64_t ncodes = d.fixed<uint64_t>();
    decode_i8s(d, ncodes, kReservePageCodes, p.codes);
    const uint64_t nscales = d.count(4);
    p.scales.reserve(std::min(nscales, kReservePageScales));
    for (uint64_t i = 0; i < nscales && !d.failed(); ++i) p.scales.push_back(d.f32());
    // An empty property still takes 16 bytes, a name length and a value count; a value's minimum
    // is 16 for the same reason.
    const uint64_t props = d.count(16);
    for (uint64_t i = 0; i < props && !d.failed(); ++i) {
        std::string name = d.text();
        std::map<std::string, std::vector<uint64_t>> values;
        const uint64_t nvalues = d.count(16);
        for (uint64_t v = 0; v < nvalues && !d.failed(); ++v) {
            std::string key = d.text();
            const uint64_t nwords = d.count(8);
            std::vector<uint64_t> words;
            words.reserve(std::min(nwords, kReserveBitmapWords));
            for (uint64_t w = 0; w < nwords && !d.failed(); ++w) words.push_back(d.fixed<uint64_t>());
            // A repeated key replaces the earlier entry.
            if (!d.failed()) values.insert_or_assign(std::move(key), std::move(words));
        }
        // Stored only when all its values were read, so a half-decoded property never enters the
        // map.
        if (!d.failed()) p.filters.insert_or_assign(std::move(name), std::move(values));
    }
    if (d.failed()) return err(d.error());
    if (!d.at_end()) return err(std::string(kTrailingBytes));
    return p;
}

// The numbers must stay in step with metric_name and with ann::Metric, to which open_segment casts
// the code.
std::optional<uint8_t> metric_code(std::string_view name) {
    if (name == "cosine") return 0;
    if (name == "dot") return 1;
    if (name == "euclidean") return 2;
    return std::nullopt;
}

std::string_view metric_name(uint8_t code) {
    switch (code) {
        case 0: return "cosine";
        case 1: return "dot";
        case 2: return "euclidean";
        default: return {};
    }
}

}  // namespace korvel::sst::vector::v5
