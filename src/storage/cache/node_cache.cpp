#include "storage/cache/node_cache.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <random>
#include <utility>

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

size_t NodeCache::hash(const NodeCacheKey& k) const {
    uint64_t h = mix(seed_ ^ k.generation);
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
    : stats_(std::make_shared<NodeCacheStats>()), seed_(random_seed()), capacity_bytes_(capacity_bytes) {}

NodeCache::~NodeCache() = default;

std::shared_ptr<NodeCache> NodeCache::global() {
    // Never destroyed: a daemon thread may still be inside a read at exit.
    static const auto* cache = new std::shared_ptr<NodeCache>([] {
        uint64_t budget = CacheConfig::global().node_cache_bytes;
        return budget == 0 ? nullptr : std::make_shared<NodeCache>(budget);
    }());
    return *cache;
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

NodeCache::Entry** NodeCache::slot(const NodeCacheKey& key, size_t hash) {
    Entry** link = &bucket(hash).head;
    while (*link && ((*link)->hash != hash || !((*link)->key == key))) link = &(*link)->next;
    return link;
}

NodeCacheLookup NodeCache::probe(const NodeCacheKey& key, size_t hash) {
    if (buckets_.empty() || !(bucket(hash).tags & tag(hash))) return {};
    const Entry* e = *slot(key, hash);
    if (!e) return {};
    if (!e->node) return {NodeCacheLookup::Kind::CachedAbsent, nullptr};
    return {NodeCacheLookup::Kind::Cached, e->node};
}

NodeCacheLookup NodeCache::get(const NodeCacheKey& key) {
    const size_t h = hash(key);
    std::lock_guard lock(mu_);
    NodeCacheLookup out = probe(key, h);
    (out.kind == NodeCacheLookup::Kind::Miss ? stats_->misses : stats_->hits).fetch_add(1);
    return out;
}

void NodeCache::get_many(std::span<const NodeCacheKey> keys, std::span<NodeCacheLookup> out) {
    uint64_t hits = 0, misses = 0;
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < keys.size() && i < out.size(); ++i) {
        out[i] = probe(keys[i], hash(keys[i]));
        if (out[i].kind == NodeCacheLookup::Kind::Miss) misses = add(misses, 1);
        else hits = add(hits, 1);
    }
    stats_->hits.fetch_add(hits);
    stats_->misses.fetch_add(misses);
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

void NodeCache::erase(Entry& e) {
    Bucket& b = bucket(e.hash);
    Entry** link = &b.head;
    while (*link != &e) link = &(*link)->next;
    *link = e.next;
    b.tags = 0;
    for (const Entry* rest = b.head; rest; rest = rest->next) b.tags |= tag(rest->hash);
    // Back to the free list, holding nothing: a freed entry keeps no node or namespace alive.
    e.key = NodeCacheKey();
    e.node.reset();
    e.next = free_;
    free_ = &e;
    --len_;
}

NodeCache::Entry* NodeCache::make_entry() {
    if (!free_) {
        // 8, 16, ... up to 256 entries a block: small enough to come from the heap, not a
        // mapping of its own.
        const size_t count = size_t{8} << std::min<size_t>(blocks_.size(), 5);
        blocks_.push_back(std::make_unique<Entry[]>(count));
        Entry* block = blocks_.back().get();
        for (size_t i = 0; i < count; ++i) block[i].next = i + 1 < count ? &block[i + 1] : nullptr;
        free_ = block;
    }
    Entry* e = free_;
    free_ = e->next;
    e->next = nullptr;
    return e;
}

void NodeCache::rebucket(size_t count) {
    std::vector<Bucket> fresh(count);
    for (const Bucket& b : buckets_) {
        for (Entry* e = b.head; e;) {
            Entry* next = e->next;
            Bucket& to = fresh[e->hash & (count - 1)];
            e->next = to.head;
            to.head = e;
            to.tags |= tag(e->hash);
            e = next;
        }
    }
    buckets_.swap(fresh);
}

void NodeCache::insert(NodeCacheKey key, std::shared_ptr<const CachedNode> node) {
    const uint64_t w = entry_weight(key, node.get());
    stats_->inserts.fetch_add(1);
    if (w > capacity_bytes_) return;
    const size_t h = hash(key);
    std::lock_guard lock(mu_);
    const uint64_t generation = key.generation;
    if (buckets_.empty()) rebucket(8);
    // One probe finds or places the entry; until it is filled in below it is in no list, so
    // the evictions cannot take it.
    Bucket& b = bucket(h);
    Entry* e = b.tags & tag(h) ? *slot(key, h) : nullptr;
    if (e) {
        used_bytes_ = sub(used_bytes_, e->weight);
        unlink(order_.find(generation), *e);
    } else {
        e = make_entry();
        e->key = std::move(key);
        e->hash = h;
        e->next = b.head;
        b.head = e;
        b.tags |= tag(h);
        ++len_;
    }
    while (add(used_bytes_, w) > capacity_bytes_ && !order_.empty()) {
        Entry& victim = *order_.begin()->second.oldest;
        unlink(order_.begin(), victim);
        used_bytes_ = sub(used_bytes_, victim.weight);
        stats_->evictions.fetch_add(1);
        erase(victim);
    }
    // The table doubles when it holds more entries than buckets. A table that once held many
    // entries gives its memory back, but only well below full: a full cache evicts one entry
    // per insert, and shrinking near the line the growth just crossed would rebuild the table
    // over and over.
    if (len_ > buckets_.size()) {
        rebucket(2 * buckets_.size());
    } else if (buckets_.size() > 64 && len_ < buckets_.size() / 8) {
        rebucket(std::max<size_t>(8, std::bit_ceil(len_)));
    }
    e->node = std::move(node);
    e->weight = w;
    append(generation, *e);
    used_bytes_ = add(used_bytes_, w);
}

uint64_t NodeCache::used_bytes() const {
    std::lock_guard lock(mu_);
    return used_bytes_;
}

size_t NodeCache::len() const {
    std::lock_guard lock(mu_);
    return len_;
}

void NodeCache::clear() {
    std::vector<Bucket> buckets;
    std::vector<std::unique_ptr<Entry[]>> blocks;
    {
        std::lock_guard lock(mu_);
        buckets.swap(buckets_);
        blocks.swap(blocks_);
        free_ = nullptr;
        order_.clear();
        len_ = 0;
        used_bytes_ = 0;
    }
    // Freed outside the lock: dropping the nodes can take a while.
}

}  // namespace korvel
