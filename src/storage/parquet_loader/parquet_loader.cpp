#include "storage/parquet_loader/parquet_loader.h"

#include <arrow/record_batch.h>

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/memory_return.h"
#include "core/query_deadline.h"
#include "storage/parquet_loader/batch_columns.h"
#include "storage/parquet_loader/parquet_file.h"
#include "storage/parquet_loader/precheck.h"

namespace korvel::parquet_loader {

namespace {

// Records carry schema version 1, whatever the catalog's version.
constexpr uint64_t kSchemaVersion = 1;

constexpr std::array<std::string_view, 1> kNodeIds{kNodeIdColumn};
constexpr std::array<std::string_view, 2> kEdgeIds{kSrcColumn, kDstColumn};

// The rows of one record batch, staged together (WriterSession::upsert_nodes and upsert_edges):
// the batch joins the staged writes in one walk instead of one insert per row, and each row is
// numbered, encoded and checked as its single upsert would be. add() keeps one converted row (its
// identifier for a node, source and target for an edge); stage() stages the kept rows in order
// and forgets them.
template <class Upsert, class StageAll>
class BatchRows {
public:
    explicit BatchRows(StageAll stage_all) : stage_all_(std::move(stage_all)) {}
    void add(std::span<const NodeId> ids, PropertyMap properties) {
        if constexpr (std::is_same_v<Upsert, WriterSession::NodeUpsert>) {
            rows_.push_back(Upsert{ids[0], std::move(properties)});
        } else {
            rows_.push_back(Upsert{ids[0], ids[1], std::move(properties)});
        }
    }
    size_t size() const { return rows_.size(); }
    StorageResult<void> stage() {
        std::vector<Upsert> rows;
        rows.swap(rows_);
        return stage_all_(std::move(rows));
    }

private:
    StageAll stage_all_;
    std::vector<Upsert> rows_;
};

// A refusal of the file (its kind, schema or cells: the loader's preconditions) names the file:
// a caller loading many files needs to know which.
StorageResult<uint64_t> naming_file(const std::string& path, StorageResult<uint64_t> loaded) {
    if (loaded) return loaded;
    const auto* refused = loaded.error().get_if<storage_error::Precondition>();
    if (refused == nullptr) return loaded;
    return err(StorageError::precondition("parquet file '" + path + "': " + refused->message));
}

template <class Rows>
StorageResult<uint64_t> load_rows(WriterSession& session, const std::string& path,
                                  uint64_t commit_every, std::span<const std::string_view> id_names,
                                  Rows& rows, uint64_t& staged) {
    auto reader = KORVEL_TRY(open_file(path, batch_rows(commit_every)));
    KORVEL_TRY(precheck(*reader, id_names));
    auto batches = KORVEL_TRY(read_batches(*reader));

    Savepoint start = KORVEL_TRY(session.savepoint());
    // Any failure from here on takes back what the load staged since `start`; a failed commit
    // is the exception (it keeps its batch for the retry that finishes it). The batch comes back
    // even when the unique index cannot, and such an index refuses its next use, which reports
    // it: the load's own failure is the one to report here.
    auto rolled_back = [&](StorageError e) {
        (void)session.rollback_to(start);
        return err(std::move(e));
    };
    uint64_t since_commit = 0;
    std::vector<UuidColumn> id_columns(id_names.size());
    std::vector<NodeId> ids(id_names.size());
    while (true) {
        auto next = next_batch(*batches);
        if (!next) return rolled_back(std::move(next).error());
        std::shared_ptr<arrow::RecordBatch> batch = std::move(*next);
        if (!batch) break;

        std::vector<int> id_indexes;
        for (size_t k = 0; k < id_names.size(); ++k) {
            auto column = require_uuid_column(*batch, id_names[k]);
            if (!column) return rolled_back(std::move(column).error());
            id_columns[k] = std::move(*column);
            id_indexes.push_back(id_columns[k].index);
        }
        auto properties = check_column_name(*batch->schema(), id_indexes);
        if (!properties) return rolled_back(std::move(properties).error());
        if (auto refused = refuse_null_typed(*batch->schema(), *properties); !refused) {
            return rolled_back(std::move(refused).error());
        }
        const std::vector<BatchColumn> columns = batch_columns(*batch, *properties);

        // A bad row ends the batch; the rows before it are staged first, so a refusal among them
        // is reported before it, as in row order.
        std::optional<StorageError> row_failure;
        for (int64_t r = 0; r < batch->num_rows(); ++r) {
            // A cancelled load takes back what it staged since its last commit. Checked as each
            // batch starts too: reading the batch may have taken a while.
            if ((r & 4095) == 0) {
                auto checked = query_deadline::check();
                if (!checked) {
                    row_failure = std::move(checked).error();
                    break;
                }
            }
            for (size_t k = 0; k < id_columns.size() && !row_failure; ++k) {
                if (id_columns[k].array->IsNull(r)) row_failure = null_identifier(r, id_columns.size());
                else ids[k] = uuid_at(*id_columns[k].array, r);
            }
            if (row_failure) break;
            auto props = column_value(columns, r);
            if (!props) {
                row_failure = std::move(props).error();
                break;
            }
            rows.add(ids, std::move(*props));
        }
        // A cancel takes the load back at once: its rows would only be staged to be dropped.
        if (row_failure && (row_failure->is<storage_error::Cancelled>() || row_failure->is<storage_error::Timeout>()))
            return rolled_back(std::move(*row_failure));
        const size_t kept = rows.size();
        auto stage = rows.stage();
        if (!stage) return rolled_back(std::move(stage).error());
        if (row_failure) return rolled_back(std::move(*row_failure));
        staged += kept;

        since_commit += static_cast<uint64_t>(batch->num_rows());
        if (commit_every != 0 && since_commit >= commit_every) {
            auto committed = session.commit_batch();
            if (!committed) {
                // Stopped before its commit point, the commit wrote nothing: the load's rows
                // go, as on any other failure.
                if (committed.error().is<storage_error::Cancelled>()) return rolled_back(std::move(committed).error());
                return err(std::move(committed).error());
            }
            since_commit = 0;
            // What this commit made durable stays; a later failure comes back to here.
            start = KORVEL_TRY(session.savepoint());
        }
    }
    return staged;
}

// Loads the file; the batches, columns and conversions of a large load are freed when it ends,
// and the memory they held goes back to the system.
template <class Rows>
StorageResult<uint64_t> load(WriterSession& session, const std::string& path,
                             uint64_t commit_every, std::span<const std::string_view> id_names, Rows rows) {
    uint64_t staged = 0;
    auto loaded = load_rows(session, path, commit_every, id_names, rows, staged);
    return_free_memory_after(staged);
    return loaded;
}

}  // namespace

StorageResult<uint64_t> load_nodes(WriterSession& session, const std::string& label,
                                   const std::string& path, uint64_t commit_every) {
    const std::vector<std::string> labels{label};
    auto stage_all = [&](std::vector<WriterSession::NodeUpsert> rows) {
        return session.upsert_nodes(labels, std::move(rows), kSchemaVersion);
    };
    return naming_file(path, load(session, path, commit_every, kNodeIds,
                                  BatchRows<WriterSession::NodeUpsert, decltype(stage_all)>(stage_all)));
}

StorageResult<uint64_t> load_edges(WriterSession& session, const std::string& edge_type,
                                   const std::string& path, uint64_t commit_every) {
    auto stage_all = [&](std::vector<WriterSession::EdgeUpsert> rows) {
        return session.upsert_edges(edge_type, std::move(rows), kSchemaVersion);
    };
    return naming_file(path, load(session, path, commit_every, kEdgeIds,
                                  BatchRows<WriterSession::EdgeUpsert, decltype(stage_all)>(stage_all)));
}

}  // namespace korvel::parquet_loader
