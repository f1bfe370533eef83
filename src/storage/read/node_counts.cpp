// Node counts: the generation's count cache, then the tables' statistics, then a scan.
#include <unordered_map>

#include "core/profile.h"
#include "storage/read/node_table_access.h"
#include "storage/read/snapshot.h"

namespace korvel {

namespace {

// Start key of both cursors in memtable_versions; each then runs up to its memtable's
// first_edge(), so the merge sees node entries only.
MemKey lowest_node() { return MemKey::node(NodeId{}); }

// Memtable entries decoded between two looks at the read's limits.
constexpr uint64_t kMemtableEntriesPerCheck = 4096;

// Null when the descriptor carries another kind of statistics. metadata_sum dereferences the
// result unchecked, so its tables must have passed valid_node_stats first.
const NodesStats* nodes_stats(const SstDescriptor& d) {
    return std::get_if<NodesStats>(&d.kind_specific.value);
}

// The statistics rules a node table must meet before its counts are trusted.
bool valid_node_stats(const SstDescriptor& d, size_t dictionary_size) {
    const NodesStats* stats = nodes_stats(d);
    // More tombstones than rows would wrap the unsigned subtraction in metadata_sum into a huge
    // count.
    if (stats == nullptr || stats->tombstone_count > d.row_count) return false;
    // Missing per-label counts do not disqualify a table: the total needs only rows and
    // tombstones, and metadata_sum decides for a label whether the table can answer.
    if (!d.label_index || d.label_index->per_label_counts.empty()) return true;
    return node_tables::valid_label_counts(d, dictionary_size);
}

}  // namespace

// Yields one version per node id, in ascending id order. Deleted nodes stay in the list with an
// empty record, so a caller can tell "deleted here" from "not in the memtable".
StorageResult<std::vector<std::pair<NodeId, NodeVersion>>> NodeReads::memtable_versions(bool with_overlay) const {
    const auto& dictionary = self().manifest().label_dict.names();
    auto version_of = [&](const NodeId& id, const MemEntry& e) -> StorageResult<NodeVersion> {
        if (e.is_tombstone()) return NodeVersion{e.lsn, std::nullopt};
        auto rec = KORVEL_TRY(nodes::decode_write_record(id, e.lsn, *e.record, dictionary, ""));
        return NodeVersion{e.lsn, std::move(rec)};
    };
    // With no overlay, or one not asked for, the second run is empty and the merge below just
    // walks the first.
    static const Memtable kEmpty;
    const Memtable& staged = self().overlay_ && with_overlay ? *self().overlay_ : kEmpty;
    auto a = self().memtable_->lower_bound(lowest_node()), a_end = self().memtable_->first_edge();
    auto b = staged.lower_bound(lowest_node()), b_end = staged.first_edge();
    std::vector<std::pair<NodeId, NodeVersion>> out;
    // A merge of two id-ordered runs; where both hold a node the newer entry (the staged one
    // between equal LSNs) wins. Every entry is decoded: a large unflushed memtable is a long
    // stretch, so the read's limits are looked at every few thousand entries.
    uint64_t merged = 0;
    while (a != a_end || b != b_end) {
        if (++merged % kMemtableEntriesPerCheck == 0) KORVEL_TRY(self().read_context().check());
        // The end tests come before the id comparisons so that an exhausted cursor is never
        // dereferenced. With ids 1, 3 in the memtable and 3, 5 staged, the branches emit 1, then 3
        // once, then 5.
        if (b == b_end || (a != a_end && a->first.id < b->first.id)) {
            out.emplace_back(a->first.id, KORVEL_TRY(version_of(a->first.id, a->second)));
            ++a;
        } else if (a == a_end || b->first.id < a->first.id) {
            out.emplace_back(b->first.id, KORVEL_TRY(version_of(b->first.id, b->second)));
            ++b;
        } else {
            // Only the winner is decoded, and it may be a tombstone. Both cursors then advance;
            // moving just one would emit the id a second time.
            const auto& win = b->second.lsn >= a->second.lsn ? b->second : a->second;
            out.emplace_back(b->first.id, KORVEL_TRY(version_of(b->first.id, win)));
            ++a;
            ++b;
        }
    }
    return out;
}

// Keeps an entry for each node the merge returns, overlay included. The vector is empty when the
// node is deleted, lacks the label or the property, or holds a value of another type.
StorageResult<std::vector<std::pair<NodeId, std::optional<std::vector<float>>>>> NodeReads::memtable_vector_values(
    std::string_view label, std::string_view property) const {
    std::vector<std::pair<NodeId, std::optional<std::vector<float>>>> out;
    for (auto& [id, version] : KORVEL_TRY(memtable_versions(true))) {
        std::optional<std::vector<float>> vector;
        if (version.record && version.record->labels.contains(std::string(label))) {
            auto it = version.record->properties.find(std::string(property));
            if (it != version.record->properties.end()) {
                if (const auto* f = it->second.get_if<std::vector<float>>()) {
                    vector = *f;
                } else if (const auto* q = it->second.get_if<Int8Vector>()) {
                    std::vector<float> v;
                    v.reserve(q->codes.size());
                    // Quantized codes are widened back to floats: codes {-2, 4} with scale 0.5
                    // give {-1.0, 2.0}.
                    for (int8_t c : q->codes) v.push_back(static_cast<float>(c) * q->scale);
                    vector = std::move(v);
                }
            }
        }
        out.emplace_back(id, std::move(vector));
    }
    return out;
}

// All node tables are checked before the disjoint list is asked for; a single table with bad
// statistics rules out metadata answers altogether.
std::optional<std::vector<size_t>> NodeReads::metadata_tables() const {
    const auto& ssts = self().manifest().ssts;
    for (size_t i : self().node_sst_positions()) {
        if (!valid_node_stats(ssts[i], self().manifest().label_dict.size())) return std::nullopt;
    }
    return disjoint_node_ssts();
}

// `tables` must come from metadata_tables. An empty result means the metadata cannot tell, which
// differs from a sum of 0.
std::optional<uint64_t> NodeReads::metadata_sum(const std::vector<size_t>& tables,
                                               const std::optional<std::string>& label) const {
    const auto& ssts = self().manifest().ssts;
    // A label absent from the dictionary leaves this empty: tables with per-label counts then add
    // 0, while tables without an index still compare their scope by name.
    const auto label_id = label ? self().manifest().label_dict.id_of(*label) : std::nullopt;
    uint64_t sum = 0;
    for (size_t i : tables) {
        const SstDescriptor& d = ssts[i];
        // For example, 100 rows with 8 tombstones leave 92 live nodes.
        const uint64_t live = d.row_count - nodes_stats(d)->tombstone_count;
        uint64_t part = 0;
        if (!label) {
            part = live;
        } else if (!d.label_index) {
            // Without a label index the scope speaks for all the table's rows, so they count in
            // full or not at all. An empty scope says nothing, and the whole sum is given up.
            if (d.scope.empty()) return std::nullopt;
            part = d.scope == *label ? live : 0;
        } else if (d.label_index->per_label_counts.empty()) {
            return std::nullopt;
        } else if (label_id) {
            // A label the table does not list keeps `part` at 0.
            for (const auto& [l, c] : d.label_index->per_label_counts) {
                if (l == *label_id) part = c;
            }
        }
        if (__builtin_add_overflow(sum, part, &sum)) return std::nullopt;
    }
    return sum;
}

std::optional<uint64_t> NodeReads::count_nodes_from_metadata(
    const std::optional<std::string>& label) const {
    auto tables = metadata_tables();
    if (!tables) return std::nullopt;
    return metadata_sum(*tables, label);
}

// All or nothing: one label that cannot be summed discards the whole result, so a partial map is
// never stored. Labels with a zero count are left out, as they are in the map count_nodes builds
// from a scan.
std::optional<std::pair<uint64_t, std::unordered_map<std::string, uint64_t>>>
NodeReads::metadata_counts() const {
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

void NodeReads::store_counts(uint64_t total, std::unordered_map<std::string, uint64_t> labels) const {
    if (self().count_cache_) {
        self().count_cache_->install(total, std::move(labels));
    } else if (self().generation_state_ && self().generation_) {
        self().generation_state_->insert_counts(*self().generation_, total, std::move(labels));
    }
}

StorageResult<uint64_t> NodeReads::count_nodes(const std::optional<std::string>& label) const {
    if (self().count_cache_) {
        if (auto hit = self().count_cache_->get(label)) {
            profile::event("Snapshot::count_nodes.cache");
            return *hit;
        }
    }
    const bool bound = self().generation_ && self().generation_state_;
    if (bound) {
        if (auto cache = self().generation_state_->count_cache(*self().generation_)) {
            if (auto hit = cache->get(label)) {
                profile::event("Snapshot::count_nodes.cache");
                return *hit;
            }
        }
    }
    if (auto answer = count_nodes_from_metadata(label)) {
        profile::event("Snapshot::count_nodes.metadata");
        // The answer stands even if metadata_counts fails on some other label; in that case
        // nothing is stored.
        if (bound) {
            if (auto counts = metadata_counts()) store_counts(counts->first, std::move(counts->second));
        }
        return *answer;
    }
    ProfileGuard scope("Snapshot::count_nodes.reconcile");
    // No property is decoded: the counts need one record per live node and its labels.
    const std::optional<std::vector<std::string>> none_projected = std::vector<std::string>{};
    // Nothing is stored on this path, so scanning the one label asked for is enough.
    if (!bound) {
        if (label) return KORVEL_TRY(scan_label_with(none_projected, *label, {})).size();
        return KORVEL_TRY(scan_all_nodes(none_projected)).size();
    }
    // Even for a single label all nodes are scanned, so that one pass fills the counts of every
    // label. A node counts once under each of its labels: nodes {X, Y} and {X} give total 2, X =
    // 2, Y = 1.
    auto all = KORVEL_TRY(scan_all_nodes(none_projected));
    std::unordered_map<std::string, uint64_t> labels;
    for (const auto& n : all) {
        for (const auto& l : n.labels) ++labels[l];
    }
    // The answer must be taken before `labels` is moved into store_counts.
    uint64_t answer = all.size();
    if (label) {
        auto it = labels.find(*label);
        answer = it == labels.end() ? 0 : it->second;
    }
    store_counts(all.size(), std::move(labels));
    return answer;
}

}  // namespace korvel
