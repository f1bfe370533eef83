/*
 * Turns a stored Nodes table back into plain rows that a test can compare with what it wrote. The
 * object is fetched whole and its length checked before any parsing, then the table reader works
 * over those bytes in memory. Each row group is drained into batches, which are decoded onto one
 * growing list, so the rows keep the table's order. The first error ends the read, and no partial
 * result is returned.
 */
#include "stored_node_rows.h"

#include <arrow/api.h>

#include "storage/sst/nodes/node_batch_decode.h"
#include "storage/sst/nodes/node_sst_range_reader.h"
#include "storage/sst/nodes/parquet_access.h"

namespace korvel::testing {

StorageResult<std::vector<StoredNodeRow>> read_stored_node_rows(const StoreHandle& store, const std::string& key,
                                                                uint64_t size,
                                                                const std::vector<std::string>& label_dictionary,
                                                                const std::vector<std::string>& properties) {
    NodeBatchScan scan;
    scan.label_dictionary = label_dictionary;
    auto got = store->get(key);
    if (!got) return err(StorageError(std::move(got).error()));
    if (got->bytes.size() != size) return err(StorageError::corrupted(key, "stored size differs"));
    auto source = std::make_shared<BytesSource>(SharedBytes(std::move(got->bytes)), key);
    auto stream = KORVEL_TRY(NodeSstReader::open_limited(std::move(source), LabelDef{}, properties));
    std::vector<ProjectedNodeRow> rows;
    // An empty result marks the end of the table, while a read error returns from the function.
    while (auto group = KORVEL_TRY(NodeSstReader::read_row_group(stream))) {
        auto batches = nodes::drain(*group);
        if (!batches.ok()) return err(StorageError::invariant(batches.status().ToString()));
        for (const auto& b : *batches) KORVEL_TRY(nodes::decode_node_batch(*b, scan, rows));
    }
    std::vector<StoredNodeRow> out;
    for (auto& r : rows) out.push_back({r.node_id, std::move(r.labels), std::move(r.properties)});
    return out;
}

}  // namespace korvel::testing
