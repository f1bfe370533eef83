#include "storage/cache/cache_env.h"

#include <algorithm>
#include <cstdlib>

#include "storage/spool/index_build_settings.h"
#include "storage/store/url.h"

namespace korvel::cache {
namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kDefaultTotal = 1073741824;

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at s[i] of valid UTF-8; returns its length.
size_t decode_at(std::string_view s, size_t i, char32_t& c) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + n > s.size()) n = s.size() - i;
    c = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return n;
}

}  // namespace

bool valid_utf8(const std::string& s) { return url::utf8_lossy(s) == s; }

std::optional<std::string> env_raw(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string_view trim_unicode_space(std::string_view text) {
    while (!text.empty()) {
        char32_t c;
        size_t n = decode_at(text, 0, c);
        if (!is_unicode_space(c)) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        size_t i = text.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
        char32_t c;
        decode_at(text, i, c);
        if (!is_unicode_space(c)) break;
        text.remove_suffix(text.size() - i);
    }
    return text;
}

uint64_t env_mib(const char* name, uint64_t default_mib) {
    auto raw = env_raw(name);
    uint64_t mib = default_mib;
    if (raw && valid_utf8(*raw)) {
        auto parsed = parse_exact_byte_count(*raw);
        if (parsed.ok()) mib = parsed.value();
    }
    return mib >= (uint64_t{1} << 44) ? UINT64_MAX : mib * kMiB;
}

Result<std::optional<uint64_t>, std::string> env_byte_count(const char* name,
                                                            bool empty_is_unset) {
    auto raw = env_raw(name);
    if (!raw) return std::optional<uint64_t>();
    if (!valid_utf8(*raw)) return err(std::string(name) + " is not valid UTF-8");
    std::string_view text = trim_unicode_space(*raw);
    if (text.empty() && empty_is_unset) return std::optional<uint64_t>();
    auto parsed = parse_exact_byte_count(text);
    if (!parsed.ok())
        return err(std::string(name) + " must be an exact non-negative byte count: " +
                   parsed.error());
    return std::optional<uint64_t>(parsed.value());
}

uint64_t total_budget_from_env() {
    auto v = env_byte_count("KORVEL_CACHE_MAX_BYTES", false);
    return v.ok() && v.value() ? *v.value() : kDefaultTotal;
}

bool switch_on_unless_zero(const char* name) {
    auto raw = env_raw(name);
    return !(raw && *raw == "0");
}

bool adjacency_enabled() {
    auto raw = env_raw("KORVEL_ADJACENCY");
    if (!raw || !valid_utf8(*raw)) return false;
    std::string v(trim_unicode_space(*raw));
    for (char& c : v)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

uint64_t snapshot_cache_budget_from_env(const char* name) {
    auto raw = env_raw(name);
    if (!raw) return std::min<uint64_t>(total_budget_from_env() / 64, kMiB);
    if (!valid_utf8(*raw)) return 0;
    auto parsed = parse_exact_byte_count(trim_unicode_space(*raw));
    return parsed.ok() ? parsed.value() : 0;
}

}  // namespace korvel::cache
