// Node lookups by id: one node through the two node caches, the memtable and the candidate
// tables; many nodes through the caches, the memtable and every covering table, each table read
// through its exact node records when it can answer, else from its Parquet rows.
#include <arrow/record_batch.h>
#include <arrow/util/byte_size.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <memory_resource>
#include <unordered_map>
#include <unordered_set>

#include "core/little_endian.h"
#include "core/profile.h"
#include "core/query_deadline.h"
#include "storage/read/exact_node_record.h"
#include "storage/read/node_row_decode.h"
#include "storage/read/node_table_access.h"
#include "storage/read/pinned_paged_source.h"
#include "storage/read/snapshot.h"
#include "storage/sst/nodes/arrow_bytes.h"
#include "storage/sst/paged_index/paged_lookup.h"

namespace korvel {
namespace {

using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// One allocation that both cache levels share; null for an absent node.
std::shared_ptr<const CachedNode> to_cached(const std::optional<NodeRecord>& n) {
    if (!n) return nullptr;
    return std::make_shared<const CachedNode>(CachedNode{n->id, n->lsn, n->schema_version, n->labels, n->properties});
}

std::optional<NodeRecord> from_cached(const std::shared_ptr<const CachedNode>& n) {
    if (!n) return std::nullopt;
    return NodeRecord{n->id, n->labels, n->properties, n->lsn, n->schema_version};
}

std::optional<NodeRecord> with_label(std::optional<NodeRecord> n, std::string_view label) {
    if (n && !label.empty() &&
        std::none_of(n->labels.begin(), n->labels.end(), [&](const std::string& l) { return l == label; }))
        n.reset();
    return n;
}

// The memtable or overlay version of a node, decoded (labels without a fallback).
StorageResult<std::optional<NodeVersion>> memtable_version(const Snapshot& snap, const NodeId& id) {
    auto entry = snap.memtable_node_entry(id);
    if (!entry) return std::optional<NodeVersion>();
    if (entry->is_tombstone()) return std::optional<NodeVersion>(NodeVersion{entry->lsn, std::nullopt});
    auto rec = KORVEL_TRY(nodes::decode_write_record(id, entry->lsn, *entry->record,
                                                     snap.manifest().label_dict.names(), ""));
    return std::optional<NodeVersion>(NodeVersion{entry->lsn, std::move(rec)});
}

void keep_newer(std::optional<NodeVersion>& best, const PointOutcome& found) {
    if (found.kind == PointOutcome::Kind::NotFound) return;
    if (best && best->lsn >= found.lsn) return;
    best = NodeVersion{found.lsn, found.record};
}

// The row groups of `id` when the client cache holds every one of them decoded.
StorageResult<std::optional<Batches>> cached_point_groups(const Snapshot& snap, const SstDescriptor& d,
                                                          const NodeId& id) {
    if (!snap.sst_cache()) return std::optional<Batches>();
    const std::string path = snap.location_of(d.path);
    auto meta = snap.sst_cache()->get_parquet_metadata(path);
    if (!meta) return std::optional<Batches>();
    const ParquetMetadata metadata = std::const_pointer_cast<parquet::FileMetaData>(*meta);
    const nodes::IdBounds bounds{d.min_key, d.max_key};
    const std::vector<int> groups = KORVEL_TRY(nodes::row_groups_for_node_ids(*metadata, {id}, &bounds));
    auto schema = KORVEL_TRY(node_tables::arrow_schema(metadata));
    Batches out;
    for (int g : groups) {
        auto hit = snap.sst_cache()->get_decoded_row_group(path, static_cast<uint64_t>(g));
        if (!hit) return std::optional<Batches>();
        auto batches = node_tables::from_decoded(schema, **hit);
        if (!batches) return std::optional<Batches>();
        for (auto& b : *batches) out.push_back(std::move(b));
    }
    return std::optional<Batches>(std::move(out));
}

// ---- batched reads of one table ------------------------------------------------------------

enum class TableRead { Merged, FallBack };

bool usable_locator(const SstDescriptor& d) {
    return d.node_locator && d.node_locator->path.ends_with(".nloc2") &&
           d.node_locator->entry_count == d.row_count;
}

std::vector<std::string> id_keys(const std::vector<NodeId>& sorted) {
    std::vector<std::string> keys;
    keys.reserve(sorted.size());
    for (const NodeId& id : sorted) keys.emplace_back(id.as_bytes());
    return keys;
}

void count_lookup(const Snapshot& snap, const PagedLookupReport& r) {
    node_tables::count(snap, node_tables::kIndexLookups, 1);
    node_tables::count(snap, node_tables::kIndexPagesRead, r.pages_read);
    node_tables::count(snap, node_tables::kIndexLeafEntries, r.leaf_entries);
    node_tables::count(snap, node_tables::kIndexBytesRead, r.bytes_read);
}

// Which loaded pages of a record index the page cache keeps: the header and the internal
// pages, which route every probe. Leaves and value pages hold records that are decoded into
// the node caches at once; kept raw as well they would take the room of the pages other
// probes read again (an equality index's leaves, say) for records rarely asked twice.
std::shared_ptr<const std::function<bool(uint64_t, std::string_view)>> record_pages_kept(const PagedIndexHeader& h,
                                                                                       uint64_t base) {
    const uint64_t first_page = base + paged_index::kHeaderSize;
    const uint64_t values = h.value_region_offset > UINT64_MAX - base ? UINT64_MAX : base + h.value_region_offset;
    return std::make_shared<const std::function<bool(uint64_t, std::string_view)>>(
        [first_page, values](uint64_t start, std::string_view bytes) {
            if (start < first_page) return true;
            return start < values && bytes.size() == paged_index::kPageSize &&
                   static_cast<uint8_t>(bytes[0]) == paged_index::kInternalPage;
        });
}

// Ids a batched lookup reads between two looks at the read's limits: a slice of a thousand ids
// reads and decodes in milliseconds, while a whole level of a long expansion can take seconds.
constexpr size_t kIdsPerCheck = 1024;

// The answers of the distinct ids (ascending) put at every position of their id in `ids`: the
// last position of an id takes the node itself, repeats of the id take copies. With a read
// context, looks at its limits every slice of ids (a cut leaves `out` part filled).
StorageResult<void> spread_answers(const std::vector<NodeId>& ids, const std::vector<NodeId>& distinct,
                                   std::span<std::optional<NodeRecord>> found,
                                   std::span<std::optional<NodeRecord>> out, const ReadContext* context) {
    auto look = [&](size_t i) -> StorageResult<void> {
        if (context && i % kIdsPerCheck == kIdsPerCheck - 1) return context->check();
        return {};
    };
    std::vector<size_t> at(ids.size());
    std::vector<size_t> last(distinct.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        KORVEL_TRY(look(i));
        at[i] = static_cast<size_t>(std::lower_bound(distinct.begin(), distinct.end(), ids[i]) - distinct.begin());
        last[at[i]] = i;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        KORVEL_TRY(look(i));
        if (last[at[i]] == i) {
            out[i] = std::move(found[at[i]]);
        } else {
            out[i] = found[at[i]];
        }
    }
    return {};
}

}  // namespace

// A record index as a snapshot opened it: the locator's header, where the record index starts,
// its source and, where its pages are the cache's cells, its header (see RecordPagesSource).
struct RecordIndexOpen {
    PagedIndexHeader locator;
    uint64_t base = 0;
    PinnedObjectRangeSource records;
    std::optional<PagedIndexHeader> header;
    SharedBytes header_bytes;
};

namespace {

// Reads of a record index on the page cache's grid. The cache would only look up and drop its
// leaves and values (see record_pages_kept), so those are read from the store directly, a value
// exactly as long as it is rather than the page around it; the header, read when the index was
// opened, and the internal pages go through the cache. Leaves are the pages numbered below the
// leaf count, as the builder writes them; a page placed otherwise is still read right, only by
// the other way. One lookup at a time.
class RecordPagesSource final : public PagedRangeSource {
public:
    explicit RecordPagesSource(const RecordIndexOpen& open) : open_(open), cached_(open.records) {
        const uint64_t first_page = open.base + paged_index::kHeaderSize;
        leaves_ = {first_page, first_page + uint64_t{open.header->leaf_count} * paged_index::kPageSize};
        const uint64_t offset = open.header->value_region_offset;
        values_ = offset > UINT64_MAX - open.base ? UINT64_MAX : open.base + offset;
    }

    StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) const override {
        if (start == open_.base && end == open_.base + paged_index::kHeaderSize) return open_.header_bytes;
        // One store read on this thread; out-of-bounds ranges get the cache's error.
        if (start < end && end <= cached_.size() && direct({start, end})) return cached_.fetch_range_direct(start, end);
        return RangeCache::read_range(cached_, start, end);
    }
    SourceMemos* memos() const override { return cached_.memos.get(); }
    uint64_t size() const override { return cached_.size(); }
    const std::string& location() const override { return cached_.location(); }
    StorageResult<void> read_ranges(std::span<const ByteRange> ranges, std::span<SharedBytes> out) const override {
        size_t direct_ranges = 0;
        for (const auto& r : ranges) direct_ranges += direct(r) ? 1 : 0;
        if (ranges.size() > 1 && direct_ranges == 0) return RangeCache::read_ranges(cached_, ranges, out);
        if (ranges.size() > 1 && direct_ranges == ranges.size()) {
            // Several store reads in parallel, as the cache runs its misses.
            if (!direct_) {
                direct_ = cached_;
                direct_->cache.reset();
            }
            return RangeCache::read_ranges(*direct_, ranges, out);
        }
        // One range, or routing pages and leaves in one level (not a tree the builder writes):
        // one by one.
        for (size_t i = 0; i < ranges.size(); ++i) out[i] = KORVEL_TRY(read_range(ranges[i].start, ranges[i].end));
        return {};
    }

private:
    bool direct(const ByteRange& r) const {
        return r.start >= values_ || (r.start >= leaves_.start && r.end <= leaves_.end);
    }

    const RecordIndexOpen& open_;
    const PinnedObjectRangeSource& cached_;
    mutable std::optional<PinnedObjectRangeSource> direct_;  // the same object outside the cache
    ByteRange leaves_;
    uint64_t values_;
};

// The exact node-record index: the versions of the wanted ids without opening the table.
StorageResult<TableRead> read_exact_node_records(const Snapshot& snap, const SstDescriptor& d,
                                                 const std::vector<NodeId>& sorted, NodeVersionMap& versions) {
    const NodeLocatorDescriptor& loc = *d.node_locator;
    KORVEL_TRY(snap.read_context().check());
    const auto open = KORVEL_TRY(snap.open_record_index(loc));
    const PagedIndexHeader& locator = open->locator;
    // The ids' bytes as keys, on the stack for a small batch.
    alignas(std::string_view) char scratch[8 * sizeof(std::string_view)];
    std::pmr::monotonic_buffer_resource arena(scratch, sizeof scratch);
    std::pmr::vector<std::string_view> keys(&arena);
    keys.reserve(sorted.size());
    for (const NodeId& id : sorted) keys.push_back(id.as_bytes());
    // Records are decoded as they are found (their bytes live only that long); what the checks
    // below say of the whole answer is decided after the lookup, in the order they are made.
    bool bad_key = false, undecodable = false;
    // A point read's one record waits on the stack too.
    using Decoded = std::pair<NodeId, NodeVersion>;
    alignas(Decoded) char decoded_scratch[2 * sizeof(Decoded)];
    std::pmr::monotonic_buffer_resource decoded_arena(decoded_scratch, sizeof decoded_scratch);
    std::pmr::vector<Decoded> decoded(&decoded_arena);
    decoded.reserve(sorted.size());
    // Compressed records are inflated into one buffer per thread, reused lookup after lookup;
    // one that grew for a large record gives its memory back afterwards.
    thread_local std::string inflated;
    struct Trim {
        ~Trim() {
            if (inflated.capacity() > (size_t{1} << 20)) std::string().swap(inflated);
        }
    } trim;
    const auto& dictionary = snap.manifest().label_dict.names();
    auto take = [&](std::string_view key, std::string_view value) -> StorageResult<void> {
        auto id = NodeId::from_bytes(key);
        if (!id) bad_key = true;
        if (bad_key || undecodable) return {};
        auto rec = exact_node_record::decode_into(value, inflated);
        if (!rec) {
            undecodable = true;
            return {};
        }
        if (!rec->payload) {
            decoded.emplace_back(*id, NodeVersion{rec->lsn, std::nullopt});
            return {};
        }
        auto node = nodes::decode_write_record(*id, rec->lsn, *rec->payload, dictionary, d.scope);
        if (!node) {
            undecodable = true;
            return {};
        }
        decoded.emplace_back(*id, NodeVersion{rec->lsn, std::move(*node)});
        return {};
    };
    auto lookup = [&](const PagedRangeSource& source) {
        return paged_index::lookup_each(std::nullopt, source, keys, open->base, PagedIndexKind::NodeRecord, take);
    };
    const PagedLookupReport report = open->header ? KORVEL_TRY(lookup(RecordPagesSource(*open)))
                                                  : KORVEL_TRY(lookup(PinnedPagedRangeSource(open->records)));
    if (report.entry_count != locator.entry_count)
        return err(StorageError::invariant("node-record index entry count differs from locator prefix"));
    if (bad_key) return err(StorageError::invariant("node-record paged-index key is not 16 bytes"));
    if (report.entry_count != loc.entry_count) return TableRead::FallBack;
    // All or nothing: one undecodable record sends the whole table to its rows.
    if (undecodable) return TableRead::FallBack;
    count_lookup(snap, report);
    for (auto& [id, v] : decoded) nodes::merge_version(versions, id, std::move(v));
    return TableRead::Merged;
}

// `id`'s version in one table, or NotFound.
StorageResult<PointOutcome> point_read_table(const Snapshot& snap, const SstDescriptor& d, const NodeId& id) {
    const auto& dictionary = snap.manifest().label_dict.names();
    if (auto cached = KORVEL_TRY(cached_point_groups(snap, d, id)))
        return nodes::decode_node_row(*cached, snap.declared_label_def(d.scope).properties, id, dictionary,
                                      d.scope);
    if (!KORVEL_TRY(snap.load_bloom(d, id))) return PointOutcome{};
    // The table's exact record of `id` answers as its row would, from one index leaf and one
    // record instead of a decoded row group; the rows answer when the index cannot.
    if (usable_locator(d)) {
        alignas(std::max_align_t) char scratch[512];
        std::pmr::monotonic_buffer_resource arena(scratch, sizeof scratch);
        NodeVersionMap versions(&arena);
        auto exact = read_exact_node_records(snap, d, {id}, versions);
        if (exact && *exact == TableRead::Merged) {
            auto v = versions.find(id);
            if (v == versions.end()) return PointOutcome{};
            if (!v->second.record) return PointOutcome{PointOutcome::Kind::Tombstone, v->second.lsn, std::nullopt};
            return PointOutcome{PointOutcome::Kind::Live, v->second.lsn, std::move(v->second.record)};
        }
        if (!exact && !node_tables::recoverable_index_error(exact.error())) return err(std::move(exact).error());
    }
    const LabelDef label = snap.declared_label_def(d.scope);
    const nodes::IdBounds bounds{d.min_key, d.max_key};
    const std::string path = snap.location_of(d.path);
    if (snap.sst_cache() && d.size_bytes < snap.range_read_threshold()) {
        // The row groups read whole are kept decoded in the client cache, so the next point
        // lookups in them are answered from memory (the cached path above).
        const ParquetMetadata metadata = KORVEL_TRY(node_tables::load_metadata(snap, d));
        NodeTableFile table = KORVEL_TRY(node_tables::open(snap, d, label, metadata));
        const std::vector<int> groups = KORVEL_TRY(nodes::row_groups_for_node_ids(*metadata, {id}, &bounds));
        if (groups.empty()) return PointOutcome{};
        auto read = KORVEL_TRY(nodes::read_row_groups_with_metadata(table.file, metadata, groups));
        Batches batches;
        for (auto& g : read) {
            snap.sst_cache()->insert_decoded_row_group(path, static_cast<uint64_t>(g.row_group),
                                                       node_tables::to_decoded(g.batches));
            for (auto& b : g.batches) batches.push_back(std::move(b));
        }
        return nodes::decode_node_row(batches, label.properties, id, dictionary, d.scope);
    }
    std::optional<SharedBytes> whole;
    if (snap.sst_cache()) whole = snap.sst_cache()->get_object_bytes(path);
    if (!whole && d.size_bytes < snap.range_read_threshold()) whole = KORVEL_TRY(snap.read_object(d));
    if (whole) {
        KORVEL_TRY(NodeSstReader::open_in_memory(label, *whole));
        return nodes::find_node_row(*whole, label.properties, id, dictionary, d.scope, &bounds);
    }
    const ParquetMetadata metadata = KORVEL_TRY(node_tables::load_metadata(snap, d));
    NodeTableFile table = KORVEL_TRY(node_tables::open(snap, d, label, metadata));
    const std::vector<int> groups = KORVEL_TRY(nodes::row_groups_for_node_ids(*metadata, {id}, &bounds));
    if (groups.empty()) return PointOutcome{};
    auto wanted = std::make_shared<const NodeIdSet>(NodeIdSet{id});
    Batches rows = KORVEL_TRY(nodes::read_rows_by_node_ids(table.file, metadata, groups, wanted));
    return nodes::decode_node_row(rows, label.properties, id, dictionary, d.scope);
}

struct RowsRequest {
    const SstDescriptor& table;
    const LabelDef& label;
    const ParquetMetadata& metadata;
    const std::vector<NodeId>& sorted;
    const std::unordered_set<NodeId>& remaining;
};

StorageResult<void> decode_rows(const Snapshot& snap, const RowsRequest& q, const Batches& batches,
                                NodeVersionMap& versions) {
    return nodes::decode_node_rows(batches, q.label.properties, snap.manifest().label_dict.names(),
                                   q.table.scope, q.remaining, versions);
}

// The ordinal path: the node locator names the rows. Merged, or FallBack to the row groups.
StorageResult<TableRead> read_rows_by_locator(const Snapshot& snap, const RowsRequest& q, NodeVersionMap& versions) {
    const NodeLocatorDescriptor& loc = *q.table.node_locator;
    auto lookup = [&]() -> StorageResult<PagedLookup> {
        auto pinned = KORVEL_TRY(snap.paged_index_source(snap.location_of(loc.path), loc.size_bytes));
        PinnedPagedRangeSource source(std::move(pinned));
        return paged_index::lookup(std::nullopt, source, id_keys(q.sorted), 0, PagedIndexKind::NodeLocator);
    }();
    if (!lookup) {
        if (node_tables::recoverable_index_error(lookup.error())) return TableRead::FallBack;
        return err(std::move(lookup).error());
    }
    std::map<NodeId, uint64_t> ordinals;
    for (const auto& [key, value] : lookup->values) {
        auto id = NodeId::from_bytes(key);
        if (!id || value.size() != 8) return TableRead::FallBack;  // "invalid node-locator entry"
        ordinals.emplace(*id, le::load_u64(value.data()));
    }
    if (lookup->report.entry_count != loc.entry_count) return TableRead::FallBack;
    count_lookup(snap, lookup->report);
    if (ordinals.empty()) return TableRead::Merged;
    std::vector<uint64_t> rows;
    for (const auto& [id, ordinal] : ordinals) rows.push_back(ordinal);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    if (rows.back() >= q.table.row_count) return TableRead::FallBack;
    NodeTableFile file = KORVEL_TRY(node_tables::open(snap, q.table, q.label, q.metadata));
    Batches batches = KORVEL_TRY(nodes::read_rows_by_ordinal(file.file, q.metadata, rows));
    // The rows must be exactly the ones the locator named, or the locator is not trusted.
    std::set<NodeId> returned;
    for (const auto& b : batches) {
        auto ids = KORVEL_TRY(nodes::collect_node_ids(*b->column(0), 0, b->num_rows()));
        returned.insert(ids.begin(), ids.end());
    }
    if (returned.size() != ordinals.size()) return TableRead::FallBack;
    for (const auto& [id, ordinal] : ordinals) {
        if (!returned.count(id)) return TableRead::FallBack;
    }
    KORVEL_TRY(decode_rows(snap, q, batches, versions));
    return TableRead::Merged;
}

uint64_t batches_weight(const std::string& path, const DecodedRowGroup& g) {
    uint64_t w = path.size() + 200;
    for (const auto& columns : g.batches)
        for (const auto& a : columns)
            if (a) w += static_cast<uint64_t>(std::max<int64_t>(0, arrow::util::TotalBufferSize(*a)));
    return std::max<uint64_t>(w, 256);
}

// The row-group path: the row groups whose statistics admit a wanted id, decoded once and kept.
StorageResult<void> read_row_groups(const Snapshot& snap, const RowsRequest& q, NodeVersionMap& versions) {
    const std::string path = snap.location_of(q.table.path);
    const nodes::IdBounds bounds{q.table.min_key, q.table.max_key};
    const std::vector<int> candidates = KORVEL_TRY(nodes::row_groups_for_node_ids(*q.metadata, q.sorted, &bounds));
    if (candidates.empty()) return {};
    auto schema = KORVEL_TRY(node_tables::arrow_schema(q.metadata));
    std::vector<Batches> cached;
    std::vector<int> missing;
    for (int g : candidates) {
        std::optional<std::shared_ptr<const DecodedRowGroup>> hit;
        if (snap.sst_cache())
            hit = snap.sst_cache()->get_decoded_row_group(path, static_cast<uint64_t>(g));
        else
            hit = snap.row_group_cache().get({path, static_cast<uint64_t>(g)});
        std::optional<Batches> batches;
        if (hit) batches = node_tables::from_decoded(schema, **hit);
        if (batches)
            cached.push_back(std::move(*batches));
        else
            missing.push_back(g);
    }
    if (!missing.empty()) {
        uint64_t rows = 0;
        for (int g : missing) {
            const uint64_t n = static_cast<uint64_t>(q.metadata->RowGroup(g)->num_rows());
            rows = rows > UINT64_MAX - n ? UINT64_MAX : rows + n;
        }
        NodeTableFile file = KORVEL_TRY(node_tables::open(snap, q.table, q.label, q.metadata));
        const uint64_t wanted = q.sorted.size();
        const bool sparse = rows >= 8193 && (wanted > UINT64_MAX / 8 ? false : rows > 8 * wanted);
        if (sparse) {
            auto set = std::make_shared<const NodeIdSet>(q.remaining.begin(), q.remaining.end());
            Batches hits = KORVEL_TRY(nodes::read_rows_by_node_ids(file.file, q.metadata, missing, set));
            uint64_t returned = 0;
            for (const auto& b : hits) returned += static_cast<uint64_t>(b->num_rows());
            node_tables::count(snap, node_tables::kSparseReads, 1);
            node_tables::count(snap, node_tables::kSparseRows, returned);
            KORVEL_TRY(decode_rows(snap, q, hits, versions));
        } else {
            auto groups = KORVEL_TRY(nodes::read_row_groups_with_metadata(file.file, q.metadata, missing));
            for (auto& g : groups) {
                auto decoded = node_tables::to_decoded(g.batches);
                if (snap.sst_cache())
                    snap.sst_cache()->insert_decoded_row_group(path, static_cast<uint64_t>(g.row_group), decoded);
                else
                    snap.row_group_cache().insert({path, static_cast<uint64_t>(g.row_group)}, decoded,
                                                  batches_weight(path, *decoded));
                cached.push_back(std::move(g.batches));
            }
        }
    }
    for (const auto& group : cached) KORVEL_TRY(decode_rows(snap, q, group, versions));
    return {};
}

// The authoritative read of one table from its Parquet rows.
StorageResult<void> read_node_rows_authoritative(const Snapshot& snap, const SstDescriptor& d,
                                                 const std::vector<NodeId>& sorted,
                                                 const std::unordered_set<NodeId>& remaining,
                                                 NodeVersionMap& versions) {
    const LabelDef label = snap.declared_label_def(d.scope);
    const ParquetMetadata metadata = KORVEL_TRY(node_tables::load_metadata(snap, d));
    RowsRequest q{d, label, metadata, sorted, remaining};
    // The locator path merges only in its last step, so a fallback finds the map untouched.
    if (d.node_locator && d.node_locator->entry_count == d.row_count &&
        KORVEL_TRY(read_rows_by_locator(snap, q, versions)) == TableRead::Merged)
        return {};
    return read_row_groups(snap, q, versions);
}

}  // namespace

StorageResult<std::shared_ptr<const RecordIndexOpen>> NodeReads::open_record_index(const NodeLocatorDescriptor& loc) const {
    {
        std::lock_guard lock(self().memos_.sidecars->mu);
        if (auto hit = self().memos_.sidecars->listed_record_indexes.find(loc.path, loc.size_bytes)) return hit;
    }
    const std::string location = self().location_of(loc.path);
    auto key = std::make_pair(location, loc.size_bytes);
    {
        std::lock_guard lock(self().memos_.sidecars->mu);
        auto it = self().memos_.sidecars->record_indexes.find(key);
        if (it != self().memos_.sidecars->record_indexes.end()) {
            self().memos_.sidecars->listed_record_indexes.put(loc.path, loc.size_bytes, it->second);
            return it->second;
        }
    }
    auto open = std::make_shared<RecordIndexOpen>();
    auto pinned = KORVEL_TRY(self().paged_index_source(location, loc.size_bytes));
    const SharedBytes head = KORVEL_TRY(RangeCache::read_range(pinned, 0, paged_index::kHeaderSize));
    open->locator = KORVEL_TRY(PagedIndexHeader::decode(head, PagedIndexKind::NodeLocator));
    KORVEL_TRY(paged_index::v1_fallback_error(open->locator.v2));
    // The record index follows the locator: read on a grid matching its pages.
    open->base = open->locator.value_region_offset;
    open->records = KORVEL_TRY(self().paged_index_source(location, loc.size_bytes, open->base));
    // Only where the cells are the index's own pages: other grids (a cache with a disk tier
    // reads whole large pages) mix routing pages and records in one cell.
    if (open->records.grid_bytes == paged_index::kPageSize && open->records.cache) {
        if (open->base > UINT64_MAX - paged_index::kHeaderSize)
            return err(StorageError::invariant("node-record index offset overflow"));
        open->header_bytes =
            KORVEL_TRY(RangeCache::read_range(open->records, open->base, open->base + paged_index::kHeaderSize));
        open->header = KORVEL_TRY(PagedIndexHeader::decode(open->header_bytes, PagedIndexKind::NodeRecord));
        open->records.keep_loaded = record_pages_kept(*open->header, open->base);
    }
    std::lock_guard lock(self().memos_.sidecars->mu);
    const auto& kept = self().memos_.sidecars->record_indexes.try_emplace(std::move(key), std::move(open)).first->second;
    self().memos_.sidecars->listed_record_indexes.put(loc.path, loc.size_bytes, kept);
    return kept;
}

StorageResult<std::optional<NodeRecord>> NodeReads::lookup_node_by_id(const NodeId& id) const {
    ProfileGuard scope("Snapshot::lookup_node_by_id");
    std::optional<NodeVersion> best = KORVEL_TRY(memtable_version(self(), id));
    for (size_t position : candidate_node_ssts(id)) {
        const SstDescriptor& d = self().manifest().ssts[position];
        const PointOutcome found =
            KORVEL_TRY(node_tables::read_table(self().location_of(d.path), [&] { return point_read_table(self(), d, id); }));
        keep_newer(best, found);
    }
    if (!best || !best->record) return std::optional<NodeRecord>();
    return std::move(best->record);
}

StorageResult<std::optional<NodeRecord>> NodeReads::lookup_node(std::string_view label, const NodeId& id) const {
    ProfileGuard scope("Snapshot::lookup_node");
    const NodeCacheKey key = self().node_cache_key(label, id);
    NodeCacheLookup l1 = self().memos_.node_cache->get(key);
    if (l1.kind != NodeCacheLookup::Kind::Miss) {
        profile::event("Snapshot::lookup_node.l1_hit");
        return from_cached(l1.node);
    }
    if (self().shared_node_cache_) {
        NodeCacheLookup l2 = self().shared_node_cache_->get(key);
        if (l2.kind != NodeCacheLookup::Kind::Miss) {
            profile::event("Snapshot::lookup_node.l2_hit");
            self().memos_.node_cache->insert(key, l2.node);
            return from_cached(l2.node);
        }
    }
    std::optional<NodeRecord> answer = with_label(KORVEL_TRY(lookup_node_by_id(id)), label);
    std::shared_ptr<const CachedNode> cached = to_cached(answer);
    if (self().shared_node_cache_) self().shared_node_cache_->insert(key, cached);
    self().memos_.node_cache->insert(key, std::move(cached));
    return answer;
}

StorageResult<std::vector<std::optional<NodeRecord>>> NodeReads::batch_lookup_nodes(
    std::string_view label, const std::vector<NodeId>& ids) const {
    std::vector<std::optional<NodeRecord>> out(ids.size());
    KORVEL_TRY(lookup_nodes_into(label, ids, out));
    return out;
}

StorageResult<void> NodeReads::lookup_nodes_into(std::string_view label, const std::vector<NodeId>& ids,
                                                std::span<std::optional<NodeRecord>> out) const {
    if (ids.size() <= kIdsPerCheck) return lookup_batch_into(label, ids, out);
    // A large batch (a level of a long expansion) is read in slices of its distinct ids, in
    // ascending order so that each slice reads its own leaves of the record indexes once, with a
    // look at the read's limits between two. A cut leaves the answers cached so far, all whole.
    std::vector<NodeId> distinct(ids.begin(), ids.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<std::optional<NodeRecord>> found(distinct.size());
    std::vector<NodeId> slice;
    for (size_t at = 0; at < distinct.size(); at += kIdsPerCheck) {
        KORVEL_TRY(self().read_context().check());
        const size_t n = std::min(kIdsPerCheck, distinct.size() - at);
        slice.assign(distinct.begin() + static_cast<ptrdiff_t>(at), distinct.begin() + static_cast<ptrdiff_t>(at + n));
        KORVEL_TRY(lookup_batch_into(label, slice, std::span(found).subspan(at, n)));
    }
    return spread_answers(ids, distinct, found, out, &self().read_context());
}

StorageResult<void> NodeReads::lookup_batch_into(std::string_view label, const std::vector<NodeId>& ids,
                                                std::span<std::optional<NodeRecord>> out) const {
    ProfileGuard scope("Snapshot::batch_lookup_nodes");
    if (ids.empty()) return {};
    // The distinct ids ascending; a batch is small, so sorted vectors beat hashed sets here.
    // Ids that already ascend without repeats (a point read's one id) are used as they are,
    // and their answers go straight to `out`.
    const bool plain = std::adjacent_find(ids.begin(), ids.end(), [](const NodeId& a, const NodeId& b) {
                           return !(a < b);
                       }) == ids.end();
    std::vector<NodeId> sorted_ids;
    std::vector<std::optional<NodeRecord>> answers;
    if (!plain) {
        sorted_ids.assign(ids.begin(), ids.end());
        std::sort(sorted_ids.begin(), sorted_ids.end());
        sorted_ids.erase(std::unique(sorted_ids.begin(), sorted_ids.end()), sorted_ids.end());
        answers.resize(sorted_ids.size());
    }
    const std::vector<NodeId>& distinct = plain ? ids : sorted_ids;
    const std::span<std::optional<NodeRecord>> found = plain ? out : std::span(answers);

    // The keys and the caches' answers; a small batch (a point read's one id) keeps them on the
    // stack.
    alignas(std::max_align_t) char scratch[512];
    std::pmr::monotonic_buffer_resource arena(scratch, sizeof scratch);
    std::pmr::vector<NodeCacheKey> keys(&arena);
    keys.reserve(distinct.size());
    for (const NodeId& id : distinct) keys.push_back(self().node_cache_key(label, id));
    std::pmr::vector<NodeCacheLookup> hits(distinct.size(), &arena);
    std::pmr::vector<size_t> missed(&arena);  // positions in `distinct`, ascending
    self().memos_.node_cache->get_many(keys, hits);
    for (size_t i = 0; i < distinct.size(); ++i) {
        if (hits[i].kind == NodeCacheLookup::Kind::Miss) {
            missed.push_back(i);
            continue;
        }
        profile::event("Snapshot::batch_lookup_nodes.l1_hit");
        found[i] = from_cached(hits[i].node);
    }
    if (self().shared_node_cache_ && !missed.empty()) {
        // Every key missed (a cold read): the second level is asked with the keys themselves.
        const bool all = missed.size() == keys.size();
        std::pmr::vector<NodeCacheKey> second(&arena);
        if (!all) {
            second.reserve(missed.size());
            for (size_t i : missed) second.push_back(keys[i]);
        }
        hits.resize(missed.size());
        self().shared_node_cache_->get_many(all ? keys : second, hits);
        size_t still = 0;  // the misses of both levels, kept in order at the front of `missed`
        for (size_t k = 0; k < missed.size(); ++k) {
            if (hits[k].kind == NodeCacheLookup::Kind::Miss) {
                missed[still++] = missed[k];
                continue;
            }
            profile::event("Snapshot::batch_lookup_nodes.l2_hit");
            found[missed[k]] = from_cached(hits[k].node);
            // A key found here is not used again below.
            self().memos_.node_cache->insert(all ? std::move(keys[missed[k]]) : std::move(second[k]), std::move(hits[k].node));
        }
        missed.resize(still);
    }

    if (!missed.empty()) {
        std::vector<NodeId> some;
        if (missed.size() != distinct.size()) {
            some.reserve(missed.size());
            for (size_t i : missed) some.push_back(distinct[i]);
        }
        const std::vector<NodeId>& sorted = missed.size() == distinct.size() ? distinct : some;
        // A point read's one version (its node and the map's buckets) stays on the stack.
        alignas(std::max_align_t) char version_scratch[512];
        std::pmr::monotonic_buffer_resource version_arena(version_scratch, sizeof version_scratch);
        NodeVersionMap versions(sorted.size() == 1 ? static_cast<std::pmr::memory_resource*>(&version_arena)
                                                   : std::pmr::new_delete_resource());
        for (const NodeId& id : sorted) {
            if (auto v = KORVEL_TRY(memtable_version(self(), id))) nodes::merge_version(versions, id, std::move(*v));
        }
        std::optional<std::unordered_set<NodeId>> remaining;  // built only for the rows path
        for (size_t position : self().node_sst_positions()) {
            const SstDescriptor& d = self().manifest().ssts[position];
            auto first = std::lower_bound(sorted.begin(), sorted.end(), d.min_key);
            if (first == sorted.end() || d.max_key < *first) continue;
            if (usable_locator(d)) {
                // Merges only once every record decoded, so a fallback finds the map untouched.
                auto exact = read_exact_node_records(self(), d, sorted, versions);
                if (exact && *exact == TableRead::Merged) continue;
                if (!exact && !node_tables::recoverable_index_error(exact.error())) return err(std::move(exact).error());
            }
            if (!remaining) remaining.emplace(sorted.begin(), sorted.end());
            KORVEL_TRY(node_tables::read_table(self().location_of(d.path), [&] {
                return read_node_rows_authoritative(self(), d, sorted, *remaining, versions);
            }));
        }
        for (size_t i : missed) {
            std::optional<NodeRecord> n;
            if (auto v = versions.find(distinct[i]); v != versions.end() && v->second.record) n = std::move(v->second.record);
            n = with_label(std::move(n), label);
            std::shared_ptr<const CachedNode> cached = to_cached(n);
            if (self().shared_node_cache_) self().shared_node_cache_->insert(keys[i], cached);
            self().memos_.node_cache->insert(std::move(keys[i]), std::move(cached));
            found[i] = std::move(n);
        }
    }

    if (plain) return {};
    return spread_answers(ids, distinct, found, out, nullptr);
}

StorageResult<std::vector<std::optional<NodeRecord>>> NodeReads::batch_lookup_nodes_projected(
    std::string_view label, const std::vector<NodeId>& ids, const std::vector<std::string>& projection) const {
    auto found = KORVEL_TRY(batch_lookup_nodes(label, ids));
    for (auto& node : found) {
        if (!node) continue;
        PropertyMap kept;
        for (const std::string& name : projection) {
            auto p = node->properties.find(name);
            if (p != node->properties.end()) kept.emplace(p->first, std::move(p->second));
        }
        node->properties = std::move(kept);
    }
    return found;
}

}  // namespace korvel
