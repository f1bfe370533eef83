// Whole-type edge reads: the scan with properties and the count. Both merge the memtable with
// every forward table of the type; the count avoids reading tables when statistics suffice.
#include "core/profile.h"
#include "core/query_deadline.h"
#include "storage/read/snapshot.h"

namespace korvel {

namespace {

// Rows between two looks at the query deadline while a whole table is merged.
constexpr size_t kDeadlineStride = 1024;
// Memtable entries walked between two looks at the read's limits.
constexpr size_t kMemtableStride = 4096;

struct WholeTable {
    std::shared_ptr<const EdgeSstReader> reader;
    std::vector<EdgeScanRow> rows;  // row i is edge ordinal i
};

// A forward table being merged: its rows, their property columns and the next row.
struct TableCursor {
    WholeTable table;
    edges::RowColumns columns;
    size_t next = 0;
    std::string location;  // the table's key, named in its errors

    bool done() const { return next >= table.rows.size(); }
    EdgePointKey key() const { return {table.rows[next].key, table.rows[next].partner}; }
};

// The merge relies on rows ascending by (key, partner) without repeats.
StorageResult<void> check_ascending(const std::vector<EdgeScanRow>& rows, const std::string& path,
                                    const ReadContext& context) {
    for (size_t i = 1; i < rows.size(); ++i) {
        if (i % (16 * kDeadlineStride) == 0) KORVEL_TRY(context.check());
        const EdgePointKey a{rows[i - 1].key, rows[i - 1].partner}, b{rows[i].key, rows[i].partner};
        if (!(a < b)) {
            return err(StorageError::corrupted(path, "edge rows out of order at ordinal " + std::to_string(i)));
        }
    }
    return {};
}

}  // namespace

// The forward tables of the type in the index's order.
static std::vector<uint64_t> forward_tables(const LoadedManifest& m, const std::string& edge_type) {
    if (!m.sst_index) return {};
    const ScopeIndex* scope = m.sst_index->find(SstKind::EdgesFwd, edge_type);
    return scope ? scope->positions : std::vector<uint64_t>{};
}

static StorageResult<WholeTable> read_whole_table(const Snapshot& snap, const SstDescriptor& d) {
    auto bytes = KORVEL_TRY(snap.read_object(d));
    auto reader = EdgeSstReader::open(std::move(bytes));
    if (!reader) return err(edges::name_object(std::move(reader).error(), snap.location_of(d.path)));
    // Opening a large table and decoding its rows each take a while: a cancel is seen between,
    // and between runs of the decoded rows.
    KORVEL_TRY(snap.read_context().check());
    auto rows = (*reader)->scan_edges([&] { return snap.read_context().check(); });
    if (!rows) return err(edges::name_object(std::move(rows).error(), snap.location_of(d.path)));
    return WholeTable{std::move(*reader), std::move(*rows)};
}

StorageResult<std::vector<EdgeRecord>> EdgeReads::scan_edges_with_properties(
    const std::string& edge_type) const {
    return scan_edges_merged(edge_type, true);
}

StorageResult<std::vector<EdgeRecord>> EdgeReads::scan_edges_without_properties(
    const std::string& edge_type) const {
    return scan_edges_merged(edge_type, false);
}

StorageResult<std::vector<EdgeRecord>> EdgeReads::scan_edges_merged(const std::string& edge_type,
                                                                    bool with_properties) const {
    edges::VersionMerge<EdgePointKey> merge;
    auto walk = memtable_edge_walk(edge_type);
    // A large unflushed memtable is a long walk (each entry's properties decoded): the read's
    // limits are looked at on the way.
    size_t walked = 0;
    while (auto item = walk.next()) {
        if (++walked % kMemtableStride == 0) KORVEL_TRY(self().read_context().check());
        const MemKey& k = *item->key;
        if (!k.is_edge() || k.edge_type != edge_type) continue;
        const MemEntry& e = *item->entry;
        if (e.is_tombstone()) {
            merge.offer({k.src, k.dst}, e.lsn, std::nullopt);
            continue;
        }
        PropertyMap props;
        if (with_properties) props = KORVEL_TRY(edges::record_properties(e));
        merge.offer({k.src, k.dst}, e.lsn, EdgeRecord{edge_type, k.src, k.dst, std::move(props), e.lsn});
    }
    const auto memtable = std::move(merge).versions();
    const std::vector<std::string> declared =
        with_properties ? declared_edge_properties(edge_type) : std::vector<std::string>{};
    std::vector<TableCursor> tables;
    for (uint64_t position : forward_tables(*self().manifest_, edge_type)) {
        const std::string location = self().location_of(self().manifest().ssts[position].path);
        auto table = KORVEL_TRY(read_whole_table(self(), self().manifest().ssts[position]));
        KORVEL_TRY(self().read_context().check());
        edges::RowColumns columns;
        if (with_properties) {
            auto decoded = edges::decode_row_columns(*table.reader, declared);
            if (!decoded) return err(edges::name_object(std::move(decoded).error(), location));
            columns = std::move(*decoded);
        }
        KORVEL_TRY(check_ascending(table.rows, location, self().read_context()));
        tables.push_back(TableCursor{std::move(table), std::move(columns), 0, location});
    }
    // Every source is ascending by (src, dst): merge them, one edge at a time. The memtable
    // wins LSN ties, then tables in index order; only the winner's properties are decoded.
    std::vector<EdgeRecord> out;
    auto mem = memtable.begin();
    for (size_t step = 0;; ++step) {
        if (step % kDeadlineStride == 0) KORVEL_TRY(self().read_context().charge(step == 0 ? 0 : kDeadlineStride));
        std::optional<EdgePointKey> least;
        if (mem != memtable.end()) least = mem->first;
        for (const TableCursor& t : tables) {
            if (t.done()) continue;
            EdgePointKey k = t.key();
            if (!least || k < *least) least = k;
        }
        if (!least) break;
        const std::optional<EdgeRecord>* mem_version = nullptr;
        const TableCursor* winner = nullptr;
        uint64_t best = 0;
        if (mem != memtable.end() && mem->first == *least) {
            best = mem->second.first;
            mem_version = &mem->second.second;
            ++mem;
        }
        size_t winner_row = 0;
        for (TableCursor& t : tables) {
            if (t.done() || !(t.key() == *least)) continue;
            const EdgeScanRow& r = t.table.rows[t.next];
            if ((!mem_version && !winner) || r.lsn > best) {
                best = r.lsn;
                winner = &t;
                winner_row = t.next;
                mem_version = nullptr;
            }
            ++t.next;
        }
        if (mem_version) {
            if (*mem_version) out.push_back(**mem_version);
            continue;
        }
        const EdgeScanRow& r = winner->table.rows[winner_row];
        if (r.tombstone) continue;
        if (!with_properties) {
            out.push_back(EdgeRecord{edge_type, r.key, r.partner, {}, r.lsn});
            continue;
        }
        auto props = edges::row_properties(winner->columns, winner_row);
        if (!props) return err(edges::name_object(std::move(props).error(), winner->location));
        out.push_back(EdgeRecord{edge_type, r.key, r.partner, std::move(*props), r.lsn});
    }
    return out;
}

StorageResult<std::vector<EdgeRecord>> EdgeReads::scan_edges_with_properties_outer(
    const std::string& edge_type) const {
    ProfileGuard scope("Snapshot::scan_edges_with_properties");
    return scan_edges_with_properties(edge_type);
}

StorageResult<std::map<EdgePointKey, std::pair<uint64_t, bool>>> EdgeReads::memtable_liveness(
    const std::string& edge_type) const {
    std::map<EdgePointKey, std::pair<uint64_t, bool>> table;
    auto walk = memtable_edge_walk(edge_type);
    size_t walked = 0;
    while (auto item = walk.next()) {
        if (++walked % kMemtableStride == 0) KORVEL_TRY(self().read_context().check());
        const MemKey& k = *item->key;
        if (!k.is_edge() || k.edge_type != edge_type) continue;
        auto [it, fresh] = table.try_emplace({k.src, k.dst}, item->entry->lsn, !item->entry->is_tombstone());
        if (!fresh && it->second.first < item->entry->lsn) {
            it->second = {item->entry->lsn, !item->entry->is_tombstone()};
        }
    }
    return table;
}

StorageResult<uint64_t> EdgeReads::count_edges_inner(const std::string& edge_type) const {
    const std::vector<uint64_t> tables = forward_tables(*self().manifest_, edge_type);
    auto mem = KORVEL_TRY(memtable_liveness(edge_type));
    // The map's last use. A large memtable's map is a long walk, and freeing it as long again:
    // each entry is released once counted, so both happen between the checks.
    auto live_count = [&](auto& table) -> StorageResult<uint64_t> {
        uint64_t n = 0, seen = 0;
        for (auto at = table.begin(); at != table.end(); at = table.erase(at)) {
            if (++seen % kMemtableStride == 0) KORVEL_TRY(self().read_context().check());
            n += at->second.second ? 1 : 0;
        }
        return n;
    };
    if (tables.empty()) return live_count(mem);

    const SstDescriptor& only = self().manifest().ssts[tables.front()];
    const auto* stats = std::get_if<EdgesStats>(&only.kind_specific.value);
    if (tables.size() == 1 && stats != nullptr) {
        const uint64_t base = only.row_count > stats->tombstone_count ? only.row_count - stats->tombstone_count : 0;
        if (mem.empty()) return base;
        auto reader = KORVEL_TRY(fetch_paged_edge_reader(self().location_of(only.path)));
        int64_t correction = 0;
        size_t looked_up = 0;
        for (const auto& [k, version] : mem) {
            if (++looked_up % kDeadlineStride == 0) KORVEL_TRY(self().read_context().check());
            auto row = KORVEL_TRY(reader->point_lookup(k.src, k.dst));
            const bool table_live = row && !row->tombstone;
            // The memtable version replaces the table's row only when it is not older: a row
            // newer than the memtable entry (the entry survived a flush that wrote the row)
            // keeps its own say.
            const bool newest_live = row && row->lsn > version.first ? table_live : version.second;
            correction += static_cast<int64_t>(newest_live) - static_cast<int64_t>(table_live);
        }
        if (correction >= 0) return base + static_cast<uint64_t>(correction);
        const uint64_t drop = static_cast<uint64_t>(-correction);
        return base > drop ? base - drop : 0;
    }

    for (uint64_t position : tables) {
        auto table = KORVEL_TRY(read_whole_table(self(), self().manifest().ssts[position]));
        for (size_t i = 0; i < table.rows.size(); ++i) {
            if (i % kDeadlineStride == 0) KORVEL_TRY(self().read_context().charge(i == 0 ? 0 : kDeadlineStride));
            const EdgeScanRow& r = table.rows[i];
            auto [it, fresh] = mem.try_emplace({r.key, r.partner}, r.lsn, !r.tombstone);
            if (!fresh && it->second.first < r.lsn) it->second = {r.lsn, !r.tombstone};
        }
    }
    return live_count(mem);
}

StorageResult<uint64_t> EdgeReads::count_edges(const std::string& edge_type) const {
    ProfileGuard scope("Snapshot::count_edges");
    return count_edges_inner(edge_type);
}

}  // namespace korvel
