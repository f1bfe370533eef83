/*
 * Numbers the live nodes of one manifest version in id order, stores their edges as integer
 * arrays, and keeps finished graphs in a process-wide list under one byte budget. dense_graph_for
 * looks in that list first, otherwise runs DenseGraph::build and records either the graph or the
 * fact that it did not fit. A finished graph is shared as const; only its spare counts array still
 * changes, under its own mutex. A null graph is an ordinary answer that sends the caller to
 * storage, while failures come back as errors.
 */
#include "query/exec/walker/dense_positions.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/profile.h"
#include "storage/cache/cache_env.h"
#include "storage/cache/range_source.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {

namespace {

// Nodes whose partner lists are read in one batch while building: bounds the records held.
constexpr size_t kBuildNodesPerBatch = 16384;

// Read once: every query asks. Unset, half the process-wide cache total.
uint64_t budget_bytes() {
    // The fallback is computed in MiB: a cache total of 1 GiB gives 2^30 / 2 >> 20 = 512. The
    // static is set on the first call, so a later change of the environment has no effect.
    static const uint64_t bytes =
        cache::env_mib("KORVEL_DENSE_GRAPH_BUDGET_MIB", cache::total_budget_from_env() / 2 >> 20);
    return bytes;
}

struct KeptGraph {
    std::string scope;
    uint64_t version;
    std::shared_ptr<const DenseGraph> graph;
};

// Guards both lists below. It is not held while a graph is built, so queries that find a kept
// graph do not wait for a build.
std::mutex graphs_mu;
std::vector<KeptGraph> kept_graphs;  // oldest first; their bytes stay within the budget together
// Versions whose graph did not fit: not read again (the newest few).
std::vector<std::pair<std::string, uint64_t>> declined;
constexpr size_t kDeclinedKept = 16;

// Namespace and store instance; with the manifest version, all a graph read with an empty
// memtable depends on.
std::string graph_scope(const Snapshot& s) {
    // The id is written in digits, so the last zero byte splits the key: prefix "a1" with id 2 and
    // prefix "a" with id 12 stay apart.
    std::string key = s.namespace_prefix();
    key.push_back('\0');
    key += std::to_string(RangeCache::store_instance_id(s.store().store));
    return key;
}

bool empty_view(const MemtableView& m) { return !m || m->empty(); }

}  // namespace

// Binary search over the sorted ids. The result cannot be mistaken for kNone, because build
// declines a graph with that many nodes.
uint32_t DenseGraph::position(const NodeId& id) const {
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it == ids_.end() || !(*it == id)) return kNone;
    return static_cast<uint32_t>(it - ids_.begin());
}

// Labels are tested once per distinct label set rather than once per node, and a walk then looks
// up a node's flag through label_set(at). With no labels asked for, each flag stays 1.
std::vector<uint8_t> DenseGraph::label_sets_with(const std::vector<std::string>& labels) const {
    std::vector<uint8_t> out(label_sets_.size(), 1);
    for (size_t i = 0; i < label_sets_.size(); ++i) {
        for (const std::string& l : labels) {
            if (!std::binary_search(label_sets_[i].begin(), label_sets_[i].end(), l)) {
                out[i] = 0;
                break;
            }
        }
    }
    return out;
}

// The pointer leads into the graph and is valid only while the caller holds the graph.
const DenseAdjacency* DenseGraph::adjacency(const std::string& type, bool incoming) const {
    auto it = types_.find(type);
    if (it == types_.end()) return nullptr;
    return incoming ? &it->second.in : &it->second.out;
}

std::vector<uint64_t> DenseGraph::borrow_counts() const {
    {
        std::lock_guard lock(counts_mu_);
        // Moving the array out leaves kept_counts_ empty, so a second walk running at the same
        // time fails the size test and allocates its own zeroed array.
        if (kept_counts_.size() == ids_.size()) return std::move(kept_counts_);
    }
    return std::vector<uint64_t>(ids_.size(), 0);
}

// The entries are not checked here: a nonzero count handed back would be a wrong starting count
// for the next borrower. An array of another length is dropped, as is one that arrives while
// another is kept.
void DenseGraph::return_counts(std::vector<uint64_t> counts) const {
    if (counts.size() != ids_.size()) return;
    std::lock_guard lock(counts_mu_);
    if (kept_counts_.empty()) kept_counts_ = std::move(counts);
}

// Reads only fields that stay fixed after build, so the amount subtracted when a graph is evicted
// equals the amount that was added for it.
uint64_t DenseGraph::bytes() const {
    uint64_t total = ids_.capacity() * sizeof(NodeId) + label_set_of_.capacity() * sizeof(uint32_t) +
                     ids_.size() * sizeof(uint64_t);
    for (const auto& [name, t] : types_) total += name.size() + t.out.bytes() + t.in.bytes();
    return total;
}

bool DenseGraph::has_edge(const DenseAdjacency& out, uint32_t src, uint32_t dst) {
    const std::span<const uint32_t> partners = out.of(src);
    return std::binary_search(partners.begin(), partners.end(), dst);
}

bool hold_if_room(query_memory::Hold& held, uint64_t bytes) {
    if (held.set(bytes)) return true;
    (void)held.set(0);
    return false;
}

ExecResult<void> check_read_context(const Snapshot& s) {
    auto checked = s.read_context().check();
    if (!checked) return err(from_storage(std::move(checked).error()));
    return {};
}

// Works in two passes: first the nodes, which fix the positions, then each relationship type,
// whose partner ids are translated into those positions. The budget is tested as the arrays grow,
// so a graph that is too large is given up early.
ExecResult<std::shared_ptr<const DenseGraph>> DenseGraph::build(const Snapshot& s, uint64_t budget) {
    ProfileGuard profile("walker::dense_graph_build");
    // Statistics first: a graph that cannot fit is not read at all.
    if (const std::optional<uint64_t> count = s.count_nodes_from_metadata(std::nullopt)) {
        // The kNone test comes first, so the product is taken only for counts below 2^32 and
        // cannot wrap.
        if (*count >= DenseGraph::kNone || *count * (sizeof(NodeId) + 2 * sizeof(uint64_t)) > budget) return nullptr;
    }
    auto g = std::make_shared<DenseGraph>();
    {
        std::vector<NodeRecord> nodes = KORVEL_TRY(storage_read(s.scan_all_nodes(std::vector<std::string>{}, {})));
        KORVEL_TRY(check_read_context(s));
        if (nodes.size() >= DenseGraph::kNone) return nullptr;
        g->ids_.reserve(nodes.size());
        g->label_set_of_.reserve(nodes.size());
        // Gives each distinct label set a number in order of first appearance: nodes labelled {A},
        // {A,B}, {A} get 0, 1, 0, and label_sets_ holds two entries.
        std::map<std::vector<std::string>, uint32_t> sets;
        for (NodeRecord& n : nodes) {
            if (!g->ids_.empty() && g->ids_.size() % kBuildNodesPerBatch == 0) KORVEL_TRY(check_read_context(s));
            std::vector<std::string> labels(n.labels.begin(), n.labels.end());
            auto [it, fresh] = sets.emplace(std::move(labels), static_cast<uint32_t>(sets.size()));
            if (fresh) g->label_sets_.push_back(it->first);
            g->ids_.push_back(n.id);
            g->label_set_of_.push_back(it->second);
            // Released here, between the checks, rather than all at once after the loop.
            n = NodeRecord();
        }
    }
    // The scan answers in id order; positions rely on it.
    if (!std::is_sorted(g->ids_.begin(), g->ids_.end()))
        return err(runtime_error("node scan did not answer in id order"));
    const uint32_t n = g->size();
    // Running total of the node arrays and the types finished so far; the type being read is added
    // to it at each test.
    uint64_t held = g->bytes();
    for (const std::string& type : s.relationship_types()) {
        Typed t;
        t.out.offsets.reserve(size_t{n} + 1);
        t.out.offsets.push_back(0);
        for (size_t start = 0; start < n; start += kBuildNodesPerBatch) {
            KORVEL_TRY(check_read_context(s));
            const std::span<const NodeId> batch(g->ids_.data() + start, std::min<size_t>(n - start, kBuildNodesPerBatch));
            const PartnerLists lists = KORVEL_TRY(storage_read(s.batch_sorted_partners(type, batch, false)));
            if (lists.size() != batch.size()) return err(runtime_error("batched partner read returned a misaligned result"));
            for (size_t i = 0; i < batch.size(); ++i) {
                // Partners ascend, so a merge walk finds their positions; a partner with no live
                // node (a tombstoned or never written endpoint) leads nowhere and is left out.
                auto from = g->ids_.begin();
                for (const NodeId& p : lists.of(i)) {
                    // The search resumes where the last one ended, which is right only because
                    // partners ascend. It stays on a match instead of stepping past it, so a
                    // repeated partner would be found again.
                    from = std::lower_bound(from, g->ids_.end(), p);
                    if (from != g->ids_.end() && *from == p)
                        t.out.targets.push_back(static_cast<uint32_t>(from - g->ids_.begin()));
                }
                // Pushed even for a node without partners, so offsets ends with n + 1 entries and
                // of(i) can read offsets[i + 1] for the last node too.
                t.out.offsets.push_back(t.out.targets.size());
            }
            if (held + t.out.bytes() > budget) return nullptr;
        }
        // A type without an edge between live nodes is not stored, which is why adjacency answers
        // null for it.
        if (t.out.targets.empty()) continue;
        t.out.targets.shrink_to_fit();
        // The inverse lists by transposition: walking sources in order keeps each list sorted.
        t.in.offsets.assign(size_t{n} + 1, 0);
        // Counting sort by target. For edges 0->2, 1->2, 2->0 the counts are [0,1,0,2] and the
        // running sums [0,1,1,3]; filling then gives targets [2,0,1], so node 2 has the sources 0
        // and 1.
        for (uint32_t d : t.out.targets) ++t.in.offsets[d + 1];
        for (uint32_t i = 0; i < n; ++i) t.in.offsets[i + 1] += t.in.offsets[i];
        t.in.targets.resize(t.out.targets.size());
        // A copy of the list starts, advanced as entries are placed; the offsets themselves must
        // stay as they are for later reads.
        std::vector<uint64_t> fill(t.in.offsets.begin(), t.in.offsets.end() - 1);
        for (uint32_t src = 0; src < n; ++src) {
            for (uint32_t d : t.out.of(src)) t.in.targets[fill[d]++] = src;
        }
        held += t.out.bytes() + t.in.bytes();
        if (held > budget) return nullptr;
        g->types_.emplace(type, std::move(t));
    }
    return std::shared_ptr<const DenseGraph>(std::move(g));
}

ExecResult<std::shared_ptr<const DenseGraph>> dense_graph_for(const Snapshot& s) {
    // Unflushed writes (tombstones included) are answered by the reads that merge them.
    if (!empty_view(s.memtable()) || !empty_view(s.overlay())) return nullptr;
    const uint64_t budget = budget_bytes();
    if (budget == 0) return nullptr;
    const std::string scope = graph_scope(s);
    const uint64_t version = s.manifest().version;
    // Call only with graphs_mu held: it walks the shared list.
    auto find = [&]() -> std::shared_ptr<const DenseGraph> {
        for (const KeptGraph& k : kept_graphs)
            if (k.scope == scope && k.version == version) return k.graph;
        return nullptr;
    };
    {
        std::lock_guard lock(graphs_mu);
        if (auto graph = find()) return graph;
        for (const auto& d : declined)
            if (d.first == scope && d.second == version) return nullptr;
    }
    // Runs without the lock, so two threads may build the same version. A failed build returns
    // here without a note in declined, so the next call tries again.
    std::shared_ptr<const DenseGraph> graph = KORVEL_TRY(DenseGraph::build(s, budget));
    std::lock_guard lock(graphs_mu);
    if (!graph) {
        if (declined.size() == kDeclinedKept) declined.erase(declined.begin());
        declined.emplace_back(scope, version);
        return nullptr;
    }
    // Another thread may have stored the same version during the build; its graph is used and this
    // one dropped, so no version is kept twice.
    if (auto found = find()) return found;
    // A newer version drops the older ones of its store (snapshots still reading them keep their
    // own reference); then the oldest go while the total passes the budget.
    std::erase_if(kept_graphs, [&](const KeptGraph& k) { return k.scope == scope && k.version < version; });
    uint64_t total = graph->bytes();
    for (const KeptGraph& k : kept_graphs) total += k.graph->bytes();
    while (!kept_graphs.empty() && total > budget) {
        total -= kept_graphs.front().graph->bytes();
        kept_graphs.erase(kept_graphs.begin());
    }
    kept_graphs.push_back({scope, version, graph});
    return graph;
}

// The results point into `g` and into the strings of `types`, so both must outlive them. A type
// the graph does not hold adds no entry.
std::vector<DenseHopRead> dense_hop_reads(const DenseGraph& g, const std::vector<std::string>& types,
                                          cypher::Direction direction) {
    std::vector<DenseHopRead> out;
    for (const std::string& type : types) {
        if (direction != cypher::Direction::Left)
            if (const DenseAdjacency* a = g.adjacency(type, false)) out.push_back({a, &type, false, false});
        if (direction != cypher::Direction::Right)
            if (const DenseAdjacency* a = g.adjacency(type, true))
                out.push_back({a, &type, true, direction == cypher::Direction::Undirected});
    }
    return out;
}

// An edge a->b walked to the right from a is found from b in the incoming lists, hence the swap.
// An undirected hop reads the same lists both ways.
std::vector<DenseHopRead> dense_reverse_reads(const DenseGraph& g, const std::vector<std::string>& types,
                                              cypher::Direction direction) {
    switch (direction) {
        case cypher::Direction::Right:
            return dense_hop_reads(g, types, cypher::Direction::Left);
        case cypher::Direction::Left:
            return dense_hop_reads(g, types, cypher::Direction::Right);
        default:
            return dense_hop_reads(g, types, direction);
    }
}

}  // namespace korvel::walker
