// The fixed-width binary record serializer: little-endian integers, u64 length prefixes for
// byte strings, texts and sequences, u32 variant numbers for enumerations and one tag byte
// (0 absent, 1 present) before an optional value. Records are written and read field by field.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/byte_cursor.h"
#include "core/result.h"

namespace korvel {

// A decoding failure; `message` is the serializer's text that callers embed in their errors.
struct CodecError {
    std::string message;
};
template <class T> using CodecResult = Result<T, CodecError>;

// Appends fields to a caller-owned buffer (size it first to allocate once).
class BinaryWriter {
public:
    explicit BinaryWriter(std::string& out) : out_(out) {}
    void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void variant(uint32_t index) { u32(index); }
    void option_tag(bool present) { u8(present ? 1 : 0); }
    // u64 length, then the bytes.
    void bytes(std::string_view b);
    void raw(std::string_view b) { out_.append(b); }

private:
    std::string& out_;
};

// Reads fields from a byte view with bounds checks; never allocates from a declared length.
class BinaryReader {
public:
    explicit BinaryReader(std::string_view data) : in_(data) {}

    CodecResult<uint8_t> u8();
    CodecResult<uint16_t> u16();
    CodecResult<uint32_t> u32();
    CodecResult<uint64_t> u64();
    // A u32 variant number that must be below `count`.
    CodecResult<uint32_t> variant(uint32_t count);
    // The tag byte of an optional value.
    CodecResult<bool> option_tag();
    // u64 length, then that many bytes (a view into the input).
    CodecResult<std::string_view> bytes();
    // As bytes(), and the bytes must be UTF-8.
    CodecResult<std::string_view> text();
    // A 16-byte identifier written as a byte string: the length must be 16.
    CodecResult<std::array<uint8_t, 16>> uuid16();
    // Exactly n raw bytes.
    CodecResult<std::string_view> raw(uint64_t n);

    size_t position() const { return in_.position(); }
    size_t remaining() const { return in_.remaining(); }

private:
    ByteCursor in_;
};

namespace binary_codec {
// The text of an input that ends before a field is complete.
inline constexpr std::string_view kUnexpectedEnd = "unexpected end of input";
// Sizes of the length-prefixed forms, for exact-size allocation.
inline constexpr size_t bytes_size(size_t n) { return 8 + n; }
}  // namespace binary_codec

}  // namespace korvel
