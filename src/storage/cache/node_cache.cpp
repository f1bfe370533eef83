#include "storage/cache/node_cache.h"

#include <atomic>
#include <cstring>
#include <random>

#include "core/hash.h"
#include "storage/cache/cache_config.h"

namespace korvel {
namespace {

uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// The device is read once per process: a cache is made per snapshot, and opening the device
// each time cost a measurable share of a small commit. Each cache still gets a seed of its own.
uint64_t random_seed() {
    static const uint64_t base = [] {
        std::random_device rd;
        return (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }();
    static std::atomic<uint64_t> drawn{0};
    return mix(base + drawn.fetch_add(0x9e3779b97f4a7c15ull, std::memory_order_relaxed));
}

// Strings count their length: every string here is an exact-size copy, and a short string
// stored inline owns no heap bytes to speak of. Vectors count their capacity.
uint64_t heap_bytes(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Str: return v.get_if<std::string>()->size();
        case Value::Kind::Bytes: return v.get_if<ByteString>()->bytes.size();
        case Value::Kind::Vec: {
            uint64_t n = v.get_if<std::vector<float>>()->capacity();
            return n >= (uint64_t{1} << 62) ? UINT64_MAX : 4 * n;
        }
        case Value::Kind::VecI8: return v.get_if<Int8Vector>()->codes.capacity();
        case Value::Kind::List: {
            const auto& list = *v.get_if<ValueList>();
            uint64_t n = list.capacity();
            uint64_t sum = n >= (uint64_t{1} << 59) ? UINT64_MAX : 32 * n;
            for (const Value& e : list) sum = add(sum, estimated_bytes(e));
            return sum;
        }
        case Value::Kind::Map: {
            uint64_t sum = 0;
            for (const auto& [k, e] : *v.get_if<PropertyMap>())
                sum = add(sum, add(add(k.size(), estimated_bytes(e)), 96));
            return sum;
        }
        default: return 0;
    }
}

}  // namespace

uint64_t estimated_bytes(const Value& v) { return add(32, heap_bytes(v)); }

size_t NodeCache::KeyHash::operator()(const NodeCacheKey& k) const {
    uint64_t h = mix(seed ^ k.generation);
    if (k.namespace_path) h = mix(h ^ xxh3_64(*k.namespace_path));
    h = mix(h ^ xxh3_64(k.label));
    // An id is 16 bytes: two words mixed in cost less than a call to the string hash.
    uint64_t lo = 0, hi = 0;
    std::memcpy(&lo, k.node_id.bytes.data(), 8);
    std::memcpy(&hi, k.node_id.bytes.data() + 8, 8);
    h = mix(h ^ lo);
    h = mix(h ^ hi);
    return static_cast<size_t>(h);
}

NodeCache::NodeCache(uint64_t capacity_bytes)
    : stats_(std::make_shared<NodeCacheStats>()),
      entries_(0, KeyHash{random_seed()}),
      capacity_bytes_(capacity_bytes) {}

std::shared_ptr<NodeCache> NodeCache::global() {
    static const std::shared_ptr<NodeCache> cache = [] {
        uint64_t budget = CacheConfig::global().node_cache_bytes;
        return budget == 0 ? nullptr : std::make_shared<NodeCache>(budget);
    }();
    return cache;
}

uint64_t NodeCache::next_generation_base() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1) << 32;
}

uint64_t NodeCache::entry_weight(const NodeCacheKey& key, const CachedNode* node) {
    uint64_t w = add(384, add(key.label.size(), key.label.size()));
    w = add(w, key.namespace_path ? key.namespace_path->size() : 0);
    if (!node) return add(w, 32);
    uint64_t n = 208;
    for (const std::string& l : node->labels) n = add(n, add(l.size(), 96));
    for (const auto& [name, value] : node->properties)
        n = add(n, add(add(name.size(), estimated_bytes(value)), 96));
    return add(w, n);
}

NodeCacheLookup NodeCache::probe(const NodeCacheKey& key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return {};
    if (!it->second.node) return {NodeCacheLookup::Kind::CachedAbsent, nullptr};
    return {NodeCacheLookup::Kind::Cached, it->second.node};
}

NodeCacheLookup NodeCache::get(const NodeCacheKey& key) {
    std::lock_guard lock(mu_);
    NodeCacheLookup out = probe(key);
    (out.kind == NodeCacheLookup::Kind::Miss ? stats_->misses : stats_->hits).fetch_add(1);
    return out;
}

std::vector<NodeCacheLookup> NodeCache::get_many(const std::vector<NodeCacheKey>& keys) {
    std::vector<NodeCacheLookup> out;
    out.reserve(keys.size());
    uint64_t hits = 0, misses = 0;
    std::lock_guard lock(mu_);
    for (const NodeCacheKey& k : keys) {
        out.push_back(probe(k));
        if (out.back().kind == NodeCacheLookup::Kind::Miss) misses = add(misses, 1);
        else hits = add(hits, 1);
    }
    stats_->hits.fetch_add(hits);
    stats_->misses.fetch_add(misses);
    return out;
}

void NodeCache::insert(NodeCacheKey key, std::optional<CachedNode> node) {
    insert(std::move(key), node ? std::make_shared<const CachedNode>(std::move(*node)) : nullptr);
}

void NodeCache::unlink(Order::iterator generation, Entry& e) {
    Generation& g = generation->second;
    (e.older ? e.older->newer : g.oldest) = e.newer;
    (e.newer ? e.newer->older : g.newest) = e.older;
    e.older = e.newer = nullptr;
    if (!g.oldest) order_.erase(generation);
}

void NodeCache::append(uint64_t generation, Entry& e) {
    // The newest generation (the usual one) is last: the hint spares a walk down the order.
    auto it = !order_.empty() && order_.rbegin()->first == generation ? std::prev(order_.end())
                                                                       : order_.try_emplace(generation).first;
    Generation& g = it->second;
    e.older = g.newest;
    e.newer = nullptr;
    (g.newest ? g.newest->newer : g.oldest) = &e;
    g.newest = &e;
}

void NodeCache::insert(NodeCacheKey key, std::shared_ptr<const CachedNode> node) {
    const uint64_t w = entry_weight(key, node.get());
    stats_->inserts.fetch_add(1);
    if (w > capacity_bytes_) return;
    std::lock_guard lock(mu_);
    const uint64_t generation = key.generation;
    // One probe finds or places the entry; until it is filled in below it is in no list, so
    // the evictions cannot take it.
    auto [slot, fresh] = entries_.try_emplace(std::move(key));
    if (!fresh) {
        used_bytes_ = sub(used_bytes_, slot->second.weight);
        unlink(order_.find(generation), slot->second);
    }
    while (add(used_bytes_, w) > capacity_bytes_ && !order_.empty()) {
        Entry& victim = *order_.begin()->second.oldest;
        unlink(order_.begin(), victim);
        auto it = entries_.find(*victim.key);
        if (it != entries_.end()) {
            used_bytes_ = sub(used_bytes_, it->second.weight);
            stats_->evictions.fetch_add(1);
            entries_.erase(it);
        }
    }
    // A table that once held many entries gives its memory back. Only well below half full:
    // a full cache evicts one entry per insert, and shrinking at half would rebuild the table
    // on every insert that crosses the line the growth just left behind.
    const size_t room = static_cast<size_t>(static_cast<float>(entries_.bucket_count()) * entries_.max_load_factor());
    if (room > 64 && entries_.size() < room / 8) {
        const NodeCacheKey* placed = &slot->first;
        entries_.rehash(0);
        slot = entries_.find(*placed);  // the rehash kept the node, not the iterator
    }
    Entry& e = slot->second;
    e.node = std::move(node);
    e.weight = w;
    e.key = &slot->first;
    append(generation, e);
    used_bytes_ = add(used_bytes_, w);
}

uint64_t NodeCache::used_bytes() const {
    std::lock_guard lock(mu_);
    return used_bytes_;
}

size_t NodeCache::len() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace korvel
