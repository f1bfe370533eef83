#include "core/binary_codec.h"

#include <cstring>

namespace korvel {

namespace {
CodecError unexpected_end() { return CodecError{std::string(binary_codec::kUnexpectedEnd)}; }
}  // namespace

void BinaryWriter::u32(uint32_t v) {
    char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    out_.append(b, 4);
}

void BinaryWriter::u64(uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    out_.append(b, 8);
}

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

CodecResult<uint32_t> BinaryReader::u32() {
    auto b = KORVEL_TRY(raw(4));
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[i]);
    return v;
}

CodecResult<uint64_t> BinaryReader::u64() {
    auto b = KORVEL_TRY(raw(8));
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[i]);
    return v;
}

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
    if (!binary_codec::is_utf8(s)) {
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

bool binary_codec::is_utf8(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        uint8_t c = static_cast<uint8_t>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            uint8_t cc = static_cast<uint8_t>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

}  // namespace korvel
