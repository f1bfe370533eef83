/*
 * Appends binary record fields to a caller's string and reads them back through a bounds-checked
 * cursor. The bytes carry no field names or types, so a reader must ask for fields in the order
 * they were written. Each composite read builds on the fixed-width ones and passes their failure
 * on.
 */
#include "core/binary_codec.h"

#include <cstring>

#include "core/little_endian.h"
#include "core/utf8.h"

namespace korvel {

namespace {
CodecError unexpected_end() { return CodecError{std::string(binary_codec::kUnexpectedEnd)}; }

// Turns the cursor's empty optional into the one end-of-input error that the fixed-width reads
// share.
template <class T>
CodecResult<T> fixed_or_end(std::optional<T> v) {
    if (v) return *v;
    return err(unexpected_end());
}

}  // namespace

void BinaryWriter::u16(uint16_t v) { le::append_u16(out_, v); }
void BinaryWriter::u32(uint32_t v) { le::append_u32(out_, v); }
void BinaryWriter::u64(uint64_t v) { le::append_u64(out_, v); }

void BinaryWriter::bytes(std::string_view b) {
    u64(b.size());
    out_.append(b);
}

CodecResult<std::string_view> BinaryReader::raw(uint64_t n) {
    if (auto b = in_.take(n)) return *b;
    return err(unexpected_end());
}

CodecResult<uint8_t> BinaryReader::u8() { return fixed_or_end(in_.u8()); }
CodecResult<uint16_t> BinaryReader::u16() { return fixed_or_end(in_.u16()); }
CodecResult<uint32_t> BinaryReader::u32() { return fixed_or_end(in_.u32()); }
CodecResult<uint64_t> BinaryReader::u64() { return fixed_or_end(in_.u64()); }

// A count of 3 accepts 0, 1 and 2; a count of 0 rejects every index.
CodecResult<uint32_t> BinaryReader::variant(uint32_t count) {
    uint32_t v = KORVEL_TRY(u32());
    if (v >= count) {
        return err(CodecError{"invalid value: integer `" + std::to_string(v) +
                              "`, expected variant index 0 <= i < " + std::to_string(count)});
    }
    return v;
}

// Strict on purpose of the format: a byte of 2 is an error, not another form of true.
CodecResult<bool> BinaryReader::option_tag() {
    uint8_t t = KORVEL_TRY(u8());
    if (t > 1) return err(CodecError{"invalid value: integer `" + std::to_string(t) +
                                     "`, expected option tag 0 or 1"});
    return t == 1;
}

CodecResult<std::string_view> BinaryReader::bytes() {
    uint64_t n = KORVEL_TRY(u64());
    return raw(n);
}

CodecResult<std::string_view> BinaryReader::text() {
    auto s = KORVEL_TRY(bytes());
    if (!utf8::is_valid(s)) {
        return err(CodecError{"invalid value: byte array, expected a valid UTF-8 string"});
    }
    return s;
}

// A declared length of 20 with 5 bytes left therefore gives the end-of-input error, not the UUID
// one. The result is a copy, unlike the views from bytes() and text().
CodecResult<std::array<uint8_t, 16>> BinaryReader::uuid16() {
    uint64_t n = KORVEL_TRY(u64());
    // The announced bytes must be there before the length itself is judged.
    auto b = KORVEL_TRY(raw(n));
    if (n != 16) {
        return err(CodecError{"UUID parsing failed: invalid length: expected 16 bytes, found " +
                              std::to_string(n)});
    }
    std::array<uint8_t, 16> id{};
    std::memcpy(id.data(), b.data(), 16);
    return id;
}

}  // namespace korvel
