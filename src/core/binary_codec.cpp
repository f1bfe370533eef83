#include "core/binary_codec.h"

#include <cstring>

#include "core/utf8.h"

namespace korvel {

namespace {
CodecError unexpected_end() { return CodecError{std::string(binary_codec::kUnexpectedEnd)}; }

template <size_t N>
void append_le(std::string& out, uint64_t v) {
    char b[N];
    for (size_t i = 0; i < N; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    out.append(b, N);
}

template <size_t N>
uint64_t load_le(std::string_view b) {
    uint64_t v = 0;
    for (size_t i = N; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(b[i]);
    return v;
}

}  // namespace

void BinaryWriter::u16(uint16_t v) { append_le<2>(out_, v); }
void BinaryWriter::u32(uint32_t v) { append_le<4>(out_, v); }
void BinaryWriter::u64(uint64_t v) { append_le<8>(out_, v); }

void BinaryWriter::bytes(std::string_view b) {
    u64(b.size());
    out_.append(b);
}

CodecResult<std::string_view> BinaryReader::raw(uint64_t n) {
    if (n > remaining()) return err(unexpected_end());
    std::string_view v = data_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return v;
}

CodecResult<uint8_t> BinaryReader::u8() {
    auto b = KORVEL_TRY(raw(1));
    return static_cast<uint8_t>(b[0]);
}

CodecResult<uint16_t> BinaryReader::u16() {
    return static_cast<uint16_t>(load_le<2>(KORVEL_TRY(raw(2))));
}

CodecResult<uint32_t> BinaryReader::u32() {
    return static_cast<uint32_t>(load_le<4>(KORVEL_TRY(raw(4))));
}

CodecResult<uint64_t> BinaryReader::u64() { return load_le<8>(KORVEL_TRY(raw(8))); }

CodecResult<uint32_t> BinaryReader::variant(uint32_t count) {
    uint32_t v = KORVEL_TRY(u32());
    if (v >= count) {
        return err(CodecError{"invalid value: integer `" + std::to_string(v) +
                              "`, expected variant index 0 <= i < " + std::to_string(count)});
    }
    return v;
}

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
