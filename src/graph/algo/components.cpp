/*
 * Labels each node with a component id in two independent ways. wcc merges the two ends of every
 * entry in a union-find forest, then numbers the roots in a second pass. scc walks the out-lists
 * depth first with its own call stack and gives out an id whenever a component closes. Both give
 * up with an empty optional once the deadline has passed.
 */
#include "graph/algo/components.h"

#include <limits>

namespace korvel::algo {
namespace {

// Path halving: every other node on the way points to its grandparent.
uint64_t find_root(std::vector<uint64_t>& parent, uint64_t x) {
    while (parent[x] != x) {
        // With parents 3->2->1->0, a search from 3 hangs 3 under 1, moves to 1 and ends at 0.
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

}  // namespace

std::optional<std::vector<uint64_t>> wcc(const Projection& projection, const Deadline& deadline) {
    const size_t n = projection.node_count();
    std::vector<uint64_t> parent(n);
    // A root of rank r has at least 2^r nodes below and including it, so a byte is ample.
    std::vector<uint8_t> rank(n, 0);
    for (size_t i = 0; i < n; ++i) parent[i] = i;
    DeadlineTicker ticker(deadline);
    for (uint32_t source = 0; source < n; ++source) {
        for (uint32_t target : projection.targets(source)) {
            if (ticker.step()) return std::nullopt;
            const uint64_t ra = find_root(parent, source), rb = find_root(parent, target);
            if (ra == rb) continue;
            // The lower-ranked root goes under the higher, which keeps paths short; only a tie
            // makes the tree deeper. Joining fresh nodes 0 and 1 puts 1 under 0 and raises rank[0]
            // to 1.
            if (rank[ra] < rank[rb]) {
                parent[ra] = rb;
            } else if (rank[ra] > rank[rb]) {
                parent[rb] = ra;
            } else {
                parent[rb] = ra;
                ++rank[ra];
            }
        }
    }
    // Roots are node positions, so a dense array numbers them in place of a map.
    constexpr uint64_t kUnnumbered = std::numeric_limits<uint64_t>::max();
    std::vector<uint64_t> id_of_root(n, kUnnumbered);
    std::vector<uint64_t> component(n);
    uint64_t next = 0;
    DeadlineTicker numbering(deadline);
    for (size_t i = 0; i < n; ++i) {
        if (numbering.step()) return std::nullopt;
        const uint64_t root = find_root(parent, i);
        // A root gets its number when its first member is met, whichever node the root is: nodes
        // 0, 1, 2 with the single entry 0->2 give 0, 1, 0.
        if (id_of_root[root] == kUnnumbered) id_of_root[root] = next++;
        component[i] = id_of_root[root];
    }
    return component;
}

ExecResult<std::optional<std::vector<uint64_t>>> scc(const Projection& projection, const Deadline& deadline) {
    constexpr uint64_t kUnvisited = std::numeric_limits<uint64_t>::max();
    const size_t n = projection.node_count();
    std::vector<uint64_t> discovery(n, kUnvisited), low(n, 0), component(n, 0);
    std::vector<uint8_t> on_stack(n, 0);
    std::vector<uint32_t> stack;
    // The call stack that replaces recursion: (node, next out-list entry to examine).
    std::vector<std::pair<uint32_t, uint64_t>> calls;
    uint64_t next_index = 0, next_component = 0;
    DeadlineTicker ticker(deadline);
    for (uint32_t root = 0; root < n; ++root) {
        if (discovery[root] != kUnvisited) continue;
        calls.emplace_back(root, 0);
        while (!calls.empty()) {
            if (ticker.step()) return std::optional<std::vector<uint64_t>>();
            // v and p refer into `calls`, so they must not be used after the emplace_back below,
            // which may move the elements.
            auto& [v, p] = calls.back();
            if (p == 0 && discovery[v] == kUnvisited) {
                discovery[v] = low[v] = next_index++;
                stack.push_back(v);
                on_stack[v] = 1;
            }
            const auto out = projection.targets(v);
            if (p < out.size()) {
                const uint32_t w = out[p++];
                if (discovery[w] == kUnvisited) calls.emplace_back(w, 0);
                else if (on_stack[w]) low[v] = std::min(low[v], discovery[w]);
                continue;
            }
            const uint32_t finished = v;
            // No node below reached an earlier one still on the stack, so everything down to
            // `finished` is one component. In the cycle 0->1->2->0, low falls to 0 for all three,
            // and they are popped together at node 0.
            if (low[finished] == discovery[finished]) {
                while (true) {
                    if (stack.empty()) return err(ExecError(StorageError::invariant("scc stack non-empty at root")));
                    const uint32_t x = stack.back();
                    stack.pop_back();
                    on_stack[x] = 0;
                    component[x] = next_component;
                    if (x == finished) break;
                }
                ++next_component;
            }
            calls.pop_back();
            // Does what a recursive call would do on return: hands the finished node's low to its
            // caller.
            if (!calls.empty()) {
                const uint32_t u = calls.back().first;
                low[u] = std::min(low[u], low[finished]);
            }
        }
    }
    return std::optional<std::vector<uint64_t>>(std::move(component));
}

}  // namespace korvel::algo
