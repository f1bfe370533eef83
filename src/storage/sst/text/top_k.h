// The order of full-text hits, best first: score descending under the IEEE 754 total order
// (+0.0 above -0.0, a positive NaN above everything), ties by NodeId bytes ascending; and the
// bounded collector that keeps the k best distinct nodes while a search scores documents.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "core/node_id.h"

namespace korvel::text {

struct SearchHit {
    NodeId node_id;
    double score = 0.0;
    friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// The score as a signed integer whose order is the IEEE 754 total order of the doubles: every
// bit but the sign of a negative value flipped.
int64_t score_order_key(double score);

// True when `a` comes before `b` in the hit order. Equal score and node: neither.
bool hit_before(const SearchHit& a, const SearchHit& b);

// Sorts best first, stably (equivalent hits keep their input order).
void sort_hits(std::span<SearchHit> hits);

class TopK {
public:
    // Allocates room for k + 1 hits (saturating) once; callers bound k.
    static TopK with_capacity(uint64_t k);

    // Keeps the hit unless k is 0 or its node is already held (the first offer for a node wins
    // while it is held). Past k hits the worst one is dropped and may be offered again later.
    void offer(const SearchHit& hit);

    // Whether more than k distinct nodes were offered.
    bool dropped() const { return dropped_; }
    size_t size() const { return heap_.size(); }

    // The held hits, best first; at most k.
    std::vector<SearchHit> into_sorted() &&;

    // Straight insertion sort in the hit order, for 2 to 20 hits.
    static void insertion_sort(std::span<SearchHit> hits);

private:
    explicit TopK(uint64_t k) : k_(k) {}
    void sift_up(size_t i);
    void sift_down(size_t i);

    uint64_t k_ = 0;
    std::vector<SearchHit> heap_;  // root: the worst held hit
    std::set<NodeId> held_;
    bool dropped_ = false;
};

}  // namespace korvel::text
