#include "storage/ingest/writer_session.h"

#include <algorithm>
#include <set>

#include "core/memory_return.h"
#include "core/query_deadline.h"
#include "core/runtime/free_beside.h"
#include "core/write_records.h"
#include "storage/memtable/edge_types.h"
#include "storage/read/edge_adjacency.h"

namespace korvel {

WriterSession::WriterSession(RecoveredState state)
    : committer_(std::move(state.store), state.identity, state.next_wal_seq, state.snapshot_every),
      versions_(state) {}

WriterSession::~WriterSession() = default;

StorageResult<std::unique_ptr<WriterSession>> WriterSession::open(const NamespaceStore& store) {
    keep_large_allocations_mapped();
    // The process-wide caches come first, in this order; each is built once per process.
    std::shared_ptr<SstCache> sst_cache = SstCache::global_init();
    std::shared_ptr<NodeCache> node_cache = NodeCache::global();
    edge_adjacency::process_cache();
    RecoveredState recovered = KORVEL_TRY(recovery::open_and_recover(store));
    const bool memtable_empty = recovered.memtable.empty();
    auto session = std::make_unique<WriterSession>(std::move(recovered));
    session->sst_cache_ = std::move(sst_cache);
    session->node_cache_ = std::move(node_cache);
    // Every label a node may carry is counted (declared, in the dictionary or scoping a node
    // table), not only the declared ones: the cache answers 0 for a label its map lacks.
    if (memtable_empty) {
        if (auto counts = session->snapshot().metadata_counts()) {
            auto generation = session->versions_.generation_state();
            generation->insert_counts(generation->generation(), counts->first,
                                      std::move(counts->second));
        }
    }
    session->prune_caches();
    return session;
}

void WriterSession::prune_caches() {
    if (sst_cache_) sst_cache_->prune_to_manifest(store().paths.join({}), manifest_state().manifest);
}

template <class Record>
RecordBytes WriterSession::record_bytes(const Record& rec) {
    // Written into one kept buffer, then copied at its exact size: a staged record is held until
    // the next flush, and a text grown by doubling would hold up to twice its bytes.
    rec.write_json(record_text_);
    return std::make_shared<const std::string>(record_text_);
}

StorageResult<uint64_t> WriterSession::upsert_node(const NodeId& id,
                                                   const std::vector<std::string>& labels,
                                                   PropertyMap properties,
                                                   std::optional<uint64_t> schema_version) {
    // A record whose JSON could not be read back would make the node unreadable forever.
    KORVEL_TRY(check_storable(properties));
    KORVEL_TRY(limits_.check_node(id, properties, manifest_state().manifest.schema));
    uint64_t lsn = versions_.take_lsn();
    NodeWriteRecord rec;
    for (const auto& name : labels) rec.labels.push_back(versions_.intern_label(name));
    std::sort(rec.labels.begin(), rec.labels.end());
    rec.labels.erase(std::unique(rec.labels.begin(), rec.labels.end()), rec.labels.end());
    rec.schema_version = schema_version.value_or(manifest_state().manifest.schema.version);
    rec.properties = std::move(properties);
    auto bytes = record_bytes(rec);
    // Encoded first and added last, so a failing index update leaves nothing staged: a staged
    // write the index does not know would let a later write take its unique key.
    auto prepared = KORVEL_TRY(StagedBatch::prepare(WalEntry{MemKey::node(id), bytes, lsn}));
    std::vector<std::string> names;
    for (uint32_t l : rec.labels) names.push_back(*versions_.label_dict().name_of(l));
    KORVEL_TRY(constraints_.staged_upsert(id, names, rec.properties));
    staged_.add(std::move(prepared), rec.labels);
    return lsn;
}

StorageResult<void> WriterSession::upsert_nodes(const std::vector<std::string>& labels,
                                                std::vector<NodeUpsert> writes,
                                                std::optional<uint64_t> schema_version) {
    std::vector<StagedBatch::Prepared> staged;
    staged.reserve(writes.size());
    NodeWriteRecord rec;
    std::vector<std::string> names;
    bool interned = false;
    auto each = [&](NodeUpsert& w) -> StorageResult<void> {
        KORVEL_TRY(check_storable(w.properties));
        KORVEL_TRY(limits_.check_node(w.id, w.properties, manifest_state().manifest.schema));
        uint64_t lsn = versions_.take_lsn();
        // Interned where the first single call would intern them, never before.
        if (!interned) {
            for (const auto& name : labels) rec.labels.push_back(versions_.intern_label(name));
            std::sort(rec.labels.begin(), rec.labels.end());
            rec.labels.erase(std::unique(rec.labels.begin(), rec.labels.end()), rec.labels.end());
            for (uint32_t l : rec.labels) names.push_back(*versions_.label_dict().name_of(l));
            interned = true;
        }
        rec.schema_version = schema_version.value_or(manifest_state().manifest.schema.version);
        rec.properties = std::move(w.properties);
        auto bytes = record_bytes(rec);
        auto prepared = KORVEL_TRY(StagedBatch::prepare(WalEntry{MemKey::node(w.id), bytes, lsn}));
        KORVEL_TRY(constraints_.staged_upsert(w.id, names, rec.properties));
        staged.push_back(std::move(prepared));
        return {};
    };
    StorageResult<void> result;
    size_t done = 0;
    for (auto& w : writes) {
        // A cancelled call stops between rows; its caller takes back what it staged.
        if ((++done & 4095u) == 0 && !(result = query_deadline::check())) break;
        result = each(w);
        if (!result) break;
    }
    // A cancelled call is taken back whole: staging its rows first would only delay that.
    if (result.ok() || !stops_the_call(result.error())) {
        auto added = staged_.add_all(std::move(staged), rec.labels);
        if (added.ok()) return result;
        result = std::move(added);
    }
    index_ahead_of_batch_ = true;
    return result;
}

StorageResult<void> WriterSession::upsert_edges(const std::string& edge_type,
                                                std::vector<EdgeUpsert> writes,
                                                std::optional<uint64_t> schema_version) {
    std::vector<StagedBatch::Prepared> staged;
    staged.reserve(writes.size());
    EdgeWriteRecord rec;
    auto each = [&](EdgeUpsert& w) -> StorageResult<void> {
        KORVEL_TRY(check_storable(w.properties));
        uint64_t lsn = versions_.take_lsn();
        rec.properties = std::move(w.properties);
        rec.schema_version = schema_version.value_or(manifest_state().manifest.schema.version);
        auto bytes = record_bytes(rec);
        KORVEL_TRY(limits_.check_edge(edge_type, w.src, w.dst, rec.properties, bytes->size()));
        staged.push_back(KORVEL_TRY(
            StagedBatch::prepare(WalEntry{MemKey::edge(edge_type, w.src, w.dst), bytes, lsn})));
        return {};
    };
    StorageResult<void> result;
    size_t done = 0;
    for (auto& w : writes) {
        // A cancelled call stops between rows; its caller takes back what it staged.
        if ((++done & 4095u) == 0 && !(result = query_deadline::check())) break;
        result = each(w);
        if (!result) break;
    }
    // As for nodes; edges have no unique index to settle.
    if (!result.ok() && stops_the_call(result.error())) return result;
    KORVEL_TRY(staged_.add_all(std::move(staged)));
    return result;
}

StorageResult<uint64_t> WriterSession::tombstone_node(const NodeId& id) {
    uint64_t lsn = versions_.take_lsn();
    auto prepared = KORVEL_TRY(StagedBatch::prepare(WalEntry{MemKey::node(id), nullptr, lsn}));
    KORVEL_TRY(constraints_.staged_tombstone(id));
    staged_.add(std::move(prepared));
    return lsn;
}

StorageResult<uint64_t> WriterSession::upsert_edge(const std::string& edge_type,
                                                   const NodeId& src, const NodeId& dst,
                                                   PropertyMap properties,
                                                   std::optional<uint64_t> schema_version) {
    KORVEL_TRY(check_storable(properties));
    uint64_t lsn = versions_.take_lsn();
    EdgeWriteRecord rec;
    rec.properties = std::move(properties);
    rec.schema_version = schema_version.value_or(manifest_state().manifest.schema.version);
    auto bytes = record_bytes(rec);
    KORVEL_TRY(limits_.check_edge(edge_type, src, dst, rec.properties, bytes->size()));
    KORVEL_TRY(staged_.stage(WalEntry{MemKey::edge(edge_type, src, dst), bytes, lsn}));
    return lsn;
}

StorageResult<uint64_t> WriterSession::tombstone_edge(const std::string& edge_type,
                                                      const NodeId& src, const NodeId& dst) {
    uint64_t lsn = versions_.take_lsn();
    KORVEL_TRY(staged_.stage(WalEntry{MemKey::edge(edge_type, src, dst), nullptr, lsn}));
    return lsn;
}

NodeId WriterSession::generate_node_id() {
    generated_ids_.push_back(NodeId::generate());
    return generated_ids_.back();
}

StorageResult<void> WriterSession::discard_pending() {
    committer_.abandon();
    limits_.end_batch();
    staged_.clear();
    generated_ids_.clear();
    index_ahead_of_batch_ = false;
    return constraints_.discarded();
}

bool WriterSession::stops_the_call(const StorageError& e) {
    return e.is<storage_error::Cancelled>() || e.is<storage_error::Timeout>();
}

StorageResult<Savepoint> WriterSession::savepoint() {
    uint64_t token = KORVEL_TRY(constraints_.begin_savepoint());
    return Savepoint{staged_.mark(), token};
}

StorageResult<void> WriterSession::rollback_to(const Savepoint& sp) {
    // The batch is checked first: a savepoint of an earlier batch must change nothing.
    if (!staged_.holds(sp.batch)) {
        return err(StorageError::invariant("savepoint of an earlier staged batch"));
    }
    // The batch is what a commit makes durable: it comes back even when the index cannot.
    auto index = constraints_.rolled_back_to(sp.unique_token);
    // A cancelled load or merge may drop millions of writes here: they are freed off the
    // caller's thread, which then returns (and raises) at once.
    MemtableView dropped = staged_.overlay();
    staged_.restore(sp.batch);
    if (dropped->size() >= kReturnMemoryAboveRows && dropped != staged_.overlay()) free_beside(std::move(dropped));
    // Back as at the savepoint, or refusing every later use when it could not come back.
    index_ahead_of_batch_ = false;
    return index;
}

Snapshot WriterSession::unbound_snapshot() const {
    Snapshot snap = versions_.unbound_snapshot(committer_.store());
    snap.set_sst_cache(sst_cache_);
    snap.share_opened_indexes(opened_indexes_);
    return snap;
}

Snapshot WriterSession::snapshot() const {
    Snapshot snap = unbound_snapshot();
    if (node_cache_) snap.set_shared_node_cache(node_cache_, node_cache_base_);
    snap.bind_generation(versions_.generation_state());
    return snap;
}

Snapshot WriterSession::snapshot_with_pending() const {
    if (staged_.overlay()->empty()) return snapshot();
    Snapshot snap = unbound_snapshot();
    snap.set_overlay(staged_.overlay());
    // Answers that see staged node writes must not reach the process-wide node cache.
    if (staged_.has_node_writes()) {
        snap.attach_unique_index(constraints_.index());
        return snap;
    }
    if (node_cache_) snap.set_shared_node_cache(node_cache_, node_cache_base_);
    snap.bind_generation(versions_.generation_state());
    return snap;
}

StorageResult<UniqueCheck> WriterSession::reserve_unique_keys(
    const std::string& label, std::vector<std::pair<std::string, Value>> pairs,
    const std::optional<NodeId>& exclude) {
    return constraints_.reserve(label, std::move(pairs), exclude,
                                [this] { return snapshot_with_pending(); },
                                staged_.has_node_writes());
}

StorageResult<std::vector<std::optional<ResolvedNode>>> WriterSession::reserve_unique_keys_batch(
    const std::string& label, const std::string& property,
    const std::vector<std::string>& values) {
    return constraints_.reserve_batch(label, property, values, snapshot(),
                                      *staged_.overlay(), staged_.has_node_writes(),
                                      versions_.label_dict());
}

StorageResult<StagedState<NodeRecord>> WriterSession::staged_node(const NodeId& id) const {
    using State = StagedState<NodeRecord>;
    const MemEntry* entry = staged_.overlay()->get(MemKey::node(id));
    if (entry == nullptr) return State{};
    if (entry->is_tombstone()) return State{State::Kind::Tombstone, {}};
    auto rec = NodeWriteRecord::from_json(*entry->record);
    if (!rec.ok()) return err(StorageError(std::move(rec).error()));
    NodeRecord out{id, {}, std::move(rec->properties), entry->lsn, rec->schema_version};
    for (uint32_t l : rec->labels) {
        const std::string* name = versions_.label_dict().name_of(l);
        if (name == nullptr) {
            return err(StorageError::invariant("staged node " + id.to_string() +
                                               " references unknown label id " +
                                               std::to_string(l)));
        }
        out.labels.insert(*name);
    }
    return State{State::Kind::Staged, std::move(out)};
}

StorageResult<StagedState<EdgeRecord>> WriterSession::staged_edge(const std::string& edge_type,
                                                                  const NodeId& src,
                                                                  const NodeId& dst) const {
    using State = StagedState<EdgeRecord>;
    const MemEntry* entry = staged_.overlay()->get(MemKey::edge(edge_type, src, dst));
    if (entry == nullptr) return State{};
    if (entry->is_tombstone()) return State{State::Kind::Tombstone, {}};
    auto rec = EdgeWriteRecord::from_json(*entry->record);
    if (!rec.ok()) return err(StorageError(std::move(rec).error()));
    return State{State::Kind::Staged,
                 EdgeRecord{edge_type, src, dst, std::move(rec->properties), entry->lsn}};
}

std::vector<std::string> WriterSession::edge_type_names() const {
    std::set<std::string> names;
    const Manifest& manifest = manifest_state().manifest;
    for (const auto& [name, def] : manifest.schema.edge_types) names.insert(name);
    for (std::string& name : memtable_edge_types(versions_.memtable())) names.insert(std::move(name));
    staged_.add_edge_types(names);
    for (const auto& d : manifest.ssts) {
        if (d.kind == SstKind::EdgesFwd || d.kind == SstKind::EdgesInv) names.insert(d.scope);
    }
    return {names.begin(), names.end()};
}

}  // namespace korvel
