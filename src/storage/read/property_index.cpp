// Property reads from indexes: table coverage and side-car choice, memtable candidates,
// side-car probes (paged and whole-object), the writer's unique owners, and index-only node ids.
#include "storage/read/property_index.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/binary_codec.h"
#include "core/profile.h"
#include "core/write_records.h"
#include "storage/read/pinned_paged_source.h"
#include "storage/read/snapshot.h"
#include "storage/sst/paged_index/index_probes.h"
#include "storage/sst/paged_index/paged_source.h"
#include "storage/unique_index/equality_key.h"
#include "storage/unique_index/unique_key.h"

namespace korvel {

namespace {

// A decode failure of a whole-object side-car.
StorageError bincode_error(std::string_view family, std::string_view what) {
    // An invariant error belongs to the kinds that tolerated() accepts, so a body that fails to
    // decode can make a caller give up on the index instead of failing the read.
    return StorageError::invariant(std::string(family) + "-index bincode decode: " + std::string(what));
}

// Reads the entry count and walks the entries; `value` reads one entry's value. Every count and
// length is checked against the remaining bytes before anything is allocated.
template <class Map, class ReadValue>
StorageResult<Map> decode_entries(std::string_view bytes, std::string_view family, ReadValue value) {
    // The entry count is only a loop bound here and reserves nothing, so a huge claimed count ends
    // with an error at the first entry that cannot be read. The entry's number goes into the
    // message to locate the damage.
    BinaryReader r(bytes);
    auto count = r.u64();
    if (!count) return err(bincode_error(family, "body shorter than its entry count"));
    Map out;
    for (uint64_t i = 0; i < *count; ++i) {
        auto key = r.text();
        if (!key) return err(bincode_error(family, "entry " + std::to_string(i) + " key: " + key.error().message));
        auto v = value(r);
        if (!v) return err(bincode_error(family, "entry " + std::to_string(i) + ": " + v.error()));
        // When a key occurs twice in the body, the later entry replaces the earlier one. The key
        // is copied into an owned string, so the map does not depend on `bytes` after the return.
        out.entries.insert_or_assign(std::string(*key), std::move(*v));
    }
    return out;
}

// Takes exactly 16 bytes, the width of a stored node id. The length is settled by the raw read,
// which is why the result of from_bytes is dereferenced without a test of its own.
Result<NodeId, std::string> read_id(BinaryReader& r) {
    auto raw = r.raw(16);
    if (!raw) return err("node id cut short");
    return *NodeId::from_bytes(*raw);
}

}  // namespace

namespace property_sidecar {

// Each value is a u64 posting count followed by that many 16-byte ids, so a list of three ids
// takes 8 + 48 bytes. The ids keep their stored order; nothing sorts them here, and the merge in
// indexed_node_ids_by_property_value relies on that order being ascending.
StorageResult<EqualitySidecar> decode_equality(std::string_view bytes) {
    return decode_entries<EqualitySidecar>(bytes, "equality", [](BinaryReader& r) -> Result<std::vector<NodeId>, std::string> {
        auto n = r.u64();
        if (!n) return err("posting count cut short");
        std::vector<NodeId> ids;
        // Room for what the claim says, but never more than 65,536 ids before they are read.
        ids.reserve(static_cast<size_t>(std::min<uint64_t>(*n, 65536)));
        for (uint64_t k = 0; k < *n; ++k) {
            // This test must come before read_id: the next line dereferences its result unchecked,
            // and 16 remaining bytes are what make that read succeed.
            if (r.remaining() < 16) return err("posting list cut short");
            ids.push_back(*read_id(r));
        }
        return ids;
    });
}

// A unique entry has no count in front of its value: the key is followed directly by one 16-byte
// owner id.
StorageResult<UniqueSidecar> decode_unique(std::string_view bytes) {
    return decode_entries<UniqueSidecar>(bytes, "unique", [](BinaryReader& r) { return read_id(r); });
}

// Separates a side-car that cannot be used from a read that failed. For the four kinds listed,
// callers move on to another form of the index or answer without it; other errors are passed up,
// so that an outage, say, is not mistaken for an unusable index.
bool tolerated(const StorageError& e) {
    return e.is<storage_error::Corrupted>() || e.is<storage_error::Invariant>() ||
           e.is_store(ObjectStoreError::Kind::NotFound) || e.is_store(ObjectStoreError::Kind::Precondition);
}

}  // namespace property_sidecar

// ---- Coverage and side-car choice.

SidecarChoice indexed_property(const SstDescriptor& table, std::string_view label,
                               std::string_view property) {
    // The pointers put in the choice refer into `table`, so the descriptor must outlive it.
    SidecarChoice c;
    // A unique side-car is chosen only when the table's scope is exactly this label. An unscoped
    // table, or one with another scope, goes to the equality choice even if it lists a unique
    // index for the property.
    if (!table.scope.empty() && table.scope == label) {
        for (const auto& u : table.unique_property_indices) {
            if (u.property == property) {
                c.unique = &u;
                return c;
            }
        }
    }
    c.equality = complete_equality_sidecar(table, property);
    return c;
}

// A side-car for the right property that is not marked mixed_type_complete is passed over and the
// search goes on, because a missing key there would not prove that no node has the value. Null
// tells the caller that the table cannot be answered from an index.
const EqualityIndexDescriptor* complete_equality_sidecar(const SstDescriptor& table,
                                                         std::string_view property) {
    for (const auto& e : table.equality_property_indices) {
        if (e.property == property && e.mixed_type_complete) return &e;
    }
    return nullptr;
}

// May answer true for a table that holds no such node, but should answer false only when the
// manifest rules the label out, since callers skip the table on false. The position must be in
// range, because at() throws otherwise.
bool PropertyReads::sst_covers_label(size_t position, std::string_view label) const {
    const SstDescriptor& d = self().manifest().ssts.at(position);
    // A scope settles the question alone, so an empty label never matches a scoped table. Callers
    // that want nodes of every label have to skip this test, as indexed_node_ids_by_property_value
    // does.
    if (!d.scope.empty()) return d.scope == label;
    // Without per-label counts there is no evidence against the label, so the table counts as
    // covering it. Returning false here would silently drop its nodes from results.
    if (!d.label_index || d.label_index->per_label_counts.empty()) return true;
    auto id = self().manifest().label_dict.id_of(label);
    // The counts are keyed by label id. A label the manifest's dictionary does not know can have
    // no count, so the table is ruled out.
    if (!id) return false;
    for (const auto& [l, count] : d.label_index->per_label_counts) {
        if (l == *id && count != 0) return true;
    }
    return false;
}

// ---- Memtable candidates.

StorageResult<std::shared_ptr<const PropertyCandidateMap>> PropertyReads::memtable_property_candidates(
    std::string_view label, std::string_view property) const {
    {
        // The lock covers the search only and is released before any map is built, so a long
        // memtable pass does not hold up other readers. Two threads may therefore build the same
        // pair at once; each gets a valid map.
        std::lock_guard lock(self().memos_.candidates->mu);
        for (const auto& [l, p, map] : self().memos_.candidates->entries) {
            if (l == label && p == property) return map;
        }
    }
    // Once the memo has reached kMaxEntries, the map is still returned but not kept, so later
    // calls for that pair do the work again. Existing entries are not evicted.
    auto remember = [&](std::shared_ptr<const PropertyCandidateMap> map) {
        std::lock_guard lock(self().memos_.candidates->mu);
        if (self().memos_.candidates->entries.size() < SnapshotMemos::CandidateMemo::kMaxEntries)
            self().memos_.candidates->entries.emplace_back(std::string(label), std::string(property), map);
        return map;
    };
    const PropertyPair pair{std::string(label), std::string(property)};
    // The generation's map of tracked pairs is carried through commits, so a pair built once
    // serves every later snapshot until a flush or an advance replaces the map.
    if (self().property_map_) {
        if (const EqualityKeyMap* hit = self().property_map_->find(pair)) {
            return remember(std::make_shared<const PropertyCandidateMap>(*hit));
        }
    }
    std::optional<uint32_t> label_id;
    if (!label.empty()) {
        label_id = self().manifest().label_dict.id_of(label);
        // A named label without an id in the dictionary matches no record, so an empty map is the
        // full answer and the memtable pass is skipped. An empty label takes the other path:
        // label_id stays unset and labels are not compared.
        if (!label_id) return remember(std::make_shared<const PropertyCandidateMap>());
    }
    // Ordered sets drop the repeats that arise when a node is in both memtable and overlay, and
    // they give each key's ids in ascending order, which the merge of candidate lists needs.
    std::map<std::string, std::set<NodeId>> sets;
    auto pass = [&](const MemtableView& table) -> StorageResult<void> {
        if (!table) return {};
        // The walk stops at first_edge(), so it covers the node part of the table only. Entries
        // without a record are skipped and add no candidate.
        for (auto it = table->begin(); it != table->first_edge(); ++it) {
            if (!it->first.is_node() || !it->second.record) continue;
            auto rec = NodeWriteRecord::from_json(*it->second.record);
            if (!rec.ok()) return err(StorageError(std::move(rec).error()));
            if (label_id && std::find(rec->labels.begin(), rec->labels.end(), *label_id) == rec->labels.end()) {
                continue;
            }
            auto p = rec->properties.find(property);
            if (p == rec->properties.end()) continue;
            auto key = equality_key(p->second);
            if (!key) continue;
            sets[std::move(*key)].insert(it->first.id);
        }
        return {};
    };
    // The two passes add to the same sets and neither removes anything. A node stored with "a" in
    // the memtable and staged with "b" in the overlay is listed under both keys, so the result
    // holds candidates: a caller must compare the node's current value before it trusts an id.
    KORVEL_TRY(pass(self().memtable_));
    KORVEL_TRY(pass(self().overlay_));
    PropertyCandidateMap built;
    for (auto& [key, ids] : sets) built.insert(key, OwnerIdList(ids.begin(), ids.end()));
    // This copy must be made before `built` is moved into the generation's map further down, or
    // the snapshot would receive a moved-from map.
    auto shared = std::make_shared<const PropertyCandidateMap>(built);
    // Kept only while nothing replaced the map this snapshot was bound with (commit, flush,
    // advance), and never with staged nodes in it.
    const bool overlay_has_nodes = self().overlay_ && self().overlay_->begin() != self().overlay_->first_edge();
    if (self().generation_state_ && self().property_map_ && !overlay_has_nodes) {
        // The shared map is copied and extended rather than changed in place, since other
        // snapshots may be bound to it. The old map is handed over together with the new one so
        // that the install can tell whether it is still the current one.
        auto next = std::make_shared<TransactionalPropertyMap>(*self().property_map_);
        next->insert(pair, std::move(built));
        self().generation_state_->install_property_map(self().property_map_, std::move(next));
    }
    return remember(std::move(shared));
}

// ---- Side-car probes.

namespace {
// The companion's answer when it is usable: present, intact and holding as many keys as the
// manifest says. Errors other than the tolerated ones are returned.
// Reads of a paged side-car whose value region is cached in small cells. A probe needs a few
// bytes of postings, so a page-sized cell around them would take as much of the page cache as
// the leaf that routed to them, and halve the probes whose pages fit there. The region is
// learnt from the header the probe starts from; until then every read takes the page grid.
// One probe at a time.
class ValueCellSource final : public PagedRangeSource {
public:
    static constexpr uint64_t kValueCell = 256;

    ValueCellSource(std::shared_ptr<const PinnedObjectRangeSource> pages, PagedIndexKind kind)
        : pages_(std::move(pages)), kind_(kind) {}

    // A range is routed by its start alone: one that begins before the value region is read
    // through the page grid even if it runs into the region.
    StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) const override {
        if (values_ && start >= values_base_) return RangeCache::read_range(*values_, start, end);
        return RangeCache::read_range(*pages_, start, end);
    }
    // A batch that lies wholly on one side of the value region's start stays a single batched
    // read. A mixed batch is split into single reads, with out[i] still answering ranges[i]; `out`
    // must have room for every range.
    StorageResult<void> read_ranges(std::span<const ByteRange> ranges, std::span<SharedBytes> out) const override {
        size_t values = 0;
        for (const auto& r : ranges) values += values_ && r.start >= values_base_ ? 1 : 0;
        if (values == 0) return RangeCache::read_ranges(*pages_, ranges, out);
        if (values == ranges.size()) return RangeCache::read_ranges(*values_, ranges, out);
        for (size_t i = 0; i < ranges.size(); ++i) out[i] = KORVEL_TRY(read_range(ranges[i].start, ranges[i].end));
        return {};
    }
    SourceMemos* memos() const override { return pages_->memos.get(); }
    uint64_t size() const override { return pages_->size(); }
    const std::string& location() const override { return pages_->location(); }
    // Takes effect once, for the first header at base 0 of the expected kind; later calls and
    // nested or foreign headers leave the routing alone. The members it sets are mutable and
    // unlocked, so a source object must not be shared between concurrent probes.
    void header_known(uint64_t base, const PagedIndexHeader& h) const override {
        if (values_ || base != 0 || h.kind != kind_) return;
        values_base_ = h.value_region_offset;
        // The value grid's source is made once per pages source and kept in its memos.
        SourceMemos* kept = pages_->memos.get();
        if (kept) {
            if (auto found = kept->find<ValueGrid>(kValueCell, values_base_)) {
                values_ = found->source;
                return;
            }
        }
        // The value source starts as a copy of the pages source, so it reads the same object and
        // differs only in its grid and its memos.
        auto grid = std::make_shared<PinnedObjectRangeSource>(*pages_);
        grid->memos.reset();  // it lives in these memos: it must not hold them
        grid->use_grid(kValueCell, values_base_);
        values_ = grid;
        if (kept) kept->put(kValueCell, values_base_, std::make_shared<const ValueGrid>(ValueGrid{std::move(grid)}));
    }

private:
    struct ValueGrid {
        std::shared_ptr<const PinnedObjectRangeSource> source;
    };
    std::shared_ptr<const PinnedObjectRangeSource> pages_;
    PagedIndexKind kind_;
    mutable std::shared_ptr<const PinnedObjectRangeSource> values_;
    mutable uint64_t values_base_ = 0;
};

// An empty optional means "use another form of the side-car", while an error means the whole read
// must stop. Absent companions, tolerated failures and count mismatches all give the empty
// optional.
template <class Probe, class Lookup>
StorageResult<std::optional<Probe>> try_companion(const Snapshot& snap, const std::optional<PagedPropertyIndexDescriptor>& paged,
                                                  uint64_t manifest_count, PagedIndexKind kind, Lookup lookup) {
    if (!paged) return std::optional<Probe>();
    auto source = snap.listed_paged_index_source(paged->path, paged->size_bytes);
    if (!source) {
        if (property_sidecar::tolerated(source.error())) return std::optional<Probe>();
        return err(std::move(source).error());
    }
    // The source is a temporary that ends with this statement, so the probe's result must not keep
    // references to it. Each call gets a fresh one, which keeps the learnt value region private to
    // one probe.
    auto probe = lookup(ValueCellSource(std::move(*source), kind));
    if (!probe) {
        if (property_sidecar::tolerated(probe.error())) return std::optional<Probe>();
        return err(std::move(probe).error());
    }
    // A readable companion may still belong to different contents than the manifest describes. If
    // the manifest says 500 keys and the header 499, the answer is dropped, even if it found the
    // key.
    if (probe->report.entry_count != manifest_count) return std::optional<Probe>();
    return std::optional<Probe>(std::move(*probe));
}

StorageResult<std::shared_ptr<const PropertySidecarMap>> load_sidecar(const Snapshot& snap, const std::string& location,
                                                                      bool unique) {
    const auto& cache = snap.sst_cache();
    if (cache) {
        auto hit = cache->get_property_sidecar(location);
        // Both families share one cache keyed by location, and the map is a variant. Testing the
        // held type first keeps the later std::get from throwing; an entry of the other family
        // counts as a miss, and the object is fetched and decoded again.
        if (hit && *hit && (unique ? std::holds_alternative<UniqueSidecar>(**hit)
                                   : std::holds_alternative<EqualitySidecar>(**hit))) {
            return *hit;
        }
    }
    SharedBytes bytes = KORVEL_TRY(snap.get_object_bytes(location));
    std::shared_ptr<const PropertySidecarMap> map;
    if (unique) {
        map = std::make_shared<const PropertySidecarMap>(KORVEL_TRY(property_sidecar::decode_unique(bytes.view())));
        if (cache) cache->insert_unique_sidecar(location, map);
    } else {
        map = std::make_shared<const PropertySidecarMap>(KORVEL_TRY(property_sidecar::decode_equality(bytes.view())));
        if (cache) cache->insert_equality_sidecar(location, map);
    }
    return map;
}
}  // namespace

StorageResult<std::shared_ptr<const PropertySidecarMap>> PropertyReads::load_equality_sidecar(
    const std::string& location) const {
    return load_sidecar(self(), location, false);
}

StorageResult<std::shared_ptr<const PropertySidecarMap>> PropertyReads::load_unique_sidecar(
    const std::string& location) const {
    return load_sidecar(self(), location, true);
}

namespace {
// What tells the two side-car families apart: the probe, its answer and the legacy map.
struct EqualityFamily {
    using Probe = EqualityIndex::Probe;
    using Answer = EqualityAnswer;
    using Sidecar = EqualitySidecar;
    static constexpr const char* kName = "equality";
    static constexpr PagedIndexKind kKind = PagedIndexKind::Equality;
    static StorageResult<Probe> probe(const PagedRangeSource& src, const std::vector<std::string>& keys) {
        return EqualityIndex::lookup_entry(src, keys);
    }
    static Answer& answer(Probe& p) { return p.postings; }
    static StorageResult<std::shared_ptr<const PropertySidecarMap>> load(const Snapshot& snap, const std::string& at) {
        return snap.load_equality_sidecar(at);
    }
};
struct UniqueFamily {
    using Probe = UniqueIndex::Probe;
    using Answer = UniqueAnswer;
    using Sidecar = UniqueSidecar;
    static constexpr const char* kName = "unique";
    static constexpr PagedIndexKind kKind = PagedIndexKind::Unique;
    static StorageResult<Probe> probe(const PagedRangeSource& src, const std::vector<std::string>& keys) {
        return UniqueIndex::lookup(src, keys);
    }
    static Answer& answer(Probe& p) { return p.owners; }
    static StorageResult<std::shared_ptr<const PropertySidecarMap>> load(const Snapshot& snap, const std::string& at) {
        return snap.load_unique_sidecar(at);
    }
};

// One probe of a side-car: its paged companion when usable, else the paged V1 side-car (whose
// header must count the entries the manifest says), else the legacy whole object.
template <class Family, class Descriptor>
StorageResult<typename Family::Answer> sidecar_lookup_past_companion(const Snapshot& snap, const Descriptor& d,
                                                                     uint64_t entries,
                                                                     const std::vector<std::string>& keys);

// The three forms are tried in the order companion, paged V1, legacy object. Only the companion
// may fail quietly; errors from the later two reach the caller, as there is nothing left to fall
// back on.
template <class Family, class Descriptor>
StorageResult<typename Family::Answer> sidecar_lookup(const Snapshot& snap, const Descriptor& d, uint64_t entries,
                                                     const std::vector<std::string>& keys) {
    auto lookup = [&](const PagedRangeSource& src) { return Family::probe(src, keys); };
    auto companion = KORVEL_TRY(try_companion<typename Family::Probe>(snap, d.paged, entries, Family::kKind, lookup));
    if (companion) return std::move(Family::answer(*companion));
    return sidecar_lookup_past_companion<Family>(snap, d, entries, keys);
}

// The paged V1 side-car or the legacy whole object, when the companion cannot answer.
template <class Family, class Descriptor>
StorageResult<typename Family::Answer> sidecar_lookup_past_companion(const Snapshot& snap, const Descriptor& d,
                                                                     uint64_t entries,
                                                                     const std::vector<std::string>& keys) {
    using Answer = typename Family::Answer;
    auto lookup = [&](const PagedRangeSource& src) { return Family::probe(src, keys); };
    const std::string location = snap.location_of(d.path);
    if (d.format == SidecarFormat::PagedV1) {
        auto source = KORVEL_TRY(snap.paged_index_source(location, d.size_bytes));
        auto probe = KORVEL_TRY(lookup(PinnedPagedRangeSource(std::move(source))));
        // Unlike the companion, a V1 side-car with the wrong count is reported as an error. It is
        // an invariant error, so a caller that checks tolerated() can still choose to answer
        // without the index.
        if (probe.report.entry_count != entries) {
            return err(StorageError::invariant(std::string("paged ") + Family::kName +
                                               " entry count mismatch: manifest " + std::to_string(entries) +
                                               ", header " + std::to_string(probe.report.entry_count)));
        }
        return std::move(Family::answer(probe));
    }
    // The whole map is shared through the cache, so matching values are copied out, not moved. A
    // key that is not found is simply left out of the answer, and the manifest's entry count is
    // not compared on this path.
    auto loaded = KORVEL_TRY(Family::load(snap, location));
    const auto& all = std::get<typename Family::Sidecar>(*loaded).entries;
    Answer out;
    for (const auto& k : keys) {
        if (auto it = all.find(k); it != all.end()) out.emplace(k, it->second);
    }
    return out;
}
}  // namespace

StorageResult<EqualityAnswer> PropertyReads::equality_index_lookup(const EqualityIndexDescriptor& d,
                                                             const std::vector<std::string>& keys) const {
    return sidecar_lookup<EqualityFamily>(self(), d, d.distinct_values, keys);
}

StorageResult<void> PropertyReads::equality_index_hits(const EqualityIndexDescriptor& d, const std::vector<std::string>& keys,
                                                  std::pmr::vector<std::pair<size_t, NodeId>>& hits) const {
    // Entries already in `hits` belong to the caller. Remembering the length lets a failed probe
    // remove just what it added.
    const size_t start = hits.size();
    // The companion's postings go straight to `hits`, checked as EqualityIndex::lookup checks
    // them (check_entry), and are taken back when the probe fails or the companion does not
    // agree with the manifest.
    alignas(std::string_view) char scratch[8 * sizeof(std::string_view)];
    // Up to eight key views fit in the stack buffer, which saves a heap allocation for small
    // probes; with more keys the arena takes memory from its upstream resource. The views point
    // into `keys`, which must stay unchanged during the call.
    std::pmr::monotonic_buffer_resource arena(scratch, sizeof scratch);
    const std::pmr::vector<std::string_view> views(keys.begin(), keys.end(), &arena);
    // The position of a found key among `keys`, or none for an answer to no probe.
    auto position = [&](std::string_view key) -> std::optional<size_t> {
        // Binary search makes ascending byte order a precondition on `keys`. With keys {"a", "c"},
        // "c" gives 1 and "b" gives none; for a repeated key the first position is reported.
        const size_t i = static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin());
        if (i == keys.size() || keys[i] != key) return std::nullopt;
        return i;
    };
    auto take = [&](std::string_view key, std::string_view value) -> StorageResult<void> {
        // The check has to precede the copy loop, which steps through the value 16 bytes at a time
        // and would read past its end if the length were not a multiple of 16. A 48-byte value
        // yields three hits with the same position.
        KORVEL_TRY(EqualityIndex::check_entry(key, value));
        const auto i = position(key);
        if (!i) return {};
        for (size_t at = 0; at < value.size(); at += 16) {
            NodeId id;
            std::memcpy(id.bytes.data(), value.data() + at, 16);
            hits.emplace_back(*i, id);
        }
        return {};
    };
    struct Streamed {
        PagedLookupReport report;
    };
    auto lookup = [&](const PagedRangeSource& src) -> StorageResult<Streamed> {
        return Streamed{KORVEL_TRY(paged_index::lookup_each(std::nullopt, src, views, 0, PagedIndexKind::Equality, take))};
    };
    auto streamed = try_companion<Streamed>(self(), d.paged, d.distinct_values, PagedIndexKind::Equality, lookup);
    if (streamed && *streamed) return {};
    // Ids are appended while the probe is still running, so a late failure or a count mismatch
    // leaves some behind. They are removed before the fallback runs, which would otherwise add
    // them twice, and before an error is returned.
    hits.erase(hits.begin() + static_cast<std::ptrdiff_t>(start), hits.end());
    if (!streamed) return err(std::move(streamed).error());
    // The companion has just been tried, so the lookup continues past it instead of probing it a
    // second time.
    for (const auto& [key, ids] : KORVEL_TRY(sidecar_lookup_past_companion<EqualityFamily>(self(), d, d.distinct_values, keys))) {
        if (const auto at = position(key))
            for (const NodeId& id : ids) hits.emplace_back(*at, id);
    }
    return {};
}

StorageResult<UniqueAnswer> PropertyReads::unique_index_lookup(
    const UniquePropertyIndexDescriptor& d, const std::vector<std::string>& keys) const {
    return sidecar_lookup<UniqueFamily>(self(), d, d.entry_count, keys);
}

// ---- Unique owners.

StorageResult<std::optional<std::vector<NodeId>>> PropertyReads::unique_owner_lookup(
    std::string_view label, std::string_view property, const Value& value) const {
    // No value in the result means this path cannot decide and the caller should use the other
    // indexes: either the snapshot has no unique index or the value forms no unique key. An empty
    // list is a real answer, namely that no node owns the key.
    if (!self().unique_) return std::optional<std::vector<NodeId>>();
    auto key = UniqueKey::from_values({value});
    if (!key) return std::optional<std::vector<NodeId>>();
    const UniqueConstraintKey constraint{std::string(label), {std::string(property)}};
    // An empty result at this point means the constraint has not been filled yet. It is then
    // filled by a scan and asked again, so the first lookup for a constraint bears the cost of
    // that scan; a second empty result can only be an internal error.
    auto owners = KORVEL_TRY(self().unique_->lookup_owner(constraint, *key));
    if (owners) return owners;
    // A snapshot carries the index exactly when it was taken with staged node writes.
    KORVEL_TRY(fill_unique_constraint(*self().unique_, constraint, true));
    owners = KORVEL_TRY(self().unique_->lookup_owner(constraint, *key));
    if (!owners) return err(StorageError::invariant("transactional property map was just populated"));
    return owners;
}

StorageResult<void> PropertyReads::fill_unique_constraint(MemUniqueIndex& index, const UniqueConstraintKey& constraint,
                                                     bool includes_staged) const {
    // Complete means every node the constraint covers: with an empty label, labelled or not.
    auto scanned = KORVEL_TRY(constraint.label.empty() ? self().scan_all_nodes() : self().scan_label(constraint.label));
    std::vector<std::pair<NodeId, std::optional<UniqueKey>>> keyed;
    keyed.reserve(scanned.size());
    for (const auto& node : scanned) {
        // A node without a complete key is passed on with an empty optional rather than left out,
        // so the install sees every node that was scanned.
        keyed.emplace_back(node.id, UniqueKey::collect_parts(node.properties, constraint.properties));
    }
    return index.install_scanned_map(constraint, keyed, includes_staged);
}

// ---- Index-only node ids.

StorageResult<PostingsPrefix> PropertyReads::equality_postings_prefix(const EqualityIndexDescriptor& d,
                                                                 const std::string& key,
                                                                 std::optional<uint64_t> read_limit) const {
    if (d.paged) {
        auto source = self().paged_index_source(self().location_of(d.paged->path), d.paged->size_bytes);
        if (source) {
            // One key is probed with read_limit as its cap, so a value shared by very many nodes
            // need not have all its postings loaded.
            auto probe = EqualityIndex::lookup(read_limit, PinnedPagedRangeSource(std::move(*source)), {key});
            if (probe && probe->report.entry_count == d.distinct_values) {
                PostingsPrefix out;
                // The count comes from the report's value_bytes, not from the ids returned: 4000
                // bytes stand for 250 ids. That lets a caller test a candidate cap against the
                // size of the list without reading it all.
                out.full_count = probe->report.value_bytes / 16;
                out.cut_short = probe->report.value_cap_hit;
                out.answer = std::make_shared<const EqualityAnswer>(std::move(probe->postings));
                return out;
            }
            // A tolerated failure or a header count that differs from the manifest falls through
            // to the uncapped lookup below.
            if (!probe && !property_sidecar::tolerated(probe.error())) return err(std::move(probe).error());
        } else if (!property_sidecar::tolerated(source.error())) {
            return err(std::move(source).error());
        }
    }
    PostingsPrefix out;
    out.answer = std::make_shared<const EqualityAnswer>(KORVEL_TRY(equality_index_lookup(d, {key})));
    // There is one key, so the loop adds the size of at most one list. This path reads the list in
    // full, which is why cut_short is left unset.
    for (const auto& [k, ids] : *out.answer) out.full_count += ids.size();
    return out;
}

namespace {
// An ascending list of candidate ids with a cursor.
struct CandidateSource {
    std::vector<NodeId> ids;
    size_t at = 0;
    bool from_equality = false;
    bool cut_short = false;
    bool done() const { return at >= ids.size(); }
};

// Clamps at the largest value instead of wrapping. A wrapped sum would look small and slip under
// the candidate cap.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
}  // namespace

StorageResult<IndexedIds> PropertyReads::indexed_node_ids_by_property_value(
    std::string_view label, std::string_view property, const Value& value,
    std::optional<uint64_t> limit, std::optional<uint64_t> candidate_cap,
    std::optional<uint64_t> prefix_length) const {
    ProfileGuard scope("Snapshot::indexed_node_ids_by_property_value");
    // Returned wherever the indexes cannot decide: an undeclared property, a value without a key,
    // a covering table without a suitable side-car, a tolerated probe error, or too many
    // candidates. It must not be read as "no node matches", which is an explicit Ids answer with
    // an empty list.
    const IndexedIds none;
    auto declared_in = [&](const LabelDef& def) {
        for (const auto& p : def.properties) {
            if (p.name == property && (p.indexed || p.unique)) return true;
        }
        return false;
    };
    const auto& labels = self().manifest().schema.labels;
    bool declared = false;
    if (!label.empty()) {
        auto it = labels.find(label);
        declared = it != labels.end() && declared_in(it->second);
    } else {
        // With no label given, one label that declares the property is enough to go on.
        // Completeness is not decided here but by the table loop below, which then demands a
        // side-car from every node table.
        for (const auto& [name, def] : labels) declared = declared || declared_in(def);
    }
    if (!declared) return none;
    if ((limit && *limit == 0) || value.kind() == Value::Kind::Null) return IndexedIds{IndexedIds::Kind::Ids, {}};
    auto key = equality_key(value);
    if (!key) return none;
    // The most specific bound wins: an explicit prefix length, then the result limit, then the
    // candidate cap. With none of them the postings are read in full.
    const std::optional<uint64_t> read_limit = prefix_length ? prefix_length : limit ? limit : candidate_cap;

    std::vector<CandidateSource> sources;
    std::optional<uint64_t> known_total;
    bool cut_without_source = false;
    auto owners = KORVEL_TRY(unique_owner_lookup(label, property, value));
    if (owners) {
        // The merge below compares only the head of each list, so it needs ascending ids; a repeat
        // within one list would come out twice.
        std::sort(owners->begin(), owners->end());
        owners->erase(std::unique(owners->begin(), owners->end()), owners->end());
        sources.push_back(CandidateSource{std::move(*owners)});
    } else {
        // Every covering table must offer an equality side-car that accepts the value.
        std::vector<const EqualityIndexDescriptor*> choices;
        // A single covering table without a usable side-car ends the attempt, because its matching
        // nodes would be missing from the result unnoticed. Values other than strings and booleans
        // are refused as soon as one table covers the label, and booleans also need the ScalarV1
        // encoding.
        for (size_t pos : self().node_sst_positions()) {
            if (!label.empty() && !sst_covers_label(pos, label)) continue;
            const auto* e = complete_equality_sidecar(self().manifest().ssts[pos], property);
            const bool accepts = e != nullptr && (value.kind() == Value::Kind::Str ||
                                                  (value.kind() == Value::Kind::Bool &&
                                                   e->key_encoding == EqualityKeyEncoding::ScalarV1));
            if (!accepts) return none;
            choices.push_back(e);
        }
        auto mem = KORVEL_TRY(memtable_property_candidates(label, property));
        known_total = 0;
        if (const OwnerIdList* ids = mem->find(*key); ids != nullptr && !ids->empty()) {
            known_total = ids->size();
            sources.push_back(CandidateSource{*ids});
        }
        for (const auto* e : choices) {
            std::string probe_key = *key;
            // Side-cars with the other encoding are keyed by the plain text, while the memtable
            // map and ScalarV1 side-cars use the equality key. The key is therefore chosen per
            // table.
            if (e->key_encoding != EqualityKeyEncoding::ScalarV1) {
                const auto* text = value.get_if<std::string>();
                if (text == nullptr) return err(StorageError::invariant("sidecar compatibility checked above"));
                probe_key = *text;
            }
            auto got = equality_postings_prefix(*e, probe_key, read_limit);
            if (!got) {
                if (property_sidecar::tolerated(got.error())) return none;
                return err(std::move(got).error());
            }
            known_total = saturating_add(*known_total, got->full_count);
            auto hit = got->answer->find(probe_key);
            if (hit != got->answer->end() && !hit->second.empty()) {
                sources.push_back(CandidateSource{hit->second, 0, true, got->cut_short});
            } else if (got->cut_short) {
                // The cap was hit but no ids came back, so there is no boundary to judge the
                // result by. Any id could be missing, and the flag turns the final id list into
                // Unconfirmed.
                cut_without_source = true;
            }
        }
    }
    if (candidate_cap) {
        uint64_t total = 0;
        // The known total includes postings that were not read, and it counts a node once per
        // source that lists it. It can therefore exceed the number of distinct candidates, which
        // makes the cap refuse early rather than late.
        if (known_total) {
            total = *known_total;
        } else {
            for (const auto& s : sources) total = saturating_add(total, s.ids.size() - s.at);
        }
        if (total > *candidate_cap) return none;
    }
    const uint64_t cap = limit.value_or(std::numeric_limits<uint64_t>::max());
    std::vector<NodeId> output;
    while (output.size() < cap) {
        std::vector<NodeId> batch;
        // A batch asks for no more ids than results are still wanted, up to 256. With a limit of
        // 10 and 7 of the first 10 confirmed, the next batch has 3. So when the output fills up,
        // its last id is also the last one taken from the sources.
        const uint64_t room = std::min<uint64_t>(cap - output.size(), 256);
        while (batch.size() < room) {
            const NodeId* smallest = nullptr;
            for (const auto& s : sources) {
                if (!s.done() && (smallest == nullptr || s.ids[s.at] < *smallest)) smallest = &s.ids[s.at];
            }
            if (smallest == nullptr) break;
            const NodeId id = *smallest;
            batch.push_back(id);
            // Every source whose head equals the chosen id moves on, which removes duplicates
            // across sources: [3, 7] and [3, 9] give 3, 7, 9.
            for (auto& s : sources) {
                if (!s.done() && s.ids[s.at] == id) ++s.at;
            }
        }
        if (batch.empty()) break;
        // Postings and memtable candidates may be out of date, so each node is looked up and its
        // current value compared. Results stay in ascending order because nodes[i] answers
        // batch[i].
        auto nodes = KORVEL_TRY(self().batch_lookup_nodes(label, batch));
        for (size_t i = 0; i < nodes.size() && output.size() < cap; ++i) {
            if (!nodes[i]) continue;
            auto p = nodes[i]->properties.find(property);
            if (p != nodes[i]->properties.end() && p->second == value) output.push_back(batch[i]);
        }
    }
    const IndexedIds unconfirmed{IndexedIds::Kind::Unconfirmed, {}};
    // The sources ran dry before the limit was met. If any list was cut short, the unread rest
    // might hold further matches, so the shorter result cannot be presented as complete.
    if (output.size() < cap) {
        if (cut_without_source) return unconfirmed;
        for (const auto& s : sources) {
            if (s.from_equality && s.cut_short) return unconfirmed;
        }
        return IndexedIds{IndexedIds::Kind::Ids, std::move(output)};
    }
    if (output.empty()) return err(StorageError::invariant("a full equality prefix has a confirmed cutoff"));
    if (cut_without_source) return unconfirmed;
    for (const auto& s : sources) {
        if (!s.from_equality || !s.cut_short) continue;
        if (s.ids.empty()) return unconfirmed;
        // Ids left unread in a cut list lie beyond its last read id. Say a cut list read [1, 4],
        // another source has [2, 9], and with limit 3 node 4 no longer matches: the output is 1,
        // 2, 9, but the cut list might hold 5. Its boundary 4 is below 9, so the answer is
        // Unconfirmed. Had 4 matched, the output would end at 4 and stand.
        const NodeId& boundary = s.done() ? s.ids.back() : s.ids[s.at];
        if (boundary < output.back()) return unconfirmed;
    }
    return IndexedIds{IndexedIds::Kind::Ids, std::move(output)};
}

}  // namespace korvel
