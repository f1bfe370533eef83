// Node scans: every live node of one label (or of all), reconciling the memtable, the overlay and
// every node table by LSN; with disjoint tables a label scan is first offered to the label
// indexes.
#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <cstring>
#include <map>
#include <set>

#include "core/query_deadline.h"
#include "core/record_json.h"
#include "storage/read/node_column_scan.h"
#include "storage/read/node_row_decode.h"
#include "storage/read/node_table_access.h"
#include "storage/read/snapshot.h"
#include "storage/sst/nodes/node_batch_decode.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/sst/nodes/node_sst_schema.h"

namespace korvel {
namespace {

using OrderedVersions = std::map<NodeId, NodeVersion>;

// Rows decoded, merged or emitted between two looks at the read's limits.
constexpr uint64_t kRowsPerCheck = 4096;

void merge(OrderedVersions& versions, const NodeId& id, NodeVersion v) {
    // Tables yield their rows in ascending id order: appending is the common case.
    if (versions.empty() || versions.rbegin()->first < id) {
        versions.emplace_hint(versions.end(), id, std::move(v));
        return;
    }
    auto [it, fresh] = versions.try_emplace(id, std::move(v));
    if (!fresh && it->second.lsn < v.lsn) it->second = std::move(v);
}

// The whole-table path: the object read whole, every row decoded from its columns. `needed`
// limits the decoded properties; `predicates` may drop rows early (only with disjoint tables).
StorageResult<void> scan_node_sst_full(const Snapshot& snap, const SstDescriptor& d, const LabelDef& label,
                                       const std::optional<std::vector<std::string>>& needed,
                                       const std::vector<PropertyPredicate>& predicates,
                                       OrderedVersions& versions) {
    const SharedBytes bytes = KORVEL_TRY(node_tables::whole_bytes(snap, d));
    const NodeSstReader reader = KORVEL_TRY(NodeSstReader::open_in_memory(label, bytes));
    std::optional<std::set<std::string>> wanted;
    if (needed) wanted.emplace(needed->begin(), needed->end());
    // Batches are decoded one at a time: a whole table at once is a long stretch without a check.
    const auto batches = KORVEL_TRY(nodes::open_projected_reader(reader, predicates, needed));
    const auto& dictionary = snap.manifest().label_dict.names();
    while (true) {
        std::shared_ptr<arrow::RecordBatch> batch;
        if (arrow::Status st = batches->ReadNext(&batch); !st.ok())
            return err(StorageError::invariant("parquet read: " + st.ToString()));
        if (!batch) break;
        KORVEL_TRY(snap.read_context().charge(static_cast<uint64_t>(batch->num_rows())));
        const node_tables::FixedColumns fixed = KORVEL_TRY(node_tables::fixed_columns(*batch));
        const arrow::StringArray* overflow = fixed.overflow;
        // The typed columns wanted, located once per batch.
        std::vector<std::pair<const PropertyDef*, const arrow::Array*>> typed;
        for (const PropertyDef& p : label.properties) {
            if (wanted && !wanted->count(p.name)) continue;
            auto idx = batch->schema()->GetAllFieldIndices(nodes::property_column(p.name));
            if (!idx.empty()) typed.emplace_back(&p, batch->column(idx.front()).get());
        }
        const bool read_overflow = overflow && !(wanted && wanted->empty());
        for (int64_t row = 0; row < batch->num_rows(); ++row) {
            if (row > 0 && row % int64_t{kRowsPerCheck} == 0) KORVEL_TRY(snap.read_context().check());
            const NodeId id = KORVEL_TRY(node_tables::row_id(fixed, row));
            const uint64_t row_lsn = fixed.lsn->Value(row);
            if (fixed.tombstone->Value(row)) {
                merge(versions, id, NodeVersion{row_lsn, std::nullopt});
                continue;
            }
            // An older copy of a node already held newer costs nothing more.
            if (!versions.empty() && !(versions.rbegin()->first < id)) {
                if (auto held = versions.find(id); held != versions.end() && held->second.lsn >= row_lsn) continue;
            }
            NodeRecord rec;
            rec.id = id;
            rec.lsn = row_lsn;
            for (const auto& [def, array] : typed) {
                auto v = KORVEL_TRY(nodes::column_value_at(*array, row, def->data_type));
                if (v) rec.properties.insert_or_assign(def->name, std::move(*v));
            }
            if (read_overflow && overflow->IsValid(row)) {
                auto parsed = record_json::properties_from_slice(overflow->GetView(row));
                if (!parsed) return err(StorageError(std::move(parsed).error()));
                for (auto& [name, value] : *parsed) {
                    if (!wanted || wanted->count(name)) rec.properties.insert_or_assign(name, std::move(value));
                }
            }
            rec.labels = nodes::row_labels(*batch, row, d.scope, dictionary);
            rec.schema_version = fixed.schema_version->Value(row);
            merge(versions, id, NodeVersion{row_lsn, std::move(rec)});
        }
    }
    return {};
}

}  // namespace

namespace nodes {

// Whether listing the label's nodes from the label indexes can beat reading the tables: when
// its postings are most of the rows anyway, one lookup per node costs more than the rows. The
// answer is the same either way; a table whose index cannot say leaves it to the index path,
// which then declines.
bool label_index_pays(const Snapshot& snap, const std::vector<size_t>& positions, const std::string& label) {
    const auto id = snap.manifest().label_dict.id_of(label);
    if (!id) return true;
    uint64_t postings = 0, rows = 0;
    for (size_t p : positions) {
        const SstDescriptor& d = snap.manifest().ssts[p];
        if (!d.scope.empty() && d.scope != label) continue;
        if (!d.label_index || d.label_index->per_label_counts.empty()) return true;
        for (const auto& [l, c] : d.label_index->per_label_counts) {
            if (l == *id) postings = postings > UINT64_MAX - c ? UINT64_MAX : postings + c;
        }
        rows = rows > UINT64_MAX - d.row_count ? UINT64_MAX : rows + d.row_count;
    }
    return postings <= rows / 2;
}

}  // namespace nodes

StorageResult<std::vector<NodeRecord>> NodeReads::scan_nodes(const std::optional<std::vector<std::string>>& projection,
                                                            const std::optional<std::string>& label,
                                                            const std::vector<PropertyPredicate>& predicates) const {
    const std::optional<std::vector<size_t>> disjoint = disjoint_node_ssts();
    std::optional<std::set<std::string>> keep;
    std::optional<std::vector<std::string>> needed;
    if (projection) {
        keep.emplace(projection->begin(), projection->end());
        std::set<std::string> names = *keep;
        for (const auto& p : predicates) names.insert(p.property);
        needed.emplace(names.begin(), names.end());
    }
    if (label && disjoint && nodes::label_index_pays(self(), *disjoint, *label)) {
        auto answered = KORVEL_TRY(label_index_candidates(*disjoint, *label, predicates, projection, std::nullopt));
        if (answered) return std::move(*answered);
    }

    OrderedVersions versions;
    uint64_t taken = 0;
    for (auto& [id, v] : KORVEL_TRY(memtable_versions(true))) {
        if (++taken % kRowsPerCheck == 0) KORVEL_TRY(self().read_context().check());
        merge(versions, id, std::move(v));
    }
    // Predicates may drop rows early only when no older version could surface through it.
    static const std::vector<PropertyPredicate> kNone;
    const std::vector<PropertyPredicate>& pushed = disjoint ? predicates : kNone;
    for (size_t position : self().node_sst_positions()) {
        const SstDescriptor& d = self().manifest().ssts[position];
        const LabelDef def = self().declared_label_def(d.scope);
        // With a projection the table's property pages can serve the few properties asked for;
        // when they cannot, the table is read whole.
        if (needed) {
            auto rows = KORVEL_TRY(
                node_tables::read_table(self().location_of(d.path), [&] { return sst_rows_with_pages(d, def, *needed); }));
            if (rows) {
                uint64_t merged = 0;
                for (auto& [id, v] : *rows) {
                    if (++merged % kRowsPerCheck == 0) KORVEL_TRY(self().read_context().check());
                    merge(versions, id, std::move(v));
                }
                continue;
            }
        }
        KORVEL_TRY(node_tables::read_table(self().location_of(d.path), [&] {
            return scan_node_sst_full(self(), d, def, needed, pushed, versions);
        }));
    }

    std::vector<NodeRecord> out;
    out.reserve(versions.size());
    // Each version is released once looked at: freeing the rows a label or predicate leaves
    // out is most of a large scan's tail, and it happens here between the checks.
    uint64_t seen = 0;
    for (auto at = versions.begin(); at != versions.end(); at = versions.erase(at)) {
        if (++seen % kRowsPerCheck == 0) KORVEL_TRY(self().read_context().check());
        NodeVersion& v = at->second;
        if (!v.record) continue;
        NodeRecord& rec = *v.record;
        if (label && !rec.labels.count(*label)) continue;
        if (!predicates::row_matches(rec.properties, predicates)) continue;
        if (keep) {
            for (auto it = rec.properties.begin(); it != rec.properties.end();)
                it = keep->count(it->first) ? std::next(it) : rec.properties.erase(it);
        }
        out.push_back(std::move(rec));
    }
    return out;
}

StorageResult<std::vector<NodeRecord>> NodeReads::scan_label(std::string_view label) const {
    return scan_nodes(std::nullopt, std::string(label), {});
}

StorageResult<std::vector<NodeRecord>> NodeReads::scan_label_with(
    const std::optional<std::vector<std::string>>& projection, std::string_view label,
    const std::vector<PropertyPredicate>& predicates) const {
    return scan_nodes(projection, std::string(label), predicates);
}

StorageResult<std::vector<NodeRecord>> NodeReads::scan_all_nodes(
    const std::optional<std::vector<std::string>>& projection,
    const std::vector<PropertyPredicate>& predicates) const {
    return scan_nodes(projection, std::nullopt, predicates);
}

}  // namespace korvel
