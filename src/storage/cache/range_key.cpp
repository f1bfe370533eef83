/*
 * Builds the fixed-length names under which pages of a pinned object are cached. A generation pin
 * joins the object's identity to its store; the pin, the path and the namespace then go once into
 * either a BLAKE3 state or a process-local number, depending on whether the cache has a disk tier.
 * After that, each page name needs only its start and end. The number table is the one mutable
 * state shared between threads, and a mutex guards it.
 */
#include "storage/cache/range_key.h"

#include <map>
#include <mutex>
#include <tuple>

#include "core/blake3.h"
#include "storage/cache/range_cache_config.h"
#include "storage/cache/range_source.h"

namespace korvel {
namespace {

// Fixed for the life of every disk tier: changing either changes every key.
constexpr std::string_view kKeyPrefix = "rc1";
constexpr std::string_view kDomainLabel = "korvel-range-cache-key-v1";
// The label is hashed into every key, so an accidental edit that changes its length stops the
// build here.
static_assert(kDomainLabel.size() == 25);

// Shifts fix the order as lowest byte first on any machine: 0x0102 is fed as 02 01 and six zero
// bytes. Persisted keys depend on it.
void feed_u64(blake3::Hasher& h, uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
    h.update(std::string_view(b, 8));
}

// The length goes first so that neighbouring texts cannot run together: "ab" then "c" hashes
// differently from "a" then "bc".
void feed_text(blake3::Hasher& h, std::string_view s) {
    feed_u64(h, s.size());
    h.update(s);
}

constexpr char kDigits[] = "0123456789abcdef";

// Writes the 16 hex digits of v at `at` and returns the position after them.
char* put_hex16(char* at, uint64_t v) {
    // Starts at the top four bits and keeps leading zeros, so 10 becomes "000000000000000a" and
    // every number takes the same room.
    for (int shift = 60; shift >= 0; shift -= 4) *at++ = kDigits[(v >> shift) & 0xF];
    return at;
}

// "rm1:" and filler, then the 16 hex digits of the number; the range follows as in key texts.
constexpr std::string_view kRamPrefix = "rm1:................................................";
// The filler pads the prefix to 52 bytes: 52 + 16 + 1 + 16 + 1 + 16 = 102, the length of a hashed
// key text.
static_assert(kRamPrefix.size() + 16 + 1 + 16 + 1 + 16 == ImmutableRangeKey::kKeyTextBytes);

// The process-unique number of a (namespace, path, pin). Forgets everything past kMax entries
// (a few MiB of names); a generation then gets a new number, which costs its cached pages but
// never mixes two. A known generation is found without copying its names.
uint64_t generation_number(std::string_view ns, std::string_view path, std::string_view pin) {
    static constexpr size_t kMax = 1 << 16;
    // Never destroyed: a daemon thread may still be naming pages at exit.
    struct Numbers {
        std::mutex mu;
        uint64_t next = 1;
        std::map<std::tuple<std::string, std::string, std::string>, uint64_t, std::less<>> numbers;
    };
    static Numbers* state = new Numbers;
    auto& [mu, next, numbers] = *state;
    std::lock_guard lock(mu);
    // The tuple here holds views; the transparent std::less<> compares them with the stored
    // strings directly.
    if (auto it = numbers.find(std::make_tuple(ns, path, pin)); it != numbers.end()) return it->second;
    // `next` is deliberately not reset with the map. Restarting it at 1 would give an old number
    // to another generation, whose reads could then hit the first one's pages.
    if (numbers.size() >= kMax) numbers.clear();
    numbers.emplace(std::make_tuple(std::string(ns), std::string(path), std::string(pin)), next);
    return next++;
}

}  // namespace

RangeCacheResult<std::string> ImmutableRangeKey::identity(const ObjectIdentity& id) {
    if (auto* v = std::get_if<ObjectIdentity::Version>(&id.pin)) {
        // Must be caught here: "version:" with nothing after it is a non-empty pin, which
        // check_range() would accept.
        if (v->version.empty()) return err(RangeCacheError::invalid_key("object version must not be empty"));
        return "version:" + v->version;
    }
    if (auto* e = std::get_if<ObjectIdentity::ETag>(&id.pin)) {
        if (e->e_tag.empty()) return err(RangeCacheError::invalid_key("object ETag must not be empty"));
        return "etag:" + e->e_tag;
    }
    // This text is the same for every such object; the path, which is keyed separately, tells them
    // apart.
    return std::string("immutable-path-v1");
}

RangeCacheResult<void> ImmutableRangeKey::check_range(const ImmutableRangeKey& key) {
    return check_range(key.object_path, key.generation_pin, key.start, key.end);
}

RangeCacheResult<void> ImmutableRangeKey::check_range(std::string_view object_path,
                                                     std::string_view generation_pin, uint64_t start, uint64_t end) {
    if (object_path.empty()) return err(RangeCacheError::invalid_key("object path must not be empty"));
    if (generation_pin.empty()) return err(RangeCacheError::invalid_key("generation pin must not be empty"));
    // The end is exclusive, so 5..5 holds no bytes and is refused along with reversed ranges.
    if (start >= end)
        return err(RangeCacheError::invalid_key("range must be non-empty and ordered, got " + std::to_string(start) +
                                                ".." + std::to_string(end)));
    return {};
}

std::string ImmutableRangeKey::hash(const RangeCacheConfig& config, const ImmutableRangeKey& key) {
    // Hashes namespace, path and pin anew on each call; for many pages of one generation, keep a
    // RangeKeyHasher instead.
    return RangeKeyHasher(config, key.object_path, key.generation_pin).text(key.start, key.end);
}

std::string ImmutableRangeKey::page_name(const RangeCacheConfig& config, const ImmutableRangeKey& key) {
    return PageNamer(config, key.object_path, key.generation_pin).name(key.start, key.end);
}

PageNamer::PageNamer(const RangeCacheConfig& config, std::string_view object_path, std::string_view generation_pin) {
    // The number is taken once and kept. If the table is emptied later, this namer goes on with
    // its number while a new namer of the same generation gets another, so the two no longer share
    // pages.
    if (config.memory_only()) generation_ = generation_number(config.namespace_name, object_path, generation_pin);
    else texts_.emplace(config, object_path, generation_pin);
}

std::string PageNamer::name(uint64_t start, uint64_t end) const {
    std::string out(ImmutableRangeKey::kKeyTextBytes, '\0');
    write(out.data(), start, end);
    return out;
}

tier::SharedKey PageNamer::key(uint64_t start, uint64_t end) const {
    return tier::SharedKey::build(ImmutableRangeKey::kKeyTextBytes, [&](char* out) { write(out, start, end); });
}

// Fills exactly kKeyTextBytes with no terminator, so the caller must provide that much room. Both
// branches give the same length.
void PageNamer::write(char* at, uint64_t start, uint64_t end) const {
    if (texts_) {
        texts_->write(at, start, end);
        return;
    }
    for (char c : kRamPrefix) *at++ = c;
    // For generation 3 and range 0..4096, the prefix is followed by
    // "0000000000000003:0000000000000000:0000000000001000".
    at = put_hex16(at, generation_);
    *at++ = ':';
    at = put_hex16(at, start);
    *at++ = ':';
    put_hex16(at, end);
}

RangeKeyHasher::RangeKeyHasher(const RangeCacheConfig& config, std::string_view object_path,
                               std::string_view generation_pin) {
    // The order of these four is part of the key: swapping them renames every page and loses what
    // a disk tier already holds.
    feed_text(prefix_, kDomainLabel);
    feed_text(prefix_, config.namespace_name);
    feed_text(prefix_, object_path);
    feed_text(prefix_, generation_pin);
}

std::string RangeKeyHasher::text(uint64_t start, uint64_t end) const {
    std::string out(ImmutableRangeKey::kKeyTextBytes, '\0');
    write(out.data(), start, end);
    return out;
}

void RangeKeyHasher::write(char* at, uint64_t start, uint64_t end) const {
    // Works on a copy, which leaves `prefix_` ready for the next page and lets threads write names
    // at the same time.
    blake3::Hasher h = prefix_;
    feed_u64(h, start);
    feed_u64(h, end);
    const blake3::Digest digest = h.finalize();
    // "rc1:" 64 hex digits ":" 16 ":" 16, written in place.
    static_assert(kKeyPrefix.size() + 1 + 2 * blake3::kOutLen + 1 + 16 + 1 + 16 == ImmutableRangeKey::kKeyTextBytes);
    for (char c : kKeyPrefix) *at++ = c;
    *at++ = ':';
    for (uint8_t b : digest) {
        *at++ = kDigits[b >> 4];
        *at++ = kDigits[b & 0xF];
    }
    *at++ = ':';
    at = put_hex16(at, start);
    *at++ = ':';
    put_hex16(at, end);
}

std::string generation_pin(const std::string& identity_text, uint64_t store_instance) {
    const char* digits = kDigits;
    std::string hex;
    // Runs at least once so that instance 0 gives "0". Digits come lowest first and are put in
    // front: 26 gives "a", then "1a", hence "@st1a".
    do {
        hex.insert(hex.begin(), digits[store_instance & 0xF]);
        store_instance >>= 4;
    } while (store_instance != 0);
    return identity_text + "@st" + hex;
}

std::string generation_pin(const std::string& identity_text, const StoreHandle& store,
                           const RangeCacheConfig& config) {
    // An instance id suffices when entries die with the process; it is also the fallback for a
    // store that has no persistent identity.
    if (config.memory_only() || store->persistent_identity().empty())
        return generation_pin(identity_text, RangeCache::store_instance_id(store));
    return identity_text + "@store:" + store->persistent_identity();
}

void fill_get_options(GetOptions& o, const ObjectIdentity& id, uint64_t start, uint64_t end) {
    o.range = {start, end};
    // The reset matters for reused options: a version left from an earlier read would otherwise
    // condition this one. With neither pin kind, both conditions end up cleared.
    if (auto* v = std::get_if<ObjectIdentity::Version>(&id.pin)) o.version = v->version;
    else o.version.reset();
    if (auto* e = std::get_if<ObjectIdentity::ETag>(&id.pin)) o.if_match = e->e_tag;
    else o.if_match.reset();
}

}  // namespace korvel
