/*
 * Fuses two ranked hit lists by summing, per node, what each list contributes into a map keyed by
 * NodeId, then draining that map into a list sorted by score. The two fusions differ only in the
 * contribution: a reciprocal of the position in the list, or the normalised score times a weight.
 * A node found in both lists ends with one entry holding the sum.
 */
#include "query/exec/walker/search_fusion.h"

#include "core/stable_sort.h"

namespace korvel::hybrid {
namespace {

// Adds `c` to the node's value; a new node starts at +0.0, so a -0.0 contribution leaves +0.0.
void add(std::map<NodeId, double>& acc, const NodeId& id, double c) {
    auto [it, inserted] = acc.try_emplace(id, 0.0);
    it->second = c + it->second;
}

// Takes the first and last entries as the ends of the range, so the list must arrive in ranked
// order. Scores 8, 6, 4 at weight 0.5 add 0.5, 0.25 and 0; a single hit has span 0 and adds the
// full weight.
void add_normalised(std::map<NodeId, double>& acc, std::span<const SearchHit> list, double weight) {
    if (list.empty()) return;
    const double first = list.front().score;
    const double last = list.back().score;
    const double span = first - last;
    for (const SearchHit& h : list) {
        // NaN never equals 0.0, so a NaN span divides (and gives NaN) rather than counting as flat.
        const double norm = span == 0.0 ? 1.0 : (h.score - last) / span;
        add(acc, h.node_id, norm * weight);
    }
}

}  // namespace

std::vector<SearchHit> fuse_rrf(std::span<const SearchHit> dense, std::span<const SearchHit> sparse, double rrf_k) {
    std::map<NodeId, double> acc;
    for (std::span<const SearchHit> list : {dense, sparse}) {
        for (size_t r = 0; r < list.size(); ++r) {
            double t = static_cast<double>(r) + 1.0;
            t = t + rrf_k;
            add(acc, list[r].node_id, 1.0 / t);
        }
    }
    return sorted_by_score(std::move(acc));
}

std::vector<SearchHit> fuse_linear(std::span<const SearchHit> dense, std::span<const SearchHit> sparse,
                                   double dense_weight, double sparse_weight) {
    std::map<NodeId, double> acc;
    add_normalised(acc, dense, dense_weight);
    add_normalised(acc, sparse, sparse_weight);
    return sorted_by_score(std::move(acc));
}

std::vector<SearchHit> sorted_by_score(std::map<NodeId, double> accumulated) {
    std::vector<SearchHit> out;
    out.reserve(accumulated.size());
    for (const auto& [id, score] : accumulated) out.push_back({id, score});
    // The map yields ids in ascending order, and only a stable sort keeps that order between equal
    // scores.
    korvel::stable_sort(out.begin(), out.end(), [](const SearchHit& a, const SearchHit& b) {
        return text::score_order_key(a.score) > text::score_order_key(b.score);
    });
    return out;
}

}  // namespace korvel::hybrid
