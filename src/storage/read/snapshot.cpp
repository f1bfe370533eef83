#include "storage/read/snapshot.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/profile.h"
#include "core/stable_sort.h"
#include "storage/cache/cache_env.h"
#include "storage/read/node_table_access.h"

namespace korvel {

namespace {

MemKey lowest_node() { return MemKey::node(NodeId{}); }

bool has_node_entry(const MemtableView& m) {
    return m && m->lower_bound(lowest_node()) != m->first_edge();
}

const NodesStats* nodes_stats(const SstDescriptor& d) {
    return std::get_if<NodesStats>(&d.kind_specific.value);
}

// The statistics rules a node table must meet before its counts are trusted.
bool valid_node_stats(const SstDescriptor& d, size_t dictionary_size) {
    const NodesStats* stats = nodes_stats(d);
    if (stats == nullptr || stats->tombstone_count > d.row_count) return false;
    if (!d.label_index || d.label_index->per_label_counts.empty()) return true;
    return node_tables::valid_label_counts(d, dictionary_size);
}

}  // namespace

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

Snapshot::Snapshot(LoadedManifest manifest, MemtableView memtable, NamespaceStore store)
    : Snapshot(std::make_shared<const LoadedManifest>(std::move(manifest)), std::move(memtable),
               std::move(store)) {}

Snapshot::Snapshot(std::shared_ptr<const LoadedManifest> manifest, MemtableView memtable,
                   NamespaceStore store)
    : Snapshot(std::move(manifest), std::move(memtable), std::move(store), SnapshotSettings::from_env()) {}

Snapshot::Snapshot(std::shared_ptr<const LoadedManifest> manifest, MemtableView memtable,
                   NamespaceStore store, const SnapshotSettings& settings)
    : manifest_(std::move(manifest)),
      memtable_(memtable ? std::move(memtable) : std::make_shared<const Memtable>()),
      store_(std::move(store)),
      prefix_(std::make_shared<const std::string>(store_.paths.join({}))),
      budgets_(settings.budgets),
      node_cache_(std::make_shared<NodeCache>(budgets_.node_cache)),
      row_group_cache_(std::make_shared<SnapshotRowGroupCache>(budgets_.row_group_cache, 2)),
      node_property_reader_cache_(
          std::make_shared<SnapshotReaderCache>(budgets_.node_property_reader_cache, 32)),
      edge_readers_(std::make_shared<EdgeReaderCache>(budgets_.edge_reader_cache)) {
    const auto& ssts = manifest_->manifest.ssts;
    for (size_t i = 0; i < ssts.size(); ++i) {
        if (ssts[i].kind == SstKind::Nodes) node_positions_.push_back(i);
    }
}

NodeCacheKey Snapshot::node_cache_key(std::string_view label, const NodeId& id) const {
    // Bound snapshots key by the session's process-unique generation number, so entries of an
    // older generation, or of another store under the same namespace text, are never matched.
    uint64_t version = manifest().version;
    if (generation_) version = node_cache_base_ ? *node_cache_base_ + *generation_ : *generation_;
    return NodeCacheKey{prefix_, version, std::string(label), id};
}

LabelDef Snapshot::declared_label_def(std::string_view label) const {
    if (label.empty()) return LabelDef{};
    auto it = manifest().schema.labels.find(label);
    if (it == manifest().schema.labels.end()) return LabelDef{std::string(label), {}};
    return it->second;
}

void Snapshot::bind_generation(std::shared_ptr<GenerationState> state) {
    auto binding = state->bind();
    generation_ = binding.generation;
    count_cache_ = std::move(binding.count_cache);
    property_map_ = std::move(binding.property_map);
    generation_state_ = std::move(state);
    candidate_memo_ = std::make_shared<CandidateMemo>();
}

std::optional<MemEntry> Snapshot::memtable_node_entry(const NodeId& id) const {
    const MemKey key = MemKey::node(id);
    const MemEntry* committed = memtable_->get(key);
    const MemEntry* staged = overlay_ ? overlay_->get(key) : nullptr;
    if (staged && (!committed || staged->lsn >= committed->lsn)) return *staged;
    if (committed) return *committed;
    return std::nullopt;
}

std::vector<size_t> Snapshot::candidate_node_ssts(const NodeId& id) const {
    std::vector<size_t> out;
    const auto& ssts = manifest().ssts;
    for (size_t i : node_sst_positions()) {
        if (!(id < ssts[i].min_key) && !(ssts[i].max_key < id)) out.push_back(i);
    }
    return out;
}

std::optional<std::vector<size_t>> Snapshot::disjoint_node_ssts() const {
    if (has_node_entry(memtable_) || has_node_entry(overlay_)) return std::nullopt;
    const auto& ssts = manifest().ssts;
    std::vector<size_t> out;
    for (size_t i : node_sst_positions()) {
        if (ssts[i].row_count == 0) continue;
        if (ssts[i].max_key < ssts[i].min_key) return std::nullopt;
        out.push_back(i);
    }
    korvel::stable_sort(out.begin(), out.end(),
                        [&](size_t a, size_t b) { return ssts[a].min_key < ssts[b].min_key; });
    for (size_t k = 1; k < out.size(); ++k) {
        if (!(ssts[out[k - 1]].max_key < ssts[out[k]].min_key)) return std::nullopt;
    }
    return out;
}

std::vector<std::string> Snapshot::known_label_names() const {
    std::set<std::string> names;
    for (const auto& [name, def] : manifest().schema.labels) names.insert(name);
    for (const auto& name : manifest().label_dict.names()) names.insert(name);
    for (const auto& d : manifest().ssts) {
        if (d.kind == SstKind::Nodes && !d.scope.empty()) names.insert(d.scope);
    }
    return {names.begin(), names.end()};
}

StorageResult<std::vector<std::pair<NodeId, NodeVersion>>> Snapshot::memtable_versions(bool with_overlay) const {
    const auto& dictionary = manifest().label_dict.names();
    auto version_of = [&](const NodeId& id, const MemEntry& e) -> StorageResult<NodeVersion> {
        if (e.is_tombstone()) return NodeVersion{e.lsn, std::nullopt};
        auto rec = KORVEL_TRY(nodes::decode_write_record(id, e.lsn, *e.record, dictionary, ""));
        return NodeVersion{e.lsn, std::move(rec)};
    };
    static const Memtable kEmpty;
    const Memtable& staged = overlay_ && with_overlay ? *overlay_ : kEmpty;
    auto a = memtable_->lower_bound(lowest_node()), a_end = memtable_->first_edge();
    auto b = staged.lower_bound(lowest_node()), b_end = staged.first_edge();
    std::vector<std::pair<NodeId, NodeVersion>> out;
    // A merge of two id-ordered runs; where both hold a node the newer entry (the staged one
    // between equal LSNs) wins.
    while (a != a_end || b != b_end) {
        if (b == b_end || (a != a_end && a->first.id < b->first.id)) {
            out.emplace_back(a->first.id, KORVEL_TRY(version_of(a->first.id, a->second)));
            ++a;
        } else if (a == a_end || b->first.id < a->first.id) {
            out.emplace_back(b->first.id, KORVEL_TRY(version_of(b->first.id, b->second)));
            ++b;
        } else {
            const auto& win = b->second.lsn >= a->second.lsn ? b->second : a->second;
            out.emplace_back(b->first.id, KORVEL_TRY(version_of(b->first.id, win)));
            ++a;
            ++b;
        }
    }
    return out;
}

std::optional<std::vector<size_t>> Snapshot::metadata_tables() const {
    const auto& ssts = manifest().ssts;
    for (size_t i : node_sst_positions()) {
        if (!valid_node_stats(ssts[i], manifest().label_dict.size())) return std::nullopt;
    }
    return disjoint_node_ssts();
}

std::optional<uint64_t> Snapshot::metadata_sum(const std::vector<size_t>& tables,
                                               const std::optional<std::string>& label) const {
    const auto& ssts = manifest().ssts;
    const auto label_id = label ? manifest().label_dict.id_of(*label) : std::nullopt;
    uint64_t sum = 0;
    for (size_t i : tables) {
        const SstDescriptor& d = ssts[i];
        const uint64_t live = d.row_count - nodes_stats(d)->tombstone_count;
        uint64_t part = 0;
        if (!label) {
            part = live;
        } else if (!d.label_index) {
            if (d.scope.empty()) return std::nullopt;
            part = d.scope == *label ? live : 0;
        } else if (d.label_index->per_label_counts.empty()) {
            return std::nullopt;
        } else if (label_id) {
            for (const auto& [l, c] : d.label_index->per_label_counts) {
                if (l == *label_id) part = c;
            }
        }
        if (__builtin_add_overflow(sum, part, &sum)) return std::nullopt;
    }
    return sum;
}

std::optional<uint64_t> Snapshot::count_nodes_from_metadata(
    const std::optional<std::string>& label) const {
    auto tables = metadata_tables();
    if (!tables) return std::nullopt;
    return metadata_sum(*tables, label);
}

std::optional<std::pair<uint64_t, std::unordered_map<std::string, uint64_t>>>
Snapshot::metadata_counts() const {
    // The tables are validated once; every label is then a sum over the same list.
    auto tables = metadata_tables();
    if (!tables) return std::nullopt;
    auto total = metadata_sum(*tables, std::nullopt);
    if (!total) return std::nullopt;
    std::unordered_map<std::string, uint64_t> labels;
    for (const auto& name : known_label_names()) {
        auto c = metadata_sum(*tables, name);
        if (!c) return std::nullopt;
        if (*c != 0) labels.emplace(name, *c);
    }
    return std::pair{*total, std::move(labels)};
}

void Snapshot::store_counts(uint64_t total, std::unordered_map<std::string, uint64_t> labels) const {
    if (count_cache_) {
        count_cache_->install(total, std::move(labels));
    } else if (generation_state_ && generation_) {
        generation_state_->insert_counts(*generation_, total, std::move(labels));
    }
}

StorageResult<uint64_t> Snapshot::count_nodes(const std::optional<std::string>& label) const {
    if (count_cache_) {
        if (auto hit = count_cache_->get(label)) {
            profile::event("Snapshot::count_nodes.cache");
            return *hit;
        }
    }
    const bool bound = generation_ && generation_state_;
    if (bound) {
        if (auto cache = generation_state_->count_cache(*generation_)) {
            if (auto hit = cache->get(label)) {
                profile::event("Snapshot::count_nodes.cache");
                return *hit;
            }
        }
    }
    if (auto answer = count_nodes_from_metadata(label)) {
        profile::event("Snapshot::count_nodes.metadata");
        if (bound) {
            if (auto counts = metadata_counts()) store_counts(counts->first, std::move(counts->second));
        }
        return *answer;
    }
    ProfileGuard scope("Snapshot::count_nodes.reconcile");
    // No property is decoded: the counts need one record per live node and its labels.
    const std::optional<std::vector<std::string>> none_projected = std::vector<std::string>{};
    if (!bound) {
        if (label) return KORVEL_TRY(scan_label_with(none_projected, *label, {})).size();
        return KORVEL_TRY(scan_all_nodes(none_projected)).size();
    }
    auto all = KORVEL_TRY(scan_all_nodes(none_projected));
    std::unordered_map<std::string, uint64_t> labels;
    for (const auto& n : all) {
        for (const auto& l : n.labels) ++labels[l];
    }
    uint64_t answer = all.size();
    if (label) {
        auto it = labels.find(*label);
        answer = it == labels.end() ? 0 : it->second;
    }
    store_counts(all.size(), std::move(labels));
    return answer;
}

}  // namespace korvel
