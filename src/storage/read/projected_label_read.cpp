// Limited label reads: the first rows of a label with a few properties. When no node sits in the
// memtable or the overlay and the node tables cover disjoint id ranges, every node has exactly
// one row, so the tables are read one after another in key order, each with only the columns
// needed, until the limit is reached: the label indexes first, then per table the property
// pages with the fixed columns, then the table's own property columns. Otherwise the
// reconciling scan runs and its result is trimmed.
#include "storage/read/projected_label_read.h"

#include <arrow/record_batch.h>

#include <algorithm>

#include "core/query_deadline.h"
#include "storage/read/node_table_access.h"
#include "storage/read/snapshot.h"
#include "storage/sst/nodes/node_batch_decode.h"
#include "storage/sst/nodes/node_sst_range_reader.h"
#include "storage/sst/nodes/node_sst_reader.h"

namespace korvel {

std::set<std::string_view> sorted_name_refs(const std::vector<std::string>& names) {
    std::vector<std::string_view> refs(names.begin(), names.end());
    std::sort(refs.begin(), refs.end());
    return std::set<std::string_view>(refs.begin(), refs.end());
}

namespace {

// Limits up to this many rows read a labelled table through its label index and node reads.
constexpr uint64_t kFewRows = 256;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

struct Figures {
    uint64_t rows_read = 0;
    uint64_t rows_examined = 0;
    uint64_t row_groups = 0;
    uint64_t tables = 0;
};

// One limited read: the request, the result so far and the figures.
struct LimitedRead {
    const Snapshot& snap;
    const std::optional<std::string>& label;
    const std::vector<PropertyPredicate>& predicates;
    std::optional<std::vector<std::string>> needed;
    std::optional<std::set<std::string_view>> keep;
    uint64_t limit = 0;
    std::vector<NodeRecord> out;
    Figures figures;

    bool full() const { return out.size() >= limit; }

    void trim(PropertyMap& properties) const {
        if (!keep) return;
        for (auto it = properties.begin(); it != properties.end();)
            it = keep->count(it->first) ? std::next(it) : properties.erase(it);
    }

    // The table through its pages; false when they could not serve it (nothing of it is kept).
    StorageResult<bool> read_with_pages(const SstDescriptor& sst, const LabelDef& def, const NodePropertyPages& pages) {
        const size_t start = out.size();
        const Figures before = figures;
        NodeSstStream stream = KORVEL_TRY(snap.open_table_stream(sst, def, {}));
        figures.tables = sat_add(figures.tables, 1);
        uint64_t ordinal = 0;
        bool stopped = false;
        while (!full()) {
            auto group = KORVEL_TRY(NodeSstReader::read_row_group(stream));
            if (!group) break;
            figures.row_groups = sat_add(figures.row_groups, 1);
            while (true) {
                std::shared_ptr<arrow::RecordBatch> batch;
                arrow::Status st = group->ReadNext(&batch);
                if (!st.ok()) return err(StorageError::invariant("projected Parquet limited read: " + st.ToString()));
                if (!batch) break;
                const auto count = static_cast<uint64_t>(batch->num_rows());
                KORVEL_TRY(snap.read_context().charge(count));
                figures.rows_read = sat_add(figures.rows_read, count);
                if (ordinal > UINT64_MAX - count)
                    return err(StorageError::invariant("node property ordinal exceeds u64"));
                // Properties are decoded for as many rows as the limit may still take, then for
                // 4-fold more while filters drop rows: a small limit decodes a few rows, not the
                // batch.
                uint64_t offset = 0;
                uint64_t take = limit - out.size();
                while (offset < count && !stopped) {
                    take = std::min(std::max<uint64_t>(take, 1), count - offset);
                    const std::shared_ptr<arrow::RecordBatch> part =
                        offset == 0 && take == count ? batch
                                                     : batch->Slice(static_cast<int64_t>(offset), static_cast<int64_t>(take));
                    auto rows = KORVEL_TRY(snap.batch_rows_with_pages(pages, sst, *needed, *part, ordinal + offset));
                    if (!rows) {
                        out.resize(start);
                        figures = before;
                        return false;
                    }
                    offset += take;
                    take = take > UINT64_MAX / 4 ? UINT64_MAX : take * 4;
                    for (auto& [id, version] : *rows) {
                        if (full()) {
                            stopped = true;
                            break;
                        }
                        figures.rows_examined = sat_add(figures.rows_examined, 1);
                        if (!version.record) continue;
                        NodeRecord& rec = *version.record;
                        if (label && !rec.labels.count(*label)) continue;
                        if (!predicates::row_matches(rec.properties, predicates)) continue;
                        trim(rec.properties);
                        out.push_back(std::move(rec));
                    }
                    // The last row taken may fill the result: the rest of the batch is not read.
                    if (full() && offset < count) stopped = true;
                }
                ordinal += count;
                if (stopped) break;
            }
            if (stopped) break;
        }
        if (!full() && !stopped && ordinal != sst.row_count)
            return err(StorageError::invariant("node property/Parquet row-count mismatch"));
        return true;
    }

    // Decodes the batches of one reader (the rows of one row group, or a whole table) into the
    // result, checking the deadline between batches.
    StorageResult<void> visit(arrow::RecordBatchReader& batches, const SstDescriptor& sst, const LabelDef& def) {
        NodeBatchScan scan;
        scan.properties = def.properties;
        scan.table_label = sst.scope;
        scan.label_dictionary = snap.manifest().label_dict.names();
        scan.label_filter = label;
        scan.projection = needed;
        scan.predicates = predicates;
        if (keep) scan.keep.emplace(keep->begin(), keep->end());
        while (!full()) {
            std::shared_ptr<arrow::RecordBatch> batch;
            arrow::Status st = batches.ReadNext(&batch);
            if (!st.ok()) return err(StorageError::invariant("projected Parquet visitor read: " + st.ToString()));
            if (!batch) break;
            KORVEL_TRY(snap.read_context().charge(static_cast<uint64_t>(batch->num_rows())));
            scan.limit = limit - out.size();
            std::vector<ProjectedNodeRow> rows;
            const uint64_t examined = KORVEL_TRY(nodes::decode_node_batch(*batch, scan, rows));
            figures.rows_read = sat_add(figures.rows_read, static_cast<uint64_t>(batch->num_rows()));
            figures.rows_examined = sat_add(figures.rows_examined, examined);
            for (auto& r : rows)
                out.push_back(NodeRecord{r.node_id, std::move(r.labels), std::move(r.properties), r.lsn, r.schema_version});
        }
        return {};
    }

    // The table's own property columns: in memory when the client holds its bytes, else by
    // ranges, one row group at a time until the limit.
    StorageResult<void> read_plain(const SstDescriptor& sst, const LabelDef& def) {
        figures.tables = sat_add(figures.tables, 1);
        std::optional<SharedBytes> bytes;
        if (snap.sst_cache()) bytes = snap.sst_cache()->get_object_bytes(snap.location_of(sst.path));
        if (bytes) {
            const NodeSstReader reader = KORVEL_TRY(NodeSstReader::open_in_memory(def, *bytes));
            auto batches = KORVEL_TRY(nodes::open_projected_reader(reader, predicates, needed));
            return visit(*batches, sst, def);
        }
        static const std::vector<std::string> kAll;
        NodeSstStream stream = KORVEL_TRY(snap.open_table_stream(sst, def, needed ? *needed : kAll));
        if (!needed) stream.leaves.reset();
        while (!full()) {
            auto group = KORVEL_TRY(NodeSstReader::read_row_group(stream));
            if (!group) break;
            figures.row_groups = sat_add(figures.row_groups, 1);
            KORVEL_TRY(visit(*group, sst, def));
        }
        return {};
    }
};

}  // namespace

StorageResult<std::vector<NodeRecord>> NodeReads::scan_label_projected_limited(
    const std::optional<std::string>& label, const std::optional<std::vector<std::string>>& projection,
    const std::vector<PropertyPredicate>& predicates, uint64_t limit) const {
    if (limit == 0) return std::vector<NodeRecord>{};
    LimitedRead read{self(), label, predicates, std::nullopt, std::nullopt, limit, {}, {}};
    if (projection) {
        std::vector<std::string> names = *projection;
        for (const auto& p : predicates) names.push_back(p.property);
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        read.needed = std::move(names);
        read.keep = sorted_name_refs(*projection);
    }

    const std::optional<std::vector<size_t>> disjoint = disjoint_node_ssts();
    if (!disjoint) {
        node_tables::count(self(), node_tables::kLimitedFallbacks, 1);
        std::vector<NodeRecord> all = KORVEL_TRY(scan_nodes(read.needed, label, predicates));
        if (all.size() > limit) all.resize(static_cast<size_t>(limit));
        for (auto& rec : all) read.trim(rec.properties);
        return all;
    }
    if (label) {
        // A few unfiltered rows are cheaper as node reads of the index's first postings than as a
        // decoded table batch, property pages or not; the records come whole and are trimmed here.
        const bool few = limit <= kFewRows && predicates.empty();
        auto answered =
            KORVEL_TRY(label_index_candidates(*disjoint, *label, predicates, few ? std::nullopt : projection, limit));
        if (answered && few) {
            for (NodeRecord& rec : *answered) read.trim(rec.properties);
        }
        if (answered) {
            node_tables::count(self(), node_tables::kLimitedFastAnswers, 1);
            return std::move(*answered);
        }
    }
    node_tables::count(self(), node_tables::kLimitedFastAnswers, 1);
    read.out.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 64)));
    for (size_t p : *disjoint) {
        if (label && !self().sst_covers_label(p, *label)) continue;
        const SstDescriptor& sst = self().manifest().ssts[p];
        const LabelDef def = self().declared_label_def(sst.scope);
        KORVEL_TRY(node_tables::read_table(self().location_of(sst.path), [&]() -> StorageResult<void> {
            bool served = false;
            if (read.needed) {
                auto pages = KORVEL_TRY(node_property_reader(sst));
                if (pages) served = KORVEL_TRY(read.read_with_pages(sst, def, *pages));
            }
            if (!served) KORVEL_TRY(read.read_plain(sst, def));
            return {};
        }));
        if (read.full()) break;
    }
    node_tables::count(self(), node_tables::kLimitedRowsRead, read.figures.rows_read);
    node_tables::count(self(), node_tables::kLimitedRowsExamined, read.figures.rows_examined);
    node_tables::count(self(), node_tables::kLimitedRowsReturned, read.out.size());
    node_tables::count(self(), node_tables::kLimitedRowGroups, read.figures.row_groups);
    node_tables::count(self(), node_tables::kLimitedTablesOpened, read.figures.tables);
    return std::move(read.out);
}

}  // namespace korvel
