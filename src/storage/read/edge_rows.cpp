/*
 * Builds the property map of an edge from either of its two sources, a memtable record or a table
 * row. For table rows the work has two stages: the overflow and declared columns are first
 * gathered, for a row range or a whole table, and row_properties then assembles single rows from
 * them. A decode error in any cell fails the whole row instead of leaving the property out.
 */
#include "storage/read/edge_rows.h"

#include "core/record_json.h"
#include "core/write_records.h"

namespace korvel::edges {

StorageResult<PropertyMap> row_properties(const RowColumns& columns, uint64_t index) {
    PropertyMap map;
    // A missing column, one too short for the index, or an empty cell adds nothing and is not an
    // error.
    if (columns.overflow && index < columns.overflow->size()) {
        if (const auto& cell = (*columns.overflow)[index]) {
            auto parsed = record_json::properties_from_slice(*cell);
            if (!parsed) return err(StorageError(std::move(parsed).error()));
            map = std::move(*parsed);
        }
    }
    // Declared cells go in second so that they win: overflow {a: 1, b: 2} with a declared cell a =
    // 5 gives {a: 5, b: 2}.
    for (const auto& [name, column] : columns.declared) {
        if (index >= column.size() || !column[index]) continue;
        auto value = record_json::value_from_slice(*column[index]);
        if (!value) {
            return err(StorageError::invariant("edge declared property '" + name + "' decode at idx " +
                                               std::to_string(index) + ": " + value.error().display()));
        }
        map.insert_or_assign(name, std::move(*value));
    }
    return map;
}

StorageResult<PropertyMap> record_properties(const MemEntry& entry) {
    auto rec = EdgeWriteRecord::from_json(*entry.record);
    if (!rec) return err(StorageError(std::move(rec).error()));
    return std::move(rec->properties);
}

StorageResult<RowColumns> read_row_columns(const PagedEdgeReader& reader,
                                           const std::vector<std::string>& declared,
                                           uint64_t start, uint64_t end) {
    RowColumns out;
    out.overflow = KORVEL_TRY(reader.read_property_rows(kOverflowStream, start, end));
    for (const auto& name : declared) {
        auto column = KORVEL_TRY(reader.read_property_rows(name, start, end));
        // A property without a stream is skipped, so positions here may differ from those in the
        // declared list; the name is stored beside its column.
        if (column) out.declared.emplace_back(name, std::move(*column));
    }
    return out;
}

StorageResult<RowColumns> decode_row_columns(const EdgeSstReader& reader,
                                             const std::vector<std::string>& declared) {
    RowColumns out;
    out.overflow = KORVEL_TRY(EdgePropertyPages::decode_stream(reader, kOverflowStream));
    for (const auto& name : declared) {
        auto column = KORVEL_TRY(EdgePropertyPages::decode_stream(reader, name));
        if (column) out.declared.emplace_back(name, std::move(*column));
    }
    return out;
}

}  // namespace korvel::edges
