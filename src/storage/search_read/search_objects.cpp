/*
 * Decides whether persisted index objects can serve a snapshot and finds the one to read.
 * Resolution leads from the manifest's catalog state to a position in `manifest.ssts`, by way of a
 * staleness test for a legacy descriptor or a verified barrier for a single base. A missing or
 * resized object gives an empty result, while other store failures stay errors. The staleness test
 * sees only SSTs, so `memtable_changed_nodes` reports separately on changes still in memory.
 */
#include "storage/search_read/search_objects.h"

#include <algorithm>

#include "core/write_records.h"
#include "storage/paths.h"
#include "storage/search_lsm/barrier_decoder.h"
#include "storage/search_read/catalog.h"
#include "storage/search_read/memtable_entries.h"

namespace korvel::search_lsm_read {

namespace {

bool store_lacks_object(const StorageError& e) {
    return e.is_store(ObjectStoreError::Kind::NotFound) || e.is_store(ObjectStoreError::Kind::Precondition);
}

// Null for an id that is absent or listed twice, since a duplicate leaves open which descriptor is
// meant. `first_position` settles for the first match instead.
const SstDescriptor* only_descriptor(const Manifest& manifest, const uuid::Bytes& id) {
    const SstDescriptor* found = nullptr;
    for (const SstDescriptor& d : manifest.ssts) {
        if (d.id != id) continue;
        if (found) return nullptr;
        found = &d;
    }
    return found;
}

std::optional<size_t> first_position(const Manifest& manifest, const uuid::Bytes& id) {
    for (size_t i = 0; i < manifest.ssts.size(); ++i) {
        if (manifest.ssts[i].id == id) return i;
    }
    return std::nullopt;
}

// Inverted ranges count as meeting: nothing can be ruled out from them.
bool key_ranges_meet(const SstDescriptor& a, const SstDescriptor& b) {
    if (a.min_key > a.max_key || b.min_key > b.max_key) return true;
    // Both bounds are inclusive, so ranges sharing one end key meet: [1, 5] and [5, 9] do, [1, 4]
    // and [5, 9] do not.
    return !(a.min_key > b.max_key || b.min_key > a.max_key);
}

}  // namespace

// Callers turn these errors into an empty or negative result and pass the others on, so a kind
// added here would no longer surface as a query failure.
bool is_index_error(const StorageError& e) {
    return e.is<storage_error::Corrupted>() || e.is<storage_error::Invariant>() || store_lacks_object(e);
}

// Gives a source only if the store reports the normalized path and exactly the size the descriptor
// records. The head result is compared before pinning, so a resized object is turned away first.
StorageResult<std::optional<PinnedObjectRangeSource>> pin_segment_object(const Snapshot& snapshot,
                                                                         const SstDescriptor& descriptor) {
    using Out = std::optional<PinnedObjectRangeSource>;
    KORVEL_TRY(snapshot.read_context().check());
    const std::string path = paths::normalize_key(snapshot.location_of(descriptor.path));
    auto meta = snapshot.store().store->head(path);
    if (!meta) {
        StorageError e(std::move(meta).error());
        if (store_lacks_object(e)) return Out();
        return err(std::move(e));
    }
    if (meta->location != path || meta->size != descriptor.size_bytes) return Out();
    auto pinned = RangeCache::pinned_source(snapshot.store().store, *meta);
    if (pinned) return Out(std::move(*pinned));
    if (is_index_error(pinned.error())) return Out();
    return err(std::move(pinned).error());
}

// False covers a missing or duplicated descriptor, a wrong kind or index name, an object that
// cannot be pinned and a footer that does not match `state`.
StorageResult<bool> load_verified_barrier(const Snapshot& snapshot, const SearchLsmState& state,
                                          const uuid::Bytes& barrier_sst_id) {
    const SstDescriptor* d = only_descriptor(snapshot.manifest(), barrier_sst_id);
    if (!d || d->kind != index_object_kind(state.kind) || d->scope != state.index_name) return false;
    auto pinned = KORVEL_TRY(pin_segment_object(snapshot, *d));
    if (!pinned) return false;
    auto bytes = RangeCache::read_range(*pinned, 0, pinned->size());
    if (!bytes) {
        if (is_index_error(bytes.error())) return false;
        return err(std::move(bytes).error());
    }
    if (bytes->size() != d->size_bytes) return false;
    return search_lsm::verify_barrier_footer(state, bytes->view()).ok();
}

StorageResult<SearchBaseObject> resolve_search_base_object(const Snapshot& snapshot, SearchIndexKind kind,
                                                           std::string_view name) {
    const Manifest& manifest = snapshot.manifest();
    const SearchIndexResolution resolution = SearchLsmCatalog::states_for_index(manifest, kind, name);
    if (const auto* legacy = std::get_if<LegacyDescriptor>(&resolution)) {
        if (legacy_search_index_is_stale(snapshot, name, index_object_kind(kind))) return NoBaseObject{};
        if (auto at = first_position(manifest, legacy->sst_id)) return LegacyObject{*at};
        return NoBaseObject{};
    }
    const auto* single = std::get_if<SingleBase>(&resolution);
    if (!single) return NoBaseObject{};
    auto barrier_at = first_position(manifest, single->barrier_sst_id);
    if (!barrier_at) return NoBaseObject{};
    const SstDescriptor& barrier = manifest.ssts[*barrier_at];
    auto bytes = KORVEL_TRY(snapshot.read_optional_object(barrier));
    if (!bytes || bytes->size() != barrier.size_bytes) return NoBaseObject{};
    // The barrier must verify before a segment is taken from the state, because the state supplies
    // the segment entry that is returned.
    if (!search_lsm::verify_barrier_footer(single->state, bytes->view())) return NoBaseObject{};
    auto base_at = first_position(manifest, single->base_sst_id);
    if (!base_at) return NoBaseObject{};
    for (const SearchSegmentRef& s : single->state.segments) {
        if (s.sst_id == single->base_sst_id) return LsmBaseObject{s, *base_at};
    }
    return NoBaseObject{};
}

// True when the index may lack newer node data. A newer Nodes SST counts if it holds the label, if
// that cannot be ruled out, or if its keys meet those of an older index object.
bool legacy_search_index_is_stale(const Snapshot& snapshot, std::string_view name, SstKind descriptor_kind) {
    const Manifest& manifest = snapshot.manifest();
    std::vector<const SstDescriptor*> legacy;
    bool any_nodes = false;
    for (const SstDescriptor& d : manifest.ssts) {
        if (d.kind == descriptor_kind && d.scope == name) legacy.push_back(&d);
        any_nodes = any_nodes || d.kind == SstKind::Nodes;
    }
    if (legacy.empty()) return any_nodes;
    // The lowest max_lsn is taken, so one lagging object is enough to require a closer look: with
    // objects at 40 and 70, a Nodes SST at 40 is skipped and one at 55 is examined.
    uint64_t frontier = UINT64_MAX;
    for (const SstDescriptor* g : legacy) frontier = std::min(frontier, g->max_lsn);

    const std::string* label = nullptr;
    if (descriptor_kind == SstKind::VectorGraph) {
        for (const auto& v : manifest.vector_indexes) {
            if (v.name == name) { label = &v.label; break; }
        }
    } else {
        for (const auto& t : manifest.text_indexes) {
            if (t.name == name) { label = &t.label; break; }
        }
    }
    const std::optional<uint32_t> label_id = label ? manifest.label_dict.id_of(*label) : std::nullopt;
    for (const SstDescriptor& s : manifest.ssts) {
        if (s.kind != SstKind::Nodes || s.max_lsn <= frontier) continue;
        if (!label) return true;
        if (!s.scope.empty()) {
            if (s.scope == *label) return true;
        } else {
            if (!s.label_index || s.label_index->per_label_counts.empty()) return true;
            if (label_id) {
                for (const auto& [id, count] : s.label_index->per_label_counts) {
                    if (id == *label_id && count != 0) return true;
                }
            }
        }
        // The SST does not hold the label, yet it may delete or relabel a node that was indexed.
        // Only older objects are compared: for an SST at 55 and objects at 40 and 70, just the one
        // at 40.
        for (const SstDescriptor* g : legacy) {
            if (g->max_lsn < s.max_lsn && key_ranges_meet(*g, s)) return true;
        }
    }
    return false;
}

// An `Unavailable` state needs the fallback at once unless its reason is `kNoStateNoDescriptor`.
// That case goes on to the staleness test, where an index without a descriptor is stale only if
// the manifest has Nodes SSTs.
bool vector_index_needs_fallback(const Snapshot& snapshot, std::string_view name) {
    const SearchIndexResolution r = SearchLsmCatalog::states_for_index(snapshot.manifest(), SearchIndexKind::Vector, name);
    if (std::holds_alternative<SingleBase>(r) || std::holds_alternative<Lsm>(r)) return false;
    if (const auto* u = std::get_if<Unavailable>(&r); u && u->reason != kNoStateNoDescriptor) return true;
    return legacy_search_index_is_stale(snapshot, name, SstKind::VectorGraph);
}

bool record_has_label(std::span<const uint32_t> labels, std::string_view label, const LabelDict& dict) {
    const std::optional<uint32_t> id = dict.id_of(label);
    return id && std::find(labels.begin(), labels.end(), *id) != labels.end();
}

// Gives an error for a record that does not parse, nullopt as soon as a written node carries the
// label, and otherwise the changed ids, which may repeat across memtable and overlay.
StorageResult<std::optional<std::vector<NodeId>>> memtable_changed_nodes(const Snapshot& snapshot,
                                                                         std::string_view label) {
    std::vector<NodeId> changed;
    std::optional<StorageError> failure;
    const bool complete = memtable_entries(snapshot, [&](const MemKey& key, const MemEntry& entry) {
        if (!key.is_node()) return true;
        if (!entry.is_tombstone()) {
            auto record = NodeWriteRecord::from_json(*entry.record);
            if (!record) {
                failure = StorageError(std::move(record).error());
                return false;
            }
            // Stops the walk with `failure` unset, which is how the code below tells this from a
            // parse error. It applies even if the overlay later deletes the same node.
            if (record_has_label(record->labels, label, snapshot.manifest().label_dict)) return false;
        }
        // Nodes written without the label are listed along with tombstones, since either may have
        // been an indexed document before.
        changed.push_back(key.id);
        return true;
    });
    if (failure) return err(std::move(*failure));
    if (!complete) return std::nullopt;
    return changed;
}

}  // namespace korvel::search_lsm_read
