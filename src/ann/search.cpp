#include "ann/search.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "core/stable_sort.h"

namespace korvel::ann {

FlatAdjacency FlatAdjacency::from_lists(const std::vector<std::vector<uint32_t>>& lists) {
    FlatAdjacency a;
    a.offsets.reserve(lists.size() + 1);
    for (const auto& l : lists) {
        a.neighbors.insert(a.neighbors.end(), l.begin(), l.end());
        a.offsets.push_back(a.neighbors.size());
    }
    return a;
}

namespace search {
namespace {

// A (distance, ordinal) pair as one integer whose unsigned order is the hit order.
using Packed = uint64_t;

Packed pack(float distance, uint32_t ordinal) {
    const uint32_t key = static_cast<uint32_t>(total_order_key(distance)) ^ 0x80000000u;
    return (static_cast<uint64_t>(key) << 32) | ordinal;
}
uint32_t packed_ordinal(Packed p) { return static_cast<uint32_t>(p); }
float packed_distance(Packed p) {
    const int32_t key = static_cast<int32_t>(static_cast<uint32_t>(p >> 32) ^ 0x80000000u);
    // The key transform is its own inverse.
    return std::bit_cast<float>(total_order_key(std::bit_cast<float>(key)));
}

// The ordinals measured so far: open addressing over u32 (all ones is never an ordinal, since
// n fits in u32), sized for the list rather than the graph and grown at half load.
class VisitedSet {
public:
    explicit VisitedSet(size_t expected) {
        size_t cap = 16;
        while (cap < expected * 2) cap *= 2;
        resize(cap);
    }
    // True when `x` was not in the set (it is now).
    bool insert(uint32_t x) {
        // Grows fourfold: a search that outgrows its first table usually visits many more.
        if ((size_ + 1) * 2 > slots_.size()) resize(slots_.size() * 4);
        size_t i = slot(x);
        while (slots_[i] != kEmpty) {
            if (slots_[i] == x) return false;
            i = (i + 1) & mask_;
        }
        slots_[i] = x;
        ++size_;
        return true;
    }

private:
    static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
    size_t slot(uint32_t x) const {
        return static_cast<size_t>((static_cast<uint64_t>(x) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void resize(size_t cap) {
        std::vector<uint32_t> old = std::move(slots_);
        slots_.assign(cap, kEmpty);
        mask_ = cap - 1;
        shift_ = 64 - std::countr_zero(cap);
        size_ = 0;
        for (uint32_t x : old) {
            if (x != kEmpty) insert(x);
        }
    }
    std::vector<uint32_t> slots_;
    size_t mask_ = 0;
    int shift_ = 0;
    size_t size_ = 0;
};

template <class Distance>
StorageResult<std::vector<GraphHit>> walk(const FlatAdjacency& adjacency, uint32_t entry,
                                          size_t k, size_t ef, const Distance& distance) {
    const size_t n = adjacency.count();
    const size_t k1 = std::min(k, n);
    const size_t list = std::min(n, std::max(k1, ef));
    VisitedSet visited(std::min<size_t>(list, 4096));
    if (n == 0 || k == 0 || entry >= n) return std::vector<GraphHit>{};

    // candidates: least pair in front; results: greatest pair in front, at most `list` pairs
    // between steps.
    std::vector<Packed> candidates, results;
    candidates.reserve(list + 1);
    results.reserve(list + 1);
    visited.insert(entry);
    float d0 = 0.0f;
    KORVEL_TRY(distance(&entry, 1, &d0));
    candidates.push_back(pack(d0, entry));
    results.push_back(pack(d0, entry));

    std::vector<uint32_t> fresh;
    std::vector<float> dists;
    while (!candidates.empty()) {
        std::pop_heap(candidates.begin(), candidates.end(), std::greater<>());
        const Packed c = candidates.back();
        candidates.pop_back();
        // Fixed for the whole step: a neighbour must beat the worst result as it stood when the
        // candidate was taken.
        const float worst = results.empty() ? std::numeric_limits<float>::infinity()
                                            : packed_distance(results.front());
        if (results.size() == list && packed_distance(c) > worst) break;
        const uint32_t co = packed_ordinal(c);
        if (co >= adjacency.count()) {
            return err(StorageError::invariant("beam search candidate " + std::to_string(co) +
                                               " has no adjacency list"));
        }
        // The candidate most likely taken next: its neighbour list is on its way while this
        // one's points are measured (the lists are scattered over the graph).
        if (!candidates.empty()) {
            const uint32_t next = packed_ordinal(candidates.front());
            if (next < n) {
                const uint32_t* from = adjacency.neighbors.data() + adjacency.offsets[next];
                const uint32_t* to = adjacency.neighbors.data() + adjacency.offsets[next + 1];
                for (const uint32_t* p = from; p < to; p += 16) __builtin_prefetch(p);
                if (from < to) __builtin_prefetch(to - 1);
            }
            // The one after it is most likely one of the front's two children: their list
            // bounds are on their way for the next step's fetch above.
            for (size_t child = 1; child <= 2 && child < candidates.size(); ++child) {
                const uint32_t o = packed_ordinal(candidates[child]);
                if (o < n) __builtin_prefetch(adjacency.offsets.data() + o);
            }
        }
        fresh.clear();
        for (uint32_t u : adjacency.list(co)) {
            if (u >= n || !visited.insert(u)) continue;
            fresh.push_back(u);
        }
        if (fresh.empty()) continue;
        // Each point's distance depends on nothing but the point, so one batch per candidate
        // gives the values one call per neighbour would.
        dists.resize(fresh.size());
        KORVEL_TRY(distance(fresh.data(), fresh.size(), dists.data()));
        for (size_t j = 0; j < fresh.size(); ++j) {
            const float d = dists[j];
            if (results.size() < list || worst > d) {
                const Packed p = pack(d, fresh[j]);
                // Where its list lies is read when it is expanded: ask for that now.
                __builtin_prefetch(adjacency.offsets.data() + fresh[j]);
                candidates.push_back(p);
                std::push_heap(candidates.begin(), candidates.end(), std::greater<>());
                results.push_back(p);
                std::push_heap(results.begin(), results.end());
                if (results.size() == list + 1) {
                    std::pop_heap(results.begin(), results.end());
                    results.pop_back();
                }
            }
        }
    }

    std::vector<GraphHit> hits;
    hits.reserve(results.size());
    for (Packed p : results) hits.push_back({packed_ordinal(p), packed_distance(p)});
    sort_graph_hits(hits);
    if (hits.size() > k1) hits.resize(k1);
    return hits;
}

}  // namespace

int32_t total_order_key(float x) {
    const int32_t s = std::bit_cast<int32_t>(x);
    return s ^ static_cast<int32_t>(static_cast<uint32_t>(s >> 31) >> 1);
}

bool hit_before(const GraphHit& a, const GraphHit& b) {
    const int32_t ka = total_order_key(a.distance), kb = total_order_key(b.distance);
    if (ka != kb) return ka < kb;
    return a.ordinal < b.ordinal;
}

void sort_graph_hits(std::vector<GraphHit>& hits) {
    if (hits.size() < 2) return;
    if (hits.size() > 20) {
        korvel::stable_sort(hits.begin(), hits.end(), hit_before);
        return;
    }
    for (size_t i = 1; i < hits.size(); ++i) {
        const GraphHit h = hits[i];
        size_t j = i;
        for (; j > 0 && hit_before(h, hits[j - 1]); --j) hits[j] = hits[j - 1];
        hits[j] = h;
    }
}

StorageResult<std::vector<GraphHit>> beam_search(const FlatAdjacency& adjacency, uint32_t entry,
                                                 size_t k, size_t ef,
                                                 const BatchDistance& distance) {
    return walk(adjacency, entry, k, ef, distance);
}

StorageResult<std::vector<GraphHit>> beam_search(const FlatAdjacency& adjacency, uint32_t entry,
                                                 size_t k, size_t ef, const GraphSpace& space,
                                                 std::span<const float> query) {
    const space::BoundQuery bound(space, query);
    return walk(adjacency, entry, k, ef, [&](const uint32_t* o, size_t count, float* out) {
        return bound.distances(o, count, out);
    });
}

}  // namespace search
}  // namespace korvel::ann
