/*
 * Turns the Parquet bytes of a node table into Arrow record batches, in whole or in part. Scans
 * plan from the footer which row groups and leaf columns to decode, then stream or collect them.
 * Point reads find rows by ordinal or by node id and cut them out of the decoded batches, with
 * row_groups_for_node_ids first narrowing the groups by their id statistics. The point reads take
 * metadata that was parsed earlier, as load_reader_metadata returns it, and must get the metadata
 * of the same file. The read functions keep no state between calls; each builds its own file
 * reader.
 */
#include "storage/sst/nodes/node_sst_reader.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "storage/sst/nodes/arrow_bytes.h"
#include "storage/sst/nodes/column_stats.h"
#include "storage/sst/nodes/node_sst_schema.h"
#include "storage/sst/nodes/parquet_access.h"

namespace korvel {
namespace {

StorageError invariant(std::string m) { return StorageError::invariant(m); }
// The prefix names the stage that failed, since the Arrow status alone does not tell opening from
// building or reading.
StorageError wrapped(std::string_view prefix, const arrow::Status& st) {
    return StorageError::invariant(std::string(prefix) + st.ToString());
}

// The result points into `properties`, so it is valid only while that vector lives unchanged.
const PropertyDef* declared(const std::vector<PropertyDef>& properties, std::string_view name) {
    for (const PropertyDef& p : properties)
        if (p.name == name) return &p;
    return nullptr;
}

// The flat leaf holding the statistics of a property's column, or -1 (vectors have none).
int stats_leaf(const parquet::SchemaDescriptor& schema, const std::string& column) {
    // The whole dotted path must match. A nested leaf has a longer path than its column, so a
    // vector column finds nothing here.
    for (int i = 0; i < schema.num_columns(); ++i)
        if (schema.Column(i)->path()->ToDotString() == column) return i;
    return -1;
}

// A reader over the file; `metadata` (may be null) spares the footer parse.
StorageResult<std::shared_ptr<parquet::arrow::FileReader>> file_reader(
    std::shared_ptr<arrow::io::RandomAccessFile> file, const ParquetMetadata& metadata,
    std::string_view prefix, int64_t batch_rows = nodes::kReadBatchRows) {
    // Scans decode their columns in parallel; point reads are too small to gain from it.
    auto r = nodes::make_file_reader(std::move(file), metadata, batch_rows,
                                     batch_rows == nodes::kScanBatchRows);
    if (!r.ok()) return err(wrapped(prefix, r.status()));
    return *r;
}

StorageResult<std::shared_ptr<parquet::arrow::FileReader>> file_reader(
    const SharedBytes& bytes, const ParquetMetadata& metadata, std::string_view prefix,
    int64_t batch_rows = nodes::kReadBatchRows) {
    return file_reader(nodes::open_bytes(bytes), metadata, prefix, batch_rows);
}

// Appends the slices of `batch` (whose first row is file row `first`) that fall in [lo, hi).
void append_slice(RecordBatches& out, const std::shared_ptr<arrow::RecordBatch>& batch, uint64_t first,
                  uint64_t lo, uint64_t hi) {
    uint64_t end = first + static_cast<uint64_t>(batch->num_rows());
    // Overlap of the batch with the wanted range. For a batch of 50 rows starting at file row 100
    // and the range [120, 130), s is 120 and e is 130, which gives Slice(20, 10).
    uint64_t s = std::max(first, lo), e = std::min(end, hi);
    // Callers may offer ranges that ended in an earlier batch; those have no overlap and add
    // nothing.
    if (s >= e) return;
    // A batch that is wanted whole is shared as it is. A slice is also only a view and keeps the
    // batch's buffers alive.
    if (s == first && e == end)
        out.push_back(batch);
    else
        out.push_back(batch->Slice(static_cast<int64_t>(s - first), static_cast<int64_t>(e - s)));
}

}  // namespace

// The file reader built here serves only to read and check the schema and is then dropped. What
// stays is the label, the bytes and the schema; later reads open the bytes again.
StorageResult<NodeSstReader> NodeSstReader::open_in_memory(LabelDef label, SharedBytes bytes) {
    auto reader = file_reader(bytes, nullptr, "parquet open: ");
    if (!reader) return err(std::move(reader).error());
    std::shared_ptr<arrow::Schema> schema;
    arrow::Status st = (*reader)->GetSchema(&schema);
    if (!st.ok()) return err(wrapped("parquet open: ", st));
    nodes::SchemaMatch m = nodes::match_node_sst_schema(*schema, label.properties);
    if (!m.ok) return err(StorageError::corrupted(kInMemoryLabel, m.detail));
    NodeSstReader r;
    r.label_ = std::move(label);
    r.bytes_ = std::move(bytes);
    r.schema_ = std::move(schema);
    return r;
}

namespace nodes {

bool has_property_column(const parquet::SchemaDescriptor& schema, const std::vector<PropertyDef>& properties,
                         std::string_view name) {
    // Both halves matter: a property declared but absent from the file, or present but not
    // declared, counts as having no column, and plan_projected_read then looks to the overflow
    // column for it.
    return declared(properties, name) && first_leaf_named(schema, property_column(name)) >= 0;
}

// Chooses row groups by predicates and leaves by names. Pruning only drops groups that cannot
// match, so a kept group may still hold rows that fail the predicates; nothing here filters rows.
ProjectedReadPlan plan_projected_read(const parquet::FileMetaData& metadata,
                                      const std::vector<PropertyDef>& properties,
                                      const std::vector<PropertyPredicate>& predicates,
                                      const std::optional<std::vector<std::string>>& names) {
    const parquet::SchemaDescriptor& schema = *metadata.schema();
    ProjectedReadPlan plan;
    // Property name -> (stats leaf, declared type), for predicates that can prune.
    std::map<std::string, std::pair<int, const PropertyDef*>, std::less<>> prunable;
    for (const PropertyPredicate& p : predicates) {
        const PropertyDef* def = declared(properties, p.property);
        // A predicate on an undeclared property cannot prune, and a property named by several
        // predicates is looked up once.
        if (!def || prunable.count(p.property)) continue;
        int leaf = stats_leaf(schema, property_column(p.property));
        if (leaf >= 0) prunable.emplace(p.property, std::make_pair(leaf, def));
    }
    for (int rg = 0; rg < metadata.num_row_groups(); ++rg) {
        bool keep = true;
        // Without a usable predicate the row group metadata is not touched and the group is kept.
        if (!prunable.empty()) {
            auto row_group = metadata.RowGroup(rg);
            for (const PropertyPredicate& p : predicates) {
                auto it = prunable.find(p.property);
                if (it == prunable.end()) continue;
                ChunkStats cs;
                try {
                    cs = chunk_stats(*row_group, it->second.first, p.property, it->second.second->data_type);
                } catch (const std::exception&) {
                    // Statistics the library cannot read prune nothing; the rows' own decode
                    // reports the damage.
                    break;
                }
                // The predicates are joined by "and": one that rules out the chunk is enough to
                // drop the whole group.
                if (!predicates::may_match_chunk(p, cs)) {
                    keep = false;
                    break;
                }
            }
        }
        if (keep) plan.row_groups.push_back(rg);
    }
    // Unset leaves mean that all columns are read, which differs from an empty list of names.
    if (!names) return plan;
    // One flag per leaf, so a name given twice selects its leaves once and the final list comes
    // out in ascending order.
    std::vector<bool> mask(static_cast<size_t>(schema.num_columns()), false);
    auto set_first = [&](std::string_view column) {
        int leaf = first_leaf_named(schema, column);
        if (leaf >= 0) mask[static_cast<size_t>(leaf)] = true;
    };
    // These columns are read whatever names are asked for; one that the file lacks is passed over.
    for (std::string_view fixed : {kNodeIdColumn, kTombstoneColumn, kLsnColumn, kSchemaVersionColumn, kLabelsColumn})
        set_first(fixed);
    bool need_overflow = false;
    for (const std::string& name : *names) {
        // A name without a typed column can only be found in the overflow JSON, so that column is
        // read in its place.
        if (!has_property_column(schema, properties, name)) {
            need_overflow = true;
            continue;
        }
        // A vector column has its values in a nested leaf: all leaves of the column go.
        for (int leaf : leaves_named(schema, property_column(name))) mask[static_cast<size_t>(leaf)] = true;
    }
    // Predicates count as well: one on a property without its own column pulls in the overflow
    // column even if `names` does not mention it.
    for (const PropertyPredicate& p : predicates)
        need_overflow = need_overflow || !has_property_column(schema, properties, p.property);
    if (need_overflow) set_first(kOverflowColumn);
    plan.leaves.emplace();
    for (size_t i = 0; i < mask.size(); ++i)
        if (mask[i]) plan.leaves->push_back(static_cast<int>(i));
    return plan;
}

// Plans from the footer of the reader's bytes and returns a reader over the chosen groups and
// leaves. The scan batch size passed here is also what switches on parallel column decoding in
// file_reader.
StorageResult<std::shared_ptr<arrow::RecordBatchReader>> open_projected_reader(
    const NodeSstReader& reader, const std::vector<PropertyPredicate>& predicates,
    const std::optional<std::vector<std::string>>& names) {
    auto fr = file_reader(reader.bytes(), nullptr, "parquet open: ", kScanBatchRows);
    if (!fr) return err(std::move(fr).error());
    ProjectedReadPlan plan = plan_projected_read(*(*fr)->parquet_reader()->metadata(), reader.label().properties,
                                                 predicates, names);
    auto br = batch_reader(*fr, plan.row_groups, plan.leaves ? &*plan.leaves : nullptr);
    if (!br.ok()) return err(wrapped("parquet build: ", br.status()));
    return *br;
}

// Collects the whole projected stream, so all its batches are in memory at once. An error partway
// discards the batches already read.
StorageResult<RecordBatches> read_projected_batches(const NodeSstReader& reader,
                                                    const std::vector<PropertyPredicate>& predicates,
                                                    const std::optional<std::vector<std::string>>& names) {
    auto br = open_projected_reader(reader, predicates, names);
    if (!br) return err(std::move(br).error());
    auto batches = drain(**br);
    if (!batches.ok()) return err(wrapped("parquet read: ", batches.status()));
    return std::move(*batches);
}

StorageResult<ParquetMetadata> load_reader_metadata(const SharedBytes& bytes) {
    auto fr = file_reader(bytes, nullptr, "parquet open: ");
    if (!fr) return err(std::move(fr).error());
    // The metadata is shared, so it outlives the file reader that parsed it and can be passed to
    // the point reads.
    return (*fr)->parquet_reader()->metadata();
}

StorageResult<std::vector<RowGroupBatches>> read_row_groups_with_metadata(const SharedBytes& bytes,
                                                                          const ParquetMetadata& metadata,
                                                                          const std::vector<int>& row_groups) {
    return read_row_groups_with_metadata(open_bytes(bytes), metadata, row_groups);
}

StorageResult<std::vector<RowGroupBatches>> read_row_groups_with_metadata(
    std::shared_ptr<arrow::io::RandomAccessFile> file, const ParquetMetadata& metadata,
    const std::vector<int>& row_groups) {
    auto fr = file_reader(std::move(file), metadata, "parquet metadata reuse: ");
    if (!fr) return err(std::move(fr).error());
    std::vector<RowGroupBatches> out;
    for (int rg : row_groups) {
        // One reader per group keeps batches from crossing a group boundary. The result follows
        // the order asked, a group listed twice is decoded twice, and a group without rows still
        // gets its entry.
        auto br = batch_reader(*fr, {rg}, nullptr);
        if (!br.ok()) return err(wrapped("parquet build: ", br.status()));
        auto batches = drain(**br);
        if (!batches.ok()) return err(wrapped("parquet read: ", batches.status()));
        out.push_back({rg, std::move(*batches)});
    }
    return out;
}

// Turns ordinals into alternating skip and select runs. Ordinals {7, 3, 4, 3} of 10 rows are
// sorted and made unique as {3, 4, 7} and give skip 3, select 2, skip 2, select 1.
StorageResult<RowSelection> row_selection_for_ordinals(uint64_t total_rows, std::vector<uint64_t> ordinals) {
    std::sort(ordinals.begin(), ordinals.end());
    ordinals.erase(std::unique(ordinals.begin(), ordinals.end()), ordinals.end());
    // After sorting, the last ordinal is the largest, so this one test covers them all.
    if (!ordinals.empty() && ordinals.back() >= total_rows)
        return err(invariant("node locator row ordinal exceeds SST"));
    RowSelection sel;
    uint64_t pos = 0;
    for (size_t i = 0; i < ordinals.size();) {
        size_t j = i + 1;
        while (j < ordinals.size() && ordinals[j] == ordinals[j - 1] + 1) ++j;
        uint64_t start = ordinals[i], len = j - i;
        // No skip run is written when a selection starts at row 0, so runs are never empty.
        if (start > pos) sel.push_back({false, start - pos});
        sel.push_back({true, len});
        pos = start + len;
        i = j;
    }
    // Rows after the last selected one are left out of the runs, so no ordinals give an empty
    // selection.
    return sel;
}

StorageResult<RecordBatches> read_rows_by_ordinal(const SharedBytes& bytes, const ParquetMetadata& metadata,
                                                  const std::vector<uint64_t>& ordinals) {
    return read_rows_by_ordinal(open_bytes(bytes), metadata, ordinals);
}

StorageResult<RecordBatches> read_rows_by_ordinal(std::shared_ptr<arrow::io::RandomAccessFile> file,
                                                  const ParquetMetadata& metadata,
                                                  const std::vector<uint64_t>& ordinals) {
    // The ordinals are copied for sorting, so the caller's vector keeps its order. The rows come
    // back in file order, each once, and the caller must match them up again.
    auto sel = row_selection_for_ordinals(static_cast<uint64_t>(metadata->num_rows()), ordinals);
    if (!sel) return err(std::move(sel).error());
    RecordBatches out;
    // Nothing is wanted, so the file is not opened.
    if (sel->empty()) return out;
    auto fr = file_reader(std::move(file), metadata, "parquet metadata reuse: ");
    if (!fr) return err(std::move(fr).error());
    // Selected ranges in file rows; only row groups meeting one are decoded.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t pos = 0;
    // Adds up the runs to get absolute ranges: skip 3, select 2, skip 2, select 1 becomes [3, 5)
    // and [7, 8).
    for (const RowRun& run : *sel) {
        if (run.select) ranges.emplace_back(pos, pos + run.rows);
        pos += run.rows;
    }
    size_t next = 0;
    uint64_t rg_start = 0;
    // `next` is the first range that is not finished yet. With groups of 4 rows and the ranges [3,
    // 5) and [7, 8), group 0 yields row 3 and leaves `next` in place because the range ends at 5;
    // group 1 then yields rows 4 and 7.
    for (int rg = 0; rg < metadata->num_row_groups() && next < ranges.size(); ++rg) {
        uint64_t rg_end = rg_start + static_cast<uint64_t>(metadata->RowGroup(rg)->num_rows());
        if (ranges[next].first < rg_end) {
            auto br = batch_reader(*fr, {rg}, nullptr);
            if (!br.ok()) return err(wrapped("parquet ordinal batch build: ", br.status()));
            auto batches = drain(**br);
            if (!batches.ok()) return err(wrapped("parquet ordinal batch read: ", batches.status()));
            uint64_t first = rg_start;
            for (const auto& b : *batches) {
                // Scans ahead with its own index, because a range that runs past this batch is
                // needed again for the next one.
                for (size_t k = next; k < ranges.size() && ranges[k].first < first + uint64_t(b->num_rows()); ++k)
                    append_slice(out, b, first, ranges[k].first, ranges[k].second);
                first += static_cast<uint64_t>(b->num_rows());
            }
            while (next < ranges.size() && ranges[next].second <= rg_end) ++next;
        }
        // Groups that were skipped must be counted too, or the file rows of later groups would be
        // wrong.
        rg_start = rg_end;
    }
    return out;
}

static StorageResult<std::vector<int>> row_groups_for_node_ids_unchecked(const parquet::FileMetaData& metadata,
                                                                         const std::vector<NodeId>& sorted_ids,
                                                                         const IdBounds* table);

StorageResult<std::vector<int>> row_groups_for_node_ids(const parquet::FileMetaData& metadata,
                                                        const std::vector<NodeId>& sorted_ids, const IdBounds* table) {
    // A footer whose column types disagree with its schema throws from its accessors.
    try {
        return row_groups_for_node_ids_unchecked(metadata, sorted_ids, table);
    } catch (const std::exception& e) {
        return err(invariant(std::string("parquet footer: ") + e.what()));
    }
}

// Keeps the groups whose [min, max] of node_id holds a wanted id. `sorted_ids` must be ascending
// in byte order, since it is searched by bisection. When `table` is given, the statistics are also
// checked against its key range, and a disagreement is an error instead of a silently missed row.
static StorageResult<std::vector<int>> row_groups_for_node_ids_unchecked(const parquet::FileMetaData& metadata,
                                                                         const std::vector<NodeId>& sorted_ids,
                                                                         const IdBounds* table) {
    int leaf = first_leaf_named(*metadata.schema(), kNodeIdColumn);
    if (leaf < 0) return err(invariant("node_id column not in parquet schema"));
    std::vector<int> out;
    bool reaches_min = false, reaches_max = false, all_bounded = true;
    for (int rg = 0; rg < metadata.num_row_groups(); ++rg) {
        auto stats = metadata.RowGroup(rg)->ColumnChunk(leaf)->statistics();
        // A group without bounds cannot be ruled out, so it is kept, even when no ids are wanted.
        if (!stats || !stats->HasMinMax()) {
            all_bounded = false;
            out.push_back(rg);
            continue;
        }
        // The encoded bounds are the raw id bytes, and strings compare bytes as unsigned, which is
        // the order as_bytes() gives the ids.
        std::string lo = stats->EncodeMin(), hi = stats->EncodeMax();
        if (table) {
            const std::string_view min = table->min.as_bytes(), max = table->max.as_bytes();
            if (lo > hi || lo < min || hi > max)
                return err(invariant("node_id statistics disagree with the table's key range"));
            // Being inside the table's range is not enough: over all groups, one must start at its
            // minimum and one must end at its maximum.
            reaches_min = reaches_min || lo == min;
            reaches_max = reaches_max || hi == max;
        }
        // This comes after the bounds check, so a call without ids still verifies the statistics.
        if (sorted_ids.empty()) continue;
        // Finds the first id not below the group's minimum; if that one is above the maximum, no
        // id lies between. Using small numbers for ids {5, 20}: the group [8, 15] finds 20 and is
        // skipped, while [18, 30] finds 20 and is kept.
        auto k = std::lower_bound(sorted_ids.begin(), sorted_ids.end(), lo,
                                  [](const NodeId& id, const std::string& b) { return id.as_bytes() < b; });
        if (k == sorted_ids.end()) continue;
        if (k->as_bytes() > std::string_view(hi)) continue;
        out.push_back(rg);
    }
    // Holds only if each group has bounds, since a group without them could contain the missing
    // end of the range.
    if (table && all_bounded && metadata.num_row_groups() > 0 && !(reaches_min && reaches_max))
        return err(invariant("node_id statistics disagree with the table's key range"));
    return out;
}

StorageResult<RecordBatches> read_rows_by_node_ids(const SharedBytes& bytes, const ParquetMetadata& metadata,
                                                   const std::vector<int>& row_groups,
                                                   const std::shared_ptr<const NodeIdSet>& wanted) {
    return read_rows_by_node_ids(open_bytes(bytes), metadata, row_groups, wanted);
}

// Reads each group in up to two passes: the id column alone to find matching rows, then all
// columns if there were any. Batches come back in the order of `row_groups`, and within a group in
// row order.
StorageResult<RecordBatches> read_rows_by_node_ids(std::shared_ptr<arrow::io::RandomAccessFile> file,
                                                   const ParquetMetadata& metadata,
                                                   const std::vector<int>& row_groups,
                                                   const std::shared_ptr<const NodeIdSet>& wanted) {
    auto fr = file_reader(std::move(file), metadata, "parquet metadata reuse: ");
    if (!fr) return err(std::move(fr).error());
    auto pred = NodeIdSparsePredicate::make(*metadata->schema(), wanted);
    if (!pred) return err(std::move(pred).error());
    RecordBatches out;
    // Reading just this leaf makes node_id column 0 of the batch, which is where evaluate expects
    // it.
    const std::vector<int> id_leaf = {pred->leaf()};
    for (int rg : row_groups) {
        auto ids = batch_reader(*fr, {rg}, &id_leaf);
        if (!ids.ok()) return err(wrapped("parquet sparse batch build: ", ids.status()));
        auto id_batches = drain(**ids);
        if (!id_batches.ok()) return err(wrapped("parquet sparse batch read: ", id_batches.status()));
        // Selected runs of the row group, from its first row.
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        uint64_t row = 0;
        for (const auto& b : *id_batches) {
            auto flags = pred->evaluate(*b);
            if (!flags) return err(invariant("parquet sparse batch read: " + flags.error()));
            // `row` runs on across the batches, so the ranges count from the start of the group
            // and hold even if the second pass cuts its batches elsewhere.
            for (size_t i = 0; i < flags->size(); ++i, ++row) {
                if (!(*flags)[i]) continue;
                // Neighbouring matches grow one range: rows 4, 5 and 9 become [4, 6) and [9, 10),
                // which saves slices.
                if (!ranges.empty() && ranges.back().second == row)
                    ++ranges.back().second;
                else
                    ranges.emplace_back(row, row + 1);
            }
        }
        // Without a match the other columns of the group are not decoded.
        if (ranges.empty()) continue;
        auto br = batch_reader(*fr, {rg}, nullptr);
        if (!br.ok()) return err(wrapped("parquet sparse batch build: ", br.status()));
        auto batches = drain(**br);
        if (!batches.ok()) return err(wrapped("parquet sparse batch read: ", batches.status()));
        uint64_t first = 0;
        size_t next = 0;
        for (const auto& b : *batches) {
            uint64_t end = first + static_cast<uint64_t>(b->num_rows());
            // A range that crosses the end of this batch keeps its place at `next`, and the
            // following batch adds the rest.
            for (size_t k = next; k < ranges.size() && ranges[k].first < end; ++k) append_slice(out, b, first, ranges[k].first, ranges[k].second);
            while (next < ranges.size() && ranges[next].second <= end) ++next;
            first = end;
        }
    }
    return out;
}

// Hands a continuous run of decoded rows back to the groups it came from, using the footer's row
// counts; the batches must be in the order of `row_groups`. With groups of 3 and 5 rows and two
// batches of 4, the first batch is cut into 3 and 1, and the second goes whole to the second
// group.
StorageResult<std::vector<RowGroupBatches>> split_batches_by_row_group(const parquet::FileMetaData& metadata,
                                                                       const std::vector<int>& row_groups,
                                                                       const RecordBatches& batches) {
    std::vector<RowGroupBatches> out;
    for (int rg : row_groups) {
        // Checked before any row count is looked up, because the index goes straight into the
        // footer.
        if (rg < 0 || rg >= metadata.num_row_groups())
            return err(invariant("row-group split: row group " + std::to_string(rg) + " is not in the footer"));
        out.push_back({rg, {}});
    }
    size_t cur = 0;
    // `due` is the number of rows the current group still lacks.
    uint64_t due = out.empty() ? 0 : static_cast<uint64_t>(metadata.RowGroup(row_groups[0])->num_rows());
    for (const auto& batch : batches) {
        uint64_t offset = 0, left = static_cast<uint64_t>(batch->num_rows());
        while (left > 0) {
            // A loop rather than a single step, so that groups without rows between two others are
            // passed over.
            while (due == 0) {
                if (out.empty() || cur + 1 >= out.size())
                    return err(invariant("row-group split: decoded more rows than the footer declares"));
                ++cur;
                due = static_cast<uint64_t>(metadata.RowGroup(row_groups[cur])->num_rows());
            }
            uint64_t take = std::min(left, due);
            out[cur].batches.push_back(take == static_cast<uint64_t>(batch->num_rows())
                                           ? batch
                                           : batch->Slice(static_cast<int64_t>(offset), static_cast<int64_t>(take)));
            offset += take;
            left -= take;
            due -= take;
        }
    }
    // Rows still due, or groups not reached, mean that the batches do not belong to this footer,
    // so no partial split is returned.
    if (!out.empty() && !(cur + 1 == out.size() && due == 0))
        return err(invariant("row-group split: decoded fewer rows than the footer declares"));
    return out;
}

}  // namespace nodes

StorageResult<NodeIdSparsePredicate> NodeIdSparsePredicate::make(const parquet::SchemaDescriptor& schema,
                                                                 std::shared_ptr<const NodeIdSet> wanted) {
    int leaf = nodes::first_leaf_named(schema, nodes::kNodeIdColumn);
    if (leaf < 0) return err(invariant("node_id column not in parquet schema"));
    NodeIdSparsePredicate p;
    p.leaf_ = leaf;
    // A null set becomes an empty one, so evaluate can use wanted_ without a null check and
    // matches nothing.
    p.wanted_ = wanted ? std::move(wanted) : std::make_shared<const NodeIdSet>();
    return p;
}

// Gives one flag per row, in row order. The ids are taken from column 0 by position and checked by
// type, not by name, so the batch must be projected with node_id first.
Result<std::vector<bool>, std::string> NodeIdSparsePredicate::evaluate(const arrow::RecordBatch& batch) const {
    if (batch.num_columns() < 1 || batch.column(0)->type_id() != arrow::Type::FIXED_SIZE_BINARY)
        return err(std::string("node_id sparse predicate expected FixedSizeBinary(16)"));
    auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*batch.column(0));
    std::vector<bool> out(static_cast<size_t>(batch.num_rows()), false);
    // The copy below needs values of exactly 16 bytes; with another width, or with nothing wanted,
    // no row matches.
    if (ids.byte_width() != 16 || wanted_->empty()) return out;
    NodeId id;
    for (int64_t i = 0; i < ids.length(); ++i) {
        // A null id keeps its false flag; its value slot is not read.
        if (ids.IsNull(i)) continue;
        std::memcpy(id.bytes.data(), ids.GetValue(i), 16);
        out[static_cast<size_t>(i)] = wanted_->count(id) > 0;
    }
    return out;
}

}  // namespace korvel
