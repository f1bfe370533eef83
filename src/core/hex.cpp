/*
 * Converts bytes and integers to hexadecimal text and back. Byte output goes through one routine
 * that picks the digit table, while number output fills a string of zeros from its last digit
 * backwards.
 */
#include "core/hex.h"

namespace korvel::hex {
namespace {

constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";

}  // namespace

void append_byte(std::string& out, uint8_t byte, bool upper) {
    const char* digits = upper ? kUpper : kLower;
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

void append_percent(std::string& out, uint8_t byte) {
    out += '%';
    append_byte(out, byte, true);
}

std::string encode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char b : bytes) append_byte(out, static_cast<uint8_t>(b));
    return out;
}

// A zero or negative width gives an empty string; fixed(0x1A3, 2) gives "a3".
std::string fixed(uint64_t v, int width) {
    std::string out(static_cast<size_t>(width > 0 ? width : 0), '0');
    for (size_t i = out.size(); i-- > 0; v >>= 4) out[i] = kLower[v & 0xF];
    return out;
}

std::string minimal(uint64_t v) {
    int width = 1;
    // One digit is counted up front so that zero still prints; 0x1A3 shifts to 0x1A, then 0x1,
    // giving width 3.
    for (uint64_t rest = v >> 4; rest != 0; rest >>= 4) ++width;
    return fixed(v, width);
}

std::optional<std::string> decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = digit_value(text[i]), lo = digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

}  // namespace korvel::hex
