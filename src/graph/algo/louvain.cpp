/*
 * Groups nodes by greedy moves between communities, then collapses each community into one node
 * and repeats on the smaller graph. The first level is built from the projection; each later one
 * is summed from the level before, with connections inside a community folded into its self
 * weight. That folding leaves the total weight m unchanged, so m is computed once and used at
 * every level. `membership` carries each original node's current level node throughout and yields
 * the final ids.
 */
#include "graph/algo/louvain.h"

#include <algorithm>
#include <limits>

namespace korvel::algo {
namespace {

// A level's graph: each connection listed at both ends with the same weight, self weights apart.
struct LevelGraph {
    // The connections of node v are the entries from offsets[v] up to offsets[v + 1] in both
    // neighbors and weights, which must stay parallel.
    std::vector<uint64_t> offsets;  // nodes + 1
    std::vector<uint32_t> neighbors;
    std::vector<double> weights;
    std::vector<double> self;

    uint32_t size() const { return static_cast<uint32_t>(self.size()); }
};

// Smallest gain improvement a move needs: rounding noise must not move a node.
constexpr double kMinGain = 2.220446049250313e-16;

// The first level from the projection: returns the total weight m. Entries are walked node by
// node in projection order, so each list follows one fixed order.
double louvain_first_level(const Projection& p, LevelGraph& g) {
    const uint32_t n = static_cast<uint32_t>(p.node_count());
    g.self.assign(n, 0.0);
    g.offsets.assign(static_cast<size_t>(n) + 1, 0);
    // Counts go one slot to the right so that the running sum turns them into start positions:
    // entries 0 to 1 and 0 to 2 give counts 0, 2, 1, 1 and then offsets 0, 2, 3, 4.
    for (uint32_t s = 0; s < n; ++s)
        for (uint32_t t : p.targets(s))
            if (s != t) {
                ++g.offsets[s + 1];
                ++g.offsets[t + 1];
            }
    for (uint32_t v = 0; v < n; ++v) g.offsets[v + 1] += g.offsets[v];
    g.neighbors.resize(g.offsets[n]);
    g.weights.resize(g.offsets[n]);
    std::vector<uint64_t> fill(g.offsets.begin(), g.offsets.end() - 1);
    double m = 0.0;
    for (uint32_t s = 0; s < n; ++s) {
        const auto targets = p.targets(s);
        const auto weights = p.weights(s);
        for (size_t e = 0; e < targets.size(); ++e) {
            const uint32_t t = targets[e];
            const double w = weights[e];
            m += w;
            if (s == t) {
                g.self[s] += w;
                continue;
            }
            // Parallel entries are kept apart here; their weights are added up when they are
            // gathered by community.
            g.neighbors[fill[s]] = t;
            g.weights[fill[s]++] = w;
            g.neighbors[fill[t]] = s;
            g.weights[fill[t]++] = w;
        }
    }
    return m;
}

// Per-community sums of weights keyed by a dense id, with the list of ids touched so clearing
// costs only what was used.
struct CommunityWeights {
    explicit CommunityWeights(size_t n) : weight(n, 0.0), present(n, 0) {}

    void add(uint64_t c, double w) {
        // Presence has its own flag because a weight sum can be zero. Testing the sum instead
        // could push the same id twice and list a neighbour twice in the next level.
        if (!present[c]) {
            present[c] = 1;
            touched.push_back(c);
        }
        weight[c] += w;
    }
    double get(uint64_t c) const { return present[c] ? weight[c] : 0.0; }
    // The touched ids by ascending id (a short run by insertion sort).
    void sort_touched() {
        // The ids are distinct, so both branches give the same order.
        if (touched.size() <= 20) {
            for (size_t i = 1; i < touched.size(); ++i)
                for (size_t j = i; j > 0 && touched[j - 1] > touched[j]; --j) std::swap(touched[j - 1], touched[j]);
        } else {
            std::sort(touched.begin(), touched.end());
        }
    }
    void clear() {
        for (uint64_t c : touched) {
            weight[c] = 0.0;
            present[c] = 0;
        }
        touched.clear();
    }

    std::vector<double> weight;
    std::vector<uint8_t> present;
    std::vector<uint64_t> touched;
};

}  // namespace

// Needs m and two_m nonzero and a total for every entry of `internal`. Two triangles of unit
// weights joined by one connection have m = 7, internal 3 and 3, totals 7 and 7, so q = 6/7 - 2 *
// 0.25, about 0.357.
double louvain_modularity(std::span<const double> internal, double m, std::span<const double> totals,
                          double two_m) {
    double q = 0.0;
    for (size_t c = 0; c < internal.size(); ++c) {
        const double share = totals[c] / two_m;
        q += internal[c] / m - share * share;
    }
    return q;
}

std::optional<std::vector<uint64_t>> louvain(const Projection& projection, const LouvainOptions& options,
                                             const Deadline& deadline) {
    const uint32_t n = static_cast<uint32_t>(projection.node_count());
    std::vector<uint64_t> result(n);
    LevelGraph g;
    const double m = louvain_first_level(projection, g);
    // Written as a negation so that a NaN total also ends here, before anything is divided by m.
    if (n == 0 || !(m > 0.0)) {
        for (uint32_t i = 0; i < n; ++i) result[i] = i;
        return result;
    }
    const double two_m = 2.0 * m;
    const uint64_t max_levels = std::max<uint64_t>(options.max_levels, 1);
    const uint64_t max_passes = std::max<uint64_t>(options.max_iterations, 1);

    std::vector<uint64_t> membership(n);
    for (uint32_t i = 0; i < n; ++i) membership[i] = i;
    double best_modularity = -std::numeric_limits<double>::infinity();
    DeadlineTicker ticker(deadline);

    for (uint64_t level = 1;; ++level) {
        const uint32_t size = g.size();
        std::vector<double> degree(size);
        for (uint32_t i = 0; i < size; ++i) {
            double sum = 0.0;
            for (uint64_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e) sum += g.weights[e];
            // A self weight counts twice, as a connection touching the node with both ends. The
            // degrees therefore add up to two_m, which the gain and modularity formulas rely on.
            degree[i] = sum + 2.0 * g.self[i];
        }
        std::vector<uint64_t> community(size);
        // Each community starts with one node, so its degree total is that node's degree.
        std::vector<double> tot(degree);
        for (uint32_t i = 0; i < size; ++i) community[i] = i;

        CommunityWeights around(size);
        bool moved_in_level = false;
        for (uint64_t pass = 0; pass < max_passes; ++pass) {
            bool moved = false;
            for (uint32_t i = 0; i < size; ++i) {
                for (uint64_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e) {
                    around.add(community[g.neighbors[e]], g.weights[e]);
                    // Stepped per connection, not per node, so a node with a very long list cannot
                    // hold off the deadline check.
                    if (ticker.step()) return std::nullopt;
                }
                const uint64_t old = community[i];
                const double k = degree[i];
                // The node is taken out of its community first, so that staying and moving are
                // compared on equal terms. With two nodes joined by weight 1, two_m is 2 and both
                // degrees are 1: node 0 gains 0 - 0 by staying and 1 - 1 * 1 / 2 = 0.5 by joining
                // node 1, so it moves.
                tot[old] -= k;
                uint64_t best = old;
                if (g.offsets[i] != g.offsets[i + 1]) {
                    double best_gain = around.get(old) - (tot[old] * k) / two_m;
                    if (around.touched.size() > 1) around.sort_touched();
                    for (uint64_t c : around.touched) {
                        if (c == old) continue;
                        const double gain = around.weight[c] - (tot[c] * k) / two_m;
                        // Candidates come in ascending id, so among equal gains the smallest id
                        // wins, and the current community wins over them all.
                        if (gain > best_gain + kMinGain) {
                            best = c;
                            best_gain = gain;
                        }
                    }
                }
                // Runs for a node that stays as well, putting back the degree subtracted above.
                tot[best] += k;
                if (best != old) {
                    community[i] = best;
                    moved = true;
                }
                around.clear();
            }
            if (!moved) break;
            moved_in_level = true;
        }

        // Dense ids by first appearance over the level's nodes.
        constexpr uint64_t kUnnumbered = std::numeric_limits<uint64_t>::max();
        std::vector<uint64_t> dense(size, kUnnumbered);
        uint64_t count = 0;
        for (uint32_t i = 0; i < size; ++i) {
            if (dense[community[i]] == kUnnumbered) dense[community[i]] = count++;
            community[i] = dense[community[i]];
        }
        // This must come before the exits below: it maps original nodes to the communities just
        // found, so the level that ends the loop still counts in the result.
        for (uint64_t& level_node : membership) level_node = community[level_node];

        // Members grouped by community, ascending within each, so every sum below runs in level
        // node order.
        std::vector<uint64_t> member_start(count + 1, 0);
        for (uint32_t i = 0; i < size; ++i) ++member_start[community[i] + 1];
        for (uint64_t c = 0; c < count; ++c) member_start[c + 1] += member_start[c];
        std::vector<uint32_t> members(size);
        {
            std::vector<uint64_t> fill(member_start.begin(), member_start.end() - 1);
            for (uint32_t i = 0; i < size; ++i) members[fill[community[i]]++] = i;
        }
        std::vector<double> internal(count), totals(count);
        for (uint64_t c = 0; c < count; ++c) {
            double self_sum = 0.0, inside = 0.0, degree_sum = 0.0;
            for (uint64_t x = member_start[c]; x < member_start[c + 1]; ++x) {
                const uint32_t i = members[x];
                self_sum += g.self[i];
                degree_sum += degree[i];
                for (uint64_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e)
                    if (community[g.neighbors[e]] == c) inside += g.weights[e];
            }
            // A connection inside the community is met from both of its ends, hence the half; self
            // weights are stored once and added whole.
            internal[c] = self_sum + 0.5 * inside;
            totals[c] = degree_sum;
        }
        const double q = louvain_modularity(internal, m, totals, two_m);

        // Going on requires fewer communities than nodes. Each further level is thus strictly
        // smaller, which bounds the loop whatever max_levels is.
        if (!moved_in_level || count == size) break;
        // On the first level best_modularity is minus infinity, so the improvement is infinite and
        // a finite tolerance cannot stop there.
        if (options.tolerance > q - best_modularity) break;
        best_modularity = q;
        if (level == max_levels) break;

        // The next level: one node per community, its connections summed per neighbouring
        // community and listed by ascending id.
        LevelGraph next;
        // The inner weight becomes the new node's self weight and is left out of its connections
        // below. Doubled in the degree, it makes the new node's degree equal the sum of its
        // members' degrees.
        next.self = internal;
        next.offsets.assign(count + 1, 0);
        CommunityWeights between(count);
        for (uint64_t c = 0; c < count; ++c) {
            for (uint64_t x = member_start[c]; x < member_start[c + 1]; ++x) {
                const uint32_t i = members[x];
                for (uint64_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e) {
                    const uint64_t d = community[g.neighbors[e]];
                    if (d != c) between.add(d, g.weights[e]);
                }
            }
            between.sort_touched();
            for (uint64_t d : between.touched) {
                next.neighbors.push_back(static_cast<uint32_t>(d));
                next.weights.push_back(between.weight[d]);
            }
            next.offsets[c + 1] = next.neighbors.size();
            between.clear();
        }
        g = std::move(next);
    }

    constexpr uint64_t kUnnumbered = std::numeric_limits<uint64_t>::max();
    // The exits above leave g at the level whose communities `membership` holds. Those ids are
    // below that level's node count, so g.size() slots are enough.
    std::vector<uint64_t> id_of(g.size(), kUnnumbered);
    uint64_t next_id = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t v = membership[i];
        if (id_of[v] == kUnnumbered) id_of[v] = next_id++;
        result[i] = id_of[v];
    }
    return result;
}

}  // namespace korvel::algo
