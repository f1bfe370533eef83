/*
 * Copies 16-byte node ids out of an Arrow column, and builds one property map per requested node
 * from property pages. Each page row must match the id, and any recorded ordinal, expected at its
 * position. Disagreement comes back as a successful result holding a mismatch, apart from storage
 * errors, and partly built maps are dropped.
 */
#include "storage/sst/node_props/batch_properties.h"

#include <arrow/array.h>
#include <arrow/type.h>

#include <cstring>
#include <limits>

#include "core/query_deadline.h"

namespace korvel::property_pages {

StorageResult<std::vector<NodeId>> node_id_column(const arrow::Array& column, int64_t start, int64_t end) {
    const auto* ids = dynamic_cast<const arrow::FixedSizeBinaryArray*>(&column);
    // The null test comes first because the cast fails for other array types. The range is
    // half-open, so start equal to end yields an empty vector.
    if (!ids || ids->byte_width() != 16 || start < 0 || end < start || end > ids->length())
        return err(StorageError::invariant("node_id row length != 16"));
    std::vector<NodeId> out(static_cast<size_t>(end - start));
    for (int64_t i = start; i < end; ++i)
        std::memcpy(out[static_cast<size_t>(i - start)].bytes.data(), ids->GetValue(i), 16);
    return out;
}

StorageResult<std::variant<PagedBatchProperties, PagedBatchMismatch>> batch_properties(
    const NodePropertyPages& pages, uint64_t first_ordinal, const std::vector<NodeId>& node_ids,
    const std::vector<std::string>& names, const NodePropertyPages::Check& check) {
    using Outcome = std::variant<PagedBatchProperties, PagedBatchMismatch>;
    NodePropertyReadOutput read = KORVEL_TRY(pages.read_properties(node_ids, names, check));
    // The index here is one past the last row, so it cannot be confused with a mismatch at a
    // particular row.
    if (read.rows.size() != node_ids.size()) return Outcome(PagedBatchMismatch{node_ids.size()});
    PagedBatchProperties out;
    out.properties.resize(node_ids.size());
    for (size_t i = 0; i < node_ids.size(); ++i) {
        // Assembling a scan batch's rows takes milliseconds per few thousand.
        if (i > 0 && i % 4096 == 0) KORVEL_TRY(check ? check() : query_deadline::check());
        // Subtracting avoids wraparound in the sum below: with first_ordinal at max - 1, row 1
        // passes and row 2 fails.
        if (first_ordinal > std::numeric_limits<uint64_t>::max() - i)
            return err(StorageError::invariant("node property ordinal exceeds u64"));
        NodePropertyRow& row = read.rows[i];
        // A page row recorded at another ordinal belongs to another table row.
        if (row.node_id != node_ids[i] || (row.ordinal && *row.ordinal != first_ordinal + i))
            return Outcome(PagedBatchMismatch{i});
        for (size_t n = 0; n < read.names.size(); ++n) {
            NodePropertySlot& slot = row.cells[n];
            // A slot in neither state adds no key, keeping absent distinct from an explicit null.
            if (slot.state == NodePropertySlot::State::Null) out.properties[i].emplace(read.names[n], Value::null());
            else if (slot.state == NodePropertySlot::State::Value)
                out.properties[i].emplace(read.names[n], std::move(slot.value));
        }
    }
    out.range_reads_delta = read.range_reads_delta;
    out.range_bytes_delta = read.range_bytes_delta;
    out.pages_read = read.pages_read;
    out.probe_bytes = read.probe_bytes;
    return Outcome(std::move(out));
}

}  // namespace korvel::property_pages
