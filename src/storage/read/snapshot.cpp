/*
 * Builds a snapshot from a loaded manifest, a memtable view and a namespace store, and supplies
 * what its reads share: cache keys, label definitions and object locations. The constructors all
 * end in the one that takes settings, which also fixes the positions of the node tables. A
 * generation or an adjacency cache is attached afterwards; attaching a generation changes the
 * version that later cache keys carry.
 */
#include "storage/read/snapshot.h"

#include "storage/cache/cache_env.h"
#include "storage/paths.h"

namespace korvel {

SnapshotBudgets SnapshotBudgets::from_env() {
    SnapshotBudgets b;
    b.node_cache = cache::snapshot_cache_budget_from_env("KORVEL_SNAPSHOT_NODE_CACHE_MAX_BYTES");
    b.row_group_cache = cache::snapshot_cache_budget_from_env("KORVEL_SNAPSHOT_ROW_GROUP_CACHE_MAX_BYTES");
    b.edge_reader_cache = cache::snapshot_cache_budget_from_env("KORVEL_SNAPSHOT_EDGE_READER_CACHE_MAX_BYTES");
    b.node_property_reader_cache =
        cache::snapshot_cache_budget_from_env("KORVEL_SNAPSHOT_NODE_PROPERTY_READER_CACHE_MAX_BYTES");
    return b;
}

SnapshotSettings SnapshotSettings::from_env() {
    return SnapshotSettings{SnapshotBudgets::from_env(), cache::adjacency_enabled()};
}

SnapshotMemos::SnapshotMemos(const SnapshotBudgets& b)
    : budgets(b),
      node_cache(std::make_shared<NodeCache>(b.node_cache)),
      row_groups(std::make_shared<SnapshotRowGroupCache>(b.row_group_cache, 2)),
      node_property_readers(std::make_shared<SnapshotReaderCache>(b.node_property_reader_cache, 32)),
      edge_readers(std::make_shared<EdgeReaderCache>(b.edge_reader_cache)) {}

Snapshot::Snapshot(LoadedManifest manifest, MemtableView memtable, NamespaceStore store)
    : Snapshot(std::make_shared<const LoadedManifest>(std::move(manifest)), std::move(memtable),
               std::move(store)) {}

// Calls from_env for each snapshot made this way; a caller that already holds settings passes them
// to the constructor below.
Snapshot::Snapshot(std::shared_ptr<const LoadedManifest> manifest, MemtableView memtable,
                   NamespaceStore store)
    : Snapshot(std::move(manifest), std::move(memtable), std::move(store), SnapshotSettings::from_env()) {}

// The manifest must not be null, while a null memtable becomes an empty one. The prefix is
// computed from store_ after the argument has been moved into it, so store_ must stay declared
// before prefix_ in the class.
Snapshot::Snapshot(std::shared_ptr<const LoadedManifest> manifest, MemtableView memtable,
                   NamespaceStore store, const SnapshotSettings& settings)
    : manifest_(std::move(manifest)),
      memtable_(memtable ? std::move(memtable) : std::make_shared<const Memtable>()),
      store_(std::move(store)),
      prefix_(std::make_shared<const std::string>(store_.paths.join({}))),
      memos_(settings.budgets) {
    // The manifest's index lists them once for all its snapshots; a snapshot per call would
    // otherwise walk every table's descriptor each time.
    const auto& ssts = manifest_->manifest.ssts;
    const auto& index = manifest_->sst_index;
    // An index that counts a different number of tables does not describe this list, and its
    // positions could name the wrong tables, so the list is then built here.
    if (index && index->table_count() == ssts.size()) {
        // Shares ownership of the index while pointing at the vector inside it: nothing is copied,
        // and the index lives as long as this pointer.
        node_positions_ = std::shared_ptr<const std::vector<size_t>>(index, &index->node_positions());
        return;
    }
    // Positions index the manifest's table list in ascending order: a Nodes table, another kind,
    // then a Nodes table give 0 and 2.
    auto own = std::make_shared<std::vector<size_t>>();
    for (size_t i = 0; i < ssts.size(); ++i) {
        if (ssts[i].kind == SstKind::Nodes) own->push_back(i);
    }
    node_positions_ = std::move(own);
}

NodeCacheKey Snapshot::node_cache_key(std::string_view label, const NodeId& id) const {
    // Bound snapshots key by the session's process-unique generation number, so entries of an
    // older generation, or of another store under the same namespace text, are never matched.
    uint64_t version = manifest().version;
    // With base 1000 and generation 7 the key carries 1007, with no base 7; an unbound snapshot
    // keeps the manifest's version.
    if (generation_) version = node_cache_base_ ? *node_cache_base_ + *generation_ : *generation_;
    return NodeCacheKey{prefix_, version, std::string(label), id};
}

LabelDef Snapshot::declared_label_def(std::string_view label) const {
    if (label.empty()) return LabelDef{};
    auto it = manifest().schema.labels.find(label);
    // An undeclared label is no error: it gets a definition holding just its name.
    if (it == manifest().schema.labels.end()) return LabelDef{std::string(label), {}};
    return it->second;
}

void Snapshot::bind_generation(std::shared_ptr<GenerationState> state) {
    auto binding = state->bind();
    generation_ = binding.generation;
    count_cache_ = std::move(binding.count_cache);
    property_map_ = std::move(binding.property_map);
    generation_state_ = std::move(state);
    // A new memo, not a cleared one, so another holder of the earlier memo keeps its contents.
    memos_.candidates = std::make_shared<SnapshotMemos::CandidateMemo>();
}

void Snapshot::set_adjacency_cache(std::shared_ptr<AdjacencyCache> cache, bool enabled) {
    adjacency_ = std::move(cache);
    // Tests the member because the argument has been moved from; a null cache leaves adjacency off
    // even when enabled.
    adjacency_on_ = adjacency_ && enabled;
    memos_.adjacency = std::make_shared<SnapshotMemos::Adjacencies>();
}

std::optional<uint64_t> Snapshot::memo_generation() const {
    if (generation_) return generation_;
    if (generation_state_) return generation_state_->generation();
    return std::nullopt;
}

std::string Snapshot::location_of(std::string_view relative) const {
    // A descriptor holds the path as named (an edge type or property may be in it); the object
    // was stored under that path's key form, each segment escaped, below the root.
    std::string out;
    // Counts the unescaped path, so this is a hint: if escaping lengthens it, the string grows.
    out.reserve(prefix_->size() + 1 + relative.size());
    out += *prefix_;
    out += '/';
    out += paths::to_key(relative);
    return out;
}

}  // namespace korvel
