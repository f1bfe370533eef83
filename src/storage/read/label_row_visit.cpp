// The label row visit of the exact full-text scan, which reads a label twice per query: the
// rows go to the caller's step as each batch is decoded, so no pass holds the label's rows when
// the tables are disjoint. Property pages answer only after their projected pages verified:
// pages that fail verification leave the table to its own Parquet columns, whereas pages that
// verified and still cannot serve a batch are a broken invariant.
#include <arrow/record_batch.h>

#include "storage/read/node_table_access.h"
#include "storage/read/snapshot.h"
#include "storage/sst/node_props/reader.h"
#include "storage/sst/nodes/node_batch_decode.h"
#include "storage/sst/nodes/node_sst_range_reader.h"
#include "storage/sst/nodes/node_sst_reader.h"

namespace korvel {
namespace {

using Step = std::function<ExecResult<void>(NodeRecord)>;

ExecError from_storage(StorageError e) {
    if (e.is<storage_error::Timeout>()) return exec_error::Timeout{};
    return ExecError(std::move(e));
}

// A storage result as the visit returns it.
#define VISIT_TRY(expr)                                                      \
    ({                                                                       \
        auto&& visit_r_ = (expr);                                            \
        if (!visit_r_) return ::korvel::Unexpected{from_storage(std::move(visit_r_).error())}; \
        std::move(visit_r_).value();                                         \
    })

struct TableVisit {
    const Snapshot& snap;
    std::string_view label;
    const std::vector<std::string>& projection;
    const Step& step;
    bool step_failed = false;  // the error came from the step, not from a read

    ExecResult<void> hand_on(NodeRecord r) {
        auto done = step(std::move(r));
        if (!done) step_failed = true;
        return done;
    }

    ExecResult<void> pages_route(const SstDescriptor& sst, const LabelDef& def, const NodePropertyPages& pages) {
        NodeSstStream stream = VISIT_TRY(snap.open_table_stream(sst, def, {}));
        uint64_t ordinal = 0;
        while (true) {
            auto group = VISIT_TRY(NodeSstReader::read_row_group(stream));
            if (!group) break;
            while (true) {
                std::shared_ptr<arrow::RecordBatch> batch;
                arrow::Status st = group->ReadNext(&batch);
                if (!st.ok())
                    return err(ExecError(StorageError::invariant("projected Parquet visitor read: " + st.ToString())));
                if (!batch) break;
                const auto count = static_cast<uint64_t>(batch->num_rows());
                VISIT_TRY(snap.read_context().charge(count));
                auto rows = VISIT_TRY(snap.batch_rows_with_pages(pages, sst, projection, *batch, ordinal));
                if (!rows)
                    return err(ExecError(StorageError::invariant("validated node property pages became unreadable")));
                if (ordinal > UINT64_MAX - count)
                    return err(ExecError(StorageError::invariant("node property ordinal exceeds u64")));
                ordinal += count;
                for (auto& [id, version] : *rows) {
                    if (!version.record || !version.record->labels.count(std::string(label))) continue;
                    KORVEL_TRY(hand_on(std::move(*version.record)));
                }
            }
        }
        if (ordinal != sst.row_count)
            return err(ExecError(StorageError::invariant("node property/Parquet row-count mismatch")));
        return {};
    }

    // Decodes every batch of `batches` into rows of the label and hands them on.
    ExecResult<void> decode(arrow::RecordBatchReader& batches, const SstDescriptor& sst, const LabelDef& def) {
        NodeBatchScan scan;
        scan.properties = def.properties;
        scan.table_label = sst.scope;
        scan.label_dictionary = snap.manifest().label_dict.names();
        scan.label_filter = std::string(label);
        scan.projection = projection;
        while (true) {
            std::shared_ptr<arrow::RecordBatch> batch;
            arrow::Status st = batches.ReadNext(&batch);
            if (!st.ok()) return err(ExecError(StorageError::invariant("parquet limited read: " + st.ToString())));
            if (!batch) break;
            VISIT_TRY(snap.read_context().charge(static_cast<uint64_t>(batch->num_rows())));
            std::vector<ProjectedNodeRow> rows;
            VISIT_TRY(nodes::decode_node_batch(*batch, scan, rows));
            for (auto& r : rows)
                KORVEL_TRY(hand_on(NodeRecord{r.node_id, std::move(r.labels), std::move(r.properties), r.lsn, r.schema_version}));
        }
        return {};
    }

    ExecResult<void> in_memory(const SstDescriptor& sst, const LabelDef& def, const SharedBytes& bytes) {
        const NodeSstReader reader = VISIT_TRY(NodeSstReader::open_in_memory(def, bytes));
        auto batches = VISIT_TRY(nodes::open_projected_reader(reader, {}, projection));
        return decode(*batches, sst, def);
    }

    // The table's own columns: cached bytes, else ranged reads of a large table one row group
    // at a time, else the whole object.
    ExecResult<void> parquet_route(const SstDescriptor& sst, const LabelDef& def) {
        if (snap.sst_cache()) {
            if (auto bytes = snap.sst_cache()->get_object_bytes(snap.location_of(sst.path)))
                return in_memory(sst, def, *bytes);
        }
        if (sst.size_bytes >= snap.range_read_threshold()) {
            NodeSstStream stream = VISIT_TRY(snap.open_table_stream(sst, def, projection));
            while (true) {
                auto group = VISIT_TRY(NodeSstReader::read_row_group(stream));
                if (!group) return {};
                KORVEL_TRY(decode(*group, sst, def));
            }
        }
        const SharedBytes bytes = VISIT_TRY(snap.read_object(sst));
        return in_memory(sst, def, bytes);
    }

    // One table; a failure of its reads names it (as every node-table read does), a failure of
    // the step passes unchanged.
    ExecResult<void> table(const SstDescriptor& sst) {
        step_failed = false;
        ExecResult<void> done = [&]() -> ExecResult<void> {
            try {
                return table_routes(sst);
            } catch (const std::exception& e) {
                return err(ExecError(StorageError::corrupted(snap.location_of(sst.path), std::string("parquet: ") + e.what())));
            }
        }();
        if (done || step_failed) return done;
        if (const auto* s = done.error().get_if<exec_error::Storage>())
            return err(ExecError(node_tables::name_table(snap.location_of(sst.path), s->error)));
        return done;
    }

    ExecResult<void> table_routes(const SstDescriptor& sst) {
        const LabelDef def = snap.declared_label_def(sst.scope);
        auto pages = VISIT_TRY(snap.node_property_reader(sst));
        if (pages) {
            auto scrubbed = pages->scrub_projection(projection);
            if (scrubbed.ok()) return pages_route(sst, def, *pages);
            if (!node_tables::recoverable_index_error(scrubbed.error())) return err(from_storage(std::move(scrubbed.error())));
        }
        return parquet_route(sst, def);
    }
};

}  // namespace

ExecResult<void> NodeReads::visit_label_rows(std::string_view label, const std::vector<std::string>& projection,
                                             const Step& step) const {
    const std::optional<std::vector<size_t>> disjoint = disjoint_node_ssts();
    if (!disjoint) {
        std::vector<NodeRecord> rows = VISIT_TRY(scan_nodes(projection, std::string(label), {}));
        for (NodeRecord& r : rows) KORVEL_TRY(step(std::move(r)));
        return {};
    }
    TableVisit visit{self(), label, projection, step};
    for (size_t p : *disjoint) {
        if (!self().sst_covers_label(p, label)) continue;
        KORVEL_TRY(visit.table(self().manifest().ssts[p]));
    }
    return {};
}

}  // namespace korvel
