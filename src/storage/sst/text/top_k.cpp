/*
 * Ranks search hits and keeps the best of them while a search offers them one at a time. A new hit
 * is checked against the set of held nodes, joins a binary heap with the worst hit at its root,
 * and pushes that root out once the heap exceeds k. The heap and the set have to change together.
 * At the end the heap's vector is taken out and sorted with the same comparison that shaped it.
 */
#include "storage/sst/text/top_k.h"

#include <bit>
#include <limits>

#include "core/stable_sort.h"

namespace korvel::text {
int64_t score_order_key(double v) {
    const int64_t x = std::bit_cast<int64_t>(v);
    // For a negative value the shifts give 63 one bits below a zero sign bit. So -0.0 (only the
    // sign bit set) becomes -1, just under the 0 of +0.0.
    return x ^ static_cast<int64_t>(static_cast<uint64_t>(x >> 63) >> 1);
}

bool hit_before(const SearchHit& a, const SearchHit& b) {
    const int64_t ka = score_order_key(a.score), kb = score_order_key(b.score);
    if (ka != kb) return ka > kb;
    return a.node_id < b.node_id;
}

void sort_hits(std::span<SearchHit> hits) {
    if (hits.size() < 2) return;
    if (hits.size() <= 20) {
        TopK::insertion_sort(hits);
        return;
    }
    korvel::stable_sort(hits.begin(), hits.end(), hit_before);
}

TopK TopK::with_capacity(uint64_t k) {
    TopK t(k);
    const uint64_t room = k == std::numeric_limits<uint64_t>::max() ? k : k + 1;
    t.heap_.reserve(static_cast<size_t>(room));
    return t;
}

void TopK::insertion_sort(std::span<SearchHit> hits) {
    for (size_t i = 1; i < hits.size(); ++i) {
        SearchHit h = hits[i];
        size_t j = i;
        for (; j > 0 && hit_before(h, hits[j - 1]); --j) hits[j] = hits[j - 1];
        hits[j] = h;
    }
}

// The heap's root is its worst hit: a parent is never before its children.
void TopK::sift_up(size_t i) {
    while (i > 0) {
        const size_t parent = (i - 1) / 2;
        if (!hit_before(heap_[parent], heap_[i])) break;
        std::swap(heap_[parent], heap_[i]);
        i = parent;
    }
}

void TopK::sift_down(size_t i) {
    const size_t n = heap_.size();
    while (true) {
        size_t worst = i;
        const size_t l = 2 * i + 1, r = l + 1;
        if (l < n && hit_before(heap_[worst], heap_[l])) worst = l;
        if (r < n && hit_before(heap_[worst], heap_[r])) worst = r;
        if (worst == i) return;
        std::swap(heap_[worst], heap_[i]);
        i = worst;
    }
}

void TopK::offer(const SearchHit& hit) {
    if (k_ == 0) return;
    if (!held_.insert(hit.node_id).second) return;
    const bool full = heap_.size() >= k_;
    heap_.push_back(hit);
    sift_up(heap_.size() - 1);
    if (!full) return;
    // The root's node leaves the set before the root is overwritten. The evicted hit may be the
    // one just offered.
    held_.erase(heap_[0].node_id);
    heap_[0] = heap_.back();
    heap_.pop_back();
    sift_down(0);
    dropped_ = true;
}

std::vector<SearchHit> TopK::into_sorted() && {
    std::vector<SearchHit> hits = std::move(heap_);
    held_.clear();
    sort_hits(hits);
    return hits;
}

}  // namespace korvel::text
