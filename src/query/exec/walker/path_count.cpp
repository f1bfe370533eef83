#include "query/exec/walker/path_count.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include "core/profile.h"
#include "core/query_memory.h"
#include "core/saturating.h"
#include "query/exec/walker/edge_routing.h"
#include "query/exec/walker/expand_count.h"
#include "query/exec/walker/handoffs.h"
#include "query/exec/walker/operators.h"
#include "query/exec/walker/text_of.h"
#include "query/plan/analysis.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {

namespace {

// Edges walked between two looks at the limits and the memory held.
constexpr uint64_t kPathEdgesPerCheck = 4096;

bool countable_range(const plan::Expand& e, const ExecContext& ctx) {
    if (!e.length || e.optional || e.target_bound || e.path_variable || e.shortest != plan::ShortestPathMode::Off)
        return false;
    if (ctx.referenced.count(e.target)) return false;
    return !e.rel_variable || !ctx.referenced.count(*e.rel_variable);
}

// What the expansion needs of a reached node: whether it is live (a relationship to a node
// that is gone leads nowhere) and whether it carries every target label (else it is walked
// through but ends no path).
struct ReachedNode {
    bool live = false;
    bool labelled = false;
};

// The reached nodes, spread over many small maps by hash: one map toward a million nodes grows
// by rehashing all of them in one step, and is freed in one, with no look at the limits in
// between; a shard holds a small share of them.
class ReachedNodes {
public:
    // The entry of `id` (default when new) and whether it was added.
    std::pair<ReachedNode*, bool> emplace(const NodeId& id) {
        auto [it, added] = shard(id).try_emplace(id);
        size_ += added ? 1 : 0;
        return {&it->second, added};
    }
    // `id` must have been added.
    const ReachedNode& at(const NodeId& id) const { return shards_[shard_of(id)].at(id); }
    size_t size() const { return size_; }

    // Frees the entries a shard at a time, looking at the limits between two.
    ExecResult<void> release(const Frame& f) {
        for (auto& m : shards_) {
            std::unordered_map<NodeId, ReachedNode>().swap(m);
            KORVEL_TRY(check_deadline(f));
        }
        size_ = 0;
        return {};
    }

private:
    static constexpr size_t kShardBits = 8;
    // The NodeId hash mixed again, so ids that differ only in a few bytes still spread.
    static size_t shard_of(const NodeId& id) {
        return static_cast<size_t>((std::hash<NodeId>{}(id) * 0x9E3779B97F4A7C15ull) >> (64 - kShardBits));
    }
    std::unordered_map<NodeId, ReachedNode>& shard(const NodeId& id) { return shards_[shard_of(id)]; }

    std::array<std::unordered_map<NodeId, ReachedNode>, size_t{1} << kShardBits> shards_;
    size_t size_ = 0;
};

class PathCounter {
public:
    PathCounter(const plan::Expand& op, uint32_t min, uint32_t max, const Frame& f)
        : op_(op), f_(f), min_(min), max_(max),
          types_(op.edge_types ? *op.edge_types : f.snapshot.relationship_types()),
          need_(static_cast<RelNeed>(plan::relationship_need(f.ctx.referenced, f.ctx.values, op.rel_variable, false))) {}

    ExecResult<uint64_t> count_from(const NodeId& source) {
        // Level i holds the edges of the node the path reached after i hops; path[i] is the
        // edge taken from level i. Moving a level keeps its edge records in place.
        std::vector<Level> stack;
        std::vector<const EdgeRecord*> path;
        stack.push_back(Level{KORVEL_TRY(edges_of(source)), 0, source});
        uint64_t count = 0;
        while (!stack.empty()) {
            Level& top = stack.back();
            if (top.next == top.edges.size()) {
                stack.pop_back();
                if (!path.empty()) path.pop_back();
                continue;
            }
            const EdgeRecord& e = top.edges[top.next++];
            if (++walked_ % kPathEdgesPerCheck == 0) {
                KORVEL_TRY(check_deadline(f_));
                KORVEL_TRY(held_.set(held_bytes(stack)));
            }
            const NodeId p = partner_of(e, top.node, op_.direction);
            const ReachedNode reached = reached_.at(p);
            if (!reached.live) continue;
            // A path never takes one relationship twice.
            if (std::any_of(path.begin(), path.end(), [&](const EdgeRecord* t) {
                    return t->src == e.src && t->dst == e.dst && t->edge_type == e.edge_type;
                }))
                continue;
            const size_t depth = stack.size();
            if (depth >= min_ && reached.labelled) count = saturating_add(count, 1);
            if (depth < max_) {
                EdgeList next = KORVEL_TRY(edges_of(p));
                path.push_back(&e);
                stack.push_back(Level{std::move(next), 0, p});
            }
        }
        return count;
    }

    // Frees what the counting holds, looking at the limits as it goes.
    ExecResult<void> release() { return reached_.release(f_); }

private:
    struct Level {
        EdgeList edges;
        size_t next;
        NodeId node;
    };

    // The node's edges, with what is not yet known of their partners read in one batch.
    ExecResult<EdgeList> edges_of(const NodeId& node) {
        EdgeList edges = KORVEL_TRY(collect_edges(node, types_, f_.snapshot, op_.direction, need_));
        std::vector<NodeId> unknown;
        for (const EdgeRecord& e : edges) {
            const NodeId& p = partner_of(e, node, op_.direction);
            if (reached_.emplace(p).second) unknown.push_back(p);
        }
        if (unknown.empty()) return edges;
        const CandidateNodes nodes = KORVEL_TRY(read_candidate_nodes(std::string_view(), unknown, f_.snapshot));
        for (const NodeId& p : unknown) {
            auto it = nodes.find(p);
            if (it == nodes.end() || !it->second) continue;
            const NodeValue* n = it->second->get_if<NodeValue>();
            if (n == nullptr) continue;
            ReachedNode& r = *reached_.emplace(p).first;
            r.live = true;
            r.labelled = std::all_of(op_.target_labels.begin(), op_.target_labels.end(), [&](const std::string& l) {
                return std::find(n->labels.begin(), n->labels.end(), l) != n->labels.end();
            });
        }
        return edges;
    }

    uint64_t held_bytes(const std::vector<Level>& stack) const {
        uint64_t total = saturating_mul(reached_.size(), sizeof(NodeId) + sizeof(ReachedNode) + 2 * sizeof(void*));
        for (const Level& l : stack) total = saturating_add(total, l.edges.capacity() * sizeof(EdgeRecord));
        return total;
    }

    const plan::Expand& op_;
    const Frame& f_;
    uint32_t min_;
    uint32_t max_;
    std::vector<std::string> types_;
    RelNeed need_;
    ReachedNodes reached_;
    uint64_t walked_ = 0;
    query_memory::Hold held_{"Expand"};
};

}  // namespace

ExecResult<std::optional<Rows>> walker_counted_paths(const plan::Aggregate& op, const Frame& f) {
    if (!counts_rows_only(op) || !op.input) return std::optional<Rows>();
    const plan::Expand* e = op.input->get_if<plan::Expand>();
    if (!e || !e->input || !countable_range(*e, f.ctx)) return std::optional<Rows>();
    const auto range = KORVEL_TRY(resolve_var_length_range(e->length, f.params));
    if (!range || range->min.value < 1) return std::optional<Rows>();
    const uint32_t max = range->max.value == cypher::kUnboundedLength ? kUnboundedHops : range->max.value;
    ProfileGuard profile("walker::count_range_paths");
    const Rows input = KORVEL_TRY(run_input(e->input, f));
    PathCounter counter(*e, range->min.value, max, f);
    uint64_t total = 0;
    for (const Row& row : input) {
        auto it = row.find(e->source);
        if (const NodeValue* node = it == row.end() ? nullptr : it->second.get_if<NodeValue>()) {
            total = saturating_add(total, KORVEL_TRY(counter.count_from(node->id)));
        } else if (it == row.end() || !it->second.is_null()) {
            // A null source (an OPTIONAL MATCH that found nothing) matches nothing.
            return err(runtime_error(text_of("Expand source `", e->source, "` is not a Node")));
        }
    }
    KORVEL_TRY(counter.release());
    return std::optional<Rows>(KORVEL_TRY(counted_row(op, total)));
}

}  // namespace korvel::walker
