#include "query/exec/walker/expand_count.h"

#include <algorithm>
#include <span>
#include <limits>
#include <string>

#include "core/profile.h"
#include "core/saturating.h"
#include "core/query_memory.h"
#include "query/exec/walker/dense_positions.h"
#include "query/exec/walker/edge_routing.h"
#include "query/exec/walker/live_nodes.h"
#include "query/exec/walker/node_positions.h"
#include "query/exec/walker/operators.h"
#include "query/exec/walker/slot_binding.h"
#include "query/exec/walker/text_of.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {

namespace {

// Frontier nodes whose edges are read before their partners are tested together: bounds the
// edge records held at once.
constexpr size_t kCountNodesPerBatch = 4096;

// A single hop whose rows only count: `bound` asks for a back-reference, else a fresh target.
bool plain_hop(const plan::Expand& e, const ExecContext& ctx, bool bound = false) {
    if (e.length || e.optional || e.target_bound != bound || e.path_variable ||
        e.shortest != plan::ShortestPathMode::Off)
        return false;
    if (!bound && ctx.referenced.count(e.target)) return false;
    return !e.rel_variable || !ctx.referenced.count(*e.rel_variable);
}

// One orientation of one type read for a batch of frontier nodes. An undirected hop reads both;
// the incoming copy of a self loop is dropped, as the row expansion keeps only the outgoing one.
struct HopRead {
    const std::string* type;
    bool incoming;
    bool drop_self_loops;
};

std::vector<HopRead> hop_reads(const std::vector<std::string>& types, cypher::Direction direction) {
    std::vector<HopRead> out;
    for (const std::string& type : types) {
        if (direction != cypher::Direction::Left) out.push_back({&type, false, false});
        if (direction != cypher::Direction::Right)
            out.push_back({&type, true, direction == cypher::Direction::Undirected});
    }
    return out;
}

// Whether each fresh node may end the hop: a live node carrying every target label. `fresh` and
// `answer` are indexed by positions in `answered`.
ExecResult<void> test_targets(const plan::Expand& hop, const std::vector<uint32_t>& fresh, const Snapshot& s,
                              LiveNodeAnswers& live, const NodePositions& answered, std::vector<uint8_t>& answer) {
    if (fresh.empty()) return {};
    const std::vector<NodeId>& ids = answered.ids();
    if (const NodePositions* set = KORVEL_TRY(live.set_for(ids.size()))) {
        for (uint32_t at : fresh) answer[at] = set->find(ids[at]) != NodePositions::kNone;
        return {};
    }
    std::vector<NodeId> candidates;
    candidates.reserve(fresh.size());
    for (uint32_t at : fresh) candidates.push_back(ids[at]);
    // In id order, neighbouring candidates share the index pages that answer them.
    std::sort(candidates.begin(), candidates.end());
    if (!hop.target_labels.empty()) {
        EndpointMembership membership = KORVEL_TRY(endpoint_membership(hop.target_labels, candidates, s, true));
        if (!membership) return err(runtime_error("batched endpoint membership gave no answer"));
        for (const auto& [node, ok] : *membership) answer[answered.find(node)] = ok ? 1 : 0;
        return {};
    }
    const auto nodes = KORVEL_TRY(storage_read(s.batch_lookup_nodes(std::string_view(), candidates)));
    if (nodes.size() != candidates.size())
        return err(runtime_error("batched endpoint membership returned a misaligned result"));
    for (size_t i = 0; i < candidates.size(); ++i) answer[answered.find(candidates[i])] = nodes[i] ? 1 : 0;
    return {};
}

// One hop's partner lists over dense positions and its target test.
struct DenseHop {
    std::vector<DenseHopRead> reads;
    bool any_label;
    std::vector<uint8_t> ok;  // by label set
};

DenseHop dense_hop(const plan::Expand& hop, const DenseGraph& g, const Snapshot& s) {
    const std::vector<std::string> types = hop.edge_types ? *hop.edge_types : s.relationship_types();
    DenseHop out{{}, false, g.label_sets_with(hop.target_labels)};
    // When every node passes (one label on all of them), the test is skipped per edge.
    out.any_label = std::all_of(out.ok.begin(), out.ok.end(), [](uint8_t ok) { return ok != 0; });
    // Only the lists are read: the type names, local here, are dropped.
    for (const DenseHopRead& r : dense_hop_reads(g, types, hop.direction)) {
        DenseHopRead kept = r;
        kept.type = nullptr;
        out.reads.push_back(kept);
    }
    return out;
}

// Cycles: each source walks the chain alone and its last frontier is matched against the nodes
// with an edge back to it (marked from the source's reverse lists), so no node is read twice.
ExecResult<std::optional<uint64_t>> count_dense_cycles(const CountedHops& chain, const std::vector<uint32_t>& sources,
                                                       const std::vector<uint64_t>& repeats, std::vector<uint64_t>& sums,
                                                       const DenseGraph& g, const Frame& f) {
    const Snapshot& s = f.snapshot;
    std::vector<DenseHop> hops;
    for (const plan::Expand* hop : chain.hops) hops.push_back(dense_hop(*hop, g, s));
    const plan::Expand& closing = *chain.hops.back();
    const std::vector<std::string> closing_types = closing.edge_types ? *closing.edge_types : s.relationship_types();
    // The closing hop read backwards: who has an edge to the source in the hop's direction.
    std::vector<std::pair<const DenseAdjacency*, bool>> back;  // reverse list, skip the source itself
    for (const DenseHopRead& r : dense_hop_reads(g, closing_types, closing.direction))
        back.push_back({g.adjacency(*r.type, !r.incoming), r.drop_self_loops});
    query_memory::Hold held("Aggregate");
    if (!hold_if_room(held, uint64_t{g.size()} * sizeof(uint32_t))) return std::optional<uint64_t>();
    std::vector<uint32_t> marks(g.size(), 0);
    std::vector<uint32_t> nodes, next, marked;
    std::vector<uint64_t> paths;
    uint64_t total = 0;
    uint64_t walked = 0;
    for (size_t k = 0; k < sources.size(); ++k) {
        const uint32_t source = sources[k];
        // The bound target must carry the closing hop's labels.
        if (!hops.back().any_label && !hops.back().ok[g.label_set(source)]) continue;
        // Who has an edge back to the source, marked first: the last open hop then counts its
        // partners' marks instead of building a frontier.
        next.clear();
        for (const auto& [list, skip_source] : back) {
            if (!list) continue;
            for (uint32_t c : list->of(source)) {
                if (skip_source && c == source) continue;
                if (marks[c]++ == 0) next.push_back(c);
            }
        }
        marked.swap(next);
        nodes.assign(1, source);
        paths.assign(1, repeats[k]);
        if (hops.size() == 1) {
            // The closing hop alone: the source's own loops.
            total = saturating_add(total, saturating_mul(paths[0], marks[source]));
        }
        for (size_t level = 0; level + 1 < hops.size(); ++level) {
            const bool fused = level + 2 == hops.size();
            const DenseHop& hop = hops[level];
            next.clear();
            for (size_t i = 0; i < nodes.size(); ++i) {
                for (const DenseHopRead& r : hop.reads) {
                    const std::span<const uint32_t> partners = r.adjacency->of(nodes[i]);
                    walked += partners.size();
                    if (fused) {
                        uint64_t ends = 0;
                        for (uint32_t p : partners) {
                            if (r.drop_self_loops && p == nodes[i]) continue;
                            if (!hop.any_label && !hop.ok[g.label_set(p)]) continue;
                            ends += marks[p];
                        }
                        total = saturating_add(total, saturating_mul(ends, paths[i]));
                        continue;
                    }
                    for (uint32_t p : partners) {
                        if (r.drop_self_loops && p == nodes[i]) continue;
                        if (!hop.any_label && !hop.ok[g.label_set(p)]) continue;
                        if (sums[p] == 0) next.push_back(p);
                        sums[p] = saturating_add(sums[p], paths[i]);
                    }
                }
            }
            if (fused) break;
            nodes.swap(next);
            paths.resize(nodes.size());
            for (size_t i = 0; i < nodes.size(); ++i) {
                paths[i] = sums[nodes[i]];
                sums[nodes[i]] = 0;
            }
        }
        for (uint32_t c : marked) marks[c] = 0;
        if (walked >= kCountNodesPerBatch * 16) {
            walked = 0;
            KORVEL_TRY(check_deadline(f));
        }
    }
    return std::optional<uint64_t>(total);
}

// `sources` as positions (`at` maps one; kNone ends the count) with how often each repeats, in
// first-met order; `count` then counts from them with a zeroed array as long as the graph.
template <class Source, class At, class Count>
ExecResult<std::optional<uint64_t>> with_positions(const std::vector<Source>& sources, const At& at,
                                                   const DenseGraph& g, const Count& count) {
    ProfileGuard profile("walker::count_hop_paths_dense");
    std::vector<uint32_t> nodes;
    std::vector<uint64_t> paths;
    query_memory::Hold held("Aggregate");
    if (!hold_if_room(held, uint64_t{g.size()} * sizeof(uint64_t))) return std::optional<uint64_t>();
    std::vector<uint64_t> sums = g.borrow_counts();
    for (const Source& source : sources) {
        const uint32_t p = at(source);
        if (p == DenseGraph::kNone) {
            for (uint32_t q : nodes) sums[q] = 0;
            g.return_counts(std::move(sums));
            return std::optional<uint64_t>();
        }
        if (sums[p] == 0) nodes.push_back(p);
        sums[p] = saturating_add(sums[p], 1);
    }
    for (uint32_t p : nodes) {
        paths.push_back(sums[p]);
        sums[p] = 0;
    }
    auto counted = count(std::move(nodes), std::move(paths), sums, held);
    // A walk that answered left every count zero; one cut short by an error may not have.
    if (counted) g.return_counts(std::move(sums));
    return counted;
}

// The count over dense positions: per hop a frontier of (position, paths ending there), the next
// one summed into `sums`, which comes and goes back zeroed.
ExecResult<std::optional<uint64_t>> count_positions(const CountedHops& chain, std::vector<uint32_t> nodes,
                                                    std::vector<uint64_t> paths, std::vector<uint64_t>& sums,
                                                    query_memory::Hold& held, const DenseGraph& g, const Frame& f) {
    const Snapshot& s = f.snapshot;
    if (chain.closes) return count_dense_cycles(chain, nodes, paths, sums, g, f);
    uint64_t total = 0;
    uint64_t walked = 0;
    for (size_t level = 0; level < chain.hops.size(); ++level) {
        const plan::Expand& hop = *chain.hops[level];
        const bool last = level + 1 == chain.hops.size();
        const std::vector<std::string> types = hop.edge_types ? *hop.edge_types : s.relationship_types();
        const std::vector<DenseHopRead> reads = dense_hop_reads(g, types, hop.direction);
        const std::vector<uint8_t> ok = g.label_sets_with(hop.target_labels);
        const bool any_label = std::all_of(ok.begin(), ok.end(), [](uint8_t x) { return x != 0; });
        std::vector<uint32_t> next;
        for (size_t i = 0; i < nodes.size(); ++i) {
            const uint32_t from = nodes[i];
            const uint64_t here = paths[i];
            uint64_t ends = 0;
            for (const DenseHopRead& r : reads) {
                const std::span<const uint32_t> partners = r.adjacency->of(from);
                walked += partners.size();
                for (uint32_t p : partners) {
                    if (r.drop_self_loops && p == from) continue;
                    if (!any_label && !ok[g.label_set(p)]) continue;
                    if (last) {
                        ++ends;
                    } else {
                        if (sums[p] == 0) next.push_back(p);
                        sums[p] = saturating_add(sums[p], here);
                    }
                }
            }
            if (last) total = saturating_add(total, saturating_mul(ends, here));
            if (walked >= kCountNodesPerBatch * 16) {
                walked = 0;
                KORVEL_TRY(check_deadline(f));
            }
        }
        if (!last) {
            nodes = std::move(next);
            paths.resize(nodes.size());
            for (size_t i = 0; i < nodes.size(); ++i) {
                paths[i] = sums[nodes[i]];
                sums[nodes[i]] = 0;
            }
            KORVEL_TRY(held.set((sums.size() + 2 * nodes.size()) * sizeof(uint64_t)));
        }
    }
    return std::optional<uint64_t>(total);
}

ExecResult<std::optional<uint64_t>> count_dense(const CountedHops& chain, const std::vector<NodeId>& sources,
                                                const DenseGraph& g, const Frame& f) {
    return with_positions(sources, [&](const NodeId& id) { return g.position(id); }, g,
                          [&](std::vector<uint32_t> nodes, std::vector<uint64_t> paths, std::vector<uint64_t>& sums,
                              query_memory::Hold& held) {
                              return count_positions(chain, std::move(nodes), std::move(paths), sums, held, g, f);
                          });
}

ExecResult<uint64_t> count_stored(const CountedHops& chain, const std::vector<NodeId>& sources, const Frame& f);

}  // namespace

ExecResult<std::optional<uint64_t>> count_scanned_hops(const CountedHops& chain, const Frame& f) {
    const plan::NodeScan* scan = (*chain.input)->get_if<plan::NodeScan>();
    if (!scan || !scan->predicates.empty() || scan->variable != chain.hops.front()->source)
        return std::optional<uint64_t>();
    const std::shared_ptr<const DenseGraph> g = KORVEL_TRY(dense_graph_for(f));
    if (!g) return std::optional<uint64_t>();
    const std::vector<uint8_t> ok =
        g->label_sets_with(scan->label ? std::vector<std::string>{*scan->label} : std::vector<std::string>{});
    std::vector<uint32_t> sources;
    for (uint32_t at = 0; at < g->size(); ++at)
        if (ok[g->label_set(at)]) sources.push_back(at);
    return with_positions(sources, [](uint32_t at) { return at; }, *g,
                          [&](std::vector<uint32_t> nodes, std::vector<uint64_t> paths, std::vector<uint64_t>& sums,
                              query_memory::Hold& held) {
                              return count_positions(chain, std::move(nodes), std::move(paths), sums, held, *g, f);
                          });
}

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
    const plan::Expand* top = op.input->get_if<plan::Expand>();
    const bool closing = top && plain_hop(*top, ctx, true);
    if (closing) {
        out.hops.push_back(top);
        at = &top->input;
    }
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
    if (closing) {
        if (out.hops.back()->target != out.hops.front()->source) return std::nullopt;
        out.closes = true;
    }
    return out;
}

ExecResult<std::optional<uint64_t>> count_hop_paths(const CountedHops& chain, const std::vector<NodeId>& sources,
                                                    const Frame& f) {
    if (const std::shared_ptr<const DenseGraph> g = KORVEL_TRY(dense_graph_for(f))) {
        if (const std::optional<uint64_t> n = KORVEL_TRY(count_dense(chain, sources, *g, f))) return n;
    }
    if (chain.closes) return std::optional<uint64_t>();
    return std::optional<uint64_t>(KORVEL_TRY(count_stored(chain, sources, f)));
}

namespace {

ExecResult<uint64_t> count_stored(const CountedHops& chain, const std::vector<NodeId>& sources, const Frame& f) {
    ProfileGuard profile("walker::count_hop_paths");
    const Snapshot& s = f.snapshot;
    auto too_many = [] { return err(runtime_error("hop count reached more than 2^31 distinct nodes")); };
    // The frontier: each reached node once, with the number of partial paths ending there.
    std::vector<NodeId> nodes;
    std::vector<uint64_t> paths;
    {
        NodePositions distinct;
        for (const NodeId& id : sources) {
            if (distinct.full()) return too_many();
            const auto [at, fresh] = distinct.emplace(id);
            if (fresh) {
                paths.push_back(1);
            } else {
                paths[at] = saturating_add(paths[at], 1);
            }
        }
        nodes = distinct.ids();
    }
    uint64_t total = 0;
    // The target test's answers, by position in `answered`; hops testing the same labels share them.
    NodePositions answered;
    std::vector<uint8_t> answer;
    std::vector<uint32_t> next_at;  // by position in `answered`: position in the next frontier + 1
    std::vector<PartnerLists> read;
    std::vector<uint32_t> edge_answer;  // per edge of a batch, its partner's position in `answered`
    std::vector<uint32_t> fresh;        // positions first met in this batch
    for (size_t level = 0; level < chain.hops.size(); ++level) {
        const plan::Expand& hop = *chain.hops[level];
        const bool last = level + 1 == chain.hops.size();
        const std::vector<std::string> types = hop.edge_types ? *hop.edge_types : s.relationship_types();
        const std::vector<HopRead> reads = hop_reads(types, hop.direction);
        if (level > 0 && chain.hops[level - 1]->target_labels != hop.target_labels) {
            answered.clear();
            answer.clear();
        }
        next_at.assign(answer.size(), 0);
        LiveNodeAnswers live(s, hop.target_labels);
        std::vector<NodeId> next;
        std::vector<uint64_t> next_paths;
        for (size_t start = 0; start < nodes.size(); start += kCountNodesPerBatch) {
            KORVEL_TRY(check_deadline(f));
            const std::span<const NodeId> batch(nodes.data() + start,
                                                std::min(nodes.size() - start, kCountNodesPerBatch));
            read.clear();
            for (const HopRead& r : reads)
                read.push_back(KORVEL_TRY(storage_read(s.batch_sorted_partners(*r.type, batch, r.incoming))));
            // Every partner of the batch first, so the new ones are tested together.
            fresh.clear();
            edge_answer.clear();
            for (size_t k = 0; k < reads.size(); ++k) {
                for (size_t i = 0; i < batch.size(); ++i) {
                    for (const NodeId& p : read[k].of(i)) {
                        if (reads[k].drop_self_loops && p == batch[i]) continue;
                        if (answered.full()) return too_many();
                        const auto [at, first] = answered.emplace(p);
                        if (first) {
                            answer.push_back(0);
                            next_at.push_back(0);
                            fresh.push_back(at);
                        }
                        edge_answer.push_back(at);
                    }
                }
            }
            KORVEL_TRY(test_targets(hop, fresh, s, live, answered, answer));
            size_t e = 0;
            for (size_t k = 0; k < reads.size(); ++k) {
                for (size_t i = 0; i < batch.size(); ++i) {
                    const uint64_t here = paths[start + i];
                    uint64_t ends = 0;
                    for (const NodeId& p : read[k].of(i)) {
                        if (reads[k].drop_self_loops && p == batch[i]) continue;
                        const uint32_t at = edge_answer[e++];
                        if (!answer[at]) continue;
                        if (last) {
                            ++ends;
                        } else if (next_at[at] == 0) {
                            next.push_back(p);
                            next_paths.push_back(here);
                            next_at[at] = static_cast<uint32_t>(next.size());
                        } else {
                            next_paths[next_at[at] - 1] = saturating_add(next_paths[next_at[at] - 1], here);
                        }
                    }
                    if (last) total = saturating_add(total, saturating_mul(ends, here));
                }
            }
        }
        if (!last) {
            nodes = std::move(next);
            paths = std::move(next_paths);
        }
    }
    return total;
}

}  // namespace

ExecResult<std::optional<Rows>> walker_counted_hops(const plan::Aggregate& op, const Frame& f) {
    const std::optional<CountedHops> chain = counted_hops(op, f.ctx);
    if (!chain) return std::optional<Rows>();
    if (const std::optional<uint64_t> n = KORVEL_TRY(count_scanned_hops(*chain, f)))
        return std::optional<Rows>(KORVEL_TRY(counted_row(op, *n)));
    // Only the dense positions count a cycle: without them the rows are expanded, input and all.
    if (chain->closes && !KORVEL_TRY(dense_graph_for(f))) return std::optional<Rows>();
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
    const std::optional<uint64_t> count = KORVEL_TRY(count_hop_paths(*chain, sources, f));
    // Rare (a cycle the positions cannot count): the rows are expanded as usual.
    if (!count) return std::optional<Rows>();
    return std::optional<Rows>(KORVEL_TRY(counted_row(op, *count)));
}

RowsResult counted_row(const plan::Aggregate& op, uint64_t count) {
    if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return err(runtime_error("row count exceeds Cypher INTEGER range"));
    const OutputBinder slots(op.slots);
    Row row = slots.fresh(op.aggregates.size());
    for (size_t i = 0; i < op.aggregates.size(); ++i)
        slots.bind(row, op.group_keys.size() + i, op.aggregates[i].name, RuntimeValue::integer(static_cast<int64_t>(count)));
    Rows rows;
    rows.push_back(std::move(row));
    return rows;
}

}  // namespace korvel::walker
