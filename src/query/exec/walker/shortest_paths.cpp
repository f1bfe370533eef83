/*
 * Finds shortest paths between two nodes by growing one breadth-first search from each end until
 * they meet. The recorded depths then give layers, the sets of nodes that lie on some shortest
 * path at each distance from the source. A last forward walk through those layers builds either
 * one path or all of them, in the order the ordinary expansion would give. All phases share one
 * edge counter, which decides when the deadline and the memory held are looked at.
 */
#include "query/exec/walker/shortest_paths.h"

#include <unordered_map>
#include <unordered_set>

#include "core/profile.h"
#include "core/query_memory.h"
#include "core/saturating.h"
#include "query/exec/walker/operators.h"

namespace korvel::walker {

namespace {

// Partners looked at between two looks at the deadline and the memory held.
constexpr uint64_t kSearchEdgesPerCheck = 4096;
// What a hash entry costs beside its key and value: a node pointer and a bucket.
constexpr uint64_t kSearchEntryBytes = 4 * sizeof(void*);

using Depths = std::unordered_map<uint32_t, uint32_t>;

// Serves a single search: the counter and the memory hold carry over from one phase to the next.
// `forward_` follows the pattern's direction and `backward_` the same edges reversed, and both
// must describe the same edges for the layers to connect.
class Search {
public:
    Search(const DenseGraph& g, const std::vector<std::string>& types, cypher::Direction direction, const Frame& f)
        : f_(f), forward_(dense_hop_reads(g, types, direction)), backward_(dense_reverse_reads(g, types, direction)) {}

    // Take edges S-A, S-B, A-T, B-T and max 3. The source side grows to A and B; the target side,
    // now the smaller, grows back to A and B and meets them. The length is 1 + 1 = 2 and the
    // layers are S, then A and B, then T.
    ExecResult<std::vector<DensePath>> run(uint32_t source, uint32_t target, uint32_t max, bool all) {
        // Every path of at least one hop leaves the source for good: it never returns to it.
        if (source == target || max == 0) return std::vector<DensePath>{};
        Depths from{{source, 0}};
        Depths to{{target, 0}};
        std::vector<uint32_t> ahead{source};
        std::vector<uint32_t> behind{target};
        uint32_t depth_ahead = 0;
        uint32_t depth_behind = 0;
        bool met = false;
        // Each round adds one hop to one side, so the sum of the depths is the length being tried
        // and cannot pass `max`.
        while (!met && depth_ahead + depth_behind < max) {
            KORVEL_TRY(check_deadline(f_));
            // Growing the smaller frontier keeps the number of edges walked down.
            if (ahead.size() <= behind.size()) {
                met = KORVEL_TRY(grow(ahead, from, to, forward_, ++depth_ahead));
                // An empty frontier means this side has reached all it can without touching the
                // other, so no path exists at any length.
                if (ahead.empty()) return std::vector<DensePath>{};
            } else {
                met = KORVEL_TRY(grow(behind, to, from, backward_, ++depth_behind));
                if (behind.empty()) return std::vector<DensePath>{};
            }
        }
        if (!met) return std::vector<DensePath>{};
        const uint32_t length = depth_ahead + depth_behind;
        // The nodes on shortest paths, by hops from the source: from the meeting level back to
        // the source, then on to the target.
        std::vector<std::unordered_set<uint32_t>> layers(length + 1);
        // `ahead` holds the nodes exactly depth_ahead hops from the source. Those that are also
        // depth_behind hops from the target are the middle of every shortest path, as each such
        // path has one node at that distance.
        for (uint32_t v : ahead) {
            auto it = to.find(v);
            if (it != to.end() && it->second == depth_behind) layers[depth_ahead].insert(v);
        }
        for (uint32_t k = depth_ahead; k > 0; --k) {
            for (uint32_t x : layers[k]) {
                for (const DenseHopRead& r : backward_) {
                    for (uint32_t u : r.adjacency->of(x)) {
                        auto it = from.find(u);
                        if (it != from.end() && it->second == k - 1) layers[k - 1].insert(u);
                    }
                }
            }
        }
        for (uint32_t k = depth_ahead; k < length; ++k) {
            for (uint32_t x : layers[k]) {
                for (const DenseHopRead& r : forward_) {
                    for (uint32_t v : r.adjacency->of(x)) {
                        auto it = to.find(v);
                        // A node in layer k + 1 must have length - k - 1 hops left: with length 5
                        // and k 2 that is 2. In the last layer it is 0, which only the target has.
                        if (it != to.end() && it->second == length - k - 1) layers[k + 1].insert(v);
                    }
                }
            }
        }
        // The layers are enough from here on, so the depth maps are released before the paths are
        // built.
        from = {};
        to = {};
        return all ? every_path(layers, source) : first_path(layers, source, target);
    }

private:
    // One more level of one search; whether it reached a node the other search holds.
    ExecResult<bool> grow(std::vector<uint32_t>& frontier, Depths& own, const Depths& other,
                          const std::vector<DenseHopRead>& reads, uint32_t depth) {
        std::vector<uint32_t> next;
        bool met = false;
        for (uint32_t u : frontier) {
            for (const DenseHopRead& r : reads) {
                const std::span<const uint32_t> partners = r.adjacency->of(u);
                KORVEL_TRY(count(partners.size(), own.size() + other.size(), frontier.size() + next.size()));
                for (uint32_t v : partners) {
                    // A node already held was reached at this depth or a smaller one, so its first
                    // depth stands. This also discards self-loops and edges leading back to an
                    // end.
                    if (!own.emplace(v, depth).second) continue;
                    next.push_back(v);
                    // The level is finished even after a meeting: stopping here would leave out
                    // other nodes of the same level, and with them other shortest paths.
                    if (other.count(v)) met = true;
                }
            }
        }
        frontier = std::move(next);
        return met;
    }

    // Adds up edges across calls, so many nodes with few partners still reach the check. With
    // 8-byte pointers an entry counts as 8 + 32 = 40 bytes and a frontier node as 4, and the sums
    // saturate instead of wrapping.
    ExecResult<void> count(uint64_t edges, uint64_t entries, uint64_t frontier) {
        walked_ += edges;
        if (walked_ < kSearchEdgesPerCheck) return {};
        walked_ = 0;
        KORVEL_TRY(check_deadline(f_));
        return held_.set(saturating_add(saturating_mul(entries, 2 * sizeof(uint32_t) + kSearchEntryBytes),
                                        saturating_mul(frontier, sizeof(uint32_t))));
    }

    // The expansion's first path: level by level, each node claimed by the first edge reaching
    // it, the target by the first edge of the last level that does.
    ExecResult<std::vector<DensePath>> first_path(const std::vector<std::unordered_set<uint32_t>>& layers,
                                                  uint32_t source, uint32_t target) {
        const uint32_t length = static_cast<uint32_t>(layers.size() - 1);
        struct Claim {
            uint32_t parent;
            DenseStep step;
        };
        std::unordered_map<uint32_t, Claim> claims;
        std::vector<uint32_t> level{source};
        for (uint32_t k = 0; k < length; ++k) {
            std::vector<uint32_t> next;
            for (uint32_t u : level) {
                for (const DenseHopRead& r : forward_) {
                    const std::span<const uint32_t> partners = r.adjacency->of(u);
                    KORVEL_TRY(count(partners.size(), claims.size(), level.size() + next.size()));
                    for (uint32_t v : partners) {
                        if (r.drop_self_loops && v == u) continue;
                        // The layer test comes first, so only nodes on a shortest path are
                        // claimed. A second edge to a claimed node is ignored, which leaves the
                        // earliest parent in place.
                        if (!layers[k + 1].count(v) || !claims.emplace(v, Claim{u, {r.type, r.incoming, v}}).second)
                            continue;
                        if (v == target) {
                            DensePath path(length);
                            // Walks from the target back through the parents and fills the path
                            // from its end: for length 3 it writes steps 2, 1 and 0.
                            for (uint32_t at = target, i = length; i > 0; --i) {
                                const Claim& c = claims.at(at);
                                path[i - 1] = c.step;
                                at = c.parent;
                            }
                            return std::vector<DensePath>{std::move(path)};
                        }
                        next.push_back(v);
                    }
                }
            }
            level = std::move(next);
        }
        // Not reached while the layers connect source and target, which holds as long as both sets
        // of reads describe the same edges.
        return err(runtime_error("shortest path search lost its path"));
    }

    // Every path through the layers, in the expansion's order: depth first, each node's edges in
    // its order, which is the order of the expansion's rows.
    ExecResult<std::vector<DensePath>> every_path(const std::vector<std::unordered_set<uint32_t>>& layers,
                                                  uint32_t source) {
        const uint32_t length = static_cast<uint32_t>(layers.size() - 1);
        std::vector<DensePath> out;
        DensePath path;
        // One cursor per level: the read and the partner to look at next.
        struct Cursor {
            uint32_t node;
            size_t read = 0;
            size_t next = 0;
        };
        // The stack holds the nodes from the source to the current one, so `path` is always one
        // shorter: the source has no step leading to it. That is why the pop above tests for an
        // empty path.
        std::vector<Cursor> stack{{source}};
        while (!stack.empty()) {
            Cursor& c = stack.back();
            if (c.read == forward_.size()) {
                stack.pop_back();
                if (!path.empty()) path.pop_back();
                continue;
            }
            const DenseHopRead& r = forward_[c.read];
            const std::span<const uint32_t> partners = r.adjacency->of(c.node);
            if (c.next == partners.size()) {
                ++c.read;
                c.next = 0;
                continue;
            }
            // The cursor moves on before the descent, so the walk resumes at the following
            // partner. `c` refers into the stack and must not be used after the push_back below,
            // which may reallocate it.
            const uint32_t v = partners[c.next++];
            KORVEL_TRY(count(1, 0, 0));
            if (r.drop_self_loops && v == c.node) continue;
            // The stack size is the layer of `v`: with only the source on the stack it is 1.
            const size_t depth = stack.size();
            if (!layers[depth].count(v)) continue;
            if (depth == length) {
                path.push_back({r.type, r.incoming, v});
                out.push_back(path);
                path.pop_back();
                // Charged per path because their number can multiply: ten two-way diamonds in a
                // row already give 1024 paths. Parallel edges also count as separate paths.
                KORVEL_TRY(held_.set(saturating_mul(out.size(), sizeof(DensePath) + length * sizeof(DenseStep))));
                continue;
            }
            path.push_back({r.type, r.incoming, v});
            stack.push_back({v});
        }
        return out;
    }

    const Frame& f_;
    std::vector<DenseHopRead> forward_;
    std::vector<DenseHopRead> backward_;
    uint64_t walked_ = 0;
    query_memory::Hold held_{"Expand"};
};

}  // namespace

ExecResult<std::vector<DensePath>> dense_shortest_paths(const DenseGraph& g, const std::vector<std::string>& types,
                                                        cypher::Direction direction, uint32_t source,
                                                        uint32_t target, uint32_t max, bool all, const Frame& f) {
    ProfileGuard profile("walker::dense_shortest_paths");
    Search search(g, types, direction, f);
    return search.run(source, target, max, all);
}

}  // namespace korvel::walker
