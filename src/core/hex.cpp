#include "core/hex.h"

namespace korvel::hex {
namespace {

constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";

}  // namespace

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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

std::string fixed(uint64_t v, int width) {
    std::string out(static_cast<size_t>(width > 0 ? width : 0), '0');
    for (size_t i = out.size(); i-- > 0; v >>= 4) out[i] = kLower[v & 0xF];
    return out;
}

std::string minimal(uint64_t v) {
    int width = 1;
    for (uint64_t rest = v >> 4; rest != 0; rest >>= 4) ++width;
    return fixed(v, width);
}

}  // namespace korvel::hex
