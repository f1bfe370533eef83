// The fixed-width coding of segment footer records: little-endian integers, u64 length before
// strings, byte strings and lists, u32 variant indexes, UUIDs as a u64 length (16) and their
// bytes, NodeIds as 16 raw bytes. Records are their fields back to back.
//
// Encoding runs twice over the same fields: a size pass under a byte budget (the first field
// that does not fit fails with "the size limit has been reached"), then a write pass that
// cannot fail. Decoding reads through one bounds-checked reader; a list reserves at most 1 MiB
// of elements from its stored count, so a forged count ends in the unexpected-end error. Errors
// are CodecError texts, which the footer readers wrap in their own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/binary_codec.h"
#include "storage/sst/search_delta/footer_records.h"

namespace korvel::search_delta::footer_codec {

inline constexpr std::string_view kSizeLimitReached = "the size limit has been reached";
inline constexpr std::string_view kTrailingBytes = "Slice had bytes remaining after deserialization";
// What a list may reserve from its stored count before its elements decode.
inline constexpr uint64_t kListReserveBytes = 1 << 20;

// The size pass: each field takes its width from the budget; the first that does not fit
// latches the failure.
class SizePass {
public:
    explicit SizePass(uint64_t budget) : left_(budget) {}
    void take(uint64_t width);
    void u8(uint8_t) { take(1); }
    void u16(uint16_t) { take(2); }
    void u32(uint32_t) { take(4); }
    void u64(uint64_t) { take(8); }
    void i64(int64_t) { take(8); }
    void count(uint64_t) { take(8); }
    void uuid(const uuid::Bytes&) { take(24); }
    void node_id(const NodeId&) { take(16); }
    void bytes(std::string_view b);  // a string or byte string
    // The exact encoded length, or the size-limit error.
    CodecResult<uint64_t> total() const;

private:
    uint64_t left_;
    uint64_t total_ = 0;
    bool over_ = false;
};

// The write pass: appends to a growable buffer (reserve the size pass's total first).
class WritePass {
public:
    explicit WritePass(std::string& out) : out_(out) {}
    void u8(uint8_t v) { out_.u8(v); }
    void u16(uint16_t v) { out_.u16(v); }
    void u32(uint32_t v) { out_.u32(v); }
    void u64(uint64_t v) { out_.u64(v); }
    void i64(int64_t v) { out_.u64(static_cast<uint64_t>(v)); }
    void count(uint64_t n) { out_.u64(n); }
    void uuid(const uuid::Bytes& id) {
        out_.bytes(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
    }
    void node_id(const NodeId& id) { out_.raw(id.as_bytes()); }
    void bytes(std::string_view b) { out_.bytes(b); }

private:
    BinaryWriter out_;
};

// Both passes of every shared record; a footer writer calls them between its own fields.
void encode(SizePass& s, const SearchSegmentWireBinding& v);
void encode(WritePass& w, const SearchSegmentWireBinding& v);
void encode(SizePass& s, const SearchSegmentRef& v);
void encode(WritePass& w, const SearchSegmentRef& v);
void encode(SizePass& s, const SearchSegmentStats& v);
void encode(WritePass& w, const SearchSegmentStats& v);
void encode(SizePass& s, const SearchStatValue& v);
void encode(WritePass& w, const SearchStatValue& v);
void encode(SizePass& s, const SearchVersionTableRef& v);
void encode(WritePass& w, const SearchVersionTableRef& v);
void encode(SizePass& s, const SearchBlockRef& v);
void encode(WritePass& w, const SearchBlockRef& v);
void encode(SizePass& s, const TextV4DictionaryBlockRef& v);
void encode(WritePass& w, const TextV4DictionaryBlockRef& v);
void encode(SizePass& s, const FilterValue& v);
void encode(WritePass& w, const FilterValue& v);
void encode(SizePass& s, const FilterValueRef& v);
void encode(WritePass& w, const FilterValueRef& v);
void encode(SizePass& s, const FilterPropertyRef& v);
void encode(WritePass& w, const FilterPropertyRef& v);
void encode(SizePass& s, const VectorPageRef& v);
void encode(WritePass& w, const VectorPageRef& v);
void encode(SizePass& s, const std::vector<TextV4DictionaryBlockRef>& v);
void encode(WritePass& w, const std::vector<TextV4DictionaryBlockRef>& v);
void encode(SizePass& s, const std::vector<FilterPropertyRef>& v);
void encode(WritePass& w, const std::vector<FilterPropertyRef>& v);
void encode(SizePass& s, const std::vector<VectorPageRef>& v);
void encode(WritePass& w, const std::vector<VectorPageRef>& v);

// One record alone: its size under `budget`, then its bytes.
template <class T>
CodecResult<std::string> encode_within(const T& record, uint64_t budget) {
    SizePass size(budget);
    encode(size, record);
    std::string out;
    out.reserve(KORVEL_TRY(size.total()));
    WritePass write(out);
    encode(write, record);
    return out;
}

// Reads footer fields from a byte view; each read advances past its field or fails.
class FooterReader {
public:
    explicit FooterReader(std::string_view bytes) : in_(bytes) {}

    CodecResult<uint8_t> u8();
    CodecResult<uint16_t> u16();
    CodecResult<uint32_t> u32();
    CodecResult<uint64_t> u64();
    CodecResult<int32_t> i32();
    CodecResult<int64_t> i64();
    // One byte, 0 or 1.
    CodecResult<bool> boolean();
    // A u32 that must be below `count` (a tagged union's variant index).
    CodecResult<uint32_t> variant(uint32_t count);
    // u64 length (the bytes must be there before the length is judged), then exactly 16 bytes.
    CodecResult<uuid::Bytes> uuid();
    CodecResult<NodeId> node_id();
    // u64 length, then UTF-8 bytes.
    CodecResult<std::string> string();
    // u64 length, then any bytes.
    CodecResult<std::string> byte_string();
    CodecResult<std::vector<std::string>> string_list();
    // A list: its count, then `decode_one(reader)` per element. Reserves at most 1 MiB of
    // elements up front and grows as elements actually decode.
    template <class T, class F>
    CodecResult<std::vector<T>> list(F&& decode_one) {
        const uint64_t n = KORVEL_TRY(u64());
        std::vector<T> out;
        out.reserve(static_cast<size_t>(std::min<uint64_t>(n, kListReserveBytes / sizeof(T))));
        for (uint64_t i = 0; i < n; ++i) out.push_back(KORVEL_TRY(decode_one(*this)));
        return out;
    }
    // Fails with kTrailingBytes when bytes are left: a footer image is consumed exactly.
    CodecResult<void> finish() const;
    size_t remaining() const { return in_.remaining(); }

private:
    CodecResult<std::string_view> raw(uint64_t n);
    BinaryReader in_;
};

CodecResult<SearchSegmentWireBinding> decode_wire_binding(FooterReader& r);
CodecResult<SearchSegmentRef> decode_segment_ref(FooterReader& r);
CodecResult<SearchSegmentStats> decode_segment_stats(FooterReader& r);
CodecResult<SearchStatValue> decode_stat_value(FooterReader& r);
CodecResult<SearchVersionTableRef> decode_version_table_ref(FooterReader& r);
CodecResult<SearchBlockRef> decode_block_ref(FooterReader& r);
CodecResult<std::vector<TextV4DictionaryBlockRef>> decode_dictionary_directory(FooterReader& r);
CodecResult<FilterValue> decode_filter_value(FooterReader& r);
CodecResult<FilterValueRef> decode_filter_value_ref(FooterReader& r);
CodecResult<std::vector<FilterPropertyRef>> decode_filter_directory(FooterReader& r);

}  // namespace korvel::search_delta::footer_codec
