// Where a node's versions may be: the memtable and overlay entries, the node tables whose key
// ranges hold it, and the label names a read may meet.
#include <set>

#include "core/stable_sort.h"
#include "storage/read/snapshot.h"

namespace korvel {

namespace {

// Serves as the starting point for the search in has_node_entry.
MemKey lowest_node() { return MemKey::node(NodeId{}); }

// Compares two positions: the first entry at or after the lowest node key, and the place where
// edges begin. They coincide when no node entry lies between. A null view counts as having none.
bool has_node_entry(const MemtableView& m) {
    return m && m->lower_bound(lowest_node()) != m->first_edge();
}

}  // namespace

// On equal LSNs the overlay wins: committed 5 and staged 5 give the staged entry, staged 4 gives
// the committed one. The entry may be a delete.
std::optional<MemEntry> NodeReads::memtable_node_entry(const NodeId& id) const {
    const MemKey key = MemKey::node(id);
    const MemEntry* committed = self().memtable_->get(key);
    const MemEntry* staged = self().overlay_ ? self().overlay_->get(key) : nullptr;
    if (staged && (!committed || staged->lsn >= committed->lsn)) return *staged;
    if (committed) return *committed;
    return std::nullopt;
}

// Both range ends are inclusive. The results index manifest().ssts and are candidates only, since
// a key range can cover an id the table lacks.
std::vector<size_t> NodeReads::candidate_node_ssts(const NodeId& id) const {
    std::vector<size_t> out;
    const auto& ssts = self().manifest().ssts;
    for (size_t i : self().node_sst_positions()) {
        if (!(id < ssts[i].min_key) && !(ssts[i].max_key < id)) out.push_back(i);
    }
    return out;
}

// Nullopt means sources may overlap; an empty list means there are no node rows.
std::optional<std::vector<size_t>> NodeReads::disjoint_node_ssts() const {
    if (has_node_entry(self().memtable_) || has_node_entry(self().overlay_)) return std::nullopt;
    const auto& ssts = self().manifest().ssts;
    std::vector<size_t> out;
    for (size_t i : self().node_sst_positions()) {
        if (ssts[i].row_count == 0) continue;
        // A reversed key range proves nothing about overlap, so the answer is no.
        if (ssts[i].max_key < ssts[i].min_key) return std::nullopt;
        out.push_back(i);
    }
    korvel::stable_sort(out.begin(), out.end(),
                        [&](size_t a, size_t b) { return ssts[a].min_key < ssts[b].min_key; });
    // After sorting by min_key, comparing neighbours is enough. The test is strict: ranges 1 to 5
    // and 5 to 9 share 5 and are refused, 1 to 4 and 5 to 9 pass.
    for (size_t k = 1; k < out.size(); ++k) {
        if (!(ssts[out[k - 1]].max_key < ssts[out[k]].min_key)) return std::nullopt;
    }
    return out;
}

// The set removes duplicates and gives sorted output.
std::vector<std::string> NodeReads::known_label_names() const {
    std::set<std::string> names;
    for (const auto& [name, def] : self().manifest().schema.labels) names.insert(name);
    for (const auto& name : self().manifest().label_dict.names()) names.insert(name);
    for (const auto& d : self().manifest().ssts) {
        if (d.kind == SstKind::Nodes && !d.scope.empty()) names.insert(d.scope);
    }
    return {names.begin(), names.end()};
}

}  // namespace korvel
