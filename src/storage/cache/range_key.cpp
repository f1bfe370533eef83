#include "storage/cache/range_key.h"

#include "core/blake3.h"
#include "storage/cache/range_cache_config.h"
#include "storage/cache/range_source.h"

namespace korvel {
namespace {

// Fixed for the life of every disk tier: changing either changes every key.
constexpr std::string_view kKeyPrefix = "rc1";
constexpr std::string_view kDomainLabel = "korvel-range-cache-key-v1";
static_assert(kDomainLabel.size() == 25);

void feed_u64(blake3::Hasher& h, uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
    h.update(std::string_view(b, 8));
}

void feed_text(blake3::Hasher& h, std::string_view s) {
    feed_u64(h, s.size());
    h.update(s);
}

void append_hex16(std::string& out, uint64_t v) {
    static const char* digits = "0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4) out += digits[(v >> shift) & 0xF];
}

}  // namespace

RangeCacheResult<std::string> ImmutableRangeKey::identity(const ObjectIdentity& id) {
    if (auto* v = std::get_if<ObjectIdentity::Version>(&id.pin)) {
        if (v->version.empty()) return err(RangeCacheError::invalid_key("object version must not be empty"));
        return "version:" + v->version;
    }
    if (auto* e = std::get_if<ObjectIdentity::ETag>(&id.pin)) {
        if (e->e_tag.empty()) return err(RangeCacheError::invalid_key("object ETag must not be empty"));
        return "etag:" + e->e_tag;
    }
    return std::string("immutable-path-v1");
}

RangeCacheResult<void> ImmutableRangeKey::check_range(const ImmutableRangeKey& key) {
    if (key.object_path.empty()) return err(RangeCacheError::invalid_key("object path must not be empty"));
    if (key.generation_pin.empty())
        return err(RangeCacheError::invalid_key("generation pin must not be empty"));
    if (key.start >= key.end)
        return err(RangeCacheError::invalid_key("range must be non-empty and ordered, got " +
                                                std::to_string(key.start) + ".." +
                                                std::to_string(key.end)));
    return {};
}

std::string ImmutableRangeKey::hash(const RangeCacheConfig& config, const ImmutableRangeKey& key) {
    blake3::Hasher h;
    feed_text(h, kDomainLabel);
    feed_text(h, config.namespace_name);
    feed_text(h, key.object_path);
    feed_text(h, key.generation_pin);
    feed_u64(h, key.start);
    feed_u64(h, key.end);
    std::string out;
    out.reserve(kKeyTextBytes);
    out += kKeyPrefix;
    out += ':';
    out += blake3::to_hex(h.finalize());
    out += ':';
    append_hex16(out, key.start);
    out += ':';
    append_hex16(out, key.end);
    return out;
}

std::string generation_pin(const std::string& identity_text, uint64_t store_instance) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    do {
        hex.insert(hex.begin(), digits[store_instance & 0xF]);
        store_instance >>= 4;
    } while (store_instance != 0);
    return identity_text + "@st" + hex;
}

GetOptions get_options(const ObjectIdentity& id, uint64_t start, uint64_t end) {
    GetOptions o;
    o.range = {start, end};
    if (auto* v = std::get_if<ObjectIdentity::Version>(&id.pin)) o.version = v->version;
    if (auto* e = std::get_if<ObjectIdentity::ETag>(&id.pin)) o.if_match = e->e_tag;
    return o;
}

}  // namespace korvel
