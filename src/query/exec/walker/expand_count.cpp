#include "query/exec/walker/expand_count.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

#include "core/profile.h"
#include "core/saturating.h"
#include "query/exec/walker/edge_routing.h"
#include "query/exec/walker/operators.h"
#include "query/exec/walker/text_of.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {

namespace {

// Frontier nodes whose edges are read before their partners are tested together: bounds the
// edge records held at once.
constexpr size_t kCountNodesPerBatch = 4096;

bool plain_hop(const plan::Expand& e, const ExecContext& ctx) {
    if (e.length || e.optional || e.target_bound || e.path_variable || e.shortest != plan::ShortestPathMode::Off)
        return false;
    if (ctx.referenced.count(e.target)) return false;
    return !e.rel_variable || !ctx.referenced.count(*e.rel_variable);
}

// Nodes reached by a level, each once, with the number of partial paths ending there.
struct CountFrontier {
    std::vector<std::pair<NodeId, uint64_t>> nodes;
    std::unordered_map<NodeId, size_t> at;

    void add(const NodeId& node, uint64_t paths) {
        auto [it, fresh] = at.try_emplace(node, nodes.size());
        if (fresh) {
            nodes.emplace_back(node, paths);
        } else {
            nodes[it->second].second = saturating_add(nodes[it->second].second, paths);
        }
    }
};

// Whether each candidate may end the hop: a live node carrying every target label.
ExecResult<void> test_targets(const plan::Expand& hop, std::vector<NodeId>& candidates, const Snapshot& s,
                              std::unordered_map<NodeId, bool>& known) {
    if (candidates.empty()) return {};
    // In id order, neighbouring candidates share the index pages that answer them.
    std::sort(candidates.begin(), candidates.end());
    if (!hop.target_labels.empty()) {
        EndpointMembership membership = KORVEL_TRY(endpoint_membership(hop.target_labels, candidates, s, true));
        if (!membership) return err(runtime_error("batched endpoint membership gave no answer"));
        for (const auto& [node, ok] : *membership) known.insert_or_assign(node, ok);
        return {};
    }
    const auto nodes = KORVEL_TRY(storage_read(s.batch_lookup_nodes(std::string_view(), candidates)));
    if (nodes.size() != candidates.size())
        return err(runtime_error("batched endpoint membership returned a misaligned result"));
    for (size_t i = 0; i < candidates.size(); ++i) known.insert_or_assign(candidates[i], nodes[i].has_value());
    return {};
}

}  // namespace

bool counts_rows_only(const plan::Aggregate& op) {
    if (!op.group_keys.empty() || op.aggregates.empty()) return false;
    for (const plan::AggregateItem& item : op.aggregates) {
        const plan::AggregateFunction& fn = item.function;
        if (fn.kind != plan::AggregateFunction::Kind::Count || fn.arg || fn.distinct) return false;
    }
    return true;
}

std::optional<CountedHops> counted_hops(const plan::Aggregate& op, const ExecContext& ctx) {
    if (!counts_rows_only(op) || !op.input) return std::nullopt;
    CountedHops out;
    const plan::PlanBox* at = &op.input;
    while (*at) {
        const plan::Expand* e = (*at)->get_if<plan::Expand>();
        if (!e || !plain_hop(*e, ctx)) break;
        if (!out.hops.empty() && out.hops.back()->source != e->target) break;
        out.hops.push_back(e);
        at = &e->input;
    }
    if (out.hops.empty() || !*at) return std::nullopt;
    std::reverse(out.hops.begin(), out.hops.end());
    out.input = at;
    return out;
}

ExecResult<uint64_t> count_hop_paths(const CountedHops& chain, const std::vector<NodeId>& sources, const Frame& f) {
    ProfileGuard profile("walker::count_hop_paths");
    const Snapshot& s = f.snapshot;
    CountFrontier frontier;
    for (const NodeId& id : sources) frontier.add(id, 1);
    uint64_t total = 0;
    std::unordered_map<NodeId, bool> known;
    for (size_t level = 0; level < chain.hops.size(); ++level) {
        const plan::Expand& hop = *chain.hops[level];
        const bool last = level + 1 == chain.hops.size();
        const std::vector<std::string> types = hop.edge_types ? *hop.edge_types : s.relationship_types();
        const auto need = static_cast<RelNeed>(plan::relationship_need(f.ctx.referenced, f.ctx.values,
                                                                       hop.rel_variable, false));
        CountFrontier next;
        // Hops testing the same labels share their answers.
        if (level > 0 && chain.hops[level - 1]->target_labels != hop.target_labels) known.clear();
        std::vector<EdgeList> edges;
        std::vector<NodeId> candidates;
        for (size_t start = 0; start < frontier.nodes.size(); start += kCountNodesPerBatch) {
            KORVEL_TRY(check_deadline(f));
            const size_t end = std::min(frontier.nodes.size(), start + kCountNodesPerBatch);
            edges.clear();
            candidates.clear();
            for (size_t i = start; i < end; ++i) {
                const NodeId& node = frontier.nodes[i].first;
                edges.push_back(KORVEL_TRY(collect_edges(node, types, s, hop.direction, need)));
                for (const EdgeRecord& e : edges.back()) {
                    const NodeId& p = partner_of(e, node, hop.direction);
                    if (known.try_emplace(p, false).second) candidates.push_back(p);
                }
            }
            // The placeholders above are overwritten by the batch's answers.
            KORVEL_TRY(test_targets(hop, candidates, s, known));
            for (size_t i = start; i < end; ++i) {
                const auto& [node, paths] = frontier.nodes[i];
                uint64_t ends = 0;
                for (const EdgeRecord& e : edges[i - start]) {
                    const NodeId& p = partner_of(e, node, hop.direction);
                    auto it = known.find(p);
                    if (it == known.end() || !it->second) continue;
                    if (last) {
                        ++ends;
                    } else {
                        next.add(p, paths);
                    }
                }
                if (last) total = saturating_add(total, saturating_mul(ends, paths));
            }
        }
        if (!last) frontier = std::move(next);
    }
    return total;
}

ExecResult<std::optional<Rows>> walker_counted_hops(const plan::Aggregate& op, const Frame& f) {
    const std::optional<CountedHops> chain = counted_hops(op, f.ctx);
    if (!chain) return std::optional<Rows>();
    const Rows input = KORVEL_TRY(run_input(*chain->input, f));
    const std::string& name = chain->hops.front()->source;
    std::vector<NodeId> sources;
    sources.reserve(input.size());
    for (const Row& row : input) {
        auto it = row.find(name);
        if (const NodeValue* node = it == row.end() ? nullptr : it->second.get_if<NodeValue>()) {
            sources.push_back(node->id);
        } else if (it == row.end() || !it->second.is_null()) {
            // A null source (an OPTIONAL MATCH that found nothing) matches nothing.
            return err(runtime_error(text_of("Expand source `", name, "` is not a Node")));
        }
    }
    return std::optional<Rows>(KORVEL_TRY(counted_row(op, KORVEL_TRY(count_hop_paths(*chain, sources, f)))));
}

RowsResult counted_row(const plan::Aggregate& op, uint64_t count) {
    if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return err(runtime_error("row count exceeds Cypher INTEGER range"));
    Row row;
    for (const plan::AggregateItem& item : op.aggregates)
        row.insert_or_assign(item.name, RuntimeValue::integer(static_cast<int64_t>(count)));
    Rows rows;
    rows.push_back(std::move(row));
    return rows;
}

}  // namespace korvel::walker
