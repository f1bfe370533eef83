// Expand and OptionalExpand: breadth-first expansion of each input row, one level at a time, so
// that a level's candidate targets reach storage in one batched read.
#include <algorithm>
#include <span>
#include <unordered_set>

#include "core/profile.h"
#include "core/saturating.h"
#include "core/query_memory.h"
#include "core/query_row_cap.h"
#include "query/exec/walker/dense_positions.h"
#include "query/exec/walker/edge_routing.h"
#include "query/exec/walker/handoffs.h"
#include "query/exec/walker/held_bytes.h"
#include "query/exec/walker/operators.h"
#include "query/exec/walker/shortest_paths.h"
#include "query/exec/walker/slot_binding.h"
#include "query/exec/walker/text_of.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {

namespace {

// Within one level the limits are checked once per this many relationships.
constexpr uint64_t kEdgesPerCheck = 4096;
// Input rows whose first level is read in one batch.
constexpr size_t kRowsPerBatch = 1024;
// Node values a distinct-target run keeps for later rows' walks.
constexpr size_t kMaxReadNodes = size_t{1} << 18;

// Two relationships with the same key are one relationship.
struct EdgeKey {
    const std::string* type;  // owned by the run's type list or the edge records' types
    NodeId src;
    NodeId dst;
};

bool same_edge(const EdgeKey& k, const EdgeRecord& e) {
    return k.src == e.src && k.dst == e.dst && *k.type == e.edge_type;
}

struct PathState {
    RuntimeList path;                // kept only with a path variable
    std::vector<EdgeKey> edge_keys;  // kept only when a path may have two hops or more
    RuntimeList rels;                // kept only for a variable-length relationship variable
    NodeId node;
    Row row;
};

struct NodeIdPairHash {
    size_t operator()(const std::pair<NodeId, uint32_t>& p) const noexcept {
        return std::hash<NodeId>()(p.first) ^ (size_t{p.second} * 0x9E3779B97F4A7C15ull);
    }
};

RuntimeValue rel_value(const EdgeRecord& e) {
    return RuntimeValue::from_rel_record(e.edge_type, e.src, e.dst, e.properties);
}

RuntimeValue node_value(const NodeRecord& r) { return RuntimeValue::from_node_record(r.id, r.labels, r.properties); }

bool carries_labels(const NodeValue& node, const std::vector<std::string>& labels) {
    for (const std::string& l : labels) {
        if (std::find(node.labels.begin(), node.labels.end(), l) == node.labels.end()) return false;
    }
    return true;
}

// The order of an Expand's output slots.
enum ExpandSlot : size_t { kTargetSlot, kRelSlot, kPathSlot, kSourceSlot };

class ExpandRun {
public:
    ExpandRun(const plan::Expand& op, const std::optional<cypher::VariableLength>& range, const Frame& f,
              RelNeed need, bool lazy_target, std::optional<uint64_t> hint, bool distinct_targets)
        : op_(op), f_(f), slots_(op.slots), need_(need), lazy_(lazy_target), hint_(hint),
          cap_(query_row_cap::current()) {
        variable_length_ = op.length.has_value();
        if (range) {
            min_ = range->min.value;
            max_ = range->max.value == cypher::kUnboundedLength ? kUnboundedHops : range->max.value;
        }
        distinct_ = distinct_targets && op.shortest == plan::ShortestPathMode::Off && !op.target_bound &&
                    !op.path_variable && min_ <= 1 && !op.optional;
        types_ = op.edge_types ? *op.edge_types : f.snapshot.relationship_types();
        if (lazy_) {
            lazy_labels_ = op.target_labels;
            std::sort(lazy_labels_.begin(), lazy_labels_.end());
            lazy_labels_.erase(std::unique(lazy_labels_.begin(), lazy_labels_.end()), lazy_labels_.end());
        }
    }

    RowsResult run(Rows input) {
        for (size_t start = 0; start < input.size();) {
            // Without a hint every row is expanded, so the first level of a chunk of rows is read
            // ahead: their targets then reach storage in one batch instead of one per row.
            const size_t end = hint_ ? start + 1 : std::min(input.size(), start + kRowsPerBatch);
            const size_t ready = hint_ ? start : KORVEL_TRY(read_first_levels(input, start, end));
            for (size_t i = start; i < end; ++i) {
                KORVEL_TRY(check_deadline(f_));
                KORVEL_TRY(check_cap(out_.size()));
                if ((i & 63u) == 0) KORVEL_TRY(check_held({}, {}, {}));
                if (hint_ && out_.size() >= *hint_) return std::move(out_);
                KORVEL_TRY(expand_row(std::move(input[i]), i < ready ? &first_edges_[i - start] : nullptr));
            }
            start = end;
        }
        return std::move(out_);
    }

private:
    ExecResult<void> check_cap(uint64_t rows) const {
        if (cap_ && rows > *cap_) return err(ExecError(exec_error::RowCapExceeded{*cap_}));
        return {};
    }

    // The rows emitted so far and the partial paths of the levels in hand, against the
    // request's memory budget: a long pattern's paths multiply level by level.
    ExecResult<void> check_held(const Rows& results, std::span<const PathState> frontier,
                                std::span<const PathState> next) {
        if (!query_memory::current()) return {};
        return held_.set(saturating_add(saturating_add(held_rows_bytes(out_), held_rows_bytes(results)),
                                        saturating_add(held_states_bytes(frontier), held_states_bytes(next))));
    }

    static uint64_t held_states_bytes(std::span<const PathState> states) {
        if (states.empty()) return 0;
        constexpr size_t kSampled = 4;
        const size_t samples = std::min(states.size(), kSampled);
        uint64_t sampled = 0;
        for (size_t i = 0; i < samples; ++i) {
            const PathState& s = states[i * states.size() / samples];
            uint64_t b = sizeof(PathState) + held_row_bytes(s.row) + s.edge_keys.size() * sizeof(EdgeKey);
            for (const RuntimeValue& v : s.path) b += held_value_bytes(v);
            for (const RuntimeValue& v : s.rels) b += held_value_bytes(v);
            sampled += b;
        }
        return saturating_mul(sampled / samples, states.size());
    }

    bool shortest() const { return op_.shortest != plan::ShortestPathMode::Off; }

    // The label a target read asks for: a single hop drops nodes without the first target
    // label; a longer one walks through unlabelled nodes and tests the labels itself.
    std::string_view read_label() const {
        return !op_.target_labels.empty() && max_ == 1 ? std::string_view(op_.target_labels.front())
                                                       : std::string_view();
    }

    // One batched read for the candidates: the label test in lazy mode, the node values
    // otherwise. A bound target needs neither.
    ExecResult<void> read_targets(const std::vector<NodeId>& candidates, EndpointMembership& membership,
                                  CandidateNodes& nodes) {
        if (op_.target_bound) return {};
        if (lazy_) {
            membership = KORVEL_TRY(endpoint_membership(op_.target_labels, candidates, f_.snapshot, true));
        } else if (distinct_) {
            // The walks of different rows reach many of the same nodes: each is read once per run
            // while the memo has room, and found through find_target.
            std::vector<NodeId> unread;
            for (const NodeId& c : candidates) {
                if (!read_nodes_.count(c)) unread.push_back(c);
            }
            nodes = KORVEL_TRY(read_candidate_nodes(read_label(), unread, f_.snapshot));
            if (read_nodes_.size() + nodes.size() <= kMaxReadNodes) {
                read_nodes_.merge(nodes);
                nodes.clear();
            }
        } else {
            nodes = KORVEL_TRY(read_candidate_nodes(read_label(), candidates, f_.snapshot));
        }
        return {};
    }

    // The candidate's read in the level's batch, else in the run's memo; null when neither has it.
    const std::optional<RuntimeValue>* find_target(const CandidateNodes& level, const NodeId& p) const {
        if (auto it = level.find(p); it != level.end()) return &it->second;
        if (auto it = read_nodes_.find(p); it != read_nodes_.end()) return &it->second;
        return nullptr;
    }

    // The first level's edges of rows [start, end) and their targets in one batch. Stops
    // before a row whose source is not a node or whose read fails, so that its error comes
    // in turn; returns the end of the rows read.
    ExecResult<size_t> read_first_levels(const Rows& input, size_t start, size_t end) {
        first_edges_.clear();
        if (max_ == 0 || op_.target_bound) return start;
        std::vector<NodeId> sources;
        for (size_t i = start; i < end; ++i) {
            const RuntimeValue* bound = slots_.read(input[i], kSourceSlot, op_.source);
            const NodeValue* source = bound ? bound->get_if<NodeValue>() : nullptr;
            if (!source) break;
            sources.push_back(source->id);
        }
        std::vector<NodeId> candidates;
        const size_t read =
            collect_first_levels(sources, types_, f_.snapshot, op_.direction, need_, first_edges_, candidates);
        KORVEL_TRY(read_targets(candidates, first_membership_, first_nodes_));
        return start + read;
    }

    // The null row of an OptionalExpand without a match.
    void append_null_row(Row row) {
        if (op_.rel_variable) slots_.bind(row, kRelSlot, *op_.rel_variable, RuntimeValue::null());
        if (!op_.target_bound) slots_.bind(row, kTargetSlot, op_.target, RuntimeValue::null());
        if (op_.path_variable) slots_.bind(row, kPathSlot, *op_.path_variable, RuntimeValue::null());
        out_.push_back(std::move(row));
    }

    ExecResult<void> expand_row(Row input, EdgeList* first_edges) {
        const RuntimeValue* bound_source = slots_.read(input, kSourceSlot, op_.source);
        const NodeValue* source = bound_source ? bound_source->get_if<NodeValue>() : nullptr;
        if (!source) {
            // A source an earlier OPTIONAL MATCH left null matches nothing.
            if (bound_source && bound_source->is_null()) {
                if (op_.optional) append_null_row(std::move(input));
                return {};
            }
            return err(runtime_error(text_of("Expand source `", op_.source, "` is not a Node")));
        }
        const NodeValue source_node = *source;

        std::optional<NodeId> target_id;
        std::optional<RuntimeValue> bound_target_value;
        bool acceptable = true;
        if (op_.target_bound) {
            const RuntimeValue* t = slots_.read(input, kTargetSlot, op_.target);
            if (t && t->is_null()) {
                acceptable = false;
            } else if (const NodeValue* n = t ? t->get_if<NodeValue>() : nullptr) {
                bound_target_value = *t;
                target_id = n->id;
                acceptable = carries_labels(*n, op_.target_labels);
            } else {
                return err(runtime_error(text_of("Expand back-reference target `", op_.target, "` is not a Node (got ",
                                                 debug_optional(t ? std::optional<RuntimeValue>(*t) : std::nullopt),
                                                 ")")));
            }
        }

        Rows results;
        bool matched = false;
        if (variable_length_ && min_ == 0) {
            // The zero-length match binds the source node itself, whole: a projected source (a
            // label-tested target, a procedure's node) is read back first.
            std::optional<NodeValue> read_back;
            const NodeValue* zero = &source_node;
            if (source_node.projected) {
                read_back = KORVEL_TRY(whole_node(source_node, f_.snapshot));
                zero = read_back ? &*read_back : nullptr;
            }
            const bool emit = zero && acceptable && carries_labels(*zero, op_.target_labels) &&
                              (!target_id || *target_id == source_node.id) &&
                              (!distinct_ || zero_length_seen_.insert(source_node.id).second);
            if (emit) {
                Row row = input.copy_with_room(3);
                if (!op_.target_bound) slots_.bind(row, kTargetSlot, op_.target, RuntimeValue::node(*zero));
                if (op_.rel_variable) slots_.bind(row, kRelSlot, *op_.rel_variable, RuntimeValue::list({}));
                if (op_.path_variable)
                    slots_.bind(row, kPathSlot, *op_.path_variable, RuntimeValue::path({RuntimeValue::node(*zero)}));
                results.push_back(std::move(row));
                matched = true;
            }
        }

        // Between two bound nodes the searches from both ends give the same paths without
        // holding every partial path of every level.
        if (shortest() && variable_length_ && min_ < 2 && !matched && acceptable && target_id && op_.path_variable &&
            KORVEL_TRY(dense_shortest(input, source_node, *target_id, *bound_target_value, results))) {
            finish_row(std::move(input), std::move(results));
            return {};
        }

        std::vector<PathState> frontier;
        if (acceptable && max_ > 0) {
            PathState start;
            if (op_.path_variable) start.path.push_back(RuntimeValue::node(source_node));
            start.node = source_node.id;
            start.row = input;
            frontier.push_back(std::move(start));
        }
        const bool visited_in_use = (shortest() && min_ < 2) || distinct_;
        std::unordered_set<NodeId> visited;
        if (shortest() && min_ < 2) visited.insert(source_node.id);
        std::unordered_set<std::pair<NodeId, uint32_t>, NodeIdPairHash> depth_seen;
        const bool shortest_one = op_.shortest == plan::ShortestPathMode::Shortest;

        for (uint32_t depth = 1; !frontier.empty() && depth <= max_; ++depth) {
            KORVEL_TRY(check_deadline(f_));
            KORVEL_TRY(check_cap(out_.size() + results.size() + frontier.size()));
            KORVEL_TRY(check_held(results, frontier, {}));
            const bool last_level = depth == max_;

            // Every edge of the level first, so the candidate targets go to storage together.
            std::vector<EdgeList> edges;
            EndpointMembership level_membership;
            CandidateNodes level_nodes;
            const EndpointMembership* membership = &level_membership;
            const CandidateNodes* nodes = &level_nodes;
            if (depth == 1 && first_edges) {
                // Read ahead with the other rows of its batch.
                edges.push_back(std::move(*first_edges));
                membership = &first_membership_;
                nodes = &first_nodes_;
            } else {
                edges.reserve(frontier.size());
                std::vector<NodeId> candidates;
                std::unordered_set<NodeId> candidate_set;
                for (const PathState& state : frontier) {
                    // Each node's edges are a lookup of their own: a long frontier is many of them.
                    if (edges.size() % kNodesPerCheck == kNodesPerCheck - 1) KORVEL_TRY(check_deadline(f_));
                    if (op_.target_bound && max_ == 1) {
                        edges.push_back(target_id ? KORVEL_TRY(lookup_edges_between(state.node, *target_id, types_,
                                                                                    f_.snapshot, op_.direction, need_))
                                                  : EdgeList{});
                    } else {
                        edges.push_back(
                            KORVEL_TRY(collect_edges(state.node, types_, f_.snapshot, op_.direction, need_)));
                    }
                    if (op_.target_bound) continue;
                    for (const EdgeRecord& e : edges.back()) {
                        const NodeId& p = partner(e, state.node);
                        // A visited partner is skipped below: its node is never bound.
                        if (visited_in_use && visited.count(p)) continue;
                        if (candidate_set.insert(p).second) candidates.push_back(p);
                    }
                }
                KORVEL_TRY(read_targets(candidates, level_membership, level_nodes));
            }

            std::vector<PathState> next;
            std::unordered_set<NodeId> level_seen;
            uint64_t counted = 0;
            bool done = false;
            for (size_t i = 0; i < frontier.size() && !done; ++i) {
                PathState& state = frontier[i];
                for (const EdgeRecord& e : edges[i]) {
                    if (++counted % kEdgesPerCheck == 0) {
                        KORVEL_TRY(check_deadline(f_));
                        KORVEL_TRY(check_cap(out_.size() + results.size() + next.size()));
                        KORVEL_TRY(check_held(results, frontier, next));
                    }
                    const NodeId p = partner(e, state.node);
                    if (visited_in_use && visited.count(p)) continue;
                    // The claim stands even when a later check skips the edge.
                    if ((shortest_one || distinct_) && !level_seen.insert(p).second) continue;
                    if (max_ >= 2 && std::any_of(state.edge_keys.begin(), state.edge_keys.end(),
                                                 [&](const EdgeKey& k) { return same_edge(k, e); }))
                        continue;
                    if (shortest_one && min_ >= 2 && !depth_seen.insert({p, depth}).second) continue;

                    bool labelled = true;
                    std::optional<RuntimeValue> target;
                    if (op_.target_bound) {
                        // the bound value itself; no read
                    } else if (lazy_) {
                        auto it = (*membership)->find(p);
                        if (it == (*membership)->end() || !it->second) continue;
                        target = RuntimeValue::node(NodeValue{p, lazy_labels_, {}, true});
                    } else {
                        // Read with the level's batch (read_label decides which reads count).
                        const std::optional<RuntimeValue>* found = find_target(*nodes, p);
                        if (!found || !*found) continue;
                        target = **found;
                        const bool has_labels = carries_labels(*target->get_if<NodeValue>(), op_.target_labels);
                        if (max_ >= 2) {
                            // Still traversed; only not emitted.
                            labelled = has_labels;
                        } else if (!has_labels) {
                            continue;
                        }
                    }

                    PathState grown;
                    grown.node = p;
                    if (op_.path_variable) {
                        RuntimeValue reached;
                        if (!op_.target_bound) {
                            reached = *target;
                        } else if (target_id && p == *target_id) {
                            reached = *bound_target_value;
                        } else {
                            auto n = KORVEL_TRY(storage_read(f_.snapshot.lookup_node_by_id(p)));
                            if (!n) continue;
                            reached = node_value(*n);
                        }
                        grown.path = state.path;
                        grown.path.push_back(rel_value(e));
                        grown.path.push_back(std::move(reached));
                    }
                    grown.row = state.row.copy_with_room(3);
                    if (op_.rel_variable) {
                        if (variable_length_) {
                            grown.rels = state.rels;
                            grown.rels.push_back(rel_value(e));
                        } else {
                            slots_.bind(grown.row, kRelSlot, *op_.rel_variable, rel_value(e));
                        }
                    }
                    if (!op_.target_bound) slots_.bind(grown.row, kTargetSlot, op_.target, std::move(*target));
                    if (max_ >= 2) {
                        grown.edge_keys = state.edge_keys;
                        grown.edge_keys.push_back(EdgeKey{&e.edge_type, e.src, e.dst});
                    }

                    const bool emit = depth >= std::max<uint32_t>(min_, 1) && labelled &&
                                      (!op_.target_bound || (target_id && *target_id == p));
                    if (emit) {
                        Row row = last_level ? std::move(grown.row) : grown.row;
                        if (variable_length_ && op_.rel_variable)
                            slots_.bind(row, kRelSlot, *op_.rel_variable, RuntimeValue::list(grown.rels));
                        if (op_.path_variable) slots_.bind(row, kPathSlot, *op_.path_variable, RuntimeValue::path(grown.path));
                        results.push_back(std::move(row));
                        matched = true;
                        if (shortest_one) {
                            done = true;
                            break;
                        }
                    }
                    // The last level's states are never expanded.
                    if (!last_level) next.push_back(std::move(grown));
                }
            }
            if (done) break;
            if (matched && shortest()) break;
            if (distinct_ && hint_ && out_.size() + results.size() >= *hint_) break;
            if (visited_in_use) {
                for (const PathState& s : next) visited.insert(s.node);
            }
            frontier = std::move(next);
            // The edge keys point into this level's records, so they must live as long as the
            // states that hold them.
            kept_edges_.push_back(std::move(edges));
        }
        kept_edges_.clear();
        finish_row(std::move(input), std::move(results));
        return {};
    }

    // The row's matches, or its null row when it has none and the expansion is optional.
    void finish_row(Row input, Rows results) {
        if (!results.empty()) {
            for (Row& r : results) out_.push_back(std::move(r));
        } else if (op_.optional) {
            append_null_row(std::move(input));
        }
    }

    // The shortest paths from `source` to the bound target through dense positions, appended to
    // `results`; false (nothing appended) when the positions cannot answer, and the levels run.
    ExecResult<bool> dense_shortest(const Row& input, const NodeValue& source, const NodeId& target,
                                    const RuntimeValue& target_value, Rows& results) {
        const std::shared_ptr<const DenseGraph> g = KORVEL_TRY(dense_graph_for(f_));
        if (!g) return false;
        const uint32_t from = g->position(source.id);
        const uint32_t to = g->position(target);
        if (from == DenseGraph::kNone || to == DenseGraph::kNone) return false;
        const std::vector<DensePath> paths = KORVEL_TRY(dense_shortest_paths(
            *g, types_, op_.direction, from, to, max_, op_.shortest == plan::ShortestPathMode::AllShortest, f_));
        // The inner nodes of every path in one batched read.
        std::vector<NodeId> inner;
        std::unordered_set<uint32_t> listed;
        for (const DensePath& path : paths) {
            for (size_t i = 0; i + 1 < path.size(); ++i)
                if (listed.insert(path[i].node).second) inner.push_back(g->id(path[i].node));
        }
        const CandidateNodes nodes = KORVEL_TRY(read_candidate_nodes(std::string_view(), inner, f_.snapshot));
        Rows found;
        for (const DensePath& path : paths) {
            RuntimeList walked{RuntimeValue::node(source)};
            RuntimeList rels;
            NodeId at = source.id;
            for (size_t i = 0; i < path.size(); ++i) {
                const NodeId& next = g->id(path[i].node);
                const NodeId& src = path[i].incoming ? next : at;
                const NodeId& dst = path[i].incoming ? at : next;
                const std::optional<EdgeRecord> e =
                    KORVEL_TRY(expand_step(f_.snapshot, *path[i].type, src, dst, need_));
                if (!e) return false;
                rels.push_back(rel_value(*e));
                walked.push_back(rels.back());
                if (i + 1 == path.size()) {
                    walked.push_back(target_value);
                } else {
                    auto it = nodes.find(next);
                    if (it == nodes.end() || !it->second) return false;
                    walked.push_back(*it->second);
                }
                at = next;
            }
            Row row = input.copy_with_room(2);
            if (op_.rel_variable) slots_.bind(row, kRelSlot, *op_.rel_variable, RuntimeValue::list(std::move(rels)));
            slots_.bind(row, kPathSlot, *op_.path_variable, RuntimeValue::path(std::move(walked)));
            found.push_back(std::move(row));
            KORVEL_TRY(check_cap(out_.size() + found.size()));
            KORVEL_TRY(check_held(found, {}, {}));
        }
        for (Row& r : found) results.push_back(std::move(r));
        return true;
    }

    const NodeId& partner(const EdgeRecord& e, const NodeId& from) const {
        return partner_of(e, from, op_.direction);
    }

    const plan::Expand& op_;
    const Frame& f_;
    const OutputBinder slots_;
    RelNeed need_;
    bool lazy_;
    std::optional<uint64_t> hint_;
    std::optional<uint64_t> cap_;
    bool variable_length_ = false;
    uint32_t min_ = 1;
    uint32_t max_ = 1;
    bool distinct_ = false;
    std::vector<std::string> types_;
    std::vector<std::string> lazy_labels_;
    std::unordered_set<NodeId> zero_length_seen_;
    // The first levels read ahead for the current batch of rows.
    std::vector<EdgeList> first_edges_;
    EndpointMembership first_membership_;
    CandidateNodes first_nodes_;
    // Distinct mode: the nodes read so far in this run, never dropped (so a level's lookups
    // always find what its batch read), filled only up to kMaxReadNodes.
    CandidateNodes read_nodes_;
    std::vector<std::vector<EdgeList>> kept_edges_;
    Rows out_;
    query_memory::Hold held_{"Expand"};
};

}  // namespace

RowsResult execute_expand(Rows input, const plan::Expand& op, const std::optional<cypher::VariableLength>& range,
                          const Frame& f, uint8_t rel_need, bool lazy_target, std::optional<uint64_t> row_limit,
                          bool distinct_targets) {
    ProfileGuard profile("walker::execute_expand");
    ExpandRun run(op, range, f, static_cast<RelNeed>(rel_need), lazy_target, row_limit, distinct_targets);
    return run.run(std::move(input));
}

}  // namespace korvel::walker
