/*
 * Turns raw bytes into the text forms that requests carry and computes digests and signatures
 * through OpenSSL. The two base64 encoders share one routine and differ in alphabet and padding,
 * and the plain digests share another. Digests come back as raw bytes, so a caller needing text
 * passes them on to a hex or base64 encoder. Failure shows as an empty string from the digests and
 * as an empty optional from base64 decoding and signing.
 */
#include "storage/store/cloud/encoding.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <array>
#include <memory>

#include "core/hex.h"

namespace korvel::cloud {
namespace {

// A character's position is its 6-bit value. base64_decode searches this same table, so the order
// matters in both directions.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and emits them as four 6-bit indexes: "Man" is 0x4D616E, giving
// 19, 22, 5, 46 and so "TWFu".
std::string base64_with(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The uint8_t casts come first because char may be signed: a byte of 0x80 or more would
        // otherwise sign-extend and overwrite its neighbours' bits.
        uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                     uint8_t(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One leftover byte fills two characters and two fill three, with the missing low bits
        // zero: "f" (0x66) gives 25 and 32, so "Zg", then "==" when padding.
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

std::string digest(const EVP_MD* md, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    // No real digest is empty, so an empty result can only mean failure.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) return {};
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only A-Z is folded, so the result does not depend on the locale and UTF-8 bytes pass
        // through intact.
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

std::string hex_lower(std::string_view bytes) { return hex::encode(bytes); }

std::string base64_encode(std::string_view bytes) { return base64_with(bytes, kB64, true); }

std::string base64url_encode(std::string_view bytes) {
    static constexpr char kUrl[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    return base64_with(bytes, kUrl, false);
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Unpadded text is refused unless its length happens to be a multiple of four; empty text
    // decodes to an empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t v = 0;
        int pads = 0;
        for (size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            int d;
            if (c == '=') {
                // Padding only at the very end, in the last two places.
                if (i + 4 != text.size() || j < 2) return std::nullopt;
                ++pads;
                // Padding adds six zero bits, so the shifts below stay aligned for a short last
                // group.
                d = 0;
            } else {
                // A data character after padding, as in "Zg=A", is malformed.
                if (pads > 0) return std::nullopt;
                const char* at = nullptr;
                for (const char* p = kB64; *p; ++p) {
                    if (*p == c) at = p;
                }
                if (!at) return std::nullopt;
                d = int(at - kB64);
            }
            v = (v << 6) | uint32_t(d);
        }
        out += char((v >> 16) & 255);
        // Each "=" drops one output byte: "Zg==" yields 0x660000 with two pads, so just 0x66, "f",
        // is kept.
        if (pads < 2) out += char((v >> 8) & 255);
        if (pads < 1) out += char(v & 255);
    }
    return out;
}

// "%" is itself encoded, so a text must pass through once: "a b" becomes "a%20b", and a second
// pass would make it "a%2520b".
std::string percent_encode(std::string_view text, bool keep_slash) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved || (keep_slash && c == '/')) {
            out += char(c);
        } else {
            hex::append_percent(out, c);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both digits must lie inside the text; a cut-off "%4" is copied as it stands.
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex::digit_value(text[i + 1]), lo = hex::digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // Decoded bytes are not scanned again: "%2541" becomes "%41", and "%2B" stays "+"
                // even when plus_is_space is set.
                out += char(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plus_is_space && c == '+') ? ' ' : c;
    }
    return out;
}

std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }
std::string md5(std::string_view data) { return digest(EVP_md5(), data); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    // HMAC returns null on failure, which becomes an empty string as in digest().
    if (!HMAC(EVP_sha256(), key.data(), int(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len)) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::optional<std::string> rs256_sign(std::string_view pem_private_key, std::string_view data) {
    // The BIO reads the caller's buffer in place without copying it, so the key text must stay
    // valid until parsing is done.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem_private_key.data(), int(pem_private_key.size())), BIO_free);
    if (!bio) return std::nullopt;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        return std::nullopt;
    }
    size_t len = 0;
    auto in = reinterpret_cast<const unsigned char*>(data.data());
    // With a null output buffer this call only reports the largest signature size; the second call
    // signs.
    if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) return std::nullopt;
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                       data.size()) != 1) {
        return std::nullopt;
    }
    // The second call sets len to the bytes actually written, which may be fewer than first
    // reported.
    sig.resize(len);
    return sig;
}

}  // namespace korvel::cloud
