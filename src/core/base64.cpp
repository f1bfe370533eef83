/*
 * Turns bytes into padded base64 and back, accepting on the way back only text that encode would
 * have produced. Both directions rest on kAlphabet: encode indexes it, and decode looks symbols up
 * in a reverse table built from it. Decoding handles the unpadded groups first, then checks the
 * last group's padding and unused bits, and a fault returns an error instead of partial output.
 */
#include "core/base64.h"

#include <array>

namespace korvel::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

// Marks all 256 byte values invalid before filling in the 64 symbols, so a lookup needs no range
// check. The padding character stays invalid here, which is why decode tests for it separately.
constexpr std::array<uint8_t, 256> make_table() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    return t;
}
constexpr std::array<uint8_t, 256> kTable = make_table();

DecodeError invalid_symbol(size_t offset, uint8_t b) {
    return DecodeError{DecodeError::Kind::InvalidSymbol, offset, b, 0};
}

}  // namespace

std::string DecodeError::message() const {
    switch (kind) {
        case Kind::InvalidSymbol:
            return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
        case Kind::InvalidLength:
            return "Invalid input length: " + std::to_string(length);
        case Kind::InvalidLastSymbol:
            return "Invalid last symbol " + std::to_string(byte) + ", offset " +
                   std::to_string(offset) + ".";
        case Kind::InvalidPadding:
            return "Invalid padding";
    }
    return "Invalid padding";
}

std::string encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The uint8_t casts keep a byte of 0x80 or more from being sign-extended over its
        // neighbours' bits where char is signed.
        uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                     uint32_t(uint8_t(bytes[i + 2]));
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    size_t rest = bytes.size() - i;
    // One leftover byte needs two symbols and two need three. The bits filled in are zero, as
    // decode demands: the byte "A" (0x41) becomes "QQ==".
    if (rest == 1) {
        uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kPad);
    }
    return out;
}

Result<std::string, DecodeError> decode(std::string_view text) {
    const size_t n = text.size();
    const size_t rem = n % 4;
    // A lone trailing symbol is most often stray input (a newline); name it as such.
    if (rem == 1) {
        uint8_t last = static_cast<uint8_t>(text[n - 1]);
        // Runs before any group is decoded, so a stray last character is reported ahead of an
        // earlier fault: a newline after "QUJD" gives offset 4.
        if (last != kPad && kTable[last] == kInvalid) return err(invalid_symbol(n - 1, last));
    }
    // Every group but the last is free of padding; the last may carry it.
    size_t body = n - rem;
    // With 8 characters the last 4 are held back for the tail checks; with 6, the 2 beyond the
    // first group already are.
    if (rem == 0 && n > 0) body -= 4;

    std::string out;
    out.reserve(n / 4 * 3 + 3);
    for (size_t i = 0; i < body; i += 4) {
        uint32_t acc = 0;
        for (size_t k = 0; k < 4; ++k) {
            uint8_t c = static_cast<uint8_t>(text[i + k]);
            uint8_t v = kTable[c];
            if (v == kInvalid) return err(invalid_symbol(i + k, c));
            acc = (acc << 6) | v;
        }
        out.push_back(static_cast<char>(acc >> 16));
        out.push_back(static_cast<char>((acc >> 8) & 0xFF));
        out.push_back(static_cast<char>(acc & 0xFF));
    }

    // The last group: symbols, then padding, nothing after the padding.
    uint8_t morsels[4] = {0, 0, 0, 0};
    size_t morsel_count = 0;
    size_t pad_count = 0;
    size_t first_pad = 0;
    uint8_t last_symbol = 0;
    for (size_t i = body; i < n; ++i) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        size_t idx = i - body;
        if (c == kPad) {
            if (idx < 2) return err(invalid_symbol(i, c));
            if (pad_count == 0) first_pad = i;
            ++pad_count;
            continue;
        }
        // The fault is placed at the first "=", not at the character after it: "QQ=A" is reported
        // at offset 2.
        if (pad_count > 0) return err(invalid_symbol(first_pad, kPad));
        uint8_t v = kTable[c];
        if (v == kInvalid) return err(invalid_symbol(i, c));
        last_symbol = c;
        morsels[morsel_count++] = v;
    }
    // Only a lone valid symbol fails here, since six bits can't fill a byte. Empty input passes
    // and decodes to an empty string.
    if (n > 0 && morsel_count < 2) {
        return err(DecodeError{DecodeError::Kind::InvalidLength, 0, 0, body + morsel_count});
    }
    if ((pad_count + morsel_count) % 4 != 0) {
        return err(DecodeError{DecodeError::Kind::InvalidPadding, 0, 0, 0});
    }
    const size_t tail_bytes = morsel_count * 6 / 8;
    // Left-aligns the symbols so that output bytes come off the top. For "QR==" acc is 0x41100000
    // and the mask for one output byte is 0x00FFFFFF; a bit remains, so "R" is the invalid last
    // symbol at offset 1.
    uint32_t acc = (uint32_t(morsels[0]) << 26) | (uint32_t(morsels[1]) << 20) |
                   (uint32_t(morsels[2]) << 14) | (uint32_t(morsels[3]) << 8);
    uint32_t unused = tail_bytes >= 4 ? 0 : (~uint32_t{0} >> (tail_bytes * 8));
    if ((acc & unused) != 0) {
        return err(DecodeError{DecodeError::Kind::InvalidLastSymbol, body + morsel_count - 1,
                               last_symbol, 0});
    }
    for (size_t k = 0; k < tail_bytes; ++k) out.push_back(static_cast<char>((acc >> (24 - 8 * k)) & 0xFF));
    return out;
}

}  // namespace korvel::base64
