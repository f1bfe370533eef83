// NodeMergeCursor: reads one Nodes table (whole, in memory) forward for a node merge, in
// batches of at most 64 rows. The key (node id, LSN) of its current row is at hand without
// decoding the row; materialize_row decodes it only when the merge asks. Not thread-safe.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/shared_bytes.h"
#include "core/write_records.h"
#include "storage/manifest/schema.h"

namespace korvel::compact {

// The label of corruption errors about an input table of a merge.
inline constexpr const char* kCompactionInputLabel = "<compaction-input>";

// One decoded row: a tombstone has neither payload nor record.
struct MergedNodeRow {
    NodeId node_id;
    uint64_t lsn = 0;
    std::shared_ptr<const std::string> payload;  // the NodeWriteRecord JSON
    std::optional<NodeWriteRecord> record;
};

class NodeMergeCursor {
public:
    // Reads the footer only. The file's columns must be exactly those of `properties`' node
    // table (names and types in order; nullability not compared).
    static StorageResult<NodeMergeCursor> open(const std::vector<PropertyDef>& properties, SharedBytes bytes);
    NodeMergeCursor(NodeMergeCursor&&) noexcept;
    NodeMergeCursor& operator=(NodeMergeCursor&&) noexcept;
    ~NodeMergeCursor();

    // First positioning: afterwards the cursor has a current row, or none for an empty table.
    StorageResult<void> activate();
    // The next row; fails on a cursor never activated.
    StorageResult<void> advance();
    bool has_row() const { return current_.has_value(); }
    const NodeId& node_id() const { return current_->first; }
    uint64_t lsn() const { return current_->second; }
    uint64_t row_count() const { return row_count_; }
    // The current row decoded under `properties`; does not move the cursor.
    StorageResult<MergedNodeRow> materialize_row(const std::vector<PropertyDef>& properties) const;

private:
    struct Batch;
    NodeMergeCursor() = default;
    StorageResult<void> position();

    std::shared_ptr<arrow::RecordBatchReader> reader_;
    std::unique_ptr<Batch> batch_;
    uint64_t row_ = 0;
    uint64_t row_count_ = 0;
    bool activated_ = false;
    std::optional<std::pair<NodeId, uint64_t>> current_;
    mutable std::string json_;  // reused by materialize_row
};

}  // namespace korvel::compact
