/*
 * Maps a property value to its key text by switching on the value's kind. Fixed-width kinds go
 * through tagged, which writes a tag letter, a colon and zero-padded hex.
 */
#include "storage/unique_index/equality_key.h"

#include <cstring>

namespace korvel {

namespace {
constexpr char kHex[] = "0123456789abcdef";

std::string tagged(char tag, uint64_t bits, int digits) {
    std::string out(2 + static_cast<size_t>(digits), '0');
    out[0] = tag;
    out[1] = ':';
    // Fills from the last digit backwards, so unused high digits stay '0' and keys of one kind
    // have equal length.
    for (int i = digits - 1; i >= 0; --i, bits >>= 4) out[2 + static_cast<size_t>(i)] = kHex[bits & 0xf];
    return out;
}
}  // namespace

std::optional<std::string> equality_key(const Value& v) {
    // Flipping the sign bit puts negatives first in byte order: -1 becomes 7fffffffffffffff and 0
    // becomes 8000000000000000.
    constexpr uint64_t kSign64 = 0x8000000000000000ULL;
    switch (v.kind()) {
        case Value::Kind::Bool: return std::string(*v.get_if<bool>() ? "b:1" : "b:0");
        case Value::Kind::I64: return tagged('i', static_cast<uint64_t>(*v.get_if<int64_t>()) ^ kSign64, 16);
        case Value::Kind::F64: {
            const double d = *v.get_if<double>();
            if (d != d) return std::nullopt;
            uint64_t bits = 0;
            // -0.0 equals 0.0 but has other bits; leaving bits at zero gives both the same key.
            if (d != 0.0) std::memcpy(&bits, &d, sizeof bits);
            return tagged('f', bits, 16);
        }
        case Value::Kind::Str: return *v.get_if<std::string>();
        case Value::Kind::Bytes: {
            const auto& bytes = v.get_if<ByteString>()->bytes;
            std::string out;
            out.reserve(2 + 2 * bytes.size());
            out += "x:";
            for (unsigned char c : bytes) {
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
            }
            return out;
        }
        case Value::Kind::Date:
            return tagged('d', static_cast<uint32_t>(v.get_if<DateDays>()->days) ^ 0x80000000u, 8);
        case Value::Kind::DateTime:
            return tagged('t', static_cast<uint64_t>(v.get_if<DateTimeMicros>()->micros) ^ kSign64, 16);
        default: return std::nullopt;
    }
}

}  // namespace korvel
